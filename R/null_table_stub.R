# Throwaway stand-ins for the shipped null table's interface, so that the
# p-value code runs before the table exists. They compute from permutations
# in the session (slowly) or give safe bounds. Deleted when the table lands.

null_table_applies <- function(settings) FALSE

stub_moments <- new.env(parent = emptyenv())

# Moments of n * score for tie-free x and y at n under the default settings:
# every permutation up to n = 7, else 400 drawn with a fixed seed.
table_moments <- function(n) {
  key <- as.character(n)
  if (!is.null(stub_moments[[key]])) return(stub_moments[[key]])
  settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")
  values <- seq_len(n) / n
  permutations <- if (n <= 7L) all_permutations(n) else draw_permutations(n, 400L, 1L)
  scores <- n * permuted_scores(matrix(values), values, permutations, settings)
  moments <- list(mean = mean(scores), sd = stats::sd(scores),
                  skewness = mean((scores - mean(scores))^3) / stats::sd(scores)^3)
  assign(key, moments, envir = stub_moments)
  moments
}

all_permutations <- function(n) {
  if (n == 1L) return(matrix(1L))
  smaller <- all_permutations(n - 1L)
  do.call(cbind, lapply(seq_len(n), function(first) {
    rbind(first, apply(smaller, 2, function(p) setdiff(seq_len(n), first)[p]))
  }))
}

table_pvalues <- function(scores, n) stop("no null table in this build")
table_quantile <- function(p, n) stop("no null table in this build")

# 1 / the number of distinct pairings is at least 1 / min of the two
# multinomial counts; the larger of their reciprocals is a safe lower bound.
smallest_pvalue <- function(n, x_ties = NULL, y_ties = NULL, log = FALSE) {
  log_count <- function(ties) lfactorial(n) - sum(lfactorial(ties))
  value <- -min(log_count(x_ties), log_count(y_ties))
  if (log) value else exp(value)
}

pvalue_floor <- function() 1e-6
