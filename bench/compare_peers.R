# Velqor against the screening peers, in one run, per kind of column: wall
# milliseconds per column and nanoseconds per pair (n^2) for velqor_scores()
# (default settings, on 1 and 2 threads), Ball::bcorsis() (1 thread) and
# energy::dcor() (one column at a time), at n = 200, 500, 1000 and 2000, for
# tie-free, genotype, binary, Likert-5 and Poisson(3) columns against a
# continuous y; then a genotype screen (5,000 columns at n = 500) against
# bcorsis on 1 and 2 threads. Times are the best of three batches; compare
# figures only within one run, since a loaded machine slows the peers and
# Velqor differently.
#
# Usage: Rscript bench/compare_peers.R [scale]
#   scale (default 1) multiplies the column counts; 0.2 for a quick look.
args <- commandArgs(trailingOnly = TRUE)
scale <- if (length(args) >= 1) as.numeric(args[[1]]) else 1
suppressPackageStartupMessages({
  library(Velqor)
  library(energy)
})
has_ball <- requireNamespace("Ball", quietly = TRUE)
options(width = 200)
# bcorsis says when screening is not needed (as many columns as rows); quiet.
bcorsis <- function(X, y, threads) {
  invisible(utils::capture.output(suppressMessages(suppressWarnings(
    Ball::bcorsis(X, y, num.threads = threads)
  ))))
}
if (!has_ball) cat("Ball is not installed: its columns are NA\n")

source("bench/bench-common.R")

draw_columns <- function(kind, n, columns) {
  values <- switch(kind,
    "tie-free" = runif(n * columns),
    genotype = rbinom(n * columns, 2, 0.3),
    binary = rbinom(n * columns, 1, 0.5),
    likert5 = sample.int(5, n * columns, replace = TRUE),
    poisson3 = rpois(n * columns, 3)
  )
  matrix(as.numeric(values), n, columns)
}

set.seed(30)
sizes <- c(200, 500, 1000, 2000)
velqor_columns <- c(`200` = 400, `500` = 80, `1000` = 20, `2000` = 6)
dcor_columns <- c(`200` = 20, `500` = 6, `1000` = 2, `2000` = 1)
kinds <- c("tie-free", "genotype", "binary", "likert5", "poisson3")
rows <- list()
for (n in sizes) {
  columns <- max(2, round(scale * velqor_columns[[as.character(n)]]))
  y <- rnorm(n)
  for (kind in kinds) {
    X <- draw_columns(kind, n, columns)
    v1 <- seconds_per_call(function() velqor_scores(X, y, threads = 1)) / columns
    v2 <- seconds_per_call(function() velqor_scores(X, y, threads = 2)) / columns
    ball <- if (has_ball) {
      seconds_per_call(function() bcorsis(X, y, 1)) / columns
    } else {
      NA
    }
    k <- min(columns, dcor_columns[[as.character(n)]])
    dcor <- seconds_per_call(function() for (j in seq_len(k)) energy::dcor(X[, j], y)) / k
    pair <- 1e9 / n^2
    rows[[length(rows) + 1]] <- data.frame(
      n = n, kind = kind, columns = columns,
      velqor_1t_ms = 1e3 * v1, velqor_1t_ns_pair = pair * v1,
      velqor_2t_ms = 1e3 * v2, velqor_2t_ns_pair = pair * v2,
      ball_ms = 1e3 * ball, ball_ns_pair = pair * ball,
      ball_over_velqor_1t = ball / v1,
      dcor_ms = 1e3 * dcor, dcor_over_velqor_1t = dcor / v1
    )
    cat(".")
  }
}
cat("\nPer column (wall time; Ball::bcorsis on 1 thread; ratio > 1: Velqor is faster)\n")
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

# The genotype screen.
n <- 500
columns <- max(100, round(scale * 5000))
X <- draw_columns("genotype", n, columns)
y <- rnorm(n)
once <- function(f) {
  start <- proc.time()[["elapsed"]]
  f()
  proc.time()[["elapsed"]] - start
}
screen <- data.frame(
  tool = c("velqor_scores", "velqor_scores", "Ball::bcorsis", "Ball::bcorsis"),
  threads = c(1, 2, 1, 2),
  seconds = c(
    once(function() velqor_scores(X, y, threads = 1)),
    once(function() velqor_scores(X, y, threads = 2)),
    if (has_ball) once(function() bcorsis(X, y, 1)) else NA,
    if (has_ball) once(function() bcorsis(X, y, 2)) else NA
  )
)
screen$ms_per_column <- 1e3 * screen$seconds / columns
screen$ns_per_pair <- 1e9 * screen$seconds / (columns * n^2)
cat(sprintf("\nGenotype screen: %d columns at n = %d (one call each)\n", columns, n))
print(format(screen, digits = 3), row.names = FALSE)
cat(sprintf(
  "bcorsis / velqor_scores: %.2f on 1 thread, %.2f on 2 threads\n",
  screen$seconds[3] / screen$seconds[1], screen$seconds[4] / screen$seconds[2]
))
