# Throughput of velqor_scores() in one process and with two local workers,
# and the time of velqor_screen() on a wide data set.
#
#   R_LIBS=build/lib Rscript bench/parallel.R
#
# Settings (environment variables): VELQOR_BENCH_N (observations, 500),
# VELQOR_BENCH_P (columns, 2000), VELQOR_BENCH_REPS (runs per setting, best
# kept, 1), VELQOR_BENCH_PLAN ("multisession" or "multicore"),
# VELQOR_BENCH_SCREEN_P (columns for the velqor_screen timing, 20000; 0 skips
# it), VELQOR_BENCH_SCREEN_WORKERS (workers for that timing, 2).
suppressPackageStartupMessages(library(Velqor))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
n_obs <- as.integer(setting("VELQOR_BENCH_N", 500))
n_pred <- as.integer(setting("VELQOR_BENCH_P", 2000))
reps <- as.integer(setting("VELQOR_BENCH_REPS", 1))
plan_name <- setting("VELQOR_BENCH_PLAN", "multisession")
screen_p <- as.integer(setting("VELQOR_BENCH_SCREEN_P", 20000))
screen_workers <- as.integer(setting("VELQOR_BENCH_SCREEN_WORKERS", 2))
options(velqor.progress = FALSE)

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

best_seconds <- function(expr_fun) {
  min(vapply(seq_len(reps), function(i) system.time(expr_fun())[["elapsed"]], numeric(1)))
}

set.seed(1)
X <- matrix(runif(n_obs * n_pred, 0, 3), n_obs, n_pred)
y <- 1.5 + sin(2 * X[, 1]) + runif(n_obs, 0, 0.5)

cat(sprintf("velqor_scores: n = %d, p = %d, %s workers, best of %d run(s)\n",
            n_obs, n_pred, plan_name, reps))
results <- list()
for (workers in c(1L, 2L)) {
  use_workers(workers)
  warm_up()
  scores <- NULL
  seconds <- best_seconds(function() scores <<- velqor_scores(X, y))
  results[[workers]] <- list(seconds = seconds, scores = scores)
  cat(sprintf("  %d worker(s): %7.2f s  %8.1f columns/s\n", workers, seconds, n_pred / seconds))
}
future::plan(future::sequential)
stopifnot(identical(results[[1]]$scores, results[[2]]$scores))
speed_up <- results[[1]]$seconds / results[[2]]$seconds
cat(sprintf("  speed-up with 2 workers: %.2fx (target >= 1.8x); scores identical\n", speed_up))

# What the machine gives right now: two plain busy R processes against one.
# Cores shared with other jobs show up here as a ceiling below 2.
busy <- function(i) {
  started <- proc.time()[["elapsed"]]
  x <- 0
  for (k in 1:2e7) x <- x + 1
  proc.time()[["elapsed"]] - started
}
if (.Platform$OS.type == "unix") {
  one <- system.time(busy(1))[["elapsed"]]
  two <- system.time(parallel::mclapply(1:2, busy, mc.cores = 2))[["elapsed"]]
  ceiling_now <- 2 * one / two
  cat(sprintf("  machine ceiling now (2 busy processes vs 1): %.2fx; workers reach %.0f%% of it\n",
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
