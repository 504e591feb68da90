# Reading a SummarizedExperiment: the response, the assay and its missing
# values checked once, then blocks of features as prepared data.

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
  classes <- response_classes(y)
  names <- predictor_names(rownames(X), n_features, context)

  y_finite <- is.finite(y)
  if (na_action == "fail") check_finite_y(y_finite, context, call, remove = "those samples")
  keep <- y_finite
  empty <- integer()
  if (na_action != "pairwise") {
    finite <- finite_samples(values, names, label, na_action, context, call)
    keep <- keep & finite$keep
    empty <- finite$empty
  }
  n_dropped <- sum(!keep)
  samples <- if (n_dropped > 0L) which(keep) else NULL
  if (n_dropped > 0L) {
    velqor_inform_dropped(n_dropped, n_samples, pairwise = na_action == "pairwise",
                          tolower_first(context$y))
    if (length(samples) < 2L) abort_too_few_left(length(samples), empty, names, context, call)
  }
  survival <- survival_summary(y, samples, response$y_name)
  y <- if (is.null(samples)) y else y[samples]
  check_constant_y(y, settings$constant_y, context, call)
  list(assay = values, samples = samples, y = y, classes = classes, names = names,
       y_name = response$y_name,
       n_obs = length(y), n_dropped = n_dropped, context = context, survival = survival)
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
  columns <- names(SummarizedExperiment::colData(X))
  if (is.character(y) && length(y) != n_samples && length(y) > 1L && all(y %in% columns)) {
    velqor_abort(
      sprintf(
        "y names %d columns of colData(X) (%s); a screen takes one response: give one column name, as in y = \"%s\", and screen against the others one at a time.",
        length(y), paste0("'", first_few(y, 5L), "'", collapse = ", "), y[[1L]]
      ),
      "input", "y", call = call
    )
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

# list(keep (the samples whose values are finite in every feature), empty
# (the features with no finite value)). Under "fail" the first feature
# holding a non-finite value stops the call instead. min() and
# max() read an ordinary matrix without a copy; only when either is not
# finite are the rows read, in blocks.
finite_samples <- function(values, names, label, na_action, context, call) {
  n_samples <- ncol(values)
  keep <- rep(TRUE, n_samples)
  empty <- integer()
  if (all(is.finite(suppressWarnings(c(min(values), max(values)))))) {
    return(list(keep = keep, empty = empty))
  }
  plan <- block_plan(nrow(values), n_samples, NULL, 1, 1)
  for (b in seq_along(plan$first)) {
    first <- plan$first[[b]]
    features <- first:plan$last[[b]]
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
    empty <- c(empty, features[rowSums(finite) == 0L])
  }
  list(keep = keep, empty = empty)
}

# A SummarizedExperiment as a column source (see measure_source()): its
# features are the columns, read from the assay in blocks of rows, planned as
# the runner plans blocks of columns; under a parallel plan, which splits
# each block among the workers, as large as allowed.
experiment_source <- function(input, settings, call, assay) {
  experiment <- experiment_data(input$X, input$y, assay, settings, call)
  list(
    names = experiment$names, n_obs = experiment$n_obs, n_dropped = experiment$n_dropped,
    y = experiment$y, classes = experiment$classes,
    survival = experiment$survival,
    blocks = plan_blocks(length(experiment$names), experiment$n_obs, settings$threads,
                         workers = if (future::nbrOfWorkers() > 1) Inf else 1),
    read = function(features) experiment_block_data(experiment, features, settings, call),
    # A block read leaves three copies behind: the rows read, their
    # transpose and the doubles. Minor collections suffice for them.
    collect = copy_collector(8 * as.double(nrow(experiment$assay)) * ncol(experiment$assay),
                             3 * 8 * as.double(experiment$n_obs), full = FALSE)
  )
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
  # As prepare_data() checks: only raw values are subtracted.
  if (identical(settings$transform, "none")) {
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
