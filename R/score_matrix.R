#' Long runs: threads, progress, and many machines
#'
#' [velqor_scores()], [velqor_screen()] and [velqor_test()] score each column
#' of `X` on its own, so the scores are the same, bit for bit, whatever the
#' number of threads, the blocks and the machines they run on.
#'
#' @section Threads on one machine:
#' The compiled scorer shares the columns among native threads. Their number
#' is, in this order:
#' * the `threads` argument of [velqor_scores()], [velqor_screen()] and
#'   [velqor_test()];
#' * `options(velqor.threads = k)`, set for the session (for example in
#'   `.Rprofile`);
#' * [parallelly::availableCores()]: the cores this R process may use. It
#'   honours what limits a process: the CPUs of its cgroup (Docker and other
#'   containers), CPU quotas, `options(mc.cores = k)` and the `MC_CORES`
#'   environment variable, the cores a Slurm, SGE or PBS job was given, and
#'   CRAN's limit of two cores while a package is checked
#'   (`_R_CHECK_LIMIT_CORES_`).
#'
#' More threads than cores only slow a run down. Threads add no memory beyond
#' a little scratch space each.
#'
#' @section Many machines:
#' Velqor never chooses a \pkg{future} plan; it uses the one you set with
#' [future::plan()]. Under a plan with more than one worker the columns go
#' out in blocks, one future per block, at most one block per worker at a
#' time; under a plan of one worker (such as the default,
#' `future::sequential`) they are scored in your session. A worker receives
#' only its block and `y`, never the whole matrix, and must have Velqor
#' installed. Each worker runs native threads too:
#' `threads = k` given in the call is used by every worker; with the default
#' `threads = NULL` each worker resolves its own count as above, from its own
#' options and environment.
#'
#' On one computer, threads beat workers: they start at once and share the
#' data. Future workers are for many machines and batch schedulers; run one
#' worker per machine, with threads inside it:
#' * `future::plan(future::cluster, workers = c("node1", "node2"))`: one R
#'   session on each machine, reached by SSH. Such a worker sees all the cores
#'   of its machine, so it runs one thread per core. To use fewer, pass
#'   `threads = k`, or set the option on the workers when they start:
#'   `future::plan(future::cluster, workers = parallelly::makeClusterPSOCK(
#'   c("node1", "node2"), rscript_startup = quote(options(velqor.threads =
#'   8))))`, or give them an environment with `rscript_envs = c(MC_CORES =
#'   "8")`.
#' * `future::plan(future.batchtools::batchtools_slurm)` (and the other
#'   \pkg{future.batchtools} back ends): each block becomes a job, with the
#'   cores the scheduler gave it. Set a large `velqor.block_size` so that a
#'   job runs for minutes, and ask the scheduler for several cores per job.
#' * `future::plan(future::multisession)` and `future::multicore` start
#'   workers on this computer. \pkg{future} limits each such worker to one
#'   core (`parallelly::availableCores()` is 1 there), so with
#'   `threads = NULL` they never run more threads than cores; but threads alone
#'   (`future::plan(future::sequential)`, the default) do the same work
#'   without starting anything.
#'
#' @section Progress and interrupts:
#' In an interactive session a progress bar shows the share of columns done
#' and an estimate of the time left. `options(velqor.progress = FALSE)` hides
#' it; `options(velqor.progress = TRUE)` shows it in scripts too. The bar comes
#' from \pkg{progressr}; handlers set with [progressr::handlers()] are used
#' instead of the default \pkg{cli} bar.
#'
#' An interrupt (Ctrl-C) stops the run and leaves the session as it was. In
#' your session the compiled code checks for it after every 25 columns of
#' each thread, so a run stops within a fraction of a second. Under a
#' parallel plan the run stops as soon as the blocks in flight have come
#' back (at most the time of a block; a smaller `velqor.block_size` shortens
#' it), so that the workers are ready for the next run.
#'
#' @section Blocks:
#' Without a parallel plan and without a progress bar, the matrix is scored
#' in one call, with no copy. A progress bar, or rows dropped by
#' `na_action = "omit"`, make the columns go in blocks, each copied out of
#' `X` on its own: about 50 blocks, of at least 100 columns per thread and of
#' at most 64 MiB, so the run needs little memory beyond `X` itself. Under a
#' parallel plan each worker gets about four blocks, of at most 64 MiB each.
#' `options(velqor.block_size = k)` fixes a block at `k` columns: fewer,
#' larger blocks suit back ends with a high cost per task, such as a batch
#' scheduler; small blocks leave threads idle.
#'
#' @examples
#' set.seed(1)
#' X <- matrix(runif(100 * 200, 0, 3), 100, 200)
#' y <- 1.5 + sin(2 * X[, 3]) + runif(100, 0, 0.5)
#'
#' # One thread, then two: the same scores.
#' one_thread <- velqor_scores(X, y, threads = 1)
#' two_threads <- velqor_scores(X, y, threads = 2)
#' identical(one_thread, two_threads)
#'
#' # The thread count for the session.
#' old_options <- options(velqor.threads = 2)
#' scores <- velqor_scores(X, y)
#' options(old_options)
#'
#' # A progress bar even outside an interactive session.
#' old_options <- options(velqor.progress = TRUE)
#' scores <- velqor_scores(X, y)
#' options(old_options)
#'
#' # Future workers (on this computer here; "node1", "node2", ... for other
#' # machines) give the same scores. Starting them takes a few seconds.
#' \donttest{
#' old_plan <- future::plan(future::multisession, workers = 2)
#' two_workers <- velqor_scores(X, y)
#' future::plan(old_plan)
#' identical(one_thread, two_workers)
#' }
#' @name velqor-parallel
NULL

# Internal: the scores of the selected rows and columns of a double matrix X
# against y (one value per row of X), as an unnamed double vector. The
# exported functions validate and coerce before calling this.
score_matrix <- function(X, y, settings, threads = NULL, rows = NULL, columns = NULL,
                         block_size = getOption("velqor.block_size"),
                         progress = getOption("velqor.progress", interactive())) {
  block_size <- check_block_size(block_size)
  total <- if (is.null(columns)) ncol(X) else length(columns)
  with_column_progress(progress, total, function(step) {
    score_columns(X, y, settings, threads, block_size, step, rows, columns)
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
  if (!is.numeric(block_size) || length(block_size) != 1L || !is.finite(block_size) ||
      block_size < 1 || block_size != round(block_size)) {
    velqor_abort(
      "The option velqor.block_size must be NULL or a single whole number of at least 1.",
      "argument", "velqor.block_size"
    )
  }
  as.double(block_size)
}

# The scoring itself. `step(amount = k)`, when given, is told of every k
# columns done. With no parallel plan the scorer runs here, in one call when
# no rows or columns are selected and no progress is wanted; otherwise in
# blocks copied out of X one at a time.
score_columns <- function(X, y, settings, threads = NULL, block_size = NULL, step = NULL,
                          rows = NULL, columns = NULL) {
  if (!is.null(rows)) y <- y[rows]
  total <- if (is.null(columns)) ncol(X) else length(columns)
  if (total == 0) {
    # Nothing to split; the scorer reports what is wrong.
    return(score_block(slice_block(X, rows, columns, integer()), y, settings, 1L))
  }
  workers <- future::nbrOfWorkers()
  if (workers > 1) {
    # Without a count of workers (a batch scheduler), blocks as large as allowed.
    plan <- plan_blocks(total, length(y), block_size, 1,
                        if (is.finite(workers)) blocks_per_worker * workers else 1)
    return(score_in_futures(X, y, settings, threads, plan, step, rows, columns, workers))
  }
  threads <- resolve_threads(threads)
  if (is.null(step) && is.null(rows) && is.null(columns)) {
    return(score_block(X, y, settings, threads))
  }
  plan <- plan_blocks(total, length(y), block_size, columns_per_thread * threads,
                      session_blocks)
  scores <- numeric(total)
  collect <- garbage_collector(X, length(y))
  for (b in seq_along(plan$first)) {
    positions <- plan$first[[b]]:plan$last[[b]]
    scores[positions] <- score_block(slice_block(X, rows, columns, positions), y, settings,
                                     threads)
    collect(length(positions))
    if (!is.null(step)) step(amount = length(positions))
  }
  scores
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

# One block; runs in the session or on a worker, which resolves a NULL thread
# count from its own options and cores.
score_block <- function(block, y, settings, threads) {
  .Call(C_velqor_scores_ext, block, y, settings$normalize, settings$absolute_kappa,
        settings$ridge, transform_codes[[settings$transform]], resolve_threads(threads))
}

# One future per block, at most one in flight per worker; a block is copied
# out of X only when it is sent. Every exchange with a worker (sending a
# block, polling, reading a result) runs with Ctrl-C held back, together with
# the bookkeeping of what is in flight: an interrupt in the middle of a socket
# read or write would leave the worker's connection out of step, and the next
# run on that plan would fail. Interrupts land between exchanges. On an
# interrupt or an error the blocks in flight are collected, so that no worker
# is left holding a result nobody reads.
score_in_futures <- function(X, y, settings, threads, plan, step, rows, columns, workers) {
  n_blocks <- length(plan$first)
  results <- vector("list", n_blocks)
  futures <- vector("list", n_blocks)
  running <- integer()
  launched <- 0L
  collect <- garbage_collector(X, length(y))
  launch_next <- function() {
    holding_interrupts({
      positions <- plan$first[[launched + 1L]]:plan$last[[launched + 1L]]
      futures[[launched + 1L]] <<- launch_block(slice_block(X, rows, columns, positions), y,
                                                settings, threads, launched + 1L)
      launched <<- launched + 1L
      running <<- c(running, launched)
    })
    collect(length(positions))
  }
  # Reads the blocks that have come back; returns how many.
  read_resolved <- function() {
    holding_interrupts({
      resolved <- vapply(futures[running], future::resolved, logical(1), timeout = 0)
      done <- running[resolved]
      for (i in done) {
        results[[i]] <<- future::value(futures[[i]])
        futures[i] <<- list(NULL)
      }
      running <<- running[!resolved]
    })
    if (!is.null(step)) for (i in done) step(amount = length(results[[i]]))
    length(done)
  }
  tryCatch(
    {
      while (launched < n_blocks || length(running) > 0L) {
        while (launched < n_blocks && length(running) < workers) launch_next()
        if (read_resolved() == 0L) Sys.sleep(block_pause)
      }
      unlist(results, use.names = FALSE)
    },
    interrupt = function(condition) {
      collect_quietly(futures)
      # Pass the interrupt on to the caller's handlers; if none takes it,
      # return to the top level as an interrupt does.
      signalCondition(condition)
      invokeRestart("abort")
    },
    error = function(condition) {
      collect_quietly(futures)
      stop(condition)
    }
  )
}

block_pause <- 0.02

# Evaluates `expr` with SIGINT blocked for this thread (see interrupts.c in
# the sources); an interrupt that arrives meanwhile is taken afterwards.
holding_interrupts <- function(expr) {
  was_held <- .Call(C_velqor_hold_interrupts, TRUE)
  on.exit(if (!was_held) .Call(C_velqor_hold_interrupts, FALSE))
  expr
}

launch_block <- function(block, y, settings, threads, index) {
  future::future(
    score_block(block, y, settings, threads),
    globals = list(score_block = score_block, block = block, y = y, settings = settings,
                   threads = threads),
    packages = "Velqor", seed = FALSE, label = sprintf("velqor-block-%d", index)
  )
}

# Waits for the blocks still in flight, with Ctrl-C held back: a second one
# must not cut a read short either.
collect_quietly <- function(futures) {
  holding_interrupts(
    for (f in futures) {
      if (inherits(f, "Future")) try(future::value(f, signal = FALSE), silent = TRUE)
    }
  )
}
