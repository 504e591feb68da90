# p-values in two stages, for screens with more nulls than can be permuted in
# full.
#
# A "unit" is what has one null: under "rank" a tie pattern (shared by every
# column with that pattern or its reversal), under "unit" and "none" a column.
# While units * n_perm stays within a budget of about one screen (at least
# exact_budget scores), every unit is permuted n_perm times, as for a single
# test. Beyond it:
#
# 1. Approximate. Each unit's null gets a location and scale: from a few
#    permutations of its own (leave-one-out, so that a unit's permuted scores
#    are standardized exactly as its observed score is), or, with many
#    units, from a regression of the mean and log sd of the permuted scores
#    on features of the units (tie statistics under "rank", moments of the
#    values under "unit" and "none") over a sample of them. The
#    standardized permuted scores of all units, pooled, give the shape: the
#    approximate p-value of a column is the pooled share at or above its
#    standardized score, with the exponential tail fit beyond the pooled
#    scores. Pooling mixes the units in the proportions of the screen, so
#    these p-values are calibrated over the screen even where the shapes of
#    single nulls differ a little.
# 2. Refine. Columns whose approximate p-value could matter (below
#    refine_level, or under fdr with a q-value near the cut) are permuted on
#    their own, in growing batches, and stop once refine_hits permuted scores
#    reach the observed one (Besag and Clifford's sequential p-value), so a
#    column that turns out null costs few permutations. Where fewer than
#    tail_count permuted scores reach it after all n_perm permutations, the
#    p-value is the tail fit of its own permuted scores, as for a single
#    test. A column stops early where the pooled shape's tail (at its score
#    standardized by its own permuted scores) says the rest of n_perm would
#    leave fewer than tail_project_factor reaching scores (after
#    tail_project_perm permutations; after tail_stop_perm where none has
#    reached it and it is far beyond), and takes that tail as its p-value:
#    the whole of n_perm for every column in the far tail would cost
#    several screens.
#
# Stage 1 draws each unit's permutations from a seed derived from the
# screen's and the unit, and stage 2 from the screen's own (as a single test
# does), so that the permutations that pick the columns to refine are not
# the ones that refine them. Everything depends on the seed and the data
# only.

# Scores: units * n_perm at most this (or twice the columns) are permuted in
# full.
exact_budget <- 10000
# Stage 1: permutations per unit when each unit gets its own, and per
# sampled pattern for the regression; the regression is used where the
# patterns would need more than approximate_budget scores of their own.
approximate_perm_unit <- 20L
approximate_perm_pattern <- 30L
approximate_budget <- c(1000, 4000)
# Under "unit" and "none" the regression on features of the values leaves
# more to chance than tie statistics do under "rank", and 30 permutations
# of a skewed null understate its scale: on null screens of 2,000 normal
# columns under "unit", 6.5% of the approximate p-values were at most 0.05
# with 33 units of 30 permutations, 5.5% with 40 units of 100.
approximate_value_perm <- 100L
approximate_value_budget <- 4000
# Stage 2.
refine_level <- 0.001
refine_fdr_factor <- 2
refine_hits <- 10L
refine_first <- 49L
tail_stop_perm <- 99L
tail_stop_factor <- 0.01
tail_project_perm <- 199L
tail_project_factor <- 5
# Standardized permuted scores pooled for the shape: at most about this many.
shape_pool_size <- 2^17

# A seed for stage 1, derived from the screen's.
stage_seed <- function(seed) as.integer((as.double(seed) + 7919) %% .Machine$integer.max)

# p-values of the columns `columns` of X (with a score), all scored on `rows`
# against y there: list(p_values, p_sources, refine), refine NULL or a
# function of the logical vector of columns to refine (over all of X) that
# returns list(columns, p_values) for those of this group.
group_pvalues <- function(X, rows, columns, observed, y, settings, threads, n_perm, seed,
                          p_method, budget) {
  n <- length(rows)
  p_values <- rep(NA_real_, length(columns))
  p_sources <- rep("permutation", length(columns))
  if (settings$transform == "rank") {
    y_scored <- sorted_ranks(y)
    keys <- column_patterns(X, rows, columns)$keys
    free <- keys == "none"
    if (any(free)) {
      if (p_method == "fit" && null_table_applies(settings) && anyDuplicated(y) == 0L) {
        p_values[free] <- table_pvalues(observed[columns[free]], n)
        p_sources[free] <- "table"
      } else {
        null <- rank_null(seq_len(n) / n, y_scored, settings, threads, n_perm, seed)
        p_values[free] <- null_pvalues(observed[columns[free]], null, p_method)
      }
    }
    members <- which(!free)
    unit_keys <- unique(keys[members])
    member_units <- match(keys[members], unit_keys)
    unit_runs <- lapply(unit_keys, key_runs)
    unit_values <- function(units) {
      matrix(unlist(lapply(unit_runs[units], runs_pattern)), n, length(units))
    }
    unit_features <- function(units) t(vapply(unit_runs[units], tie_features, numeric(6)))
    sample_perm <- approximate_perm_pattern
    sample_budget <- min(max(approximate_budget[[1L]], length(members) / 4),
                         approximate_budget[[2L]])
    if (length(unit_keys) * n_perm <= budget) {
      for (u in seq_along(unit_keys)) {
        null <- rank_null(runs_pattern(unit_runs[[u]]), y_scored, settings, threads, n_perm,
                          seed)
        in_unit <- members[member_units == u]
        p_values[in_unit] <- null_pvalues(observed[columns[in_unit]], null, p_method)
      }
      return(list(p_values = p_values, p_sources = p_sources))
    }
  } else {
    y_scored <- y
    members <- seq_along(columns)
    member_units <- members
    unit_values <- function(units) X[rows, columns[units], drop = FALSE]
    unit_features <- function(units) value_features(X, rows, columns[units], settings$transform)
    sample_perm <- approximate_value_perm
    sample_budget <- approximate_value_budget
    if (length(columns) * n_perm <= budget) {
      permutations <- draw_permutations(n, n_perm, seed)
      for (block in column_blocks_of(seq_along(columns), n * n_perm)) {
        permuted <- permuted_scores(unit_values(block), y, permutations, settings, threads)
        for (i in seq_along(block)) {
          p_values[block[[i]]] <- null_pvalues(observed[columns[block[[i]]]],
                                               new_null(permuted[i, ]), p_method)
        }
      }
      return(list(p_values = p_values, p_sources = p_sources))
    }
  }
  if (length(members) == 0L) return(list(p_values = p_values, p_sources = p_sources))

  member_observed <- observed[columns[members]]
  stage <- approximate_nulls(unit_values, unit_features, max(member_units), member_units, n,
                             y_scored, settings, threads, seed, sample_perm = sample_perm,
                             budget = sample_budget)
  p_values[members] <- approximate_pvalues(member_observed, stage$location[member_units],
                                           stage$scale[member_units], stage$shape)
  p_sources[members] <- "approximate"
  refine <- function(wanted) {
    chosen <- which(wanted[columns[members]])
    if (length(chosen) == 0L) return(list(columns = integer(), p_values = numeric()))
    list(
      columns = columns[members[chosen]],
      p_values = refine_pvalues(member_observed[chosen], member_units[chosen], unit_values, n,
                                y_scored, settings, threads, n_perm, seed, p_method,
                                stage)
    )
  }
  list(p_values = p_values, p_sources = p_sources, refine = refine)
}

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
  scores <- score_matrix(copies, y, settings, threads, progress = FALSE)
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

# Which columns to refine: approximate p-values below refine_level, and under
# fdr those whose q-value (over every column) is within refine_fdr_factor of
# the cut.
refinement_wanted <- function(p_values, p_sources, fdr) {
  approximate <- !is.na(p_sources) & p_sources == "approximate"
  wanted <- approximate & p_values <= refine_level
  if (!is.null(fdr)) {
    wanted <- wanted | (approximate & q_values(p_values) <= refine_fdr_factor * fdr)
  }
  !is.na(wanted) & wanted
}

# Stage 2 for the columns with observed scores `observed`, each of unit
# `member_units`: permutations in growing batches, a column stopping once
# refine_hits permuted scores reach its score, or far in the tail.
refine_pvalues <- function(observed, member_units, unit_values, n, y, settings, threads,
                           n_perm, seed, p_method, stage) {
  permutations <- draw_permutations(n, n_perm, seed)
  stops <- refine_first
  while (stops[[length(stops)]] < n_perm) stops <- c(stops, 2L * stops[[length(stops)]] + 1L)
  stops <- unique(pmin(stops, n_perm))
  units <- unique(member_units)
  row_of <- match(member_units, units)
  permuted <- vector("list", length(units))
  tolerance <- tie_relative * abs(observed) + tie_floor
  hits <- integer(length(observed))
  used <- integer(length(observed))
  done <- logical(length(observed))
  from <- 1L
  for (stop in stops) {
    active <- unique(row_of[!done])
    if (length(active) == 0L) break
    batch <- from:stop
    scores <- matrix(0, length(active), length(batch))
    for (block in column_blocks_of(seq_along(active), n * length(batch))) {
      scores[block, ] <- permuted_scores(unit_values(units[active[block]]), y,
                                         permutations[, batch, drop = FALSE], settings, threads)
    }
    for (i in seq_along(active)) permuted[[active[[i]]]] <- c(permuted[[active[[i]]]], scores[i, ])
    for (member in which(!done)) {
      own <- scores[match(row_of[[member]], active), ]
      hits[[member]] <- hits[[member]] + sum(own >= observed[[member]] - tolerance[[member]])
      used[[member]] <- stop
      if (hits[[member]] >= refine_hits) {
        done[[member]] <- TRUE
      } else if (p_method == "fit" && stop >= tail_stop_perm && stop < n_perm) {
        tail <- own_tail(observed[[member]], permuted[[row_of[[member]]]], stage,
                         member_units[[member]])
        done[[member]] <- (hits[[member]] == 0L && tail < tail_stop_factor / (n_perm + 1)) ||
          (stop >= tail_project_perm && tail * (n_perm + 1) < tail_project_factor)
      }
    }
    from <- stop + 1L
  }
  p_values <- (hits + 1) / (used + 1)
  if (p_method == "fit") {
    for (member in which(hits < tail_count)) {
      own <- permuted[[row_of[[member]]]]
      p_values[[member]] <- if (used[[member]] < n_perm) {
        min(own_tail(observed[[member]], own, stage, member_units[[member]]),
            (1 + tail_count) / (1 + used[[member]]))
      } else {
        null_pvalues(observed[[member]], new_null(own), "fit")
      }
    }
  }
  p_values
}

# The tail of the pooled shape at a score standardized by the location and
# scale of unit `unit`'s null: its own permuted scores' mean and log sd, each
# averaged with stage 1's by their precisions. A few hundred permutations
# alone leave the sd of a skewed null uncertain by a tenth, which far in the
# tail moves p-values by a factor of 2 either way.
own_tail <- function(observed, permuted, stage, unit) {
  scale <- stats::sd(permuted)
  if (!(scale > 0)) return(1)
  own_error <- c(location = 1 / length(permuted),
                 log_scale = log_scale_variance(stage$kurtosis, length(permuted)))
  weight <- stage$error / (stage$error + own_error)
  weight[!is.finite(weight)] <- 1
  # A unit flat in stage 1 but not here has only its own estimates.
  if (!(stage$scale[[unit]] > 0)) weight[] <- 1
  location <- mean(permuted)
  if (weight[["location"]] < 1) {
    location <- location + (1 - weight[["location"]]) * (stage$location[[unit]] - location)
  }
  if (weight[["log_scale"]] < 1) {
    scale <- scale * (stage$scale[[unit]] / scale)^(1 - weight[["log_scale"]])
  }
  null_pvalues((observed - location) / scale, stage$shape, "fit")
}

# Every p-value at least the smallest one permutation can give (which
# depends on the rows and the ties) and the floor of reported p-values. Only
# small p-values can reach either, so only theirs are worked out.
bound_pvalues <- function(p_values, data, column_rows) {
  X <- data$X
  all_rows <- if (is.null(data$rows)) seq_len(nrow(X)) else data$rows
  p_values <- pmax(p_values, pvalue_floor())
  for (j in which(p_values < 0.01)) {
    rows <- if (is.null(column_rows)) all_rows else column_rows[[j]]
    x_runs <- .Call(C_velqor_tie_runs, X, as.integer(rows), as.integer(j))[[1L]]
    y_runs <- rle(sort(data$y[rows]))$lengths
    smallest <- smallest_pvalue(length(rows), x_runs[x_runs > 1L], y_runs[y_runs > 1L])
    p_values[[j]] <- max(p_values[[j]], smallest)
  }
  p_values
}
