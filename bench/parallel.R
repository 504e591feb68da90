# Throughput of velqor_scores() in one process and with two local workers,
# and the time of velqor_screen() on a wide data set.
#
#   R_LIBS=build/lib Rscript bench/parallel.R
#
# Settings (environment variables): VELQOR_BENCH_N (observations, 500),
# VELQOR_BENCH_P (columns, 2000), VELQOR_BENCH_REPS (runs per setting, taking
# turns, median kept, 5; this machine's speed drifts from turn to turn),
# VELQOR_BENCH_PLAN ("multisession" or "multicore"),
# VELQOR_BENCH_SCREEN_P (columns for the velqor_screen timing, 20000; 0 skips
# it), VELQOR_BENCH_SCREEN_WORKERS (workers for that timing, 2).
suppressPackageStartupMessages(library(Velqor))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
n_obs <- as.integer(setting("VELQOR_BENCH_N", 500))
n_pred <- as.integer(setting("VELQOR_BENCH_P", 2000))
reps <- as.integer(setting("VELQOR_BENCH_REPS", 5))
plan_name <- setting("VELQOR_BENCH_PLAN", "multisession")
screen_p <- as.integer(setting("VELQOR_BENCH_SCREEN_P", 20000))
screen_workers <- as.integer(setting("VELQOR_BENCH_SCREEN_WORKERS", 2))
options(velqor.progress = FALSE)
# As the documentation recommends for socket workers, set before they start.
options(socketOptions = "no-delay")

use_workers <- function(workers) {
  if (workers == 1L) {
    future::plan(future::sequential)
  } else {
    strategy <- switch(plan_name, multicore = future::multicore, future::multisession)
    future::plan(strategy, workers = workers)
  }
}

# Small blocks on every worker, so that each has loaded the packages before
# the timing starts.
warm_up <- function() {
  old <- options(velqor.block_size = 1)
  on.exit(options(old))
  invisible(velqor_scores(matrix(runif(40), 10, 4), runif(10)))
}

set.seed(1)
X <- matrix(runif(n_obs * n_pred, 0, 3), n_obs, n_pred)
y <- 1.5 + sin(2 * X[, 1]) + runif(n_obs, 0, 0.5)

# Two plain processes at once, each scoring half of the columns in one
# process of its own (forked, no futures): what the machine gives two busy
# processes at that moment. Cores that slow down when both are busy (shared
# execution units, caches, clock, other jobs) show up as a ceiling below 2
# that no scheduling of blocks can pass.
two_processes <- function() {
  halves <- split(seq_len(n_pred), rep(1:2, each = ceiling(n_pred / 2), length.out = n_pred))
  score_half <- function(columns) {
    future::plan(future::sequential)
    velqor_scores(X[, columns, drop = FALSE], y)
  }
  system.time(parallel::mclapply(halves, score_half, mc.cores = 2))[["elapsed"]]
}
forks <- .Platform$OS.type == "unix"

# One worker, two workers and two plain processes take turns, so that a
# change in what else the machine runs affects all three; medians are
# compared.
cat(sprintf("velqor_scores: n = %d, p = %d, %s workers, %d run(s) each, taking turns\n",
            n_obs, n_pred, plan_name, reps))
seconds <- matrix(NA_real_, reps, 3)
scores <- list()
for (rep in seq_len(reps)) {
  for (workers in c(1L, 2L)) {
    use_workers(workers)
    warm_up()
    seconds[rep, workers] <- system.time(scores[[workers]] <- velqor_scores(X, y))[["elapsed"]]
  }
  future::plan(future::sequential)
  if (forks) seconds[rep, 3] <- two_processes()
  cat(sprintf("  run %d: 1 worker %6.2f s, 2 workers %6.2f s (%.2fx), two plain processes %6.2f s (%.2fx)\n",
              rep, seconds[rep, 1], seconds[rep, 2], seconds[rep, 1] / seconds[rep, 2],
              seconds[rep, 3], seconds[rep, 1] / seconds[rep, 3]))
}
stopifnot(identical(scores[[1]], scores[[2]]))
median_seconds <- apply(seconds, 2, stats::median)
for (workers in c(1L, 2L)) {
  cat(sprintf("  %d worker(s): %7.2f s  %8.1f columns/s (median)\n", workers,
              median_seconds[workers], n_pred / median_seconds[workers]))
}
speed_up <- median_seconds[1] / median_seconds[2]
cat(sprintf("  speed-up with 2 workers: %.2fx (target >= 1.8x); scores identical\n", speed_up))
if (forks) {
  ceiling_now <- median_seconds[1] / median_seconds[3]
  cat(sprintf("  machine ceiling (two plain processes, each half the columns): %.2fx; workers reach %.0f%% of it\n",
              ceiling_now, 100 * speed_up / ceiling_now))
}

if (screen_p > 0L) {
  set.seed(2)
  X_wide <- matrix(runif(n_obs * screen_p, 0, 3), n_obs, screen_p)
  y_wide <- 1.5 + sin(2 * X_wide[, 7]) + X_wide[, 11] / 3 + runif(n_obs, 0, 0.5)
  use_workers(screen_workers)
  warm_up()
  seconds <- system.time(screen <- velqor_screen(X_wide, y_wide))[["elapsed"]]
  future::plan(future::sequential)
  cat(sprintf("velqor_screen: n = %d, p = %d, %d worker(s): %.1f s (%.1f columns/s); top: %s\n",
              n_obs, screen_p, screen_workers, seconds, screen_p / seconds,
              paste(head(screen$selected, 3), collapse = ", ")))
}
