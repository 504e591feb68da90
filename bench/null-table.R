# Checks the shipped null table against fresh permutation runs at n off its
# grid (interpolated) and beyond it (extrapolated), and times velqor_test().
#
# For each n it draws fresh permutations (seeds the table never used),
# scores them with the package's scorer, and at upper-tail probabilities
# 0.1, 0.01, 1e-3 and 1e-4 (where the run has at least 20 scores above)
# compares the table's p-value of the fresh quantile with the probability.
# The ratio's own noise is that of a count of p * n_perm scores.
#
# Usage: R_LIBS=build/lib nice -n 10 Rscript bench/null-table.R [--budget=1]
# At budget 1 it scores about five minutes of permutations on one core.

suppressPackageStartupMessages(library(Velqor))
args <- commandArgs(trailingOnly = TRUE)
budget <- as.numeric(sub("^--budget=", "", grep("^--budget=", args, value = TRUE)[1L]))
if (is.na(budget)) budget <- 1

settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank",
                 threads = 1L)
runs <- data.frame(n = c(35, 120, 400, 3000),
                   n_perm = round(budget * c(1e6, 2e5, 2e4, 300)))
probabilities <- c(0.1, 0.01, 1e-3, 1e-4)

fresh_scaled <- function(n, n_perm, seed) {
  set.seed(seed)
  scaled <- numeric(0)
  per_chunk <- max(1L, floor(2e6 / n))
  while (length(scaled) < n_perm) {
    size <- min(per_chunk, n_perm - length(scaled))
    X <- vapply(seq_len(size), function(b) sample.int(n), integer(n)) + 0
    scaled <- c(scaled, n * Velqor:::column_scores(X, as.double(seq_len(n)), settings,
                                                  progress = FALSE))
  }
  sort(scaled)
}

cat(sprintf("Null table made %s; floor %g\n", Velqor:::null_table$made,
            Velqor:::pvalue_floor()))
cat(sprintf("%6s %9s %8s %10s %10s %7s %12s\n", "n", "n_perm", "p", "quantile", "table p",
            "ratio", "count noise"))
rows <- list()
for (i in seq_len(nrow(runs))) {
  n <- runs$n[[i]]
  n_perm <- runs$n_perm[[i]]
  seconds <- system.time(scaled <- fresh_scaled(n, n_perm, seed = 7919 + n))[["elapsed"]]
  for (p in probabilities[probabilities * n_perm >= 20]) {
    # The fresh quantile: the score with a share p of the run at or above it.
    quantile <- scaled[ceiling(n_perm * (1 - p))]
    table_p <- Velqor:::table_pvalues(quantile / n, n)
    rows[[length(rows) + 1L]] <- data.frame(n = n, n_perm = n_perm, p = p, ratio = table_p / p)
    cat(sprintf("%6d %9d %8.0e %10.4f %10.3g %7.3f %12s\n", n, n_perm, p, quantile, table_p,
                table_p / p, sprintf("x/ %.2f", exp(2 / sqrt(p * n_perm)))))
  }
  moments <- Velqor:::table_moments(n)
  cat(sprintf("%6d  n * score: mean %.4f (table %.4f), sd %.4f (table %.4f); %.0f s\n", n,
              mean(scaled), moments$mean, sd(scaled), moments$sd, seconds))
}
rows <- do.call(rbind, rows)
cat(sprintf("Largest ratio %.3f, smallest %.3f (table p over fresh p)\n", max(rows$ratio),
            min(rows$ratio)))

# velqor_test() at n = 1000: the first call of the session, from the table
# and from 999 permutations with a tail fit (what every call did before).
set.seed(1)
x <- runif(1000)
y <- sin(3 * x) + rnorm(1000)
table_seconds <- system.time(velqor_test(x, y, threads = 1))[["elapsed"]]
fit_seconds <- system.time(velqor_test(x, y, n_perm = 999, seed = 1, threads = 1))[["elapsed"]]
cat(sprintf("velqor_test() at n = 1000, one thread, first call: table %.3f s, 999 permutations %.1f s\n",
            table_seconds, fit_seconds))
