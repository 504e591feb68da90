# The cost of the null model's p-values per tie pattern: a screen of 2,000
# Poisson(5) columns at n = 300 against a continuous y, where nearly every
# column has a pattern of its own. Printed: microseconds per pattern asking
# one pattern a call (null_model_covers() and null_model_pvalues(), as a
# screen did) and all patterns in one call (a list of patterns and each
# score's pattern), and that both give the same p-values.
#
# Usage: R_LIBS=build/lib Rscript bench/null-model-speed.R [--patterns=2000] [--n=300]

suppressPackageStartupMessages(library(Velqor))
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "="), args, value = TRUE)
  if (length(hit) == 0L) default else sub(paste0("^--", name, "="), "", hit[[1L]])
}
count <- as.integer(option("patterns", "2000"))
n <- as.integer(option("n", "300"))
set.seed(20270104)
patterns <- lapply(seq_len(count), function(i) rle(sort(stats::rpois(n, 5)))$lengths)
y_runs <- rep(1L, n)
scores <- stats::runif(count, 0, 0.03)
one_at_a_time <- function() {
  vapply(seq_len(count), function(k) {
    if (!Velqor:::null_model_covers(n, patterns[[k]], y_runs)) return(NA_real_)
    Velqor:::null_model_pvalues(scores[[k]], n, patterns[[k]], y_runs)
  }, numeric(1))
}
together <- function() Velqor:::null_model_pvalues(scores, n, patterns, y_runs, pattern = seq_len(count))
seconds <- function(f) min(vapply(1:3, function(r) system.time(f())[["elapsed"]], numeric(1)))
cat(sprintf("%d patterns (%d distinct) at n = %d\n", count,
            length(unique(vapply(patterns, paste, "", collapse = " "))), n))
cat(sprintf("one pattern a call: %6.1f us a pattern\n", 1e6 * seconds(one_at_a_time) / count))
cat(sprintf("all in one call:    %6.1f us a pattern\n", 1e6 * seconds(together) / count))
cat(sprintf("same p-values: %s\n", identical(one_at_a_time(), together())))
