# How well the tail fit of velqor_screen() and velqor_test() (p_method =
# "fit") follows the null distribution of the score under transform = "rank".
#
# For each n, a long permutation run is the reference. Its quantiles at tail
# probabilities 1e-2, 1e-3 and 1e-4 are scored by fits to short runs of
# n_perm = 999 permutations (disjoint pieces of the long run), as a screen
# would fit them. A calibrated fit gives p-values near the tail probability;
# the fit is meant to err above it (conservative), not below.
#
# Run from the package root after `make install`:
#   R_LIBS=build/lib Rscript bench/null-tail.R
# Environment: VELQOR_NULL_SIZES (default "50,200,500"), VELQOR_NULL_REF
# (permutations in the reference, default 50000; 1e-4 needs 20000 at least),
# VELQOR_NULL_FITS (short runs per n, default 20), VELQOR_THREADS.

library(Velqor)

env_number <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.numeric(strsplit(value, ",")[[1]]) else default
}
sizes <- env_number("VELQOR_NULL_SIZES", c(50, 200, 500))
n_reference <- env_number("VELQOR_NULL_REF", 50000)
n_fits <- env_number("VELQOR_NULL_FITS", 20)
threads <- env_number("VELQOR_THREADS", parallelly::availableCores())
n_perm <- 999L
tail_probabilities <- c(1e-2, 1e-3, 1e-4)

settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")

# For comparison: gamma fits matched to two and to three moments.
gamma2_tail <- function(permuted, q) {
  m <- mean(permuted)
  v <- stats::var(permuted)
  stats::pgamma(q, shape = m^2 / v, scale = v / m, lower.tail = FALSE)
}
gamma3_tail <- function(permuted, q) {
  m <- mean(permuted)
  s <- stats::sd(permuted)
  g <- mean((permuted - m)^3) / s^3
  shape <- 4 / g^2
  scale <- s * g / 2
  stats::pgamma(q - (m - shape * scale), shape = shape, scale = scale, lower.tail = FALSE)
}

rows <- list()
for (n in sizes) {
  started <- proc.time()[["elapsed"]]
  pattern <- seq_len(n) / n
  # Scored as a screen scores its null; kept in drawing order, so that its
  # pieces are independent short runs.
  reference_draws <- Velqor:::permuted_scores(
    matrix(pattern), pattern, Velqor:::draw_permutations(n, n_reference, n), settings, threads
  )[1, ]
  reference <- sort(reference_draws)
  seconds <- proc.time()[["elapsed"]] - started
  cat(sprintf("n = %d: %d reference permutations in %.0f s\n", n, n_reference, seconds))
  for (probability in tail_probabilities) {
    k <- max(1, round(probability * n_reference))
    quantile <- reference[[n_reference - k + 1]]
    exact <- mean(reference >= quantile)
    fitted <- counted <- gamma2 <- gamma3 <- numeric(n_fits)
    for (i in seq_len(n_fits)) {
      piece <- reference_draws[((i - 1) * n_perm + 1):(i * n_perm)]
      null <- Velqor:::new_null(piece)
      fitted[[i]] <- Velqor:::null_pvalues(quantile, null, "fit")
      counted[[i]] <- Velqor:::null_pvalues(quantile, null, "permutation")
      gamma2[[i]] <- gamma2_tail(piece, quantile)
      gamma3[[i]] <- gamma3_tail(piece, quantile)
    }
    ratio <- fitted / exact
    rows[[length(rows) + 1L]] <- data.frame(
      n = n, tail = probability, reference = signif(exact, 3), reached = k,
      permutation = signif(stats::median(counted), 3),
      fit_median = signif(stats::median(fitted), 3),
      fit_low = signif(stats::quantile(fitted, 0.1, names = FALSE), 3),
      ratio_median = round(stats::median(ratio), 2),
      below_half = mean(ratio < 0.5),
      gamma3_median = signif(stats::median(gamma3), 3),
      gamma2_median = signif(stats::median(gamma2), 3)
    )
  }
}
table <- do.call(rbind, rows)
cat("\nTail fit from", n_perm, "permutations against", n_reference, "(", n_fits,
    "fits per row).\n")
cat("reference: share of the long run at or above the quantile (reached: how many);\n")
cat("permutation: the plain p-value (median); fit_median, fit_low: the fitted p-value\n")
cat("(median, 10% quantile); ratio_median: fit / reference; below_half: share of fits\n")
cat("under half the reference; gamma3, gamma2: gamma fits to three and two moments.\n\n")
print(table, row.names = FALSE)
