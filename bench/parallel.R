# Native threads: velqor_scores() on 1 and on 2 threads, side by side, with a
# check that the scores are identical; then the time of velqor_screen() on
# a wide data set; optionally future workers.
#
#   R_LIBS=build/lib Rscript bench/parallel.R
#
# Settings (environment variables):
#   VELQOR_BENCH_REPS      turns per setting, 1 and 2 threads taking turns,
#                          medians kept (3; this machine's speed drifts)
#   VELQOR_BENCH_SIZES     data sets as n x p, comma separated
#                          ("300x400,500x2000")
#   VELQOR_BENCH_CEILING   "true" (the default) also times two plain forked
#                          processes, each scoring half of the columns on one
#                          thread: what the machine gives two busy processes
#                          at that moment, a ceiling no thread scheduling can
#                          pass
#   VELQOR_BENCH_SCREEN_P  columns for the velqor_screen() timing (20000; 0
#                          skips it), with n = 500 and threads = 2
#   VELQOR_BENCH_WORKERS   future multisession workers to compare with one
#                          process, threads = 1 inside each (0, the default,
#                          skips it; 2 is the useful value here)
suppressPackageStartupMessages(library(Velqor))

setting <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (identical(value, "")) default else value
}
reps <- as.integer(setting("VELQOR_BENCH_REPS", 3))
sizes <- strsplit(strsplit(setting("VELQOR_BENCH_SIZES", "300x400,500x2000"), ",")[[1]], "x")
ceiling_wanted <- identical(setting("VELQOR_BENCH_CEILING", "true"), "true") &&
  .Platform$OS.type == "unix"
screen_p <- as.integer(setting("VELQOR_BENCH_SCREEN_P", 20000))
future_workers <- as.integer(setting("VELQOR_BENCH_WORKERS", 0))
options(velqor.progress = FALSE)
future::plan(future::sequential)

bench_data <- function(n_obs, n_pred, seed) {
  set.seed(seed)
  X <- matrix(runif(n_obs * n_pred, 0, 3), n_obs, n_pred)
  list(X = X, y = 1.5 + sin(2 * X[, 1]) + X[, 2] / 3 + runif(n_obs, 0, 0.5))
}

seconds_of <- function(expr) system.time(expr)[["elapsed"]]

# Two forked processes at once, each scoring half of the columns on one thread.
two_processes <- function(X, y) {
  halves <- split(seq_len(ncol(X)), rep(1:2, each = ceiling(ncol(X) / 2), length.out = ncol(X)))
  seconds_of(parallel::mclapply(halves, function(columns) {
    velqor_scores(X[, columns, drop = FALSE], y, threads = 1)
  }, mc.cores = 2))
}

invisible(velqor_scores(matrix(runif(40), 10, 4), runif(10), threads = 2)) # warm up

cat(sprintf("velqor_scores on 1 and 2 threads: %d turn(s) each, taking turns, medians\n", reps))
cat(sprintf("  %5s %6s %10s %10s %9s %s %s\n", "n", "p", "1 thread", "2 threads", "speed-up",
            if (ceiling_wanted) "  ceiling" else "", "scores"))
for (size in sizes) {
  n_obs <- as.integer(size[[1]])
  n_pred <- as.integer(size[[2]])
  data <- bench_data(n_obs, n_pred, seed = n_pred)
  seconds <- matrix(NA_real_, reps, 3)
  scores <- list()
  for (rep in seq_len(reps)) {
    for (threads in 1:2) {
      seconds[rep, threads] <- seconds_of(
        scores[[threads]] <- velqor_scores(data$X, data$y, threads = threads)
      )
    }
    if (ceiling_wanted) seconds[rep, 3] <- two_processes(data$X, data$y)
  }
  medians <- apply(seconds, 2, stats::median)
  cat(sprintf("  %5d %6d %8.2f s %8.2f s %8.2fx %s %s\n", n_obs, n_pred, medians[1], medians[2],
              medians[1] / medians[2],
              if (ceiling_wanted) sprintf("%8.2fx", medians[1] / medians[3]) else "",
              if (identical(scores[[1]], scores[[2]])) "identical" else "DIFFER"))
  stopifnot(identical(scores[[1]], scores[[2]]))
}
cat("  (target on two cores: at least 1.9x at both sizes)\n")

if (screen_p > 0L) {
  data <- bench_data(500, screen_p, seed = 2)
  seconds <- seconds_of(screen <- velqor_screen(data$X, data$y, threads = 2))
  cat(sprintf("velqor_screen, n = 500, p = %d, threads = 2: %.1f s (%.0f columns/s); top: %s\n",
              screen_p, seconds, screen_p / seconds,
              paste(head(screen$selected, 3), collapse = ", ")))
}

if (future_workers > 1L) {
  data <- bench_data(500, 2000, seed = 2000)
  reference <- velqor_scores(data$X, data$y, threads = 1)
  future::plan(future::multisession, workers = future_workers)
  invisible(velqor_scores(data$X[, 1:4], data$y)) # workers up and loaded
  seconds <- seconds_of(scores <- velqor_scores(data$X, data$y, threads = 1))
  future::plan(future::sequential)
  one <- seconds_of(velqor_scores(data$X, data$y, threads = 1))
  cat(sprintf(paste("future: n = 500, p = 2000, one process %.2f s, %d multisession workers",
                    "(1 thread each) %.2f s (%.2fx); scores %s\n"),
              one, future_workers, seconds, one / seconds,
              if (identical(scores, reference)) "identical" else "DIFFER"))
  stopifnot(identical(scores, reference))
}
