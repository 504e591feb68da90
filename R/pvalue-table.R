# The shipped null of the default score for columns without ties.
#
# Under transform = "rank" with normalize = TRUE and ridge = 0, the scorer
# sees only the ranks of x and y; without ties both are permutations of
# 1..n, so under independence the score's distribution depends on n alone.
# tools/make-null-table.R tabulates it once (R/sysdata.rda, `null_table`):
#   * n <= 9: every distinct value of n * score over all n! permutations,
#     with its exact upper-tail probability;
#   * n >= 10 (a grid up to 2000): the mean and sd of n * score, and its
#     standardized quantiles z at a grid of upper-tail probabilities, from
#     every permutation at n = 10 and long random runs above. Quantiles too
#     deep for a run come from the longer runs at smaller n (the shape moves
#     slowly and smoothly with 1 / n), and beyond the grid's deepest
#     probability the tail decays exponentially in z.
# Between grid points everything is interpolated linearly in 1 / n, along
# which n * score converges; beyond the largest n the mean and sd go on
# along their slope in 1 / n and the shape stays that of the largest n.

# TRUE when the settings give the null the table holds (the caller checks
# that x and y have no ties).
null_table_applies <- function(settings) {
  identical(settings$transform, "rank") && isTRUE(settings$normalize) &&
    isTRUE(settings$ridge == 0)
}

# The smallest p-value reported as a number: below it the table rests on a
# tail extrapolated beyond what was checked against fresh permutation runs
# (bench/null-table.R), so smaller values are reported at it and printed as
# "< 1e-06".
pvalue_floor <- function() 1e-6

# The smallest p-value any permutation test can give: the probability of one
# arrangement. Permuting a variable with tie groups of sizes c gives
# n! / prod(c!) equally likely distinct arrangements, and every event holds
# at least one of them; so with ties in x or y the bound is set by the one
# with fewer arrangements. On the log scale on request, since n! overflows
# beyond n = 170.
smallest_pvalue <- function(n, x_ties = NULL, y_ties = NULL, log = FALSE) {
  tied <- max(sum(lfactorial(x_ties)), sum(lfactorial(y_ties)), 0)
  if (length(n) == 1L && !log && !is.na(n)) {
    # One n, as a screen asks once per tie pattern: the same numbers without
    # the vector machinery.
    exact <- max(prod(factorial(x_ties)), prod(factorial(y_ties)), 1) / factorial(n)
    if (is.finite(exact) && exact > 0) return(min(1, exact))
    return(exp(min(0, tied - lfactorial(n))))
  }
  logs <- pmin(0, tied - lfactorial(n))
  if (log) return(logs)
  # Exact while the counts fit a double, so that 1 / 6! is 1 / 720 to the bit.
  exact <- max(prod(factorial(x_ties)), prod(factorial(y_ties)), 1) / factorial(n)
  ifelse(is.finite(exact) & exact > 0, pmin(1, exact), exp(logs))
}

# Upper-tail p-values of normalized rank scores of tie-free x and y at n
# observations (one n, or one per score), bounded below by the smallest
# attainable p-value and by pvalue_floor(); NA for NA scores and n < 3.
table_pvalues <- function(scores, n) {
  n <- check_table_n(n, length(scores))
  p_values <- rep(NA_real_, length(scores))
  for (size in unique(n[!is.na(n)])) {
    at <- which(n == size & !is.na(scores))
    if (length(at) == 0L) next
    p_values[at] <- pmax(scaled_pvalues(size * scores[at], size), smallest_pvalue(size),
                         pvalue_floor())
  }
  p_values
}

# The score whose upper-tail probability is p at n (recycled together).
table_quantile <- function(p, n) {
  size <- max(length(p), length(n))
  p <- rep_len(p, size)
  n <- check_table_n(rep_len(n, size), size)
  quantiles <- rep(NA_real_, size)
  for (at in seq_len(size)) {
    if (is.na(p[[at]]) || is.na(n[[at]])) next
    quantiles[[at]] <- scaled_quantile(p[[at]], n[[at]]) / n[[at]]
  }
  quantiles
}

# The mean, sd and skewness of n * score under the null, for each n.
table_moments <- function(n) {
  n <- check_table_n(n, length(n))
  moments <- vapply(n, function(size) {
    if (is.na(size)) return(rep(NA_real_, 3L))
    exact <- null_table$exact[[as.character(size)]]
    if (!is.null(exact)) return(c(exact$mean, exact$sd, exact$skewness))
    row <- table_row(size)
    c(row$mean, row$sd, row$skewness)
  }, numeric(3))
  list(mean = moments[1L, ], sd = moments[2L, ], skewness = moments[3L, ])
}

# ---- Inside the table ----------------------------------------------------------

check_table_n <- function(n, size) {
  if (length(n) == 1L) n <- rep(n, size)
  stopifnot(length(n) == size, is.numeric(n))
  n[!is.na(n) & n < 3] <- NA
  n
}

# The table's row at n >= 10: mean, sd, skewness, the standardized quantiles
# z at null_table$probability and the far tail's decay rate, interpolated
# linearly in 1 / n between the neighbouring grid points.
table_row <- function(n) {
  grid <- null_table$n
  largest <- length(grid)
  if (n >= grid[[largest]]) {
    step <- 1 / n - 1 / grid[[largest]]
    return(list(
      mean = null_table$mean[[largest]] + null_table$slope[["mean"]] * step,
      sd = null_table$sd[[largest]] + null_table$slope[["sd"]] * step,
      skewness = null_table$skewness[[largest]], z = null_table$z[largest, ],
      tail_rate = null_table$tail_rate[[largest]]
    ))
  }
  upper <- findInterval(n, grid) + 1L
  lower <- max(1L, upper - 1L)
  weight <- if (lower == upper) 0 else (1 / grid[[lower]] - 1 / n) /
    (1 / grid[[lower]] - 1 / grid[[upper]])
  blend <- function(values) (1 - weight) * values[[lower]] + weight * values[[upper]]
  list(
    mean = blend(null_table$mean), sd = blend(null_table$sd),
    skewness = blend(null_table$skewness),
    z = (1 - weight) * null_table$z[lower, ] + weight * null_table$z[upper, ],
    tail_rate = blend(null_table$tail_rate)
  )
}

# Upper-tail probabilities of values of n * score at one n, unbounded.
scaled_pvalues <- function(scaled, n) {
  exact <- null_table$exact[[as.character(n)]]
  if (!is.null(exact)) {
    # The first tabulated value at or above each score, within the rounding
    # the table was made with.
    above <- findInterval(scaled * (1 - 1e-9), exact$values, left.open = TRUE) + 1L
    return(c(exact$upper_tail, 0)[above])
  }
  # The model's tail rule, on the table's grid of probabilities.
  row <- table_row(n)
  row$log_p <- log(null_table$probability)
  row_pvalues(scaled, row)
}

# The value of n * score with upper-tail probability p at one n.
scaled_quantile <- function(p, n) {
  exact <- null_table$exact[[as.character(n)]]
  if (!is.null(exact)) {
    reached <- which(exact$upper_tail <= p)
    return(if (length(reached) == 0L) Inf else exact$values[[reached[[1L]]]])
  }
  row <- table_row(n)
  log_p <- log(null_table$probability)
  deepest <- length(log_p)
  z <- if (log(p) < log_p[[deepest]]) {
    row$z[[deepest]] + (log_p[[deepest]] - log(p)) / row$tail_rate
  } else {
    stats::approx(rev(log_p), rev(row$z), xout = min(log(p), log_p[[1L]]))$y
  }
  row$mean + row$sd * z
}
