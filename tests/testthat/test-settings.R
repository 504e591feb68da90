# The settings of a call are checked once, by one constructor, against
# choice lists written once.

test_that("choices are taken whole or one at a time, never partial", {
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

test_that("the settings object holds the checked settings its kind of call takes", {
  settings <- Velqor:::velqor_settings("screen", NULL, ridge = 1L, na_action = "omit")
  expect_s3_class(settings, "velqor_settings")
  # NULL settings (seed, fdr, d) are left out: settings$seed is NULL all the same.
  expect_identical(unclass(settings), list(
    normalize = TRUE, absolute_kappa = FALSE, ridge = 1, transform = "rank", na_action = "omit",
    p_method = "auto", n_perm = 0L, constant_y = "error"
  ))
  step <- Velqor:::velqor_settings("step", NULL, top_p = 3, seed = 2)
  expect_identical(names(unclass(step)),
                   c("transform", "na_action", "seed", "n_perm", "top_p", "constant_y"))
  expect_identical(step$seed, 2L)
  test <- Velqor:::velqor_settings("test", NULL, n_perm = 99, threads = 2)
  expect_identical(c(test$n_perm, test$threads), c(99L, 2L))
  expect_identical(test$constant_y, "none")
  # A setting the kind of call does not take is a mistake of the caller.
  expect_error(Velqor:::velqor_settings("scores", NULL, n_perm = 9), "Not a setting of scores: n_perm")
  expect_error(Velqor:::velqor_settings("step", NULL, ridge = 1), "Not a setting of step: ridge")
})

test_that("each setting and each rule between settings is checked, in the constructor", {
  cases <- list(
    # kind, settings, argument at fault, words the message holds
    list("scores", list(normalize = NA), "normalize", "normalize must be TRUE or FALSE."),
    list("scores", list(ridge = -1), "ridge", "ridge must be a single finite nonnegative number"),
    list("scores", list(threads = 0), "threads", "threads must be NULL or a single whole number from 1 to 1024"),
    list("scores", list(na_action = "drop"), "na_action", '"omit" (drop the observations'),
    list("test", list(n_perm = 0), "n_perm", "n_perm must be a single whole number from 1"),
    list("step", list(seed = NULL), "seed", "seed must be a single whole number"),
    list("screen", list(fdr = 0.1), "fdr", "fdr needs p-values: set n_perm > 0"),
    list("screen", list(n_perm = 99, fdr = 0.1, d = 3), "fdr",
         "Give d (keep the top d) or fdr (keep the q-values up to fdr), not both."),
    list("step", list(n_perm = 99, fdr = 0.1, top_p = 3, seed = 1), "fdr",
         "Give top_p (keep the top top_p) or fdr (keep the q-values up to fdr), not both."),
    list("step", list(fdr = 0.1, seed = 1), "fdr", "fdr needs p-values"),
    list("step", list(top_p = 0, seed = 1), "top_p", "top_p must be NULL, tune() or")
  )
  for (case in cases) {
    label <- paste(case[[1]], deparse1(case[[2]]))
    condition <- velqor_condition(suppressWarnings(
      do.call(Velqor:::velqor_settings, c(list(case[[1]], quote(f())), case[[2]]), quote = TRUE)
    ))
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, case[[3]], info = label)
    expect_match(conditionMessage(condition), case[[4]], fixed = TRUE, info = label)
    expect_identical(condition$call, quote(f()), info = label)
  }
  # The step's top_p may wait for a tuning grid.
  tuned <- Velqor:::velqor_settings("step", NULL, top_p = quote(tune()), seed = 1)
  expect_identical(tuned$top_p, quote(tune()))
})

test_that("every signature, the recipe step and the mlr3 filter offer the same choices", {
  choices <- Velqor:::setting_choices
  expect_identical(choices, list(transform = Velqor:::transform_choices,
                                 na_action = Velqor:::na_action_choices,
                                 p_method = Velqor:::p_method_choices))
  # The compiled scorer knows each transform by a code.
  expect_setequal(names(Velqor:::transform_codes), choices$transform)
  methods <- c("velqor_scores.default", "velqor_scores.formula",
               "velqor_scores.SummarizedExperiment", "velqor_screen.default",
               "velqor_screen.formula", "velqor_screen.SummarizedExperiment",
               "velqor_test.default", "velqor_test.formula", "step_velqor_screen")
  seen <- character()
  for (method in methods) {
    defaults <- formals(get(method, envir = asNamespace("Velqor")))
    for (name in intersect(names(choices), names(defaults))) {
      default <- eval(defaults[[name]], baseenv())
      # The step shows the default alone; a method its whole list.
      expected <- if (method == "step_velqor_screen" && name == "transform") {
        choices[[name]][[1L]]
      } else {
        choices[[name]]
      }
      expect_identical(default, expected, info = paste(method, name))
      seen <- c(seen, name)
    }
  }
  expect_setequal(seen, names(choices))
  # The step's settings arrive as the methods' do.
  skip_if_not_installed("recipes")
  data <- data.frame(a = runif(20), b = runif(20), y = runif(20))
  for (na_action in choices$na_action) for (transform in choices$transform) {
    step <- step_velqor_screen(recipes::recipe(y ~ ., data = data), recipes::all_predictors(),
                               transform = transform, na_action = na_action)$steps[[1]]
    expect_identical(c(step$transform, step$na_action), c(transform, na_action))
  }
  skip_if_not_installed("mlr3filters")
  filter <- mlr3filters::flt("velqor")
  params <- filter$param_set
  for (name in c("transform", "na_action")) {
    expect_identical(params$levels[[name]], choices[[name]], info = name)
    expect_identical(params$default[[name]], choices[[name]][[1L]], info = name)
  }
  expect_identical(params$upper[["threads"]], as.double(.Call(Velqor:::C_velqor_max_threads)))
})
