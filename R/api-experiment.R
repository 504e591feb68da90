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
#'   of `colData(X)`, or a numeric (or integer or logical) vector; or
#'   survival times, `survival::Surv(time, status)`, given directly or as a
#'   column of `colData(X)` (see [velqor_scores()], "Survival times").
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
                                               threads = NULL, anchors = NULL, seed = NULL) {
  call <- generic_call("velqor_scores")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_experiment_y(call)
  settings <- velqor_settings(
    "scores", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads,
    anchors = anchors, seed = seed
  )
  scores_of_source(experiment_source(list(X = X, y = y), settings, call, assay), settings, call)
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
                                               seed = NULL, threads = NULL, anchors = NULL) {
  call <- generic_call("velqor_screen")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_experiment_y(call)
  settings <- velqor_settings(
    "screen", call, normalize = normalize, absolute_kappa = absolute_kappa, ridge = ridge,
    na_action = na_action, transform = transform, threads = threads, anchors = anchors,
    n_perm = n_perm, fdr = fdr, p_method = p_method, seed = seed, d = d
  )
  screen_of_source(experiment_source(list(X = X, y = y), settings, call, assay), settings, call)
}

abort_missing_experiment_y <- function(call) {
  velqor_abort(
    "y is missing: give the response, as the name of a column of colData(X) or as one value per sample (column of X).",
    "input", "y", call = call
  )
}
