one_call <- function(X, y, settings, threads = 1L) {
  .Call(C_velqor_scores_ext, X, y, settings$normalize, settings$absolute_kappa, settings$ridge,
        transform_codes[[settings$transform]], threads)
}

blocks_fixture <- function(n = 25, p = 23, seed = 11) {
  set.seed(seed)
  X <- matrix(runif(n * p, 0, 3), n, p)
  list(X = X, y = X[, 4] + sin(2 * X[, 9]) + runif(n, 0, 0.3))
}

plain <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "none")
ranked <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")

# Evaluates expr with a progress bar whose steps are recorded: list(value,
# steps shown, final step).
with_recorded_progress <- function(expr) {
  seen <- new.env()
  seen$steps <- numeric()
  recorder <- function(...) {
    progressr::make_progression_handler("recorder", reporter = list(
      # In columns: the bar counts column_steps steps a column.
      update = function(config, state, progression, ...) {
        seen$steps <- c(seen$steps, state$step / column_steps)
      },
      finish = function(config, state, progression, ...) seen$final <- state$step / column_steps
    ), ...)
  }
  old <- options(progressr.handlers = list(recorder), velqor.progress = TRUE)
  on.exit(options(old))
  seen$value <- expr
  as.list(seen)
}

test_that("scores equal one call bit for bit, whatever the threads and the blocks", {
  data <- blocks_fixture()
  cases <- list(
    plain, ranked,
    list(normalize = FALSE, absolute_kappa = TRUE, ridge = 0, transform = "unit"),
    list(normalize = TRUE, absolute_kappa = TRUE, ridge = 0.5, transform = "rank")
  )
  for (settings in cases) {
    expected <- one_call(data$X, data$y, settings)
    for (threads in 1:3) for (block_size in list(NULL, 1, 3, 23, 100)) {
      label <- sprintf("%s, %d threads, block size %s", settings$transform, threads,
                       format(block_size))
      blocks_seen <- numeric()
      scores <- runner_scores(data$X, data$y, with_threads(settings, threads), block_size,
                              step = function(amount) blocks_seen <<- c(blocks_seen, amount))
      expect_identical(scores, expected, label = label)
      expect_equal(sum(blocks_seen), ncol(data$X), label = label)
      expect_identical(column_scores(data$X, data$y, with_threads(settings, threads), block_size = block_size,
                                    progress = FALSE), expected, label = label)
    }
  }
})

test_that("columns go out in blocks of the set size", {
  data <- blocks_fixture()
  blocks_seen <- numeric()
  runner_scores(data$X, data$y, with_threads(plain, 1), block_size = 10,
                step = function(amount) blocks_seen <<- c(blocks_seen, amount))
  expect_identical(blocks_seen, c(10, 10, 3))
  rows_seen <- numeric()
  runner_scores(data$X, data$y, with_threads(plain, 2), block_size = 4, rows = 2:25,
                step = function(amount) rows_seen <<- c(rows_seen, amount))
  expect_identical(rows_seen, c(rep(4, 5), 3))
})

test_that("selected rows and columns score as that part of X would on its own", {
  data <- blocks_fixture(n = 30, p = 40)
  rows <- c(2:11, 15:30)
  columns <- c(40L, 3L, 3L, 17L, 9L, 22L, 1L)
  for (settings in list(plain, ranked)) {
    for (block_size in list(NULL, 1, 3)) {
      label <- sprintf("%s, block size %s", settings$transform, format(block_size))
      expect_identical(
        column_scores(data$X, data$y, with_threads(settings, 2), rows = rows, columns = columns,
                     block_size = block_size, progress = FALSE),
        one_call(data$X[rows, columns], data$y[rows], settings), label = label
      )
      expect_identical(
        column_scores(data$X, data$y, settings, rows = rows, block_size = block_size,
                     progress = FALSE),
        one_call(data$X[rows, ], data$y[rows], settings), label = label
      )
      expect_identical(
        column_scores(data$X, data$y, settings, columns = columns, block_size = block_size,
                     progress = TRUE),
        one_call(data$X[, columns], data$y, settings), label = label
      )
    }
  }
})

test_that("the whole matrix goes in one call, and blocks never copy it whole", {
  skip_if_not(capabilities("profmem"), "R without memory profiling")
  data <- blocks_fixture(n = 40, p = 300)
  X <- data$X
  copies <- capture.output({
    tracemem(X)
    column_scores(X, data$y, ranked, progress = FALSE)
    column_scores(X, data$y, ranked, rows = 3:40, progress = FALSE)
    column_scores(X, data$y, ranked, columns = 300:1, progress = FALSE)
    untracemem(X)
  })
  expect_identical(copies, character())

  # Rows and a few columns: only those columns are copied (X takes 46 MiB).
  set.seed(2)
  X <- matrix(runif(2000 * 3000), 2000)
  y <- runif(2000)
  invisible(gc(reset = TRUE))
  before <- gc()[2, 2]
  scores <- column_scores(X, y, ranked, rows = 2:2000, columns = c(7L, 2999L), progress = FALSE)
  expect_lt(gc()[2, 6] - before, 2)
  expect_identical(scores, one_call(X[2:2000, c(7, 2999)], y[2:2000], ranked))

  # About 50 blocks of at least 100 columns a thread, and at most 64 MiB each.
  sizes <- function(plan) plan$last - plan$first + 1
  expect_identical(sizes(block_plan(20000, 500, NULL, 200, 50)), rep(400, 50))
  expect_identical(sizes(block_plan(450, 500, NULL, 200, 50)), c(200, 200, 50))
  expect_identical(sizes(block_plan(20, 2^24, NULL, 200, 50)), c(rep(1, 20)))
  expect_identical(sizes(block_plan(10, 2^20, NULL, 1, 1)), c(8, 2))
  many <- block_plan(2^31 - 1, 8, NULL, 100, 50)
  expect_identical(max(sizes(many)), 2^20)
  expect_equal(sum(sizes(many)), 2^31 - 1)
})

test_that("bad block sizes and thread counts are refused with classed errors", {
  data <- blocks_fixture()
  for (bad in list(0, -1, 2.5, NA_real_, Inf, "10", c(1, 2), TRUE)) {
    label <- paste(deparse(bad), collapse = "")
    error <- velqor_condition(column_scores(data$X, data$y, plain, block_size = bad,
                                           progress = FALSE))
    expect_s3_class(error, "velqor_error_argument")
    expect_identical(error$argument, "velqor.block_size", label = label)
    expect_match(conditionMessage(error), "velqor.block_size", fixed = TRUE, label = label)

    old <- options(velqor.block_size = bad, velqor.threads = bad)
    error <- velqor_condition(velqor_scores(data$X, data$y, threads = 1))
    expect_s3_class(error, "velqor_error_argument")
    expect_identical(error$argument, "velqor.block_size", label = label)
    options(velqor.block_size = NULL)
    error <- velqor_condition(velqor_scores(data$X, data$y))
    expect_s3_class(error, "velqor_error_argument")
    expect_identical(error$argument, "velqor.threads", label = label)
    expect_match(conditionMessage(error), "option velqor.threads", fixed = TRUE, label = label)
    options(old)

    error <- velqor_condition(velqor_scores(data$X, data$y, threads = bad))
    expect_s3_class(error, "velqor_error_argument")
    expect_identical(error$argument, "threads", label = label)
  }
})

test_that("errors of the entry point surface from any block", {
  data <- blocks_fixture()
  data$X[3, 17] <- NaN
  expect_error(column_scores(data$X, data$y, plain, block_size = 5, progress = TRUE),
               "Velqor C error: input contains non-finite numeric values.", fixed = TRUE)
  for (columns in list(NULL, integer())) {
    expect_error(column_scores(data$X[, if (is.null(columns)) 0 else 1:3], data$y, plain,
                              columns = columns, progress = FALSE),
                 "X must contain at least one predictor column.", fixed = TRUE)
  }
})

test_that("progress is silent unless asked for, reaches the total, and shows the time left", {
  data <- blocks_fixture(p = 450)
  expect_silent(column_scores(data$X, data$y, plain, block_size = 5))
  old <- options(velqor.progress = FALSE)
  on.exit(options(old), add = TRUE)
  expect_silent(column_scores(data$X, data$y, plain, block_size = 5))

  # Blocks of one column: a short run reports once, at its end.
  progress <- with_recorded_progress(column_scores(data$X, data$y, plain, block_size = 1))
  expect_identical(progress$value, one_call(data$X, data$y, plain))
  expect_identical(progress$final, 450)
  expect_lte(length(progress$steps), 2)

  # Reports reach the bar at most once every `seconds`, and at the end.
  reports <- with_recorded_progress(
    with_column_progress(TRUE, 8, seconds = 0.2, function(step) {
      for (i in 1:8) {
        if (i %in% c(3, 6)) Sys.sleep(0.25)
        step(amount = 1)
      }
    })
  )
  expect_identical(reports$steps, c(3, 6, 8))

  options(velqor.progress = TRUE, progressr.handlers = NULL)
  shown <- capture.output(
    scores <- column_scores(data$X, data$y, plain, block_size = 50),
    type = "message"
  )
  expect_identical(scores, one_call(data$X, data$y, plain))
  expect_match(paste(shown, collapse = "\n"), "ETA")
})

test_that("a matrix of more than 2^31 - 1 values is scored column by column", {
  skip_if_not(identical(Sys.getenv("VELQOR_TEST_LONG_VECTORS"), "true"),
              "set VELQOR_TEST_LONG_VECTORS=true to run (needs about 21 GiB and half an hour)")
  meminfo <- if (file.exists("/proc/meminfo")) readLines("/proc/meminfo") else character()
  available_kib <- as.numeric(gsub("[^0-9]", "", grep("^MemAvailable:", meminfo, value = TRUE)))
  skip_if(length(available_kib) == 0L || available_kib < 21 * 2^20,
          "needs 21 GiB of available memory")
  n_obs <- 8
  n_pred <- 2^28 + 3
  period <- 7
  set.seed(5)
  pattern <- matrix(runif(n_obs * period, 0, 3), n_obs, period)
  y <- runif(n_obs, 0, 3)
  settings <- list(normalize = FALSE, absolute_kappa = FALSE, ridge = 0, transform = "none")
  pattern_scores <- one_call(pattern, y, settings)

  X <- rep_len(as.vector(pattern), n_obs * n_pred)
  dim(X) <- c(n_obs, n_pred)
  expect_gt(length(X), 2^31 - 1)
  # In one call, and in blocks (rows selected).
  scores <- column_scores(X, y, settings, progress = FALSE)
  by_blocks <- column_scores(X, y, settings, rows = seq_len(n_obs), progress = FALSE)
  rm(X)
  invisible(gc())

  expect_length(scores, n_pred)
  expect_identical(by_blocks, scores)
  # Column j holds pattern column (j - 1) %% period + 1; compare in pieces.
  for (first in seq(1, n_pred, by = 1e7)) {
    columns <- first:min(first + 1e7 - 1, n_pred)
    expect_identical(scores[columns], pattern_scores[(columns - 1) %% period + 1])
  }
})

test_that("thread counts beyond 1024 are refused, and more threads than columns give the same scores", {
  data <- blocks_fixture()
  for (bad in list(1025, 1e6, .Machine$integer.max)) {
    error <- velqor_condition(velqor_scores(data$X, data$y, threads = bad))
    expect_s3_class(error, "velqor_error_argument")
    expect_match(conditionMessage(error), "from 1 to 1024", fixed = TRUE)
  }
  expect_identical(velqor_scores(data$X, data$y, threads = 1024),
                   velqor_scores(data$X, data$y, threads = 1))
})
