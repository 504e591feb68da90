# Blocks of columns scored on the workers of the user's future plan, and
# what an interrupt leaves of them.

# One future per block, at most one in flight per worker; a block (its rows
# only) is copied out of X only when it is sent.
#
# Interrupts. A terminal's Ctrl-C reaches the whole process group, so the
# workers get it too, at any moment. A worker interrupted while it scores
# drops its block and never answers; one interrupted while it receives a
# block, or runs one of the calls that launching a future makes on it (each
# waits for its answer), never answers either, or takes the rest of a
# message for a new one. And an interrupt of the session itself may cut a
# message it sends or reads short. So the session lets an interrupt in
# everywhere, waits included (a launch held back from it could wait for an
# answer for ever), and notes when it lands inside a launch or a read: that
# connection is then out of step. After an interrupt the blocks in flight
# get a short grace to come back; unless every one does, with its value, and
# no connection is out of step, the plan's workers are stopped (see
# settle_interrupted()), and new ones start with the next run. An interrupt
# that arrives as a send fails is still an interrupt: the user pressed
# Ctrl-C, so the run ends as interrupted, not with the failure it caused.
future_scores <- function(X, y, settings, threads, plan, step, rows, columns, workers,
                             pairwise = FALSE) {
  wait_for_abandoned()
  n_blocks <- length(plan$first)
  results <- vector("list", n_blocks)
  futures <- vector("list", n_blocks)
  running <- integer()
  launched <- 0L
  # Whether a message to or from a worker is under way (see above).
  in_exchange <- FALSE
  scored_y <- if (is.null(rows)) y else y[rows]
  collect <- copy_collector(X, length(scored_y))
  launch_next <- function() {
    positions <- plan$first[[launched + 1L]]:plan$last[[launched + 1L]]
    block <- block_copy(X, rows, columns, positions)
    in_exchange <<- TRUE
    futures[[launched + 1L]] <<- block_future(block, scored_y, settings, threads, launched + 1L,
                                              pairwise)
    launched <<- launched + 1L
    running <<- c(running, launched)
    in_exchange <<- FALSE
    block <- NULL
    collect(length(positions))
  }
  # Reads the blocks that have come back; returns how many.
  read_resolved <- function() {
    done <- integer()
    for (i in running) {
      # An interrupt already pending lands here, not inside the read.
      .Call(C_velqor_check_interrupt)
      in_exchange <<- TRUE
      if (future::resolved(futures[[i]], timeout = 0)) done <- c(done, i)
      in_exchange <<- FALSE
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
      settle_interrupted(futures[running], in_exchange)
      pass_interrupt(condition)
    },
    error = function(condition) {
      if (interrupt_was_pending()) {
        settle_interrupted(futures[running], TRUE)
        pass_interrupt(structure(list(), class = c("interrupt", "condition")))
      }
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
      settle_interrupted(futures[running], in_exchange, grace = Inf)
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
# the sources); an interrupt that arrives meanwhile is taken afterwards. For
# short local work only, such as setting the plan again: nothing held may
# wait on a worker.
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
# `grace` seconds to come back (none when the interrupt landed in an
# exchange with a worker: that connection is out of step). Unless every one
# comes back with its value, the plan is set again as it is, which stops
# the workers it started (new ones start with the next future), and a
# message says so: a worker may still score, have dropped its block when the
# interrupt reached it too, or have lost its place in a message, and none of
# these answers the next run. Workers the plan does not own (a cluster made
# by the user) keep running: their blocks still in flight are waited for
# before the next run sends any. Another interrupt cuts the grace short.
settle_interrupted <- function(in_flight, out_of_step, grace = interrupt_grace, quiet = FALSE) {
  pending <- Filter(function(f) inherits(f, "Future"), in_flight)
  failed <- FALSE
  if (!out_of_step) {
    waited <- tryCatch(
      wait_for_futures(pending, grace),
      interrupt = function(condition) list(pending = pending, failed = FALSE)
    )
    pending <- waited$pending
    failed <- waited$failed
  }
  if (length(pending) == 0L && !out_of_step && !failed) return(invisible())
  user_cluster <- plan_has_user_cluster()
  holding_interrupts(reset_plan())
  if (user_cluster) abandoned$futures <- c(abandoned$futures, Filter(still_running, pending))
  if (quiet) return(invisible())
  what <- if (out_of_step) {
    "The interrupt cut a message to or from a future worker short"
  } else if (length(pending) > 0L) {
    sprintf("%d block%s in flight did not come back within %g s of the interrupt",
            length(pending), plural(length(pending)), grace)
  } else {
    "A future worker failed as the interrupt reached it"
  }
  then <- if (!user_cluster) {
    "the plan's workers were stopped, and new ones start with the next parallel run."
  } else if (out_of_step || failed) {
    "your cluster's workers were left running; if the next parallel run fails or does not end, restart them."
  } else {
    "the next parallel run waits for them first, as your cluster's workers were left running."
  }
  velqor_inform(paste0(what, "; ", then), "workers_stopped")
}

# Waits up to `seconds` for `futures`: list(pending, the futures still in
# flight, and failed, whether any came back without its value (its worker
# failed, or the connection to it broke)).
wait_for_futures <- function(futures, seconds) {
  deadline <- Sys.time() + seconds
  failed <- FALSE
  repeat {
    states <- vapply(futures, collect_if_resolved, logical(1))
    failed <- failed || anyNA(states)
    futures <- futures[!is.na(states) & !states]
    if (length(futures) == 0L || Sys.time() >= deadline) {
      return(list(pending = futures, failed = failed))
    }
    Sys.sleep(block_pause)
  }
}

# Takes the value of a future that has come back (dropping it, and any
# error its expression raised): TRUE when it had, FALSE while it is in
# flight, NA when its worker failed or the connection broke.
collect_if_resolved <- function(f) {
  done <- tryCatch(future::resolved(f, timeout = 0), error = function(condition) NA)
  if (isTRUE(done)) {
    done <- tryCatch(
      {
        future::value(f, signal = FALSE)
        TRUE
      },
      error = function(condition) NA
    )
  }
  done
}

# Whether a future is still in flight on a live connection.
still_running <- function(f) {
  isFALSE(tryCatch(future::resolved(f, timeout = 0), error = function(condition) NA))
}

# Whether the plan runs on a cluster the user made (and owns): setting the
# plan again does not stop its workers.
plan_has_user_cluster <- function() {
  strategy <- future::plan("next")
  inherits(formals(strategy)$workers, "cluster")
}

# Takes an interrupt that is pending (one that arrived while a failing send
# or read had R's interrupts suspended); returns whether there was one.
interrupt_was_pending <- function() {
  tryCatch(
    {
      .Call(C_velqor_check_interrupt)
      FALSE
    },
    interrupt = function(condition) TRUE
  )
}

# Passes an interrupt on to the caller's handlers; if none takes it, returns
# to the top level as an interrupt does.
pass_interrupt <- function(condition) {
  signalCondition(condition)
  invokeRestart("abort")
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
  abandoned$futures <- wait_for_futures(abandoned$futures, 0)$pending
  if (length(abandoned$futures) == 0L) return(invisible())
  velqor_inform(
    sprintf(
      "Waiting for %d block%s of an interrupted run still held by the future workers; if this does not end, restart the workers.",
      length(abandoned$futures), plural(length(abandoned$futures))
    ),
    "waiting_for_workers"
  )
  abandoned$futures <- wait_for_futures(abandoned$futures, Inf)$pending
}
