# Internal: the scores of the selected rows and columns of a double matrix X
# against y (one value per row of X), as an unnamed double vector. The
# exported functions validate and coerce before calling this. With
# `pairwise`, each column is scored on those of the rows where it and y are
# finite, and the result carries attribute "rows_used" (rows per column; a
# column with fewer than 2 scores NaN). The thread count is the settings'
# (NULL: as velqor_threads() resolves it).
column_scores <- function(X, y, settings, rows = NULL, columns = NULL,
                         block_size = getOption("velqor.block_size"),
                         progress = getOption("velqor.progress", interactive()),
                         pairwise = FALSE) {
  block_size <- checked_block_size(block_size)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  with_column_progress(progress, total, function(step) {
    runner_scores(X, y, settings, block_size, step, rows, columns, pairwise)
  })
}

# The scoring itself. `step(amount = k)`, when given, is told of every k
# columns done. With no parallel plan the scorer runs here, on X itself: in
# one call when no progress is wanted, else in blocks of columns, and the
# scorer picks out the rows. Only selected `columns` are copied out of X
# (their scored rows), a block at a time.
runner_scores <- function(X, y, settings, block_size = NULL, step = NULL, rows = NULL,
                          columns = NULL, pairwise = FALSE) {
  threads <- settings$threads
  if (!is.null(rows)) rows <- as.integer(rows)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  if (total == 0) {
    # Nothing to split; the scorer reports what is wrong.
    return(block_scores(block_copy(X, rows, columns, integer()), y[rows %||% TRUE], settings,
                       1L))
  }
  workers <- future::nbrOfWorkers()
  if (workers > 1) {
    plan <- plan_blocks(total, length(rows %||% y), threads, workers, block_size)
    return(future_scores(X, y, settings, threads, plan, step, rows, columns, workers,
                            pairwise))
  }
  threads <- resolve_threads(threads)
  if (is.null(step) && is.null(columns)) {
    return(range_scores(X, y, settings, threads, rows, 1, total, pairwise))
  }
  plan <- plan_blocks(total, length(rows %||% y), threads, workers, block_size)
  scores <- numeric(total)
  rows_used <- if (pairwise) integer(total)
  errors <- NULL
  if (!is.null(columns)) {
    collect <- copy_collector(8 * as.double(nrow(X)) * ncol(X), 8 * length(rows %||% y))
    scored_y <- y[rows %||% TRUE]
  }
  for (b in seq_along(plan$first)) {
    positions <- plan$first[[b]]:plan$last[[b]]
    # Long columns move the bar from inside the block.
    ticked <- 0
    tick <- if (!is.null(step)) function(done) {
      if (done > ticked) step(amount = done - ticked)
      ticked <<- max(ticked, done)
    }
    block <- if (is.null(columns)) {
      range_scores(X, y, settings, threads, rows, plan$first[[b]], length(positions), pairwise,
                   tick)
    } else {
      range_scores(block_copy(X, rows, columns, positions), scored_y, settings, threads, NULL, 1,
                  length(positions), pairwise, tick)
    }
    scores[positions] <- block
    if (pairwise) rows_used[positions] <- attr(block, "rows_used")
    if (!is.null(attr(block, "standard_errors"))) {
      if (is.null(errors)) errors <- numeric(total)
      errors[positions] <- attr(block, "standard_errors")
    }
    if (!is.null(columns)) collect(length(positions))
    if (!is.null(step)) step(amount = length(positions) - ticked)
  }
  if (pairwise) attr(scores, "rows_used") <- rows_used
  attr(scores, "standard_errors") <- errors
  scores
}

# Columns first .. first + count - 1 of X, scored in this process on `rows`
# of X and y (NULL: all) without copying anything. On the anchors of the
# settings (see anchor_positions()), the scores carry attribute
# "standard_errors". `tick(done)`, when given, hears about every 50 ms how
# many of these `count` columns are done, in fractions of a column.
range_scores <- function(X, y, settings, threads, rows, first, count, pairwise, tick = NULL) {
  anchors <- anchor_positions(settings, if (is.null(rows)) nrow(X) else length(rows))
  run <- function(X, y) {
    .Call(C_velqor_scores_run, X, y, settings$normalize, settings$absolute_kappa,
          settings$ridge, transform_codes[[settings$transform]], threads, rows,
          as.integer(first), as.integer(count), pairwise, anchors, tick)
  }
  # Classes are scored through their indicators (see class_scores()).
  if (isTRUE(settings$classes)) {
    return(class_scores(X, y, rows, seq.int(first, length.out = count), settings$transform,
                        run))
  }
  run(X, y)
}

block_copy <- function(X, rows, columns, positions) {
  j <- if (is.null(columns)) positions else columns[positions]
  if (is.null(rows)) X[, j, drop = FALSE] else X[rows, j, drop = FALSE]
}

# One block, all of whose rows are scored; runs in the session or on a
# worker, which resolves a NULL thread count from its own options and cores.
block_scores <- function(block, y, settings, threads, pairwise = FALSE) {
  range_scores(block, y, settings, resolve_threads(threads), NULL, 1L, ncol(block), pairwise)
}
