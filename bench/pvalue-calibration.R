# Calibration of screen p-values. (1) Null screens, one per column type:
# p columns independent of y, velqor_screen(n_perm = 999); the share of
# p <= 0.05 should lie in [0.04, 0.06] and the share of p <= 0.001 be at
# most 0.0015. (2) False discovery proportion at fdr = 0.1 over data sets
# with planted columns (a mix of the column types); its mean should be at
# most 0.1.
#
#   R_LIBS=build/lib Rscript bench/pvalue-calibration.R [null|fdr]
#
# Environment: VELQOR_BENCH_N (rows, default 200), VELQOR_BENCH_P (columns
# per null screen, default 4000), VELQOR_BENCH_SETS (data sets for the
# false discovery proportion, default 20), VELQOR_BENCH_FDR_P (their
# columns, default 1000), VELQOR_BENCH_TRANSFORM (default "rank"),
# VELQOR_THREADS (default 1).

library(Velqor)
options(velqor.progress = FALSE)
setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) value else default
}
n <- as.integer(setting("VELQOR_BENCH_N", "200"))
p <- as.integer(setting("VELQOR_BENCH_P", "4000"))
sets <- as.integer(setting("VELQOR_BENCH_SETS", "20"))
fdr_p <- as.integer(setting("VELQOR_BENCH_FDR_P", "1000"))
transform <- setting("VELQOR_BENCH_TRANSFORM", "rank")
threads <- as.integer(setting("VELQOR_THREADS", "1"))
parts <- commandArgs(trailingOnly = TRUE)
if (length(parts) == 0L) parts <- c("null", "fdr")

# Columns of one type; each column draws its own parameter where the type
# has one, so that a screen holds many tie patterns.
column_types <- list(
  continuous = function(n, p) stats::rnorm(n * p),
  binary = function(n, p) stats::rbinom(n * p, 1, rep(stats::runif(p, 0.05, 0.5), each = n)),
  genotype = function(n, p) stats::rbinom(n * p, 2, rep(stats::runif(p, 0.05, 0.5), each = n)),
  poisson3 = function(n, p) stats::rpois(n * p, 3),
  poisson05 = function(n, p) stats::rpois(n * p, 0.5),
  counts = function(n, p) stats::rnbinom(n * p, mu = 2, size = 0.3),
  likert = function(n, p) sample.int(5, n * p, replace = TRUE, prob = c(1, 2, 4, 2, 1)),
  rounded = function(n, p) round(stats::rnorm(n * p), 1)
)
draw <- function(type, n, p) matrix(column_types[[type]](n, p), n, p)

if ("null" %in% parts) {
  cat(sprintf("Null screens: n = %d, %d columns each, n_perm = 999, transform \"%s\"\n", n, p,
              transform))
  cat(sprintf("%-11s %8s %8s %8s %8s  %s\n", "type", "p<=0.05", "p<=0.01", "p<=0.001", "time s",
              "sources"))
  for (type in names(column_types)) {
    set.seed(match(type, names(column_types)))
    X <- draw(type, n, p)
    y <- stats::rnorm(n)
    time <- system.time(screen <- velqor_screen(X, y, n_perm = 999, seed = 1,
                                                transform = transform,
                                                threads = threads))[["elapsed"]]
    sources <- table(screen$p_sources)
    cat(sprintf("%-11s %8.4f %8.4f %8.5f %8.1f  %s\n", type, mean(screen$p_values <= 0.05),
                mean(screen$p_values <= 0.01), mean(screen$p_values <= 0.001), time,
                paste(names(sources), sources, collapse = ", ")))
  }
}

if ("fdr" %in% parts) {
  planted <- 10L
  proportions <- numeric(sets)
  kept <- integer(sets)
  for (set in seq_len(sets)) {
    set.seed(100 + set)
    types <- rep(names(column_types), length.out = fdr_p)
    X <- matrix(0, n, fdr_p)
    for (type in unique(types)) X[, types == type] <- draw(type, n, sum(types == type))
    z <- scale(X[, seq_len(planted)])
    y <- drop(z %*% rep(0.5, planted)) + stats::rnorm(n)
    screen <- velqor_screen(X, y, n_perm = 999, seed = set, fdr = 0.1, transform = transform,
                            threads = threads)
    chosen <- which(screen$q_values <= 0.1)
    kept[[set]] <- length(chosen)
    proportions[[set]] <- if (length(chosen) == 0L) 0 else mean(chosen > planted)
  }
  cat(sprintf(
    "False discovery proportion at fdr = 0.1 over %d data sets (n = %d, %d columns, %d planted): mean %.3f (max %.3f); kept %.1f on average\n",
    sets, n, fdr_p, planted, mean(proportions), max(proportions), mean(kept)
  ))
}
