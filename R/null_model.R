# The shipped null of the default score for tied columns and responses.
#
# Under transform = "rank" with normalize = TRUE and ridge = 0 the scorer
# sees only ranks, so under independence the null of n * score depends on n
# and the tie patterns of x and y alone: their run lengths, the sizes of the
# tie groups in ascending order of value. tools/make-null-model.R scores
# long permutation runs over a grid of patterns and n and fits the model
# kept in R/sysdata.rda (`null_model`):
#   * the mean, sd and skewness of n * score relative to the tie-free
#     table's at the same n, as linear functions of symmetric combinations of
#     tie features of the two patterns (each feature 0 without ties), and of
#     their products with 1 / n; so the model is symmetric in x and y, the
#     same for a pattern and its reversal, and extrapolates along 1 / n;
#   * a family of shapes indexed by the skewness: the standardized quantile
#     at each upper-tail probability of a grid is a quadratic in the
#     skewness (with a term for few observations outside the largest tie
#     group), fitted across the cells, and beyond the grid the tail decays
#     exponentially at the rate of its last decade, made slower by a margin
#     (the measured tails decay more slowly with every decade).
# Tie-free pairs are left to the tie-free table, exactly. The model covers a
# tied variable against a tie-free one (null_model_covers()); pairs of tied
# variables are permuted.

# The smallest p-value the model reports as a number: as the table's, below
# it the tail rests on extrapolation beyond what was checked.
null_model_floor <- function() pvalue_floor()

# TRUE where the pattern pair lies inside the domain the model was fitted
# and checked on (tie-free pairs always, from n = 3). Outside it, a column is
# permuted on its own.
null_model_covers <- function(n, x_runs, y_runs) {
  n <- as.double(n)
  if (is.na(n) || n < 3) return(FALSE)
  x_free <- all(x_runs == 1L)
  y_free <- all(y_runs == 1L)
  if (x_free && y_free) return(TRUE)
  domain <- null_model$domain
  if (n < domain$min_n) return(FALSE)
  for (runs in list(x_runs, y_runs)) {
    if (all(runs == 1L)) next
    if (length(runs) < 2L || n - max(runs) < domain$min_minority ||
        max(runs) / n > domain$max_share) return(FALSE)
  }
  if (!x_free && !y_free) {
    # Two tied variables: against permutation references their p-values
    # came out too small (by up to 3.5 times at 1e-4, 2 times at 1e-3), so
    # they stay outside unless the model says otherwise. The score is then a
    # function of their table of
    # counts, and where there are few distinct tables, or one of them is
    # likely, the null is too discrete for a smooth model.
    if (!isTRUE(domain$pairs) || n < domain$min_n_pairs ||
        pair_levels(n, x_runs) * pair_levels(n, y_runs) < domain$min_pair_levels ||
        max(pair_atom(n, x_runs, y_runs), pair_atom(n, y_runs, x_runs)) > domain$max_atom) {
      return(FALSE)
    }
  }
  TRUE
}

# Upper-tail p-values of normalized rank scores sharing one n and one
# pattern pair: for tie-free x and y those of the tie-free table, else the
# model's, bounded below by the smallest attainable p-value and the floor;
# NA where the model does not cover the pair or the score is NA.
null_model_pvalues <- function(scores, n, x_runs, y_runs) {
  x_runs <- as.integer(x_runs)
  y_runs <- as.integer(y_runs)
  stopifnot(length(n) == 1L, sum(x_runs) == n, sum(y_runs) == n)
  if (all(x_runs == 1L) && all(y_runs == 1L)) return(table_pvalues(scores, n))
  p_values <- rep(NA_real_, length(scores))
  if (!null_model_covers(n, x_runs, y_runs)) return(p_values)
  at <- which(!is.na(scores))
  if (length(at) == 0L) return(p_values)
  row <- model_row(n, x_runs, y_runs)
  bound <- max(smallest_pvalue(n, x_runs[x_runs > 1L], y_runs[y_runs > 1L]), null_model_floor())
  p_values[at] <- pmax(row_pvalues(n * scores[at], row), bound)
  p_values
}

# The mean, sd and skewness of n * score under the null that the model
# gives a pattern pair (the table's for a tie-free pair).
null_model_moments <- function(n, x_runs, y_runs) {
  if (all(x_runs == 1L) && all(y_runs == 1L)) {
    return(unlist(table_moments(n)))
  }
  row <- model_row(n, x_runs, y_runs)
  c(mean = row$mean, sd = row$sd, skewness = row$skewness)
}

# ---- Inside the model ----------------------------------------------------------

# Tie features of one variable from its run lengths, each 0 without ties:
# the share of triples and of pairs of observations tied (the first is one
# minus the usual tie continuity), the largest group's share beyond one
# observation, the share of observations lost to ties, the inverse count of
# observations outside the largest group (few of them make the null
# approach a discrete one on few points), the largest group's share times
# its distance from the middle of the ranks (a group of zeros at one end of
# counts acts otherwise than one in the middle of the values), and how far
# the midranks lean to one side (their squared skewness s, as s / (1 + s)
# to keep a lone small group from running away).
pattern_features <- function(n, runs) {
  runs <- as.double(runs)
  largest <- max(runs)
  ends <- cumsum(runs)
  middle <- (ends - runs + 1 + ends) / 2
  # Of equally large groups the one farthest out, the same for a pattern and
  # its reversal.
  distance <- max(abs(middle[runs == largest] - (n + 1) / 2)) / ((n - 1) / 2)
  centred <- middle - (n + 1) / 2
  lean <- sum(runs * centred^3)^2 / sum(runs * centred^2)^3 * n
  c(triples = sum(runs^3 - runs) / (n^3 - n), pairs = sum(runs^2 - runs) / (n^2 - n),
    largest = (largest - 1) / (n - 1), lost = (n - length(runs)) / (n - 1),
    rare = 1 / (n - largest) - 1 / (n - 1), off_middle = (largest - 1) / (n - 1) * distance,
    lean = lean / (1 + lean))
}

# The number of levels a tied variable brings to a table of counts: its
# observations outside the largest group, and its distinct values.
pair_levels <- function(n, runs) {
  if (all(runs == 1L)) return(Inf)
  min(n - max(runs), length(runs) - 1)
}

# The chance that all observations of one variable outside its largest
# group fall into the other's largest group: the likeliest table of counts
# of most pairs, and so about the null's largest atom.
pair_atom <- function(n, runs, other) {
  outside <- n - max(runs)
  if (max(other) < outside) return(0)
  exp(lchoose(max(other), outside) - lchoose(n, outside))
}

# The symmetric design row of a pattern pair: per feature the sum over x and
# y, the sum of squares and the product, each also times design_n / n.
pair_design <- function(n, x_runs, y_runs) {
  fx <- pattern_features(n, x_runs)
  fy <- pattern_features(n, y_runs)
  base <- c(fx + fy, fx^2 + fy^2, fx * fy)
  c(base, base * (null_model$design_n / n))
}

# The terms of the shape family: the skewness, its square, and the sum of
# the two patterns' `rare` features, also times design_n / n (at one
# skewness, few observations outside the largest group give a lighter far
# tail).
shape_terms <- function(n, skewness, design) {
  rare <- design[[which(names(design) == "rare")[[1L]]]]
  c(1, skewness, skewness^2, rare, rare * null_model$design_n / n)
}

# The model's row at n for a pattern pair: moments and standardized
# quantiles at null_model$probability.
model_row <- function(n, x_runs, y_runs) {
  design <- pair_design(n, x_runs, y_runs)
  base <- table_moments(n)
  mean <- base$mean * exp(sum(design * null_model$coefficients[, "log_mean"]))
  sd <- base$sd * exp(sum(design * null_model$coefficients[, "log_sd"]))
  skewness <- base$skewness + sum(design * null_model$coefficients[, "skewness"])
  skewness <- min(max(skewness, null_model$skewness_range[[1L]]),
                  null_model$skewness_range[[2L]])
  z <- cummax(drop(null_model$shape %*% shape_terms(n, skewness, design)))
  list(mean = mean, sd = sd, skewness = skewness, z = z,
       tail_rate = tail_rate_of(z))
}

# The far tail's decay rate per unit of z: that of the last decade of the
# grid, made slower by null_model$tail_margin.
tail_rate_of <- function(z) {
  log_p <- log(null_model$probability)
  last <- length(log_p)
  decade <- null_model$decade
  null_model$tail_margin * (log_p[[decade]] - log_p[[last]]) / max(z[[last]] - z[[decade]], 1e-3)
}

# Upper-tail probabilities of values of n * score under a model row.
row_pvalues <- function(scaled, row) {
  z <- (scaled - row$mean) / row$sd
  log_p <- log(null_model$probability)
  deepest <- length(log_p)
  p_values <- exp(stats::approx(row$z, log_p, xout = z, rule = 2,
                                ties = list("ordered", max))$y)
  beyond <- z > row$z[[deepest]]
  p_values[beyond] <- exp(log_p[[deepest]] - row$tail_rate * (z[beyond] - row$z[[deepest]]))
  p_values[z < row$z[[1L]]] <- 1
  p_values
}
