# The shipped null of the default score (transform = "rank", normalize =
# TRUE, ridge = 0): under independence n * score depends only on n and the
# tie patterns of x and y. This version covers pairs without ties, through
# the tie-free table (see null_table.R); every tied pattern is left to
# permutation.
#
# Patterns are given as tie-group sizes in ascending order of value, summing
# to n (all ones: no ties).

# TRUE when the pair of patterns is inside the domain the model was
# validated on.
null_model_covers <- function(n, x_runs, y_runs) {
  n >= 3 && all(x_runs == 1L) && all(y_runs == 1L)
}

# p-values of scores that share one n and one pair of patterns, bounded
# below by the smallest attainable p-value and null_model_floor(); NA where
# the pair is not covered.
null_model_pvalues <- function(scores, n, x_runs, y_runs) {
  if (!null_model_covers(n, x_runs, y_runs)) return(rep(NA_real_, length(scores)))
  pmax(table_pvalues(scores, n), null_model_floor())
}

# The smallest p-value the model reports as a number.
null_model_floor <- function() 1e-6
