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
#' average ranks. With `n_perm > 0` every distinct tie pattern costs a
#' permutation null of its own (see [velqor_screen()]), so a screen with
#' p-values of a count assay costs more than one of continuous values.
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
  settings <- velqor_settings(call)
  measured <- measure_experiment(list(X = X, y = y), settings, call, assay)
  scores <- measured$scores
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
                                               p_method = c("fit", "permutation"),
                                               seed = NULL, threads = NULL) {
  call <- generic_call("velqor_screen")
  # First, so that a misnamed y (Y = ) is named rather than said missing.
  check_dots_empty(call, names(formals(sys.function())), ...)
  if (missing(y)) abort_missing_experiment_y(call)
  settings <- velqor_settings(call, "screen")
  screen_data(list(X = X, y = y), settings, call, measure = function(input, settings, call) {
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
  run_blocks <- function(step) {
    old_options <- options(velqor.progress = FALSE)
    on.exit(options(old_options))
    scores <- numeric(length(names))
    p_values <- if (n_perm > 0L) rep(NA_real_, length(names))
    p_sources <- if (n_perm > 0L) rep(NA_character_, length(names))
    column_n_obs <- rep(experiment$n_obs, length(names))
    on_own_rows <- FALSE
    first_block <- NULL
    for (b in seq_along(plan$first)) {
      features <- plan$first[[b]]:plan$last[[b]]
      data <- experiment_block_data(experiment, features, settings, call)
      scored <- score_data(data, settings, threads)
      scores[features] <- scored$scores
      if (!is.null(scored$n_obs)) {
        column_n_obs[features] <- scored$n_obs
        on_own_rows <- TRUE
      }
      if (n_perm > 0L) {
        tested <- data_pvalues(data, scored$scores, settings, threads, n_perm, settings$seed,
                               settings$p_method, settings$fdr)
        p_values[features] <- tested$p_values
        p_sources[features] <- tested$p_sources
      }
      if (b == 1L && experiment$n_obs < small_n) first_block <- data
      data <- scored <- NULL
      collect(length(features))
      if (!is.null(step)) step(amount = length(features))
    }
    list(scores = scores, p_values = p_values, p_sources = p_sources,
         column_n_obs = if (on_own_rows) column_n_obs,
         first_block = first_block)
  }
  # One progress bar for the whole run; the blocks show none of their own. A
  # response too small to be scored is the same in every block: said once.
  said_y_underflow <- FALSE
  measured <- withCallingHandlers(
    with_column_progress(getOption("velqor.progress", interactive()), length(names),
                         run_blocks),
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
  list(scores = stats::setNames(measured$scores, names),
       p_values = if (n_perm > 0L) stats::setNames(measured$p_values, names),
       p_sources = if (n_perm > 0L) stats::setNames(measured$p_sources, names),
       n_obs = experiment$n_obs, n_dropped = experiment$n_dropped,
       column_n_obs = measured$column_n_obs)
}

# What every block needs: list(assay, samples (NULL for all), y (on those
# samples), names, y_name, n_obs, n_dropped, context). Checks the response,
# the assay and its missing values once, for all blocks.
experiment_data <- function(X, y, assay, settings, call) {
  na_action <- settings$na_action
  if (!requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    velqor_abort(
      "Package SummarizedExperiment is needed to read X, a SummarizedExperiment; install it from Bioconductor.",
      "input", "X", call = call
    )
  }
  values <- experiment_assay(X, assay, call)
  label <- assay_label(assay)
  n_features <- nrow(values)
  n_samples <- ncol(values)
  if (n_features < 1L) {
    velqor_abort("X has no features (rows); at least one is needed.", "dimension", "X",
                 call = call)
  }
  if (n_samples < 2L) {
    velqor_abort(
      sprintf("X has %d sample(s) (columns); at least two are needed.", n_samples),
      "dimension", "X", call = call
    )
  }
  check_assay_type(values, label, call)
  response <- experiment_response(X, y, n_samples, call)
  context <- input_context(NULL, response$y_name)
  context$experiment <- TRUE
  y <- as_response(response$values, n_samples, call, context)
  names <- predictor_names(rownames(X), n_features, context)

  y_finite <- is.finite(y)
  if (na_action == "fail" && !all(y_finite)) {
    velqor_abort(
      sprintf(
        "%s holds %d missing or non-finite value(s) (NA, NaN or Inf); remove those samples or use na_action = \"omit\" or \"pairwise\".",
        context$y, sum(!y_finite)
      ),
      "missing", context$y_argument, column = context$y_column, call = call
    )
  }
  keep <- y_finite
  if (na_action != "pairwise") {
    keep <- keep & finite_samples(values, names, label, na_action, context, call)
  }
  n_dropped <- sum(!keep)
  samples <- if (n_dropped > 0L) which(keep) else NULL
  if (n_dropped > 0L) {
    velqor_inform_dropped(n_dropped, n_samples, pairwise = na_action == "pairwise",
                          tolower_first(context$y))
    if (length(samples) < 2L) {
      velqor_abort(
        sprintf(
          "Only %d sample(s) left after dropping those with missing or non-finite values; at least two are needed.",
          length(samples)
        ),
        "dimension", "X", call = call
      )
    }
  }
  y <- if (is.null(samples)) y else y[samples]
  check_constant_y(y, settings$constant_y, context, call)
  list(assay = values, samples = samples, y = y, names = names, y_name = response$y_name,
       n_obs = length(y), n_dropped = n_dropped, context = context)
}

# The assay itself, without the row and column names that assay() would set
# on it by default: setting them would copy the whole assay.
experiment_assay <- function(X, assay, call) {
  n_assays <- length(SummarizedExperiment::assays(X, withDimnames = FALSE))
  if (n_assays == 0L) {
    velqor_abort("X holds no assay to score.", "input", "X", call = call)
  }
  available <- SummarizedExperiment::assayNames(X)
  by_name <- is.character(assay) && length(assay) == 1L && !is.na(assay) &&
    assay %in% available
  by_number <- is.numeric(assay) && length(assay) == 1L && is.finite(assay) &&
    assay == round(assay) && assay >= 1 && assay <= n_assays
  if (!by_name && !by_number) {
    named <- if (length(available) > 0L) {
      sprintf(" (%s)", paste0("\"", available, "\"", collapse = ", "))
    } else {
      ""
    }
    velqor_abort(
      sprintf(
        "assay must be the name or the number of an assay of X: X holds %d%s.",
        n_assays, named
      ),
      "argument", "assay", call = call
    )
  }
  values <- SummarizedExperiment::assay(X, assay, withDimnames = FALSE)
  if (length(dim(values)) != 2L) {
    velqor_abort(
      sprintf("The assay %s of X has %d dimensions; only a two-dimensional assay can be scored.",
              assay_label(assay), length(dim(values))),
      "input", "X", call = call
    )
  }
  values
}

assay_label <- function(assay) {
  if (is.character(assay)) sprintf("'%s'", assay) else sprintf("%d", as.integer(assay))
}

# Numbers only: the first row tells the type of any matrix-like assay
# without reading the rest.
check_assay_type <- function(values, label, call) {
  first_row <- as.matrix(values[1L, , drop = FALSE])
  if (!typeof(first_row) %in% c("double", "integer", "logical")) {
    velqor_abort(
      sprintf("The assay %s of X holds %s values; only numbers can be scored.", label,
              typeof(first_row)),
      "input", "X", call = call
    )
  }
}

# y by the name of a colData column, or as given: list(values, y_name).
experiment_response <- function(X, y, n_samples, call) {
  if (is.character(y) && length(y) == 1L) {
    columns <- names(SummarizedExperiment::colData(X))
    if (is.na(y) || !y %in% columns) {
      shown <- first_few(columns, 10L)
      listed <- if (length(columns) == 0L) "colData(X) has no columns" else
        sprintf("its columns are %s%s", paste0("'", shown, "'", collapse = ", "),
                if (length(columns) > length(shown)) ", ..." else "")
      velqor_abort(
        sprintf(
          "y is the string \"%s\", which is not a column of colData(X) (%s); give the name of a numeric column or one value per sample.",
          y, listed
        ),
        "input", "y", call = call
      )
    }
    return(list(values = SummarizedExperiment::colData(X)[[y]], y_name = y))
  }
  if (is.null(dim(y)) && length(y) != n_samples) {
    velqor_abort(
      sprintf("y has length %d but X has %d samples (columns); they must match.", length(y),
              n_samples),
      "dimension", "y", call = call
    )
  }
  list(values = y, y_name = "y")
}

# The samples whose values are finite in every feature. Under "fail" the
# first feature holding a non-finite value stops the call instead. min() and
# max() read an ordinary matrix without a copy; only when either is not
# finite are the rows read, in blocks.
finite_samples <- function(values, names, label, na_action, context, call) {
  n_samples <- ncol(values)
  keep <- rep(TRUE, n_samples)
  if (all(is.finite(suppressWarnings(c(min(values), max(values)))))) return(keep)
  width <- max(1, floor(block_bytes_limit / (8 * n_samples)))
  for (first in seq(1, nrow(values), by = width)) {
    features <- first:min(nrow(values), first + width - 1)
    finite <- is.finite(as.matrix(values[features, , drop = FALSE]))
    if (all(finite)) next
    if (na_action == "fail") {
      bad <- features[[which(rowSums(!finite) > 0L)[[1L]]]]
      velqor_abort(
        sprintf(
          "%s holds %d missing or non-finite value(s) (NA, NaN or Inf) in assay %s; remove them or use na_action = \"omit\" (drop those samples) or \"pairwise\" (score each feature on its own finite values).",
          column_label(names[[bad]], bad, context), sum(!finite[bad - first + 1L, ]), label
        ),
        "missing", "X", column = names[[bad]], call = call
      )
    }
    keep <- keep & colSums(!finite) == 0L
  }
  keep
}

# Blocks of features, planned as the runner plans blocks of columns: in the
# session about `session_blocks` blocks of at least `columns_per_thread`
# features per thread; under a parallel plan, which splits each block among
# the workers, blocks as large as allowed. At most 64 MiB a block either way.
experiment_blocks <- function(experiment, threads) {
  n_features <- length(experiment$names)
  block_size <- check_block_size(getOption("velqor.block_size"))
  if (future::nbrOfWorkers() > 1) {
    return(plan_blocks(n_features, experiment$n_obs, block_size, 1, 1))
  }
  plan_blocks(n_features, experiment$n_obs, block_size,
              columns_per_thread * resolve_threads(threads), session_blocks)
}

# One block of features as prepared data (see prepare_data()): the rows
# `features` of the assay, on the samples kept, transposed to samples x
# features and in doubles, with the checks prepare_data() makes per column.
experiment_block_data <- function(experiment, features, settings, call) {
  rows <- if (is.null(experiment$samples)) {
    experiment$assay[features, , drop = FALSE]
  } else {
    experiment$assay[features, experiment$samples, drop = FALSE]
  }
  block <- t(as.matrix(rows))
  rows <- NULL
  if (!is.double(block)) storage.mode(block) <- "double"
  names <- experiment$names[features]
  dimnames(block) <- list(NULL, names)
  context <- experiment$context
  if (!identical(settings$transform, "rank")) {
    x_range <- suppressWarnings(range(block, finite = TRUE))
    check_magnitude(block, experiment$y, NULL, x_range, names, context, call)
  }
  warn_response_in_x(block, experiment$y, NULL, names, context)
  data <- list(X = block, y = experiment$y, rows = NULL, names = names,
               y_name = experiment$y_name, n_total = experiment$n_obs, n_dropped = 0L,
               pairwise = settings$na_action == "pairwise")
  check_raw_values(data, settings$transform, call)
  data
}

# Reading a block leaves copies of it behind (the rows read, their
# transpose, the doubles), which R would let pile up next to a large assay.
# A minor collection after copies of 5% of the assay keeps what a run adds
# near that and a block.
block_garbage_collector <- function(experiment) {
  threshold <- 0.05 * 8 * as.double(nrow(experiment$assay)) * ncol(experiment$assay)
  copied <- 0
  function(n_features) {
    copied <<- copied + 3 * 8 * as.double(experiment$n_obs) * n_features
    if (copied >= threshold) {
      invisible(gc(verbose = FALSE, full = FALSE))
      copied <<- 0
    }
  }
}
