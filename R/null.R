# Null distributions of the score, and p-values and q-values from them.
#
# Under independence, permuting a column's rows with y fixed pairs the values
# exactly as permuting y would. Under transform = "rank" the scorer sees only
# ranks, and the ranks of a column without ties are then a uniformly random
# permutation of (1:n) / n: every such column has the same null distribution,
# which depends only on n, on the ties of y and on the settings. So one set of
# permuted rank vectors, scored once, gives every tie-free column its p-value.
# A column with ties gets the null of its tie pattern (the sorted vector of
# its ranks), shared by all columns with that pattern or its reversal (see
# oriented_pattern()). Under "unit" and
# "none" the score depends on the values, so each column is permuted on its
# own.
#
# Permutations are drawn in the calling session, from the seed, before any
# scoring: a p-value depends on the seed alone, never on the future plan, the
# block size or the thread count. Nulls under "rank" are cached for the
# session, keyed by everything they depend on.

null_cache <- new.env(parent = emptyenv())
null_cache_size <- 64L

# Copies of permuted columns are built this many bytes at a time: with the
# runner's slice of them, the p-value phase stays within one block of
# memory beyond X.
permutation_chunk_bytes <- 16 * 2^20

# The tail fit: an exponential tail fitted to the largest tail_fraction of the
# permuted scores. It is used where fewer than tail_count permuted scores reach
# the observed one (elsewhere the permutation p-value is precise enough), and
# only with at least fit_minimum_perm permutations. bench/null-tail.R checks
# it against long permutation runs.
tail_fraction <- 0.1
tail_count <- 10L
fit_minimum_perm <- 199L
# The scale is taken at this upper confidence bound (one-sided 84%), so that
# sampling noise in the largest permuted scores makes p-values larger rather
# than smaller. Against 100,000-permutation references at n = 200
# (bench/pvalue-accuracy.R, the four column types whose null is permuted in
# full), fits to 999 permutations gave p-values 1.3 to 1.6 times the true
# value at 1e-3 in the median and 1.1 to 2.0 times at 1e-4; a 99% bound gave
# about 2 to 2.6 and 1.5 to 4.9 times.
tail_scale_z <- 1

# Relative and absolute tolerance under which a permuted score counts as
# reaching the observed one: summing the same terms in another order may
# change the last bits. The floor only matters for an observed score of 0.
tie_relative <- 1e-9
tie_floor <- 1e-300

# R collects garbage by how much its heap has grown, and next to a large X it
# lets a good part of X in dropped copies pile up before it does. The loops
# that copy permuted columns report what they drop to drop_garbage(), which
# runs a minor collection (a few milliseconds) once that reaches this much.
# A minor one suffices as these copies die young, unlike the blocks that
# wait in futures, for which copy_collector() runs full collections.
garbage_bytes_limit <- 8 * 2^20
garbage_dropped <- new.env(parent = emptyenv())
garbage_dropped$bytes <- 0

drop_garbage <- function(bytes) {
  garbage_dropped$bytes <- garbage_dropped$bytes + bytes
  if (garbage_dropped$bytes >= garbage_bytes_limit) {
    garbage_dropped$bytes <- 0
    invisible(gc(FALSE, full = FALSE))
  }
}

# ---- Seeds -------------------------------------------------------------------

# A NULL seed takes one draw from the caller's stream, so set.seed() before a
# call repeats it, and the same draw finds the cached null again.
resolve_seed <- function(seed) {
  if (is.null(seed)) sample.int(.Machine$integer.max, 1L) else seed
}

# ---- Permutations ------------------------------------------------------------

# An n_obs by n_perm matrix of permutations of 1..n_obs, drawn after
# set.seed(seed); the caller's random number stream is left as it was.
draw_permutations <- function(n_obs, n_perm, seed) {
  permutations <- with_seed(seed, vapply(seq_len(n_perm), function(b) sample.int(n_obs),
                                         integer(n_obs)))
  drop_garbage(4 * as.double(n_obs) * n_perm)
  permutations
}

with_seed <- function(seed, code) {
  had_stream <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_stream) stream <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(
    if (had_stream) {
      assign(".Random.seed", stream, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    },
    add = TRUE
  )
  set.seed(seed)
  code
}

# Scores of permuted copies: one row per column of `columns` (a matrix of
# values on the scored rows), one column per permutation (a column of
# `permutations`), each against y. The copies are written into one matrix of
# at most `chunk_bytes` at a time, never gathered in a list and bound.
permuted_scores <- function(columns, y, permutations, settings, threads = NULL,
                            chunk_bytes = permutation_chunk_bytes) {
  n_obs <- nrow(columns)
  n_columns <- ncol(columns)
  n_perm <- ncol(permutations)
  scores <- matrix(0, n_columns, n_perm)
  if (n_perm == 0L || n_columns == 0L) return(scores)
  per_chunk <- max(1, floor(chunk_bytes / (8 * n_obs * n_columns)))
  for (chunk in split(seq_len(n_perm), ceiling(seq_len(n_perm) / per_chunk))) {
    copies <- matrix(0, n_obs, n_columns * length(chunk))
    for (i in seq_along(chunk)) {
      copies[, (i - 1L) * n_columns + seq_len(n_columns)] <-
        columns[permutations[, chunk[[i]]], , drop = FALSE]
      drop_garbage(8 * as.double(n_obs) * n_columns)
    }
    scores[, chunk] <- column_scores(copies, y, settings, threads, progress = FALSE)
    copies <- NULL
    drop_garbage(8 * as.double(n_obs) * n_columns * length(chunk))
  }
  scores
}

# ---- Nulls -------------------------------------------------------------------

# A null distribution: the sorted permuted scores and the tail fit.
new_null <- function(scores, scale_z = tail_scale_z) {
  scores <- sort(as.vector(scores))
  list(scores = scores, fit = fit_tail(scores, scale_z))
}

# The sorted ranks / n of a vector: all a rank-scored column is, up to order.
sorted_ranks <- function(values) sort(rank(values)) / length(values)

# A short key for the ties of a sorted vector: the run lengths, themselves
# run-length coded ("none" without ties).
tie_key <- function(sorted) runs_key(rle(sorted)$lengths)

# Tie run lengths or their reversal, whichever comes first in lexical order.
oriented_runs <- function(runs) {
  reversed <- rev(runs)
  first <- which(reversed != runs)[1L]
  if (is.na(first) || runs[[first]] < reversed[[first]]) runs else reversed
}

# A key for run lengths, themselves run-length coded ("none" without ties),
# and back.
runs_key <- function(runs) {
  if (all(runs == 1L)) return("none")
  coded <- rle(runs)
  paste(coded$lengths, coded$values, sep = "x", collapse = ",")
}

key_runs <- function(key) {
  parts <- strsplit(strsplit(key, ",", fixed = TRUE)[[1L]], "x", fixed = TRUE)
  rep(as.integer(vapply(parts, `[[`, "", 2L)), as.integer(vapply(parts, `[[`, "", 1L)))
}

# Sorted midranks / n of a variable with tie runs `runs`.
runs_pattern <- function(runs) {
  ends <- cumsum(runs)
  rep((ends - runs + 1 + ends) / 2, runs) / sum(runs)
}

# A tie pattern or its reversal (the pattern of the reversed variable),
# whichever has the run lengths that come first in lexical order, as sorted
# ranks / n. No rank score changes when a variable is reversed, so both have
# the same null; taking one of them for both makes a variable and its
# reversal share one null, drawn from the same permutations, and so get the
# same p-values.
oriented_pattern <- function(pattern) {
  runs <- rle(pattern)$lengths
  reversed <- rev(runs)
  first <- which(reversed != runs)[1L]
  if (is.na(first) || runs[[first]] < reversed[[first]]) return(pattern)
  ends <- cumsum(reversed)
  rep((ends - reversed + 1 + ends) / 2, reversed) / length(pattern)
}

# The null of every rank-scored column with tie pattern `pattern` (sorted
# ranks / n) against a response with the ties of `y_pattern`. Both enter
# through their sorted ranks, so the null depends on the patterns (up to
# reversal), the settings, n_perm and the seed only, and is cached on
# exactly those.
rank_null <- function(pattern, y_pattern, settings, threads, n_perm, seed) {
  pattern <- oriented_pattern(pattern)
  y_pattern <- oriented_pattern(y_pattern)
  key <- paste(length(pattern), score_settings_key(settings), n_perm, seed, tie_key(pattern),
               tie_key(y_pattern), sep = "|")
  cached <- null_cache[[key]]
  if (!is.null(cached)) return(cached)
  permutations <- draw_permutations(length(pattern), n_perm, seed)
  null <- new_null(permuted_scores(matrix(pattern), y_pattern, permutations, settings,
                                   threads))
  if (length(ls(null_cache)) >= null_cache_size) rm(list = ls(null_cache), envir = null_cache)
  assign(key, null, envir = null_cache)
  null
}

# ---- Tail fit and p-values ---------------------------------------------------

# An exponential tail above the (1 - tail_fraction) quantile u of the permuted
# scores: P(S >= s) = tail_fraction * exp(-(s - u) / scale). Beyond the median
# the permuted scores' mean excess over a threshold hardly changes with the
# threshold, the mark of an exponential tail. NULL when there are too few
# permutations or the tail holds too few distinct values to fit.
fit_tail <- function(sorted, scale_z = tail_scale_z) {
  n_perm <- length(sorted)
  if (n_perm < fit_minimum_perm) return(NULL)
  k <- floor(tail_fraction * n_perm)
  top <- sorted[(n_perm - k + 1L):n_perm]
  threshold <- sorted[[n_perm - k]]
  excess <- top - threshold
  if (length(unique(top)) < tail_count || !(mean(excess) > 0)) return(NULL)
  list(threshold = threshold, share = k / n_perm,
       scale = mean(excess) * (1 + scale_z / sqrt(k)))
}

tail_probability <- function(fit, observed) {
  fit$share * exp(-pmax(observed - fit$threshold, 0) / fit$scale)
}

# One p-value per observed score against one null: the permutation p-value
# (1 + k) / (1 + n_perm), k the permuted scores reaching the observed one;
# with p_method "fit", the tail fit wherever k < tail_count.
null_pvalues <- function(observed, null, p_method = "fit") {
  n_perm <- length(null$scores)
  tolerance <- tie_relative * abs(observed) + tie_floor
  reaching <- n_perm - findInterval(observed - tolerance, null$scores, left.open = TRUE)
  p_values <- (1 + reaching) / (1 + n_perm)
  if (p_method == "fit" && !is.null(null$fit)) {
    # Capped at the permutation p-value where the fit takes over, so that a
    # higher score never gets a larger p-value.
    in_tail <- !is.na(reaching) & reaching < tail_count
    p_values[in_tail] <- pmin(tail_probability(null$fit, observed[in_tail]),
                              (1 + tail_count) / (1 + n_perm))
  }
  p_values[is.na(observed)] <- NA_real_
  p_values
}

# ---- p-values of scored data -------------------------------------------------

# p-values of every column of prepared data (see prepare_data()), given their
# observed scores: list(p_values, p_sources), in column order. Under pairwise
# each column is tested on its own rows. Nulls that are cheap to permute in
# full are (source "permutation"); the others take two stages (see
# null_refine.R): an approximate p-value for every column, then sequential
# permutation for the columns where it could matter. `fdr` says which those
# are; NULL for none.
data_pvalues <- function(data, observed, settings, threads, n_perm, seed, p_method,
                         fdr = NULL) {
  X <- data$X
  all_rows <- if (is.null(data$rows)) seq_len(nrow(X)) else data$rows
  p <- ncol(X)
  p_values <- rep(NA_real_, p)
  p_sources <- rep(NA_character_, p)
  column_rows <- if (isTRUE(data$pairwise)) pairwise_rows(data)
  # Columns that share their rows are handled together.
  groups <- if (is.null(column_rows)) {
    list(list(rows = all_rows, columns = seq_len(p)))
  } else {
    row_groups(column_rows, length(all_rows))
  }
  budget <- max(exact_budget, 2 * p)
  refiners <- list()
  for (group in groups) {
    columns <- group$columns[!is.na(observed[group$columns])]
    if (length(columns) == 0L) next
    tested <- group_pvalues(X, group$rows, columns, observed, data$y[group$rows], settings,
                            threads, n_perm, seed, p_method, budget)
    p_values[columns] <- tested$p_values
    p_sources[columns] <- tested$p_sources
    if (!is.null(tested$refine)) refiners[[length(refiners) + 1L]] <- tested$refine
  }
  if (length(refiners) > 0L) {
    wanted <- refinement_wanted(p_values, p_sources, fdr)
    for (refine in refiners) {
      refined <- refine(wanted)
      p_values[refined$columns] <- refined$p_values
      p_sources[refined$columns] <- "permutation"
    }
  }
  list(p_values = bound_pvalues(p_values, data, column_rows), p_sources = p_sources)
}

# Under pairwise, the rows each column was scored on: those of data$rows
# (all when NULL) where it is finite. Columns without missing values there
# share one vector.
pairwise_rows <- function(data) {
  X <- data$X
  all_rows <- if (is.null(data$rows)) seq_len(nrow(X)) else data$rows
  scored_row <- logical(nrow(X))
  scored_row[all_rows] <- TRUE
  gaps <- logical(ncol(X))
  scan_nonfinite(X, function(row, column) {
    gaps[column[scored_row[row]]] <<- TRUE
    FALSE
  })
  column_rows <- rep(list(all_rows), ncol(X))
  for (j in which(gaps)) column_rows[[j]] <- all_rows[is.finite(X[all_rows, j])]
  column_rows
}

# Groups of columns scored on the same rows: list(rows, columns) each.
# Rows are subsets of the n_rows rows scored, so a row set of that size is
# all of them, and only shorter ones need a key spelled out.
row_groups <- function(column_rows, n_rows) {
  keys <- rep("all", length(column_rows))
  shorter <- which(lengths(column_rows) < n_rows)
  keys[shorter] <- vapply(column_rows[shorter], function(rows) paste(rows, collapse = ","),
                          character(1))
  lapply(split(seq_along(column_rows), factor(keys, levels = unique(keys))), function(columns) {
    list(rows = column_rows[[columns[[1L]]]], columns = columns)
  })
}

# The tie key of each column on the given rows: "none" for a column without
# ties, else the key of its tie runs, taken in the orientation
# oriented_runs() picks, so that a column and its reversal share a key. The
# run lengths are found in compiled code, which reads X in place.
column_patterns <- function(X, rows, columns) {
  runs <- .Call(C_velqor_tie_runs, X, as.integer(rows), as.integer(columns))
  keys <- vapply(runs, function(column_runs) {
    if (is.null(column_runs)) "none" else runs_key(oriented_runs(column_runs))
  }, character(1))
  list(keys = keys)
}

# Columns in blocks whose permuted copies hold about `cells_per_column`
# values each, so that one block of copies stays within the chunk size.
column_blocks_of <- function(columns, cells_per_column) {
  width <- max(1L, floor(permutation_chunk_bytes / (8 * cells_per_column)))
  split(columns, ceiling(seq_along(columns) / width))
}

# Benjamini-Hochberg q-values; columns without a p-value are left out.
q_values <- function(p_values) stats::p.adjust(p_values, method = "BH")
