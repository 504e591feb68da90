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
#' With `n_perm > 0` every column gets a p-value for the null hypothesis that
#' it is independent of `y`, and a q-value from
#' `stats::p.adjust(method = "BH")` over all columns. The element
#' `p_sources` (and the column `p_source` of [as.data.frame()]) says how
#' each p-value was obtained, and print counts them:
#' \describe{
#'   \item{`"permutation"`}{from permutations of the column (or of its tie
#'     pattern): exact, as [velqor_test()] gives it;}
#'   \item{`"table"`}{from the null shipped with the package for columns
#'     without ties (see [velqor_test()]);}
#'   \item{`"approximate"`}{from the first stage described below, not
#'     refined.}
#' }
#'
#' Under `transform = "rank"` the scorer sees only ranks, so every column
#' without ties has the same null, which depends only on `n`, on the ties of
#' `y` and on the settings: one null serves them all. A column with ties has
#' the null of its tie pattern, shared by every column with that pattern or
#' its reverse (a reversed column scores the same, so it gets the same
#' p-value). Under `"unit"` and `"none"` each column has a null of its own.
#' Under `na_action = "pairwise"` each column is tested on its own rows.
#'
#' When these nulls are few (the patterns, or under `"unit"` and `"none"`
#' the columns, times `n_perm` at most 10,000 scores or twice the number of
#' columns), each is permuted `n_perm` times. Otherwise, as with thousands
#' of genotype, count or Likert columns, the p-values take two stages:
#' \enumerate{
#'   \item Approximate, for every column. The null's location and scale come
#'     from 20 permutations of each column or tie pattern when they are few
#'     (at most 50 to 200, by the number of columns), or else from a regression
#'     of the mean and log standard deviation of permuted scores on features
#'     of the columns, fitted to a sample of them. Under `"rank"` the
#'     features are tie statistics (the shares of pairs and triples tied,
#'     the number of distinct values, the largest share), fitted to 30
#'     permutations of each of a sample of the patterns (1,000 to 4,000
#'     scores in all); under `"unit"` and `"none"` they are moments of the
#'     values scaled to \[0, 1\] (spread, ties, skewness, distance of the
#'     mean from the middle, mean cosine; under `"none"` also the circular
#'     moments of the raw values), fitted to 100 permutations of each of 40
#'     columns (4,000 scores). The shape comes from these permuted scores,
#'     standardized (each sampled column by the regression fitted without
#'     it, so that the shape carries the regression's error) and pooled,
#'     with an exponential tail beyond them: the nulls differ in location
#'     and scale much more than in shape. Pooling follows the mix of the
#'     screen's columns, so the share of approximate p-values below a level
#'     matches the level over the screen's null columns.
#'   \item Refined by permutation, for the columns where the approximate
#'     p-value could matter: below 0.001, and with `fdr` also those whose
#'     q-value is at most twice `fdr`. Each is permuted in batches of 49, 50,
#'     100, 200, ... up to `n_perm` in all, and stops once 10 permuted scores
#'     reach its own (the sequential p-value of Besag and Clifford), so that
#'     columns that turn out null cost few permutations. Where fewer than 10
#'     permuted scores reach it after all `n_perm` permutations, the p-value
#'     (with `p_method = "fit"`) is the tail fit of its own permuted scores
#'     described below, so that such a p-value is the one [velqor_test()]
#'     gives with the same `seed` and `n_perm`. A column stops early, with
#'     the pooled shape's tail at its score standardized by its own permuted
#'     scores as its p-value, where that tail says all of `n_perm` would
#'     leave fewer than 5 reaching scores (after 199 permutations; after 99
#'     where none has reached it and the tail is below
#'     `0.01 / (n_perm + 1)`): permuting every column of the far tail
#'     `n_perm` times would cost several screens.
#' }
#' So `n_perm` is the most permutations any one null receives. Under
#' `"rank"`, screens with `n_perm = 999` of 2,000 Poisson, sequencing-like
#' count or mixed columns at n = 300 took 1.8 to 2.3 times the screen
#' without p-values, and of 20,000 genotype columns at n = 500 1.4 times
#' (`bench/pvalue-speed.R` in the sources). Under `"unit"` and `"none"`
#' stage 1 costs 4,000 scores however many columns there are (two
#' screens' worth for 2,000 columns, a tenth of one for 40,000). The
#' approximate p-values are calibrated over a screen, not exact for each
#' column: on null screens of 4,000 binary, genotype, Poisson, count, Likert
#' or rounded columns at n = 200, 4.4% to 6.0% of the p-values were at
#' most 0.05 and at most 0.1% at most 0.001 (`bench/pvalue-calibration.R`);
#' under `"unit"` and `"none"`, with 2,000 columns, 4.2% to 6.3% were at
#' most 0.05 and 0.8% to 1.7% at most 0.01. A single column's approximate
#' p-value may be several times off in the far tail, which is why those
#' below 0.001 are always refined; ask [velqor_test()] for an exact one.
#' Refined p-values in the far tail mostly rest on the pooled shape, at the
#' score standardized by the mean and log sd of the column's own permuted
#' scores, each averaged with stage 1's by their precisions: against
#' 100,000-permutation references at n = 200 (`bench/pvalue-accuracy.R`, 20
#' repeats, `n_perm = 999`), for six tied column types that take two stages,
#' they were 1.4 to 3.6 times the reference at 1e-3 in the median and 1.2 to
#' 6.7 times at 1e-4, so on the large side. Genotype and Poisson(3) columns
#' are within the factor of 2 we aim at; sparse counts (Poisson(0.5)) are at
#' 1e-3 but not at 1e-4 (3.2 times), rounded values at neither (2.1 and 3.0
#' times) and 5-level Likert items far from it (3.6 and 6.7 times). For
#' these three the reference p-values were taken from 900,000 further
#' permutations at the same scores, which put them 1.2 to 1.6 times lower at
#' 1e-4 than the 100,000 had; a 100,000-permutation p-value at 1e-4 is
#' itself uncertain by about a third. The pooled shape's
#' tail is fitted to about a thousand pooled scores whose standardization by
#' the regression widens it; most nulls' far tails are heavier than an
#' exponential tail fitted at their 90% point, which offsets that, but a
#' Likert item's is not, so its p-values stay too large. Nulls permuted in
#' full (the other four types) take the tail fit described below. Where
#' p-values near 1e-3 or below decide, ask [velqor_test()] with
#' `n_perm = 9999` for the columns concerned. The stage decisions, like the
#' permutations, depend on the seed only.
#'
#' With `p_method = "fit"`, columns without ties (and `y` without ties)
#' under the default settings take the shipped table (source `"table"`);
#' with `p_method = "permutation"` they share one permuted null instead.
#'
#' A tail fit alone (`p_method = "fit"` for nulls permuted in full): where
#' fewer than 10 permuted scores reach the observed one, the p-value comes
#' from an exponential tail fitted to the largest 10% of the permuted scores,
#' with its scale at a one-sided 84% upper confidence bound, capped at the
#' permutation p-value at 10 such scores, so a higher score never gets a
#' larger p-value. Against the references above, fits to 999 permutations
#' were 1.3 to 1.6 times the true value at 1e-3 in the median and 1.1 to 2.0
#' times at 1e-4 (before, with a 99% bound: 2.2 to 5 times). With
#' `p_method = "permutation"` every p-value that permutation gives is the
#' plain count `(1 + k) / (1 + n_perm)` (for a refined column, over the
#' permutations it received), which cannot go below `1 / (n_perm + 1)`.
#'
#' With `na_action = "pairwise"`, columns scored on different numbers of rows
#' are ranked by p-value (ties by standardized score) when the screen has
#' p-values, and otherwise by `n` times the score standardized by the mean
#' and standard deviation of its null for tie-free columns at that column's
#' `n`: raw scores of different `n` are not comparable, since the null score
#' shrinks about as 1 / n. Print says what the ranking uses.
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
#'   none, or a whole number such as 999: the most permutations any one null
#'   receives (see the p-value section). A warning says when it is so small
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
#'       `fdr`, the kept columns first; see `ranked_by`);}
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
#'     \item{`p_sources`}{with `n_perm > 0`, how each p-value was obtained:
#'       `"permutation"`, `"table"` or `"approximate"`, named, in column
#'       order;}
#'     \item{`n_perm`, `p_method`, `seed`, `fdr`}{with `n_perm > 0`, how the
#'       p-values were computed and the seed used;}
#'     \item{`ranked_by`}{what the ranking uses: `"score"`, or under
#'       `na_action = "pairwise"` with columns on different numbers of rows,
#'       `"p-value"` or `"standardized score"`;}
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
        "X must be a numeric matrix, a data frame of numeric columns or a formula, not %s.%s",
        describe_class(X), single_vector_advice(X, call)
      ),
      "input", "X", call = call
    )
  }
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_y(call)
  settings <- velqor_settings(call, "screen")
  screen_of_input(list(X = X, y = y, y_name = "y"), settings, call)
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
  settings <- velqor_settings(call, "screen")
  screen_of_input(list(X = model$X, y = model$y, y_name = model$y_name %||% "y"), settings, call)
}

# The call of the method that calls this, shown under the generic's name.
# Methods take it first thing: as a lazy argument it would be evaluated
# deeper down the stack and pick up the wrong call.
generic_call <- function(generic) {
  call <- sys.call(-1L)
  call[[1L]] <- as.name(generic)
  call
}
