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
# no connection is out of step, the plan's workers are killed and new ones
# started (see settle_interrupted()). An interrupt that arrives as a send
# fails is still an interrupt: the user pressed Ctrl-C, so the run ends as
# interrupted, not with the failure it caused.
#
# A future is made lazily and then launched, so that one whose launch an
# interrupt cuts short is known too: its worker (or forked process) is one
# to stop.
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
  collect <- copy_collector(8 * as.double(nrow(X)) * ncol(X), 8 * length(scored_y))
  launch_next <- function() {
    positions <- plan$first[[launched + 1L]]:plan$last[[launched + 1L]]
    block <- block_copy(X, rows, columns, positions)
    in_exchange <<- TRUE
    index <- launched + 1L
    futures[[index]] <<- block_future(block, scored_y, settings, threads, index, pairwise)
    launched <<- index
    running <<- c(running, index)
    future::run(futures[[index]])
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
  attr(scores, "standard_errors") <-
    unlist(lapply(results, attr, "standard_errors"), use.names = FALSE)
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
  f <- future::future(
    block_scores(block, y, settings, threads, pairwise),
    globals = list(block_scores = block_scores, block = block, y = y, settings = settings,
                   threads = threads, pairwise = pairwise),
    packages = "Velqor", seed = FALSE, lazy = TRUE, label = sprintf("velqor-block-%d", index)
  )
  # The future keeps this frame as its environment: only its globals may
  # hold the block, so that forget_futures() can let go of it.
  rm(block)
  f
}

# After an interrupt (or an error), the blocks still in flight: they get
# `grace` seconds to come back (none when the interrupt landed in an
# exchange with a worker: that connection is out of step). Unless every one
# comes back with its value, the workers are stopped, and a message says
# so: a worker may still score, have dropped its block when the interrupt
# reached it too, or have lost its place in a message, and none of these
# answers the next run. Setting the plan again is not enough: a cluster's
# worker reads the request to stop only once it has scored its block, and a
# forked one is not asked at all. So the processes of the plan's workers on
# this machine are killed, the plan is set again, the interrupted futures
# let go of their blocks, and new workers are started at once, so that the
# next run waits for nothing (another interrupt skips the start: they start
# with the next run then). Workers the plan does not own (a cluster made by
# the user) keep running: their blocks still in flight are waited for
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
  what <- if (out_of_step) {
    "The interrupt cut a message to or from a future worker short"
  } else if (length(pending) > 0L) {
    sprintf("%d block%s in flight did not come back within %g s of the interrupt",
            length(pending), plural(length(pending)), grace)
  } else {
    "A future worker failed as the interrupt reached it"
  }
  if (plan_has_user_cluster()) {
    holding_interrupts(reset_plan())
    abandoned$futures <- c(abandoned$futures, Filter(still_running, pending))
    if (quiet) return(invisible())
    then <- if (out_of_step || failed) {
      "your cluster's workers were left running; if the next parallel run fails or does not end, restart them."
    } else {
      "the next parallel run waits for them first, as your cluster's workers were left running."
    }
    velqor_inform(paste0(what, "; ", then), "workers_stopped")
    return(invisible())
  }
  stopped <- holding_interrupts({
    stopped <- stop_workers(in_flight)
    reset_plan()
    stopped
  })
  forget_futures(in_flight)
  pending <- in_flight <- NULL
  restarted <- stopped$cluster && start_workers()
  if (quiet) return(invisible())
  then <- if (stopped$elsewhere > 0L) {
    sprintf(
      "the plan's workers were stopped, but %d of them on other machines %s told to stop only; %s the block %s, and new workers start with the next parallel run.",
      stopped$elsewhere, if (stopped$elsewhere == 1L) "was" else "were",
      if (stopped$elsewhere == 1L) "it finishes" else "they finish",
      if (stopped$elsewhere == 1L) "it holds first" else "they hold first"
    )
  } else if (!stopped$known) {
    "the plan was set again, which asks its workers to stop; they may finish the blocks they hold first, and new ones start with the next parallel run."
  } else if (restarted) {
    sprintf("the plan's workers were stopped (%d process%s killed), and new ones were started.",
            stopped$killed, if (stopped$killed == 1L) "" else "es")
  } else {
    sprintf(
      "the plan's workers were stopped (%d process%s killed), and new ones start with the next parallel run.",
      stopped$killed, if (stopped$killed == 1L) "" else "es"
    )
  }
  velqor_inform(paste0(what, "; ", then), "workers_stopped")
}

# Kills the processes that score the blocks of `futures` on this machine:
# every worker of a cluster the plan made (each node's process id, as
# parallelly records it), and the forked process of each multicore future,
# which is then reaped. Returns list(killed, the number of processes
# killed; elsewhere, workers on other machines, which only setting the plan
# again reaches; cluster, whether a cluster was met, so that new workers are
# wanted; known, whether every future ran on a backend handled here).
stop_workers <- function(futures) {
  futures <- Filter(function(f) inherits(f, "Future"), futures)
  clusters <- list()
  forked <- list()
  known <- TRUE
  for (f in futures) {
    if (inherits(f, "MulticoreFuture")) {
      if (inherits(f$job, "parallelJob")) forked <- c(forked, list(f))
    } else if (inherits(f, "ClusterFuture") && inherits(f$workers, "cluster")) {
      seen <- vapply(clusters, identical, logical(1), f$workers)
      if (!any(seen)) clusters <- c(clusters, list(f$workers))
    } else if (!inherits(f, "UniprocessFuture")) {
      known <- FALSE
    }
  }
  pids <- integer()
  elsewhere <- 0L
  for (cl in clusters) for (node in cl) {
    pid <- node$session_info$process$pid
    if (is.numeric(pid) && length(pid) == 1L && isTRUE(parallelly::isLocalhostNode(node))) {
      pids <- c(pids, as.integer(pid))
    } else {
      elsewhere <- elsewhere + 1L
    }
  }
  killed <- kill_processes(unique(pids))
  # A forked process holds nothing of its own worth a clean exit; SIGKILL
  # cannot be ignored, so the reaping below cannot wait for ever.
  fork_pids <- vapply(forked, function(f) as.integer(f$job$pid), integer(1))
  alive <- vapply(fork_pids, process_exists, logical(1))
  if (length(fork_pids) > 0L) tools::pskill(fork_pids, tools::SIGKILL)
  for (f in forked) {
    tryCatch(suppressWarnings(future::value(f, signal = FALSE)), error = function(condition) NULL)
  }
  if (length(forked) > 0L) {
    # Takes the interrupted futures off future's count of busy cores.
    tryCatch(future::resetWorkers(future::plan("next")), error = function(condition) NULL)
  }
  list(killed = killed + sum(alive), elsewhere = elsewhere, cluster = length(clusters) > 0L,
       known = known)
}

# Sends SIGTERM to `pids`, then SIGKILL to those still there a second
# later; returns how many were running.
kill_processes <- function(pids) {
  pids <- pids[vapply(pids, process_exists, logical(1))]
  if (length(pids) == 0L) return(0L)
  tools::pskill(pids, tools::SIGTERM)
  deadline <- Sys.time() + 1
  left <- pids
  while (length(left) > 0L && Sys.time() < deadline) {
    Sys.sleep(block_pause)
    left <- left[vapply(left, process_exists, logical(1))]
  }
  if (length(left) > 0L) tools::pskill(left, tools::SIGKILL)
  length(pids)
}

# Whether process `pid` runs: a zombie does not (workers detached from the
# session are reaped by whoever adopted them, which may take its time).
process_exists <- function(pid) {
  stat <- sprintf("/proc/%d/stat", pid)
  if (file.exists(stat)) {
    fields <- tryCatch(readLines(stat, warn = FALSE), error = function(condition) "")
    # The state follows the command name, which is in parentheses.
    state <- sub("^.*\\) ([A-Za-z]).*$", "\\1", fields[1])
    return(!identical(state, "Z") && nzchar(fields[1]))
  }
  isTRUE(tools::pskill(pid, 0L))
}

# The interrupted futures would keep their blocks for as long as future's
# record of the stopped cluster keeps them, which is for ever: drop them.
forget_futures <- function(futures) {
  for (f in futures) if (inherits(f, "Future")) f$globals <- NULL
  invisible()
}

# Starts the workers of the plan now, with a future that does nothing
# (another interrupt ends it: they start with the next run then). Returns
# whether they were started.
start_workers <- function() {
  tryCatch(
    {
      future::value(future::future(NULL, globals = FALSE, packages = character(), seed = FALSE))
      TRUE
    },
    interrupt = function(condition) FALSE,
    error = function(condition) FALSE
  )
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
  # run = FALSE: a future whose launch an interrupt cut short is not
  # launched here.
  done <- tryCatch(future::resolved(f, run = FALSE, timeout = 0), error = function(condition) NA)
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
  isFALSE(tryCatch(future::resolved(f, run = FALSE, timeout = 0), error = function(condition) NA))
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
