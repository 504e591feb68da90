# Tie-free columns against Ball::bcorsis(), in one run: wall milliseconds
# per column and nanoseconds per pair (n^2) for velqor_scores() (default
# settings, 1 and 2 threads) and bcorsis (1 thread) at n = 200, 500, 1000
# and 2000, and the ratio bcorsis / velqor_scores on one thread. Times are
# the best of three batches; compare figures within one run only. Pin the
# run to the cores it may use (taskset -c ...), one core for quiet figures.
#
# Usage: Rscript bench/peers_tie_free.R [scale]
#   scale (default 1) multiplies the column counts.
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args) >= 1) as.numeric(args[[1]]) else 1
suppressPackageStartupMessages(library(Velqor))
if (!requireNamespace("Ball", quietly = TRUE)) stop("Ball is not installed")
bcorsis <- function(X, y) {
  invisible(utils::capture.output(suppressMessages(suppressWarnings(
    Ball::bcorsis(X, y, num.threads = 1)
  ))))
}
source("bench/bench-common.R")
set.seed(30)
columns_at <- c(`200` = 400, `500` = 80, `1000` = 20, `2000` = 6)
rows <- list()
for (n in c(200, 500, 1000, 2000)) {
  columns <- max(2, round(scale * columns_at[[as.character(n)]]))
  y <- rnorm(n)
  X <- matrix(runif(n * columns), n, columns)
  v1 <- seconds_per_call(function() velqor_scores(X, y, threads = 1)) / columns
  v2 <- seconds_per_call(function() velqor_scores(X, y, threads = 2)) / columns
  ball <- seconds_per_call(function() bcorsis(X, y)) / columns
  pair <- 1e9 / n^2
  rows[[length(rows) + 1]] <- data.frame(
    n = n, columns = columns,
    velqor_1t_ms = 1e3 * v1, velqor_1t_ns_pair = pair * v1,
    velqor_2t_ms = 1e3 * v2, velqor_2t_ns_pair = pair * v2,
    ball_ms = 1e3 * ball, ball_ns_pair = pair * ball,
    ball_over_velqor_1t = ball / v1
  )
}
cat(sprintf("Velqor %s, tie-free columns (wall time; ratio > 1: Velqor is faster)\n",
            as.character(utils::packageVersion("Velqor"))))
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)
