# The recipes step: prepped on training data only, baked on any data.
step_data <- function(n = 120, seed = 1) {
  set.seed(seed)
  data <- data.frame(matrix(runif(n * 30), n, 30), group = sample(letters[1:3], n, TRUE))
  data$y <- sin(6 * data$X4) + data$X9^2 + rnorm(n, sd = 0.2)
  data
}

sort_by_position <- function(names) names[order(as.integer(sub("X", "", names)))]

# recipes wraps an error raised in prep(); the package's error is its parent.
prep_error <- function(recipe) {
  error <- tryCatch({
    recipes::prep(recipe)
    NULL
  }, error = identity)
  while (!is.null(error) && !inherits(error, "velqor_error")) error <- error$parent
  error
}

# What print() shows: recipes before 1.1 print to the console, later ones
# through cli's messages.
printed <- function(x) {
  output <- NULL
  messages <- capture.output(output <- capture.output(print(x)), type = "message")
  c(output, messages)
}

screen_recipe <- function(data, ...) {
  step_velqor_screen(recipes::recipe(y ~ ., data = data), recipes::all_numeric_predictors(),
                     ...)
}

test_that("prep screens the training rows and bake keeps the same columns of any data", {
  skip_if_not_installed("recipes")
  data <- step_data()
  training <- data[1:90, ]
  prepped <- recipes::prep(screen_recipe(training, top_p = 4))
  expected <- velqor_screen(training[paste0("X", 1:30)], training$y, d = 4, seed = 1)

  baked_new <- recipes::bake(prepped, new_data = data[91:120, ])
  # The factor, left out by the selector, and the outcome stay.
  expect_identical(names(baked_new), c(sort_by_position(expected$selected), "group", "y"))
  expect_identical(nrow(baked_new), 30L)
  expect_s3_class(baked_new, "tbl_df")
  expect_identical(names(recipes::bake(prepped, new_data = NULL)), names(baked_new))

  tidied <- recipes::tidy(prepped, number = 1)
  expect_named(tidied, c("terms", "score", "p_value", "q_value", "kept", "id"))
  expect_identical(tidied$terms, paste0("X", 1:30))
  expect_identical(tidied$score, unname(expected$scores))
  expect_identical(tidied$terms[tidied$kept], sort_by_position(expected$selected))
  expect_true(all(is.na(tidied$p_value)))
  expect_match(printed(prepped), "Velqor screen \\(top 4\\) removed", all = FALSE)

  untrained <- recipes::tidy(screen_recipe(training), number = 1)
  expect_identical(untrained$terms, "recipes::all_numeric_predictors()")
  expect_true(is.na(untrained$kept))
  expect_identical(recipes::required_pkgs(screen_recipe(training)), c("recipes", "Velqor"))
  step <- screen_recipe(training)$steps[[1]]
  expect_identical(generics::tunable(step)$name, "top_p")
})

test_that("top_p, the default size and fdr choose as velqor_screen does", {
  skip_if_not_installed("recipes")
  training <- step_data()[1:90, ]
  X <- training[paste0("X", 1:30)]
  kept <- function(...) {
    tidied <- recipes::tidy(recipes::prep(screen_recipe(training, ...)), number = 1)
    tidied$terms[tidied$kept]
  }
  expect_identical(kept(top_p = 2), c("X4", "X9"))
  expect_length(kept(top_p = 100), 30L)
  expect_identical(kept(seed = 3), sort_by_position(velqor_screen(X, training$y)$selected))

  by_fdr <- recipes::tidy(recipes::prep(screen_recipe(training, fdr = 0.2, n_perm = 999,
                                                      seed = 5)), number = 1)
  screen <- velqor_screen(X, training$y, fdr = 0.2, n_perm = 999, seed = 5)
  expect_identical(by_fdr$q_value, unname(screen$q_values))
  expect_identical(by_fdr$kept, unname(screen$q_values <= 0.2))
  expect_true(all(c("X4", "X9") %in% by_fdr$terms[by_fdr$kept]))
  expect_true(!any(by_fdr$q_value[!by_fdr$kept] <= 0.2))
})

test_that("a skipped step removes columns from the training data only", {
  skip_if_not_installed("recipes")
  data <- step_data()
  prepped <- recipes::prep(screen_recipe(data[1:90, ], top_p = 3, skip = TRUE))
  expect_identical(ncol(recipes::bake(prepped, new_data = data[91:120, ])), 32L)
  expect_identical(ncol(recipes::bake(prepped, new_data = NULL)), 5L)
})

test_that("missing values follow na_action", {
  skip_if_not_installed("recipes")
  training <- step_data()[1:90, ]
  training$X4[3] <- NA
  expect_s3_class(prep_error(screen_recipe(training, top_p = 2)), "velqor_error_missing")
  expect_message(omitted <- recipes::prep(screen_recipe(training, top_p = 2, na_action = "omit")),
                 class = "velqor_message_dropped")
  expect_identical(recipes::tidy(omitted, 1)$terms[recipes::tidy(omitted, 1)$kept], c("X4", "X9"))
  pairwise <- recipes::prep(screen_recipe(training, top_p = 2, na_action = "pairwise"))
  expect_true(recipes::tidy(pairwise, 1)$kept[[4]])
})

test_that("bad settings and data get classed errors", {
  skip_if_not_installed("recipes")
  training <- step_data()[1:90, ]
  base <- recipes::recipe(y ~ ., data = training)
  add <- function(...) step_velqor_screen(base, recipes::all_numeric_predictors(), ...)
  at_creation <- list(
    top_p = quote(add(top_p = 0)),
    top_p = quote(add(top_p = 2.5)),
    fdr = quote(add(fdr = 0.1)),
    fdr = quote(add(top_p = 3, fdr = 0.1, n_perm = 99)),
    n_perm = quote(add(n_perm = -1)),
    transform = quote(add(transform = "log")),
    na_action = quote(add(na_action = "drop")),
    threads = quote(add(threads = 0)),
    outcome = quote(add(outcome = 3))
  )
  for (i in seq_along(at_creation)) {
    error <- velqor_condition(eval(at_creation[[i]]))
    expect_s3_class(error, "velqor_error_argument")
    expect_identical(error$argument, names(at_creation)[[i]], label = deparse(at_creation[[i]]))
  }

  # An outcome neither numeric nor a factor: refused when the step is added
  # as the first one, else when it is prepped (an earlier step may make it
  # numeric).
  factor_outcome <- recipes::recipe(
    y ~ ., data = transform(training, y = as.Date("2020-01-01") + round(100 * y))
  )
  error <- velqor_condition(step_velqor_screen(factor_outcome, recipes::all_numeric_predictors()))
  expect_s3_class(error, "velqor_error_input")
  expect_match(conditionMessage(error),
               "The outcome 'y' must be numeric or a factor, not an object of class Date.",
               fixed = TRUE)
  at_prep <- list(
    input = step_velqor_screen(recipes::step_center(factor_outcome, recipes::all_numeric()),
                               recipes::all_numeric_predictors()),
    input = step_velqor_screen(base, recipes::all_predictors()),
    argument = add(outcome = "z"),
    argument = step_velqor_screen(recipes::recipe(training), recipes::all_numeric()),
    dimension = step_velqor_screen(base, recipes::has_role("none"))
  )
  for (i in seq_along(at_prep)) {
    error <- prep_error(at_prep[[i]])
    expect_true(inherits(error, paste0("velqor_error_", names(at_prep)[[i]])), label = paste("case", i))
  }
  expect_match(conditionMessage(prep_error(at_prep[[2]])),
               "'group' (a factor)", fixed = TRUE)
  # The outcome named as a bare name, a string or a variable holding one.
  name <- "y"
  for (recipe in list(add(outcome = y, top_p = 2),
                      add(outcome = name, top_p = 2))) {
    tidied <- recipes::tidy(recipes::prep(recipe), 1)
    expect_identical(tidied$terms[tidied$kept], c("X4", "X9"))
  }
})

test_that("inside resamples every fold chooses its own predictors", {
  skip_if_not_installed("recipes")
  skip_if_not_installed("rsample")
  set.seed(4)
  noise <- data.frame(matrix(runif(60 * 200), 60, 200), y = runif(60))
  folds <- rsample::vfold_cv(noise, v = 3)
  chosen <- lapply(folds$splits, function(split) {
    training <- rsample::analysis(split)
    prepped <- recipes::prep(step_velqor_screen(recipes::recipe(y ~ ., data = training),
                                                recipes::all_numeric_predictors(), top_p = 5,
                                                seed = 1))
    kept <- setdiff(names(recipes::bake(prepped, new_data = rsample::assessment(split))), "y")
    expected <- velqor_screen(training[setdiff(names(training), "y")], training$y, d = 5)
    expect_setequal(kept, expected$selected)
    kept
  })
  expect_false(identical(chosen[[1]], chosen[[2]]))
  expect_false(identical(chosen[[2]], chosen[[3]]))
})

test_that("top_p can be tuned: tune() is accepted and the value filled in is checked at prep", {
  skip_if_not_installed("recipes")
  skip_if_not_installed("hardhat")
  training <- step_data()[1:90, ]
  tuned <- screen_recipe(training, top_p = hardhat::tune())
  expect_match(printed(tuned), "top_p = tune()", fixed = TRUE, all = FALSE)
  expect_identical(recipes::tune_args(tuned)$name, "top_p")
  # recipes refuses to prep a step still waiting for its value.
  expect_error(recipes::prep(tuned), "tune")

  # A tuning function fills the value in as update() does.
  filled <- list(
    # top_p, what prep keeps or the error
    list(2, c("X4", "X9")),
    list(0, "top_p must be NULL or a single whole number of at least 1."),
    list(2.5, "top_p must be NULL or"),
    list("3", "top_p must be NULL or")
  )
  for (case in filled) {
    recipe <- tuned
    recipe$steps[[1]] <- stats::update(tuned$steps[[1]], top_p = case[[1]])
    if (length(case[[2]]) > 1L) {
      tidied <- recipes::tidy(recipes::prep(recipe), number = 1)
      expect_identical(tidied$terms[tidied$kept], case[[2]])
    } else {
      error <- prep_error(recipe)
      expect_s3_class(error, "velqor_error_argument")
      expect_identical(error$argument, "top_p")
      expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
    }
  }

  skip_if_not_installed("tune")
  skip_if_not_installed("workflows")
  skip_if_not_installed("parsnip")
  skip_if_not_installed("rsample")
  skip_if_not_installed("yardstick")
  expect_identical(
    recipes::tidy(recipes::prep(tune::finalize_recipe(tuned, data.frame(top_p = 2L))), 1)$kept,
    recipes::tidy(recipes::prep(screen_recipe(training, top_p = 2)), 1)$kept
  )
  set.seed(2)
  folds <- rsample::vfold_cv(training[c(paste0("X", 1:30), "y")], v = 2)
  workflow <- workflows::workflow(screen_recipe(training[c(paste0("X", 1:30), "y")],
                                                top_p = hardhat::tune()),
                                  parsnip::linear_reg())
  tuning <- tune::tune_grid(workflow, resamples = folds, grid = data.frame(top_p = c(1L, 4L)),
                            metrics = yardstick::metric_set(yardstick::rmse))
  metrics <- tune::collect_metrics(tuning)
  expect_setequal(metrics$top_p, c(1L, 4L))
  expect_identical(metrics$n, c(2L, 2L))
  expect_true(all(is.finite(metrics$mean)))
})

test_that("a step that keeps nothing warns, and messages name the outcome", {
  skip_if_not_installed("recipes")
  set.seed(8)
  noise <- data.frame(matrix(runif(60 * 5), 60, 5), price = runif(60))
  cases <- list(
    # recipe, words
    list(step_velqor_screen(recipes::recipe(price ~ ., data = noise),
                            recipes::all_numeric_predictors(), n_perm = 99, fdr = 0.01),
         c("kept none of the 5 predictors it screened against 'price'",
           "no q-value is at most fdr = 0.01 (the smallest is", "A larger fdr")),
    list(step_velqor_screen(recipes::recipe(price ~ ., data = transform(noise, X1 = 1, X2 = 1,
                                                                            X3 = 1, X4 = 1,
                                                                            X5 = 1)),
                            recipes::all_numeric_predictors()),
         "every predictor is constant")
  )
  for (case in cases) {
    expect_warning(prepped <- suppressWarnings(recipes::prep(case[[1]]),
                                               classes = "velqor_warning_constant_x"),
                   class = "velqor_warning_kept_none")
    message <- tryCatch(suppressWarnings(recipes::prep(case[[1]]),
                                         classes = "velqor_warning_constant_x"),
                        velqor_warning_kept_none = conditionMessage)
    for (words in case[[2]]) expect_match(message, words, fixed = TRUE)
    expect_false(any(recipes::tidy(prepped, 1)$kept))
  }
  # The outcome by its name, not as y.
  holed <- noise
  holed$price[4] <- NA
  constant <- transform(noise, price = 2)
  cases <- list(
    list(holed, "The response 'price' holds 1 missing"),
    list(constant, "The response 'price' is constant")
  )
  for (case in cases) {
    error <- prep_error(step_velqor_screen(recipes::recipe(price ~ ., data = case[[1]]),
                                           recipes::all_numeric_predictors()))
    expect_s3_class(error, "velqor_error")
    expect_match(conditionMessage(error), case[[2]], fixed = TRUE)
    # The step's call, not a call made inside it.
    expect_identical(error$call, quote(prep(step_velqor_screen)))
  }
})

test_that("top_p's tuning range ends at the number of predictors; nothing else is tunable", {
  skip_if_not_installed("recipes")
  skip_if_not_installed("hardhat")
  skip_if_not_installed("MASS")
  boston <- recipes::recipe(medv ~ ., data = MASS::Boston)
  cases <- list(
    # step, upper end of the range
    list(step_velqor_screen(boston, recipes::all_numeric_predictors(), top_p = hardhat::tune()),
         13L),
    list(step_velqor_screen(boston, crim, zn, lstat, top_p = hardhat::tune()), 3L),
    # After another step the selectors may choose other columns: the old range.
    list(step_velqor_screen(recipes::step_pca(boston, recipes::all_numeric_predictors()),
                            recipes::all_numeric_predictors(), top_p = hardhat::tune()), NA)
  )
  for (case in cases) {
    step <- case[[1]]$steps[[length(case[[1]]$steps)]]
    tunable <- generics::tunable(step)
    expect_identical(tunable$name, "top_p")
    range <- tunable$call_info[[1]]$range
    if (is.na(case[[2]])) {
      # recipes_eval_select() on the template cannot see step_pca()'s columns,
      # but still chooses the original ones.
      expect_identical(range[[1]], 1L)
    } else {
      expect_identical(range, c(1L, case[[2]]))
    }
  }
  # Prepped, the step keeps its range.
  prepped <- recipes::prep(step_velqor_screen(boston, recipes::all_numeric_predictors(),
                                              top_p = 3))
  expect_identical(generics::tunable(prepped$steps[[1]])$call_info[[1]]$range, c(1L, 13L))

  for (name in c("fdr", "n_perm", "transform", "seed")) {
    call <- quote(step_velqor_screen(boston, recipes::all_numeric_predictors()))
    call[[name]] <- quote(hardhat::tune())
    error <- velqor_condition(eval(call))
    expect_s3_class(error, "velqor_error_argument")
    expect_identical(error$argument, name)
    expect_match(conditionMessage(error),
                 sprintf("%s = tune() is not supported: only top_p", name), fixed = TRUE)
  }

  skip_if_not_installed("dials")
  step <- cases[[1]][[1]]$steps[[1]]
  info <- generics::tunable(step)$call_info[[1]]
  parameter <- do.call(getExportedValue(info$pkg, info$fun), list(range = info$range))
  expect_identical(dials::grid_regular(parameter, levels = 3)[[1]], c(1L, 7L, 13L))
})
