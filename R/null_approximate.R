# Stage 1 of the two-stage p-values (see null_refine.R): the location, scale
# and shape of every unit's null, from permutations of its own or from a
# regression on features of the units, and the approximate p-values they give.

# Stage 1: the location and scale of every unit's null and the pooled shape
# (a null, see new_null(), of standardized permuted scores) for them; the
# shape also serves refined columns that stop early, standardized by their
# own permutations.
approximate_nulls <- function(unit_values, unit_features, n_units, member_units, n, y, settings,
                              threads, seed, pool_size = shape_pool_size,
                              sample_perm = approximate_perm_pattern,
                              budget = min(max(approximate_budget[[1L]], length(member_units) / 4),
                                           approximate_budget[[2L]])) {
  own <- is.null(unit_features) || n_units * approximate_perm_unit <= budget
  # Few units get more permutations each, so that the pooled shape always
  # rests on at least the smallest budget of scores.
  n_perm <- if (own) {
    max(approximate_perm_unit, ceiling(approximate_budget[[1L]] / n_units))
  } else {
    sample_perm
  }
  features <- if (!own) unit_features(seq_len(n_units))
  units <- if (own) seq_len(n_units) else
    sample_units(features[, 2L], member_units, max(12L, floor(budget / n_perm)))
  # The units' permuted scores are summed up block by block: only their
  # locations and scales, and a bounded, evenly spread sample of them for the
  # shape, outlive a block, so that a screen of many columns under "unit" or
  # "none" needs a few doubles per column here, not n_perm.
  location <- scale <- numeric(length(units))
  # Only units standardized by their own permutations are pooled; under the
  # regression the sampled units' scores are kept and standardized after it.
  stride <- max(1L, ceiling(length(units) * n_perm / pool_size))
  kept <- if (!own) matrix(0, length(units), n_perm)
  pooled <- list()
  for (block in column_blocks_of(seq_along(units), n * n_perm)) {
    permuted <- own_permuted_scores(unit_values(units[block]), units[block], y, n_perm,
                                    stage_seed(seed), settings, threads)
    location[block] <- rowMeans(permuted)
    scale[block] <- sqrt(pmax(rowSums((permuted - location[block])^2) / (n_perm - 1), 0))
    in_pool <- own & (block - 1L) %% stride == 0L
    if (any(in_pool)) {
      standardized <- leave_one_out_standardized(permuted[in_pool, , drop = FALSE])
      pooled[[length(pooled) + 1L]] <- standardized[is.finite(standardized)]
    }
    if (!own) kept[block, ] <- permuted
  }
  if (own) {
    shape <- new_null(unlist(pooled))
    kurtosis <- standardized_kurtosis(shape$scores)
    error <- c(location = 1 / n_perm, log_scale = log_scale_variance(kurtosis, n_perm))
  } else {
    # Each sampled pattern standardized by the regression fitted without it,
    # as the patterns outside the sample are: the pooled shape then carries
    # the regression's error too.
    fitted <- null_regression(features, units, location, scale)
    standardized <- (kept - fitted$left_out_location) / fitted$left_out_scale
    shape <- new_null(standardized[is.finite(standardized)])
    kurtosis <- standardized_kurtosis(shape$scores)
    # The regression's error for a unit outside the sample: the sampled
    # units' differences from their left-out fits, less the share their own
    # few permutations add, but never below the share its coefficients add.
    own_error <- c(location = 1 / n_perm, log_scale = log_scale_variance(kurtosis, n_perm))
    differences <- cbind(location = (location - fitted$left_out_location) / fitted$left_out_scale,
                         log_scale = log(scale) - log(fitted$left_out_scale))
    differences[!is.finite(differences)] <- NA
    floor_share <- ncol(features) / length(units)
    error <- pmax(colMeans(differences^2, na.rm = TRUE) - own_error, floor_share * own_error)
    error[!is.finite(error)] <- own_error[!is.finite(error)]
    location <- fitted$location
    scale <- fitted$scale
  }
  list(location = location, scale = scale, shape = shape, error = error, kurtosis = kurtosis)
}

# The kurtosis of standardized scores.
standardized_kurtosis <- function(scores) {
  centred <- scores - mean(scores)
  mean(centred^4) / mean(centred^2)^2
}

# The sampling variance of the log sd of n_perm draws from a null of the
# given kurtosis.
log_scale_variance <- function(kurtosis, n_perm) max(kurtosis - 1, 0) / (4 * (n_perm - 1))

# Each permuted score (a row per unit) standardized by the others of its
# unit, as an observed score is standardized by all of them.
leave_one_out_standardized <- function(permuted) {
  n_perm <- ncol(permuted)
  total <- rowSums(permuted)
  squares <- rowSums(permuted^2)
  others_location <- (total - permuted) / (n_perm - 1)
  others_scale <- sqrt(pmax((squares - permuted^2 - (n_perm - 1) * others_location^2) /
                              (n_perm - 2), 0))
  (permuted - others_location) / others_scale
}

# Scores of n_perm permuted copies of each column of `values` (of units
# `units`), each unit with permutations of its own, drawn from seed + unit:
# permutations shared between units would give their locations and scales
# one common error, which no pooling could average out.
own_permuted_scores <- function(values, units, y, n_perm, seed, settings, threads) {
  n <- nrow(values)
  copies <- matrix(0, n, ncol(values) * n_perm)
  for (i in seq_along(units)) {
    unit_seed <- as.integer((as.double(seed) + units[[i]]) %% .Machine$integer.max)
    permutations <- draw_permutations(n, n_perm, unit_seed)
    copies[, (i - 1L) * n_perm + seq_len(n_perm)] <- values[permutations, i]
    drop_garbage(12 * as.double(n) * n_perm)
  }
  scores <- column_scores(copies, y, settings, threads, progress = FALSE)
  drop_garbage(8 * as.double(length(copies)))
  matrix(scores, ncol(values), n_perm, byrow = TRUE)
}

# Tie statistics of a pattern from its run lengths: the shares of pairs and
# triples tied, the inverse number of distinct values and the largest share.
tie_features <- function(runs) {
  n <- sum(runs)
  shares <- runs / n
  c(1, sum(shares^2), sum(shares^3), 1 / length(runs), max(shares),
    sum(shares^2) / length(runs))
}

# Features of columns' values under "unit" and "none", which set their null
# as tie_features() set a tie pattern's under "rank": the second is the
# spread, by which the units are sampled. Under "unit" the score is the same
# for a column and its reversal, so the features are too; "none" reads the
# values as angles, so their circular moments join in. One row for each of
# `columns` of X, on `rows`.
value_features <- function(X, rows, columns, transform) {
  # Read in compiled code: columns copied out of a large X would pile up as
  # garbage beside it.
  .Call(C_velqor_value_features, X, as.integer(rows), as.integer(columns), transform == "none")
}

# A sample of units spread over the screen's columns: those at evenly spaced
# quantiles of `key` (one value per unit) among the columns, so that the
# pooled shape mixes units as the screen does, with the extremes.
sample_units <- function(key, member_units, count) {
  if (length(key) <= count) return(seq_along(key))
  by_column <- member_units[order(key[member_units])]
  positions <- round(seq(1, length(by_column), length.out = count))
  chosen <- unique(by_column[positions])
  # Fill up with units not yet chosen, in the order of the columns.
  rest <- setdiff(unique(by_column), chosen)
  c(chosen, rest[seq_len(min(length(rest), count - length(chosen)))])
}

# Location and scale of every unit's null from those of the sampled ones:
# least squares on their features (a row per unit), the scale on the log
# scale; for the sampled ones also as fitted without each.
null_regression <- function(features, sampled, location, scale) {
  design <- features[sampled, , drop = FALSE]
  decomposition <- qr(design)
  coefficients <- function(response) {
    fitted <- qr.coef(decomposition, response)
    fitted[is.na(fitted)] <- 0
    fitted
  }
  usable <- scale > 0
  log_scale <- log(ifelse(usable, scale, min(scale[usable], 1)))
  # Leave-one-out fits from the hat values: y_i - e_i / (1 - h_ii).
  leverage <- pmin(rowSums(qr.Q(decomposition)[, seq_len(decomposition$rank), drop = FALSE]^2),
                   0.99)
  left_out <- function(response) {
    response - qr.resid(decomposition, response) / (1 - leverage)
  }
  list(location = drop(features %*% coefficients(location)),
       scale = exp(drop(features %*% coefficients(log_scale))),
       left_out_location = left_out(location), left_out_scale = exp(left_out(log_scale)))
}

# Approximate p-values: the shape's upper tail at standardized scores. A
# degenerate null (scale 0) gives 1 to scores at its location and 0 (hence
# refinement) above it.
approximate_pvalues <- function(observed, location, scale, shape) {
  z <- (observed - location) / scale
  p_values <- null_pvalues(z, shape, "fit")
  flat <- !(scale > 0)
  above <- observed > location + tie_relative * abs(location) + tie_floor
  p_values[flat] <- ifelse(above[flat], 0, 1)
  p_values
}
