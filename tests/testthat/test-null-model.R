model_settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")

# Run lengths of sorted values, and values with given run lengths.
runs_of <- function(values) rle(sort(values))$lengths
with_runs <- function(runs) rep(seq_along(runs), runs) + 0

# n * score of random permutations of a variable with runs x_runs against
# one with runs y_runs.
permuted_null <- function(x_runs, y_runs, n_perm, seed) {
  n <- sum(x_runs)
  set.seed(seed)
  x <- with_runs(x_runs)
  X <- matrix(x[vapply(seq_len(n_perm), function(b) sample.int(n), integer(n))], n)
  n * Velqor:::column_scores(X, with_runs(y_runs), with_threads(model_settings, 2L),
                            progress = FALSE)
}

test_that("the model agrees with fresh permutations of tied patterns", {
  # Patterns drawn apart from the model's grid; at each probability the
  # model's p-value of the fresh quantile must lie within the sampling
  # error of the count (four standard errors) plus a model margin of 15%.
  set.seed(11)
  cases <- list(
    list(x = runs_of(sample.int(5, 80, TRUE, c(1, 2, 4, 2, 1))), y = rep(1L, 80)),
    list(x = runs_of(stats::rnbinom(60, size = 0.5, mu = 0.5)), y = rep(1L, 60)),
    list(x = rep(1L, 120), y = runs_of(stats::rbinom(120, 2, 0.2))),
    list(x = runs_of(round(stats::rnorm(90), 1)), y = rep(1L, 90)),
    # Both tied, one of them nearly tie-free (the product rule).
    list(x = runs_of(sample.int(5, 100, TRUE, c(1, 2, 4, 2, 1))),
         y = runs_of(round(stats::rnorm(100), 2))),
    list(x = c(3L, 2L, 2L, rep(1L, 143)), y = runs_of(stats::rbinom(150, 2, 0.3)))
  )
  n_perm <- 6000
  for (case in cases) {
    n <- sum(case$x)
    expect_true(Velqor:::null_model_covers(n, case$x, case$y))
    scaled <- sort(permuted_null(case$x, case$y, n_perm, seed = n))
    for (p in c(0.5, 0.1, 0.01)) {
      quantile <- scaled[ceiling(n_perm * (1 - p))]
      share <- mean(scaled >= quantile * (1 - 1e-9))
      model_p <- Velqor:::null_model_pvalues(quantile / n, n, case$x, case$y)
      error <- 4 * sqrt(share * (1 - share) / n_perm) + 0.15 * share
      expect_lt(abs(model_p - share), error,
                label = sprintf("n = %d, p = %g: model %g, permutations %g", n, p, model_p,
                                share))
    }
  }
})

test_that("tie-free pairs get the table's p-values exactly", {
  scores <- c(0.001, 0.005, 0.01, 0.02, 0.05, NA)
  for (n in c(5, 9, 20, 150, 3000)) {
    expect_identical(Velqor:::null_model_pvalues(scores, n, rep(1L, n), rep(1L, n)),
                     Velqor:::table_pvalues(scores, n), info = n)
    expect_true(Velqor:::null_model_covers(n, rep(1L, n), rep(1L, n)))
  }
})

test_that("p-values are symmetric in x and y and blind to the direction of a pattern", {
  scores <- c(0.002, 0.006, 0.012, 0.03)
  pairs <- list(
    list(x = c(60L, 25L, 10L, 5L), y = rep(1L, 100)),
    list(x = c(10L, 30L, 40L, 15L, 5L), y = rep(1L, 100)),
    list(x = rep(1L, 100), y = c(2L, 2L, 3L, rep(1L, 93))),
    list(x = c(10L, 30L, 40L, 15L, 5L), y = c(2L, 2L, 3L, rep(1L, 93)))
  )
  for (pair in pairs) {
    n <- sum(pair$x)
    p <- Velqor:::null_model_pvalues(scores, n, pair$x, pair$y)
    expect_true(all(p > 0 & p <= 1))
    expect_identical(Velqor:::null_model_pvalues(scores, n, pair$y, pair$x), p)
    expect_identical(Velqor:::null_model_pvalues(scores, n, rev(pair$x), rev(pair$y)), p)
  }
})

test_that("no p-value falls below the smallest attainable one or the floor", {
  cases <- list(
    list(x = c(95L, 5L), y = rep(1L, 100)),
    list(x = rep(1L, 100), y = c(20L, 30L, 25L, 15L, 10L)),
    list(x = c(400L, 80L, 20L), y = rep(1L, 500))
  )
  for (case in cases) {
    n <- sum(case$x)
    p <- Velqor:::null_model_pvalues(c(0.2, 1, 10, 1e3), n, case$x, case$y)
    bound <- max(Velqor:::smallest_pvalue(n, case$x[case$x > 1], case$y[case$y > 1]),
                 Velqor:::null_model_floor())
    expect_true(all(p >= bound))
    expect_identical(p[[4L]], bound)
  }
  expect_identical(Velqor:::null_model_floor(), 1e-6)
})

test_that("the model covers only the pattern pairs it was fitted and checked on", {
  # One variable tie-free from n = 30 on, the other with at least 5
  # observations outside its largest group, which holds at most 99%; two tied
  # variables only where one of them is nearly tie-free.
  free <- function(n) rep(1L, n)
  outside <- list(
    list(n = 25, x = c(10L, 10L, 5L), y = free(25)),
    list(n = 40, x = rep(8L, 5), y = rep(10L, 4)),
    list(n = 100, x = 100L, y = free(100)),
    list(n = 1000, x = c(995L, 5L), y = free(1000)),
    list(n = 100, x = c(98L, 2L), y = free(100)),
    list(n = 100, x = c(50L, 50L), y = c(60L, 40L)),
    list(n = 200, x = c(20L, 40L, 80L, 40L, 20L), y = c(27L, 54L, 54L, 36L, 18L, 8L, 3L)),
    list(n = 200, x = c(196L, 4L), y = c(2L, 2L, rep(1L, 196))),
    list(n = 2, x = free(2), y = free(2))
  )
  for (case in outside) {
    expect_false(Velqor:::null_model_covers(case$n, case$x, case$y))
    expect_false(Velqor:::null_model_covers(case$n, case$y, case$x))
    expect_true(all(is.na(Velqor:::null_model_pvalues(c(0.01, 0.1), case$n, case$x, case$y))))
  }
  inside <- list(
    list(n = 100, x = c(50L, 50L), y = free(100)),
    list(n = 200, x = free(200), y = c(40L, 60L, 60L, 40L)),
    list(n = 5000, x = c(4000L, 900L, 100L), y = free(5000)),
    list(n = 200, x = c(80L, 50L, 30L, 20L, 20L), y = c(2L, 2L, rep(1L, 196)))
  )
  for (case in inside) {
    expect_true(Velqor:::null_model_covers(case$n, case$x, case$y))
    expect_true(Velqor:::null_model_covers(case$n, case$y, case$x))
  }
  expect_identical(Velqor:::null_model_pvalues(c(NA, 0.01), 100, c(50L, 50L), free(100))[[1L]],
                   NA_real_)
})

test_that("patterns passed together get the p-values each gets alone, to the bit", {
  # Enough patterns for the block path, tie-free ones, uncovered ones and NA
  # scores among them; against a tie-free and a tied y.
  set.seed(3)
  n <- 150
  patterns <- c(lapply(1:9, function(i) runs_of(stats::rpois(n, 0.5 + i))),
                list(rep(1L, n), c(149L, 1L), runs_of(stats::rbinom(n, 2, 0.3))))
  scores <- c(NA, 0, 10^seq(-4, -0.7, length.out = 120))
  pattern <- rep_len(c(seq_along(patterns), 3L, 3L), length(scores))
  for (y_runs in list(rep(1L, n), runs_of(round(stats::rnorm(n), 1)),
                      runs_of(round(stats::rnorm(n), 2)))) {
    together <- Velqor:::null_model_pvalues(scores, n, patterns, y_runs, pattern = pattern)
    for (k in seq_along(patterns)) {
      alone <- Velqor:::null_model_pvalues(scores[pattern == k], n, patterns[[k]], y_runs)
      expect_identical(together[pattern == k], alone, info = k)
      # One row at a time, as the model's moments are made.
      row <- Velqor:::model_row(n, patterns[[k]], y_runs)
      if (Velqor:::null_model_covers(n, patterns[[k]], y_runs) && !all(patterns[[k]] == 1L)) {
        at <- which(pattern == k & !is.na(scores))
        bound <- max(Velqor:::smallest_pvalue(n, patterns[[k]][patterns[[k]] > 1L],
                                              y_runs[y_runs > 1L]), Velqor:::null_model_floor())
        expect_identical(together[at], pmax(Velqor:::row_pvalues(n * scores[at], row), bound))
      }
    }
  }
})
