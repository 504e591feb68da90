test_that("a screen gives every column the p-value of its own test, from shared nulls", {
  set.seed(9)
  n <- 40
  X <- cbind(
    signal = runif(n), noise = runif(n),
    tied = round(runif(n) * 3), tied_too = round(runif(n) * 3), flat = 1
  )
  X[, "tied_too"] <- X[sample(n), "tied"] # same tie pattern, other order
  y <- X[, "signal"] + X[, "tied"] / 3 + rnorm(n, sd = 0.2)
  for (transform in c("rank", "unit", "none")) {
    for (p_method in c("fit", "permutation")) {
      screen <- velqor_screen(X, y, n_perm = 199, seed = 4, transform = transform,
                              p_method = p_method)
      expect_named(screen$p_values, colnames(X))
      for (j in colnames(X)) {
        # A screen takes tie-free columns under rank from the null table, as
        # velqor_test() does by default, unless permutation is asked for.
        from_table <- transform == "rank" && p_method == "fit" && anyDuplicated(X[, j]) == 0L
        test <- velqor_test(X[, j], y, n_perm = 199, seed = 4, transform = transform,
                            p_method = if (from_table) "table" else p_method)
        expect_identical(screen$p_values[[j]], test$p.value,
                         info = paste(transform, p_method, j))
      }
      expect_identical(screen$q_values, stats::p.adjust(screen$p_values, method = "BH"))
      expect_identical(screen$p_values[["flat"]], 1)
    }
  }
  # Under rank, columns sharing a tie pattern share one null.
  tests <- lapply(c("tied", "tied_too"), function(j) velqor_test(X[, j], y, n_perm = 199,
                                                                 seed = 4))
  expect_identical(tests[[1]]$permuted, tests[[2]]$permuted)
  expect_false(identical(tests[[1]]$permuted,
                         velqor_test(X[, "noise"], y, n_perm = 199, seed = 4)$permuted))
})

test_that("every predictor gets a p-value and a q-value in the table; print shows the kept", {
  data <- screening_data()
  plain <- velqor_screen(data$X, data$y, d = 2)
  expect_null(plain$p_values)
  expect_false(any(c("p_value", "q_value") %in% names(as.data.frame(plain))))

  screen <- velqor_screen(data$X, data$y, d = 2, n_perm = 199, seed = 21)
  expect_identical(screen$scores, plain$scores)
  expect_identical(screen$n_perm, 199L)
  expect_identical(screen$p_method, "fit")
  table <- as.data.frame(screen)
  expect_identical(table$p_value, unname(screen$p_values[screen$ranking]))
  expect_identical(table$q_value, unname(screen$q_values[screen$ranking]))
  expect_true(all(table$p_value > 0 & table$p_value <= 1))
  printed <- capture.output(print(screen))
  expect_true(any(grepl("p-values from 199 permutations", printed, fixed = TRUE)))
  expect_true(any(grepl("q_value", printed, fixed = TRUE)))
  expect_true(any(grepl("q_value", capture.output(print(summary(screen))), fixed = TRUE)))

  # The formula method and a repeated call (the null then comes from the
  # session's cache) give the same p-values.
  from_formula <- velqor_screen(y ~ ., data = data.frame(y = data$y, data$X), d = 2,
                                n_perm = 199, seed = 21)
  expect_identical(from_formula$p_values, screen$p_values)
  expect_identical(velqor_screen(data$X, data$y, d = 2, n_perm = 199, seed = 21)$p_values,
                   screen$p_values)
  # Without a seed, set.seed() repeats the screen.
  set.seed(3)
  first <- velqor_screen(data$X, data$y, n_perm = 199)
  set.seed(3)
  expect_identical(velqor_screen(data$X, data$y, n_perm = 199)$p_values, first$p_values)
})

test_that("p-values of independent columns are uniform; a planted one stands out", {
  set.seed(10)
  n <- 60
  p <- 2000
  X <- matrix(runif(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- 2 * X[, 1] + sin(4 * X[, 2]) + rnorm(n, sd = 0.15)
  q_planted <- c()
  for (p_method in c("permutation", "fit")) {
    screen <- velqor_screen(X, y, n_perm = 499, seed = 2, p_method = p_method)
    null_p <- screen$p_values[-(1:2)]
    # Permutation p-values are discrete, hence ties and the warning about them.
    ks <- suppressWarnings(stats::ks.test(null_p, "punif", exact = FALSE))
    expect_gt(ks$p.value, 0.001)
    for (level in c(0.01, 0.05, 0.2, 0.5)) {
      expect_lt(abs(mean(null_p <= level) - level), 3 * sqrt(level * (1 - level) / p) + 2 / 500,
                label = paste(p_method, level))
    }
    q_planted[[p_method]] <- screen$q_values[["x1"]]
  }
  # Among 2000 columns only the fitted tail gives the planted one a small
  # q-value: no permutation p-value can go below 1 / 500.
  expect_lt(q_planted[["fit"]], 0.01)
  expect_gt(q_planted[["permutation"]], 0.5)

  kept <- velqor_screen(X, y, n_perm = 499, seed = 2, fdr = 0.05)
  expect_identical(kept$d, sum(kept$q_values <= 0.05))
  expect_true("x1" %in% kept$selected)
  expect_lt(kept$d, 10)
  expect_identical(as.data.frame(kept)$selected, seq_len(p) <= kept$d)
  expect_match(capture.output(print(kept)), "Kept [0-9]+ predictors? with q-value <= 0.05",
               all = FALSE)
})

test_that("fdr keeps nothing gracefully when nothing is significant", {
  set.seed(13)
  X <- matrix(runif(30 * 20), 30, 20)
  screen <- velqor_screen(X, runif(30), n_perm = 199, seed = 1, fdr = 0.01)
  expect_identical(screen$d, 0L)
  expect_identical(screen$selected, character())
  printed <- capture.output(print(screen))
  expect_false(any(grepl("Top predictors", printed)))
  expect_output(print(summary(screen)),
                sprintf("cut-off: none, no predictor kept (highest score: %s)",
                        format(signif(max(screen$scores), 4))), fixed = TRUE)
  pdf(NULL)
  expect_no_error(plot(screen))
  dev.off()
})

test_that("screening p-value settings are checked with classed errors", {
  data <- screening_data(n = 20, p = 3)
  cases <- list(
    list(list(fdr = 0.1), "fdr", "n_perm > 0"),
    list(list(fdr = 0, n_perm = 99), "fdr", "between 0 and 1"),
    list(list(fdr = 1, n_perm = 99), "fdr", "between 0 and 1"),
    list(list(fdr = NA, n_perm = 99), "fdr", "between 0 and 1"),
    list(list(fdr = 0.1, n_perm = 99, d = 2), "fdr", "not both"),
    list(list(n_perm = -1), "n_perm", "n_perm"),
    list(list(n_perm = 99, p_method = "exact"), "p_method", "p_method"),
    list(list(n_perm = 99, seed = 2^40), "seed", "seed"),
    list(list(transform = "log"), "transform", "transform")
  )
  for (case in cases) {
    condition <- velqor_condition(do.call(velqor_screen, c(list(data$X, data$y), case[[1]])))
    label <- paste(names(case[[1]]), collapse = ", ")
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, case[[2]], info = label)
    expect_match(conditionMessage(condition), case[[3]], fixed = TRUE, info = label)
  }
  expect_warning(velqor_screen(data$X, data$y, n_perm = 9, seed = 1),
                 "1 / (n_perm + 1) = 0.1", fixed = TRUE, class = "velqor_warning_n_perm")
  expect_no_warning(velqor_screen(data$X, data$y, n_perm = 19, seed = 1))
})
