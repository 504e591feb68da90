#' Score every predictor against a response
#'
#' Computes the Velqor dependence score between each column of `X` and `y`.
#' Higher scores mean stronger dependence; see [Velqor-package] for what the
#' score measures and on which scales it works well.
#'
#' @details
#' Integer and logical columns are converted to double before scoring.
#' Character, factor and other non-numeric columns are rejected with an error
#' naming the column; convert or drop them first.
#'
#' Observations holding `NA`, `NaN` or an infinite value are never scored
#' silently. With `na_action = "fail"` (the default) such a value stops the
#' call with an error naming `y` or the first offending column. With
#' `na_action = "omit"` the observations (rows) that are not finite in `y` or
#' in any column of `X` are dropped, and a message says how many.
#'
#' The score reads values as angles, in radians, through their cosines, so it
#' depends on the units and location of `x` and `y`. In our simulations the
#' default score detected linear, U-shaped, step, exponential, periodic and
#' spread-changing relations when both variables lie between 0 and about 3;
#' it was weak for values spread over \[0, 10\] or more, and with centred data
#' (values on both sides of 0) a decreasing relation scores negative. Rescale
#' `y` and the columns to a common range such as \[0, 1\]
#' (`(x - min(x)) / (max(x) - min(x))`), and consider
#' `absolute_kappa = TRUE`, which found every relation tried on every scale
#' when the noise was small, and costs little on \[0, 3\]. See
#' [Velqor-package] for the details.
#'
#' @section Errors:
#' Bad input raises an error of class `velqor_error` with a subclass naming
#' the kind of fault: `velqor_error_input` (non-numeric `X`, `y` or column),
#' `velqor_error_dimension` (lengths differ, fewer than two observations, no
#' columns), `velqor_error_missing` (non-finite values with
#' `na_action = "fail"`) and `velqor_error_argument` (a bad setting). The
#' condition's `argument` field names the argument at fault and, where one
#' column is at fault, its `column` field names the column.
#'
#' @param X A numeric matrix, or a data frame of numeric, integer or logical
#'   columns, with observations in rows and one predictor per column.
#' @param y A numeric (or integer or logical) vector with one value per row of
#'   `X`. A one-column matrix or data frame is accepted too.
#' @param normalize If `TRUE`, each score is divided by the square root of the
#'   product of the self-scores of the column and of `y`, so that scores of
#'   different columns are comparable and a column equal to `y` scores 1.
#' @param absolute_kappa If `TRUE`, the local cosine term of the score is taken
#'   in absolute value, so that no relation scores negative (with centred
#'   data, decreasing relations do by default) and the score depends much
#'   less on the units of the data.
#' @param ridge With `normalize = TRUE`, a column whose self-score times the
#'   self-score of `y` is not above `ridge` gets the score 0. The default, 0,
#'   sets exactly the constant columns (self-score 0) to 0 and keeps every
#'   other column, including those measured on a tiny scale, whose self-scores
#'   are small but meaningful. Raise it to mute columns with tiny self-scores.
#' @param na_action What to do with missing or non-finite values: `"fail"`
#'   (stop with an error) or `"omit"` (drop those observations).
#'
#' @return A double vector with one score per column of `X`, named by
#'   `colnames(X)` (`V1`, `V2`, ... for columns without a name).
#'
#' @seealso [velqor_screen()] to rank the predictors and keep the best.
#' @examples
#' set.seed(1)
#' n <- 100
#' X <- data.frame(
#'   linear = runif(n, 0, 3),
#'   wave = runif(n, 0, 3),
#'   noise = runif(n, 0, 3)
#' )
#' y <- X$linear + sin(2 * X$wave) + rnorm(n, sd = 0.2)
#' velqor_scores(X, y)
#'
#' # Units matter: a U-shape on [0, 100] is missed, rescaled to [0, 1] it is not.
#' to_unit <- function(v) (v - min(v)) / (max(v) - min(v))
#' x <- runif(n, 0, 100)
#' y_u <- (x - 50)^2 + rnorm(n, sd = 200)
#' velqor_scores(cbind(x, noise = runif(n, 0, 100)), y_u)
#' velqor_scores(cbind(x = to_unit(x), noise = runif(n)), to_unit(y_u))
#'
#' # Centred data: a decreasing relation scores negative unless absolute_kappa.
#' z <- rnorm(n)
#' y_down <- -z + rnorm(n, sd = 0.3)
#' velqor_scores(cbind(z), y_down)
#' velqor_scores(cbind(z), y_down, absolute_kappa = TRUE)
#'
#' # Missing values: dropped, with a message, only when asked.
#' X$noise[5] <- NA
#' try(velqor_scores(X, y))
#' velqor_scores(X, y, na_action = "omit")
#' @export
velqor_scores <- function(X, y, normalize = TRUE, absolute_kappa = FALSE, ridge = 0,
                          na_action = c("fail", "omit", "pairwise"),
                          transform = c("rank", "unit", "none"), threads = NULL) {
  call <- sys.call()
  settings <- check_settings(normalize, absolute_kappa, ridge, transform, call)
  threads <- check_threads(threads, call)
  na_action <- check_na_action(na_action, call)
  data <- prepare_data(X, y, na_action, call)
  score_prepared(data, settings, threads)
}

# The settings every scoring call carries: list(normalize, absolute_kappa,
# ridge, transform), transform one of "rank", "unit", "none".
check_settings <- function(normalize, absolute_kappa, ridge, transform = "rank", call) {
  list(
    normalize = check_flag(normalize, "normalize", call),
    absolute_kappa = check_flag(absolute_kappa, "absolute_kappa", call),
    ridge = check_ridge(ridge, call),
    transform = check_transform(transform, call)
  )
}

# Named scores of prepared data (see prepare_data()).
score_prepared <- function(data, settings, threads = NULL) {
  scores <- score_matrix(data$X, data$y, settings, threads = threads, rows = data$rows)
  names(scores) <- data$names
  attr(scores, "transform") <- settings$transform
  scores
}
