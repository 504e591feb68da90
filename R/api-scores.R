#' Score every predictor against a response
#'
#' Computes the Velqor dependence score between each column of `X` and `y`.
#' Higher scores mean stronger dependence; see [Velqor-package] for what the
#' score measures.
#'
#' @details
#' Integer and logical columns are converted to double before scoring.
#' Character, factor and other non-numeric columns are rejected with an error
#' naming the column; convert or drop them first.
#'
#' @section Transforms and units:
#' The score reads values through their cosines, so on raw values it would
#' measure their units as much as their dependence. By default
#' (`transform = "rank"`) `y` and each column are replaced by their midranks
#' `(rank - 1/2) / n` (average ranks for ties), on the rows scored, and the
#' score is averaged over both directions of each variable (see
#' [Velqor-package]). The scores then depend only on the order of the values,
#' and not on its direction: a change of units, a logarithm or any other
#' increasing transformation of a column or of `y` leaves them exactly as
#' they are, and a decreasing one (a sign change, a reciprocal, a 0/1 flag
#' coded 1/0) leaves them as they are up to rounding. Data in prices,
#' percentages or counts need no rescaling. Under independence all columns
#' without ties share one null distribution, which is what makes p-values for
#' whole screens cheap (see [velqor_screen()]).
#'
#' `transform = "unit"` scales `y` and each column to \[0, 1\] by
#' `(x - min(x)) / (max(x) - min(x))` (a constant column stays constant and
#' scores 0). It keeps the spacing of the values, so it can weigh a few
#' extreme values differently from ranks, but it is invariant only to changes
#' of units, location and sign, not to a logarithm; choose it when the distances
#' between values carry meaning that ranks would discard, and there are no
#' wild outliers (one outlier squeezes every other value towards one end).
#' `transform = "none"` scores the raw values, read as angles: only for data
#' already on a scale of about \[0, 3\] that should be read as is, or to
#' reproduce scores of versions before 0.2.0. It is the only transform under
#' which reversing a variable changes its score.
#'
#' @section What the other settings do under each transform:
#' * `normalize`: divides by the square root of the product of the
#'   self-scores of the column and of `y`. Under `"rank"` a column equal to
#'   `y`, or to any increasing or decreasing function of it, scores exactly 1
#'   (up to rounding). Under `"rank"` the self-scores depend only on `n` and
#'   on ties, so `normalize` mostly sets the scale; under `"unit"` and
#'   `"none"` it also makes columns with different spreads comparable.
#' * `absolute_kappa`: takes the local cosine term in absolute value. It
#'   matters only under `"none"`, where centred data make decreasing
#'   relations score negative. Under `"rank"` and `"unit"` the term is never
#'   below 0.16 (see [Velqor-package]), so it changes no score at all.
#' * `ridge`: with `normalize = TRUE`, a column whose self-score times the
#'   self-score of `y` is not above `ridge` scores 0. The default, 0, mutes
#'   exactly the constant columns. Under `"rank"` self-scores are fixed by
#'   `n` and the ties (about 0.0072 without ties at n = 120, 0.0005 for a
#'   binary column with 6 ones), so a small ridge mutes only heavily tied
#'   columns; under `"none"` it depends on the units.
#'
#' @section Classes (a factor y):
#' A factor `y` with K unordered levels is a response of classes. The score
#' of a column against it is the mean, over the K classes, of the column's
#' score against each class's 0/1 indicator (that class against the rest):
#' a class whose values differ from the others' in location, spread or shape
#' raises it. It does not depend on the order or the labels of the levels
#' (relabelled or reordered levels give identical scores and p-values). With
#' two classes under `"rank"` the two indicators are reflections of each
#' other, which score the same, so the score is the score against the 0/1
#' response, in either coding (up to rounding); `"unit"` and `"none"`, which
#' tell the codings apart, average them. The class score is on the scale of
#' the numeric score of a 0/1 response, and for three or more classes it is
#' not the score of any one numeric coding.
#'
#' Unused levels are dropped, with a message; a class with one observation
#' is a class; a missing value of `y` is a missing response (see "Missing
#' values"), and with one class left `y` is constant. Under `na_action =
#' "pairwise"` a column scored on rows that miss some classes averages over
#' the classes it has. A factor whose levels are numbers is scored as
#' classes too, with a message (`as.numeric(as.character(y))` scores the
#' numbers). A logical `y` is the 0/1 response, the same score as two
#' classes; text is refused, with `factor(y)` as the way to classes.
#'
#' An ordered factor is scored as its level codes 1, 2, ..., K: an ordinal
#' numeric response, whose score under `"rank"` does not change under any
#' increasing recoding of the levels, and which sees dependence in any
#' direction (not only a trend). To score its levels as unordered classes,
#' give `factor(y, ordered = FALSE)`.
#'
#' @section Missing values:
#' Observations holding `NA`, `NaN` or an infinite value are never scored
#' silently. With `na_action = "fail"` (the default) such a value stops the
#' call with an error naming `y` or the first offending column. With
#' `na_action = "omit"` the observations (rows) that are not finite in `y` or
#' in any column of `X` are dropped, and a message says how many. With
#' `na_action = "pairwise"` each column is scored on the rows where both it
#' and `y` are finite (as `cor(use = "pairwise.complete.obs")` does), with
#' ranks computed on those rows; the scores then carry an attribute `n_obs`,
#' the rows used per column. A column left with fewer than 3 such rows scores
#' `NA`, and one message says how many columns did.
#'
#' With fewer than 10 observations a warning gives the score that independent
#' data typically reach at that size (the mean score of 30 permutations), as
#' a yardstick: at n = 5 it is about 0.3.
#'
#' @section Errors:
#' Bad input raises an error of class `velqor_error` with a subclass naming
#' the kind of fault: `velqor_error_input` (non-numeric `X`, `y` or column,
#' missing `y`), `velqor_error_dimension` (lengths differ, fewer than two
#' observations, no columns), `velqor_error_missing` (non-finite values with
#' `na_action = "fail"`) and `velqor_error_argument` (a bad setting, or an
#' unknown argument). The condition's `argument` field names the argument at
#' fault and, where one column is at fault, its `column` field names the
#' column. Settings follow `...`, so they must be named in full: a partial or
#' misspelt name (`norm`, `na.action`) is an error that names the argument
#' meant.
#'
#' @param X A numeric matrix, or a data frame of numeric, integer or logical
#'   columns, with observations in rows and one predictor per column.
#' @param y A numeric (or integer or logical) vector with one value per row of
#'   `X`, or a factor (classes; see "Classes"). A one-column matrix or data frame, or a one-dimensional array such
#'   as [tapply()] returns, is accepted too; so is the name of a column of `X` (a
#'   data frame, or a matrix with column names), which is then taken out of
#'   `X` as the response: `velqor_scores(mtcars, "mpg")` scores the other
#'   columns against `mpg`. A right-censored survival response,
#'   `survival::Surv(time, status)`, is scored through its log-rank scores
#'   (see the section "Survival times").
#' @param ... Must be empty: the settings after it are named in full.
#' @param normalize If `TRUE`, each score is divided by the square root of the
#'   product of the self-scores of the column and of `y`, so that a column
#'   equal to `y` scores 1 (see the section on the settings under each
#'   transform).
#' @param absolute_kappa If `TRUE`, the local cosine term of the score is taken
#'   in absolute value, so that no relation scores negative. It matters only
#'   with `transform = "none"`.
#' @param ridge With `normalize = TRUE`, a column whose self-score times the
#'   self-score of `y` is not above `ridge` gets the score 0. The default, 0,
#'   sets exactly the constant columns to 0.
#' @param na_action What to do with missing or non-finite values: `"fail"`
#'   (stop with an error), `"omit"` (drop those observations) or
#'   `"pairwise"` (score each column on its own complete rows).
#' @param transform How `y` and each column are read before scoring:
#'   `"rank"` (the default: midranks, invariant to units and to any monotone
#'   transformation, increasing or decreasing), `"unit"` (scaled to
#'   \[0, 1\], invariant to changes of units and sign) or `"none"` (raw
#'   values, read as angles).
#' @param threads The number of native threads scoring the columns in this
#'   process, from 1 to 1024: `NULL` for the option `velqor.threads`, else
#'   the cores available. Fewer start when the work is small or the machine
#'   has fewer cores (see [velqor-parallel]); [velqor_threads()] tells the
#'   count and why. The scores do not depend on it.
#' @param anchors How many anchors each score is computed over (see "Large
#'   n"): `NULL` (the default) for all of them up to 5,000 rows and 200
#'   random ones above; a whole number of at least 2 for that many (all of
#'   them when it is `n` or more); `Inf` for the exact score at any `n`.
#' @param seed `NULL` or a whole number: the seed the anchors are drawn from
#'   (`NULL`: a fixed one, so that repeated calls agree). Only used when the
#'   scores are estimated from anchors.
#'
#' @section Large n:
#' The score sums, for each observation (an "anchor"), its terms with every
#' other observation, so it costs `O(n^2 log n)` per column: 0.4 s at
#' `n = 5,000`, 1.5 s at 10,000, 7 s at 20,000 and about 3 minutes at
#' 100,000 on one core. Above 5,000 rows the scores are by default estimated from
#' 200 anchors drawn at random (the same rows for every column), at a cost
#' of `200 / n` of the exact score's: about 0.9 s a column at
#' `n = 100,000`. The estimate of a column's unnormalized score is unbiased;
#' the normalized one is a ratio of such estimates on the same anchors, with
#' a bias of order `1 / anchors`. Each estimate comes with its standard error
#' (attribute `std_error`), from the spread of the anchors' terms (a sample
#' without replacement, by the delta method for the ratio): about 5% to 8%
#' of a strong relation's score and 2% of a null column's with 200 anchors,
#' shrinking as `1 / sqrt(anchors)`. The exact score lies within two standard
#' errors of the estimate for 95% to 97% of columns at `n` from 5,000 to
#' 20,000 (bench/large-n.R). A
#' message says when the scores are estimates; `anchors = Inf` gives the
#' exact ones, and a larger `anchors` smaller errors. Before a run expected
#' to take more than a minute, a message gives the estimate and how to make
#' it cheaper. Long columns listen: an interrupt ends a run within a fraction
#' of a second at any `n`, and the progress bar moves within a column.
#' Anchors are rows among those scored, drawn from `seed` and the number of
#' rows alone, so the results do not depend on the threads, the blocks or the
#' future plan. Memory stays proportional to `n` per thread at any size; the
#' ball counts are whole numbers, exact at any `n`, and the running sums of
#' cosine terms carry a relative rounding error below `n * 2^-53` (about
#' `1e-11` at `n = 100,000`), far below any standard error.
#'
#' @return A double vector with one score per column of `X`, named by
#'   `colnames(X)` (`V1`, `V2`, ... for columns without a name), with
#'   attribute `transform`, `n_obs` under `na_action = "pairwise"`, and for
#'   scores estimated from anchors `std_error` (one per column) and `anchors`
#'   (how many).
#'
#' @seealso [velqor_screen()] to rank the predictors, keep the best and give
#'   them p-values; [velqor_test()] to test one predictor.
#' @examples
#' # Data in natural units: no rescaling needed.
#' velqor_scores(Ozone ~ ., data = airquality, na_action = "omit")
#' velqor_scores(mpg ~ ., data = mtcars)
#'
#' # Units do not matter: a U-shape on [0, 100] scores the same in other
#' # units or on a log scale.
#' set.seed(1)
#' n <- 100
#' x <- runif(n, 1, 100)
#' y <- (x - 50)^2 + rnorm(n, sd = 200)
#' X <- cbind(x = x, noise = runif(n, 1, 100))
#' velqor_scores(X, y)
#' velqor_scores(cbind(x = log(x), noise = X[, "noise"] / 100), y / 1000)
#' # Nor does the direction: reversed, x scores the same.
#' velqor_scores(cbind(x = 100 - x, noise = X[, "noise"]), y)
#'
#' # The raw values, read as angles, give other scores.
#' velqor_scores(X, y, transform = "none")
#'
#' # Missing values: an error, dropped rows, or each column on its own rows.
#' X[5, "noise"] <- NA
#' try(velqor_scores(X, y))
#' velqor_scores(X, y, na_action = "omit")
#' velqor_scores(X, y, na_action = "pairwise")
#' @export
velqor_scores <- function(X, ...) {
  UseMethod("velqor_scores")
}

#' @rdname velqor_scores
#' @export
velqor_scores.default <- function(X, y, ..., normalize = TRUE, absolute_kappa = FALSE,
                                  ridge = 0, na_action = c("fail", "omit", "pairwise"),
                                  transform = c("rank", "unit", "none"), threads = NULL,
                                  anchors = NULL, seed = NULL) {
  call <- generic_call("velqor_scores")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_y(call)
  settings <- velqor_settings(
    "scores", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads,
    anchors = anchors, seed = seed
  )
  scores_of_input(response_of_input(X, y, call), settings, call)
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
                                  transform = c("rank", "unit", "none"), threads = NULL,
                                  anchors = NULL, seed = NULL) {
  call <- generic_call("velqor_scores")
  check_dots_empty(call, names(formals(sys.function())), ...)
  model <- formula_data(formula, data, call)
  settings <- velqor_settings(
    "scores", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads,
    anchors = anchors, seed = seed
  )
  scores_of_input(list(X = model$X, y = model$y, y_name = model$y_name %||% "y"), settings, call)
}

# The scores of input = list(X, y, y_name) under checked settings (see
# velqor_settings()), as velqor_scores() returns them.
scores_of_input <- function(input, settings, call) {
  scores_of_source(matrix_source(input, settings, call), settings, call)
}

abort_missing_y <- function(call) {
  velqor_abort("y is missing: give the response, one value per row of X.", "input", "y",
               call = call)
}
