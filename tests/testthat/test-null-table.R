default_settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")

# n * score of random permutations of 1..n against 1..n.
fresh_null <- function(n, n_perm, seed) {
  set.seed(seed)
  X <- vapply(seq_len(n_perm), function(b) sample.int(n), integer(n)) + 0
  n * Velqor:::column_scores(X, as.double(seq_len(n)), with_threads(default_settings, 1L),
                            progress = FALSE)
}

quiet_small_n <- function(code) suppressWarnings(code, classes = "velqor_warning_small_n")

test_that("the table applies to the default rank settings only", {
  cases <- list(
    list(settings = default_settings, applies = TRUE),
    list(settings = modifyList(default_settings, list(absolute_kappa = TRUE)), applies = TRUE),
    list(settings = modifyList(default_settings, list(normalize = FALSE)), applies = FALSE),
    list(settings = modifyList(default_settings, list(ridge = 0.1)), applies = FALSE),
    list(settings = modifyList(default_settings, list(transform = "unit")), applies = FALSE),
    list(settings = modifyList(default_settings, list(transform = "none")), applies = FALSE)
  )
  for (case in cases) {
    expect_identical(Velqor:::null_table_applies(case$settings), case$applies,
                     info = paste(unlist(case$settings), collapse = " "))
  }
})

test_that("at n = 7 the table gives the exact p-values of all 5040 permutations", {
  n <- 7
  all_permutations <- function(n) {
    if (n == 1) return(matrix(1L))
    shorter <- all_permutations(n - 1)
    do.call(cbind, lapply(seq_len(n), function(first) rbind(first, shorter + (shorter >= first))))
  }
  permutations <- all_permutations(n)
  scores <- Velqor:::column_scores(permutations + 0, as.double(seq_len(n)),
                                  with_threads(default_settings, 1L), progress = FALSE)
  expect_length(scores, 5040)
  picked <- scores[seq(1, 5040, by = 37)]
  exact <- vapply(picked, function(s) mean(scores >= s * (1 - 1e-9)), numeric(1))
  expect_equal(Velqor:::table_pvalues(picked, n), exact, tolerance = 1e-12)
})

test_that("the table agrees with fresh permutations at n off its grid", {
  # Fresh runs (other seeds than the table's) at n the table interpolates
  # (bench/null-table.R checks beyond the grid, where scores cost more). At each probability the fresh quantile's table p-value must
  # be within the sampling error of the count (about four standard errors).
  cases <- list(
    list(n = 35, n_perm = 20000, probabilities = c(0.5, 0.1, 0.01, 0.002)),
    list(n = 120, n_perm = 4000, probabilities = c(0.5, 0.1, 0.02))
  )
  for (case in cases) {
    scaled <- sort(fresh_null(case$n, case$n_perm, seed = 1000 + case$n))
    for (p in case$probabilities) {
      quantile <- scaled[ceiling(case$n_perm * (1 - p))]
      table_p <- Velqor:::table_pvalues(quantile / case$n, case$n)
      error <- 4 * sqrt(p * (1 - p) / case$n_perm) + 1 / case$n_perm
      expect_lt(abs(table_p - p), error, label = sprintf("n = %d, p = %g: %g", case$n, p,
                                                         table_p))
    }
    moments <- Velqor:::table_moments(case$n)
    expect_equal(moments$mean, mean(scaled), tolerance = 5 * sd(scaled) /
                   sqrt(case$n_perm) / mean(scaled), info = paste("mean at n =", case$n))
  }
})

test_that("table p-values fall with the score, move smoothly with n and invert the quantiles", {
  for (n in c(5, 9, 10, 11, 37, 500, 999, 1000, 1001, 2000, 5000)) {
    scores <- seq(0, 6, length.out = 400) / n
    p_values <- Velqor:::table_pvalues(scores, n)
    expect_true(all(diff(p_values) <= 0), info = paste("n =", n))
    expect_true(all(p_values >= max(Velqor:::smallest_pvalue(n), Velqor:::pvalue_floor()) &
                      p_values <= 1), info = paste("n =", n))
  }
  for (n in c(11, 37, 1000, 5000)) {
    for (p in c(0.3, 0.05, 1e-3, 1e-5)) {
      expect_equal(Velqor:::table_pvalues(Velqor:::table_quantile(p, n), n), p,
                   tolerance = 1e-6, info = paste(n, p))
    }
  }
  near <- c(999, 1000, 1001) * Velqor:::table_quantile(0.01, c(999, 1000, 1001))
  expect_lt(diff(range(near)) / near[[2]], 1e-3)
  # A vector of n (pairwise screens) gives each score its own null.
  scores <- c(0.1, 0.02, NA, 0.5)
  sizes <- c(20, 300, 40, 12)
  expect_identical(
    Velqor:::table_pvalues(scores, sizes),
    vapply(1:4, function(i) Velqor:::table_pvalues(scores[[i]], sizes[[i]]), numeric(1))
  )
  expect_true(is.na(Velqor:::table_pvalues(0.5, 2)))
})

test_that("no p-value is below the smallest a permutation can give", {
  expect_equal(Velqor:::smallest_pvalue(c(6, 9, 12)), 1 / factorial(c(6, 9, 12)))
  expect_equal(Velqor:::smallest_pvalue(6, x_ties = c(2, 3)), 12 / 720)
  expect_equal(Velqor:::smallest_pvalue(6, x_ties = 2, y_ties = c(3, 2)), 12 / 720)
  expect_equal(Velqor:::smallest_pvalue(200, log = TRUE), -lfactorial(200))
  for (n in c(6, 9, 12)) {
    x <- seq_len(n)
    bound <- max(1 / factorial(n), Velqor:::pvalue_floor())
    # The best arrangement and its reversal score 1: their share of the n!.
    expect_equal(quiet_small_n(velqor_test(x, x))$p.value,
                 max(2 / factorial(n), Velqor:::pvalue_floor()), info = paste("table, n =", n))
    for (p_method in c("auto", "permutation")) {
      result <- quiet_small_n(velqor_test(x, x, n_perm = 999, seed = 1, p_method = p_method))
      expect_gte(result$p.value, bound, label = paste(p_method, "n =", n))
    }
    tied <- c(1, 1, x[-(1:2)])
    result <- quiet_small_n(velqor_test(tied, x, n_perm = 999, seed = 1))
    expect_gte(result$p.value, 2 / factorial(n), label = paste("tied x, n =", n))
  }
  # The issue's example: a tail fit at n = 6 used to give 3.0e-4.
  expect_gte(quiet_small_n(velqor_test(1:6, 1:6, n_perm = 999, seed = 1))$p.value,
             1 / factorial(6))
})

test_that("plot() of a screen with p-values marks the significant columns and the score they need", {
  set.seed(4)
  X <- matrix(runif(120 * 60), 120, 60, dimnames = list(NULL, paste0("x", 1:60)))
  y <- X[, 1] + sin(6 * X[, 2]) + rnorm(120, sd = 0.3)
  screen <- velqor_screen(X, y, n_perm = 199, seed = 1, d = 5)
  table <- as.data.frame(screen)
  for (level in c(0.05, 0.2)) {
    marked <- Velqor:::screen_significance(screen, table, level)
    expect_identical(marked$significant, table$q_value <= level)
    cut <- level * max(sum(marked$significant), 1) / 60
    expect_identical(marked$line, Velqor:::table_quantile(cut, 120))
  }
  # Under other settings, or with columns on their own rows, no table line.
  unit <- velqor_screen(X, y, n_perm = 19, seed = 1, transform = "unit")
  expect_null(Velqor:::screen_significance(unit, as.data.frame(unit), 0.05)$line)

  pdf(NULL)
  on.exit(grDevices::dev.off())
  fdr <- velqor_screen(X, y, n_perm = 199, seed = 1, fdr = 0.1)
  for (shown in list(screen, fdr, unit, velqor_screen(X, y))) {
    expect_identical(plot(shown), shown)
    expect_identical(plot(shown, level = 0.2, log = "y"), shown)
  }
  for (level in list(0, 1, NA, "0.1", c(0.1, 0.2))) {
    expect_s3_class(velqor_condition(plot(screen, level = level)), "velqor_error_argument")
  }
})
