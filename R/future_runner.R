# Blocks of columns scored on the workers of the user's future plan, and
# what an interrupt leaves of them.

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
future_scores <- function(X, y, settings, threads, plan, step, rows, columns, workers,
                             pairwise = FALSE) {
  wait_for_abandoned()
  n_blocks <- length(plan$first)
  results <- vector("list", n_blocks)
  futures <- vector("list", n_blocks)
  running <- integer()
  launched <- 0L
  reading <- FALSE
  scored_y <- if (is.null(rows)) y else y[rows]
  collect <- copy_collector(X, length(scored_y))
  launch_next <- function() {
    holding_interrupts({
      positions <- plan$first[[launched + 1L]]:plan$last[[launched + 1L]]
      futures[[launched + 1L]] <<- block_future(block_copy(X, rows, columns, positions),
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

block_future <- function(block, y, settings, threads, index, pairwise) {
  future::future(
    block_scores(block, y, settings, threads, pairwise),
    globals = list(block_scores = block_scores, block = block, y = y, settings = settings,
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
