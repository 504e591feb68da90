# Scores estimated from random anchors, for large n.

anchor_data <- function(n = 400, seed = 1) {
  set.seed(seed)
  x <- rnorm(n)
  y <- x^2 + rnorm(n)
  list(X = cbind(quadratic = x, noise = rnorm(n), tied = round(x), half = x[sample(n)] + y / 4),
       y = y)
}

test_that("anchors cover every row: the exact scores; fewer: estimates with standard errors", {
  data <- anchor_data()
  exact <- velqor_scores(data$X, data$y)
  expect_null(attr(exact, "std_error"))
  for (m in c(400, 1000, Inf)) {
    expect_equal(c(velqor_scores(data$X, data$y, anchors = m)), c(exact), tolerance = 1e-12,
                 label = paste(m, "anchors"))
  }
  estimate <- velqor_scores(data$X, data$y, anchors = 60)
  errors <- attr(estimate, "std_error")
  expect_identical(attr(estimate, "anchors"), 60L)
  expect_named(errors, colnames(data$X))
  expect_true(all(errors > 0))
  expect_true(all(abs(estimate - exact) < 5 * errors))
  # The same anchors for every column: a column's estimate does not depend
  # on the others.
  expect_identical(velqor_scores(data$X[, 3:4], data$y, anchors = 60)[[2]], estimate[[4]])
})

test_that("the estimate is unbiased and its standard error is its spread over draws of anchors", {
  data <- anchor_data(n = 300, seed = 2)
  exact <- velqor_scores(data$X, data$y, normalize = FALSE)
  draws <- vapply(1:60, function(seed) {
    s <- velqor_scores(data$X, data$y, normalize = FALSE, anchors = 40, seed = seed)
    c(s, attr(s, "std_error"))
  }, numeric(8))
  estimates <- draws[1:4, ]
  errors <- draws[5:8, ]
  # Unbiased without normalize: the mean of 60 draws within 4 of its errors.
  expect_true(all(abs(rowMeans(estimates) - exact) < 4 * apply(estimates, 1, sd) / sqrt(60)))
  # The stated error matches the spread over draws (60 draws: within 35%).
  ratio <- rowMeans(errors) / apply(estimates, 1, sd)
  expect_true(all(ratio > 0.65 & ratio < 1.35), info = paste(round(ratio, 2), collapse = " "))
})

test_that("estimates depend on the seed only: not on threads, blocks or the plan", {
  data <- anchor_data()
  reference <- velqor_scores(data$X, data$y, anchors = 50, seed = 7, threads = 1)
  expect_false(identical(reference, velqor_scores(data$X, data$y, anchors = 50, seed = 8)))
  # The caller's random numbers are left alone.
  set.seed(3)
  before <- .Random.seed
  again <- velqor_scores(data$X, data$y, anchors = 50, seed = 7, threads = 2)
  expect_identical(.Random.seed, before)
  expect_identical(again, reference)
  old <- options(velqor.block_size = 1)
  expect_identical(velqor_scores(data$X, data$y, anchors = 50, seed = 7, threads = 3), reference)
  options(old)
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  expect_identical(velqor_scores(data$X, data$y, anchors = 50, seed = 7), reference)
})

test_that("above 5,000 rows the default estimates from 200 anchors and says so", {
  set.seed(4)
  n <- 5001
  x <- rnorm(n)
  X <- cbind(x = x, noise = rnorm(n))
  y <- abs(x) + rnorm(n)
  expect_message(estimate <- velqor_scores(X, y), class = "velqor_message_anchors")
  expect_identical(attr(estimate, "anchors"), 200L)
  expect_silent(exact <- velqor_scores(X, y, anchors = Inf))
  expect_null(attr(exact, "std_error"))
  expect_true(all(abs(estimate - exact) < 5 * attr(estimate, "std_error")))
  # Chosen anchors are not announced.
  expect_silent(velqor_scores(X, y, anchors = 300))
  # At 5,000 rows and below, the exact score.
  expect_null(attr(velqor_scores(X[1:5000, ], y[1:5000]), "std_error"))
})

test_that("screens, tests, classes and pairwise columns take anchors too", {
  data <- anchor_data(n = 500, seed = 5)
  screen <- velqor_screen(data$X, data$y, d = 2, n_perm = 199, anchors = 80, seed = 1)
  table <- as.data.frame(screen)
  expect_true(all(table$std_error > 0))
  expect_identical(screen$anchors, 80L)
  expect_setequal(table$predictor[1:2], c("quadratic", "tied"))
  expect_output(print(screen), "estimated from 80 random anchors of 500")
  expect_true(all(screen$p_values[c("quadratic", "tied")] < 0.01))
  expect_true(all(!is.na(screen$p_values)))
  # The same anchors, and so the same scores, as velqor_scores() and
  # velqor_test() with the same seed, or none.
  expect_identical(c(screen$scores), c(velqor_scores(data$X, data$y, anchors = 80, seed = 1)))
  unseeded <- velqor_scores(data$X, data$y, anchors = 80)
  expect_identical(c(velqor_screen(data$X, data$y, n_perm = 19, anchors = 80)$scores),
                   c(unseeded))
  expect_identical(velqor_test(data$X[, "tied"], data$y, anchors = 80)$statistic[[1]],
                   unseeded[["tied"]])

  classes <- factor(cut(data$y, 3, labels = c("low", "mid", "high")))
  by_class <- velqor_scores(data$X, classes, anchors = 80)
  expect_true(all(attr(by_class, "std_error") > 0))

  # Few-level pairs, which the tables of counts take for the exact score,
  # are permuted on the anchors.
  levels <- cbind(likert = pmin(5, pmax(1, round(data$y))), other = sample(1:4, 500, TRUE))
  counted <- velqor_screen(levels, round(data$X[, "tied"]), d = 1, n_perm = 99, anchors = 80)
  expect_true(all(counted$p_sources == "permutation"))
  expect_lt(counted$p_values[["likert"]], 0.05)

  gaps <- data$X
  gaps[1:40, 2] <- NA
  pairwise <- velqor_scores(gaps, data$y, anchors = 80, na_action = "pairwise")
  expect_equal(attr(pairwise, "n_obs")[["noise"]], 460)
  expect_true(all(attr(pairwise, "std_error") > 0))
})

test_that("p-values of estimates are calibrated where the table and the model give them", {
  # Null columns against a y of its own: uniform p-values, tie-free (the
  # table) and tied (the model).
  set.seed(6)
  n <- 1500
  y <- rnorm(n)
  X <- cbind(matrix(rnorm(n * 300), n), matrix(rbinom(n * 300, 2, 0.3), n))
  screen <- velqor_screen(X, y, d = 1, n_perm = 99, anchors = 150, seed = 2)
  expect_setequal(unique(screen$p_sources), c("table", "model"))
  for (at in list(1:300, 301:600)) {
    p <- screen$p_values[at]
    expect_gt(suppressWarnings(stats::ks.test(p, "punif"))$p.value, 0.001)
  }
  # A tied y too: nearly tie-free columns against it take the model's
  # product rule.
  tied <- velqor_screen(round(X[, 1:300], 2), round(y, 1), d = 1, n_perm = 99, anchors = 150,
                        seed = 2)
  expect_true(all(tied$p_sources == "model"))
  expect_gt(suppressWarnings(stats::ks.test(tied$p_values, "punif"))$p.value, 0.001)
})

test_that("bad anchors are refused with the argument named", {
  data <- anchor_data(n = 50)
  for (bad in list(1, 2.5, -3, "a", c(10, 20), NA)) {
    expect_error(velqor_scores(data$X, data$y, anchors = bad), class = "velqor_error_argument")
  }
})

test_that("a block's progress counts its own columns, wherever it starts in X", {
  set.seed(8)
  n <- 4000
  X <- matrix(rnorm(n * 3), n)
  y <- X[, 3]^2 + rnorm(n)
  seen <- numeric()
  scores <- range_scores(X, y, velqor_settings("scores"), 1L, NULL, first = 3, count = 1,
                         pairwise = FALSE, tick = function(done) seen <<- c(seen, done))
  expect_equal(c(scores), unname(c(velqor_scores(X[, 3, drop = FALSE], y))), tolerance = 1e-14)
  expect_gt(length(seen), 0)
  expect_true(all(seen >= 0 & seen < 1))
  expect_gt(max(seen), 0)
})

test_that("a run expected to take over a minute says so beforehand, with what makes it cheaper", {
  settings <- velqor_settings("scores")
  expect_message(Velqor:::inform_run_time(settings, 5000, 2000, 1), "anchors = 200",
                 class = "velqor_message_run_time")
  expect_silent(Velqor:::inform_run_time(settings, 5000, 20, 1))
  expect_message(Velqor:::inform_run_time(settings, 1e5, 2000, 2), "fewer anchors",
                 class = "velqor_message_run_time")
})

test_that("Ctrl-C on one long column ends the call within half a second, with progress moving", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  # Not on CRAN: minutes of CPU (see test-interrupt-plan.R for the check).
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"),
          "On CRAN")
  # The bar's steps go to a file: progressr holds back standard output
  # while a bar runs.
  steps_file <- tempfile()
  on.exit(unlink(steps_file), add = TRUE)
  child <- callr::r_bg(
    function(steps_file) {
      library(Velqor)
      set.seed(1)
      n <- 50000
      x <- rnorm(n)
      y <- x^2 + rnorm(n)
      # The bar's steps, as they reach a handler.
      handler <- progressr::make_progression_handler("record", enable = TRUE, reporter = list(
        update = function(config, state, progression, ...) {
          cat(sprintf("step %.4f\n", state$step / config$max_steps), file = steps_file,
              append = TRUE)
        }
      ))
      options(progressr.handlers = list(handler), velqor.progress = TRUE)
      caught <- list()
      for (anchors in c(Inf, 20000)) {
        cat("running\n")
        caught[[length(caught) + 1L]] <- tryCatch(
          {
            velqor_scores(cbind(x), y, anchors = anchors, threads = 1)
            list(class = "finished")
          },
          interrupt = function(condition) list(class = class(condition), at = Sys.time())
        )
      }
      list(caught = caught, after = velqor_scores(cbind(x = x[1:100]), y[1:100]))
    },
    args = list(steps_file = steps_file), libpath = .libPaths(), stdout = "|", stderr = "|"
  )
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  read_steps <- function() {
    if (!file.exists(steps_file)) return(numeric())
    as.numeric(sub("^step ", "", readLines(steps_file)))
  }
  sent <- list()
  steps <- list()
  for (k in 1:2) {
    lines <- character()
    while (!"running" %in% lines && child$is_alive()) {
      child$poll_io(1000)
      lines <- c(lines, child$read_output_lines())
    }
    # Once the bar has moved twice inside the column, which takes a minute
    # or more (after y's self-score, which the bar does not show).
    unlink(steps_file)
    deadline <- Sys.time() + 90
    while (length(read_steps()) < 2L && child$is_alive() && Sys.time() < deadline) {
      Sys.sleep(0.1)
    }
    steps[[k]] <- read_steps()
    sent[[k]] <- Sys.time()
    tools::pskill(child$get_pid(), tools::SIGINT)
  }
  child$wait(60000)
  result <- child$get_result()
  for (k in 1:2) {
    label <- if (k == 1) "exact" else "on anchors"
    expect_identical(result$caught[[k]]$class, c("interrupt", "condition"), label = label)
    expect_lt(as.numeric(difftime(result$caught[[k]]$at, sent[[k]], units = "secs")), 0.5,
              label = label)
    # The bar moved within the one column, and not to its end.
    expect_gte(length(unique(steps[[k]])), 2, label = label)
    expect_true(all(steps[[k]] > 0 & steps[[k]] < 1), label = label)
  }
  expect_true(is.finite(result$after))
})
