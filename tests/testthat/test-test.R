test_that("velqor_test takes its p-value from the table or the model where they apply, else permutes", {
  set.seed(21)
  x <- runif(80)
  y <- sin(4 * x) + rnorm(80, sd = 0.5)
  tied <- round(x, 1)
  # What the shipped model covers decides the source of a tied pair.
  tied_source <- function(a, b) {
    runs <- function(v) Velqor:::value_runs(v)
    if (Velqor:::null_model_covers(80, runs(a), runs(b))) "model" else "permutation"
  }
  cases <- list(
    list(args = list(x, y), source = "table"),
    list(args = list(x, y, absolute_kappa = TRUE), source = "table"),
    # n_perm caps permutations; where the table applies it is not used.
    list(args = list(x, y, n_perm = 999, seed = 1), source = "table"),
    list(args = list(tied, y, seed = 1), source = tied_source(tied, y)),
    list(args = list(y, tied, seed = 1), source = tied_source(y, tied)),
    list(args = list(x, y, transform = "unit", seed = 1), source = "permutation"),
    list(args = list(x, y, normalize = FALSE, seed = 1), source = "permutation"),
    list(args = list(x, y, p_method = "permutation", seed = 1), source = "permutation")
  )
  for (case in cases) {
    label <- deparse1(case$args[-(1:2)])
    result <- do.call(velqor_test, case$args)
    expect_s3_class(result, c("velqor_test", "htest"))
    expect_identical(result$p_source, case$source, info = label)
    expect_identical(is.null(result$permuted), case$source != "permutation", info = label)
    expect_identical(names(result$parameter),
                     if (case$source == "permutation") "permutations" else "n", info = label)
    expect_true(result$p.value > 0 && result$p.value <= 1, info = label)
  }
  table <- velqor_test(x, y)
  expect_identical(table$p.value, Velqor:::table_pvalues(table$statistic, 80))
  expect_identical(velqor_test(y ~ x, data = data.frame(x, y))$p.value, table$p.value)
  expect_identical(unname(table$parameter), 80L)
  # The table p-value agrees with a long permutation run within its noise.
  permuted <- velqor_test(x, y, n_perm = 4999, seed = 3, p_method = "permutation")
  expect_lt(abs(table$p.value - permuted$p.value), 4 * sqrt(table$p.value / 4999) + 0.002)

  # The choices of earlier versions are taken as "auto", with a warning.
  for (old in c("fit", "table")) {
    expect_warning(result <- velqor_test(x, y, p_method = old), class = "velqor_warning_deprecated")
    expect_identical(result$p.value, table$p.value)
    expect_identical(result$p_method, "auto")
  }
  expect_s3_class(velqor_condition(velqor_test(x, y, p_method = "exact")),
                  "velqor_error_argument")
})

test_that("a table test draws no random numbers", {
  set.seed(5)
  x <- runif(50)
  y <- runif(50)
  expected <- runif(2)
  set.seed(5)
  x <- runif(50)
  y <- runif(50)
  velqor_test(x, y)
  expect_identical(runif(2), expected)
})

test_that("without a seed a test finds the session's seed again; a seed reproduces it", {
  set.seed(8)
  y <- runif(40)
  tied_x <- function() sample(rep(1:8, 5))
  first <- velqor_test(tied_x(), y, n_perm = 199, p_method = "permutation")
  second <- velqor_test(tied_x(), y, n_perm = 199, p_method = "permutation")
  expect_identical(second$permuted, first$permuted)
  # Tie-free columns meet one sequence of permuted scores the same way.
  free <- velqor_test(runif(40), y, n_perm = 199, p_method = "permutation")
  expect_identical(velqor_test(runif(40), y, n_perm = 199, p_method = "permutation")$permuted,
                   free$permuted)

  seeded <- velqor_test(tied_x(), y, n_perm = 199, seed = 11, p_method = "permutation")
  expect_identical(velqor_test(tied_x(), y, n_perm = 199, seed = 11,
                               p_method = "permutation")$permuted, seeded$permuted)
  expect_false(identical(velqor_test(tied_x(), y, n_perm = 199, seed = 12,
                                     p_method = "permutation")$permuted, seeded$permuted))
})

test_that("p-values print only as finely as they are supported", {
  set.seed(9)
  x <- runif(300)
  strong <- velqor_test(x, x^2 + rnorm(300, sd = 0.01))
  expect_identical(strong$p.value, Velqor:::pvalue_floor())
  expect_output(print(strong), "p-value < 1e-06", fixed = TRUE)
  expect_output(print(strong), "n = 300", fixed = TRUE)
  weak <- velqor_test(x, runif(300))
  expect_output(print(weak), sprintf("p-value = %s", format.pval(weak$p.value, digits = 4)),
                fixed = TRUE)
  # No permuted score reached it: the count's floor, not an exact value.
  counted <- velqor_test(x, x, n_perm = 99, seed = 1, p_method = "permutation")
  expect_identical(counted$p.value, 0.01)
  expect_true(counted$p_at_floor)
  expect_output(print(counted), "p-value < 0.01", fixed = TRUE)
  expect_false(velqor_test(x, runif(300), n_perm = 99, seed = 1,
                           p_method = "permutation")$p_at_floor)

  table <- data.frame(predictor = c("a", "b", "c", "d"), score = c(0.5, 0.2, 0.1, NA),
                      p_value = c(1e-9, 1e-6, 0.0123, NA), q_value = c(4e-9, 2e-6, 0.0164, NA))
  formatted <- Velqor:::format_table(table)
  expect_identical(formatted$p_value, c("< 1e-06", "< 1e-06", "0.0123", "NA"))
  expect_identical(formatted$q_value, c("< 1e-06", "2e-06", "0.0164", "NA"))
})
