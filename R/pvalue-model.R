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
# tied variable against a tie-free one, and two tied variables when one of
# them is nearly tie-free (null_model_covers()): then the null follows the
# product rule of pair_rows(). Other pairs of tied variables are permuted.

# The smallest p-value the model reports as a number: as the table's, below
# it the tail rests on extrapolation beyond what was checked.
null_model_floor <- function() pvalue_floor()

# TRUE where the pattern pair lies inside the domain the model was fitted
# and checked on (tie-free pairs always, from n = 3). Outside it, a column is
# permuted on its own.
null_model_covers <- function(n, x_runs, y_runs) {
  n <- as.double(n)
  if (is.na(n) || n < 3) return(FALSE)
  pair_covered(n, model_variable(n, x_runs, features = FALSE),
               model_variable(n, y_runs, features = FALSE))
}

# Upper-tail p-values of normalized rank scores sharing one n and one y:
# for tie-free x and y those of the tie-free table, else the model's,
# bounded below by the smallest attainable p-value and the floor; NA where
# the model does not cover the pair or the score is NA. x_runs is one
# pattern, or a list of patterns with `pattern` giving each score's (an
# index into the list): a screen passes all its patterns at once, and the
# work shared by them (y's features, the table's moments at n) is done once.
null_model_pvalues <- function(scores, n, x_runs, y_runs, pattern = NULL) {
  if (!is.list(x_runs)) {
    x_runs <- list(x_runs)
    pattern <- rep(1L, length(scores))
  }
  stopifnot(length(n) == 1L, length(pattern) == length(scores), sum(y_runs) == n)
  p_values <- rep(NA_real_, length(scores))
  n <- as.double(n)
  if (length(scores) == 0L || is.na(n) || n < 3) return(p_values)
  y <- model_variable(n, y_runs)
  # Asked of every tied x against a tied y: answered once.
  if (!y$free && n >= null_model$domain$min_n) y$nearly_free <- nearly_tie_free(n, y)
  members <- split(seq_along(scores), factor(pattern, levels = seq_along(x_runs)))
  modelled <- list()
  for (k in which(lengths(members) > 0L)) {
    x <- model_variable(n, x_runs[[k]], features = FALSE)
    stopifnot(sum(x$runs) == n)
    at <- members[[k]]
    if (x$free && y$free) {
      p_values[at] <- table_pvalues(scores[at], n)
    } else if (pair_covered(n, x, y) && any(!is.na(scores[at]))) {
      modelled[[length(modelled) + 1L]] <- list(x = x, at = at[!is.na(scores[at])])
    }
  }
  if (length(modelled) == 0L) return(p_values)
  shared <- shared_terms(n)
  if (!y$free) {
    # Tied x against tied y: the product rule, all patterns in one block.
    paired <- vapply(modelled, function(m) !m$x$free, logical(1))
    if (any(paired)) {
      pairs <- modelled[paired]
      xs <- lapply(pairs, function(m) {
        m$x$features <- pattern_features(n, m$x$runs)
        m$x
      })
      rows <- pair_rows(n, xs, y, shared)
      at <- unlist(lapply(pairs, `[[`, "at"))
      row <- rep(seq_along(pairs), lengths(lapply(pairs, `[[`, "at")))
      bound <- vapply(xs, function(x) pair_bound(n, x, y, shared), numeric(1))
      p_values[at] <- pmax(rows_pvalues(n * scores[at], row, rows), bound[row])
    }
    modelled <- modelled[!paired]
    if (length(modelled) == 0L) return(p_values)
  }
  if (length(modelled) < 8L) {
    # Few patterns: one row at a time costs less than setting up the block.
    for (m in modelled) {
      m$x$features <- pattern_features(n, m$x$runs)
      bound <- max(pair_smallest(n, m$x, y, shared), null_model_floor())
      p_values[m$at] <- pmax(row_pvalues(n * scores[m$at], variable_row(n, m$x, y, shared)), bound)
    }
    return(p_values)
  }
  rows <- variable_rows(n, lapply(modelled, `[[`, "x"), y, shared)
  at <- unlist(lapply(modelled, `[[`, "at"))
  row <- rep(seq_along(modelled), lengths(lapply(modelled, `[[`, "at")))
  bound <- vapply(modelled, function(m) pair_bound(n, m$x, y, shared), numeric(1))
  p_values[at] <- pmax(rows_pvalues(n * scores[at], row, rows), bound[row])
  p_values
}

# The mean, sd and skewness of n * score under the null that the model
# gives a pattern pair (the table's for a tie-free pair).
null_model_moments <- function(n, x_runs, y_runs) {
  if (all(x_runs == 1L) && all(y_runs == 1L)) {
    return(unlist(table_moments(n)))
  }
  row <- model_row(n, x_runs, y_runs)
  # A pair of tied variables comes from the rows of pair_rows(), named by x.
  c(mean = unname(row$mean), sd = unname(row$sd), skewness = unname(row$skewness))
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

# pattern_features() of several patterns at once, as rows, to the bit: every
# sum in it adds terms that are multiples of 1/8 and, with the partial sums,
# below 2^50 eighths while n <= 9000, so any order of adding gives the same
# double. Beyond, one pattern at a time.
patterns_features <- function(n, patterns) {
  if (n > 9000) return(t(vapply(patterns, function(runs) pattern_features(n, runs), numeric(7))))
  count <- length(patterns)
  sizes <- lengths(patterns)
  runs <- as.double(unlist(patterns, use.names = FALSE))
  group <- rep.int(seq_len(count), sizes)
  last <- cumsum(sizes)
  total <- cumsum(runs)
  ends <- total - c(0, total[last])[group]
  middle <- (ends - runs + 1 + ends) / 2
  largest <- runs[order(group, runs)][last]
  from_middle <- ifelse(runs == largest[group], abs(middle - (n + 1) / 2), -1)
  distance <- from_middle[order(group, from_middle)][last] / ((n - 1) / 2)
  centred <- middle - (n + 1) / 2
  group_sum <- function(values) drop(rowsum(values, group, reorder = FALSE))
  lean <- group_sum(runs * centred^3)^2 / group_sum(runs * centred^2)^3 * n
  cbind(triples = group_sum(runs^3 - runs) / (n^3 - n),
        pairs = group_sum(runs^2 - runs) / (n^2 - n),
        largest = (largest - 1) / (n - 1), lost = (n - sizes) / (n - 1),
        rare = 1 / (n - largest) - 1 / (n - 1), off_middle = (largest - 1) / (n - 1) * distance,
        lean = lean / (1 + lean))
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

# What the model reads of one variable: its runs, whether it is tie-free,
# its tie groups (for the smallest attainable p-value) and its features.
model_variable <- function(n, runs, features = TRUE) {
  runs <- as.integer(runs)
  list(runs = runs, free = all(runs == 1L), ties = runs[runs > 1L],
       features = if (features) pattern_features(n, runs))
}

# The domain of null_model_covers() for two prepared variables.
pair_covered <- function(n, x, y) {
  if (x$free && y$free) return(TRUE)
  domain <- null_model$domain
  if (n < domain$min_n) return(FALSE)
  for (variable in list(x, y)) {
    if (variable$free) next
    runs <- variable$runs
    if (length(runs) < 2L || n - max(runs) < domain$min_minority ||
        max(runs) / n > domain$max_share) return(FALSE)
  }
  if (!x$free && !y$free) {
    # Two tied variables: the product rule holds where one of them is
    # nearly tie-free. Between two heavily tied ones it left the moments
    # off by up to 10% and the far tail too light (p-values too small by 2
    # to 10 times at 1e-3), so such pairs are permuted.
    if (!is_nearly_tie_free(n, y) && !is_nearly_tie_free(n, x)) return(FALSE)
  }
  TRUE
}

# What every pattern pair at n shares: the tie-free table's moments, the
# scale of the terms divided by n, and n! for the smallest p-value.
shared_terms <- function(n) {
  list(base = table_moments(n), ratio = null_model$design_n / n, log_n = lfactorial(n),
       factorial_n = factorial(n))
}

# smallest_pvalue(n, x$ties, y$ties) for prepared variables.
pair_smallest <- function(n, x, y, shared) {
  tied <- max(sum(lfactorial(x$ties)), sum(lfactorial(y$ties)), 0)
  logs <- min(0, tied - shared$log_n)
  exact <- max(prod(factorial(x$ties)), prod(factorial(y$ties)), 1) / shared$factorial_n
  if (is.finite(exact) && exact > 0) min(1, exact) else exp(logs)
}

# max(pair_smallest(), null_model_floor()), skipping the factorials where
# both variables have far more arrangements than the floor asks: one
# arrangement of a variable whose largest group holds m has probability at
# most 1 / choose(n, m), 1 / n! without ties.
pair_bound <- function(n, x, y, shared) {
  floor <- null_model_floor()
  if (few_arrangements(n, x, shared) || few_arrangements(n, y, shared)) {
    return(max(pair_smallest(n, x, y, shared), floor))
  }
  floor
}

# FALSE where one arrangement of the variable is surely 10 times less likely
# than the floor.
few_arrangements <- function(n, variable, shared) {
  limit <- log(10 / null_model_floor())
  if (variable$free) shared$log_n <= limit else lchoose(n, max(variable$runs)) <= limit
}

# The model's row at n for a pattern pair: moments and standardized
# quantiles at null_model$probability.
model_row <- function(n, x_runs, y_runs) {
  x <- model_variable(n, x_runs)
  y <- model_variable(n, y_runs)
  shared <- shared_terms(n)
  if (!x$free && !y$free) {
    rows <- pair_rows(n, list(x), y, shared)
    return(list(mean = rows$mean, sd = rows$sd, skewness = rows$skewness, z = drop(rows$z),
                tail_rate = rows$tail_rate))
  }
  variable_row(n, x, y, shared)
}

# model_row() for prepared variables; as pair_design() and shape_terms(),
# term by term, so that both give the same row to the bit.
variable_row <- function(n, x, y, shared) {
  fx <- x$features
  fy <- y$features
  base_terms <- c(fx + fy, fx^2 + fy^2, fx * fy)
  design <- c(base_terms, base_terms * shared$ratio)
  base <- shared$base
  coefficients <- null_model$coefficients
  mean <- base$mean * exp(sum(design * coefficients[, "log_mean"]))
  sd <- base$sd * exp(sum(design * coefficients[, "log_sd"]))
  skewness <- base$skewness + sum(design * coefficients[, "skewness"])
  skewness <- min(max(skewness, null_model$skewness_range[[1L]]),
                  null_model$skewness_range[[2L]])
  rare <- design[[5L]]
  z <- cummax(drop(null_model$shape %*% c(1, skewness, skewness^2, rare,
                                           rare * null_model$design_n / n)))
  list(mean = mean, sd = sd, skewness = skewness, z = z, tail_rate = tail_rate_of(z))
}

# variable_row() for several x against one y at once, to the bit: list(mean,
# sd, z (a column per x), tail_rate), one value or column per x.
variable_rows <- function(n, xs, y, shared) {
  count <- length(xs)
  fx <- patterns_features(n, lapply(xs, `[[`, "runs"))
  fy <- rep(y$features, each = count)
  base_terms <- cbind(fx + fy, fx^2 + fy^2, fx * fy)
  design <- cbind(base_terms, base_terms * shared$ratio)
  base <- shared$base
  coefficients <- null_model$coefficients
  # rowSums() adds in the order and precision of sum().
  term_sum <- function(name) rowSums(design * rep(coefficients[, name], each = count))
  mean <- base$mean * exp(term_sum("log_mean"))
  sd <- base$sd * exp(term_sum("log_sd"))
  shape <- shape_rows(n, base$skewness + term_sum("skewness"), design[, 5L])
  list(mean = mean, sd = sd, skewness = shape$skewness, z = shape$z, tail_rate = shape$tail_rate)
}

# The family's standardized quantiles (a column per row) and far-tail rates
# at the given skewnesses (held to the range the family was fitted on) and
# `rare` terms.
shape_rows <- function(n, skewness, rare) {
  skewness <- pmin(pmax(skewness, null_model$skewness_range[[1L]]),
                   null_model$skewness_range[[2L]])
  z <- null_model$shape %*% rbind(1, skewness, skewness^2, rare, rare * null_model$design_n / n)
  z <- matrix(vapply(seq_along(skewness), function(j) cummax(z[, j]), numeric(nrow(z))), nrow(z))
  log_p <- log(null_model$probability)
  last <- length(log_p)
  decade <- null_model$decade
  tail_rate <- null_model$tail_margin * (log_p[[decade]] - log_p[[last]]) /
    pmax(z[last, ] - z[decade, ], 1e-3)
  list(skewness = skewness, z = z, tail_rate = tail_rate)
}

# A tied variable whose null against a tie-free one is within
# domain$nearly_free (as log ratios) of the tie-free table's in mean, sd and
# skewness: a few tied pairs, values rounded finely.
nearly_tie_free <- function(n, variable, shared = shared_terms(n)) {
  if (is.null(variable$features)) variable$features <- pattern_features(n, variable$runs)
  row <- variable_row(n, variable, free_variable(n), shared)
  base <- shared$base
  ratios <- c(row$mean / base$mean, row$sd / base$sd, row$skewness / base$skewness)
  all(abs(log(ratios)) <= null_model$domain$nearly_free)
}

# nearly_tie_free() of a prepared variable, or the answer it carries.
is_nearly_tie_free <- function(n, variable) {
  variable$nearly_free %||% nearly_tie_free(n, variable)
}

free_variable <- function(n) model_variable(n, rep(1L, n))

# The rows of several tied x against one tied y, as variable_rows() gives
# them: the product rule. Under independence the limit null of n * score is
# a sum of weighted chi-squares whose weights are products of one weight of
# x and one of y, so every cumulant of it is a product of an x part and a y
# part: each of the mean, sd and skewness is the model's for x against a
# tie-free variable times that for y, over the tie-free table's. The shape
# is the family's at that skewness, with the two patterns' `rare` summed as
# in the design.
pair_rows <- function(n, xs, y, shared) {
  free <- free_variable(n)
  x_rows <- variable_rows(n, xs, free, shared)
  y_row <- variable_row(n, y, free, shared)
  base <- shared$base
  # Each product is taken before the division, so that x and y can swap
  # places to the bit.
  skewness <- x_rows$skewness * y_row$skewness / base$skewness
  rare <- patterns_features(n, lapply(xs, `[[`, "runs"))[, "rare"] + y$features[["rare"]]
  shape <- shape_rows(n, skewness, rare)
  list(mean = x_rows$mean * y_row$mean / base$mean, sd = x_rows$sd * y_row$sd / base$sd,
       skewness = shape$skewness, z = shape$z, tail_rate = shape$tail_rate)
}

# row_pvalues() for scores each of a row (a column) of variable_rows(), to
# the bit; a block of scores at a time, each compared with its row's grid.
rows_pvalues <- function(scaled, row, rows, block = 2048L) {
  grid <- rows$z
  log_p <- log(null_model$probability)
  deepest <- length(log_p)
  z <- (scaled - rows$mean[row]) / rows$sd[row]
  p_values <- rep(1, length(z))
  beyond <- z > grid[deepest, row]
  p_values[beyond] <- exp(log_p[[deepest]] - rows$tail_rate[row[beyond]] *
                            (z[beyond] - grid[deepest, row[beyond]]))
  inside <- which(z >= grid[1L, row] & !beyond)
  for (chunk in split(inside, ceiling(seq_along(inside) / block))) {
    v <- z[chunk]
    own <- grid[, row[chunk], drop = FALSE]
    # The last grid point at or below v, the first of its tie and the next.
    below <- colSums(own <= rep(v, each = deepest))
    at_below <- own[cbind(below, seq_along(chunk))]
    first <- below
    tied <- which(below > 1L)
    tied <- tied[own[cbind(below[tied] - 1L, tied)] == at_below[tied]]
    if (length(tied) > 0L) {
      first[tied] <- colSums(own[, tied, drop = FALSE] < rep(at_below[tied], each = deepest)) + 1L
    }
    above <- pmin(below + 1L, deepest)
    at_above <- own[cbind(above, seq_along(chunk))]
    left <- log_p[first]
    interpolated <- left + (log_p[above] - left) * ((v - at_below) / (at_above - at_below))
    p_values[chunk] <- exp(ifelse(v == at_below, left, interpolated))
  }
  p_values
}

# The far tail's decay rate per unit of z: that of the last decade of the
# grid, made slower by null_model$tail_margin.
tail_rate_of <- function(z) {
  log_p <- log(null_model$probability)
  last <- length(log_p)
  decade <- null_model$decade
  null_model$tail_margin * (log_p[[decade]] - log_p[[last]]) / max(z[[last]] - z[[decade]], 1e-3)
}

# Upper-tail probabilities of values of n * score under a model row: log p
# linear in z between the grid's points (where the quantiles of the row
# tie, the largest p of the tie), exponential beyond its deepest point and 1
# below its first.
row_pvalues <- function(scaled, row) {
  z <- (scaled - row$mean) / row$sd
  grid <- row$z
  log_p <- row$log_p %||% log(null_model$probability)
  deepest <- length(log_p)
  p_values <- rep(1, length(z))
  beyond <- z > grid[[deepest]]
  p_values[beyond] <- exp(log_p[[deepest]] - row$tail_rate * (z[beyond] - grid[[deepest]]))
  inside <- which(z >= grid[[1L]] & !beyond)
  if (length(inside) == 0L) return(p_values)
  v <- z[inside]
  # The last grid point at or below v, the first of its tie and the next.
  below <- findInterval(v, grid)
  first <- findInterval(grid[below], grid, left.open = TRUE) + 1L
  exact <- v == grid[below]
  above <- pmin(below + 1L, deepest)
  left <- log_p[first]
  interpolated <- left + (log_p[above] - left) * ((v - grid[below]) / (grid[above] - grid[below]))
  p_values[inside] <- exp(ifelse(exact, left, interpolated))
  p_values
}
