#' Test of independence with the Velqor score
#'
#' Tests whether two numeric vectors are independent: scores `x` against `y`
#' and compares the score with its distribution under independence, taken
#' from the null table shipped with the package or from permutations.
#'
#' @details
#' Which p-value a call returns (`p_method`, and `p_source` in the result):
#' * `"auto"` (the default): from the null table when it applies and
#'   `n_perm` is not given; otherwise as `"fit"`. So `velqor_test(x, y)` on
#'   tie-free data costs one score, and giving `n_perm` asks for permutations
#'   as before.
#' * `"table"`: from the null table (`p_source` `"table"`), or an error where
#'   it does not apply.
#' * `"fit"`: from `n_perm` permutations, with a tail fitted to the permuted
#'   scores where fewer than 10 of them reach the observed score (`p_source`
#'   `"permutation"`); see the section on p-values in [velqor_screen()] for
#'   the fit and how accurate it is.
#' * `"permutation"`: the plain permutation p-value `(1 + k) / (1 + n_perm)`,
#'   where `k` counts the permuted scores at least as large as the observed
#'   score (within a tolerance relative to the score, since sums in another
#'   order may differ in the last bits); its smallest possible value is
#'   `1 / (1 + n_perm)`.
#'
#' The null table holds the null distribution of the score for `x` and `y`
#' without ties under `transform = "rank"`, `normalize = TRUE` and
#' `ridge = 0` (any `absolute_kappa`): there the scorer sees two
#' permutations of `1..n`, so the null depends on `n` alone. It was made by
#' `tools/make-null-table.R` in the package's sources: every permutation for
#' `n` up to 10 (exact p-values up to `n = 9`), and random permutations
#' for `n` from 11 to 2000 (2 million at `n` from 11 to 20, 1 million up to
#' 40, then fewer: 200,000 at 100, 30,000 at 300, 1,500 at 1000 and 400 at
#' 2000; 25 minutes of one core in all). Between the tabulated `n` it is
#' interpolated in `1 / n`, since `n` times the score converges; beyond 2000
#' its mean and spread go on along their slope in `1 / n`. Tail quantiles
#' that the shorter runs at large `n` do not reach take their shape from the
#' longer runs at smaller `n` (the standardized shape hardly changes with
#' `n`), and below about `1.3e-5`, the deepest probability three runs
#' reach, the tail is extrapolated exponentially, decaying a little more
#' slowly than the last measured decade (as the measured tails do).
#' Checked against fresh permutation runs (`bench/null-table.R`: a million
#' permutations at `n = 35`, 200,000 at 120, 20,000 at 400 and 300 at 3000,
#' beyond the grid), its p-values were 0.82 to 1.33 times the permutation
#' p-values from 0.1 down to `1e-4` (to `1e-3` at `n = 400`), within the
#' sampling noise of those runs. It is used down to `1e-6`.
#'
#' No p-value is below what a permutation test can give: the probability of
#' one arrangement of the data, `1 / n!` without ties (`2 / n!` for the
#' best score under `"rank"`, reached by an arrangement and its reversal),
#' more with ties. p-values from the table and the tail fit are not given
#' below `1e-6`, the smallest checked against long permutation runs; such
#' values are reported as `1e-6` and printed as `< 1e-06`.
#'
#' A constant `x` (or `y`) carries no information: every permuted score
#' equals the observed one and the p-value is 1.
#'
#' Under the default `transform = "rank"` the permutation null is the same
#' for every `x` without ties (it depends only on `n`, the ties of `y` and
#' the settings), and an `x` with ties shares the null of its tie pattern.
#' Permutation nulls are kept for the session: with `seed = NULL` a further
#' test at the same size, tie patterns, settings and `n_perm` uses the null
#' drawn before, whatever seed drew it (any draw gives an equally valid
#' null), so it costs one score; with a `seed`, the null of that seed.
#' Under `"unit"` and `"none"` each test scores `n_perm` permuted copies of
#' `x`.
#'
#' The permuted copies form one matrix that is scored in blocks of columns,
#' like [velqor_scores()], through the \pkg{future} framework (see
#' [velqor-parallel]). All permutations are drawn in your R session before
#' any scoring, so with the same `seed` the p-value is the same whatever the
#' plan and the number of threads.
#'
#' @param x,y Numeric vectors of the same length (at least 2).
#' @param n_perm The number of permutations, a whole number of at least 1
#'   (999 when not given). Giving it makes `p_method = "auto"` permute.
#' @param ... Must be empty: the settings after it are named in full.
#' @inheritParams velqor_scores
#' @param na_action What to do with missing or non-finite values: `"fail"`
#'   (stop with an error) or `"omit"` (drop those observations, with a
#'   message); with one predictor `"pairwise"` is the same as `"omit"`.
#' @param p_method How the p-value is obtained: `"auto"` (the default),
#'   `"table"`, `"fit"` or `"permutation"`; see Details.
#' @param seed For permutations: `NULL` to take the seed from the current
#'   random number stream (one draw, so [set.seed()] before a first test
#'   repeats it; a null this session drew before for the same data shape is
#'   used again), or a whole number passed to [set.seed()] first; with a
#'   seed, the caller's random number stream is left untouched. A p-value
#'   from the table uses no random numbers.
#'
#' @return An object of class `velqor_test` (an `htest`): a list with
#'   `statistic` (the observed score), `parameter` (`n_perm`, or `n` for a
#'   p-value from the table), `p.value`, `alternative`, `method` (which says
#'   how the p-value was obtained), `data.name`, `permuted` (the `n_perm`
#'   permuted scores, sorted; `NULL` for the table), `p_method` (the method
#'   used: `"table"`, `"fit"` or `"permutation"`), `p_source` (`"table"` or
#'   `"permutation"`), `p_bound` (p-values at or below it print as
#'   `< bound`) and `transform`. Printing shows p-values at the bound as
#'   `< 1e-06`.
#'
#' @seealso [velqor-parallel] for parallel runs, [velqor_scores()],
#'   [velqor_screen()] (whose `n_perm` argument gives every column a p-value
#'   from the same shared nulls).
#' @examples
#' # Tie-free data: the p-value comes from the null table, at once.
#' set.seed(1)
#' x <- runif(60, 0, 100)
#' velqor_test(x, 50 + 20 * sin(x / 10) + rnorm(60, sd = 5))
#' velqor_test(x, runif(60))
#' # The same test from 999 permutations, with a tail fit.
#' velqor_test(x, 50 + 20 * sin(x / 10) + rnorm(60, sd = 5), n_perm = 999, seed = 1)
#'
#' # Data with ties (wt, Wind) are tested by permutation.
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
                                p_method = c("auto", "table", "fit", "permutation"), seed = NULL,
                                threads = NULL) {
  call <- generic_call("velqor_test")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) {
    velqor_abort("y is missing: give the response, one value per value of x.", "input", "y",
                 call = call)
  }
  settings <- velqor_settings(call, "test")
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
                                p_method = c("auto", "table", "fit", "permutation"), seed = NULL,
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
  settings <- velqor_settings(call, "test")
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
  x <- pair_vector(x, names$x, call)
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
# velqor_settings()), as velqor_test() returns it.
test_pair <- function(input, settings, call) {
  # With one predictor, "pairwise" and "omit" drop the same rows.
  if (settings$na_action == "pairwise") settings$na_action <- "omit"
  data <- prepare_data(input$X, input$y, settings, call, y_name = input$y_name)
  rows <- data$rows %||% seq_along(data$y)
  x <- data$X[rows, 1L]
  y <- data$y[rows]
  data$X <- matrix(x, dimnames = list(NULL, data$names))
  data$y <- y
  data$rows <- NULL
  threads <- settings$threads
  n_perm <- settings$n_perm
  p_method <- settings$p_method
  data_name <- input$data_name
  observed <- column_scores(data$X, y, settings, threads, progress = FALSE)
  warn_small_n(data, settings, threads, call)
  n_obs <- length(x)
  table_fits <- null_table_applies(settings) && n_obs >= 3L && anyDuplicated(x) == 0L &&
    anyDuplicated(y) == 0L
  if (p_method == "auto") p_method <- if (table_fits && !settings$n_perm_given) "table" else "fit"
  if (p_method == "table" && !table_fits) {
    velqor_abort(
      paste0(
        "The null table holds only tie-free x and y (at least 3 of them) under transform = \"rank\", normalize = TRUE and ridge = 0",
        if (anyDuplicated(x) > 0L || anyDuplicated(y) > 0L) "; here x or y has ties" else "",
        ": use p_method = \"fit\" or \"permutation\"."
      ),
      "argument", "p_method", call = call
    )
  }
  # No p-value below what one arrangement of the data has under permutation.
  smallest <- smallest_pvalue(n_obs, tie_sizes(x), tie_sizes(y))
  if (p_method == "table") {
    return(velqor_test_result(
      observed, c(n = n_obs), table_pvalues(observed, n_obs), smallest, data_name,
      method = "Test of independence with the Velqor score (transform rank, p-value from the null table of tie-free data)",
      permuted = NULL, p_method = "table", transform = settings$transform
    ))
  }
  null <- pair_null(x, y, settings, threads, n_perm,
                    test_seed(x, y, settings, n_perm, settings$seed))
  p_value <- null_pvalues(observed, null, p_method)
  if (p_method == "fit") p_value <- max(p_value, pvalue_floor())
  velqor_test_result(
    observed, c(n_perm = n_perm), p_value, smallest, data_name,
    method = sprintf("Permutation test of independence with the Velqor score (transform %s, %s p-value)",
                     settings$transform,
                     if (p_method == "fit") "tail-fitted" else "permutation"),
    permuted = null$scores, p_method = p_method, transform = settings$transform
  )
}

velqor_test_result <- function(observed, parameter, p_value, smallest, data_name, method,
                               permuted, p_method, transform) {
  p_value <- if (is.na(p_value)) NA_real_ else max(p_value, smallest)
  structure(
    list(
      statistic = c(score = observed),
      parameter = parameter,
      p.value = p_value,
      alternative = "x and y are dependent",
      method = method,
      data.name = data_name,
      permuted = permuted,
      p_method = p_method,
      p_source = if (p_method == "table") "table" else "permutation",
      # The smallest p-value shown as a number: below it, "< bound".
      p_bound = if (p_method == "permutation") 0 else pvalue_floor(),
      transform = transform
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

# The sizes of the tie groups of a vector (integer(0) without ties).
tie_sizes <- function(values) {
  runs <- rle(sort(values))$lengths
  runs[runs > 1L]
}

# A NULL seed under "rank" finds again a null this session drew for the
# same patterns, settings and n_perm, whatever seed drew it: any seed gives
# an equally valid null, and a second test then costs one score. The stream
# still gives up one draw, so what follows a call does not depend on the
# cache. An explicit seed is used as given.
test_seed <- function(x, y, settings, n_perm, seed) {
  drawn <- resolve_seed(seed)
  if (!is.null(seed) || settings$transform != "rank") return(drawn)
  key <- paste(length(x), score_settings_key(settings), n_perm,
               tie_key(oriented_pattern(sorted_ranks(x))),
               tie_key(oriented_pattern(sorted_ranks(y))), sep = "|")
  earlier <- test_seeds[[key]]
  if (!is.null(earlier)) return(earlier)
  if (length(ls(test_seeds)) >= null_cache_size) rm(list = ls(test_seeds), envir = test_seeds)
  assign(key, drawn, envir = test_seeds)
  drawn
}
test_seeds <- new.env(parent = emptyenv())

# The null of one pair: under "rank" the shared null of x's tie pattern,
# else the scores of permuted copies of x.
pair_null <- function(x, y, settings, threads, n_perm, seed) {
  if (settings$transform == "rank") {
    return(rank_null(sorted_ranks(x), sorted_ranks(y), settings, threads, n_perm, seed))
  }
  new_null(permuted_scores(matrix(x), y, draw_permutations(length(x), n_perm, seed), settings,
                           threads))
}

# `names` is one element of pair_names().
pair_vector <- function(values, names, call) {
  values <- as_response(values, NULL, call, list(y = names$label, y_argument = names$argument,
                                                 y_column = names$column, y_code = names$code))
  if (length(values) < 2L) {
    velqor_abort(sprintf("%s must hold at least two observations.", names$label), "dimension",
                 names$argument, column = names$column, call = call)
  }
  values
}
