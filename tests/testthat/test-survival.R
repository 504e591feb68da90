# A right-censored Surv(time, status) response is scored through its
# log-rank scores, H(time) - status.

# n observations with times tied in pairs at the start and about 40%
# independently censored, and predictors: x1 follows the hazard, x2 not.
survival_fixture <- function(n = 80, seed = 1) {
  set.seed(seed)
  X <- matrix(runif(n * 3), n, 3, dimnames = list(NULL, paste0("x", 1:3)))
  event <- rexp(n, exp(2 * X[, 1]))
  censor <- rexp(n, 0.6)
  time <- round(pmin(event, censor), 3)
  time[1:6] <- time[7:12]
  list(X = X, time = time, status = as.numeric(event <= censor))
}

test_that("the response is H(time) - status, H the Nelson-Aalen hazard with tied times", {
  skip_if_not_installed("survival")
  # At time 2 two of four at risk die (H = 1/2), at time 3 one of two
  # (H = 1): the censored times 1 and 4 take H, the event times H - 1, and
  # the scores of times 1 and 3 tie, as they do in exact arithmetic.
  scores <- Velqor:::as_response(survival::Surv(c(1, 2, 2, 3, 4), c(0, 1, 1, 1, 0)), 5, NULL)
  expect_equal(as.vector(scores), c(0, -0.5, -0.5, 0, 1))
  expect_identical(scores[[1]], scores[[4]])
  # The negated martingale residuals of the Cox model without covariates,
  # on data with many tied times, and logical status.
  lung <- survival::lung
  for (response in list(survival::Surv(lung$time, lung$status),
                        survival::Surv(survival::veteran$time, survival::veteran$status == 1))) {
    residuals <- stats::residuals(survival::coxph(response ~ 1, ties = "breslow"),
                                  type = "martingale")
    expect_equal(as.vector(Velqor:::as_response(response, NULL, NULL)), -unname(residuals))
  }
})

test_that("without censoring the scores and p-values are those against the times", {
  skip_if_not_installed("survival")
  fixture <- survival_fixture()
  time <- fixture$time
  censored <- survival::Surv(time, rep(1, length(time)))
  expect_identical(velqor_scores(fixture$X, censored), velqor_scores(fixture$X, time))
  expect_identical(velqor_screen(fixture$X, censored, n_perm = 199, seed = 3)$p_values,
                   velqor_screen(fixture$X, time, n_perm = 199, seed = 3)$p_values)
  expect_identical(velqor_test(fixture$X[, 2], censored, seed = 2)$p.value,
                   velqor_test(fixture$X[, 2], time, seed = 2)$p.value)
})

test_that("under every transform and p-value route the log-rank scores are the response", {
  skip_if_not_installed("survival")
  fixture <- survival_fixture()
  response <- survival::Surv(fixture$time, fixture$status)
  scores <- as.vector(Velqor:::as_response(response, NULL, NULL))
  # Censored times between two events share their score.
  expect_lt(length(unique(scores)), length(scores) - 6)
  for (transform in c("rank", "unit", "none")) {
    for (p_method in c("auto", "permutation")) {
      screen <- velqor_screen(fixture$X, response, d = 1, n_perm = 199, seed = 5,
                              transform = transform, p_method = p_method)
      numeric <- velqor_screen(fixture$X, scores, d = 1, n_perm = 199, seed = 5,
                               transform = transform, p_method = p_method)
      expect_identical(screen$scores, numeric$scores)
      expect_identical(screen$p_values, numeric$p_values)
      expect_identical(screen$p_sources, numeric$p_sources)
    }
  }
  expect_identical(velqor_screen(fixture$X, response, d = 1)$selected, "x1")
})

test_that("other Surv types, no events and a Surv x are refused with what works", {
  skip_if_not_installed("survival")
  X <- matrix(runif(20), 10, 2)
  time <- 1:10
  status <- rep(c(1, 0), 5)
  cases <- list(
    list(y = survival::Surv(time, time + 2, status), class = "velqor_error_input",
         pattern = "of type \"counting\"; only right-censored .*Surv\\(stop, status\\)"),
    list(y = survival::Surv(time, status, type = "left"), class = "velqor_error_input",
         pattern = "of type \"left\"; only right-censored .*type \"right\"\\)\\. Left-censored"),
    list(y = survival::Surv(time, time + 1, type = "interval2"), class = "velqor_error_input",
         pattern = "of type \"interval\"; only right-censored"),
    list(y = survival::Surv(time, rep(0, 10)), class = "velqor_error_input",
         pattern = "y has no events among its 10 observations .*status coding"),
    list(y = survival::Surv(1:9, status[-1]), class = "velqor_error_dimension",
         pattern = "y has 9 observations but X has 10 rows")
  )
  for (case in cases) {
    expect_error(velqor_scores(X, case$y), case$pattern, class = case$class)
  }
  # Times and status as two columns: the way to give them.
  for (y in list(cbind(time, status), data.frame(time, status = status + 1))) {
    expect_error(velqor_scores(X, y), "give them as survival::Surv\\(time, status\\)",
                 class = "velqor_error_input")
  }
  # Other matrices are told that one response is scored at a time.
  expect_error(velqor_scores(X, cbind(time, time)),
               "not an integer matrix\\. One response is scored at a time",
               class = "velqor_error_input")
  expect_error(velqor_test(survival::Surv(time, status), X[, 1]),
               "x is a survival response .*velqor_test\\(x, Surv\\(time, status\\)\\)",
               class = "velqor_error_input")
})

test_that("a missing time or status is a missing response value", {
  skip_if_not_installed("survival")
  fixture <- survival_fixture()
  time <- fixture$time
  status <- fixture$status
  time[3] <- NA
  status[8] <- NA
  response <- survival::Surv(time, status)
  expect_error(velqor_scores(fixture$X, response), "y holds 2 missing", class = "velqor_error_missing")
  expect_message(
    scores <- velqor_scores(fixture$X, response, na_action = "omit"),
    "Dropped 2 of 80 observations", class = "velqor_message_dropped"
  )
  # The hazard is that of the observations with a known time and status.
  kept <- -c(3, 8)
  expect_identical(scores, velqor_scores(fixture$X[kept, ],
                                         survival::Surv(time[kept], status[kept])))
})

test_that("formula, experiment and test take a Surv response and print what it is", {
  skip_if_not_installed("survival")
  fixture <- survival_fixture()
  data <- data.frame(fixture$X, time = fixture$time, status = fixture$status)
  response <- survival::Surv(fixture$time, fixture$status)
  events <- sum(fixture$status)
  expected <- velqor_screen(fixture$X, response, n_perm = 199, seed = 1)
  # `.` leaves out time and status, the variables of the response.
  screen <- velqor_screen(survival::Surv(time, status) ~ ., data = data, n_perm = 199, seed = 1)
  expect_identical(screen$scores, expected$scores)
  expect_identical(screen$p_values, expected$p_values)
  # A Surv column of a data frame, named by y.
  named <- data.frame(fixture$X)
  named$outcome <- response
  by_name <- velqor_screen(named, "outcome", n_perm = 199, seed = 1)
  expect_identical(by_name$p_values, expected$p_values)
  expect_identical(by_name$survival$label, "outcome")
  expect_match(capture.output(print(screen)),
               sprintf("^Response: survival::Surv\\(time, status\\), %d events and %d censored$",
                       events, 80 - events), all = FALSE)
  expect_match(capture.output(print(expected)),
               sprintf("^Response: survival times, %d events", events), all = FALSE)
  # The plot's title, read from the recorded plot.
  grDevices::pdf(NULL)
  on.exit(grDevices::dev.off())
  grDevices::dev.control("enable")
  plot(screen)
  drawn <- unlist(lapply(grDevices::recordPlot()[[1]], function(operation) {
    Filter(is.character, unlist(operation[[2]], recursive = TRUE))
  }))
  expect_true(sprintf("Velqor screen against survival::Surv(time, status), %d events and %d censored",
                      events, 80 - events) %in% drawn)
  test <- velqor_test(survival::Surv(time, status) ~ x1, data = data, seed = 1)
  expect_identical(test$p.value, expected$p_values[["x1"]])
  expect_match(test$data.name, sprintf("^x1 and survival::Surv\\(time, status\\) \\(%d events,",
                                       events))
  # Where Surv() is not found, say where it comes from.
  expect_error(velqor_scores(Surv(time, status) ~ x1, data = data),
               "could not find function \"Surv\".*library\\(survival\\)",
               class = "velqor_error_input")

  skip_if_not_installed("SummarizedExperiment")
  samples <- data.frame(id = seq_len(80))
  samples$outcome <- response
  experiment <- SummarizedExperiment::SummarizedExperiment(
    assays = list(values = t(fixture$X)), colData = samples
  )
  for (y in list("outcome", response)) {
    from_experiment <- velqor_screen(experiment, y, n_perm = 199, seed = 1)
    expect_identical(from_experiment$p_values, expected$p_values)
    expect_equal(from_experiment$survival$events, events)
  }
})

test_that("a screen on lung with missing predictors gives every predictor a p-value", {
  skip_if_not_installed("survival")
  lung <- survival::lung
  screen <- velqor_screen(survival::Surv(time, status) ~ age + sex + ph.ecog + ph.karno +
                            pat.karno + meal.cal + wt.loss,
                          data = lung, na_action = "pairwise", n_perm = 199, seed = 1)
  expect_false(anyNA(screen$p_values))
  expect_identical(screen$survival[c("events", "censored")], list(events = 165L, censored = 63L))
  expect_true(all(c("sex", "ph.karno", "pat.karno") %in% screen$selected[1:4]))
})

test_that("the recipe step screens against a Surv outcome", {
  skip_if_not_installed("survival")
  skip_if_not_installed("recipes")
  fixture <- survival_fixture()
  data <- data.frame(fixture$X)
  data$outcome <- survival::Surv(fixture$time, fixture$status)
  prepped <- recipes::prep(
    step_velqor_screen(recipes::recipe(outcome ~ ., data = data),
                                recipes::all_numeric_predictors(), top_p = 1)
  )
  expect_identical(names(recipes::bake(prepped, NULL)), c("x1", "outcome"))
  expect_identical(recipes::tidy(prepped, 1)$score,
                   unname(velqor_scores(fixture$X, data$outcome)[c("x1", "x2", "x3")]))
})
