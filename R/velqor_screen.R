#' Screen predictors: rank them by score, keep the best, test them all
#'
#' Sure-independence-style screening: scores every column of `X` against `y`
#' with [velqor_scores()], ranks the columns from the highest score down and
#' keeps the top `d`; with `n_perm > 0` every column also gets a p-value and
#' a Benjamini-Hochberg q-value, and with `fdr` the screen keeps the columns
#' whose q-value is at most `fdr` instead.
#'
#' @details
#' The default `d = floor(n / log(n))`, where `n` is the number of
#' observations scored (after any dropped by `na_action = "omit"`), is the
#' usual choice for sure independence screening; it is capped at the number
#' of columns. A larger `d` is capped the same way.
#'
#' Ranks are distinct: equal scores are ranked in column order, and columns
#' scored `NA` (too few rows under `na_action = "pairwise"`) come last. A
#' column without a score is never kept: when fewer columns than `d` have a
#' score, the screen keeps those that do, and says so. Under
#' the default `transform = "rank"` the scores do not depend on the units of
#' the columns, so columns in different units compete fairly; see
#' [velqor_scores()] for the transforms and what the other settings do under
#' each.
#'
#' The methods give identical results for the same data: a matrix (of any
#' class, such as a table or `I(X)`), a data frame, or a formula `y ~ x1 + x2`
#' or `y ~ .` with `data`, where each term on the right-hand side must be a
#' single variable (interactions are not formed).
#'
#' @section p-values and q-values:
#' With `n_perm > 0` every column gets a permutation p-value for the null
#' hypothesis that it is independent of `y`, and a q-value from
#' `stats::p.adjust(method = "BH")` over all columns.
#'
#' Under `transform = "rank"` the scorer sees only ranks, and the ranks of a
#' column without ties are, under independence, a uniformly random
#' permutation: all such columns share one null distribution, which depends
#' only on `n`, on the ties of `y` and on the settings. So `n_perm`
#' permutations are scored once, whatever the number of columns, and a screen
#' of 20,000 columns with p-values costs about as much as one without plus
#' `n_perm` column scores. A column with ties gets the null of its tie
#' pattern (the sorted vector of its ranks), computed once for all columns
#' sharing the pattern or its reverse (a reversed column scores the same, so
#' it gets the same p-value); under `na_action = "pairwise"`, each column is
#' tested against the null for its own number of rows (and ties). Nulls are
#' kept for the rest of the session, so a second screen of data of the same
#' size, with the same seed, costs no permutations.
#'
#' Columns of counts or other coarse values have ties, and each distinct tie
#' pattern costs `n_perm` scores of its own; many such columns with
#' different patterns cost accordingly.
#'
#' Under `"unit"` and `"none"` the null depends on each column's values, so
#' every column is scored against its own `n_perm` permutations: the cost is
#' `n_perm` times that of the screen.
#'
#' A permutation p-value, `(1 + k) / (1 + n_perm)` with `k` the permuted
#' scores at least as large as the observed one, cannot go below
#' `1 / (n_perm + 1)`: among thousands of columns no q-value could then be
#' small. With `p_method = "fit"` (the default), where fewer than 10 permuted
#' scores reach the observed one, the p-value comes from an exponential tail
#' fitted to the largest 10% of the permuted scores (their mean excess over
#' the threshold hardly changes with the threshold), with its scale at a
#' one-sided 99% upper confidence bound. Checked against 50,000 permutations
#' at n = 50, 200 and 500 (`bench/null-tail.R` in the sources), fits to 999
#' permutations gave p-values, at true tail probabilities of 1e-3 and 1e-4,
#' of 2.2 to 5 times the true value in the median (most at n = 50 and 1e-4),
#' and none of 20 fits per setting gave under half of it: conservative, never
#' systematically smaller. (Gamma distributions matched to three moments
#' gave p-values 1.2 to 3.9 times too small at 1e-4, and matched to two
#' moments, 50 to 400 times too small.)
#' Far beyond the largest permuted scores the fit is an extrapolation: read
#' p-values below about 1e-6 as "far out in the tail" rather than as exact
#' values. Where 10 or more permuted scores reach the observed one, with
#' `p_method = "permutation"`, and with fewer than 199 permutations, the
#' p-value is the permutation one; a fitted p-value is never larger than the
#' permutation p-value at 10 such scores, so a higher score never gets a
#' larger p-value.
#'
#' For columns and `y` without ties under the default settings
#' (`transform = "rank"`, `normalize = TRUE`, `ridge = 0`) the null depends
#' on `n` alone, and the package ships it as a table (see [velqor_test()]
#' for how it was made); checked against fresh permutation runs, its
#' p-values were 0.82 to 1.33 times the permutation p-values from 0.1 down
#' to 1e-4, within the noise of the check. No p-value is smaller than the
#' smallest a permutation can give (`1 / n!` without ties), and print shows
#' p-values and q-values below 1e-6, the smallest checked, as `< 1e-06`.
#'
#' The permutations are drawn in the R session from `seed` before any
#' scoring, so the p-values depend on the seed only, not on the future plan
#' or the number of threads. Without a seed, one number is drawn from the
#' session's random number stream as the seed: call [set.seed()] first to
#' repeat a screen.
#'
#' @param X A numeric matrix or a data frame of numeric, integer or logical
#'   columns, with observations in rows and one predictor per column.
#' @param y The response: a numeric (or integer or logical) vector with one
#'   value per row of `X`. A one-column matrix or data frame, or a
#'   one-dimensional array such as [tapply()] returns, is accepted too.
#' @param data For the formula method, a data frame holding the variables of
#'   the formula; if omitted they are taken from the formula's environment.
#' @param d The number of predictors to keep: `NULL` for the default
#'   `floor(n / log(n))`, or a whole number of at least 1. Not with `fdr`.
#' @param ... Must be empty: the settings after it are named in full (a
#'   partial or misspelt name is an error naming the argument meant).
#' @inheritParams velqor_scores
#' @param n_perm The number of permutations for p-values: 0 (the default) for
#'   none, or a whole number such as 999. A warning says when it is so small
#'   that no p-value can reach 0.05.
#' @param fdr `NULL`, or a false discovery rate in (0, 1): keep the columns
#'   whose q-value is at most `fdr`, instead of the top `d`. Needs
#'   `n_perm > 0`.
#' @param p_method `"fit"` (the default) for a tail fit beyond the reach of
#'   the permutations, or `"permutation"` for plain permutation p-values.
#' @param seed `NULL` or a whole number passed to [set.seed()] before the
#'   permutations are drawn; the caller's random number stream is left as it
#'   was.
#'
#' @return An object of class `velqor_screen`, a list with elements
#'   \describe{
#'     \item{`scores`}{the named scores, in the column order of `X`;}
#'     \item{`ranking`}{column indices from the highest score down (under
#'       `fdr`, the kept columns first);}
#'     \item{`selected`}{the names of the kept predictors, best first;}
#'     \item{`d`, `d_asked`, `d_default`}{the number kept; the number asked
#'       for (capped at the number of columns), which is more than `d` only
#'       when fewer columns have a score; and whether it is the default;}
#'     \item{`n_obs`, `n_dropped`}{observations scored and dropped;}
#'     \item{`n_obs_columns`}{under `na_action = "pairwise"`, when they
#'       differ, the rows scored for each column;}
#'     \item{`transform`, `settings`}{the transform, and `normalize`,
#'       `absolute_kappa`, `ridge` and `transform`;}
#'     \item{`p_values`, `q_values`}{with `n_perm > 0`, the p-values and
#'       Benjamini-Hochberg q-values of every column, named, in column order;}
#'     \item{`n_perm`, `p_method`, `seed`, `fdr`}{with `n_perm > 0`, how the
#'       p-values were computed and the seed used;}
#'     \item{`call`}{the call.}
#'   }
#'   It has methods for [print()], [summary()], [plot()][plot.velqor_screen]
#'   and [as.data.frame()][as.data.frame.velqor_screen].
#'
#' @seealso [velqor_scores()], [velqor_test()], [plot.velqor_screen()],
#'   [as.data.frame.velqor_screen()].
#' @examples
#' set.seed(1)
#' n <- 150
#' X <- matrix(rlnorm(n * 40, 3), n, 40, dimnames = list(NULL, paste0("x", 1:40)))
#' y <- log(X[, "x3"]) + sin(log(X[, "x7"])) + rnorm(n, sd = 0.3)
#'
#' screen <- velqor_screen(X, y, d = 5)
#' screen
#' summary(screen)
#' plot(screen)
#'
#' # The same screen from a data frame and from a formula.
#' df <- data.frame(y = y, X)
#' identical(velqor_screen(y ~ ., data = df, d = 5)$selected, screen$selected)
#'
#' # p-values and q-values for every column from one shared null, and a
#' # screen that keeps the columns with q-values up to 0.05.
#' tested <- velqor_screen(X, y, n_perm = 999, seed = 1, fdr = 0.05)
#' tested
#' head(as.data.frame(tested))
#' @export
velqor_screen <- function(X, ...) {
  UseMethod("velqor_screen")
}

#' @rdname velqor_screen
#' @export
velqor_screen.default <- function(X, y, d = NULL, ..., normalize = TRUE, absolute_kappa = FALSE,
                                  ridge = 0, na_action = c("fail", "omit", "pairwise"),
                                  transform = c("rank", "unit", "none"), n_perm = 0, fdr = NULL,
                                  p_method = c("fit", "permutation"), seed = NULL,
                                  threads = NULL) {
  call <- generic_call("velqor_screen")
  # A matrix of any class (a table, I(X)) is screened like a plain one.
  if (!is.matrix(X) && !is.data.frame(X)) {
    velqor_abort(
      sprintf(
        "X must be a numeric matrix, a data frame of numeric columns or a formula, not %s.",
        describe_class(X)
      ),
      "input", "X", call = call
    )
  }
  if (missing(y)) abort_missing_y(call)
  check_dots_empty(call, names(formals(sys.function())), ...)
  screen_data(X, y, "y", d, normalize, absolute_kappa, ridge, na_action, transform, n_perm,
              fdr, p_method, seed, threads, call)
}

#' @rdname velqor_screen
#' @param formula A formula `response ~ predictors`, for example `y ~ .`.
#' @export
velqor_screen.formula <- function(formula, data = NULL, d = NULL, ..., normalize = TRUE,
                                  absolute_kappa = FALSE, ridge = 0,
                                  na_action = c("fail", "omit", "pairwise"),
                                  transform = c("rank", "unit", "none"), n_perm = 0, fdr = NULL,
                                  p_method = c("fit", "permutation"), seed = NULL,
                                  threads = NULL) {
  call <- generic_call("velqor_screen")
  check_dots_empty(call, names(formals(sys.function())), ...)
  model <- formula_data(formula, data, call)
  screen_data(model$X, model$y, model$y_name %||% "y", d, normalize, absolute_kappa, ridge,
              na_action, transform, n_perm, fdr, p_method, seed, threads, call)
}

# The call of the method that calls this, shown under the generic's name.
# Methods take it first thing: as a lazy argument it would be evaluated
# deeper down the stack and pick up the wrong call.
generic_call <- function(generic) {
  call <- sys.call(-1L)
  call[[1L]] <- as.name(generic)
  call
}

# `measure` turns X and y into scores and p-values (see measure_matrix()); a
# SummarizedExperiment has its own, which reads the assay in blocks of rows.
screen_data <- function(X, y, y_name, d, normalize, absolute_kappa, ridge, na_action,
                        transform, n_perm, fdr, p_method, seed, threads, call,
                        measure = measure_matrix) {
  settings <- check_settings(normalize, absolute_kappa, ridge, transform, call)
  threads <- check_threads(threads, call)
  na_action <- check_na_action(na_action, call)
  n_perm <- check_n_perm(n_perm, minimum = 0, call)
  fdr <- check_fdr(fdr, n_perm, call)
  p_method <- check_p_method(p_method, call)
  seed <- check_seed(seed, call)
  d_default <- is.null(d)
  if (!d_default) {
    check_d(d, call)
    if (!is.null(fdr)) {
      velqor_abort("Give d (keep the top d) or fdr (keep the q-values up to fdr), not both.",
                   "argument", "fdr", call = call)
    }
  }

  if (n_perm > 0L) seed <- resolve_seed(seed)
  measured <- measure(X, y, y_name, na_action, settings, threads, n_perm, seed, p_method,
                      constant_y = "error", call = call)
  scores <- measured$scores
  n_obs <- measured$n_obs

  tests <- NULL
  if (n_perm > 0L) {
    tests <- list(
      p_values = measured$p_values,
      q_values = stats::setNames(q_values(measured$p_values), names(scores)),
      n_perm = n_perm, p_method = p_method, seed = seed, fdr = fdr
    )
  }
  kept <- NULL
  if (!is.null(fdr)) {
    kept <- !is.na(tests$q_values) & tests$q_values <= fdr
    d <- sum(kept)
  } else if (d_default) {
    d <- floor(n_obs / log(n_obs))
  }
  n_obs_columns <- if (!is.null(measured$column_n_obs) && any(measured$column_n_obs != n_obs)) {
    stats::setNames(measured$column_n_obs, names(scores))
  }
  new_velqor_screen(scores, d, d_default, n_obs, measured$n_dropped, settings, call, tests, kept,
                    n_obs_columns)
}

# The scores of the columns of a matrix or data frame X against y, and their
# p-values with n_perm > 0: list(scores, p_values (named, NULL without
# n_perm), n_obs (rows scored), n_dropped, column_n_obs (rows scored per
# column when columns were scored on rows of their own, else NULL)).
measure_matrix <- function(X, y, y_name, na_action, settings, threads, n_perm, seed, p_method,
                           constant_y, call) {
  data <- prepare_data(X, y, na_action, call, y_name = y_name, constant_y = constant_y,
                       transform = settings$transform)
  check_raw_values(data, settings$transform, call)
  scored <- score_data(data, settings, threads)
  warn_small_n(data, settings, threads, call)
  p_values <- NULL
  if (n_perm > 0L) {
    p_values <- stats::setNames(
      data_pvalues(data, scored$scores, settings, threads, n_perm, seed, p_method),
      data$names
    )
  }
  list(scores = stats::setNames(scored$scores, data$names), p_values = p_values,
       n_obs = if (is.null(data$rows)) nrow(data$X) else length(data$rows),
       n_dropped = data$n_dropped, column_n_obs = scored$n_obs)
}

new_velqor_screen <- function(scores, d, d_default, n_obs, n_dropped, settings, call,
                              tests = NULL, kept = NULL, n_obs_columns = NULL) {
  # A column without a score (NA: too few rows under na_action = "pairwise")
  # is never kept, whatever d or fdr ask: d counts scored columns only.
  scored <- !is.na(scores)
  if (!is.null(kept)) kept <- kept & scored
  # order() is stable, so equal scores keep their column order; NA goes last.
  # Under fdr the kept columns come first, each part by score.
  ranking <- if (is.null(kept)) {
    order(scores, decreasing = TRUE, na.last = TRUE, method = "radix")
  } else {
    order(kept, scores, decreasing = TRUE, na.last = TRUE, method = "radix")
  }
  d_asked <- as.integer(min(d, length(scores)))
  d <- min(d_asked, sum(scored))
  structure(
    c(
      list(
        scores = scores,
        ranking = ranking,
        selected = names(scores)[ranking[seq_len(d)]],
        d = d,
        d_asked = d_asked,
        d_default = d_default,
        n_obs = n_obs,
        n_dropped = n_dropped,
        n_obs_columns = n_obs_columns,
        transform = settings$transform,
        settings = settings
      ),
      tests,
      list(call = call)
    ),
    class = "velqor_screen"
  )
}

check_d <- function(d, call, name = "d", or_tune = FALSE) {
  if (!is.numeric(d) || length(d) != 1L || !is.finite(d) || d < 1 || d != round(d)) {
    velqor_abort(sprintf("%s must be NULL%s or a single whole number of at least 1.", name,
                         if (or_tune) ", tune()" else ""),
                 "argument", name, call = call)
  }
}

# Unknown arguments are an error. Settings follow `...`, so they are matched
# by their full names only; the message points to the argument meant.
check_dots_empty <- function(call, formal_names, ...) {
  if (...length() == 0L) return(invisible())
  names <- names(list(...))
  if (is.null(names) || any(names == "")) {
    velqor_abort(
      "Unknown unnamed argument(s): settings such as normalize or n_perm must be named.",
      "argument", "...", call = call
    )
  }
  formal_names <- setdiff(formal_names, "...")
  hints <- vapply(names, function(name) {
    meant <- union(
      formal_names[gsub(".", "_", name, fixed = TRUE) == formal_names],
      formal_names[startsWith(formal_names, name)]
    )
    if (name == "n" && "d" %in% formal_names) {
      meant <- c("d (the number of predictors to keep)", meant)
    }
    if (length(meant) == 0L) return("")
    listed <- if (length(meant) == 1L) meant else
      paste(paste(meant[-length(meant)], collapse = ", "), "or", meant[[length(meant)]])
    sprintf(" (did you mean %s?)", listed)
  }, character(1))
  velqor_abort(
    sprintf(
      "Unknown argument(s): %s. Settings are matched by their full names only.",
      paste0(names, hints, collapse = ", ")
    ),
    "argument", "...", call = call
  )
}
