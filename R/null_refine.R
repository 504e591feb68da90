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
