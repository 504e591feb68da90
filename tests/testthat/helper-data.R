# Small data with one linear and one periodic predictor on the scale the
# score reads well (values between 0 and 3).
screening_data <- function(n = 60, p = 8, seed = 1) {
  set.seed(seed)
  X <- matrix(runif(n * p, 0, 3), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  wave <- min(5, p) # x5 when there are five or more columns
  y <- X[, 2] + sin(2 * X[, wave]) + rnorm(n, sd = 0.2)
  list(X = X, y = y)
}

velqor_condition <- function(expr) {
  tryCatch({
    expr
    NULL
  }, velqor_error = identity)
}

# `settings` with the thread count `threads` (NULL: the default count).
with_threads <- function(settings, threads) {
  settings["threads"] <- list(threads)
  if (is.null(threads)) settings$threads <- NULL
  settings
}
