# Formulas are read without stats::terms(): what they may hold, and what is refused.

formula_frame <- function() {
  set.seed(4)
  frame <- data.frame(y = runif(10, 1, 3), a = runif(10), b = runif(10), check.names = FALSE)
  frame[["x one"]] <- runif(10)
  frame[["2nd"]] <- runif(10)
  frame[["a-b"]] <- runif(10)
  frame
}

test_that("formulas give the predictors they name, in order", {
  frame <- formula_frame()
  cases <- list(
    list(y ~ ., c("a", "b", "x one", "2nd", "a-b")),
    list(y ~ . - a - `x one`, c("b", "2nd", "a-b")),
    list(y ~ `x one` + `2nd` + `a-b`, c("x one", "2nd", "a-b")),
    list(y ~ b + a + b + 0, c("b", "a")),
    list(y ~ (a + b) - 1, c("a", "b")),
    list(y ~ log(a) + I(b^2), c("log(a)", "I(b^2)")),
    list(y ~ . + log(a), c("a", "b", "x one", "2nd", "a-b", "log(a)")),
    list(log(y) ~ a, "a")
  )
  for (case in cases) {
    model <- formula_data(case[[1]], frame, NULL)
    expect_identical(names(model$X), case[[2]], label = deparse1(case[[1]]))
  }
  model <- formula_data(log(y) ~ ., frame, NULL)
  expect_identical(model$y_name, "log(y)")
  expect_identical(model$y, log(frame$y))
  expect_identical(model$X[["log(a)"]], NULL)

  # The same scores as the matrix of the same columns, names and all.
  X <- as.matrix(frame[-1])
  expect_identical(velqor_screen(y ~ ., data = frame)$scores, c(velqor_scores(X, frame$y)))
  # Variables from the formula's environment when there is no data.
  u <- frame$a
  v <- frame$y
  expect_identical(names(formula_data(v ~ u, NULL, NULL)$X), "u")
})

test_that("formulas the screen cannot honour are refused by name", {
  frame <- formula_frame()
  cases <- list(
    list(y ~ a + offset(b), "argument", "offset(b)"),
    list(y ~ y + a, "argument", "y"),
    list(y ~ log(y), "argument", "log(y)"),
    list(y ~ a:b, "argument", "a:b"),
    list(y ~ a * b, "argument", "a * b"),
    list(y ~ . - zz, "argument", "zz"),
    list(y ~ a - ., "argument", NULL),
    list(y ~ zz, "input", "zz"),
    list(y ~ poly(a, 2), "input", "poly(a, 2)"),
    list(y ~ . - a - b - `x one` - `2nd` - `a-b`, "dimension", NULL),
    list(~ a, "argument", NULL)
  )
  for (case in cases) {
    condition <- velqor_condition(formula_data(case[[1]], frame, NULL))
    label <- deparse1(case[[1]])
    expect_s3_class(condition, paste0("velqor_error_", case[[2]]))
    expect_identical(condition$argument, "formula", label = label)
    expect_identical(condition$column, case[[3]], label = label)
  }
  condition <- velqor_condition(velqor_screen(y ~ .))
  expect_s3_class(condition, "velqor_error_argument")
  expect_identical(condition$argument, "data")
})

test_that("a formula over twenty thousand columns is read in one pass", {
  wide <- as.data.frame(matrix(runif(5 * 20000), 5))
  wide$y <- runif(5)
  model <- formula_data(y ~ . - V2, wide, NULL)
  expect_length(model$X, 19999L)
  expect_identical(names(model$X)[1:2], c("V1", "V3"))
})

test_that("every variable that cannot be scored is named in one message", {
  data <- data.frame(y = c(2, 4, 1, 3, 5, 6), a = c(1, 3, 2, 5, 4, 6),
                     type = factor(c("u", "v", "u", "v", "u", "v")),
                     name = letters[1:6], when = as.Date("2020-01-01") + 0:5)
  cases <- list(
    # call, argument, columns, words
    list(quote(velqor_screen(y ~ ., data = data)), "formula", c("type", "name", "when"),
         c("3 variables in the formula are not numeric: 'type' (a factor), 'name' (a character vector), 'when' (an object of class Date)",
           "'- type - name - when'")),
    list(quote(velqor_scores(data[-1], data$y)), "X", c("type", "name", "when"),
         c("3 columns of X are not numeric", "X[vapply(X, is.numeric, logical(1))]"))
  )
  for (case in cases) {
    condition <- velqor_condition(eval(case[[1]]))
    label <- deparse1(case[[1]])
    expect_s3_class(condition, "velqor_error_input")
    expect_identical(condition$argument, case[[2]], info = label)
    expect_identical(condition$column, case[[3]], info = label)
    for (words in case[[4]]) expect_match(conditionMessage(condition), words, fixed = TRUE,
                                          info = label)
  }
  skip_if_not_installed("MASS")
  # Cars93: all nine in one round.
  condition <- velqor_condition(velqor_screen(Price ~ ., data = MASS::Cars93))
  expect_length(condition$column, 9L)
  expect_no_error(suppressMessages(velqor_screen(
    stats::as.formula(paste("Price ~ . -", paste(condition$column, collapse = " - "))),
    data = MASS::Cars93, na_action = "omit"
  )))
})
