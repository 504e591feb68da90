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
velqor_scores <- function(X, ...) {
  UseMethod("velqor_scores")
}

#' @rdname velqor_scores
#' @export
velqor_scores.default <- function(X, y, ..., normalize = TRUE, absolute_kappa = FALSE,
                                  ridge = 0, na_action = c("fail", "omit", "pairwise"),
                                  transform = c("rank", "unit", "none"), threads = NULL) {
  call <- generic_call("velqor_scores")
  if (missing(y)) abort_missing_y(call)
  check_dots_empty(call, names(formals()), ...)
  scores_data(X, y, "y", normalize, absolute_kappa, ridge, na_action, transform, threads, call)
}

#' @rdname velqor_scores
#' @param formula A formula `response ~ predictors`, for example `y ~ .`; each
#'   term on the right must be a single variable.
#' @param data For the formula method, a data frame holding the variables of
#'   the formula; if omitted they are taken from the formula's environment.
#' @export
velqor_scores.formula <- function(formula, data = NULL, ..., normalize = TRUE,
                                  absolute_kappa = FALSE, ridge = 0,
                                  na_action = c("fail", "omit", "pairwise"),
                                  transform = c("rank", "unit", "none"), threads = NULL) {
  call <- generic_call("velqor_scores")
  check_dots_empty(call, names(formals()), ...)
  model <- formula_data(formula, data, call)
  scores_data(model$X, model$y, model$y_name %||% "y", normalize, absolute_kappa, ridge,
              na_action, transform, threads, call)
}

scores_data <- function(X, y, y_name, normalize, absolute_kappa, ridge, na_action, transform,
                        threads, call) {
  settings <- check_settings(normalize, absolute_kappa, ridge, transform, call)
  threads <- check_threads(threads, call)
  na_action <- check_na_action(na_action, call)
  data <- prepare_data(X, y, na_action, call, y_name = y_name, constant_y = "warn")
  scores <- score_prepared(data, settings, threads)
  warn_small_n(data, settings, threads, call)
  scores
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

# Named scores of prepared data (see prepare_data()), with attribute
# `transform`, and attribute `n_obs` (rows scored per column) when columns
# were scored on rows of their own (na_action = "pairwise").
score_prepared <- function(data, settings, threads = NULL) {
  na_columns <- data$na_columns
  if (length(na_columns) == 0L) {
    scores <- score_matrix(data$X, data$y, settings, threads = threads, rows = data$rows)
  } else {
    scored <- score_pairwise(data, settings, threads)
    scores <- scored$scores
  }
  names(scores) <- data$names
  attr(scores, "transform") <- settings$transform
  if (length(na_columns) > 0L) attr(scores, "n_obs") <- stats::setNames(scored$n_obs, data$names)
  scores
}

# Fewer rows than this and a column scored on its own complete rows gets NA.
pairwise_minimum_rows <- 3L

# na_action = "pairwise": columns without missing values in data$rows take
# the fast path together; each other column is scored on the rows where it
# and y are both finite (columns missing the same rows together), as
# cor(use = "pairwise.complete.obs") does. Returns list(scores, n_obs, rows),
# `rows` one row vector per column.
score_pairwise <- function(data, settings, threads) {
  X <- data$X
  p <- ncol(X)
  all_rows <- if (is.null(data$rows)) seq_len(nrow(X)) else data$rows
  column_rows <- rep(list(all_rows), p)
  for (j in data$na_columns) column_rows[[j]] <- all_rows[is.finite(X[all_rows, j])]
  n_obs <- lengths(column_rows)
  scores <- rep(NA_real_, p)
  regular <- setdiff(seq_len(p), data$na_columns)
  if (length(regular) > 0L) {
    scores[regular] <- score_matrix(X, data$y, settings, threads, rows = data$rows,
                                    columns = regular)
  }
  too_few <- data$na_columns[n_obs[data$na_columns] < pairwise_minimum_rows]
  for (group in row_groups(column_rows[setdiff(data$na_columns, too_few)])) {
    columns <- setdiff(data$na_columns, too_few)[group$columns]
    scores[columns] <- score_matrix(X, data$y, settings, threads, rows = group$rows,
                                    columns = columns)
  }
  if (length(too_few) > 0L) {
    message(structure(
      class = c("velqor_message_too_few", "message", "condition"),
      list(
        message = sprintf(
          "%d column%s had fewer than %d rows with finite values alongside y; %s scored NA and ranked last.\n",
          length(too_few), plural(length(too_few)), pairwise_minimum_rows,
          if (length(too_few) == 1L) "it is" else "they are"
        ),
        call = NULL, columns = data$names[too_few]
      )
    ))
  }
  list(scores = scores, n_obs = n_obs, rows = column_rows)
}

# Below this many rows, a warning gives the score independent data typically
# reach, as a yardstick for the scores.
small_n <- 10L
small_n_permutations <- 30L

warn_small_n <- function(data, settings, threads, call) {
  rows <- if (is.null(data$rows)) seq_len(nrow(data$X)) else data$rows
  n_obs <- length(rows)
  if (n_obs >= small_n || n_obs < 2L) return(invisible())
  y <- data$y[rows]
  x <- if (settings$transform == "rank") seq_len(n_obs) / n_obs else data$X[rows, 1L]
  if (!all(is.finite(x))) x <- seq_len(n_obs) / n_obs
  typical <- mean(permuted_scores(matrix(x), y, draw_permutations(n_obs, small_n_permutations, 1L),
                                  settings, threads))
  warning(warningCondition(
    sprintf(
      "Only %d observations: even independent data score about %.3g here (the mean score of %d permutations), so read the scores with care.",
      n_obs, typical, small_n_permutations
    ),
    class = c("velqor_warning_small_n", "velqor_warning"), call = call
  ))
}

abort_missing_y <- function(call) {
  velqor_abort("y is missing: give the response, one value per row of X.", "input", "y",
               call = call)
}

`%||%` <- function(a, b) if (is.null(a)) b else a
