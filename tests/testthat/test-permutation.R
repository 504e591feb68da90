test_that("velqor_test returns an htest whose p-value counts the permuted scores", {
  set.seed(2)
  x <- runif(30, 0, 3)
  y <- runif(30, 0, 3)
  result <- velqor_test(x, y, n_perm = 49, seed = 7)

  expect_s3_class(result, "htest")
  expect_identical(unname(result$statistic), unname(velqor_scores(cbind(x), y)))
  expect_identical(unname(result$parameter), 49)
  expect_length(result$permuted, 49)
  expect_equal(result$p.value, (1 + sum(result$permuted >= result$statistic)) / 50)
  expect_identical(result$data.name, "x and y")
  expect_output(print(result), "Permutation test of independence")
})

test_that("a strong dependence gets the smallest possible p-value", {
  set.seed(4)
  x <- runif(40, 0, 3)
  y <- x + 0.1 * rnorm(40)
  expect_equal(velqor_test(x, y, n_perm = 99, seed = 1)$p.value, 1 / 100)
  expect_equal(velqor_test(x, y, n_perm = 99, absolute_kappa = TRUE, seed = 1)$p.value, 1 / 100)
})

test_that("a constant x gives the p-value 1, not an error or NA", {
  set.seed(5)
  y <- runif(20, 0, 3)
  for (normalize in c(TRUE, FALSE)) {
    for (value in c(0, 1.5)) {
      result <- velqor_test(rep(value, 20), y, n_perm = 19, normalize = normalize, seed = 3)
      expect_identical(result$p.value, 1, label = sprintf("normalize %s, x = %s", normalize, value))
    }
  }
})

test_that("p-values are roughly uniform under independence", {
  set.seed(11)
  p_values <- vapply(1:60, function(i) {
    velqor_test(runif(20, 0, 3), runif(20, 0, 3), n_perm = 19)$p.value
  }, numeric(1))
  expect_true(all(p_values >= 1 / 20 & p_values <= 1))
  expect_gt(mean(p_values), 0.35)
  expect_lt(mean(p_values), 0.65)
  expect_lt(mean(p_values <= 0.1), 0.25)
  expect_gt(mean(p_values > 0.5), 0.25)
})

test_that("the same seed gives the same result sequentially and with two workers", {
  set.seed(6)
  x <- runif(25, 0, 3)
  y <- sin(2 * x) + runif(25, 0, 0.5)
  sequential <- velqor_test(x, y, n_perm = 40, seed = 99)
  expect_identical(velqor_test(x, y, n_perm = 40, seed = 99), sequential)
  expect_false(identical(velqor_test(x, y, n_perm = 40, seed = 100)$permuted,
                         sequential$permuted))

  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  old_options <- options(velqor.block_size = 7)
  on.exit(options(old_options), add = TRUE)
  expect_identical(velqor_test(x, y, n_perm = 40, seed = 99), sequential)
})

test_that("a seed leaves the caller's random number stream alone", {
  x <- runif(10)
  y <- runif(10)
  set.seed(1)
  expected <- runif(3)
  set.seed(1)
  velqor_test(x, y, n_perm = 5, seed = 123)
  expect_identical(runif(3), expected)
})

test_that("bad arguments to velqor_test are refused with classed errors", {
  x <- runif(10)
  cases <- list(
    list(args = list(x = letters[1:10], y = x), class = "velqor_error_input"),
    list(args = list(x = cbind(x, x), y = x), class = "velqor_error_input"),
    list(args = list(x = x, y = x[1:9]), class = "velqor_error_dimension"),
    list(args = list(x = 1, y = 1), class = "velqor_error_dimension"),
    list(args = list(x = replace(x, 3, NA), y = x), class = "velqor_error_missing"),
    list(args = list(x = x, y = replace(x, 2, Inf)), class = "velqor_error_missing"),
    list(args = list(x = c(1.5e308, x), y = c(-1.5e308, x)), class = "velqor_error_input"),
    list(args = list(x = x, y = x, n_perm = 0), class = "velqor_error_argument"),
    list(args = list(x = x, y = x, n_perm = 2.5), class = "velqor_error_argument"),
    list(args = list(x = x, y = x, n_perm = 1e12), class = "velqor_error_argument"),
    list(args = list(x = x, y = x, seed = "a"), class = "velqor_error_argument"),
    list(args = list(x = x, y = x, ridge = -1), class = "velqor_error_argument")
  )
  for (case in cases) {
    expect_error(do.call(velqor_test, case$args), class = case$class)
  }
})

test_that("screening p-values share the permutations across columns", {
  set.seed(8)
  n <- 30
  X <- cbind(runif(n, 0, 3), runif(n, 0, 3), rep(2, n))
  y <- X[, 1] + 0.1 * rnorm(n)
  p_values <- permutation_pvalues(X, y, n_perm = 29, normalize = TRUE, absolute_kappa = FALSE,
                                  ridge = 0, seed = 21)
  expect_equal(p_values[c(1, 3)], c(1 / 30, 1))
  # Shared permutations: each column's p-value is that of its own test.
  for (j in 1:3) {
    expect_identical(p_values[j], velqor_test(X[, j], y, n_perm = 29, seed = 21)$p.value)
  }
  # Copies built in several chunks give the same scores as in one.
  permutations <- draw_permutations(n, 29, seed = 21)
  expect_identical(
    permuted_scores(X, y, permutations, TRUE, FALSE, 0, chunk_bytes = 8 * n * 3 * 4),
    permuted_scores(X, y, permutations, TRUE, FALSE, 0)
  )
})

test_that("velqor_screen(n_perm = ) gives the kept predictors permutation p-values", {
  set.seed(9)
  n <- 30
  X <- matrix(runif(n * 5, 0, 3), n, 5, dimnames = list(NULL, paste0("x", 1:5)))
  y <- X[, "x4"] + 0.1 * rnorm(n)

  plain <- velqor_screen(X, y, d = 2)
  expect_null(plain$p_values)
  expect_false("p_value" %in% names(as.data.frame(plain)))

  set.seed(21)
  screen <- velqor_screen(X, y, d = 2, n_perm = 29)
  kept <- screen$ranking[1:2]
  expect_identical(screen$scores, plain$scores)
  expect_named(screen$p_values, screen$selected)
  expect_identical(unname(screen$p_values),
                   permutation_pvalues(X[, kept], y, 29, TRUE, FALSE, 0, seed = 21))
  expect_equal(screen$p_values[["x4"]], 1 / 30)
  expect_identical(screen$n_perm, 29L)

  table <- as.data.frame(screen)
  expect_identical(table$p_value, c(unname(screen$p_values), NA, NA, NA))
  expect_output(print(screen), "p-values from 29 permutations")

  set.seed(21)
  from_formula <- velqor_screen(y ~ ., data = data.frame(y = y, X), d = 2, n_perm = 29)
  expect_identical(from_formula$p_values, screen$p_values)
  expect_error(velqor_screen(X, y, n_perm = -1), class = "velqor_error_argument")
})
