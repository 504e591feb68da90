test_that("velqor_test takes its p-value from the table where it applies, else permutes", {
  set.seed(21)
  x <- runif(80)
  y <- sin(4 * x) + rnorm(80, sd = 0.5)
  tied <- round(x, 1)
  cases <- list(
    list(args = list(x, y), p_method = "table", source = "table"),
    list(args = list(x, y, p_method = "table"), p_method = "table", source = "table"),
    list(args = list(x, y, absolute_kappa = TRUE), p_method = "table", source = "table"),
    # An explicit n_perm asks for permutations, as it always did.
    list(args = list(x, y, n_perm = 999, seed = 1), p_method = "fit", source = "permutation"),
    list(args = list(tied, y, seed = 1), p_method = "fit", source = "permutation"),
    list(args = list(y, tied, seed = 1), p_method = "fit", source = "permutation"),
    list(args = list(x, y, transform = "unit", seed = 1), p_method = "fit",
         source = "permutation"),
    list(args = list(x, y, normalize = FALSE, seed = 1), p_method = "fit",
         source = "permutation"),
    list(args = list(x, y, p_method = "permutation", seed = 1), p_method = "permutation",
         source = "permutation")
  )
  for (case in cases) {
    label <- paste(case$p_method, deparse1(case$args[-(1:2)]))
    result <- do.call(velqor_test, case$args)
    expect_s3_class(result, c("velqor_test", "htest"))
    expect_identical(result$p_method, case$p_method, info = label)
    expect_identical(result$p_source, case$source, info = label)
    expect_identical(is.null(result$permuted), case$source == "table", info = label)
    expect_true(result$p.value > 0 && result$p.value <= 1, info = label)
  }
  table <- velqor_test(x, y)
  expect_identical(table$p.value, Velqor:::table_pvalues(table$statistic, 80))
  expect_identical(velqor_test(y ~ x, data = data.frame(x, y))$p.value, table$p.value)
  expect_identical(velqor_test(y ~ x, data = data.frame(x, y), n_perm = 99, seed = 1)$p_method,
                   "fit")
  expect_identical(unname(table$parameter), 80L)
  # The table p-value agrees with a long permutation run within its noise.
  permuted <- velqor_test(x, y, n_perm = 4999, seed = 3, p_method = "permutation")
  expect_lt(abs(table$p.value - permuted$p.value), 4 * sqrt(table$p.value / 4999) + 0.002)

  for (args in list(list(tied, y), list(x, y, transform = "unit"),
                    list(x, y, ridge = 0.1), list(x[1:2], y[1:2]))) {
    condition <- suppressWarnings(velqor_condition(do.call(velqor_test,
                                                           c(args, p_method = "table"))),
                                  classes = "velqor_warning_small_n")
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "p_method")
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

test_that("without a seed a test finds the session's null again; a seed reproduces it", {
  set.seed(8)
  y <- runif(40)
  tied_x <- function() sample(rep(1:8, 5))
  first <- velqor_test(tied_x(), y, n_perm = 199)
  second <- velqor_test(tied_x(), y, n_perm = 199)
  expect_identical(second$permuted, first$permuted)
  # Tie-free columns under p_method = "fit" share their null the same way.
  fitted <- velqor_test(runif(40), y, n_perm = 199, p_method = "fit")
  expect_identical(velqor_test(runif(40), y, n_perm = 199, p_method = "fit")$permuted,
                   fitted$permuted)

  seeded <- velqor_test(tied_x(), y, n_perm = 199, seed = 11)
  rm(list = ls(Velqor:::null_cache), envir = Velqor:::null_cache)
  expect_identical(velqor_test(tied_x(), y, n_perm = 199, seed = 11)$permuted, seeded$permuted)
  expect_false(identical(velqor_test(tied_x(), y, n_perm = 199, seed = 12)$permuted,
                         seeded$permuted))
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
  counted <- velqor_test(x, x, n_perm = 99, seed = 1, p_method = "permutation")
  expect_output(print(counted), "p-value = 0.01", fixed = TRUE)

  table <- data.frame(predictor = c("a", "b", "c", "d"), score = c(0.5, 0.2, 0.1, NA),
                      p_value = c(1e-9, 1e-6, 0.0123, NA), q_value = c(4e-9, 2e-6, 0.0164, NA))
  formatted <- Velqor:::format_table(table)
  expect_identical(formatted$p_value, c("< 1e-06", "< 1e-06", "0.0123", "NA"))
  expect_identical(formatted$q_value, c("< 1e-06", "2e-06", "0.0164", "NA"))
})
