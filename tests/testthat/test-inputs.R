# How X and y are read: types, names, missing values, degenerate data.

input_data <- function() {
  set.seed(3)
  list(x = runif(12, 0, 3), y = runif(12, 0, 3))
}

test_that("64-bit integers score as the numbers they hold on every path", {
  skip_if_not_installed("bit64")
  skip_if_not_installed("data.table")
  data <- input_data()
  x <- data$x
  y <- data$y
  big <- bit64::as.integer64(1:12) * 1000000L
  expected <- velqor_scores(cbind(a = x, b = as.double(big)), y, transform = "none")
  frame <- data.frame(a = x, b = big)
  paths <- list(
    "a data frame" = function() velqor_scores(frame, y, transform = "none"),
    "a data.table" = function() velqor_scores(data.table::as.data.table(frame), y,
                                              transform = "none"),
    "a formula" = function() {
      model <- formula_data(y ~ a + b, data.frame(y = y, frame), NULL)
      settings <- velqor_settings("scores", transform = "none")
      scores_of_source(matrix_source(list(X = model$X, y = model$y, y_name = "y"), settings, NULL),
                       settings, NULL)
    },
    "a matrix" = function() {
      X <- bit64::as.integer64(c(round(x * 1e6), 1:12) * 1000000)
      dim(X) <- c(12L, 2L)
      dimnames(X) <- list(NULL, c("a", "b"))
      velqor_scores(X, y, transform = "none")
    }
  )
  for (path in names(paths)[1:3]) {
    expect_identical(paths[[path]](), expected, label = path)
  }
  # Values near 1e12 against a y near 1 leave few digits of y in x - y, and a
  # warning says so; here only the conversion matters.
  expect_identical(
    suppressWarnings(paths[["a matrix"]](), classes = "velqor_warning_scale"),
    suppressWarnings(
      velqor_scores(cbind(a = round(x * 1e6), b = 1:12) * 1e6, y, transform = "none"),
      classes = "velqor_warning_scale"
    )
  )
  # As y, the same.
  expect_identical(velqor_scores(cbind(a = x), big, transform = "none"),
                   velqor_scores(cbind(a = x), as.double(big), transform = "none"))

  # Beyond 2^53 a double cannot hold them exactly: refused, by name.
  huge <- bit64::as.integer64(2)^60 + bit64::as.integer64(1:12)
  condition <- velqor_condition(velqor_scores(data.frame(a = x, h = huge), y))
  expect_s3_class(condition, "velqor_error_input")
  expect_identical(condition$column, "h")
  expect_s3_class(velqor_condition(velqor_scores(cbind(a = x), huge)), "velqor_error_input")
})

test_that("columns are checked by position, and every predictor has its own name", {
  data <- input_data()
  x <- data$x
  y <- data$y
  # A second column under a name already taken is checked as itself.
  hostile <- list(
    "a factor" = factor(rep(1:3, 4)),
    "a date" = as.Date("2020-01-01") + 1:12,
    "text" = letters[1:12],
    "a list" = I(as.list(1:12))
  )
  for (kind in names(hostile)) {
    frame <- data.frame(a = x, a = hostile[[kind]], check.names = FALSE)
    condition <- velqor_condition(velqor_scores(frame, y))
    expect_s3_class(condition, "velqor_error_input")
    expect_identical(condition$column, "a", label = kind)
  }

  # Numeric duplicates, missing and empty names: unique names, real names
  # kept, a note when a real name changes.
  X <- cbind(x, x, x, x, x)
  colnames(X) <- c("V1", NA, "a", "", "a")
  expect_message(scores <- velqor_scores(X, y), class = "velqor_message_renamed")
  expect_identical(names(scores), c("V1", "V2", "a", "V4", "a.1"))
  colnames(X) <- c(NA, "V1", "b", "c", "d")
  expect_identical(names(velqor_scores(X, y)), c("V1.1", "V1", "b", "c", "d"))
  frame <- as.data.frame(X)
  names(frame) <- c(NA, "", "b", "b", "V2")
  expect_message(scores <- velqor_scores(frame, y), class = "velqor_message_renamed")
  expect_identical(names(scores), c("V1", "V2.1", "b", "b.1", "V2"))
  expect_false(anyDuplicated(names(scores)) > 0)
  # An unnamed bad column is named by its position, never as "NULL".
  frame <- structure(list(x, factor(1:12)), names = c("a", NA), class = "data.frame",
                     row.names = 1:12)
  condition <- velqor_condition(velqor_scores(frame, y))
  expect_match(conditionMessage(condition), "Column 2 of X")
  expect_no_match(conditionMessage(condition), "NULL")
})

test_that("responses and predictors of odd but harmless types are read as numbers", {
  data <- input_data()
  X <- cbind(a = data$x, b = rev(data$x))
  y <- data$y
  expected <- velqor_scores(X, y)
  responses <- list(
    "a 1-d array" = tapply(y, seq_along(y), mean),
    "a one-column data frame" = data.frame(y = y),
    "a one-column matrix" = matrix(y)
  )
  for (kind in names(responses)) {
    expect_identical(velqor_scores(X, responses[[kind]]), expected, label = kind)
  }
  expect_identical(velqor_scores(I(X), y), expected)
  counts <- table(rep(1:6, 2), rep(1:2, each = 6))
  # (Six rows: both calls also warn that the scores of so few rows need care,
  # and this table's counts are all 1, constant.)
  scores_of <- function(X) {
    suppressWarnings(velqor_scores(X, y[1:6]),
                     classes = c("velqor_warning_small_n", "velqor_warning_constant_x"))
  }
  expect_identical(scores_of(counts), scores_of(unclass(counts) + 0))
})

# Under pairwise, the columns left with fewer rows than y: those whose
# missing values the scan of X found.
gap_columns <- function(prepared) {
  which(lengths(pairwise_rows(prepared)) < length(prepared$rows %||% seq_len(nrow(prepared$X))))
}

test_that("preparation leaves X where it is and returns the rows to score", {
  data <- screening_data(n = 20, p = 4)
  X <- data$X
  y <- data$y
  X[3, 2] <- NA
  X[5, 4] <- Inf
  y[7] <- NaN
  if (capabilities("profmem")) {
    copies <- capture.output({
      tracemem(X)
      omit <- suppressMessages(prepare_data(X, y, "omit", NULL))
      pairwise <- suppressMessages(prepare_data(X, y, "pairwise", NULL))
      untracemem(X)
    })
    expect_identical(copies, character())
  } else {
    omit <- suppressMessages(prepare_data(X, y, "omit", NULL))
    pairwise <- suppressMessages(prepare_data(X, y, "pairwise", NULL))
  }
  expect_identical(omit$X, X)
  expect_identical(omit$rows, setdiff(1:20, c(3L, 5L, 7L)))
  expect_identical(omit$n_dropped, 3L)
  expect_identical(pairwise$rows, setdiff(1:20, 7L))
  expect_true(pairwise$pairwise)
  expect_identical(gap_columns(pairwise), c(2L, 4L))
  expect_message(prepare_data(X, y, "pairwise", NULL), "where y is missing",
                 class = "velqor_message_dropped")
  # A value missing only where y is too is no column's concern.
  X[7, 1] <- NA
  expect_identical(gap_columns(suppressMessages(prepare_data(X, y, "pairwise", NULL))),
                   c(2L, 4L))
  # With an infinity or only NA, and cells visited one at a time or all at
  # once, the same cells are found.
  old_cells <- cells_per_visit
  on.exit(assignInNamespace("cells_per_visit", old_cells, "Velqor"), add = TRUE)
  X_na <- replace(X, is.infinite(X), NA)
  for (size in c(1, 2^18)) {
    assignInNamespace("cells_per_visit", size, "Velqor")
    for (data in list(X, X_na)) {
      expect_identical(suppressMessages(prepare_data(data, y, "omit", NULL))$rows,
                       setdiff(1:20, c(3L, 5L, 7L)), label = size)
      expect_identical(gap_columns(suppressMessages(prepare_data(data, y, "pairwise", NULL))),
                       c(2L, 4L), label = size)
      expect_identical(velqor_condition(prepare_data(data, 1:20, "fail", NULL))$column, "x1")
    }
  }
})

test_that("degenerate data say so", {
  data <- input_data()
  X <- cbind(a = data$x, b = rev(data$x))
  flat <- rep(2, 12)
  expect_warning(scores <- velqor_scores(X, flat), class = "velqor_warning_constant")
  expect_identical(as.vector(scores), c(0, 0))
  expect_s3_class(velqor_condition(prepare_data(X, flat, "fail", NULL, constant_y = "error")),
                  "velqor_error_input")

  # The response left among the predictors, even under another name.
  condition <- tryCatch(velqor_scores(cbind(X, copy = data$y), data$y),
                        velqor_warning = identity)
  expect_s3_class(condition, "velqor_warning_response_in_x")
  expect_identical(condition$columns, "copy")
  expect_no_warning(velqor_scores(cbind(X, near = c(data$y[1:11], 0)), data$y))

  # Values too small for transform = "none": a warning naming them, not
  # silent zeros. Rank and unit transforms never meet this, nor a constant.
  tiny <- cbind(tiny = data$x * 1e-300, fine = data$x, flat = 1e-300)
  prepared <- prepare_data(tiny, data$y, "fail", NULL)
  condition <- tryCatch(check_underflow(prepared, "none"), warning = identity)
  expect_s3_class(condition, "velqor_warning_underflow")
  expect_identical(condition$columns, "tiny")
  expect_no_warning(check_underflow(prepared, "rank"))
  expect_warning(check_underflow(prepare_data(X, data$y * 1e-300, "fail", NULL), "none"),
                 "y holds only values", class = "velqor_warning_underflow")
})

test_that("messages name what the user passed", {
  data <- input_data()
  # The response by its name in the formula.
  frame <- data.frame(Ozone = c(NA, data$y[-1]), Wind = data$x)
  model <- formula_data(Ozone ~ ., frame, NULL)
  expect_identical(model$y_name, "Ozone")
  condition <- velqor_condition(prepare_data(model$X, model$y, "fail", NULL,
                                             y_name = model$y_name))
  expect_s3_class(condition, "velqor_error_missing")
  expect_match(conditionMessage(condition), "The response 'Ozone' holds 1 missing")
  expect_no_match(conditionMessage(condition), "\\by\\b")

  # A variable of the formula, not a column of an X the user never passed.
  condition <- velqor_condition(velqor_screen(Sepal.Length ~ ., data = iris))
  expect_s3_class(condition, "velqor_error_input")
  expect_identical(condition$column, "Species")
  expect_match(conditionMessage(condition), "Variable 'Species' in the formula.*- Species")

  # A column name as y is that column, taken out of X; a string naming no
  # column says what y can be.
  expect_identical(velqor_scores(mtcars, "mpg"), velqor_scores(mtcars[-1], mtcars$mpg))
  matrix_cars <- as.matrix(mtcars)
  expect_identical(velqor_screen(matrix_cars, "mpg", d = 3)$selected,
                   velqor_screen(mpg ~ ., data = mtcars, d = 3)$selected)
  expect_identical(velqor_screen(mtcars, "mpg", d = 3)$selected,
                   velqor_screen(mtcars[-1], mtcars$mpg, d = 3)$selected)
  if (requireNamespace("data.table", quietly = TRUE)) {
    expect_identical(velqor_scores(data.table::as.data.table(mtcars), "mpg"),
                     velqor_scores(mtcars[-1], mtcars$mpg))
  }
  # The response is named as such in messages.
  constant <- data.frame(a = 1:5, b = c(2, 1, 4, 3, 5), price = 1)
  condition <- velqor_condition(velqor_screen(constant, "price"))
  expect_match(conditionMessage(condition), "The response 'price' is constant", fixed = TRUE)
  cases <- list(
    # X, y, words
    list(mtcars[-1], "mpg", c("y is the string \"mpg\", which names no column of X",
                              "or the name of one column of X", "'cyl', 'disp'")),
    list(unname(as.matrix(mtcars)), "mpg", "but X has no column names"),
    list(data.frame(a = 1:3, a = 3:1, b = 1:3, check.names = FALSE), "a", "names 2 columns of X")
  )
  for (case in cases) {
    condition <- velqor_condition(velqor_screen(case[[1]], case[[2]]))
    expect_s3_class(condition, "velqor_error_input")
    expect_identical(condition$argument, "y")
    for (words in case[[3]]) expect_match(conditionMessage(condition), words, fixed = TRUE)
    expect_no_match(conditionMessage(condition), "as.numeric", fixed = TRUE)
  }

  condition <- velqor_condition(velqor_scores(cbind(a = data$x), data$y, na_action = "drop"))
  expect_match(conditionMessage(condition), 'not "drop"', fixed = TRUE)
})

test_that("refused values get advice that keeps the numbers they hold", {
  data <- input_data()
  y <- data$y
  # Numbers stored as factor levels: the level codes follow the levels'
  # alphabetical order ("1" < "100" < "12" < "150" < "2" ...), not the numbers'.
  numbers <- c(3, 8, 12, 25, 40, 75, 100, 150, 9, 1, 60, 200)
  levels <- factor(as.character(numbers))
  expect_equal(velqor_scores(cbind(as.numeric(as.character(levels))), log(numbers))[[1]], 1)
  expect_lt(velqor_scores(cbind(as.numeric(levels)), log(numbers))[[1]], 0.5)
  spelled <- factor(as.character(y))

  frame <- data.frame(y = y, f = spelled, `a date` = as.Date("2020-01-01") + 1:12,
                      s = as.character(y), check.names = FALSE)
  cases <- list(
    # call, advice
    list(quote(velqor_scores(frame["f"], y)),
         "as.numeric(as.character(x)) gives them (as.numeric(x) would give the level codes"),
    list(quote(velqor_screen(y ~ `a date`, data = frame)),
         "convert with as.numeric(`a date`): days since 1970-01-01"),
    list(quote(velqor_scores(frame["s"], y)), "Text holding numbers converts with as.numeric(x)."),
    list(quote(velqor_test(spelled, y, n_perm = 19)), "as.numeric(as.character(x))"),
    list(quote(velqor_scores(frame["a date"], y)), "as.numeric(x): days since 1970-01-01")
  )
  for (case in cases) {
    condition <- velqor_condition(eval(case[[1]]))
    expect_s3_class(condition, "velqor_error_input")
    expect_match(conditionMessage(condition), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
    expect_no_match(conditionMessage(condition), "factor or date with as.numeric()", fixed = TRUE)
  }
  # A response of such levels is scored as classes, with the same advice.
  expect_message(velqor_scores(cbind(a = y), spelled), "as.numeric(as.character(y))",
                 fixed = TRUE)
  expect_message(velqor_screen(f ~ ., data = frame[c("f", "y")]), "as.numeric(as.character(f))",
                 fixed = TRUE)
})
