one_call <- function(X, y, normalize = TRUE, absolute_kappa = FALSE, ridge = 0) {
  .Call(C_velqor_scores, X, y, normalize, absolute_kappa, ridge)
}

blocks_fixture <- function(n = 25, p = 23, seed = 11) {
  set.seed(seed)
  X <- matrix(runif(n * p, 0, 3), n, p)
  list(X = X, y = X[, 4] + sin(2 * X[, 9]) + runif(n, 0, 0.3))
}

test_that("block scores equal one call bit for bit, whatever the block size", {
  data <- blocks_fixture()
  settings <- list(
    list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0),
    list(normalize = FALSE, absolute_kappa = TRUE, ridge = 0),
    list(normalize = TRUE, absolute_kappa = TRUE, ridge = 0.5)
  )
  for (setting in settings) {
    expected <- do.call(one_call, c(list(data$X, data$y), setting))
    for (block_size in list(NULL, 1, 4, 22, 23, 100)) {
      scores <- do.call(score_matrix, c(list(data$X, data$y), setting,
                                        list(block_size = block_size, progress = FALSE)))
      expect_identical(scores, expected,
                       label = sprintf("block_size %s", format(block_size)))
    }
  }
})

test_that("columns go out in blocks of the set size, from the velqor.block_size option", {
  data <- blocks_fixture()
  blocks_seen <- integer()
  record <- function(amount) blocks_seen <<- c(blocks_seen, amount)
  score_columns(data$X, data$y, TRUE, FALSE, 0, block_size = 10, step = record)
  expect_identical(blocks_seen, c(10L, 10L, 3L))

  old <- options(velqor.block_size = 0)
  on.exit(options(old), add = TRUE)
  expect_error(score_matrix(data$X, data$y, TRUE, FALSE, 0, progress = FALSE),
               "option velqor.block_size")
})

test_that("blocks handed out in several waves still fill every position", {
  data <- blocks_fixture(n = 10, p = 37)
  expected <- one_call(data$X, data$y)
  # Room for two blocks of three columns per wave.
  scores <- score_columns(data$X, data$y, TRUE, FALSE, 0, block_size = 3,
                          wave_bytes = 2 * 3 * 10 * 8)
  expect_identical(scores, expected)
})

test_that("adaptive blocks take about a second, and shrink towards the end of a parallel run", {
  expect_identical(block_sizes(0.01, n_obs = 100, n_left = 250, workers = 1), c(100, 100, 50))
  expect_identical(block_sizes(5, n_obs = 100, n_left = 3, workers = 1), c(1, 1, 1))
  # A block never copies more than its byte limit.
  expect_identical(block_sizes(1e-9, n_obs = 2^20, n_left = 20, workers = 1), c(8, 8, 4))

  # Two workers, 0.01 s per column: blocks of 3 s (300 columns) while much is
  # left, then half of what is left, down to 0.2 s (20 columns); a last piece
  # under 10 columns joins the block before it.
  sizes <- block_sizes(0.01, n_obs = 100, n_left = 5000, workers = 2)
  expect_equal(sum(sizes), 5000)
  expect_identical(head(sizes, 3), c(300, 300, 300))
  expect_identical(tail(sizes, 7), c(300, 250, 125, 63, 31, 20, 11))
  expect_identical(tail(block_sizes(0.01, n_obs = 100, n_left = 4979, workers = 2), 6),
                   c(300, 240, 120, 60, 30, 29))
  # Work shorter than a tail block is not split; a huge number of columns is
  # planned in blocks at the byte limit.
  expect_identical(block_sizes(0.01, n_obs = 100, n_left = 10, workers = 2), c(10))
  expect_identical(block_sizes(10, n_obs = 100, n_left = 3, workers = 2), c(1, 1, 1))
  many <- block_sizes(1e-6, n_obs = 8, n_left = 2^31 + 5, workers = 4)
  expect_equal(sum(many), 2^31 + 5)
  expect_lt(length(many), (2^31 + 5) / (block_bytes_limit / 64) + 20)
})

test_that("bad block sizes are refused", {
  data <- blocks_fixture()
  for (bad in list(0, -1, 2.5, NA_real_, Inf, "10", c(1, 2))) {
    expect_error(score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = bad,
                              progress = FALSE),
                 "must be NULL or a whole number of at least 1", fixed = TRUE)
  }
})

test_that("errors of the entry point surface from any block", {
  data <- blocks_fixture()
  data$X[3, 17] <- NaN
  expect_error(score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = 5, progress = FALSE),
               "Velqor C error: input contains non-finite numeric values.", fixed = TRUE)
  expect_error(score_matrix(data$X[, 0], data$y, TRUE, FALSE, 0, progress = FALSE),
               "X must contain at least one predictor column.", fixed = TRUE)
})

test_that("progress is silent unless asked for, and then shows the time left", {
  data <- blocks_fixture()
  expect_silent(score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = 5))
  old <- options(velqor.progress = FALSE)
  on.exit(options(old), add = TRUE)
  expect_silent(score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = 5))

  options(velqor.progress = TRUE, progressr.handlers = NULL)
  shown <- capture.output(
    scores <- score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = 5),
    type = "message"
  )
  expect_identical(scores, one_call(data$X, data$y))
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
  pattern_scores <- one_call(pattern, y, normalize = FALSE)

  X <- rep_len(as.vector(pattern), n_obs * n_pred)
  dim(X) <- c(n_obs, n_pred)
  expect_gt(length(X), 2^31 - 1)
  scores <- score_matrix(X, y, FALSE, FALSE, 0, progress = FALSE)
  rm(X)
  invisible(gc())

  expect_length(scores, n_pred)
  # Column j holds pattern column (j - 1) %% period + 1; compare in pieces.
  for (first in seq(1, n_pred, by = 1e7)) {
    columns <- first:min(first + 1e7 - 1, n_pred)
    expect_identical(scores[columns], pattern_scores[(columns - 1) %% period + 1])
  }
})
