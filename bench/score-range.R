# The figures the documentation quotes about the range and scale of scores
# (?Velqor, ?velqor_scores), measured on the installed package:
# * the range of normalized scores under "rank" (every permutation for
#   n = 2 to 8, random permutations for n = 5 to 300, a local search for the
#   smallest score at n = 12, 20 and 40, small data sets with many ties) and
#   under "unit" (random data, n = 3 to 10);
# * the mean score of independent columns at n = 50, 300 and 1000;
# * self-scores, which set the scale of `ridge`;
# * the small-sample yardstick of the warning below 10 observations.
#
# Run from the package root after `make install`:
#   R_LIBS=build/lib Rscript bench/score-range.R
library(Velqor)
options(velqor.progress = FALSE, velqor.threads = 1)
quietly <- function(expr) suppressWarnings(suppressMessages(expr))
rank_scores <- function(X, y) unname(quietly(velqor_scores(X, y)))
permutations_of <- function(n) {
  if (n == 1) return(matrix(1L))
  smaller <- permutations_of(n - 1)
  do.call(cbind, lapply(seq_len(n), function(k) {
    rbind(k, apply(smaller, 2, function(p) setdiff(seq_len(n), k)[p]))
  }))
}

cat("Normalized rank scores of every permutation of 1..n against 1..n\n")
for (n in 2:8) {
  P <- permutations_of(n)
  s <- rank_scores(P, seq_len(n))
  ordered_like_y <- apply(P, 2, function(p) all(p == seq_len(n)) || all(p == rev(seq_len(n))))
  cat(sprintf("n = %d: %d permutations, min %.4g, max %.17g; max of the others %.4g\n", n,
              ncol(P), min(s), max(s), max(s[!ordered_like_y], -Inf)))
}

cat("\nRandom permutations (1000 per n)\n")
set.seed(1)
for (n in c(5, 10, 20, 50, 100, 300)) {
  s <- rank_scores(replicate(1000, sample.int(n)), seq_len(n))
  cat(sprintf("n = %d: min %.4g, mean %.4g, max %.4g\n", n, min(s), mean(s), max(s)))
}

cat("\nSmallest score found by a local search (best transposition, 5 starts)\n")
for (n in c(12, 20, 40)) {
  best <- Inf
  pairs <- utils::combn(n, 2)
  for (start in 1:5) {
    current <- sample.int(n)
    score <- rank_scores(matrix(current), seq_len(n))
    repeat {
      candidates <- apply(pairs, 2, function(ij) replace(current, ij, current[rev(ij)]))
      scores <- rank_scores(candidates, seq_len(n))
      if (min(scores) >= score) break
      score <- min(scores)
      current <- candidates[, which.min(scores)]
    }
    best <- min(best, score)
  }
  cat(sprintf("n = %d: %.4g\n", n, best))
}

cat("\nSmall data sets with many ties (1000 per n, 2 to 4 levels in x and y)\n")
for (n in c(4, 8, 16, 40)) {
  s <- replicate(1000, {
    x <- sample.int(sample(2:4, 1), n, replace = TRUE)
    y <- sample.int(sample(2:4, 1), n, replace = TRUE)
    rank_scores(cbind(x), y)
  })
  cat(sprintf("n = %d: min %.4g, max %.17g\n", n, min(s), max(s)))
}

cat("\nNormalized unit scores of random data (2000 per n, uniform and lognormal)\n")
for (n in 3:10) {
  s <- replicate(2000, {
    x <- if (runif(1) < 0.5) runif(n) else rlnorm(n)
    unname(quietly(velqor_scores(cbind(x), runif(n), transform = "unit")))
  })
  cat(sprintf("n = %d: min %.4g, max %.4g\n", n, min(s), max(s)))
}

cat("\nMean normalized rank score of independent columns (2000 permutations)\n")
for (n in c(50, 300, 1000)) {
  s <- rank_scores(replicate(2000, sample.int(n)), seq_len(n))
  cat(sprintf("n = %d: %.3g (%.3g / n)\n", n, mean(s), n * mean(s)))
}

cat("\nSelf-scores (normalize = FALSE), rank transform\n")
self <- function(x) unname(quietly(velqor_scores(cbind(x), x, normalize = FALSE)))
for (n in c(50, 120, 300, 1000)) cat(sprintf("no ties, n = %d: %.4g\n", n, self(seq_len(n))))
cat(sprintf("n = 120, a binary column with 6 ones: %.3g\n", self(rep(0:1, c(114, 6)))))
cat(sprintf("n = 300, two equal groups: %.3g\n", self(rep(0:1, c(150, 150)))))
for (k in c(1, 2, 3, 10, 30)) {
  cat(sprintf("n = 300, constant but for %d observations: %.3g\n", k,
              self(rep(0:1, c(300 - k, k)))))
}

cat("\nThe yardstick of the small-sample warning (mean score of 30 permutations)\n")
set.seed(1)
for (n in c(5, 9)) {
  message <- tryCatch(velqor_scores(cbind(x = runif(n)), runif(n)), warning = conditionMessage)
  cat(sprintf("n = %d: %s\n", n, message))
}
