#' Score and screen the features of a SummarizedExperiment
#'
#' [velqor_scores()] and [velqor_screen()] take a
#' `SummarizedExperiment` from the Bioconductor package
#' \pkg{SummarizedExperiment} (or an object of a class built on it, such as a
#' `RangedSummarizedExperiment` or a `SingleCellExperiment`) as it is:
#' features (genes, transcripts, probes) in rows and samples in columns. Every
#' feature is scored against a response measured on the samples, given as
#' the name of a column of `colData(X)` or as a vector.
#'
#' @details
#' The results are those of the matrix methods on the transposed assay,
#' `velqor_scores(t(assay(X, assay)), y)`, with the same settings: the same
#' scores, p-values, q-values and selection, named by the row names of `X`
#' (`V1`, `V2`, ... when it has none). `n_obs` and `d` count samples.
#'
#' The assay is never transposed as a whole. Its rows are read in blocks, each
#' block turned into a samples-by-features matrix and scored, so a run needs
#' little memory beyond the assay itself: blocks like those of the matrix
#' runner (about 50, of at most 64 MiB; see [velqor-parallel]). Any assay that
#' can be indexed by rows and turned into a matrix with [as.matrix()] works:
#' an ordinary matrix, a sparse matrix from \pkg{Matrix}, or a `DelayedArray`
#' whose values stay on disk. The values must be numbers (integer counts are
#' converted to double, block by block).
#'
#' Missing values follow `na_action` as for a matrix, with samples in the role
#' of observations: `"omit"` drops a sample with a missing value in `y` or in
#' any feature, `"pairwise"` scores each feature on the samples where it and
#' `y` are finite.
#'
#' Count assays have ties (many zeros), which the rank transform takes as
#' average ranks. With `n_perm > 0` a feature's p-value comes from the null
#' model of its tie pattern where the model covers it, and otherwise by
#' permutation of the feature on its own (see [velqor_screen()]); either way
#' it is the p-value the feature gets in the matrix screen, whatever the
#' blocks.
#'
#' @param X A `SummarizedExperiment`: features in rows, samples in columns.
#' @param y The response, one value per sample: the name of a numeric column
#'   of `colData(X)`, or a numeric (or integer or logical) vector.
#' @param assay The assay to score: its name (one of `assayNames(X)`) or its
#'   number; by default the first.
#' @param d The number of features to keep: `NULL` for the default
#'   `floor(n / log(n))`, `n` the number of samples, or a whole number of at
#'   least 1. Not with `fdr`.
#' @param ... Must be empty: the settings after it are named in full.
#' @inheritParams velqor_screen
#'
#' @return As for a matrix: from `velqor_scores()` one score per feature,
#'   named by the row names of `X`; from `velqor_screen()` a `velqor_screen`
#'   object whose `selected` holds the names of the features kept.
#'
#' @seealso [velqor_scores()] and [velqor_screen()] for the settings, and the
#'   matrix methods.
#' @examplesIf requireNamespace("SummarizedExperiment", quietly = TRUE)
#' set.seed(1)
#' n_samples <- 60
#' counts <- matrix(rpois(200 * n_samples, 20), 200, n_samples,
#'                  dimnames = list(sprintf("gene%03d", 1:200), NULL))
#' age <- runif(n_samples, 20, 80)
#' counts["gene007", ] <- rpois(n_samples, 20 + (age - 50)^2 / 20)
#' experiment <- SummarizedExperiment::SummarizedExperiment(
#'   assays = list(counts = counts),
#'   colData = data.frame(age = age)
#' )
#'
#' # The response by the name of its colData column.
#' screen <- velqor_screen(experiment, "age", d = 5)
#' screen
#'
#' # The same scores as the transposed assay gives.
#' scores <- velqor_scores(experiment, "age", assay = "counts")
#' all.equal(scores, velqor_scores(t(counts), age))
#' @name velqor-experiment
NULL

#' @rdname velqor-experiment
#' @export
velqor_scores.SummarizedExperiment <- function(X, y, ..., assay = 1L, normalize = TRUE,
                                               absolute_kappa = FALSE, ridge = 0,
                                               na_action = c("fail", "omit", "pairwise"),
                                               transform = c("rank", "unit", "none"),
                                               threads = NULL) {
  call <- generic_call("velqor_scores")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_experiment_y(call)
  settings <- velqor_settings(
    "scores", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads
  )
  constant_y <- FALSE
  measured <- withCallingHandlers(
    measure_experiment(list(X = X, y = y), settings, call, assay),
    velqor_warning_constant = function(condition) constant_y <<- TRUE
  )
  scores <- measured$scores
  # A constant y has said so already.
  if (all_constant(scores) && !constant_y) warn_constant_x(settings, screen = FALSE)
  attr(scores, "transform") <- settings$transform
  if (!is.null(measured$column_n_obs)) {
    attr(scores, "n_obs") <- stats::setNames(measured$column_n_obs, names(scores))
  }
  scores
}

#' @rdname velqor-experiment
#' @export
velqor_screen.SummarizedExperiment <- function(X, y, d = NULL, ..., assay = 1L,
                                               normalize = TRUE, absolute_kappa = FALSE,
                                               ridge = 0,
                                               na_action = c("fail", "omit", "pairwise"),
                                               transform = c("rank", "unit", "none"),
                                               n_perm = 0, fdr = NULL,
                                               p_method = c("auto", "permutation"),
                                               seed = NULL, threads = NULL) {
  call <- generic_call("velqor_screen")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_experiment_y(call)
  settings <- velqor_settings(
    "screen", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads,
    n_perm = n_perm, fdr = fdr, p_method = p_method, seed = seed, d = d
  )
  screen_of_input(list(X = X, y = y), settings, call, measure = function(input, settings, call) {
    measure_experiment(input, settings, call, assay)
  })
}

abort_missing_experiment_y <- function(call) {
  velqor_abort(
    "y is missing: give the response, as the name of a column of colData(X) or as one value per sample (column of X).",
    "input", "y", call = call
  )
}

# The scores of every feature (row) of the assay against y, and their
# p-values with n_perm > 0, in the form measure_matrix() gives. Each block of
# rows is read, transposed into the samples x features matrix the matrix
# path takes, and scored and tested as that path would; checks that concern
# the whole input (y, missing values, names) are made once, beforehand.
measure_experiment <- function(input, settings, call, assay) {
  experiment <- experiment_data(input$X, input$y, assay, settings, call)
  threads <- settings$threads
  n_perm <- if (is.null(settings$n_perm)) 0L else settings$n_perm
  names <- experiment$names
  plan <- experiment_blocks(experiment, threads)
  collect <- block_garbage_collector(experiment)
  # Shared by the blocks, as a cache only: a feature's p-value is the one it
  # gets in any block.
  store <- if (n_perm > 0L) new_null_store(settings$seed, call)
  run_blocks <- function(step) {
    old_options <- options(velqor.progress = FALSE)
    on.exit(options(old_options))
    scores <- numeric(length(names))
    tested <- if (n_perm > 0L) {
      list(p_values = rep(NA_real_, length(names)), p_sources = rep(NA_character_, length(names)),
           p_floors = rep(NA_real_, length(names)), permutations = rep(NA_integer_, length(names)))
    }
    column_n_obs <- rep(experiment$n_obs, length(names))
    on_own_rows <- FALSE
    first_block <- NULL
    for (b in seq_along(plan$first)) {
      features <- plan$first[[b]]:plan$last[[b]]
      data <- experiment_block_data(experiment, features, settings, call)
      scored <- scores_and_n_obs(data, settings, threads)
      scores[features] <- scored$scores
      if (!is.null(scored$n_obs)) {
        column_n_obs[features] <- scored$n_obs
        on_own_rows <- TRUE
      }
      if (!is.null(step)) step(amount = length(features))
      if (n_perm > 0L) {
        block <- data_pvalues(data, scored$scores, settings, threads, n_perm, settings$p_method,
                              store, step)
        for (field in names(tested)) tested[[field]][features] <- block[[field]]
      }
      if (b == 1L && experiment$n_obs < small_n) first_block <- data
      data <- scored <- NULL
      collect(length(features))
    }
    list(scores = scores, tested = tested, column_n_obs = if (on_own_rows) column_n_obs,
         first_block = first_block)
  }
  # One progress bar for the whole run (scores, then p-values, block by
  # block); the blocks show none of their own. A response too small to be
  # scored is the same in every block: said once.
  said_y_underflow <- FALSE
  measured <- withCallingHandlers(
    with_column_progress(getOption("velqor.progress", interactive()),
                         length(names) * (if (n_perm > 0L) 2L else 1L), run_blocks),
    velqor_warning_underflow = function(condition) {
      if (length(condition$columns) > 0L) return()
      if (said_y_underflow) invokeRestart("muffleWarning")
      said_y_underflow <<- TRUE
    }
  )
  # The yardstick for few samples, once, from the first feature as the
  # matrix path takes it.
  if (!is.null(measured$first_block)) {
    warn_small_n(measured$first_block, settings, threads, call)
  }
  c(list(scores = stats::setNames(measured$scores, names), n_obs = experiment$n_obs,
         n_dropped = experiment$n_dropped, column_n_obs = measured$column_n_obs),
    tested_fields(measured$tested, names))
}
