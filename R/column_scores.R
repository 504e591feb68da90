# Internal: the scores of the selected rows and columns of a double matrix X
# against y (one value per row of X), as an unnamed double vector. The
# exported functions validate and coerce before calling this. With
# `pairwise`, each column is scored on those of the rows where it and y are
# finite, and the result carries attribute "rows_used" (rows per column; a
# column with fewer than 2 scores NaN).
column_scores <- function(X, y, settings, threads = NULL, rows = NULL, columns = NULL,
                         block_size = getOption("velqor.block_size"),
                         progress = getOption("velqor.progress", interactive()),
                         pairwise = FALSE) {
  block_size <- checked_block_size(block_size)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  with_column_progress(progress, total, function(step) {
    runner_scores(X, y, settings, threads, block_size, step, rows, columns, pairwise)
  })
}

# Upper bound on one block's copy, and the aims for the number of blocks: in
# the session, enough for the progress bar to move; under a parallel plan, a
# few per worker, so that a slow worker holds up the end of the run little.
block_bytes_limit <- 64 * 2^20
session_blocks <- 50
blocks_per_worker <- 4
# A block in the session gives each thread at least this many columns, so
# that threads seldom wait for each other at its end.
columns_per_thread <- 100

checked_block_size <- function(block_size) {
  if (is.null(block_size)) return(NULL)
  as.double(check_number(block_size, "velqor.block_size", NULL, whole = TRUE, min = 1,
                         label = "The option velqor.block_size"))
}

# The scoring itself. `step(amount = k)`, when given, is told of every k
# columns done. With no parallel plan the scorer runs here, on X itself: in
# one call when no progress is wanted, else in blocks of columns, and the
# scorer picks out the rows. Only selected `columns` are copied out of X
# (their scored rows), a block at a time.
runner_scores <- function(X, y, settings, threads = NULL, block_size = NULL, step = NULL,
                          rows = NULL, columns = NULL, pairwise = FALSE) {
  if (!is.null(rows)) rows <- as.integer(rows)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  if (total == 0) {
    # Nothing to split; the scorer reports what is wrong.
    return(block_scores(block_copy(X, rows, columns, integer()), y[rows %||% TRUE], settings,
                       1L))
  }
  workers <- future::nbrOfWorkers()
  if (workers > 1) {
    # Without a count of workers (a batch scheduler), blocks as large as allowed.
    plan <- block_plan(total, length(rows %||% y), block_size, 1,
                        if (is.finite(workers)) blocks_per_worker * workers else 1)
    return(future_scores(X, y, settings, threads, plan, step, rows, columns, workers,
                            pairwise))
  }
  threads <- resolve_threads(threads)
  if (is.null(step) && is.null(columns)) {
    return(range_scores(X, y, settings, threads, rows, 1, total, pairwise))
  }
  plan <- block_plan(total, length(rows %||% y), block_size, columns_per_thread * threads,
                      session_blocks)
  scores <- numeric(total)
  rows_used <- if (pairwise) integer(total)
  if (!is.null(columns)) {
    collect <- copy_collector(X, length(rows %||% y))
    scored_y <- y[rows %||% TRUE]
  }
  for (b in seq_along(plan$first)) {
    positions <- plan$first[[b]]:plan$last[[b]]
    block <- if (is.null(columns)) {
      range_scores(X, y, settings, threads, rows, plan$first[[b]], length(positions), pairwise)
    } else {
      range_scores(block_copy(X, rows, columns, positions), scored_y, settings, threads, NULL, 1,
                  length(positions), pairwise)
    }
    scores[positions] <- block
    if (pairwise) rows_used[positions] <- attr(block, "rows_used")
    if (!is.null(columns)) collect(length(positions))
    if (!is.null(step)) step(amount = length(positions))
  }
  if (pairwise) attr(scores, "rows_used") <- rows_used
  scores
}

# Columns first .. first + count - 1 of X, scored in this process on `rows`
# of X and y (NULL: all) without copying anything.
range_scores <- function(X, y, settings, threads, rows, first, count, pairwise) {
  .Call(C_velqor_scores_run, X, y, settings$normalize, settings$absolute_kappa, settings$ridge,
        transform_codes[[settings$transform]], threads, rows, as.integer(first),
        as.integer(count), pairwise)
}

# R collects garbage by how much its heap has grown, and after a large X it
# lets used blocks pile up to a good part of X. Collecting after copies of 5%
# of X (at least 16 MiB) keeps what a run adds to X near that and a block.
# Told the columns copied out of X since its last call.
copy_collector <- function(X, n_rows) {
  threshold <- max(16 * 2^20, 0.05 * 8 * as.double(nrow(X)) * ncol(X))
  copied <- 0
  function(n_columns) {
    copied <<- copied + 8 * as.double(n_rows) * n_columns
    if (copied >= threshold) {
      gc(verbose = FALSE)
      copied <<- 0
    }
  }
}

# Blocks of `total` columns of `n_rows` rows: positions first[b]..last[b]
# among the selected columns. Without a block size, about `n_blocks` blocks
# of at least `smallest` columns; always at most block_bytes_limit a block.
block_plan <- function(total, n_rows, block_size, smallest, n_blocks) {
  if (is.null(block_size)) {
    largest <- max(1, floor(block_bytes_limit / (8 * max(1, n_rows))))
    block_size <- min(largest, max(smallest, ceiling(total / n_blocks)))
  }
  first <- seq(1, total, by = block_size)
  list(first = first, last = pmin(first + block_size - 1, total))
}

block_copy <- function(X, rows, columns, positions) {
  j <- if (is.null(columns)) positions else columns[positions]
  if (is.null(rows)) X[, j, drop = FALSE] else X[rows, j, drop = FALSE]
}

# One block, all of whose rows are scored; runs in the session or on a
# worker, which resolves a NULL thread count from its own options and cores.
block_scores <- function(block, y, settings, threads, pairwise = FALSE) {
  .Call(C_velqor_scores_run, block, y, settings$normalize, settings$absolute_kappa,
        settings$ridge, transform_codes[[settings$transform]], resolve_threads(threads), NULL, 1L,
        ncol(block), pairwise)
}
