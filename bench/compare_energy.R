# Joins the native benchmark's figures (a TSV written by velqor_kernel_bench)
# with R-level timings of the package and of energy::dcor, and of
# Ball::bcor where the Ball package is installed, on the same kind of data,
# and prints the comparison. Times are CPU seconds of this process.
args <- commandArgs(trailingOnly = TRUE)
native <- read.delim(args[[1]])
suppressPackageStartupMessages({
  library(Velqor)
  library(energy)
})
has_ball <- requireNamespace("Ball", quietly = TRUE)

cpu_seconds_per_call <- function(f, min_seconds = 0.5) {
  best <- Inf
  for (batch in 1:3) {
    calls <- 0
    start <- proc.time()[["user.self"]] + proc.time()[["sys.self"]]
    repeat {
      f()
      calls <- calls + 1
      elapsed <- proc.time()[["user.self"]] + proc.time()[["sys.self"]] - start
      if (elapsed >= min_seconds) break
    }
    best <- min(best, elapsed / calls)
    if (elapsed > 4 * min_seconds) break
  }
  best
}

set.seed(42)
rows <- lapply(seq_len(nrow(native)), function(i) {
  n <- native$n[i]
  x <- runif(n, 0, 3)
  y <- x + sin(2 * runif(n, 0, 3)) + rnorm(n, sd = 0.3)
  X <- matrix(runif(n * 4, 0, 3), n, 4)
  dcor_seconds <- cpu_seconds_per_call(function() energy::dcor(x, y))
  ball_seconds <- if (has_ball) cpu_seconds_per_call(function() Ball::bcor(x, y)) else NA
  r_seconds <- cpu_seconds_per_call(function() velqor_scores(X, y)) / ncol(X)
  data.frame(
    n = n,
    velqor_cross_ms = 1e3 * native$cross_seconds[i],
    velqor_normalized_ms = 1e3 * native$driver_seconds_per_column[i],
    velqor_from_R_ms = 1e3 * r_seconds,
    dcor_ms = 1e3 * dcor_seconds,
    ball_ms = 1e3 * ball_seconds,
    cross_over_dcor = native$cross_seconds[i] / dcor_seconds,
    normalized_over_dcor = native$driver_seconds_per_column[i] / dcor_seconds,
    normalized_over_ball = native$driver_seconds_per_column[i] / ball_seconds,
    peak_KiB = native$peak_bytes[i] / 1024
  )
})
table <- do.call(rbind, rows)
cat("\nPer column, against energy::dcor and Ball::bcor (ratio < 1: Velqor is faster)\n")
print(format(table, digits = 3), row.names = FALSE)
