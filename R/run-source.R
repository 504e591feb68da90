# One run over a column source. Every kind of input (a matrix or data frame,
# a formula, a SummarizedExperiment, the recipe step's training data, an
# mlr3 task) is turned into a source, checked once for the whole input:
#
#   list(names, n_obs (rows scored), n_dropped, y (on the rows scored),
#        classes (y's level names for a factor, else NULL; see class_response()),
#        blocks (first, last: positions among the columns),
#        read(features) (those columns as prepared data, see prepare_data()),
#        collect(n_features) (told the columns read and dropped))
#
# and measure_source() scores and tests its columns block by block. A
# column's results are the same in any block.

# A matrix or data frame X against y, input = list(X, y, y_name): one block,
# X as prepare_data() passes it on, never copied (the runner cuts it into
# blocks of its own).
matrix_source <- function(input, settings, call) {
  data <- prepare_data(input$X, input$y, settings, call, y_name = input$y_name)
  list(
    names = data$names,
    n_obs = if (is.null(data$rows)) nrow(data$X) else length(data$rows),
    n_dropped = data$n_dropped,
    y = if (is.null(data$rows)) data$y else data$y[data$rows],
    classes = response_classes(data$y),
    survival = survival_summary(data$y, data$rows, data$y_name),
    blocks = list(first = 1, last = length(data$names)),
    read = function(features) data,
    collect = function(n_features) invisible()
  )
}

# The scores of every column of a source and, with n_perm > 0, their
# p-values: list(scores, n_obs, n_dropped, column_n_obs (rows scored per
# column when columns were scored on rows of their own, else NULL), the
# p-value fields of tested_fields(), and with keep_scores p_scores: the
# permuted scores each column met, for a test). `store` holds the
# permutations (by default drawn from the seed of the settings).
measure_source <- function(source, settings, call, store = NULL, keep_scores = FALSE,
                           progress = getOption("velqor.progress", interactive())) {
  n_perm <- settings$n_perm %||% 0L
  settings <- class_settings(settings, source$classes)
  names <- source$names
  blocks <- source$blocks
  one_block <- length(blocks$first) == 1L
  # Shared by the blocks, as a cache only: a column's p-value is the one it
  # gets in any block.
  if (n_perm > 0L && is.null(store)) store <- new_null_store(settings$seed, call)
  run_blocks <- function(step) {
    # Several blocks share one bar (see below); one block shows the runner's.
    if (!one_block || !isTRUE(progress)) {
      old_options <- options(velqor.progress = FALSE)
      on.exit(options(old_options))
    }
    scores <- numeric(length(names))
    tested <- if (n_perm > 0L) {
      list(p_values = rep(NA_real_, length(names)), p_sources = rep(NA_character_, length(names)),
           p_floors = rep(NA_real_, length(names)), permutations = rep(NA_integer_, length(names)))
    }
    if (keep_scores) tested$scores <- vector("list", length(names))
    column_n_obs <- rep(source$n_obs, length(names))
    std_errors <- NULL
    on_own_rows <- FALSE
    for (b in seq_along(blocks$first)) {
      features <- blocks$first[[b]]:blocks$last[[b]]
      data <- source$read(features)
      if (b == 1L) {
        inform_anchors(settings, source$n_obs)
        inform_run_time(settings, source$n_obs, length(names), resolve_threads(settings$threads))
      }
      scored <- scores_and_n_obs(data, settings)
      scores[features] <- scored$scores
      if (!is.null(scored$std_errors)) {
        if (is.null(std_errors)) std_errors <- rep(NA_real_, length(names))
        std_errors[features] <- scored$std_errors
      }
      if (!is.null(scored$n_obs)) {
        column_n_obs[features] <- scored$n_obs
        on_own_rows <- TRUE
      }
      if (!is.null(step)) step(amount = length(features))
      # The yardstick for few rows, once, from the first column.
      if (b == 1L) warn_small_n(data, settings, call)
      if (n_perm > 0L) {
        test_block <- function(step) {
          data_pvalues(data, scored$scores, settings, store, step, keep_scores)
        }
        block <- if (one_block) with_column_progress(progress, length(features), test_block) else
          test_block(step)
        for (field in names(tested)) tested[[field]][features] <- block[[field]]
      }
      data <- scored <- NULL
      source$collect(length(features))
    }
    list(scores = scores, tested = tested, column_n_obs = if (on_own_rows) column_n_obs,
         std_errors = std_errors)
  }
  # Several blocks show one bar for the whole run (scores, then p-values,
  # block by block). A response too small to be scored is the same in every
  # block: said once.
  said_y_underflow <- FALSE
  measured <- withCallingHandlers(
    if (one_block) run_blocks(NULL) else
      with_column_progress(progress, length(names) * (if (n_perm > 0L) 2L else 1L), run_blocks),
    velqor_warning_underflow = function(condition) {
      if (length(condition$columns) > 0L) return()
      if (said_y_underflow) invokeRestart("muffleWarning")
      said_y_underflow <<- TRUE
    }
  )
  c(list(scores = stats::setNames(measured$scores, names), n_obs = source$n_obs,
         n_dropped = source$n_dropped, column_n_obs = measured$column_n_obs,
         std_errors = if (!is.null(measured$std_errors)) {
           stats::setNames(measured$std_errors, names)
         },
         anchors = anchor_count(settings, source$n_obs)),
    tested_fields(measured$tested, names),
    if (keep_scores) list(p_scores = measured$tested$scores))
}

# The scores of prepared data, unnamed: list(scores, n_obs), where n_obs
# (rows scored per column) is NULL unless columns were scored on rows of
# their own (na_action = "pairwise", whether or not X has missing values).
scores_and_n_obs <- function(data, settings) {
  scored <- if (!isTRUE(data$pairwise)) {
    list(scores = column_scores(data$X, data$y, settings, rows = data$rows))
  } else {
    pairwise_scores(data, settings)
  }
  scored$std_errors <- attr(scored$scores, "standard_errors")
  attr(scored$scores, "standard_errors") <- NULL
  scored
}

# The p-value fields of a screen from data_pvalues(), named by column:
# p_values, p_sources, p_floors, p_at_floor (whether a p-value is at the
# smallest its source reports) and p_permutations (how many permutations it
# took, 0 from the table or the model).
tested_fields <- function(tested, names) {
  if (is.null(tested)) return(NULL)
  list(
    p_values = stats::setNames(tested$p_values, names),
    p_sources = stats::setNames(tested$p_sources, names),
    p_floors = stats::setNames(tested$p_floors, names),
    p_at_floor = stats::setNames(!is.na(tested$p_values) & tested$p_values <= tested$p_floors,
                                 names),
    p_permutations = stats::setNames(tested$permutations, names)
  )
}

# The scores of a source as velqor_scores() returns them: named, with
# attribute `transform`, and `n_obs` when columns were scored on rows of
# their own.
scores_of_source <- function(source, settings, call) {
  measured <- measure_source(source, settings, call)
  scores <- measured$scores
  # A constant y has said so already.
  if (all_constant(scores) && min(source$y) != max(source$y)) {
    warn_constant_x(settings, screen = FALSE)
  }
  attr(scores, "transform") <- settings$transform
  if (!is.null(measured$std_errors)) {
    attr(scores, "std_error") <- measured$std_errors
    attr(scores, "anchors") <- measured$anchors
  }
  if (!is.null(measured$column_n_obs)) {
    attr(scores, "n_obs") <- stats::setNames(measured$column_n_obs, names(scores))
  }
  scores
}
