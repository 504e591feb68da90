# Internal: the scores of the selected rows and columns of a double matrix X
# against y (one value per row of X), as an unnamed double vector. The
# exported functions validate and coerce before calling this. With
# `pairwise`, each column is scored on those of the rows where it and y are
# finite, and the result carries attribute "rows_used" (rows per column; a
# column with fewer than 2 scores NaN).
score_matrix <- function(X, y, settings, threads = NULL, rows = NULL, columns = NULL,
                         block_size = getOption("velqor.block_size"),
                         progress = getOption("velqor.progress", interactive()),
                         pairwise = FALSE) {
  block_size <- check_block_size(block_size)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  with_column_progress(progress, total, function(step) {
    score_columns(X, y, settings, threads, block_size, step, rows, columns, pairwise)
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

check_block_size <- function(block_size) {
  if (is.null(block_size)) return(NULL)
  as.double(check_number(block_size, "velqor.block_size", NULL, whole = TRUE, min = 1,
                         label = "The option velqor.block_size"))
}

# The scoring itself. `step(amount = k)`, when given, is told of every k
# columns done. With no parallel plan the scorer runs here, on X itself: in
# one call when no progress is wanted, else in blocks of columns, and the
# scorer picks out the rows. Only selected `columns` are copied out of X
# (their scored rows), a block at a time.
score_columns <- function(X, y, settings, threads = NULL, block_size = NULL, step = NULL,
                          rows = NULL, columns = NULL, pairwise = FALSE) {
  if (!is.null(rows)) rows <- as.integer(rows)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  if (total == 0) {
    # Nothing to split; the scorer reports what is wrong.
    return(score_block(slice_block(X, rows, columns, integer()), y[rows %||% TRUE], settings,
                       1L))
  }
  workers <- future::nbrOfWorkers()
  if (workers > 1) {
    # Without a count of workers (a batch scheduler), blocks as large as allowed.
    plan <- plan_blocks(total, length(rows %||% y), block_size, 1,
                        if (is.finite(workers)) blocks_per_worker * workers else 1)
    return(score_in_futures(X, y, settings, threads, plan, step, rows, columns, workers,
                            pairwise))
  }
  threads <- resolve_threads(threads)
  if (is.null(step) && is.null(columns)) {
    return(score_range(X, y, settings, threads, rows, 1, total, pairwise))
  }
  plan <- plan_blocks(total, length(rows %||% y), block_size, columns_per_thread * threads,
                      session_blocks)
  scores <- numeric(total)
  rows_used <- if (pairwise) integer(total)
  if (!is.null(columns)) {
    collect <- garbage_collector(X, length(rows %||% y))
    scored_y <- y[rows %||% TRUE]
  }
  for (b in seq_along(plan$first)) {
    positions <- plan$first[[b]]:plan$last[[b]]
    block <- if (is.null(columns)) {
      score_range(X, y, settings, threads, rows, plan$first[[b]], length(positions), pairwise)
    } else {
      score_range(slice_block(X, rows, columns, positions), scored_y, settings, threads, NULL, 1,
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
score_range <- function(X, y, settings, threads, rows, first, count, pairwise) {
  .Call(C_velqor_scores_run, X, y, settings$normalize, settings$absolute_kappa, settings$ridge,
        transform_codes[[settings$transform]], threads, rows, as.integer(first),
        as.integer(count), pairwise)
}

# R collects garbage by how much its heap has grown, and after a large X it
# lets used blocks pile up to a good part of X. Collecting after copies of 5%
# of X (at least 16 MiB) keeps what a run adds to X near that and a block.
# Told the columns copied out of X since its last call.
garbage_collector <- function(X, n_rows) {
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
plan_blocks <- function(total, n_rows, block_size, smallest, n_blocks) {
  if (is.null(block_size)) {
    largest <- max(1, floor(block_bytes_limit / (8 * max(1, n_rows))))
    block_size <- min(largest, max(smallest, ceiling(total / n_blocks)))
  }
  first <- seq(1, total, by = block_size)
  list(first = first, last = pmin(first + block_size - 1, total))
}

slice_block <- function(X, rows, columns, positions) {
  j <- if (is.null(columns)) positions else columns[positions]
  if (is.null(rows)) X[, j, drop = FALSE] else X[rows, j, drop = FALSE]
}

# One block, all of whose rows are scored; runs in the session or on a
# worker, which resolves a NULL thread count from its own options and cores.
score_block <- function(block, y, settings, threads, pairwise = FALSE) {
  .Call(C_velqor_scores_run, block, y, settings$normalize, settings$absolute_kappa,
        settings$ridge, transform_codes[[settings$transform]], resolve_threads(threads), NULL, 1L,
        ncol(block), pairwise)
}

# One future per block, at most one in flight per worker; a block (its rows
# only) is copied out of X only when it is sent.
#
# Interrupts. Sending a block runs with Ctrl-C held back: an interrupt in the
# middle of a message would leave the worker's connection out of step (a
# send cannot wait for ever: a worker reads what it is sent, and a dead one
# fails the write). Reading never does, as a worker that was interrupted
# while it answered (a terminal's Ctrl-C reaches the whole process group)
# leaves the read waiting for the rest of its message. So an interrupt may
# land inside a read; the reader then knows the connection is out of step.
# A worker interrupted while it scores drops its block and never answers.
# So after an interrupt the blocks in flight get a short grace to come back,
# and if any does not, or a read was cut, the plan's workers are stopped
# (see settle_interrupted()); new ones start with the next run.
score_in_futures <- function(X, y, settings, threads, plan, step, rows, columns, workers,
                             pairwise = FALSE) {
  wait_for_abandoned()
  n_blocks <- length(plan$first)
  results <- vector("list", n_blocks)
  futures <- vector("list", n_blocks)
  running <- integer()
  launched <- 0L
  reading <- FALSE
  scored_y <- if (is.null(rows)) y else y[rows]
  collect <- garbage_collector(X, length(scored_y))
  launch_next <- function() {
    holding_interrupts({
      positions <- plan$first[[launched + 1L]]:plan$last[[launched + 1L]]
      futures[[launched + 1L]] <<- launch_block(slice_block(X, rows, columns, positions),
                                                scored_y, settings, threads, launched + 1L,
                                                pairwise)
      launched <<- launched + 1L
      running <<- c(running, launched)
    })
    collect(length(positions))
  }
  # Reads the blocks that have come back; returns how many.
  read_resolved <- function() {
    done <- integer()
    for (i in running) {
      # An interrupt already pending lands here, not inside the read.
      .Call(C_velqor_check_interrupt)
      reading <<- TRUE
      if (future::resolved(futures[[i]], timeout = 0)) done <- c(done, i)
      reading <<- FALSE
    }
    for (i in done) {
      results[[i]] <<- future::value(futures[[i]])
      futures[i] <<- list(NULL)
    }
    running <<- setdiff(running, done)
    if (!is.null(step)) for (i in done) step(amount = length(results[[i]]))
    length(done)
  }
  tryCatch(
    {
      while (launched < n_blocks || length(running) > 0L) {
        while (launched < n_blocks && length(running) < workers) launch_next()
        if (read_resolved() == 0L) Sys.sleep(block_pause)
      }
    },
    interrupt = function(condition) {
      settle_interrupted(futures[running], reading)
      # Pass the interrupt on to the caller's handlers; if none takes it,
      # return to the top level as an interrupt does.
      signalCondition(condition)
      invokeRestart("abort")
    },
    error = function(condition) {
      if (inherits(condition, "FutureError")) {
        settle_interrupted(futures[running], TRUE, quiet = TRUE)
        velqor_abort(
          sprintf(
            "A future worker failed while scoring, so the plan's workers were stopped; new ones start with the next run. The failure: %s",
            conditionMessage(condition)
          ),
          "worker", NULL
        )
      }
      settle_interrupted(futures[running], reading, grace = Inf)
      stop(condition)
    }
  )
  scores <- unlist(results, use.names = FALSE)
  if (pairwise) {
    attr(scores, "rows_used") <- unlist(lapply(results, attr, "rows_used"), use.names = FALSE)
  }
  scores
}

block_pause <- 0.02
# How long the blocks in flight may take to come back after an interrupt.
interrupt_grace <- 0.3

# Evaluates `expr` with SIGINT blocked for this thread (see interrupts.c in
# the sources); an interrupt that arrives meanwhile is taken afterwards.
holding_interrupts <- function(expr) {
  was_held <- .Call(C_velqor_hold_interrupts, TRUE)
  on.exit(if (!was_held) .Call(C_velqor_hold_interrupts, FALSE))
  expr
}

launch_block <- function(block, y, settings, threads, index, pairwise) {
  future::future(
    score_block(block, y, settings, threads, pairwise),
    globals = list(score_block = score_block, block = block, y = y, settings = settings,
                   threads = threads, pairwise = pairwise),
    packages = "Velqor", seed = FALSE, label = sprintf("velqor-block-%d", index)
  )
}

# After an interrupt (or an error), the blocks still in flight: they get
# `grace` seconds to come back (none when a read was cut: that connection is
# out of step). If some do not, their workers either still score or dropped
# the block when the interrupt reached them too, and will never answer; the
# plan is then set again as it is, which stops its workers (new ones start
# with the next future), and a message says so. Workers the plan does not
# own (a cluster made by the user) keep running: their blocks are waited for
# before the next run sends any. Another interrupt cuts the grace short.
settle_interrupted <- function(in_flight, read_cut, grace = interrupt_grace, quiet = FALSE) {
  pending <- Filter(function(f) inherits(f, "Future"), in_flight)
  if (!read_cut) {
    pending <- tryCatch(
      wait_for_futures(pending, grace),
      interrupt = function(condition) pending
    )
  }
  if (length(pending) == 0L && !read_cut) return(invisible())
  holding_interrupts(reset_plan())
  kept <- Filter(still_running, pending)
  abandoned$futures <- c(abandoned$futures, kept)
  if (!quiet) {
    velqor_inform(
      sprintf(
        "%s; the plan's workers were stopped, and new ones start with the next parallel run.",
        if (read_cut) {
          "The interrupt cut a reply from a future worker short"
        } else {
          sprintf("%d block%s in flight did not come back within %g s of the interrupt",
                  length(pending), plural(length(pending)), grace)
        }
      ),
      "workers_stopped"
    )
  }
}

# Waits up to `seconds` for `futures`; returns those still in flight. A
# future whose worker failed counts as back.
wait_for_futures <- function(futures, seconds) {
  deadline <- Sys.time() + seconds
  repeat {
    futures <- Filter(Negate(collect_if_resolved), futures)
    if (length(futures) == 0L || Sys.time() >= deadline) return(futures)
    Sys.sleep(block_pause)
  }
}

# Takes the value of a future that has come back (dropping it, and any
# error it carries); returns whether it had.
collect_if_resolved <- function(f) {
  done <- tryCatch(future::resolved(f, timeout = 0), error = function(condition) NA)
  if (isTRUE(done)) try(future::value(f, signal = FALSE), silent = TRUE)
  !isFALSE(done)
}

# Whether a future is still in flight on a live connection.
still_running <- function(f) {
  isFALSE(tryCatch(future::resolved(f, timeout = 0), error = function(condition) NA))
}

# Sets the current plan again, as it is: the workers it started are stopped,
# and new ones start with the next future.
reset_plan <- function() {
  strategies <- future::plan("list")
  future::plan(strategies, substitute = FALSE, .init = FALSE)
}

# Blocks of interrupted runs left on workers the plan does not own.
abandoned <- new.env(parent = emptyenv())
abandoned$futures <- list()

# Before a run sends anything, the blocks an interrupted run left on workers
# the plan does not own must come back: sending to a busy worker would wait
# for it with Ctrl-C held back. The wait itself can be interrupted.
wait_for_abandoned <- function() {
  if (length(abandoned$futures) == 0L) return(invisible())
  abandoned$futures <- wait_for_futures(abandoned$futures, 0)
  if (length(abandoned$futures) == 0L) return(invisible())
  velqor_inform(
    sprintf(
      "Waiting for %d block%s of an interrupted run still held by the future workers; if this does not end, restart the workers.",
      length(abandoned$futures), plural(length(abandoned$futures))
    ),
    "waiting_for_workers"
  )
  abandoned$futures <- wait_for_futures(abandoned$futures, Inf)
}
