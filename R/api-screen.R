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
#' `stats::p.adjust(method = "BH")` over all columns. A column's p-value is
#' the one [velqor_test()] gives it with the same `n_perm`, `p_method` and
#' `seed`: it depends on that column, `y`, the settings and the seed alone,
#' never on the other columns, the input's form (a matrix, a data frame, a
#' formula, a `SummarizedExperiment`, the recipe step or the mlr3 filter),
#' the blocks, the threads or the future plan. Nothing is fitted or pooled
#' across the columns of a screen.
#'
#' The element `p_sources` (and the column `p_source` of
#' [as.data.frame()]) says where each p-value came from, and print counts
#' them:
#' \describe{
#'   \item{`"table"`}{the null table shipped with the package, for columns
#'     and `y` without ties under the default settings (`transform =
#'     "rank"`, `normalize = TRUE`, `ridge = 0`; see [velqor_test()]);}
#'   \item{`"model"`}{the null model shipped with the package, under the
#'     default settings, for a tied column (counts, genotypes, binary,
#'     Likert or rounded values) against a `y` without ties, or a column
#'     without ties against a tied `y`: from 30 observations, with at least
#'     5 outside the largest tie group and no group above 99% of them. In
#'     null screens at n = 100, 200 and 500 its shares of p-values at or
#'     below 0.05, 0.01 and 0.001 were within 0.045-0.055, 0.008-0.012 and
#'     0.0006-0.0014 for every column type tried, and against runs of 10^6
#'     permutations its p-values were 0.9-1.34 times the truth at 1e-3 and
#'     0.68-1.64 times at 1e-4; beyond n = 500 it extrapolates along 1 / n
#'     and leans slightly small (up to 1.2 times the nominal share at 0.05
#'     at n = 1000 and 2000). A tied column against a tied `y` is
#'     covered when one of the two is nearly tie-free (its null against a
#'     tie-free variable within 3% of the tie-free one in mean, sd and
#'     skewness: a price rounded to 0.1 such as `MASS::Boston$medv`, a
#'     measurement with a few repeated values): the null of the pair is
#'     then the product of the two variables' nulls against a tie-free
#'     variable (the limit null of the score is a sum of chi-squares whose
#'     weights are products of a weight of x and one of y). Against
#'     permutation references on `MASS::Boston`, `airquality`, `mtcars` and
#'     generated pairs (28 pairs, n = 32 to 506) its p-values were 0.70-1.36
#'     times the truth at 1e-3 (median 0.95) and 0.37-1.46 at 1e-4 (median
#'     0.89; two below 0.5, `zn` against `medv` on Boston and a
#'     zero-inflated count at n = 300), and in null screens their shares
#'     stayed within the bands above (`bench/null-model-pairs.R`,
#'     `bench/null-model-calibration.R`). Two heavily
#'     tied variables (a count or 0/1 `y` against genotype or Likert
#'     columns) are outside it;}
#'   \item{`"count table"`}{under the default settings, two heavily tied
#'     variables outside the model's domain whose table of counts has at
#'     most 32 cells (a 0/1, Likert or small-count `y` against binary,
#'     genotype or Likert columns). Their score is a function of that
#'     table alone, and permuting `y` draws tables with the same margins
#'     (each with its multivariate hypergeometric probability), so the column is tested on tables
#'     drawn under its margins, each scored in about a microsecond: a
#'     permutation test, exact in distribution, sequential as below but
#'     down to `1e-6` (at most 999,999 tables, whatever `n_perm`).
#'     Columns with the same pattern share their tables, which depend
#'     only on `n`, the two patterns and `seed`;}
#'   \item{`"permutation"`}{permutations of the column on its own:
#'     everywhere else (patterns outside the model's domain, other settings,
#'     `transform = "unit"` or `"none"`, a factor `y` of three or more
#'     classes), and for every column with `p_method = "permutation"`.}
#' }
#' Against a factor `y` (see [velqor_scores()], "Classes") of two classes
#' the score is that of the 0/1 response, and so is its p-value, from the
#' table, the model or permutation as above. Three or more classes are
#' outside the table and the model, which are the nulls of the numeric
#' score: their columns are permuted (sequentially under `"auto"`), and
#' under `"rank"` the permuted scores depend only on the column's tie
#' pattern and the class sizes, so columns of one pattern share them, as
#' reordered or relabelled levels do. In null screens of tie-free columns at
#' n = 200 against three classes (balanced and 180/10/10, 400,000 p-values
#' over 200 screens, `n_perm = 999`), 0.0495 were at most 0.05 and 0.00085
#' at most 0.001 (`bench/classes.R`).
#'
#' The table and the model cost no permutations: under the default settings
#' a screen with p-values costs about what the screen without them does.
#'
#' Under `"rank"` the scorer sees only ranks, so the null of a column
#' depends only on `n` and the tie patterns of the column and of `y`; a
#' column permuted is permuted as its tie pattern, and columns with the same
#' pattern (or its reverse: a reversed column scores the same) meet the
#' same permuted scores, which are computed once. Under `"unit"` and
#' `"none"` the scorer sees values, so no table or model applies: every
#' column is permuted on its own, as its sorted values, and only columns with
#' identical values share their permuted scores. Every column on `n` rows
#' meets the same sequence of permutations, drawn from `seed`, so a column
#' gets the same p-value screened alone.
#'
#' With `p_method = "auto"` (the default) permutation is sequential (Besag
#' and Clifford): a column stops at the `L`-th permutation once 10 permuted
#' scores have reached its score, with p-value `10 / L`, or else takes
#' `n_perm` permutations and gets `(1 + k) / (1 + n_perm)`, `k` the permuted
#' scores that reached it. Both are valid permutation p-values. A column far
#' from significance costs a few dozen scores (about 47 on average for a null
#' column with `n_perm = 999`), one near 0.01 or below takes all `n_perm`;
#' a p-value stopped early is within about a third of the permutation
#' p-value (one relative standard error), one that takes all `n_perm`
#' within `sqrt(p / n_perm)`. With `p_method = "permutation"` every column
#' is permuted, all `n_perm` times, and gets `(1 + k) / (1 + n_perm)`: the
#' exact Monte Carlo permutation p-value, at `n_perm` scores per pattern (or
#' per column under `"unit"` and `"none"`). So `n_perm` asks for p-values
#' and is the most permutations any one column takes; under the defaults
#' most columns take none. Under `"unit"` and `"none"` a screen with
#' p-values costs several times the screen without (each column a few dozen
#' permuted scores), which print reports as permuted scores per column.
#'
#' No p-value is smaller than the smallest a permutation can give (`1 / n!`
#' without ties, more with ties), nor than its source reports: `1e-6` for
#' the table, the model and tables of counts, `1 / (n_perm + 1)` for
#' permutation. A p-value at
#' that floor is flagged (`p_at_floor`, and the column of
#' [as.data.frame()]) and printed as `< 1e-06` or `< 0.001`: the truth may
#' be smaller. Its q-value is then a bound too (a smaller p-value could only
#' lower it) and is printed as one. Under `na_action = "pairwise"` each column is tested on its
#' own rows.
#'
#' With `na_action = "pairwise"`, columns scored on different numbers of rows
#' are ranked by p-value (ties by standardized score) when the screen has
#' p-values, and otherwise by `n` times the score standardized by the mean
#' and standard deviation of its null for tie-free columns at that column's
#' `n`: raw scores of different `n` are not comparable, since the null score
#' shrinks about as 1 / n. Print says what the ranking uses.
#'
#' The permutations are drawn in the R session from `seed` before they are
#' scored. Without a seed, one number is drawn from the session's random
#' number stream as the seed: call [set.seed()] first to repeat a screen.
#'
#' @param X A numeric matrix or a data frame of numeric, integer or logical
#'   columns, with observations in rows and one predictor per column.
#' @param y The response: a numeric (or integer or logical) vector with one
#'   value per row of `X`, or a factor (classes, see [velqor_scores()]). A
#'   one-column matrix or data frame, or a
#'   one-dimensional array such as [tapply()] returns, is accepted too; so
#'   is the name of a column of `X` (a data frame, or a matrix with column
#'   names), which is then taken out of `X` as the response:
#'   `velqor_screen(mtcars, "mpg")` screens the other columns against `mpg`.
#'   A right-censored survival response, `survival::Surv(time, status)`,
#'   is screened against through its log-rank scores (see [velqor_scores()],
#'   "Survival times").
#' @param data For the formula method, a data frame holding the variables of
#'   the formula; if omitted they are taken from the formula's environment.
#' @param d The number of predictors to keep: `NULL` for the default
#'   `floor(n / log(n))`, or a whole number of at least 1. Not with `fdr`.
#' @param ... Must be empty: the settings after it are named in full (a
#'   partial or misspelt name is an error naming the argument meant).
#' @inheritParams velqor_scores
#' @param n_perm 0 (the default) for no p-values, or a whole number such as
#'   999: every column gets a p-value, and `n_perm` is the most permutations
#'   a column permuted takes (see the p-value section; under the default
#'   settings most columns take none). A warning says when it is so small
#'   that no permutation p-value can reach 0.05; more permutations than
#'   memory can hold are refused (see [velqor_test()]).
#' @param fdr `NULL`, or a false discovery rate in (0, 1): keep the columns
#'   whose q-value is at most `fdr`, instead of the top `d`. Needs
#'   `n_perm > 0`.
#' @param p_method `"auto"` (the default): the null table or model where it
#'   applies, else sequential permutation; or `"permutation"`: every column
#'   permuted `n_perm` times. The choices `"fit"` and `"table"` of earlier
#'   versions are taken as `"auto"`, with a warning.
#' @param seed `NULL` or a whole number passed to [set.seed()] before the
#'   permutations are drawn; the caller's random number stream is left as it
#'   was. Scores estimated from anchors (see "Large n" in [velqor_scores()])
#'   draw them from it too (`NULL`: from a fixed seed).
#' @param anchors See [velqor_scores()]: by default the scores of more than
#'   5,000 rows are estimated from 200 random anchors, with standard errors.
#'
#' @section p-values of scores estimated from anchors:
#' Under independence an estimate from `m` anchors is the exact score plus
#' the anchors' sampling error, nearly independent of it and small beside
#' it: at `n` = 2,000 and 5,000 with 200 anchors the two correlate at 0.993
#' to 0.997 over null columns, with the same mean. Such an estimate is
#' tested as the exact score it stands for: shrunk towards the null mean by
#' the ratio of the spreads, `1 / sqrt(1 + 2.5 (1 - m / n) / m)` (0.994 for
#' 200 anchors; the factor 2.5 is the largest seen over tie patterns and
#' draws of the anchors, so the test leans conservative), then looked up in
#' the table or the model. Pairs that neither covers are permuted on the
#' same anchors, an exact test. The calibration at `n = 20,000` is in
#' bench/large-n.R: over null screens, 4.9% of tie-free p-values and 5.4% of
#' genotypes' at most 0.05, 0.08% of each at most 0.001. Against 20,000
#' permutations of the estimate itself at `n = 6,000`, p-values near 0.05
#' were 0.97 (tie-free), 0.91 (genotype) and 0.89 (five levels) times the
#' permutation p-value; the model gives the exact score of the same two tied
#' columns 0.86 and 0.89 times theirs, so the estimates' p-values are as
#' accurate as the model's at that `n`, no less. Below 0.001 they rest on
#' the table's and the model's tails, not checked against permutations of
#' estimates.
#'
#' @return An object of class `velqor_screen`, a list with elements
#'   \describe{
#'     \item{`scores`}{the named scores, in the column order of `X`;}
#'     \item{`std_errors`, `anchors`}{for scores estimated from anchors,
#'       their standard errors and the number of anchors;}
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
#'     \item{`p_sources`}{with `n_perm > 0`, where each p-value came from:
#'       `"table"`, `"model"`, `"count table"` or `"permutation"`, named,
#'       in column order;}
#'     \item{`p_floors`, `p_at_floor`}{the smallest p-value each column's
#'       source reports, and whether its p-value is at it (the truth may be
#'       smaller);}
#'     \item{`p_permutations`}{the permutations (or tables of counts) each
#'       column took (0 from the table or the model);}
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
#' # p-values and q-values for every column (here from the shipped null
#' # table, without permuting), and a screen that keeps the columns with
#' # q-values up to 0.05.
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
                                  p_method = c("auto", "permutation"), seed = NULL,
                                  threads = NULL, anchors = NULL) {
  call <- generic_call("velqor_screen")
  # A matrix of any class (a table, I(X)) is screened like a plain one.
  if (!is.matrix(X) && !is.data.frame(X)) {
    velqor_abort(
      sprintf(
        "X must be a numeric matrix, a data frame of numeric columns or a formula, not %s.%s",
        describe_class(X), single_vector_advice(X, call, if (!missing(y)) y)
      ),
      "input", "X", call = call
    )
  }
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_y(call)
  settings <- velqor_settings(
    "screen", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads, anchors = anchors,
    n_perm = n_perm, fdr = fdr, p_method = p_method, seed = seed, d = d
  )
  screen_of_input(response_of_input(X, y, call), settings, call)
}

#' @rdname velqor_screen
#' @param formula A formula `response ~ predictors`, for example `y ~ .`.
#' @export
velqor_screen.formula <- function(formula, data = NULL, d = NULL, ..., normalize = TRUE,
                                  absolute_kappa = FALSE, ridge = 0,
                                  na_action = c("fail", "omit", "pairwise"),
                                  transform = c("rank", "unit", "none"), n_perm = 0, fdr = NULL,
                                  p_method = c("auto", "permutation"), seed = NULL,
                                  threads = NULL, anchors = NULL) {
  call <- generic_call("velqor_screen")
  check_dots_empty(call, names(formals(sys.function())), ...)
  model <- formula_data(formula, data, call)
  settings <- velqor_settings(
    "screen", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads, anchors = anchors,
    n_perm = n_perm, fdr = fdr, p_method = p_method, seed = seed, d = d
  )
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
