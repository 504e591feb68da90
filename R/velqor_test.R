#' Permutation test of independence with the Velqor score
#'
#' Tests whether two numeric vectors are independent: scores `x` against `y`
#' and compares the score with the scores of `n_perm` random permutations.
#'
#' @details
#' The permutation p-value is `(1 + k) / (1 + n_perm)`, where `k` counts the
#' permuted scores at least as large as the observed score (within a
#' tolerance relative to the score, since sums in another order may differ
#' in the last bits); its smallest possible value is `1 / (1 + n_perm)`.
#' With `p_method = "fit"` (the default) a score that fewer than 10 permuted
#' scores reach gets a p-value from a tail fitted to the permuted scores,
#' which can go below that bound; see the section on p-values in
#' [velqor_screen()] for the fit and how accurate it is. A constant `x` (or
#' `y`) carries no information: every permuted score equals the observed one
#' and the p-value is 1.
#'
#' Under the default `transform = "rank"` the null distribution is the same
#' for every `x` without ties (it depends only on `n`, the ties of `y` and
#' the settings), and an `x` with ties shares the null of its tie pattern.
#' Nulls are kept for the session, so further tests at the same size and
#' seed cost one score each. Under `"unit"` and `"none"` each test scores
#' `n_perm` permuted copies of `x`.
#'
#' The permuted copies form one matrix that is scored in blocks of columns,
#' like [velqor_scores()], through the \pkg{future} framework (see
#' [velqor-parallel]). All permutations are drawn in your R session before
#' any scoring, so with the same `seed` the p-value is the same whatever the
#' plan and the number of threads.
#'
#' @param x,y Numeric vectors of the same length (at least 2).
#' @param n_perm The number of permutations, a whole number of at least 1.
#' @param ... Must be empty: the settings after it are named in full.
#' @inheritParams velqor_scores
#' @param na_action What to do with missing or non-finite values: `"fail"`
#'   (stop with an error) or `"omit"` (drop those observations, with a
#'   message); with one predictor `"pairwise"` is the same as `"omit"`.
#' @param p_method `"fit"` (the default) for a tail fit beyond the reach of
#'   the permutations, or `"permutation"` for the plain permutation p-value.
#' @param seed `NULL` to take the seed from the current random number stream
#'   (one draw, so [set.seed()] repeats the test), or a whole number passed
#'   to [set.seed()] first; with a seed, the caller's random number stream is
#'   left untouched.
#'
#' @return An object of class `htest`: a list with `statistic` (the observed
#'   score), `parameter` (`n_perm`), `p.value`, `alternative`, `method`,
#'   `data.name`, `permuted` (the `n_perm` permuted scores, sorted),
#'   `p_method` and `transform`.
#'
#' @seealso [velqor-parallel] for parallel runs, [velqor_scores()],
#'   [velqor_screen()] (whose `n_perm` argument gives every column a p-value
#'   from the same shared nulls).
#' @examples
#' velqor_test(mpg ~ wt, data = mtcars, seed = 1)
#' velqor_test(Ozone ~ Wind, data = airquality, na_action = "omit", seed = 1)
#'
#' set.seed(1)
#' x <- runif(60, 0, 100)
#' velqor_test(x, 50 + 20 * sin(x / 10) + rnorm(60, sd = 5), seed = 1)
#' velqor_test(x, runif(60), seed = 1)
#'
#' \donttest{
#' # The permutations run in parallel under a future plan, here two local
#' # workers; the p-value is the same as in one process.
#' old_plan <- future::plan(future::multisession, workers = 2)
#' velqor_test(x, 50 + 20 * sin(x / 10) + rnorm(60, sd = 5), seed = 1,
#'             transform = "unit")
#' future::plan(old_plan)
#' }
#' @export
velqor_test <- function(x, ...) {
  UseMethod("velqor_test")
}

#' @rdname velqor_test
#' @export
velqor_test.default <- function(x, y, n_perm = 999, ..., normalize = TRUE,
                                absolute_kappa = FALSE, ridge = 0,
                                na_action = c("fail", "omit", "pairwise"),
                                transform = c("rank", "unit", "none"),
                                p_method = c("fit", "permutation"), seed = NULL,
                                threads = NULL) {
  call <- generic_call("velqor_test")
  if (missing(y)) {
    velqor_abort("y is missing: give the response, one value per value of x.", "input", "y",
                 call = call)
  }
  check_dots_empty(call, names(formals(sys.function())), ...)
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  test_pair(x, y, data_name, n_perm, normalize, absolute_kappa, ridge, na_action, transform,
            p_method, seed, threads, call)
}

#' @rdname velqor_test
#' @param formula A formula `y ~ x` with one variable on each side.
#' @param data For the formula method, a data frame holding the two
#'   variables; if omitted they are taken from the formula's environment.
#' @export
velqor_test.formula <- function(formula, data = NULL, n_perm = 999, ..., normalize = TRUE,
                                absolute_kappa = FALSE, ridge = 0,
                                na_action = c("fail", "omit", "pairwise"),
                                transform = c("rank", "unit", "none"),
                                p_method = c("fit", "permutation"), seed = NULL,
                                threads = NULL) {
  call <- generic_call("velqor_test")
  check_dots_empty(call, names(formals(sys.function())), ...)
  model <- formula_data(formula, data, call)
  if (ncol(model$X) != 1L) {
    velqor_abort(
      sprintf("The formula must have one variable on the right, not %d: y ~ x.",
              ncol(model$X)),
      "argument", "formula", call = call
    )
  }
  y_name <- model$y_name %||% deparse1(formula[[2L]])
  data_name <- paste(colnames(model$X), "and", y_name)
  test_pair(model$X[[1L]], model$y, data_name, n_perm, normalize, absolute_kappa, ridge,
            na_action, transform, p_method, seed, threads, call)
}

test_pair <- function(x, y, data_name, n_perm, normalize, absolute_kappa, ridge, na_action,
                      transform, p_method, seed, threads, call) {
  settings <- check_settings(normalize, absolute_kappa, ridge, transform, call)
  threads <- check_threads(threads, call)
  na_action <- check_na_action(na_action, call)
  p_method <- check_p_method(p_method, call)
  seed <- check_seed(seed, call)
  x <- check_test_vector(x, "x", call)
  y <- check_test_vector(y, "y", call)
  if (length(x) != length(y)) {
    velqor_abort(sprintf("x and y must have the same length, not %d and %d.", length(x),
                         length(y)), "dimension", "y", call = call)
  }
  n_perm <- check_n_perm(n_perm, minimum = 1, call)
  x_finite <- is.finite(x)
  y_finite <- is.finite(y)
  if (na_action == "fail") {
    for (name in c("x", "y")) {
      finite <- if (name == "x") x_finite else y_finite
      if (!all(finite)) {
        velqor_abort(
          sprintf(
            "%s holds %d missing or non-finite value(s) (NA, NaN or Inf); remove them or use na_action = \"omit\".",
            name, sum(!finite)
          ),
          "missing", name, call = call
        )
      }
    }
  } else if (!all(x_finite & y_finite)) {
    # With one predictor, "pairwise" and "omit" drop the same rows.
    keep <- x_finite & y_finite
    velqor_inform_dropped(sum(!keep), length(keep))
    if (sum(keep) < 2L) {
      velqor_abort(
        sprintf("Only %d observation(s) left after dropping those with missing or non-finite values; at least two are needed.",
                sum(keep)),
        "dimension", "x", call = call
      )
    }
    x <- x[keep]
    y <- y[keep]
  }
  # The score takes cos(x - y), which overflows to NaN for such values.
  if (settings$transform != "rank" && max(abs(x)) + max(abs(y)) > .Machine$double.xmax) {
    velqor_abort(
      "x and y hold values so large that their difference overflows; rescale them or use transform = \"rank\".",
      "input", "x", call = call
    )
  }

  data <- list(X = matrix(x), y = y, rows = NULL, names = "x", y_name = "y",
               pairwise = FALSE)
  check_raw_values(data, settings$transform, call)
  observed <- score_matrix(data$X, y, settings, threads, progress = FALSE)
  warn_small_n(data, settings, threads, call)
  seed <- resolve_seed(seed)
  null <- pair_null(x, y, settings, threads, n_perm, seed)
  structure(
    list(
      statistic = c(score = observed),
      parameter = c(n_perm = n_perm),
      p.value = null_pvalues(observed, null, p_method),
      alternative = "x and y are dependent",
      method = sprintf("Permutation test of independence with the Velqor score (transform %s, %s p-value)",
                       settings$transform,
                       if (p_method == "fit") "tail-fitted" else "permutation"),
      data.name = data_name,
      permuted = null$scores,
      p_method = p_method,
      transform = settings$transform
    ),
    class = "htest"
  )
}

# The null of one pair: under "rank" the shared null of x's tie pattern,
# else the scores of permuted copies of x.
pair_null <- function(x, y, settings, threads, n_perm, seed) {
  if (settings$transform == "rank") {
    return(rank_null(sorted_ranks(x), sorted_ranks(y), settings, threads, n_perm, seed))
  }
  new_null(permuted_scores(matrix(x), y, draw_permutations(length(x), n_perm, seed), settings,
                           threads))
}

check_test_vector <- function(value, name, call) {
  one_column <- is.null(dim(value)) || (is.matrix(value) && ncol(value) == 1L)
  if (!(is.numeric(value) || is.logical(value)) || !one_column) {
    velqor_abort(sprintf("%s must be a numeric vector, not %s.%s", name, describe_class(value),
                         conversion_advice(value, name)),
                 "input", name, call = call)
  }
  value <- as.double(value)
  if (length(value) < 2L) {
    velqor_abort(sprintf("%s must hold at least two observations.", name), "dimension", name,
                 call = call)
  }
  value
}
