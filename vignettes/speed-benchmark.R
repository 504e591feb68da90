# Timing behind the speed table of the vignette (velqor.Rmd), which shows
# these figures rather than timing anything while it builds.
# Run from the package root with the package, energy and Ball installed:
#   R_LIBS=build/lib Rscript vignettes/speed-benchmark.R
# For each sample size: the CPU time per predictor of velqor_scores() (all
# columns in one call, normalized, default rank transform, one thread) and,
# for comparison, on raw values (transform = "none"), of energy::dcor() and
# of Ball::bcor() called on each column, and of a whole screen keeping the
# default d = floor(n / log(n)) columns: velqor_screen() against
# Ball::bcorsis(), which does the same job with ball correlation (one thread
# each). The median of three runs over the same data. CPU time (user +
# system) rather than elapsed time, so that other work on a shared machine
# does not inflate the figures.
library(Velqor)
options(velqor.progress = FALSE)
stopifnot(requireNamespace("energy", quietly = TRUE), requireNamespace("Ball", quietly = TRUE))

time_median <- function(expr_fun, runs = 3) {
  cpu <- function() {
    t <- system.time(expr_fun())
    t[["user.self"]] + t[["sys.self"]]
  }
  median(vapply(seq_len(runs), function(i) cpu(), 0))
}

set.seed(2024)
results <- NULL
for (n in c(100, 200, 500, 1000)) {
  p <- if (n <= 200) 400 else 100
  X <- matrix(runif(n * p, 0, 3), n, p)
  y <- X[, 1] + sin(2 * X[, 2]) + rnorm(n, sd = 0.3)
  velqor <- time_median(function() velqor_scores(X, y, threads = 1))
  velqor_raw <- time_median(function() velqor_scores(X, y, transform = "none", threads = 1))
  dcor <- time_median(function() for (j in seq_len(p)) energy::dcor(X[, j], y))
  ball <- time_median(function() for (j in seq_len(p)) Ball::bcor(X[, j], y))
  screen <- time_median(function() velqor_screen(X, y, threads = 1))
  bcorsis <- time_median(function() Ball::bcorsis(X, y, num.threads = 1))
  results <- rbind(results, data.frame(
    n = n, predictors = p,
    velqor_ms = round(1000 * velqor / p, 2),
    velqor_raw_ms = round(1000 * velqor_raw / p, 2),
    dcor_ms = round(1000 * dcor / p, 2),
    bcor_ms = round(1000 * ball / p, 2),
    screen_ms = round(1000 * screen / p, 2),
    bcorsis_ms = round(1000 * bcorsis / p, 2)
  ))
  print(tail(results, 1))
}
cat("\nCPU ms per predictor, median of 3 runs;", R.version.string, "\n")
print(results, row.names = FALSE)
