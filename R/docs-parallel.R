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
#' The scorer then starts no more threads than the work can use: never more
#' than the columns, than the machine's logical CPUs (more would only take
#' turns on them and slow the run down) or than 1024, and one thread for each
#' 100,000 units of work at most, a unit being a column times the rows
#' scored, squared (100,000 units take about 2 ms; starting a thread costs
#' some 30 microseconds). So 10 columns of 100 rows run on one thread
#' whatever `threads` says, and 20,000 such columns on all the cores asked
#' for. `threads` must be a whole number from 1 to 1024. Threads add no
#' memory beyond a little scratch space each. [velqor_threads()] gives the
#' number a run in this process uses, and with `verbose = TRUE` says why.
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
#' your session the compiled code asks R about it every 50 ms, whatever the
#' number of threads; the threads then finish the column in hand, so a run
#' stops within a fraction of a second (the time of one column: milliseconds
#' for a few hundred rows, about a second for 10,000 rows).
#'
#' Under a parallel plan, the blocks in flight get 0.3 s to come back. A
#' terminal's Ctrl-C reaches the workers too, at whatever they are doing: a
#' worker interrupted while it scores drops its block and never answers,
#' and one interrupted while it receives a block loses its place in the
#' messages. So unless every block in flight is back by then, with its
#' scores, and the interrupt did not land while a block was being sent or
#' read, the plan's workers are stopped and a message says so. The plan
#' itself stays as it was: new workers start with the next parallel run,
#' which takes a few seconds more. Workers of a cluster you made yourself
#' (`future::plan(future::cluster, workers = cl)`) are not stopped: the next
#' run first waits for their blocks, and says so; if the interrupt cut a
#' message to one of them short, restart that cluster.
#' A worker that dies during a run stops the plan's workers in the same way,
#' with an error of class `velqor_error_worker`.
#'
#' @section Blocks:
#' Without a parallel plan the matrix is scored where it is, with no copy:
#' in one call, or, with a progress bar, in about 50 blocks of columns, of at
#' least 100 columns per thread. Rows dropped by `na_action = "omit"`, and
#' the rows of each column under `na_action = "pairwise"`, are picked out by
#' the compiled scorer itself, so the run needs little memory beyond `X`.
#' Under a parallel plan the columns go out in blocks copied out of `X`
#' (their scored rows only), about four per worker, of at most 64 MiB each.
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
