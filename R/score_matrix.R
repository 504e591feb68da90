#' Long runs: column blocks, progress, and parallel or distributed scoring
#'
#' [velqor_scores()], [velqor_screen()] and [velqor_test()] score the columns
#' of `X` in blocks, one call of the compiled scorer per block, and run the
#' blocks through the \pkg{future} framework. Each column is scored on its own,
#' so the scores are the same, bit for bit, whatever the block size, the number
#' of workers or the machines they run on.
#'
#' @section Blocks:
#' By default a block holds as many columns as take about a second: the first
#' columns are scored in your R session and timed, which sets the size of the
#' others. Under a parallel plan blocks start at about three seconds (sending
#' a block costs a little) and shrink towards the end of the run, so that
#' workers running at different speeds still finish together.
#' `options(velqor.block_size = k)` fixes it at `k` columns. Fewer,
#' larger blocks suit back ends with a high cost per task, such as a batch
#' scheduler. Matrices of more than 2^31 - 1 values are supported; blocks are
#' copied out of `X` a few at a time, so the run needs little memory beyond
#' `X` itself.
#'
#' @section Progress and interrupts:
#' In an interactive session a progress bar shows the share of columns done
#' and an estimate of the time left. `options(velqor.progress = FALSE)` hides
#' it; `options(velqor.progress = TRUE)` shows it in scripts too. The bar comes
#' from \pkg{progressr}, so it also reports progress made on other workers;
#' handlers set with [progressr::handlers()] are used instead of the default
#' \pkg{cli} bar. An interrupt (Ctrl-C) stops the run and leaves the session
#' as it was: without workers at once (the compiled code checks every 25
#' columns), and under a parallel plan as soon as the blocks in flight have
#' come back, so that the workers are ready for the next run.
#'
#' @section From one core to many machines:
#' Velqor never chooses a plan; it uses the one you set with
#' [future::plan()]:
#' * `future::plan(future::sequential)` (the default): everything in your R
#'   session.
#' * `future::plan(future::multisession, workers = 2)`: background R sessions
#'   on this computer, here two (one per core is a good choice); on Linux and
#'   macOS `future::multicore` forks the session instead.
#' * `future::plan(future::cluster, workers = c("node1", "node1", "node2"))`:
#'   R sessions on other machines reached by SSH, here two on `node1` and one
#'   on `node2`.
#' * `future::plan(future.batchtools::batchtools_slurm)` (and the other
#'   \pkg{future.batchtools} back ends): each block becomes a job of a batch
#'   scheduler; set a large `velqor.block_size` so that a job runs for minutes.
#'
#' A worker receives only the columns of its block and `y`, never the whole
#' matrix. Workers must have Velqor installed.
#'
#' Workers that talk to your session through sockets (`multisession`,
#' `cluster`) get their blocks sooner when R's socket option `"no-delay"` is
#' set before they start: `options(socketOptions = "no-delay")`. Without it, a
#' block can sit about 40 ms in the network stack on its way to a worker
#' (Nagle's algorithm meeting delayed acknowledgements), which on two local
#' workers costs a few per cent of a run.
#'
#' @examples
#' set.seed(1)
#' X <- matrix(runif(200 * 300, 0, 3), 200, 300)
#' y <- 1.5 + sin(2 * X[, 3]) + runif(200, 0, 0.5)
#'
#' # One core.
#' one_core <- velqor_scores(X, y)
#'
#' # Two local workers: the same scores. (Starting the workers takes a few
#' # seconds.)
#' \donttest{
#' old_socket_options <- options(socketOptions = "no-delay")
#' old_plan <- future::plan(future::multisession, workers = 2)
#' two_workers <- velqor_scores(X, y)
#' future::plan(old_plan)
#' options(old_socket_options)
#' identical(one_core, two_workers)
#' }
#'
#' # Blocks of 50 columns, with a progress bar even outside an interactive
#' # session.
#' old_options <- options(velqor.block_size = 50, velqor.progress = TRUE)
#' scores <- velqor_scores(X, y)
#' options(old_options)
#' @name velqor-parallel
NULL

# Internal: scores every column of a validated double matrix against a double
# vector and returns an unnamed double vector. The exported functions validate
# and coerce before calling this.
#
# Columns are scored in blocks, one .Call per block, and every block is a
# future run under whatever future plan the user set. Every column is scored
# on its own against the same y, so the result is the same, bit for bit,
# whatever the block size and the plan.
#
# block_size: columns per block; NULL adapts it so that a block takes about
#   `block_seconds` seconds, timed on the first columns of these data.
# progress: show a progress bar with the time left.
score_matrix <- function(X, y, settings, threads = NULL, rows = NULL, columns = NULL,
                         block_size = getOption("velqor.block_size"),
                         progress = getOption("velqor.progress", interactive())) {
  block_size <- check_block_size(block_size)
  # For now the selected rows and columns are copied out whole.
  if (!is.null(rows)) {
    X <- X[rows, , drop = FALSE]
    y <- y[rows]
  }
  if (!is.null(columns)) X <- X[, columns, drop = FALSE]
  if (nrow(X) < 2L || ncol(X) < 1L) {
    # Nothing to split; the entry point reports what is wrong.
    return(score_block(X, y, settings, threads))
  }
  with_column_progress(progress, ncol(X), function(step) {
    score_columns(X, y, settings, threads, block_size, step)
  })
}

# Seconds a block should take, and how long the first timed columns must run
# before their time is trusted. A block sent to a worker carries a fixed cost
# (sending it, setting up the future), kept small by longer blocks; the last
# blocks of a parallel run are shorter, down to `tail_block_seconds`, so that
# a worker slower than the others holds up the end of the run only briefly.
block_seconds <- 1
parallel_block_seconds <- 3
tail_block_seconds <- 0.2
timing_seconds <- 0.05
# Under a parallel plan the workers wait while the session times columns, and
# a rough time is enough there: it only sets block sizes, which need not be
# exact.
parallel_timing_seconds <- 0.01

# Upper bounds on the copies made while slicing: one block, and the blocks
# sliced at a time (a wave), so that a matrix near the size of the memory is
# never copied whole.
block_bytes_limit <- 64 * 2^20
wave_bytes_limit <- 256 * 2^20

check_block_size <- function(block_size) {
  if (is.null(block_size)) return(NULL)
  if (!is.numeric(block_size) || length(block_size) != 1L || !is.finite(block_size) ||
      block_size < 1 || block_size != round(block_size)) {
    stop("The block size (option velqor.block_size) must be NULL or a whole number of at least 1.",
         call. = FALSE)
  }
  as.double(block_size)
}

# One block; runs in the calling process or on a future's worker. `step`, when
# given, is a progressr progressor (or any function taking `amount`).
score_block <- function(block, y, settings, threads, step = NULL) {
  scores <- .Call(C_velqor_scores_ext, block, y, settings$normalize, settings$absolute_kappa,
                  settings$ridge, transform_codes[[settings$transform]], resolve_threads(threads))
  if (!is.null(step)) step(amount = ncol(block))
  scores
}

# Column positions are doubles throughout, so no index arithmetic overflows an
# integer on a matrix of more than 2^31 - 1 values.
score_columns <- function(X, y, settings, threads, block_size = NULL,
                          step = NULL, wave_bytes = wave_bytes_limit) {
  n_obs <- nrow(X)
  n_pred <- as.double(ncol(X))
  scores <- numeric(n_pred)
  done <- 0

  seconds_per_column <- NA_real_
  if (is.null(block_size)) {
    workers <- future::nbrOfWorkers()
    parallel <- is.finite(workers) && workers > 1
    timed <- time_first_columns(X, y, settings, threads, step,
                                if (parallel) parallel_timing_seconds else timing_seconds)
    done <- length(timed$scores)
    scores[seq_len(done)] <- timed$scores
    seconds_per_column <- timed$seconds_per_column
    if (done >= n_pred) return(scores)
    sizes <- block_sizes(seconds_per_column, n_obs, n_pred - done, workers)
  } else {
    sizes <- equal_blocks(n_pred, block_size)
  }

  starts <- done + 1 + cumsum(c(0, sizes[-length(sizes)]))
  # A wave ends where its blocks reach wave_bytes (each holds at least one block).
  wave_of <- ceiling(cumsum(8 * n_obs * sizes) / wave_bytes)
  for (wave in split(seq_along(sizes), wave_of)) {
    columns <- lapply(wave, function(b) starts[[b]]:(starts[[b]] + sizes[[b]] - 1))
    # Slicing here means each future carries only its own block's columns.
    blocks <- lapply(columns, function(j) X[, j, drop = FALSE])
    scored <- score_wave(blocks, y, settings, threads, step,
                         seconds_per_column)
    rm(blocks)
    scores[unlist(columns)] <- unlist(scored, use.names = FALSE)
    # With a matrix of many GiB, R would otherwise let the copies of several
    # waves pile up before collecting them.
    if (8 * n_obs * n_pred > wave_bytes) invisible(gc(verbose = FALSE))
  }
  scores
}

# One future per block, under the user's plan, with at most one block in
# flight per worker. Results are read only from futures that have resolved,
# and between checks the session sleeps or waits for a block to come back, so
# an interrupt almost always lands while no data is moving to or from a
# worker. On an interrupt or an error the blocks in flight are collected
# (after unwinding, never in the middle of a read) so that no worker is left
# holding a result this session never reads.
#
# Every check of a future costs the session a millisecond or two of CPU time,
# which on a busy machine comes out of the workers' share. So when the time
# per column is known, a block is checked only once it is nearly due, and the
# session otherwise waits on the block due first (socket and fork back ends
# return from that wait as soon as its result arrives, using no CPU time),
# for as long as no other block falls due.
score_wave <- function(blocks, y, settings, threads, step,
                       seconds_per_column = NA_real_) {
  n_blocks <- length(blocks)
  futures <- vector("list", n_blocks)
  results <- vector("list", n_blocks)
  block_columns <- vapply(blocks, ncol, numeric(1))
  launched_at <- numeric(n_blocks)
  workers <- future::nbrOfWorkers()
  if (!is.finite(workers)) workers <- n_blocks
  timed <- is.finite(seconds_per_column)
  # Workers run at other speeds than the timed columns did (a few timed
  # columns are a rough guide, and workers sharing a machine differ). A block
  # is taken to run as fast as the last one on its worker: the block launched
  # when a block comes back goes to the worker that block freed. Until a
  # worker's first block is back, its checks start early.
  check_share <- numeric(n_blocks)
  freed_speeds <- numeric()
  tryCatch(
    {
      launched <- 0L
      running <- integer()
      pause <- short_pause
      while (launched < n_blocks || length(running) > 0L) {
        while (launched < n_blocks && length(running) < workers) {
          launched <- launched + 1L
          launched_at[launched] <- elapsed_now()
          check_share[launched] <- if (length(freed_speeds) > 0L) {
            early_check * freed_speeds[[1L]]
          } else {
            first_check
          }
          freed_speeds <- freed_speeds[-1L]
          futures[[launched]] <- launch_block(blocks[[launched]], y, settings, threads,
                                              step, launched)
          blocks[launched] <- list(NULL)
          running <- c(running, launched)
        }
        # Checking starts a little before a block is due, since blocks vary
        # in time and a worker should not sit idle waiting to be seen.
        now <- elapsed_now()
        due <- if (timed) {
          launched_at[running] + check_share[running] * block_columns[running] * seconds_per_column
        } else {
          rep(now, length(running))
        }
        # Every block that is due is checked: a block launched later may end
        # first (workers and blocks differ in speed), and its worker should
        # not wait for the earlier one.
        done <- integer()
        for (k in seq_along(running)) {
          i <- running[[k]]
          if (due[[k]] > now || !future::resolved(futures[[i]], timeout = 0)) next
          results[[i]] <- future::value(futures[[i]])
          futures[i] <- list(NULL)
          done <- c(done, i)
          if (timed) {
            freed_speeds <- c(freed_speeds, (elapsed_now() - launched_at[i]) /
                                              (block_columns[i] * seconds_per_column))
          }
        }
        if (length(done) > 0L) {
          running <- setdiff(running, done)
          pause <- short_pause
          next
        }
        # Nothing due yet: sleep until the first block is. (Without block
        # times every block is always due.)
        first <- which.min(due)
        if (due[[first]] > now) {
          Sys.sleep(min(due[[first]] - now, longest_pause))
          next
        }
        # Wait on the block due first until the next of the others falls due
        # (at least checking_pause, so that one that is due is still seen
        # soon). Without block times, the pause grows from short_pause.
        if (timed) {
          pause <- min(longest_pause, max(checking_pause, min(due[-first] - now, Inf)))
        }
        wait_for_block(futures[[running[[first]]]], pause)
        if (!timed) pause <- min(1.5 * pause, checking_pause)
      }
      results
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

# Pauses between checks of the blocks in flight: while a block is due and
# another is too, checking_pause; while only one is, up to longest_pause at a
# time (as is any sleep while none is due). Without block times the pause
# starts at short_pause after each block that comes back and grows by half up
# to checking_pause.
short_pause <- 0.005
checking_pause <- 0.05
longest_pause <- 1
# Checks of a block start at this share of its expected time, scaled by the
# speed of its worker (first_check before that worker's first block is back).
early_check <- 0.8
first_check <- 0.5

elapsed_now <- function() proc.time()[["elapsed"]]

# Waits up to `seconds` for the future of a block. Socket and fork back ends
# wait inside resolved() and return as soon as the result arrives, without
# the CPU time that polling takes from the workers; for back ends that do not
# wait, the rest of the time is slept. The result is read by the next check.
wait_for_block <- function(block_future, seconds) {
  started <- elapsed_now()
  if (!future::resolved(block_future, timeout = seconds)) {
    rest <- seconds - (elapsed_now() - started)
    if (rest > 0) Sys.sleep(rest)
  }
  invisible(NULL)
}

launch_block <- function(block, y, settings, threads, step, index) {
  future::future(
    score_block(block, y, settings, threads, step),
    globals = list(
      score_block = score_block, block = block, y = y, settings = settings, threads = threads,
      step = step
    ),
    packages = "Velqor", seed = FALSE, label = sprintf("velqor-block-%d", index)
  )
}

collect_quietly <- function(futures) {
  for (f in futures) {
    if (inherits(f, "Future")) try(future::value(f, signal = FALSE), silent = TRUE)
  }
}

# Scores the first columns in the calling process, in growing blocks, until
# one block has run for at least `min_seconds`, to time the kernel on these data.
time_first_columns <- function(X, y, settings, threads, step,
                               min_seconds = timing_seconds) {
  n_pred <- as.double(ncol(X))
  pieces <- list()
  done <- 0
  size <- 1
  repeat {
    columns <- (done + 1):min(done + size, n_pred)
    started <- elapsed_now()
    pieces[[length(pieces) + 1L]] <-
      score_block(X[, columns, drop = FALSE], y, settings, threads, step)
    seconds <- elapsed_now() - started
    done <- done + length(columns)
    if (seconds >= min_seconds || done >= n_pred) break
    # Aim the next block at twice the trusted time, growing at most 16-fold.
    size <- ceiling(length(columns) * min(16, 2 * min_seconds / max(seconds, 1e-3)))
  }
  list(scores = unlist(pieces, use.names = FALSE),
       seconds_per_column = max(seconds, 1e-3) / length(columns))
}

# Sizes of the blocks that cover n_left columns. In one process, blocks of
# about block_seconds. Under a parallel plan, blocks of about
# parallel_block_seconds while much is left; then each takes an equal share
# of what is left per worker, so the blocks halve (with two workers) down to
# about tail_block_seconds and the workers finish close together even when
# some run slower than others. Every block costs a round trip to a worker, so
# the tail is kept to a few blocks, and a last piece shorter than half a tail
# block joins the block before it.
block_sizes <- function(seconds_per_column, n_obs, n_left,
                        workers = future::nbrOfWorkers()) {
  byte_cap <- max(1, floor(block_bytes_limit / (8 * n_obs)))
  columns_for <- function(seconds) min(byte_cap, max(1, round(seconds / seconds_per_column)))
  if (!(is.finite(workers) && workers > 1)) {
    return(equal_blocks(n_left, columns_for(block_seconds)))
  }
  largest <- columns_for(parallel_block_seconds)
  smallest <- min(largest, columns_for(tail_block_seconds))
  # Full blocks while a share of what is left would still be larger.
  n_full <- max(0, floor((n_left - workers * largest) / largest))
  left <- n_left - n_full * largest
  tail <- numeric()
  while (left > 0) {
    size <- min(left, largest, max(smallest, ceiling(left / workers)))
    if (left - size < smallest / 2 && left <= byte_cap) size <- left
    tail <- c(tail, size)
    left <- left - size
  }
  c(rep(largest, n_full), tail)
}

# n columns in blocks of `size`, the last one shorter when size does not divide n.
equal_blocks <- function(n, size) {
  size <- min(size, n)
  n_full <- floor(n / size)
  rest <- n - n_full * size
  c(rep(size, n_full), if (rest > 0) rest)
}
