#' Screen predictors: rank them by score and keep the best
#'
#' Sure-independence-style screening: scores every column of `X` against `y`
#' with [velqor_scores()], ranks the columns from the highest score down and
#' keeps the top `d`.
#'
#' @details
#' The default `d = floor(n / log(n))`, where `n` is the number of
#' observations scored (after any dropped by `na_action = "omit"`), is the
#' usual choice for sure independence screening; it is capped at the number
#' of columns. A larger `d` is capped the same way.
#'
#' Ranks are distinct: equal scores are ranked in column order. A screen only
#' compares columns with each other, so it works best when all columns are on
#' a similar scale, ideally between about 0 and 3 (rescale them, for example
#' to \[0, 1\], if not): independent columns on one scale score higher than
#' on another. It keeps high scores only, so a relation that scores negative
#' (a decreasing one in centred data, for example) ends up at the bottom
#' unless `absolute_kappa = TRUE`. See [Velqor-package] for the relations and
#' scales the score detects.
#'
#' The three methods give identical results for the same data: a matrix, a
#' data frame, or a formula `y ~ x1 + x2` or `y ~ .` with `data`, where each
#' term on the right-hand side must be a single variable (interactions are
#' not formed) and the response is `y`.
#'
#' @param X A numeric matrix or a data frame of numeric, integer or logical
#'   columns, with observations in rows and one predictor per column.
#' @param y The response: a numeric vector with one value per row of `X`.
#' @param data For the formula method, a data frame holding the variables of
#'   the formula; if omitted they are taken from the formula's environment.
#' @param d The number of predictors to keep: `NULL` for the default
#'   `floor(n / log(n))`, or a whole number of at least 1.
#' @inheritParams velqor_scores
#' @param n_perm With `n_perm > 0`, each kept predictor also gets a permutation
#'   p-value from `n_perm` permutations of the observations, the same for all
#'   columns (see [velqor_test()]; call [set.seed()] first to repeat them).
#' @param ... Arguments passed on to the methods; unknown arguments are an
#'   error.
#'
#' @return An object of class `velqor_screen`, a list with elements
#'   \describe{
#'     \item{`scores`}{the named scores, in the column order of `X`;}
#'     \item{`ranking`}{column indices from the highest score down;}
#'     \item{`selected`}{the names of the kept predictors, best first;}
#'     \item{`d`, `d_default`}{the number kept and whether it is the default;}
#'     \item{`n_obs`, `n_dropped`}{observations scored and dropped;}
#'     \item{`settings`}{`normalize`, `absolute_kappa` and `ridge`;}
#'     \item{`p_values`, `n_perm`}{with `n_perm > 0`, the permutation p-values
#'       of the kept predictors, named, best first, and their number of
#'       permutations;}
#'     \item{`call`}{the call.}
#'   }
#'   It has methods for [print()], [summary()], [plot()][plot.velqor_screen]
#'   and [as.data.frame()][as.data.frame.velqor_screen].
#'
#' @seealso [velqor_scores()], [plot.velqor_screen()],
#'   [as.data.frame.velqor_screen()].
#' @examples
#' set.seed(1)
#' n <- 150
#' X <- matrix(runif(n * 40, 0, 3), n, 40,
#'             dimnames = list(NULL, paste0("x", 1:40)))
#' y <- X[, "x3"] + sin(2 * X[, "x7"]) + rnorm(n, sd = 0.2)
#'
#' screen <- velqor_screen(X, y, d = 5)
#' screen
#' summary(screen)
#' head(as.data.frame(screen))
#' plot(screen)
#'
#' # The same screen from a data frame and from a formula.
#' df <- data.frame(y = y, X)
#' identical(velqor_screen(y ~ ., data = df, d = 5)$selected, screen$selected)
#' @export
velqor_screen <- function(X, ...) {
  UseMethod("velqor_screen")
}

#' @rdname velqor_screen
#' @export
velqor_screen.matrix <- function(X, y, d = NULL, normalize = TRUE, absolute_kappa = FALSE,
                                 ridge = 0, na_action = c("fail", "omit", "pairwise"), n_perm = 0,
                                 transform = c("rank", "unit", "none"), threads = NULL, ...) {
  call <- generic_call()
  screen_data(X, y, d, normalize, absolute_kappa, ridge, na_action, call, n_perm, transform,
              threads, ...)
}

#' @rdname velqor_screen
#' @export
velqor_screen.data.frame <- function(X, y, d = NULL, normalize = TRUE, absolute_kappa = FALSE,
                                     ridge = 0, na_action = c("fail", "omit", "pairwise"), n_perm = 0,
                                 transform = c("rank", "unit", "none"), threads = NULL, ...) {
  call <- generic_call()
  screen_data(X, y, d, normalize, absolute_kappa, ridge, na_action, call, n_perm, transform,
              threads, ...)
}

#' @rdname velqor_screen
#' @param formula A formula `response ~ predictors`, for example `y ~ .`.
#' @export
velqor_screen.formula <- function(formula, data = NULL, d = NULL, normalize = TRUE,
                                  absolute_kappa = FALSE, ridge = 0,
                                  na_action = c("fail", "omit", "pairwise"), n_perm = 0,
                                  transform = c("rank", "unit", "none"), threads = NULL, ...) {
  call <- generic_call()
  model <- formula_data(formula, data, call)
  screen_data(model$X, model$y, d, normalize, absolute_kappa, ridge, na_action, call, n_perm,
              transform, threads, ...)
}

#' @export
velqor_screen.default <- function(X, ...) {
  call <- generic_call()
  velqor_abort(
    sprintf(
      "X must be a numeric matrix, a data frame of numeric columns or a formula, not %s.",
      describe_class(X)
    ),
    "input", "X", call = call
  )
}

# The call of the method that calls this, shown under the generic's name.
# Methods take it first thing: as a lazy argument it would be evaluated
# deeper down the stack and pick up the wrong call.
generic_call <- function() {
  call <- sys.call(-1L)
  call[[1L]] <- as.name("velqor_screen")
  call
}

screen_data <- function(X, y, d, normalize, absolute_kappa, ridge, na_action, call, n_perm = 0,
                        transform = "rank", threads = NULL, ...) {
  check_dots_empty(call, ...)
  n_perm <- check_n_perm(n_perm, minimum = 0, call)
  settings <- check_settings(normalize, absolute_kappa, ridge, transform, call)
  threads <- check_threads(threads, call)
  na_action <- check_na_action(na_action, call)
  d_default <- is.null(d)
  if (!d_default) check_d(d, call)

  data <- prepare_data(X, y, na_action, call)
  scores <- score_prepared(data, settings, threads)
  n_obs <- if (is.null(data$rows)) nrow(data$X) else length(data$rows)
  d <- if (d_default) floor(n_obs / log(n_obs)) else d
  screen <- new_velqor_screen(scores, d, d_default, n_obs, data$n_dropped, settings, call)
  if (n_perm > 0L) screen <- add_screen_pvalues(screen, data$X, data$y, n_perm, threads)
  screen
}

new_velqor_screen <- function(scores, d, d_default, n_obs, n_dropped, settings, call) {
  # order() is stable, so equal scores keep their column order; NaN goes last.
  ranking <- order(scores, decreasing = TRUE, na.last = TRUE, method = "radix")
  d <- as.integer(min(d, length(scores)))
  structure(
    list(
      scores = scores,
      ranking = ranking,
      selected = names(scores)[ranking[seq_len(d)]],
      d = d,
      d_default = d_default,
      n_obs = n_obs,
      n_dropped = n_dropped,
      settings = settings,
      call = call
    ),
    class = "velqor_screen"
  )
}

check_d <- function(d, call) {
  if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 1 || d != round(d)) {
    velqor_abort("d must be NULL or a single whole number of at least 1.", "argument", "d",
                 call = call)
  }
}

check_dots_empty <- function(call, ...) {
  if (...length() > 0L) {
    names <- names(list(...))
    shown <- if (is.null(names) || any(names == "")) "unnamed arguments" else
      paste(names, collapse = ", ")
    velqor_abort(sprintf("Unknown argument(s): %s.", shown), "argument", "...", call = call)
  }
}
