comparable <- function(screen) {
  screen$call <- NULL
  screen
}

test_that("matrix, data frame and formula methods give identical screens", {
  data <- screening_data()
  df <- data.frame(response = data$y, data$X)
  from_matrix <- velqor_screen(data$X, data$y, d = 3)
  expect_identical(comparable(velqor_screen(as.data.frame(data$X), data$y, d = 3)),
                   comparable(from_matrix))
  expect_identical(comparable(velqor_screen(response ~ ., data = df, d = 3)),
                   comparable(from_matrix))
  expect_identical(
    comparable(velqor_screen(response ~ x5 + x2 + x7, data = df, d = 3)),
    comparable(velqor_screen(data$X[, c("x5", "x2", "x7")], data$y, d = 3))
  )
  # Variables from the formula's environment; transformed terms keep their label.
  response <- data$y
  x2 <- data$X[, "x2"]
  x5 <- data$X[, "x5"]
  screen <- velqor_screen(response ~ x2 + I(x5 / 3), d = 1)
  expect_named(screen$scores, c("x2", "I(x5/3)"))
  expect_identical(unname(screen$scores),
                   as.vector(velqor_scores(cbind(x2, x5 / 3), response)))
  # Dropping a variable with "-".
  expect_named(velqor_screen(response ~ . - x1, data = df)$scores, paste0("x", 2:8))
})

test_that("the screen keeps the top d predictors, best first", {
  data <- screening_data()
  screen <- velqor_screen(data$X, data$y, d = 2)
  scores <- velqor_scores(data$X, data$y)
  expect_s3_class(screen, "velqor_screen")
  expect_identical(screen$call, quote(velqor_screen(data$X, data$y, d = 2)))
  expect_identical(screen$scores, setNames(as.vector(scores), names(scores)))
  expect_identical(screen$selected, names(sort(scores, decreasing = TRUE))[1:2])
  expect_setequal(screen$selected, c("x2", "x5"))

  table <- as.data.frame(screen)
  expect_named(table, c("predictor", "score", "rank", "selected"))
  expect_identical(table$predictor, names(sort(scores, decreasing = TRUE)))
  expect_identical(table$score, as.vector(sort(scores, decreasing = TRUE)))
  expect_identical(table$rank, 1:8)
  expect_identical(table$selected, rep(c(TRUE, FALSE), c(2, 6)))
})

test_that("d defaults to floor(n / log(n)), capped at the number of columns", {
  data <- screening_data(n = 200, p = 60)
  cases <- list(
    # d given, expected d, d_default
    list(NULL, floor(200 / log(200)), TRUE), # 37
    list(5, 5L, FALSE),
    list(60, 60L, FALSE),
    list(1e6, 60L, FALSE)
  )
  for (case in cases) {
    screen <- velqor_screen(data$X, data$y, d = case[[1]])
    expect_identical(screen$d, as.integer(case[[2]]))
    expect_length(screen$selected, case[[2]])
    expect_identical(screen$d_default, case[[3]])
  }

  # Capped when n / log(n) exceeds the number of columns.
  few <- screening_data(n = 200, p = 6)
  expect_identical(velqor_screen(few$X, few$y)$d, 6L)
  # n is the number of observations scored, after omitting.
  X <- data$X
  X[1:100, 1] <- NA
  screen <- suppressMessages(velqor_screen(X, data$y, na_action = "omit"))
  expect_identical(screen$d, as.integer(floor(100 / log(100))))
  expect_identical(screen$n_obs, 100L)
  expect_identical(screen$n_dropped, 100L)

  for (bad in list(0, -1, 2.5, NA, "3", c(1, 2), Inf)) {
    condition <- velqor_condition(velqor_screen(data$X, data$y, d = bad))
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "d")
  }
})

test_that("equal scores are ranked in column order", {
  set.seed(5)
  x <- runif(30, 0, 3)
  X <- cbind(a = rep(1, 30), b = x, c = rep(2, 30), d = x)
  screen <- velqor_screen(X, x + rnorm(30, sd = 0.1), d = 3)
  expect_identical(as.data.frame(screen)$predictor, c("b", "d", "a", "c"))
})

test_that("screening errors are classed and name the argument, under the generic's name", {
  data <- screening_data(n = 20, p = 3)
  df <- data.frame(y = data$y, data$X)
  cases <- list(
    list(quote(velqor_screen(data$X[, 1], data$y)), "input", "X"),
    list(quote(velqor_screen(list(1, 2), data$y)), "input", "X"),
    list(quote(velqor_screen(data$X, data$y, dd = 3)), "argument", "..."),
    list(quote(velqor_screen(data$X, data$y, normalize = NA)), "argument", "normalize"),
    list(quote(velqor_screen(y ~ x1 * x2, data = df)), "argument", "formula"),
    list(quote(velqor_screen(~ x1 + x2, data = df)), "argument", "formula"),
    list(quote(velqor_screen(y ~ ., data = as.list(df))), "input", "data"),
    list(quote(velqor_screen(y ~ ., data = transform(df, x3 = letters[1:20]))), "input",
         "formula")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    condition <- velqor_condition(eval(case[[1]]))
    expect_s3_class(condition, paste0("velqor_error_", case[[2]]))
    expect_identical(condition$argument, case[[3]], info = label)
    expect_identical(conditionCall(condition), case[[1]], info = label)
  }
})

test_that("print, summary and plot describe the screen", {
  data <- screening_data()
  screen <- velqor_screen(data$X, data$y, d = 3)

  printed <- capture.output(result <- print(screen, n = 2))
  expect_identical(result, screen)
  expect_match(printed[1], "Velqor screen of 8 predictors on 60 observations", fixed = TRUE)
  expect_true(any(grepl("Kept the top d = 3", printed, fixed = TRUE)))
  expect_true(any(grepl(screen$selected[1], printed, fixed = TRUE)))
  expect_true(any(grepl("... and 1 more kept", printed, fixed = TRUE)))

  summary <- summary(screen)
  expect_s3_class(summary, "summary.velqor_screen")
  table <- as.data.frame(screen)
  expect_identical(summary$cutoff, table$score[3])
  expect_identical(summary$next_score, table$score[4])
  summary_text <- capture.output(print(summary))
  expect_true(any(grepl("Score at the cut-off", summary_text, fixed = TRUE)))
  expect_true(any(grepl("absolute_kappa = FALSE", summary_text, fixed = TRUE)))

  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(unlink(file))
  expect_identical(plot(screen), screen)
  expect_identical(plot(screen, label = 0, log_rank = TRUE, main = "Screen"), screen)
  grDevices::dev.off()
  expect_gt(file.size(file), 0)
})

test_that("the methods reject bad display settings with classed errors", {
  data <- screening_data()
  screen <- velqor_screen(data$X, data$y, d = 3)
  cases <- list(
    list(quote(print(screen, n = -1)), "n"),
    list(quote(print(screen, n = "a")), "n"),
    list(quote(summary(screen, n = NA)), "n"),
    list(quote(plot(screen, label = 1.5)), "label"),
    list(quote(plot(screen, log_rank = NA)), "log_rank")
  )
  for (case in cases) {
    condition <- expect_error(eval(case[[1]]), class = "velqor_error_argument")
    expect_identical(condition$argument, case[[2]], info = deparse(case[[1]]))
  }
})

test_that("hostile calls get clear, classed answers", {
  data <- screening_data(n = 40, p = 4)
  X <- data$X
  y <- data$y
  cases <- list(
    # A partial name is not matched to one of several settings.
    list(quote(velqor_screen(X, y, n = 5)), "argument", "...", "did you mean d"),
    list(quote(velqor_screen(X, y, na.action = na.omit)), "argument", "...",
         "did you mean na_action"),
    list(quote(velqor_scores(X, y, na.action = "omit")), "argument", "...",
         "did you mean na_action"),
    list(quote(velqor_screen(X, y, norm = FALSE)), "argument", "...", "did you mean normalize"),
    list(quote(velqor_screen(X, y, 3, TRUE)), "argument", "...", "must be named"),
    # A missing y is named, without internal calls.
    list(quote(velqor_screen(X)), "input", "y", "y is missing"),
    list(quote(velqor_scores(X)), "input", "y", "y is missing"),
    list(quote(velqor_screen(X, y, n_perm = 99, seed = 1e10)), "argument", "seed", "seed must")
  )
  for (case in cases) {
    label <- deparse(case[[1]])
    expect_no_warning(condition <- velqor_condition(eval(case[[1]])))
    expect_s3_class(condition, paste0("velqor_error_", case[[2]]))
    expect_identical(condition$argument, case[[3]], info = label)
    expect_match(conditionMessage(condition), case[[4]], fixed = TRUE, info = label)
    expect_identical(conditionCall(condition), case[[1]], info = label)
  }
})

test_that("a table and I(X) are screened as the matrices they hold", {
  data <- screening_data(n = 40, p = 3)
  expected <- velqor_screen(data$X, data$y)
  expect_identical(velqor_screen(I(data$X), data$y)$scores, expected$scores)
  counts <- table(mtcars$gear, mtcars$carb) # 3 rows: a warning about small n
  scores <- suppressWarnings(velqor_scores(counts, 1:3))
  screen <- suppressWarnings(velqor_screen(counts, 1:3))
  expect_identical(screen$scores, setNames(as.vector(scores), names(scores)))
})

test_that("very few observations warn with the score of independent data at that n", {
  set.seed(2)
  X <- matrix(runif(6 * 3), 6, 3)
  y <- runif(6)
  for (call in list(quote(velqor_scores(X, y)), quote(velqor_screen(X, y)))) {
    warning <- tryCatch(eval(call), velqor_warning_small_n = identity)
    expect_s3_class(warning, "velqor_warning_small_n")
    expect_match(conditionMessage(warning), "Only 6 observations: even independent data score about 0.[0-9]+")
  }
  expect_no_warning(velqor_scores(matrix(runif(40), 20), runif(20)))
})

test_that("print(n = 0) shows the header only; plot() takes log and keeps its label inside", {
  data <- screening_data()
  screen <- velqor_screen(data$X, data$y, d = 7)
  printed <- capture.output(print(screen, n = 0))
  expect_identical(printed, Velqor:::screen_header(screen))

  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 400)
  on.exit(unlink(file))
  expect_no_error(plot(screen, log = "y"))
  # The cut-off label, near the right edge here, ends inside the plot region.
  label <- Velqor:::cutoff_label(screen$d)
  usr <- graphics::par("usr")
  width <- graphics::strwidth(label$text, cex = 0.8)
  left <- label$at - label$adj * width
  expect_gte(left, usr[[1]])
  expect_lte(left + width, usr[[2]])
  expect_no_error(plot(screen, log_rank = TRUE))
  grDevices::dev.off()
  expect_error(plot(screen, log = "z"), class = "velqor_error_argument")
})

test_that("columns without a score are never kept, and every method says so", {
  set.seed(21)
  n <- 40
  X <- matrix(runif(n * 5, 0, 3), n, 5, dimnames = list(NULL, c("a", "few", "b", "empty", "c")))
  y <- X[, "a"] + sin(2 * X[, "b"]) + rnorm(n, sd = 0.2)
  X[-(1:2), "few"] <- NA # two rows: too few to score
  X[, "empty"] <- NA
  scored <- c("a", "b", "c")
  cases <- list(
    # columns, settings, number kept, the line saying what was kept
    "d above the scored" = list(
      colnames(X), list(d = 5), 3L,
      "^Kept the top d = 3, every predictor with a score: fewer than the 5 asked$"
    ),
    "d below the scored" = list(colnames(X), list(d = 2), 2L, "^Kept the top d = 2$"),
    "the default d" = list(colnames(X), list(), 3L,
                           "fewer than the 5 asked (default floor(n / log(n)))"),
    "fdr" = list(colnames(X), list(fdr = 0.5, n_perm = 99, seed = 1), NA,
                 "with q-value <= 0.5$"),
    "none scored" = list(c("few", "empty"), list(d = 2), 0L,
                         "^Kept none: no predictor has a score"),
    "all scored and kept" = list(scored, list(d = 3), 3L, "^Kept the top d = 3$")
  )
  file <- tempfile(fileext = ".pdf")
  grDevices::pdf(file)
  on.exit(unlink(file))
  for (name in names(cases)) {
    case <- cases[[name]]
    columns <- case[[1]]
    settings <- case[[2]]
    screen <- suppressMessages(do.call(
      velqor_screen, c(list(X[, columns, drop = FALSE], y, na_action = "pairwise"), settings)
    ))
    expect_true(all(screen$selected %in% scored), info = name)
    expect_identical(screen$d, length(screen$selected), info = name)
    if (!is.na(case[[3]])) expect_identical(screen$d, case[[3]], info = name)
    expect_identical(as.data.frame(screen)$selected, seq_along(columns) <= screen$d, info = name)

    printed <- capture.output(print(screen))
    expect_true(any(grepl(case[[4]], printed, fixed = !startsWith(case[[4]], "^") &&
                            !endsWith(case[[4]], "$"))), info = name)
    # Said apart from the kept line, unless that line says it already.
    some_unscored <- any(!columns %in% scored)
    expect_identical(any(grepl("without a score", printed)),
                     some_unscored && (any(columns %in% scored) || !is.null(settings$fdr)),
                     info = name)
    expect_no_warning(summary_text <- capture.output(print(summary(screen))))
    # Above the table of top predictors, where unscored columns are listed
    # with an NA score, no NA is shown, nor a group without scores.
    above <- summary_text[seq_len(grep("Top predictors", summary_text) - 1L)]
    expect_false(any(grepl("\\bNA\\b", above)), info = name)
    n_scored <- sum(columns %in% scored)
    expect_identical(any(grepl("next below|highest score", above)), screen$d < n_scored,
                     info = name)
    expect_identical(any(grepl("^dropped", above)), screen$d < n_scored, info = name)
    expect_identical(any(grepl("No predictor has a score", above)), screen$d == 0, info = name)
    expect_no_warning(expect_identical(plot(screen), screen))

    if (!requireNamespace("recipes", quietly = TRUE)) next
    data <- data.frame(X[, columns, drop = FALSE], y = y)
    step_settings <- settings
    names(step_settings)[names(step_settings) == "d"] <- "top_p"
    recipe <- do.call(step_velqor_screen, c(
      list(recipes::recipe(y ~ ., data = data), quote(recipes::all_numeric_predictors()),
           na_action = "pairwise"),
      utils::modifyList(list(seed = 1), step_settings)
    ))
    prepped <- withCallingHandlers(
      suppressMessages(recipes::prep(recipe)),
      velqor_warning_kept_none = function(condition) {
        expect_length(screen$selected, 0L)
        invokeRestart("muffleWarning")
      }
    )
    expect_setequal(setdiff(names(recipes::bake(prepped, new_data = NULL)), "y"),
                    screen$selected)
  }
  grDevices::dev.off()
})

test_that("every predictor constant is said, and a screen keeps none", {
  y <- c(3, 1, 4, 1, 5, 9, 2, 6, 5, 3, 5, 8)
  X <- cbind(a = rep(1, 12), b = rep(2, 12), c = rep(0, 12))
  cases <- list(
    # call, whether a screen
    list(quote(velqor_screen(X, y)), TRUE),
    list(quote(velqor_screen(X, y, d = 2)), TRUE),
    list(quote(velqor_screen(X, y, n_perm = 99, seed = 1, fdr = 0.1)), TRUE),
    list(quote(velqor_screen(as.data.frame(X), y, transform = "unit")), TRUE),
    list(quote(velqor_scores(X, y)), FALSE)
  )
  for (case in cases) {
    label <- deparse1(case[[1]])
    expect_warning(result <- suppressWarnings(eval(case[[1]]), classes = "velqor_warning_n_perm"),
                   class = "velqor_warning_constant_x", label = label)
    if (case[[2]]) {
      expect_identical(result$selected, character(), info = label)
      expect_identical(result$d, 0L, info = label)
      expect_true(any(grepl("Kept none: every predictor is constant", capture.output(result))),
                  info = label)
    } else {
      expect_true(all(result == 0))
    }
  }
  # One constant column among others is scored as usual, in silence.
  expect_no_warning(velqor_scores(cbind(X[, 1], x = y^2), y))
})

test_that("a screen under fdr that keeps nothing says how far the best came", {
  set.seed(9)
  X <- matrix(runif(60 * 6), 60, 6, dimnames = list(NULL, paste0("n", 1:6)))
  screen <- velqor_screen(X, runif(60), n_perm = 999, seed = 1, fdr = 0.01)
  expect_identical(screen$d, 0L)
  text <- capture.output(print(screen))
  best <- names(which.min(screen$q_values))
  expect_true(any(grepl(sprintf(
    "Kept none: no predictor has a q-value <= 0.01 (of 6 tested, the smallest q-value is %s, for '%s')",
    format_pvalues(min(screen$q_values), 1e-6), best), text, fixed = TRUE)))
})

test_that("plot() has a legend in a free corner, and names every point of a small screen", {
  set.seed(9)
  X <- matrix(runif(60 * 6), 60, 6, dimnames = list(NULL, paste0("n", 1:6)))
  y <- runif(60)
  file <- tempfile(fileext = ".png")
  grDevices::png(file, width = 600, height = 420)
  on.exit({
    grDevices::dev.off()
    unlink(file)
  })
  cases <- list(
    # screen, legend entries
    list(velqor_screen(X, y, d = 2), c("kept (2)", "not kept")),
    list(velqor_screen(X, y, d = 6), "kept (6)"),
    # Nothing significant: the line lies above every point, where the
    # legend would go first.
    list(velqor_screen(X, y, n_perm = 999, seed = 1, fdr = 0.05),
         c("q-value <= 0.05 (0)", "not kept", "score for q <= 0.05, tie-free null"))
  )
  for (case in cases) {
    screen <- case[[1]]
    expect_identical(plot(screen), screen)
    table <- as.data.frame(screen)
    significance <- if (!is.null(screen$p_values)) screen_significance(screen, table, 0.05)
    args <- screen_legend(screen, significance, significance$significant %||% table$selected,
                          table$selected, 0.05)
    expect_identical(args$legend, case[[2]])
    place <- legend_place(args, table$rank, table$score, significance$line)
    expect_false(is.null(place))
    if (!is.null(significance$line)) {
      box <- graphics::legend(place, legend = args$legend, cex = args$cex, plot = FALSE)$rect
      expect_true(significance$line > box$top || significance$line < box$top - box$h)
    }
  }
  label <- function(screen) eval(formals(plot.velqor_screen)$label, list(x = screen))
  expect_identical(label(cases[[1]][[1]]), 6L)
  expect_identical(label(velqor_screen(matrix(runif(60 * 24), 60), y, d = 3)), 3L)
})
