# The settings of a call are checked once, with choices read from the
# method's own signature.

test_that("choices come from the signature, whole or one at a time, never partial", {
  data <- screening_data(n = 30, p = 3)
  X <- data$X
  y <- data$y
  cases <- list(
    # call, argument at fault (NULL: accepted), words the message holds
    list(quote(velqor_screen(X, y, transform = "ran")), "transform", 'Did you mean "rank"?'),
    list(quote(velqor_scores(X, y, na_action = "omi")), "na_action", 'Did you mean "omit"?'),
    list(quote(velqor_screen(X, y, n_perm = 99, p_method = "perm")), "p_method",
         'p_method must be "auto" or "permutation", not "perm". Did you mean "permutation"?'),
    list(quote(velqor_test(X[, 1], y, p_method = "aut")), "p_method", 'Did you mean "auto"?'),
    list(quote(velqor_scores(X, y, transform = c("unit", "rank"))), "transform",
         "not a character vector"),
    list(quote(velqor_scores(X, y, transform = NA_character_)), "transform", "not a character"),
    list(quote(velqor_scores(X, y, transform = c("rank", "unit", "none"))), NULL),
    list(quote(velqor_test(X[, 1], y, p_method = "permutation", seed = 1)), NULL)
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    condition <- velqor_condition(eval(case[[1]]))
    if (is.null(case[[2]])) {
      expect_null(condition, label = label)
      next
    }
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, case[[2]], info = label)
    expect_match(conditionMessage(condition), case[[3]], fixed = TRUE, info = label)
  }
})

test_that("numbers are checked against their bounds, and the message states them", {
  check <- function(...) {
    tryCatch(Velqor:::check_number(..., call = NULL), velqor_error_argument = conditionMessage)
  }
  cases <- list(
    # arguments, what comes back (the value, or the message)
    list(list(2, "n", whole = TRUE, min = 1, max = 2), 2),
    list(list(3, "n", whole = TRUE, min = 1, max = 2),
         "n must be a single whole number from 1 to 2."),
    list(list(1.5, "n", whole = TRUE, min = 1), "n must be a single whole number of at least 1."),
    list(list(NULL, "n", allow_null = TRUE), NULL),
    list(list(NULL, "n"), "n must be a single finite number."),
    list(list(NA_real_, "r", min = 0), "r must be a single finite nonnegative number."),
    list(list(0, "q", min = 0, max = 1, exclusive = TRUE, allow_null = TRUE),
         "q must be NULL or a single number between 0 and 1 (exclusive)."),
    list(list(0.5, "q", min = 0, max = 1, exclusive = TRUE), 0.5),
    list(list(c(1, 2), "k", whole = TRUE, min = 1, allow_null = TRUE, or = "tune()"),
         "k must be NULL, tune() or a single whole number of at least 1."),
    list(list(-2^40, "s", whole = TRUE, min = -2^31, max = 2^31, label = "The option s",
              note = "why"),
         "The option s must be a single whole number from -2147483648 to 2147483648 (why).")
  )
  for (case in cases) {
    expect_identical(do.call(check, case[[1]]), case[[2]], info = deparse1(case[[1]]))
  }
})

test_that("a test is prepared as a screen is, without the screen's warnings", {
  set.seed(3)
  x <- runif(40)
  y <- x + rnorm(40, sd = 0.1)
  # x equal to y, or a constant y, is an answer of the test, not a mistake.
  expect_no_warning(equal <- velqor_test(x, x))
  expect_no_warning(flat <- velqor_test(x, rep(2, 40), n_perm = 99, seed = 1))
  expect_identical(flat$p.value, 1)
  # The rows dropped are those a screen of x alone drops; "pairwise" is "omit".
  x[c(3, 9)] <- NA
  y[17] <- Inf
  expect_message(omitted <- velqor_test(x, y, na_action = "omit"), "Dropped 3 of 40",
                 class = "velqor_message_dropped")
  pairwise <- suppressMessages(velqor_test(x, y, na_action = "pairwise"))
  expect_identical(pairwise$statistic, omitted$statistic)
  screened <- suppressMessages(velqor_scores(cbind(x = x), y, na_action = "omit"))
  expect_equal(unname(omitted$statistic), unname(screened[["x"]]))
  # Values whose difference overflows are refused on raw values only; the
  # rank and unit transforms score them.
  big <- c(1e308, runif(39))
  condition <- velqor_condition(velqor_test(big, -big, transform = "none", seed = 1))
  expect_s3_class(condition, "velqor_error_input")
  expect_match(conditionMessage(condition), "^x and y hold values so large")
  expect_identical(condition$argument, "x")
  for (transform in c("rank", "unit")) {
    expect_equal(unname(velqor_test(big, -big, transform = transform, n_perm = 99,
                                    seed = 1)$statistic), 1, label = transform)
  }
})

test_that("the settings object carries every checked setting and what the entry point needs", {
  caller <- function(x, n_perm = 0, ..., ridge = 0, na_action = c("fail", "omit"), seed = NULL) {
    Velqor:::velqor_settings(NULL, "screen")
  }
  settings <- caller(1, ridge = 1L, na_action = "omit")
  expect_s3_class(settings, "velqor_settings")
  # NULL settings (seed) are left out: settings$seed is NULL all the same.
  expect_identical(unclass(settings), list(
    ridge = 1, na_action = "omit", n_perm = 0L, constant_y = "error"
  ))
  expect_identical(velqor_condition(caller(1, na_action = "pairwise"))$argument, "na_action")
})
