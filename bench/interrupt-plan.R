# What interrupts leave behind under a future plan: a long velqor_scores()
# run on 2 workers is interrupted (SIGINT to this session) a second or two
# after it starts, four times; then the figures:
#   - the workers of this session 5 s later: how many R processes are its
#     children, and how much CPU they use over one second;
#   - the heap after gc() against the heap before the first interrupt (MB);
#   - the time of a small call before the interrupts and after them.
#
#   R_LIBS=build/lib taskset -c 2,3 Rscript bench/interrupt-plan.R [multisession|multicore|both]
#
# Settings (environment variables):
#   VELQOR_BENCH_INTERRUPTS  interrupts per plan (4)
#   VELQOR_BENCH_DELAY       seconds from the start of a run to its interrupt (1.5)
#   VELQOR_BENCH_SIZE        the long run's data set as n x p ("500x40000")
suppressPackageStartupMessages(library(Velqor))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
args <- commandArgs(trailingOnly = TRUE)
which_plans <- if (length(args) >= 1) args[[1]] else "both"
plans <- if (which_plans == "both") c("multisession", "multicore") else which_plans
interrupts <- as.integer(setting("VELQOR_BENCH_INTERRUPTS", 4))
delay <- as.numeric(setting("VELQOR_BENCH_DELAY", 1.5))
size <- as.integer(strsplit(setting("VELQOR_BENCH_SIZE", "500x40000"), "x")[[1]])
options(velqor.progress = FALSE)

set.seed(1)
X <- matrix(runif(size[[1]] * size[[2]], 0, 3), size[[1]])
y <- runif(size[[1]], 0, 3)
small <- X[, 1:40]

heap_mb <- function() {
  invisible(gc())
  sum(gc()[, 2])
}

# The R processes started from this session, however far they were
# detached from it (PSOCK workers are not its children): every one carries
# the tag set below in its environment. Their CPU use over `seconds`, in
# percent of one core.
tag <- sprintf("%d-%s", Sys.getpid(), format(Sys.time(), "%H%M%OS3"))
Sys.setenv(VELQOR_BENCH_TAG = tag)
worker_load <- function(seconds = 1) {
  children <- Filter(function(p) {
    isTRUE(tryCatch(
      ps::ps_pid(p) != Sys.getpid() && ps::ps_name(p) %in% c("R", "Rscript") &&
        identical(as.character(unclass(ps::ps_environ(p))[["VELQOR_BENCH_TAG"]]), tag),
      error = function(e) FALSE
    ))
  }, lapply(ps::ps_pids(), function(pid) tryCatch(ps::ps_handle(pid), error = function(e) NULL)))
  cpu <- function(p) {
    tryCatch({
      times <- ps::ps_cpu_times(p)
      times[["user"]] + times[["system"]]
    }, error = function(e) NA)
  }
  before <- vapply(children, cpu, numeric(1))
  Sys.sleep(seconds)
  after <- vapply(children, cpu, numeric(1))
  alive <- vapply(children, function(p) isTRUE(tryCatch(ps::ps_is_running(p),
                                                        error = function(e) FALSE)), logical(1))
  pids <- vapply(children, ps::ps_pid, integer(1))
  status <- vapply(children, function(p) tryCatch(ps::ps_status(p), error = function(e) "gone"),
                   character(1))
  keep <- alive & status != "zombie"
  list(pids = pids[keep], cpu = 100 * (after - before)[keep] / seconds)
}

timed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}

for (plan_name in plans) {
  if (plan_name == "multicore" && !future::supportsMulticore()) {
    cat("multicore: not supported here, skipped\n")
    next
  }
  cat(sprintf("== plan(%s, workers = 2), %d interrupts of a %d x %d run, %.1f s after its start\n",
              plan_name, interrupts, size[[1]], size[[2]], delay))
  setup <- timed(future::plan(plan_name, workers = 2))
  first <- timed(reference <- velqor_scores(small, y))
  heap_start <- heap_mb()
  cat(sprintf("plan set up in %.2f s; first small call %.2f s; heap after gc() %.1f MB\n",
              setup, first, heap_start))
  for (i in seq_len(interrupts)) {
    # processx rather than system(wait = FALSE), which upsets the delivery
    # of SIGINT; the handle is kept, as processx kills the child when its
    # handle is collected.
    signaller <- processx::process$new(
      "sh", c("-c", sprintf("sleep %.2f; kill -INT %d", delay, Sys.getpid()))
    )
    started <- proc.time()[["elapsed"]]
    said <- character()
    outcome <- withCallingHandlers(
      tryCatch({
        velqor_scores(X, y)
        "finished"
      }, interrupt = function(condition) "interrupted"),
      message = function(m) {
        said <<- c(said, conditionMessage(m))
        invokeRestart("muffleMessage")
      }
    )
    took <- proc.time()[["elapsed"]] - started
    # With a timeout: forked workers can keep processx from seeing its
    # child end.
    signaller$wait(5000)
    cat(sprintf("interrupt %d: %s, returned %.2f s after the start (%.2f s after the signal)\n",
                i, outcome, took, took - delay))
    for (m in said) cat("  message:", trimws(m), "\n")
  }
  Sys.sleep(5)
  load <- worker_load()
  heap_end <- heap_mb()
  again <- timed(result <- velqor_scores(small, y))
  second <- timed(velqor_scores(small, y))
  cat(sprintf("5 s later: %d R child process%s of this session; CPU %s %%\n",
              length(load$pids), if (length(load$pids) == 1) "" else "es",
              if (length(load$cpu)) paste(sprintf("%.0f", load$cpu), collapse = ", ") else "-"))
  cat(sprintf("heap after gc(): %.1f MB at the start, %.1f MB now (%+.1f MB)\n",
              heap_start, heap_end, heap_end - heap_start))
  cat(sprintf("small call: %.2f s first, %.2f s after the interrupts, %.2f s the call after (scores %s)\n",
              first, again, second, if (identical(result, reference)) "identical" else "DIFFER"))
  future::plan(future::sequential)
}
