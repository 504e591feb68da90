# The compiled entry point's own checks, called directly: every message byte
# for byte, in the order the checks run.
call_entry <- function(X, y, normalize = TRUE, absolute_kappa = FALSE, ridge = 0) {
  .Call("C_velqor_scores", X, y, normalize, absolute_kappa, ridge, PACKAGE = "Velqor")
}

entry_error <- function(...) {
  tryCatch({
    call_entry(...)
    NA_character_
  }, error = conditionMessage)
}

test_that("each bad argument gives its fixed message", {
  X <- matrix(c(0.1, 0.5, 0.9, 1.3, 0.2, 2.0), 3, 2)
  y <- c(0.3, 1.1, 2.2)
  non_finite <- "Velqor C error: input contains non-finite numeric values."
  bad_ridge <- "Velqor C error: ridge must be a finite nonnegative number."
  X_nan <- X
  X_nan[3, 2] <- NaN
  cases <- list(
    list("integer matrix", list(matrix(1:6, 3, 2), y),
         "X must be a numeric matrix with storage mode double."),
    list("double vector without dim", list(c(X), y),
         "X must be a numeric matrix with storage mode double."),
    list("three-way array", list(array(as.double(1:12), c(3, 2, 2)), y),
         "X must be a numeric matrix with storage mode double."),
    list("integer y", list(X, 1:3),
         "y must be a numeric vector with storage mode double."),
    list("y too short", list(X, y[1:2]), "nrow(X) must be equal to length(y)."),
    list("one row, y of length 1", list(X[1, , drop = FALSE], 0.5),
         "At least two observations are required."),
    list("one row, y of length 2", list(X[1, , drop = FALSE], c(0.5, 1)),
         "nrow(X) must be equal to length(y)."),
    list("no columns", list(X[, 0, drop = FALSE], y),
         "X must contain at least one predictor column."),
    list("normalize NA", list(X, y, NA, FALSE), "normalize must be TRUE or FALSE."),
    list("both flags NA", list(X, y, NA, NA), "normalize must be TRUE or FALSE."),
    list("absolute_kappa NA", list(X, y, TRUE, NA), "absolute_kappa must be TRUE or FALSE."),
    list("ridge NA", list(X, y, TRUE, FALSE, NA), bad_ridge),
    list("ridge -1", list(X, y, TRUE, FALSE, -1), bad_ridge),
    list("ridge Inf", list(X, y, TRUE, FALSE, Inf), bad_ridge),
    list("ridge checked without normalize", list(X, y, FALSE, FALSE, NaN), bad_ridge),
    list("NaN in X", list(X_nan, y), non_finite),
    list("NaN in y", list(X, c(y[1:2], NaN)), non_finite),
    list("Inf in y, not normalizing", list(X, c(Inf, y[2:3]), FALSE), non_finite)
  )
  for (case in cases) {
    expect_identical(do.call(entry_error, case[[2]]), case[[3]], info = case[[1]])
  }
})

test_that("a valid call returns a bare double vector, one score per column", {
  set.seed(11)
  X <- matrix(runif(60, 0, 3), 20, 3, dimnames = list(NULL, c("a", "b", "c")))
  y <- X[, 1] + rnorm(20, sd = 0.1)
  scores <- call_entry(X, y)
  expect_type(scores, "double")
  expect_length(scores, 3L)
  expect_null(attributes(scores))
  # A one-column double matrix is accepted as y, like the plain vector.
  expect_identical(call_entry(X, matrix(y, ncol = 1)), scores)
  # Flags are read as logicals: 1 and 0 behave like TRUE and FALSE.
  expect_identical(call_entry(X, y, 1, 0, 0L), scores)
})

# The extended entry point: transform code 0 (none), 1 (rank), 2 (unit), and
# a thread count.
call_ext <- function(X, y, normalize = TRUE, absolute_kappa = FALSE, ridge = 0,
                     transform = 1L, threads = 1L) {
  .Call("C_velqor_scores_ext", X, y, normalize, absolute_kappa, ridge, transform, threads,
        PACKAGE = "Velqor")
}

ext_error <- function(...) {
  tryCatch({
    call_ext(...)
    NA_character_
  }, error = conditionMessage)
}

test_that("the extended entry point rejects bad transform codes and thread counts", {
  X <- matrix(c(0.1, 0.5, 0.9, 1.3, 0.2, 2.0), 3, 2)
  y <- c(0.3, 1.1, 2.2)
  bad_transform <- "transform must be 0 (none), 1 (rank) or 2 (unit)."
  bad_threads <- "threads must be a whole number of at least 1."
  X_nan <- X
  X_nan[2, 1] <- NaN
  cases <- list(
    list("transform 3", list(X, y, transform = 3L), bad_transform),
    list("transform -1", list(X, y, transform = -1L), bad_transform),
    list("transform NA", list(X, y, transform = NA_integer_), bad_transform),
    list("threads 0", list(X, y, threads = 0L), bad_threads),
    list("threads NA", list(X, y, threads = NA_integer_), bad_threads),
    list("threads -2", list(X, y, threads = -2L), bad_threads),
    list("integer X", list(matrix(1:6, 3, 2), y),
         "X must be a numeric matrix with storage mode double."),
    list("ridge -1", list(X, y, ridge = -1),
         "Velqor C error: ridge must be a finite nonnegative number."),
    list("NaN in X, rank", list(X_nan, y, threads = 2L),
         "Velqor C error: input contains non-finite numeric values."),
    list("Inf in y, unit", list(X, c(y[1:2], Inf), transform = 2L),
         "Velqor C error: input contains non-finite numeric values.")
  )
  for (case in cases) {
    expect_identical(do.call(ext_error, case[[2]]), case[[3]], info = case[[1]])
  }
})

test_that("every thread count gives identical scores", {
  set.seed(12)
  X <- matrix(runif(40 * 130, 0, 3), 40, 130)
  X[, 7] <- round(X[, 7])
  y <- X[, 1] + rnorm(40, sd = 0.2)
  for (transform in 0:2) {
    for (normalize in c(TRUE, FALSE)) {
      one <- call_ext(X, y, normalize, transform = transform, threads = 1L)
      for (threads in c(2L, 3L, 200L)) {
        expect_identical(call_ext(X, y, normalize, transform = transform, threads = threads), one,
                         info = paste(transform, normalize, threads))
      }
    }
  }
  # Rank-transformed scoring sees only the order of the values: their ranks
  # give the same bits, and reversed values the same scores.
  expect_identical(call_ext(X, y, transform = 1L, threads = 2L),
                   call_ext(apply(X, 2, rank), rank(y), transform = 1L))
  expect_equal(call_ext(-X, -y, transform = 1L), call_ext(X, y, transform = 1L),
               tolerance = 1e-12)
})

# The score of raw values read as angles straight from its definition,
# O(n^3). Cosines are written through versines, vers v = 1 - cos v =
# 2 sin^2(v / 2), so that values on any scale keep their digits: with V the
# joint-ball means of vers x, vers y and vers(x - y),
# kappa = mean cos(x - y) - mean cos x * mean cos y = V_x + V_y - V_d - V_x V_y.
raw_reference_score <- function(x, y, absolute_kappa = FALSE) {
  vers <- function(v) 2 * sin(v / 2)^2
  vers_x <- vers(x)
  vers_y <- vers(y)
  vers_d <- vers(x - y)
  n <- length(x)
  total <- 0
  for (j in seq_len(n)) {
    dx <- abs(x - x[j])
    dy <- abs(y - y[j])
    for (i in seq_len(n)) {
      in_x <- dx <= dx[i]
      in_y <- dy <= dy[i]
      ball <- in_x & in_y
      w <- mean(ball) - mean(in_x) * mean(in_y)
      mean_x <- mean(vers_x[ball])
      mean_y <- mean(vers_y[ball])
      kappa <- mean_x + mean_y - mean(vers_d[ball]) - mean_x * mean_y
      if (absolute_kappa) kappa <- abs(kappa)
      total <- total + w^2 * kappa
    }
  }
  total / n^2
}

test_that("every path on the raw values gives the definition's scores, on any scale", {
  # On a scale of 1e-80 each self-score is near 1e-160 and their product
  # underflows: normalizing by the root of the product gave 0 there.
  set.seed(21)
  n <- 30
  base <- cbind(signal = runif(n), ties = round(runif(n) * 4) / 4, noise = runif(n),
                flat = rep(0.5, n))
  base_y <- base[, "signal"] + runif(n) / 10
  for (scale in c(1, 1e-80, 1e-120)) {
    X <- base * scale
    y <- base_y * scale
    for (absolute_kappa in c(FALSE, TRUE)) {
      for (normalize in c(TRUE, FALSE)) {
        y_self <- raw_reference_score(y, y, absolute_kappa)
        expected <- vapply(seq_len(ncol(X)), function(c) {
          score <- raw_reference_score(X[, c], y, absolute_kappa)
          if (!normalize) return(score)
          x_self <- raw_reference_score(X[, c], X[, c], absolute_kappa)
          if (x_self > 0 && y_self > 0) score / (sqrt(x_self) * sqrt(y_self)) else 0
        }, numeric(1))
        paths <- list(
          C_velqor_scores = call_entry(X, y, normalize, absolute_kappa),
          ext_one_thread = call_ext(X, y, normalize, absolute_kappa, transform = 0L),
          ext_two_threads = call_ext(X, y, normalize, absolute_kappa, transform = 0L,
                                     threads = 2L),
          run = .Call("C_velqor_scores_run", X, y, normalize, absolute_kappa, 0, 0L, 2L, NULL,
                      1L, ncol(X), FALSE, NULL, NULL, PACKAGE = "Velqor"),
          velqor_scores = unname(as.vector(
            velqor_scores(X, y, normalize = normalize, absolute_kappa = absolute_kappa,
                          transform = "none")
          ))
        )
        for (path in names(paths)) {
          info <- paste(path, "scale", scale, "absolute_kappa", absolute_kappa,
                        "normalize", normalize)
          # Relative to the largest score: all.equal() would compare scores
          # near 1e-160 absolutely, and pass anything.
          expect_lt(max(abs(paths[[path]] - expected)) / max(abs(expected)), 1e-10,
                    label = info)
        }
        if (normalize) expect_gt(paths$C_velqor_scores[[1]], 0.3)
        expect_identical(paths$C_velqor_scores[[4]], 0)
      }
    }
  }
})

# The runner's entry point: a range of columns (1-based first, count), rows
# (1-based, or NULL) and a pairwise flag.
call_run <- function(X, y, rows = NULL, first = 1L, count = ncol(X), pairwise = FALSE,
                     transform = 1L, threads = 2L, anchors = NULL, tick = NULL) {
  .Call("C_velqor_scores_run", X, y, TRUE, FALSE, 0, transform, threads, rows, first, count,
        pairwise, anchors, tick, PACKAGE = "Velqor")
}

test_that("the runner's entry point scores a range of columns on the rows given", {
  set.seed(13)
  X <- matrix(runif(12 * 9, 0, 3), 12, 9)
  y <- X[, 2] + runif(12)
  rows <- c(11L, 2L, 5L, 7L, 1L, 12L, 9L)
  expect_identical(call_run(X, y, first = 4L, count = 3L), call_ext(X[, 4:6], y))
  expect_identical(call_run(X, y, rows, 2L, 8L), call_ext(X[rows, 2:9], y[rows]))
  # Values off the rows given are never read.
  X[3, ] <- NA
  y[4] <- Inf
  expect_identical(call_run(X, y, rows), call_ext(X[rows, ], y[rows]))
  # Pairwise: each column on its finite rows, with their count.
  X[c(2, 5), 3] <- NaN
  X[-1, 8] <- NA
  scores <- call_run(X, y, rows, pairwise = TRUE)
  expect_identical(attr(scores, "rows_used"), c(7L, 7L, 5L, 7L, 7L, 7L, 7L, 1L, 7L))
  expect_identical(scores[[3]], call_ext(X[c(11, 7, 1, 12, 9), 3, drop = FALSE],
                                         y[c(11, 7, 1, 12, 9)]))
  expect_true(is.nan(scores[[8]]))

  run_error <- function(...) tryCatch({
    call_run(...)
    NA_character_
  }, error = conditionMessage)
  outside <- "The columns to score must lie within X."
  cases <- list(
    list("first 0", list(X, y, first = 0L, count = 2L), outside),
    list("past the last", list(X, y, first = 8L, count = 3L), outside),
    list("count NA", list(X, y, count = NA_integer_), outside),
    list("row 0", list(X, y, c(1L, 0L)), "rows must lie within X."),
    list("row 13", list(X, y, c(1L, 13L)), "rows must lie within X."),
    list("row NA", list(X, y, c(1L, NA)), "rows must lie within X."),
    list("double rows", list(X, y, c(1, 2)), "rows must be NULL or an integer vector."),
    list("one row", list(X, y, 4L), "At least two observations are required."),
    list("pairwise NA", list(X, y, pairwise = NA), "pairwise must be TRUE or FALSE."),
    list("a missing value in a row given", list(X, y, c(1L, 3L, 5L)),
         "Velqor C error: input contains non-finite numeric values.")
  )
  for (case in cases) {
    expect_identical(do.call(run_error, case[[2]]), case[[3]], info = case[[1]])
  }
})
