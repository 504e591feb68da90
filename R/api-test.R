#' Test of independence with the Velqor score
#'
#' Tests whether two numeric vectors are independent: scores `x` against `y`
#' and compares the score with its distribution under independence, taken
#' from the null table shipped with the package or from permutations.
#'
#' @details
#' Where the p-value comes from (`p_source` in the result):
#' * `"table"` or `"model"`: under the default settings (`transform =
#'   "rank"`, `normalize = TRUE`, `ridge = 0`, any `absolute_kappa`) the
#'   scorer sees only ranks, so under independence the score's distribution
#'   depends only on `n` and the tie patterns of `x` and `y`. The package
#'   ships it: the null table for `x` and `y` without ties, the null model
#'   for tie patterns within its validated domain (see [velqor_screen()]:
#'   one variable tied, or both when one of them is nearly tie-free). Such a
#'   p-value costs one score and draws no random numbers.
#' * `"count table"`: under the default settings, for `x` and `y` that
#'   both have few levels (at most 32 cells in their table of counts:
#'   binary, genotypes, Likert items, small counts) and lie outside the
#'   model's domain. The score of such a pair is a function of their table
#'   of counts, and permuting `y` draws tables with the same margins
#'   (each with its multivariate hypergeometric probability), so tables drawn under the margins are scored
#'   instead of permuted copies: a permutation test, exact in distribution,
#'   at about a microsecond a table. Sequential as below, but down to
#'   `1e-6`: at most 999,999 tables whatever `n_perm`.
#' * `"permutation"`: everywhere else (tie patterns outside the model's
#'   domain, other settings, `transform = "unit"` or `"none"`, which see
#'   values rather than ranks), or with `p_method = "permutation"`: `x` is
#'   permuted against `y`.
#'
#' `p_method` (the same choices as in [velqor_screen()]):
#' * `"auto"` (the default): the table or the model where it applies, else
#'   sequential permutation: permutations are drawn one after another until
#'   10 permuted scores have reached the observed one, at the `L`-th, with
#'   p-value `10 / L` (the sequential p-value of Besag and Clifford), or
#'   until `n_perm` permutations with fewer, with `(1 + k) / (1 + n_perm)`,
#'   `k` the permuted scores reaching the observed one. Both are valid
#'   p-values; a clearly null `x` costs a few dozen scores, and a p-value
#'   near 0.01 or below takes all `n_perm` permutations. Stopped at 10
#'   reaching scores, the p-value is within about a third of the
#'   permutation p-value (one standard error, relative).
#' * `"permutation"`: always all `n_perm` permutations, and the plain
#'   permutation p-value `(1 + k) / (1 + n_perm)`, whatever the settings.
#'
#' A permuted score counts as reaching the observed one within a tolerance
#' relative to the score, since sums in another order may differ in the last
#' bits. Under `"rank"` `x` is permuted as its tie pattern (its sorted
#' ranks), so every `x` with the same pattern, or its reversal, meets the
#' same permuted scores for a seed; under `"unit"` and `"none"`, as its
#' sorted values. The permutations are drawn in your R session from the
#' seed before they are scored, so with the same `seed` the p-value is the
#' same whatever the future plan and the number of threads; the permuted
#' copies are scored in blocks, like [velqor_scores()], through the
#' \pkg{future} framework (see [velqor-parallel]).
#'
#' The null table holds the null of the default score for `x` and `y`
#' without ties: there the scorer sees two permutations of `1..n`, so the
#' null depends on `n` alone. It was made by `tools/make-null-table.R` in
#' the package's sources: every permutation for `n` up to 10 (exact
#' p-values up to `n = 9`), and random permutations for `n` from 11 to 2000
#' (2 million at `n` from 11 to 20, 1 million up to 40, then fewer: 200,000
#' at 100, 30,000 at 300, 1,500 at 1000 and 400 at 2000). Between the
#' tabulated `n` it is interpolated in `1 / n`, since `n` times the score
#' converges; beyond 2000 its mean and spread go on along their slope in
#' `1 / n`. Below about `1.3e-5` the tail is extrapolated exponentially.
#' Checked against fresh permutation runs (`bench/null-table.R`), its
#' p-values were 0.82 to 1.33 times the permutation p-values from 0.1 down
#' to `1e-4`, within the sampling noise of those runs.
#'
#' No p-value is below what a permutation test can give: the probability of
#' one arrangement of the data, `1 / n!` without ties (`2 / n!` for the
#' best score under `"rank"`, reached by an arrangement and its reversal),
#' more with ties. p-values from the table and the model are not given
#' below `1e-6`, nor permutation p-values below `1 / (1 + n_perm)`; a
#' p-value at that floor is reported at it and printed as `< 1e-06` (or
#' `< 0.001` for 999 permutations): the truth may be smaller.
#'
#' A constant `x` (or `y`) carries no information: every permuted score
#' equals the observed one and the p-value is 1.
#'
#' @param x,y Numeric vectors of the same length (at least 2); `y` may be a
#'   factor (classes, see [velqor_scores()]) or a right-censored survival
#'   response, `survival::Surv(time, status)`, tested through its log-rank
#'   scores (see [velqor_scores()], "Survival times").
#' @param n_perm The most permutations a permutation p-value takes, a whole
#'   number of at least 1 (999 by default). Not used where the table or the
#'   model gives the p-value, unless `p_method = "permutation"`. The
#'   permutations are held in memory (about `8 * n` bytes each): more than
#'   a quarter of the machine's memory, or the option
#'   `velqor.max_permutation_bytes`, is refused with the largest `n_perm`
#'   that fits.
#' @param ... Must be empty: the settings after it are named in full.
#' @inheritParams velqor_scores
#' @param na_action What to do with missing or non-finite values: `"fail"`
#'   (stop with an error) or `"omit"` (drop those observations, with a
#'   message); with one predictor `"pairwise"` is the same as `"omit"`.
#' @param p_method `"auto"` (the default) or `"permutation"`; see Details.
#'   The choices `"fit"` and `"table"` of earlier versions are taken as
#'   `"auto"`, with a warning.
#' @param seed For permutations: `NULL` to take the seed from the current
#'   random number stream (one draw, so [set.seed()] before a first test
#'   repeats it; under `"rank"` a seed this session drew before for the same
#'   tie patterns, settings and `n_perm` is used again), or a whole number
#'   passed to [set.seed()] first; with a seed, the caller's random number
#'   stream is left untouched. A p-value from the table or the model uses no
#'   random numbers.
#'
#' @return An object of class `velqor_test` (an `htest`): a list with
#'   `statistic` (the observed score), `parameter` (`n` for a p-value from
#'   the table or the model, `tables` for one from tables of counts, else
#'   `permutations`, the number the p-value took), `p.value`,
#'   `alternative`, `method` (which says how the p-value was obtained),
#'   `data.name`, `permuted` (the permuted or drawn tables' scores, in the
#'   order drawn; `NULL` without them), `p_method` (as asked), `p_source`
#'   (`"table"`, `"model"`, `"count table"` or `"permutation"`), `p_bound` (the
#'   smallest p-value the source reports: a p-value at it prints as
#'   `< bound`), `p_at_floor` (whether it is at it) and `transform`; for a
#'   score estimated from anchors (see "Large n" in [velqor_scores()]),
#'   `estimate` holds its standard error and `method` says how many anchors.
#'
#' @seealso [velqor-parallel] for parallel runs, [velqor_scores()],
#'   [velqor_screen()] (whose `n_perm` argument gives every column the
#'   p-value this test gives it).
#' @examples
#' # Tie-free data: the p-value comes from the null table, at once.
#' set.seed(1)
#' x <- runif(60, 0, 100)
#' velqor_test(x, 50 + 20 * sin(x / 10) + rnorm(60, sd = 5))
#' velqor_test(x, runif(60))
#' # The same test from 999 permutations.
#' velqor_test(x, 50 + 20 * sin(x / 10) + rnorm(60, sd = 5), seed = 1,
#'             p_method = "permutation")
#'
#' # Data with ties (wt, Wind): from the null model where it covers them,
#' # else by sequential permutation.
#' velqor_test(mpg ~ wt, data = mtcars, seed = 1)
#' velqor_test(Ozone ~ Wind, data = airquality, na_action = "omit", seed = 1)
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
                                p_method = c("auto", "permutation"), seed = NULL,
                                threads = NULL, anchors = NULL) {
  call <- generic_call("velqor_test")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) {
    velqor_abort("y is missing: give the response, one value per value of x.", "input", "y",
                 call = call)
  }
  settings <- velqor_settings(
    "test", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads, anchors = anchors,
    n_perm = n_perm, p_method = p_method, seed = seed
  )
  data_name <- paste(deparse1(substitute(x)), "and", deparse1(substitute(y)))
  test_pair(pair_input(x, y, data_name, pair_names(), call), settings, call)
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
                                p_method = c("auto", "permutation"), seed = NULL,
                                threads = NULL, anchors = NULL) {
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
  settings <- velqor_settings(
    "test", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads, anchors = anchors,
    n_perm = n_perm, p_method = p_method, seed = seed
  )
  data_name <- paste(colnames(model$X), "and", y_name)
  test_pair(pair_input(model$X[[1L]], model$y, data_name, pair_names(colnames(model$X), y_name),
                       call),
            settings, call)
}

# What messages call x and y, the argument they name and the text standing
# for them in code: x and y, or as the screen names them, the formula's
# "variable 'Wind'" and "response 'Ozone'".
pair_names <- function(x_name = NULL, y_name = NULL) {
  if (is.null(x_name)) {
    return(list(x = list(label = "x", argument = "x", column = NULL, code = "x"),
                y = list(label = "y", argument = "y", column = NULL, code = "y")))
  }
  list(
    x = list(label = sprintf("The variable '%s'", x_name), argument = "formula",
             column = x_name, code = backtick(x_name)),
    y = list(label = sprintf("The response '%s'", y_name), argument = "formula",
             column = y_name, code = backtick(y_name))
  )
}

# x and y as prepare_data() takes them: list(X (x as a one-column matrix
# marked for messages that speak of x and y), y, y_name, data_name). Only
# what a test asks beyond prepare_data() is checked here: x is one vector,
# like y, of at least two values, and as long as y.
pair_input <- function(x, y, data_name, names, call) {
  check_classes_as_x(x, y, names, call)
  x <- pair_vector(x, names$x, call, classes = FALSE)
  y <- pair_vector(y, names$y, call)
  if (length(x) != length(y)) {
    velqor_abort(sprintf("x and y must have the same length, not %d and %d.", length(x),
                         length(y)), "dimension", "y", call = call)
  }
  X <- matrix(x, dimnames = list(NULL, names$x$column %||% "x"))
  attr(X, "velqor_context") <- if (is.null(names$x$column)) "pair" else "pair formula"
  list(X = X, y = y, y_name = names$y$column %||% "y", data_name = data_name)
}

# The test of input = pair_input() under checked settings (see
# velqor_settings()), as velqor_test() returns it: the p-value a screen
# gives the same column (see data_pvalues()).
test_pair <- function(input, settings, call) {
  # With one predictor, "pairwise" and "omit" drop the same rows.
  if (settings$na_action == "pairwise") settings$na_action <- "omit"
  pair <- matrix_source(input, settings, call)
  settings <- class_settings(settings, pair$classes)
  data <- pair$read(1L)
  x <- data$X[data$rows %||% TRUE, 1L]
  y <- pair$y
  # The seed is taken only if the test permutes.
  store <- new_null_store(function() test_seed(x, y, settings), call)
  tested <- measure_source(pair, settings, call, store = store, keep_scores = TRUE,
                           progress = FALSE)
  observed <- tested$scores[[1L]]
  source <- tested$p_sources[[1L]]
  used <- tested$p_permutations[[1L]]
  permuted <- identical(source, "permutation")
  n_perm <- settings$n_perm
  drawn <- identical(source, "count table")
  method <- if (drawn) {
    sprintf(paste("Permutation test of independence with the Velqor score (transform rank,",
                  "tables of counts drawn under their margins, sequential: %s)"),
            if (used >= count_table_draws) sprintf("%d tables", used) else
              sprintf("stopped after %d of at most %d tables", used, count_table_draws))
  } else if (permuted) {
    sprintf("Permutation test of independence with the Velqor score (transform %s, %s)",
            settings$transform,
            if (settings$p_method == "permutation" || used >= n_perm) {
              sprintf("%d permutations", n_perm)
            } else {
              sprintf("sequential: stopped after %d of at most %d permutations", used, n_perm)
            })
  } else {
    sprintf("Test of independence with the Velqor score (transform rank, p-value from the null %s)",
            if (identical(source, "table")) "table of tie-free data" else "model of tie patterns")
  }
  p_value <- tested$p_values[[1L]]
  std_error <- if (!is.null(tested$std_errors)) tested$std_errors[[1L]]
  if (!is.null(std_error)) {
    method <- sprintf("%s; score estimated from %d random anchors", method, tested$anchors)
  }
  structure(
    list(
      statistic = c(score = observed),
      estimate = if (!is.null(std_error)) c("standard error of the score" = std_error),
      parameter = if (permuted) {
        c(permutations = used)
      } else if (drawn) {
        c(tables = used)
      } else {
        c(n = length(x))
      },
      p.value = p_value,
      alternative = "x and y are dependent",
      method = method,
      data.name = survival_data_name(input$data_name, pair$survival),
      permuted = if (permuted || drawn) tested$p_scores[[1L]],
      p_method = settings$p_method,
      p_source = source,
      # The smallest p-value shown as a number: at it, "< bound".
      p_bound = tested$p_floors[[1L]],
      p_at_floor = isTRUE(p_value <= tested$p_floors[[1L]]),
      transform = settings$transform
    ),
    class = c("velqor_test", "htest")
  )
}

#' @export
print.velqor_test <- function(x, digits = getOption("digits"), ...) {
  cat("\n", paste(strwrap(x$method, prefix = "\t"), collapse = "\n"), "\n\n", sep = "")
  cat("data:  ", x$data.name, "\n", sep = "")
  shown <- c(
    paste(names(x$statistic), "=", format(x$statistic, digits = max(1L, digits - 2L))),
    if (!is.null(x$parameter)) paste(names(x$parameter), "=", format(x$parameter)),
    paste("p-value", format_pvalues(x$p.value, x$p_bound %||% 0, max(1L, digits - 3L),
                                    prefix = TRUE))
  )
  cat(strwrap(paste(shown, collapse = ", ")), sep = "\n")
  cat("alternative hypothesis: ", x$alternative, "\n\n", sep = "")
  invisible(x)
}

# p-values as text, those at or below `bound` as "< bound". With prefix, in
# the form "= 0.012" or "< 1e-06", as after "p-value".
format_pvalues <- function(p_values, bound, digits = 3L, prefix = FALSE) {
  bound <- rep_len(bound, length(p_values))
  below <- !is.na(p_values) & p_values <= bound & bound > 0
  text <- format.pval(p_values, digits = digits)
  if (prefix) text <- ifelse(grepl("^<", text), text, paste("=", text))
  text[below] <- paste("<", format(bound[below], digits = 3))
  text
}

# A NULL seed under "rank" finds again the seed this session drew for a test
# of the same patterns, settings and n_perm: any seed gives an equally valid
# p-value, and tests of columns with one pattern then meet the same permuted
# scores, as they do in one screen. The stream still gives up one draw, so
# what follows a call does not depend on earlier tests. An explicit seed is
# used as given.
test_seed <- function(x, y, settings) {
  drawn <- resolve_seed(settings$seed)
  if (!is.null(settings$seed) || settings$transform != "rank") return(drawn)
  key <- paste(length(x), score_settings_key(settings), settings$n_perm,
               runs_key(oriented_runs(value_runs(x))),
               class_null_key(settings, class_null_runs(settings, value_runs(y))),
               sep = "|")
  earlier <- test_seeds[[key]]
  if (!is.null(earlier)) return(earlier)
  if (length(ls(test_seeds)) >= test_seeds_size) rm(list = ls(test_seeds), envir = test_seeds)
  assign(key, drawn, envir = test_seeds)
  drawn
}
test_seeds_size <- 64L
test_seeds <- new.env(parent = emptyenv())

# `names` is one element of pair_names().
pair_vector <- function(values, names, call, classes = TRUE) {
  values <- as_response(values, NULL, call, list(y = names$label, y_argument = names$argument,
                                                 y_column = names$column, y_code = names$code),
                        classes = classes)
  if (length(values) < 2L) {
    velqor_abort(sprintf("%s must hold at least two observations.", names$label), "dimension",
                 names$argument, column = names$column, call = call)
  }
  values
}
