# Messages a new user meets first: each names what is wrong and the next step.

test_that("refusals name the argument meant, the variable at fault and the next step", {
  data <- screening_data(n = 40, p = 4)
  X <- data$X
  y <- data$y
  binary <- factor(rep(c("no", "yes"), 20))
  ordered <- factor(rep(c("low", "mid", "high", "mid"), 10), levels = c("low", "mid", "high"),
                    ordered = TRUE)
  spelled <- factor(rep(c("10", "2", "33", "4"), 10))
  cases <- list(
    # call, class, argument, words the message holds, words it must not hold
    list(quote(velqor_screen(X, y, top_p = 3)), "argument", "...",
         c("top_p (did you mean d?", "which step_velqor_screen() calls top_p")),
    list(quote(velqor_screen(X, y, nperm = 9)), "argument", "...",
         "nperm (did you mean n_perm?)"),
    list(quote(velqor_test(X[, 1], y, nperm = 9)), "argument", "...",
         "nperm (did you mean n_perm?)"),
    list(quote(velqor_scores(y ~ ., data = data.frame(X, y), tranform = "unit")), "argument",
         "...", "tranform (did you mean transform?)"),
    list(quote(velqor_test(y ~ x1, data = data.frame(X, y), Threads = 1)), "argument", "...",
         "Threads (did you mean threads?)"),
    list(quote(velqor_screen(X, y, cores = 2, na.action = "omit")), "argument", "...",
         c("cores (did you mean threads?)", "na.action (did you mean na_action?)")),
    # A setting of another entry point is said to belong there.
    list(quote(velqor_scores(X, y, nperm = 9)), "argument", "...",
         "n_perm is a setting of velqor_screen() and velqor_test(), not of velqor_scores()"),
    list(quote(velqor_test(X[, 1], y, top_p = 3)), "argument", "...",
         "d is a setting of velqor_screen(), not of velqor_test()"),
    # Names in another case are found; short names are not guessed from
    # their spelling.
    list(quote(velqor_screen(X, y, x = 1)), "argument", "...", "x (did you mean X?)"),
    list(quote(velqor_screen(X, Y = y)), "argument", "...", "Y (did you mean y?)",
         "y is missing"),
    list(quote(velqor_screen(X, y, dd = 3)), "argument", "...", "Unknown argument(s): dd.",
         "did you mean"),
    # The formula's response and variable are named as the screen names them.
    list(quote(velqor_test(Ozone ~ Wind, data = airquality)), "missing", "formula",
         "The response 'Ozone' holds 37 missing", "y holds"),
    list(quote(velqor_test(Wind ~ Ozone, data = airquality)), "missing", "formula",
         "The variable 'Ozone' holds 37 missing", "x holds"),
    list(quote(velqor_test(Sepal.Length ~ Species, data = iris)), "input", "formula",
         c("The variable 'Species' is a factor",
           "velqor_test(Species ~ Sepal.Length, ...)")),
    # A single vector as X points to the test of one predictor and to cbind().
    list(quote(velqor_screen(swiss$Education, swiss$Fertility)), "input", "X",
         c("velqor_test(swiss$Education, swiss$Fertility)", "cbind(swiss$Education")),
    list(quote(velqor_scores(swiss$Education, swiss$Fertility)), "input", "X",
         c("velqor_test(swiss$Education, swiss$Fertility)", "cbind(swiss$Education")),
    # A factor predictor gets the next step its kind allows (a factor
    # response is scored as classes).
    list(quote(velqor_scores(data.frame(f = iris$Species), iris$Sepal.Length)), "input", "X",
         c("no order", "as.numeric(x == \"setosa\")", "level codes 1, 2, ...")),
    list(quote(velqor_scores(data.frame(f = binary), y)), "input", "X",
         "as.numeric(x == \"yes\") codes 'yes' as 1 and 'no' as 0"),
    list(quote(velqor_test(ordered, y)), "input", "x",
         "as.numeric(x) gives 1 for 'low', 2 for 'mid', 3 for 'high'"),
    list(quote(velqor_scores(data.frame(f = spelled), y)), "input", "X",
         "as.numeric(as.character(x)) gives them"),
    list(quote(velqor_test(iris$Species, iris$Sepal.Length)), "input", "x",
         c("x is a factor", "velqor_test(iris$Sepal.Length, iris$Species)"))
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    expect_no_warning(condition <- velqor_condition(eval(case[[1]])))
    expect_s3_class(condition, paste0("velqor_error_", case[[2]]))
    expect_identical(condition$argument, case[[3]], info = label)
    message <- conditionMessage(condition)
    expect_true(nzchar(strsplit(message, "\n", fixed = TRUE)[[1]][[1]]), info = label)
    for (words in case[[4]]) expect_match(message, words, fixed = TRUE, info = label)
    if (length(case) > 4L) expect_no_match(message, case[[5]], fixed = TRUE, info = label)
  }
  # The column named is the formula's variable at fault.
  condition <- velqor_condition(velqor_test(Ozone ~ Wind, data = airquality))
  expect_identical(condition$column, "Ozone")
})

test_that("the recipe step refuses misnamed settings and a recipe of several outcomes when added", {
  skip_if_not_installed("recipes")
  two <- recipes::recipe(mpg + cyl ~ ., data = mtcars)
  cases <- list(
    # recipe, words
    list(two, c("the recipe has 2 (mpg, cyl)", "outcome = \"mpg\"")),
    list(recipes::step_center(two, recipes::all_predictors()), "the recipe has 2 (mpg, cyl)")
  )
  for (case in cases) {
    condition <- velqor_condition(step_velqor_screen(case[[1]], recipes::all_predictors()))
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "outcome")
    message <- conditionMessage(condition)
    expect_true(nzchar(strsplit(message, "\n", fixed = TRUE)[[1]][[1]]))
    for (words in case[[2]]) expect_match(message, words, fixed = TRUE)
  }
  # Without an outcome (update_role() may still give one), prep() says what to do.
  none <- step_velqor_screen(recipes::recipe(~ ., data = mtcars), recipes::all_predictors())
  condition <- tryCatch(recipes::prep(none), error = function(error) error$parent)
  expect_s3_class(condition, "velqor_error_argument")
  expect_match(conditionMessage(condition), "the recipe has none", fixed = TRUE)

  # Named arguments in the step's `...`, where selectors go, are misnamed settings.
  one <- recipes::recipe(mpg ~ ., data = mtcars)
  cases <- list(
    list(quote(step_velqor_screen(one, recipes::all_predictors(), d = 3)),
         c("d (did you mean top_p?", "which velqor_screen() calls d", "unnamed selectors")),
    list(quote(step_velqor_screen(one, recipes::all_predictors(), nperm = 9)),
         "nperm (did you mean n_perm?)")
  )
  for (case in cases) {
    condition <- velqor_condition(eval(case[[1]]))
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "...")
    for (words in case[[2]]) expect_match(conditionMessage(condition), words, fixed = TRUE)
  }

  # Naming the outcome screens against it.
  prepped <- recipes::prep(step_velqor_screen(two, recipes::all_predictors(), outcome = "mpg"))
  expect_false("cyl" %in% recipes::tidy(prepped, number = 1)$terms)
})

test_that("summary() says when every predictor was kept, without NA", {
  data <- screening_data(n = 40, p = 4)
  X <- data$X
  X[-(1:2), 4] <- NA
  cases <- list(
    # screen, what the cut-off line says
    list(velqor_screen(data$X, data$y, d = 10), "(every predictor kept)"),
    list(suppressMessages(velqor_screen(X, data$y, d = 4, na_action = "pairwise")),
         "(every predictor with a score kept)"),
    list(velqor_screen(data$X, data$y, d = 2), "(next below it: ")
  )
  for (case in cases) {
    text <- capture.output(print(summary(case[[1]])))
    cutoff <- grep("^Score at the cut-off", text, value = TRUE)
    expect_length(cutoff, 1L)
    expect_match(cutoff, case[[2]], fixed = TRUE)
    above <- text[seq_len(grep("Top predictors", text) - 1L)]
    expect_false(any(grepl("\\bNA\\b", above)))
  }
})

test_that("plot() places names without covering one another or a point", {
  # Close scores at neighbouring ranks: the names on the right of their points
  # would run into the next point and name.
  set.seed(7)
  n <- 80
  X <- matrix(runif(n * 16), n, 16,
              dimnames = list(NULL, sprintf("a_long_predictor_name_%02d", 1:16)))
  y <- rowSums(X[, 1:12] * rep(seq(1, 0.4, length.out = 12), each = n)) + rnorm(n, sd = 0.3)
  screens <- list(velqor_screen(X, y, d = 12))
  if (requireNamespace("MASS", quietly = TRUE)) {
    cars <- MASS::Cars93
    numeric <- cars[vapply(cars, is.numeric, logical(1))]
    screens[[2]] <- suppressMessages(velqor_screen(numeric[names(numeric) != "Price"],
                                                   cars$Price, na_action = "omit"))
  }
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 420)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  for (screen in screens) {
    expect_identical(plot(screen, label = 12), screen)
    table <- as.data.frame(screen)
    top <- table[1:12, ]
    placed <- Velqor:::label_positions(top$rank, top$score, top$predictor, table$rank,
                                       table$score, cex = 0.75)
    shown <- which(!is.na(placed$x))
    expect_gte(length(shown), 10L)
    boxes <- placed[shown, c("left", "right", "bottom", "top")]
    for (i in seq_along(shown)) {
      for (j in seq_len(i - 1L)) {
        overlap <- boxes$left[i] < boxes$right[j] && boxes$right[i] > boxes$left[j] &&
          boxes$bottom[i] < boxes$top[j] && boxes$top[i] > boxes$bottom[j]
        expect_false(overlap, info = paste(top$predictor[shown[c(i, j)]], collapse = " and "))
      }
    }
    points_x <- graphics::grconvertX(table$rank, "user", "inches")
    points_y <- graphics::grconvertY(table$score, "user", "inches")
    for (i in seq_along(shown)) {
      inside <- points_x > boxes$left[i] & points_x < boxes$right[i] &
        points_y > boxes$bottom[i] & points_y < boxes$top[i]
      expect_false(any(inside), info = top$predictor[shown[i]])
    }
  }
})

test_that("weak spots of earlier messages name what was done and the fix", {
  data <- screening_data(n = 40, p = 4)
  X <- data$X
  y <- data$y
  holed <- cbind(X, empty = NA_real_)
  d <- data.frame(y = y, a = X[, 1])
  text <- matrix(as.character(X), 40)
  columns <- list(a = X[, 1], b = X[, 2])
  cases <- list(
    # call, class, argument, words
    list(quote(velqor_screen(t(X), y)), "dimension", "y",
         c("y has length 40 but X has 4 rows", "did you mean t(X)?")),
    list(quote(velqor_scores(y, X)), "input", "X", "did you mean velqor_scores(X, y)?"),
    list(quote(velqor_screen(y, X)), "input", "X", "did you mean velqor_screen(X, y)?"),
    list(quote(velqor_scores(text, y)), "input", "X",
         c("not a character matrix", "storage.mode(X) <- \"double\"")),
    list(quote(velqor_scores(columns, y)), "input", "X", "as.data.frame(X)"),
    list(quote(velqor_test(X, y)), "input", "x", "use velqor_screen(X, y, n_perm = 999)"),
    list(quote(velqor_scores(holed, y, na_action = "omit")), "dimension", "X",
         c("Column 'empty' of X has no finite value at all: drop it", "\"pairwise\"")),
    list(quote(velqor_scores(y ~ a, data = as.matrix(d))), "input", "data",
         "data = as.data.frame(as.matrix(d))"),
    list(quote(velqor_scores(y ~ a, data = d, subset = a > 0)), "argument", "...",
         c("subset", "data = subset(<data>, <condition>)"))
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    condition <- suppressMessages(velqor_condition(eval(case[[1]])))
    expect_s3_class(condition, paste0("velqor_error_", case[[2]]))
    expect_identical(condition$argument, case[[3]], info = label)
    for (words in case[[4]]) expect_match(conditionMessage(condition), words, fixed = TRUE,
                                          info = label)
  }
  expect_identical(
    suppressMessages(velqor_condition(velqor_scores(holed, y, na_action = "omit")))$column,
    "empty"
  )
  # Several colData names for y.
  skip_if_not_installed("SummarizedExperiment")
  experiment <- SummarizedExperiment::SummarizedExperiment(
    assays = list(counts = t(X)), colData = data.frame(age = y, batch = rep(1:2, 20))
  )
  condition <- velqor_condition(velqor_screen(experiment, c("age", "batch")))
  expect_s3_class(condition, "velqor_error_input")
  expect_match(conditionMessage(condition),
               "y names 2 columns of colData(X) ('age', 'batch'); a screen takes one response",
               fixed = TRUE)
})
