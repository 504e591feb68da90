test_that("scores match the entry point and carry the column names", {
  data <- screening_data()
  # The older entry point scores the raw values: transform = "none".
  scores <- velqor_scores(data$X, data$y, transform = "none")
  raw <- .Call("C_velqor_scores", data$X, data$y, TRUE, FALSE, 0, PACKAGE = "Velqor")
  expect_identical(as.vector(scores), raw)
  expect_named(scores, colnames(data$X))
  # The true predictors come out on top, under every transform.
  for (transform in c("rank", "unit", "none")) {
    top <- names(sort(velqor_scores(data$X, data$y, transform = transform),
                      decreasing = TRUE))[1:2]
    expect_setequal(top, c("x2", "x5"))
  }

  settings <- velqor_scores(data$X, data$y, normalize = FALSE, absolute_kappa = TRUE,
                            ridge = 0.5, transform = "none")
  raw <- .Call("C_velqor_scores", data$X, data$y, FALSE, TRUE, 0.5, PACKAGE = "Velqor")
  expect_identical(as.vector(settings), raw)
})

test_that("the formula method scores like the matrix method", {
  expected <- suppressMessages(velqor_scores(airquality[-1], airquality$Ozone,
                                             na_action = "omit"))
  expect_identical(
    suppressMessages(velqor_scores(Ozone ~ ., data = airquality, na_action = "omit")),
    expected
  )
  expect_identical(suppressMessages(velqor_scores(Ozone ~ ., airquality, na_action = "omit")),
                   expected)
  expect_identical(velqor_scores(mpg ~ wt + hp, data = mtcars),
                   velqor_scores(mtcars[c("wt", "hp")], mtcars$mpg))
})

test_that("columns without names are called V1, V2, ...", {
  data <- screening_data(p = 3)
  X <- unname(data$X)
  expect_named(velqor_scores(X, data$y), c("V1", "V2", "V3"))
  colnames(X) <- c("a", "", NA)
  expect_named(velqor_scores(X, data$y), c("a", "V2", "V3"))
})

test_that("a data frame with integer and logical columns scores like the double matrix", {
  set.seed(3)
  n <- 40
  df <- data.frame(
    count = sample(0:3, n, replace = TRUE),
    flag = runif(n) > 0.5,
    level = runif(n, 0, 3)
  )
  y <- df$count + df$level + rnorm(n, sd = 0.3)
  X <- cbind(count = as.double(df$count), flag = as.double(df$flag), level = df$level)
  expect_identical(velqor_scores(df, y), velqor_scores(X, y))
  expect_identical(velqor_scores(as.matrix(df[c("count", "flag")]), y),
                   velqor_scores(X[, 1:2], y))
  # Integer, logical and one-column y are converted too.
  expect_identical(velqor_scores(X, as.integer(round(y))),
                   velqor_scores(X, round(y)))
  expect_identical(velqor_scores(X, data.frame(y = y)), velqor_scores(X, y))
})

test_that("bad input gives a classed error naming the argument or column", {
  data <- screening_data(n = 10, p = 3)
  X <- data$X
  y <- data$y
  df <- as.data.frame(X)
  cases <- list(
    list(quote(velqor_scores(X[, 1], y)), "input", "X", NULL, "not a double vector"),
    list(quote(velqor_scores(matrix(letters[1:20], 10), y)), "input", "X", NULL,
         "not a character matrix"),
    list(quote(velqor_scores(transform(df, x2 = factor(x2 > 1)), y)), "input", "X", "x2",
         "Column 'x2' of X is a factor"),
    list(quote(velqor_scores(transform(df, x3 = as.character(x3)), y)), "input", "X", "x3",
         "Column 'x3' of X is a character vector"),
    list(quote(velqor_scores(X, as.character(y))), "input", "y", NULL,
         "y must be a numeric vector"),
    list(quote(velqor_scores(X, y[-1])), "dimension", "y", NULL,
         "y has length 9 but X has 10 rows"),
    list(quote(velqor_scores(X[1, , drop = FALSE], y[1])), "dimension", "X", NULL,
         "X has 1 row(s); at least two"),
    list(quote(velqor_scores(X[, 0], y)), "dimension", "X", NULL, "X has no columns"),
    list(quote(velqor_scores(df[0], y)), "dimension", "X", NULL, "X has no columns"),
    list(quote(velqor_scores(X, y, normalize = NA)), "argument", "normalize", NULL,
         "normalize must be TRUE or FALSE."),
    list(quote(velqor_scores(X, y, absolute_kappa = "yes")), "argument", "absolute_kappa",
         NULL, "absolute_kappa must be TRUE or FALSE."),
    list(quote(velqor_scores(X, y, ridge = -1)), "argument", "ridge", NULL,
         "ridge must be a single finite nonnegative number."),
    list(quote(velqor_scores(X, y, ridge = NA)), "argument", "ridge", NULL, "ridge must"),
    list(quote(velqor_scores(X, y, ridge = c(0, 1))), "argument", "ridge", NULL, "ridge must"),
    list(quote(velqor_scores(X, y, na_action = "drop")), "argument", "na_action", NULL,
         'na_action must be')
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    condition <- velqor_condition(eval(case[[1]]))
    expect_s3_class(condition, paste0("velqor_error_", case[[2]]))
    expect_identical(condition$argument, case[[3]], info = label)
    expect_identical(condition$column, case[[4]], info = label)
    expect_true(grepl(case[[5]], conditionMessage(condition), fixed = TRUE), info = label)
    expect_identical(conditionCall(condition), case[[1]], info = label)
  }
})

test_that("na_action = 'fail' names y or the first column holding a non-finite value", {
  data <- screening_data(n = 12, p = 4)
  X <- data$X
  y <- data$y
  X[4, 3] <- NA
  X[2, 4] <- Inf
  condition <- velqor_condition(velqor_scores(X, y))
  expect_s3_class(condition, "velqor_error_missing")
  expect_identical(condition$column, "x3")
  expect_match(conditionMessage(condition), "Column 'x3' of X holds 1 missing", fixed = TRUE)

  y[c(1, 5)] <- c(NaN, -Inf)
  condition <- velqor_condition(velqor_scores(X, y))
  expect_identical(condition$argument, "y")
  expect_match(conditionMessage(condition), "y holds 2 missing", fixed = TRUE)
})

test_that("na_action = 'omit' scores only the complete observations and says how many it dropped", {
  data <- screening_data(n = 30, p = 4)
  X <- data$X
  y <- data$y
  X[3, 1] <- NA
  X[7, 4] <- NaN
  y[10] <- Inf
  y[3] <- NA # the same observation as X[3, 1]: counted once
  complete <- -c(3, 7, 10)

  expect_message(
    scores <- velqor_scores(X, y, na_action = "omit"),
    "Dropped 3 of 30 observations with missing or non-finite values; 27 remain.",
    fixed = TRUE, class = "velqor_message_dropped"
  )
  expect_identical(scores, velqor_scores(X[complete, ], y[complete]))
  # Complete data: no message.
  expect_silent(velqor_scores(data$X, data$y, na_action = "omit"))

  # Fewer than two observations left.
  X[-1, 2] <- NA
  condition <- velqor_condition(suppressMessages(velqor_scores(X, y, na_action = "omit")))
  expect_s3_class(condition, "velqor_error_dimension")
  expect_match(conditionMessage(condition), "Only 1 observation(s) left", fixed = TRUE)
})

test_that("a double matrix is scored without being copied", {
  skip_if_not(capabilities("profmem"))
  data <- screening_data()
  X <- data$X
  tracemem(X)
  on.exit(untracemem(X))
  copies <- capture.output({
    scores <- velqor_scores(X, data$y, na_action = "omit")
    screen <- velqor_screen(X, data$y)
  })
  expect_identical(copies, character())
  expect_named(scores, colnames(X))
})

test_that("values whose difference would overflow are refused, naming the column", {
  x <- c(1.5e308, -1.5e308, 1:8)
  y <- c(-1.5e308, 1.5e308, 1:8)
  X <- cbind(small = 1:10 / 4, huge = x)
  condition <- velqor_condition(velqor_scores(X, y, transform = "none"))
  expect_s3_class(condition, "velqor_error_input")
  expect_identical(condition$column, "huge")
  expect_match(conditionMessage(condition), "Column 'huge' of X and y hold values so large",
               fixed = TRUE)
  # Large values whose differences stay finite are scored, and ranks never
  # subtract raw values.
  expect_true(all(is.finite(velqor_scores(cbind(x = x / 4), y / 4, transform = "none"))))
  expect_true(all(is.finite(velqor_scores(X, y))))
  # The unit scale never subtracts raw values either: huge values score as
  # any others (a column that is y rescaled, or reversed, scores 1).
  expect_equal(as.vector(velqor_scores(cbind(x, -x), x / 2, transform = "unit")), c(1, 1))
})
