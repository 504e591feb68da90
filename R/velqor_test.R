#' Permutation test of independence with the Velqor score
#'
#' Tests whether two numeric vectors are independent: scores `x` against `y`,
#' then scores `n_perm` random permutations of `x` against `y`, and reports
#' how often a permuted score is at least as large as the observed one.
#'
#' @details
#' The p-value is `(1 + k) / (1 + n_perm)`, where `k` counts the permuted
#' scores at least as large as the observed score, so it is never 0; the
#' smallest possible value is `1 / (1 + n_perm)`. A constant `x` (or `y`)
#' carries no information: every permuted score equals the observed one and
#' the p-value is 1.
#'
#' The score reads values as angles, so the test has most power when `x` and
#' `y` lie between about 0 and 3; see [Velqor-package].
#'
#' The permuted copies of `x` form one matrix that is scored in blocks of
#' columns, like [velqor_scores()], through the \pkg{future} framework: they
#' run in parallel under whatever plan you set (see [velqor-parallel] for
#' plans from two local cores to a cluster). All permutations are drawn in
#' your R session before any scoring, so with the same `seed` the p-value is
#' the same whatever the plan.
#'
#' @param x,y Numeric vectors of the same length (at least 2), without
#'   missing or non-finite values.
#' @param n_perm The number of permutations, a whole number of at least 1.
#' @inheritParams velqor_scores
#' @param seed `NULL` to draw the permutations from the current random number
#'   stream, or a number passed to [set.seed()] first; with a seed, the
#'   caller's random number stream is left untouched.
#'
#' @return An object of class `htest`: a list with `statistic` (the observed
#'   score), `parameter` (`n_perm`), `p.value`, `alternative`, `method`,
#'   `data.name`, and `permuted`, the `n_perm` scores of the permuted copies.
#'
#' @seealso [velqor-parallel] for parallel runs, [velqor_scores()],
#'   [velqor_screen()] (whose `n_perm` argument gives each kept predictor a
#'   permutation p-value).
#' @examples
#' set.seed(1)
#' x <- runif(60, 0, 3)
#' velqor_test(x, 1.5 + sin(2 * x) + rnorm(60, sd = 0.2), n_perm = 199, seed = 1)
#' velqor_test(x, runif(60, 0, 3), n_perm = 199, seed = 1)
#'
#' \donttest{
#' # The permutations run in parallel under a future plan, here two local
#' # workers; the p-value is the same as in one process.
#' old_plan <- future::plan(future::multisession, workers = 2)
#' velqor_test(x, 1.5 + sin(2 * x) + rnorm(60, sd = 0.2), n_perm = 199, seed = 1)
#' future::plan(old_plan)
#' }
#' @export
velqor_test <- function(x, y, n_perm = 999, normalize = TRUE, absolute_kappa = FALSE,
                        ridge = 0, seed = NULL, transform = c("rank", "unit", "none"),
                        threads = NULL) {
  call <- sys.call()
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  settings <- check_settings(normalize, absolute_kappa, ridge, transform, call)
  threads <- check_threads(threads, call)
  x <- check_test_vector(x, "x", call)
  y <- check_test_vector(y, "y", call)
  if (length(x) != length(y)) {
    velqor_abort(sprintf("x and y must have the same length, not %d and %d.", length(x),
                         length(y)), "dimension", "y", call = call)
  }
  # The score takes cos(x - y), which overflows to NaN for such values.
  if (max(abs(x)) + max(abs(y)) > .Machine$double.xmax) {
    velqor_abort(
      "x and y hold values so large that their difference overflows; rescale them (the score reads values as angles, best between 0 and about 3).",
      "input", "x", call = call
    )
  }
  check_n_perm(n_perm, minimum = 1, call)
  if (!is.null(seed) && (!is.numeric(seed) || length(seed) != 1L || !is.finite(seed))) {
    velqor_abort("seed must be NULL or a single number.", "argument", "seed", call = call)
  }

  X <- matrix(x)
  observed <- score_matrix(X, y, settings, threads, progress = FALSE)
  permuted <- permuted_scores(X, y, draw_permutations(length(x), n_perm, seed), settings,
                              threads)
  structure(
    list(
      statistic = c(score = observed),
      parameter = c(n_perm = n_perm),
      p.value = count_pvalues(observed, permuted),
      alternative = "x and y are dependent",
      method = "Permutation test of independence with the Velqor score",
      data.name = data_name,
      permuted = as.vector(permuted)
    ),
    class = "htest"
  )
}

check_test_vector <- function(value, name, call) {
  one_column <- is.null(dim(value)) || (is.matrix(value) && ncol(value) == 1L)
  if (!(is.numeric(value) || is.logical(value)) || !one_column) {
    velqor_abort(sprintf("%s must be a numeric vector, not %s.", name, describe_class(value)),
                 "input", name, call = call)
  }
  value <- as.double(value)
  if (length(value) < 2L) {
    velqor_abort(sprintf("%s must hold at least two observations.", name), "dimension", name,
                 call = call)
  }
  if (!all(is.finite(value))) {
    velqor_abort(sprintf("%s holds missing or non-finite values (NA, NaN or Inf).", name),
                 "missing", name, call = call)
  }
  value
}
