test_that("velqor_test returns an htest whose permutation p-value counts the permuted scores", {
  set.seed(2)
  x <- runif(30, 0, 3)
  y <- runif(30, 0, 3)
  result <- velqor_test(x, y, n_perm = 49, seed = 7, p_method = "permutation")

  expect_s3_class(result, "htest")
  expect_identical(unname(result$statistic), as.vector(velqor_scores(cbind(x), y)))
  expect_identical(unname(result$parameter), 49L)
  expect_length(result$permuted, 49)
  expect_equal(result$p.value, (1 + sum(result$permuted >= result$statistic)) / 50)
  expect_identical(result$data.name, "x and y")
  expect_output(print(result), "Permutation test of independence")
})

test_that("p-values of scores far below 1 are not all 1", {
  # Tied permuted scores are judged relative to the score, so raw values on a
  # tiny scale still give a small p-value.
  set.seed(3)
  x <- runif(60)
  y <- x + rnorm(60, sd = 0.1)
  result <- velqor_test(x * 1e-4, y * 1e-4, n_perm = 99, seed = 1, normalize = FALSE,
                        transform = "none", p_method = "permutation")
  expect_lt(result$statistic, 1e-9)
  expect_identical(result$p.value, 1 / 100)
})

test_that("a strong dependence gets the smallest permutation p-value, a smaller one from the table", {
  set.seed(4)
  x <- runif(40, 0, 3)
  y <- x + 0.1 * rnorm(40)
  for (transform in c("rank", "unit", "none")) {
    for (p_method in c("auto", "permutation")) {
      result <- velqor_test(x, y, n_perm = 199, seed = 1, transform = transform,
                            p_method = p_method)
      from_table <- transform == "rank" && p_method == "auto"
      expect_identical(result$p_source, if (from_table) "table" else "permutation")
      if (from_table) {
        expect_lt(result$p.value, 1 / 200)
      } else {
        expect_equal(result$p.value, 1 / 200, info = paste(transform, p_method))
        expect_identical(unname(result$parameter), 199L)
      }
      expect_true(result$p_at_floor)
    }
  }
})

test_that("a constant x gives the p-value 1, not an error or NA", {
  set.seed(5)
  y <- runif(20, 0, 3)
  for (transform in c("rank", "unit", "none")) {
    for (normalize in c(TRUE, FALSE)) {
      for (p_method in c("auto", "permutation")) {
        result <- velqor_test(rep(1.5, 20), y, n_perm = 199, normalize = normalize, seed = 3,
                              transform = transform, p_method = p_method)
        expect_identical(result$p.value, 1,
                         label = paste(transform, normalize, p_method))
        expect_false(result$p_at_floor)
      }
    }
  }
})

test_that("under rank every tie-free x shares one null, so p-values are uniform under independence", {
  set.seed(11)
  n <- 30
  y <- runif(n)
  first <- velqor_test(runif(n), y, n_perm = 199, seed = 5, p_method = "permutation")
  p_values <- vapply(1:300, function(i) {
    result <- velqor_test(runif(n), y, n_perm = 199, seed = 5, p_method = "permutation")
    expect_identical(result$permuted, first$permuted)
    result$p.value
  }, numeric(1))
  counts <- table(cut(p_values, c(0, 0.1, 0.3, 0.5, 0.7, 0.9, 1)))
  # Chi-squared against the uniform: a coarse check that holds for this seed.
  expected <- 300 * diff(c(0, 0.1, 0.3, 0.5, 0.7, 0.9, 1))
  expect_gt(stats::pchisq(sum((counts - expected)^2 / expected), df = 5, lower.tail = FALSE),
            0.01)
  expect_lt(mean(p_values <= 0.05), 0.1)
})

test_that("the same seed gives the same result under any plan and thread count", {
  set.seed(6)
  x <- round(runif(25, 0, 3), 1)
  y <- sin(2 * x) + runif(25, 0, 0.5)
  cases <- expand.grid(transform = c("rank", "none"), p_method = c("auto", "permutation"),
                       stringsAsFactors = FALSE)
  test <- function(case, seed = 99, ...) {
    velqor_test(x, y, n_perm = 240, seed = seed, transform = case$transform,
                p_method = case$p_method, ...)
  }
  sequential <- lapply(seq_len(nrow(cases)), function(i) test(cases[i, ], threads = 1))
  for (i in seq_len(nrow(cases))) {
    expect_identical(test(cases[i, ], threads = 2), sequential[[i]])
    if (!is.null(sequential[[i]]$permuted)) {
      expect_false(identical(test(cases[i, ], seed = 100)$permuted, sequential[[i]]$permuted))
    }
  }
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  old_options <- options(velqor.block_size = 7)
  on.exit(options(old_options), add = TRUE)
  for (i in seq_len(nrow(cases))) expect_identical(test(cases[i, ]), sequential[[i]])
})

test_that("a seed leaves the caller's random number stream alone; no seed follows set.seed()", {
  x <- runif(10)
  y <- runif(10)
  set.seed(1)
  expected <- runif(3)
  set.seed(1)
  velqor_test(x, y, n_perm = 19, seed = 123, transform = "none")
  expect_identical(runif(3), expected)

  set.seed(2)
  first <- velqor_test(x, y, n_perm = 19, transform = "none")
  set.seed(2)
  expect_identical(velqor_test(x, y, n_perm = 19, transform = "none"), first)
})

test_that("velqor_test has a formula method and an na_action", {
  from_formula <- velqor_test(mpg ~ wt, data = mtcars, seed = 1)
  from_vectors <- velqor_test(mtcars$wt, mtcars$mpg, seed = 1)
  expect_identical(from_formula$p.value, from_vectors$p.value)
  expect_identical(from_formula$statistic, from_vectors$statistic)
  expect_identical(from_formula$data.name, "wt and mpg")
  expect_lte(from_formula$p.value, 0.001)

  x <- airquality$Solar.R
  y <- airquality$Ozone
  expect_error(velqor_test(x, y), class = "velqor_error_missing")
  keep <- is.finite(x) & is.finite(y)
  expected <- velqor_test(x[keep], y[keep], seed = 2)
  for (na_action in c("omit", "pairwise")) {
    expect_message(result <- velqor_test(x, y, seed = 2, na_action = na_action),
                   class = "velqor_message_dropped")
    expect_identical(result$p.value, expected$p.value)
    expect_identical(result$statistic, expected$statistic)
  }
  expect_identical(
    suppressMessages(velqor_test(Ozone ~ Solar.R, data = airquality, seed = 2,
                                 na_action = "omit"))$p.value,
    expected$p.value
  )
})

test_that("bad arguments to velqor_test are refused with classed errors", {
  x <- runif(10)
  cases <- list(
    list(args = list(x = letters[1:10], y = x), class = "input", argument = "x"),
    list(args = list(x = cbind(x, x), y = x), class = "input", argument = "x"),
    list(args = list(x = x), class = "input", argument = "y"),
    list(args = list(x = x, y = x[1:9]), class = "dimension", argument = "y"),
    list(args = list(x = 1, y = 1), class = "dimension", argument = "x"),
    list(args = list(x = replace(x, 3, NA), y = x), class = "missing", argument = "x"),
    list(args = list(x = x, y = replace(x, 2, Inf)), class = "missing", argument = "y"),
    list(args = list(x = c(1.5e308, x), y = c(-1.5e308, x), transform = "none"),
         class = "input", argument = "x"),
    list(args = list(x = x, y = x, n_perm = 0), class = "argument", argument = "n_perm"),
    list(args = list(x = x, y = x, n_perm = 2.5), class = "argument", argument = "n_perm"),
    list(args = list(x = x, y = x, n_perm = 1e12), class = "argument", argument = "n_perm"),
    list(args = list(x = x, y = x, seed = "a"), class = "argument", argument = "seed"),
    list(args = list(x = x, y = x, seed = 1e10), class = "argument", argument = "seed"),
    list(args = list(x = x, y = x, ridge = -1), class = "argument", argument = "ridge"),
    list(args = list(x = x, y = x, transform = "log"), class = "argument",
         argument = "transform"),
    list(args = list(x = x, y = x, p_method = "exact"), class = "argument",
         argument = "p_method"),
    list(args = list(x = x, y = x, norm = FALSE), class = "argument", argument = "..."),
    list(args = list(mpg ~ wt + hp, data = mtcars), class = "argument", argument = "formula")
  )
  for (case in cases) {
    label <- paste(names(case$args), collapse = ", ")
    # No warning on the way (set.seed() used to warn on a bad seed).
    expect_no_warning(condition <- tryCatch(do.call(velqor_test, case$args),
                                            velqor_error = identity))
    expect_s3_class(condition, paste0("velqor_error_", case$class))
    expect_identical(condition$argument, case$argument, info = label)
  }
  expect_warning(velqor_test(x, x, n_perm = 9, seed = 1), class = "velqor_warning_n_perm")
})

test_that("an n_perm whose permutations cannot be held is refused with one that fits", {
  set.seed(3)
  x <- runif(50)
  y <- x + rnorm(50, sd = 0.1)
  cases <- list(
    # call, option (NULL for the machine's memory), words
    list(quote(velqor_test(x, y, n_perm = 1e9, p_method = "permutation")), NULL,
         c("n_perm = 1,000,000,000 permutations of 50 observations", "GiB",
           "velqor.max_permutation_bytes", "Use n_perm = ")),
    list(quote(velqor_screen(cbind(a = x, b = rev(x)), y, n_perm = 999, transform = "unit")),
         1e5, c("n_perm = 999 permutations", "97.7 KiB allowed", "Use n_perm = 99 or less"))
  )
  for (case in cases) {
    old <- options(velqor.max_permutation_bytes = case[[2]])
    condition <- velqor_condition(eval(case[[1]]))
    options(old)
    label <- deparse1(case[[1]])
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "n_perm", info = label)
    for (words in case[[3]]) expect_match(conditionMessage(condition), words, fixed = TRUE,
                                          info = label)
  }
  # Where no permutation is needed, a large n_perm costs nothing.
  old <- options(velqor.max_permutation_bytes = 1e5)
  on.exit(options(old))
  expect_identical(velqor_test(x, y, n_perm = 1e9)$p_source, "table")
})
