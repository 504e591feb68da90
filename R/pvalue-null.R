# p-values of scored columns: from the shipped null model where it applies,
# else by permuting the column on its own.
#
# A column's p-value is a function of that column, y, n, the settings and the
# seed alone, whatever else is screened with it and however the work is
# split. Under the default settings (transform "rank", normalize, ridge 0)
# the scorer sees only ranks, so under independence n * score depends only
# on n and the tie patterns of x and y; where null_model_covers() the pair,
# null_model_pvalues() gives the p-value without permuting.
#
# Two few-level variables outside the model's domain are tested on tables
# of counts drawn under their margins (see count_table_pvalues()), an exact
# permutation test at a microsecond a table.
#
# Everywhere else (a pair outside the model's domain, other settings,
# "unit" and "none", which see values, or p_method = "permutation") the
# column is permuted. Every column on n rows meets the same sequence of
# permutations of 1..n, drawn from the seed. Under "rank" a column is
# permuted as its tie pattern (sorted ranks / n, in the orientation
# oriented_runs() picks: a reversed column scores the same) against the
# pattern of y; under "unit" and "none" as its sorted values against y. So
# columns with one pattern (or identical values) meet identical permuted
# scores, which are computed once; a column screened alone gets the same.
#
# With p_method "auto" permutation is sequential (Besag and Clifford): a
# column stops at the L-th permutation once sequential_hits permuted scores
# reach its score, with p-value sequential_hits / L, and otherwise takes
# n_perm permutations and (1 + k) / (1 + n_perm), k the scores reaching it.
# A column far from significance costs a few dozen scores; the p-values are
# valid (P(p <= a) <= a) whatever the stopping. With "permutation" every
# column takes all n_perm permutations.

sequential_hits <- 10L
# Permuted scores are computed up to these counts (then on by half), so
# that a column that stops early wastes few of them: a round costs little
# beyond its scores.
sequential_stops <- c(10L, 15L, 20L, 30L, 40L, 60L, 80L, 120L, 160L, 240L, 320L, 480L, 640L)

# Copies of permuted columns are built this many bytes at a time.
permutation_chunk_bytes <- 16 * 2^20

# Relative and absolute tolerance under which a permuted score counts as
# reaching the observed one: summing the same terms in another order may
# change the last bits. The floor only matters for an observed score of 0.
tie_relative <- 1e-9
tie_floor <- 1e-300

# ---- Seeds and permutations --------------------------------------------------

# A NULL seed takes one draw from the caller's stream, so set.seed() before a
# call repeats it.
resolve_seed <- function(seed) {
  if (is.null(seed)) sample.int(.Machine$integer.max, 1L) else seed
}

# Evaluates fun() on the random number stream set by set.seed(seed), or on a
# stream saved by an earlier call: list(value, stream, the stream after).
# The caller's stream is left as it was.
with_stream <- function(seed, stream, fun) {
  had_stream <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
  if (had_stream) saved <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
  on.exit(
    if (had_stream) {
      assign(".Random.seed", saved, envir = globalenv())
    } else if (exists(".Random.seed", envir = globalenv(), inherits = FALSE)) {
      rm(".Random.seed", envir = globalenv())
    },
    add = TRUE
  )
  if (is.null(stream)) set.seed(seed) else assign(".Random.seed", stream, envir = globalenv())
  value <- fun()
  list(value = value, stream = get(".Random.seed", envir = globalenv(), inherits = FALSE))
}

with_seed <- function(seed, code) with_stream(seed, NULL, function() code)$value

# An n_obs by n_perm matrix of permutations of 1..n_obs, drawn after
# set.seed(seed); the first k of them do not depend on n_perm.
draw_permutations <- function(n_obs, n_perm, seed) {
  permutations <- with_seed(seed, vapply(seq_len(n_perm), function(b) sample.int(n_obs),
                                         integer(n_obs)))
  drop_garbage(4 * as.double(n_obs) * n_perm)
  permutations
}

# Scores of permuted copies: one row per column of `columns` (a matrix of
# values on the scored rows), one column per permutation (a column of
# `permutations`), each against y, built at most `chunk_bytes` at a time.
permuted_scores <- function(columns, y, permutations, settings,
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
    }
    scores[, chunk] <- column_scores(copies, y, settings, progress = FALSE)
    copies <- NULL
    drop_garbage(8 * as.double(n_obs) * n_columns * length(chunk))
  }
  scores
}

# What a screen or a test shares between its columns: the permutations of
# 1..n for each n, drawn from the seed (a number, or a function giving one
# when the first permutation is needed) and extended as columns ask for
# more, and the permuted scores of each tie pattern under "rank" (see
# null_units()). A cache only: nothing in it depends on which columns asked
# first.
new_null_store <- function(seed, call = NULL) {
  store <- new.env(parent = emptyenv())
  store$seed <- seed
  store$call <- call
  store$permutations <- list()
  store$scores <- new.env(parent = emptyenv())
  store
}

# The first `count` permutations of 1..n of the store's seed, as
# draw_permutations(n, count, seed) gives them.
store_permutations <- function(store, n, count) {
  if (is.function(store$seed)) store$seed <- store$seed()
  key <- as.character(n)
  source <- store$permutations[[key]] %||% list(drawn = matrix(0L, n, 0L), stream = NULL)
  more <- count - ncol(source$drawn)
  if (more > 0L) {
    check_permutation_memory(n, count, store$call)
    drawn <- with_stream(store$seed, source$stream, function() {
      vapply(seq_len(more), function(b) sample.int(n), integer(n))
    })
    source <- list(drawn = cbind(source$drawn, drawn$value), stream = drawn$stream)
    store$permutations[[key]] <- source
  }
  source$drawn[, seq_len(count), drop = FALSE]
}

# The permutations of a column are held in memory, 4 bytes per observation
# and permutation (and a copy while more are added), with 8 bytes per
# permuted score: n_perm beyond what the machine can hold is refused with
# the largest that fits, rather than left to fail in an allocation.
check_permutation_memory <- function(n, n_perm, call = NULL) {
  per_permutation <- 8 * as.double(n) + 8
  limit <- permutation_memory_limit()
  if (per_permutation * n_perm <= limit) return(invisible())
  fits <- floor(limit / per_permutation)
  suggestion <- if (fits >= 9) {
    largest <- 10^floor(log10(fits + 1)) - 1
    sprintf(" Use n_perm = %s or less (p-values down to %s).",
            format(largest, scientific = FALSE, big.mark = ""), format(1 / (largest + 1)))
  } else {
    ""
  }
  velqor_abort(
    sprintf(
      "n_perm = %s permutations of %d observations would need about %s of memory, more than the %s allowed (%s).%s",
      format(n_perm, big.mark = ",", scientific = FALSE), as.integer(n), format_bytes(per_permutation * n_perm),
      format_bytes(limit),
      if (is.null(getOption("velqor.max_permutation_bytes"))) {
        "a quarter of this machine's memory; the option velqor.max_permutation_bytes sets it"
      } else {
        "the option velqor.max_permutation_bytes"
      },
      suggestion
    ),
    "argument", "n_perm", call = call
  )
}

# The memory the permutations of one run may take: the option
# velqor.max_permutation_bytes, else a quarter of the machine's memory
# (16 GiB where it cannot be read).
permutation_memory_limit <- function() {
  option <- getOption("velqor.max_permutation_bytes")
  if (!is.null(option)) return(as.double(option))
  total <- physical_memory()
  if (is.na(total)) 16 * 2^30 else total / 4
}

physical_memory <- function() {
  if (!file.exists("/proc/meminfo")) return(NA_real_)
  line <- tryCatch(readLines("/proc/meminfo", n = 1L, warn = FALSE),
                   error = function(condition) character())
  kib <- suppressWarnings(as.numeric(sub("^MemTotal:\\s*([0-9]+) kB.*$", "\\1", line)))
  if (length(kib) == 1L && is.finite(kib)) 1024 * kib else NA_real_
}

format_bytes <- function(bytes) {
  units <- c("bytes", "KiB", "MiB", "GiB", "TiB", "PiB")
  power <- max(0, min(length(units) - 1, floor(log(bytes, 1024))))
  sprintf("%s %s", format(signif(bytes / 1024^power, 3)), units[[power + 1]])
}

# ---- Tie patterns ------------------------------------------------------------

# A key for run lengths, themselves run-length coded ("none" without ties).
runs_key <- function(runs) {
  if (all(runs == 1L)) return("none")
  coded <- rle(runs)
  paste(coded$lengths, coded$values, sep = "x", collapse = ",")
}

# Tie run lengths or their reversal, whichever comes first in lexical order:
# a variable and its reversal have the same null under "rank".
oriented_runs <- function(runs) {
  reversed <- rev(runs)
  first <- which(reversed != runs)[1L]
  if (is.na(first) || runs[[first]] < reversed[[first]]) runs else reversed
}

# Sorted midranks / n of a variable with tie runs `runs`.
runs_pattern <- function(runs) {
  ends <- cumsum(runs)
  rep((ends - runs + 1 + ends) / 2, runs) / sum(runs)
}

# The tie runs of a vector, in ascending order of value.
value_runs <- function(values) rle(sort(values))$lengths

# The tie runs of each of `columns` of X on `rows`, in ascending order of
# value (all ones for a column without ties), read in place by compiled code.
column_runs <- function(X, rows, columns) {
  runs <- .Call(C_velqor_tie_runs, X, as.integer(rows), as.integer(columns))
  n <- length(rows)
  lapply(runs, function(column_runs) if (is.null(column_runs)) rep(1L, n) else column_runs)
}

# ---- p-values of scored data -------------------------------------------------

# p-values of every column of prepared data (see prepare_data()), given their
# observed scores: list(p_values, p_sources ("table", "model", "count
# table" or "permutation"), p_floors (the smallest p-value the column's
# source reports: a p-value at it may be larger than the truth),
# permutations (how many permutations or tables the column took), and with
# keep_scores the permuted or table scores each column met, for a test).
# Under pairwise each column is tested on its own rows. The settings give
# n_perm, p_method and threads. `step(amount = k)`, when given, hears of
# every k columns done.
data_pvalues <- function(data, observed, settings, store, step = NULL, keep_scores = FALSE) {
  X <- data$X
  all_rows <- if (is.null(data$rows)) seq_len(nrow(X)) else data$rows
  p <- ncol(X)
  result <- list(p_values = rep(NA_real_, p), p_sources = rep(NA_character_, p),
                 p_floors = rep(NA_real_, p), permutations = rep(NA_integer_, p),
                 scores = if (keep_scores) vector("list", p))
  column_rows <- if (isTRUE(data$pairwise)) pairwise_rows(data)
  groups <- if (is.null(column_rows)) {
    list(list(rows = all_rows, columns = seq_len(p)))
  } else {
    row_groups(column_rows, length(all_rows))
  }
  # Where permutation is sure to be used, a number of permutations that
  # cannot be held is refused before any work; elsewhere when first asked.
  if (settings$p_method == "permutation" || !null_table_applies(settings)) {
    check_permutation_memory(length(all_rows), settings$n_perm, store$call)
  }
  unscored <- sum(is.na(observed))
  for (group in groups) {
    columns <- group$columns[!is.na(observed[group$columns])]
    if (length(columns) == 0L) next
    tested <- group_pvalues(X, group$rows, columns, observed[columns], data$y[group$rows],
                            settings, store, step, keep_scores)
    for (field in names(tested)) result[[field]][columns] <- tested[[field]]
  }
  if (!is.null(step) && unscored > 0L) step(amount = unscored)
  result
}

# p-values of the columns `columns` of X, all scored on `rows`, with observed
# scores `observed`, against y on those rows; fields as data_pvalues().
group_pvalues <- function(X, rows, columns, observed, y, settings, store, step, keep_scores) {
  n <- length(rows)
  count <- length(columns)
  p_values <- p_floors <- rep(NA_real_, count)
  p_sources <- rep("permutation", count)
  permutations <- rep(0L, count)
  scores <- if (keep_scores) vector("list", count)
  y_runs <- value_runs(y)
  runs <- column_runs(X, rows, columns)
  keys <- vapply(runs, runs_key, character(1))
  patterns <- split(seq_len(count), factor(keys, levels = unique(keys)))
  # No p-value below what one arrangement of the data has under permutation.
  smallest <- numeric(count)
  for (at in patterns) {
    column_ties <- runs[[at[[1L]]]]
    smallest[at] <- smallest_pvalue(n, column_ties[column_ties > 1L], y_runs[y_runs > 1L])
  }

  permuted <- rep(TRUE, count)
  # The table and the model hold the null of the score over all anchors,
  # which an estimate from some follows once its own spread is added (see
  # anchored_null_scores()); the tables of counts hold that score alone.
  anchors <- anchor_count(settings, n)
  exact <- is.null(anchors)
  # A constant column or y is left to permutation, which gives it 1 at once.
  if (settings$p_method == "auto" && null_table_applies(settings) && length(y_runs) > 1L &&
      !classes_permuted(settings, y_runs)) {
    # One call for all patterns: the model's shared work is done once.
    representatives <- lapply(patterns, function(at) runs[[at[[1L]]]])
    pattern_of <- match(keys, names(patterns))
    as_exact <- if (exact) observed else {
      anchored_null_scores(observed, n, anchors, representatives, pattern_of, y_runs)
    }
    modelled <- null_model_pvalues(as_exact, n, representatives, y_runs, pattern = pattern_of)
    constant <- vapply(representatives, length, integer(1)) == 1L
    tie_free <- vapply(representatives, function(r) all(r == 1L), logical(1)) &
      all(y_runs == 1L)
    done <- !is.na(modelled) & !constant[pattern_of]
    p_values[done] <- modelled[done]
    p_sources[done] <- ifelse(tie_free[pattern_of[done]], "table", "model")
    p_floors[done] <- null_model_floor()
    permuted[done] <- FALSE
    if (!is.null(step) && any(!permuted)) step(amount = sum(!permuted))
  }
  # Two few-level variables the model leaves out: their null is that of
  # their table of counts under its margins, drawn instead of permuted. The
  # table score is the numeric one, not the class score of three or more
  # classes.
  if (settings$p_method == "auto" && null_table_applies(settings) &&
      !classes_permuted(settings, y_runs) && exact) {
    routed <- which(permuted & vapply(runs, count_table_routed, logical(1), y_runs = y_runs))
    if (length(routed) > 0L) {
      # Oriented and keyed once per tie pattern.
      same <- match(keys[routed], unique(keys[routed]))
      oriented <- lapply(runs[routed[!duplicated(same)]], oriented_runs)
      tested <- count_table_pvalues(oriented, same, observed[routed], n, oriented_runs(y_runs),
                                    settings, store, step, keep_scores)
      p_values[routed] <- tested$p_values
      p_sources[routed] <- "count table"
      p_floors[routed] <- 1 / (count_table_draws + 1)
      permutations[routed] <- tested$used
      if (keep_scores) scores[routed] <- tested$scores
      permuted[routed] <- FALSE
    }
  }
  # The columns to permute, in blocks whose nulls take at most a chunk.
  to_permute <- which(permuted)
  width <- max(1, floor(permutation_chunk_bytes / (8 * n)))
  for (at in split(to_permute, ceiling(seq_along(to_permute) / width))) {
    oriented <- lapply(runs[at], oriented_runs)
    units <- null_units(X, rows, columns[at], oriented, vapply(oriented, runs_key, ""), y,
                        class_null_runs(settings, y_runs), settings)
    tested <- unit_pvalues(units, observed[at], n, settings, store, step, keep_scores)
    p_values[at] <- tested$p_values
    permutations[at] <- tested$used
    p_floors[at] <- 1 / (settings$n_perm + 1)
    if (keep_scores) scores[at] <- tested$scores
  }
  # Where the smallest attainable p-value is above the source's floor, a
  # p-value at it is exact, not at the floor.
  list(p_values = pmax(p_values, p_floors, smallest), p_sources = p_sources,
       p_floors = p_floors, permutations = permutations, scores = scores)
}

# The null each of `columns` is permuted as: list(unit (one per column, an
# index into nulls), nulls (each list(key, values, y): the vector permuted,
# the response it is scored against, and the key it is kept under in the
# store, NULL for none)). Under "rank" the pattern of the column against
# the pattern of y (both oriented, with their keys), shared by the columns
# with that pattern or its reversal, here and in the store; under "unit"
# and "none" the sorted values against y itself, shared by columns of
# `columns` with identical values only.
null_units <- function(X, rows, columns, runs, keys, y, y_runs, settings) {
  n <- length(rows)
  if (settings$transform == "rank") {
    unit_keys <- unique(keys)
    y_pattern <- runs_pattern(y_runs)
    nulls <- lapply(unit_keys, function(key) {
      list(key = paste(n, class_null_key(settings, y_runs), key),
           values = runs_pattern(runs[[match(key, keys)]]),
           y = y_pattern)
    })
    return(list(unit = match(keys, unit_keys), nulls = nulls))
  }
  sorted <- X[rows, columns, drop = FALSE]
  for (j in seq_along(columns)) sorted[, j] <- sort(sorted[, j])
  # Identical sorted values have identical hashes; a hash that different
  # values share by chance does not join them.
  weights <- cbind(cos(seq_len(n) * 0.7548776662), sin(seq_len(n) * 0.5698402910))
  hashes <- crossprod(sorted, weights)
  value_keys <- paste(sprintf("%a", hashes[, 1L]), sprintf("%a", hashes[, 2L]))
  first <- match(value_keys, value_keys)
  for (j in which(first != seq_along(first))) {
    if (!identical(sorted[, j], sorted[, first[[j]]])) first[[j]] <- j
  }
  representatives <- unique(first)
  nulls <- lapply(representatives, function(j) list(key = NULL, values = sorted[, j], y = y))
  list(unit = match(first, representatives), nulls = nulls)
}

# Permutation p-values of columns with observed scores `observed`, each of
# null units$unit: sequential, or under p_method = "permutation" every one
# of n_perm. Returns list(p_values, used (permutations each took), scores).
unit_pvalues <- function(units, observed, n, settings, store, step, keep_scores) {
  n_perm <- settings$n_perm
  full <- settings$p_method == "permutation"
  nulls <- units$nulls
  members <- split(seq_along(observed), factor(units$unit, levels = seq_along(nulls)))
  p_values <- rep(NA_real_, length(observed))
  used <- rep(NA_integer_, length(observed))
  scores <- lapply(nulls, function(null) {
    if (is.null(null$key)) numeric() else store$scores[[null$key]] %||% numeric()
  })
  stops <- permutation_stops(n, n_perm, full)

  # Decides the columns of null u that its scores so far settle.
  decide <- function(u) {
    open <- members[[u]][is.na(p_values[members[[u]]])]
    decided <- permutation_decisions(scores[[u]], observed[open], n_perm, full)
    done <- !is.na(decided$p_values)
    p_values[open[done]] <<- decided$p_values[done]
    used[open[done]] <<- decided$used[done]
    if (!is.null(step) && any(done)) step(amount = sum(done))
  }
  for (u in seq_along(nulls)) decide(u)
  repeat {
    open <- which(vapply(members, function(m) anyNA(p_values[m]), logical(1)))
    if (length(open) == 0L) break
    # Each open null goes on to the next count of permuted scores; nulls at
    # the same count are scored together.
    reached <- lengths(scores[open])
    target <- vapply(reached, function(r) stops[stops > r][[1L]], integer(1))
    for (to in unique(target)) {
      batch <- open[target == to]
      for (from in unique(reached[target == to])) {
        same <- batch[reached[target == to] == from]
        permutations <- store_permutations(store, n, to)[, (from + 1L):to, drop = FALSE]
        more_scores(nulls[same], permutations, settings, function(block, new) {
          for (i in seq_along(block)) {
            u <- block[[i]]
            scores[[u]] <<- c(scores[[u]], new[[i]])
            if (!is.null(nulls[[u]]$key)) assign(nulls[[u]]$key, scores[[u]], envir = store$scores)
            decide(u)
          }
        }, same)
      }
    }
  }
  kept <- if (keep_scores) {
    lapply(seq_along(observed), function(i) scores[[units$unit[[i]]]][seq_len(used[[i]])])
  }
  list(p_values = p_values, used = used, scores = kept)
}

# The counts of permuted scores at which columns are decided: under `full`
# only n_perm, else sequential_stops and on by half; in either case in
# steps whose copies of one null stay within the chunk size.
permutation_stops <- function(n, n_perm, full) {
  stops <- if (full) integer() else sequential_stops
  repeat {
    last <- if (length(stops) == 0L) 0L else stops[[length(stops)]]
    if (last >= n_perm) break
    stops <- c(stops, if (last == 0L) n_perm else as.integer(min(ceiling(1.5 * last), n_perm)))
  }
  stops <- unique(pmin(stops, n_perm))
  widest <- max(1, floor(permutation_chunk_bytes / (8 * n)))
  steps <- lapply(seq_along(stops), function(i) {
    from <- if (i == 1L) 0 else stops[[i - 1L]]
    unique(c(seq(from, stops[[i]], by = widest)[-1L], stops[[i]]))
  })
  as.integer(unlist(steps))
}

# Scores the nulls against `permutations` in blocks whose copies stay within
# the chunk size; after each block, done(indices of the block in `ids`, a
# list of their new scores).
more_scores <- function(nulls, permutations, settings, done, ids) {
  n <- nrow(permutations)
  width <- ncol(permutations)
  per_block <- max(1L, floor(permutation_chunk_bytes / (8 * n * width)))
  for (block in split(seq_along(nulls), ceiling(seq_along(nulls) / per_block))) {
    copies <- matrix(0, n, width * length(block))
    for (i in seq_along(block)) {
      copies[, (i - 1L) * width + seq_len(width)] <- nulls[[block[[i]]]]$values[permutations]
    }
    # Columns of one block share their response.
    new <- column_scores(copies, nulls[[block[[1L]]]]$y, settings, progress = FALSE)
    copies <- NULL
    drop_garbage(8 * as.double(n) * width * length(block))
    done(ids[block], split(new, rep(seq_along(block), each = width)))
  }
}

# What permuted scores (the first of a null's sequence) settle for columns
# with observed scores `observed`: list(p_values, used), NA where they do
# not settle it yet. Sequentially the first permutation at which
# sequential_hits scores have reached the observed one stops the column;
# at n_perm the count decides.
permutation_decisions <- function(scores, observed, n_perm, full) {
  p_values <- rep(NA_real_, length(observed))
  used <- rep(NA_integer_, length(observed))
  if (length(observed) == 0L) return(list(p_values = p_values, used = used))
  tolerance <- tie_relative * abs(observed) + tie_floor
  complete <- length(scores) >= n_perm
  for (i in seq_along(observed)) {
    reaching <- scores >= observed[[i]] - tolerance[[i]]
    if (!full) {
      stop_at <- match(sequential_hits, cumsum(reaching))
      if (!is.na(stop_at) && stop_at <= n_perm) {
        p_values[[i]] <- sequential_hits / stop_at
        used[[i]] <- stop_at
        next
      }
    }
    if (complete) {
      p_values[[i]] <- (1 + sum(reaching[seq_len(n_perm)])) / (1 + n_perm)
      used[[i]] <- n_perm
    }
  }
  list(p_values = p_values, used = used)
}

# ---- Tables of counts ----------------------------------------------------------

# Under "rank" the score of two variables with few levels is a function of
# their table of counts (levels in ascending order of value), and permuting
# one of them with the other fixed draws tables with the same margins, each
# with its probability under the multivariate hypergeometric law (the core
# draws them, cell by cell, from a stream of its own). So such a pair is tested on tables drawn
# under its margins and scored by the compiled table score, at about a
# microsecond a table (a permuted column costs the full score): that is a
# permutation test, exact in distribution, and cheap enough to go down to
# the model's floor. Sequential as permutation is (sequential_hits), at
# most count_table_draws tables, whatever n_perm.

# Both variables have at least two levels and their table at most this many
# cells: a table's score costs about (cells with a count)^2 steps; drawn and
# scored, a table costs 0.2 microseconds at 4 to 6 cells and 5 at 32,
# against 60 microseconds (n = 100) to 20 ms (n = 2000) for a permuted
# column scored by the engine (bench/count-table.R).
count_table_cells <- 32L

# Tables drawn at most for one pattern pair: p-values down to 1e-6, the
# model's floor.
count_table_draws <- 999999L

count_table_routed <- function(x_runs, y_runs) {
  length(x_runs) >= 2L && length(y_runs) >= 2L &&
    length(x_runs) * length(y_runs) <= count_table_cells
}

# p-values of columns of tie runs runs[same] (`runs` oriented, see
# oriented_runs()) with observed scores `observed`, against y of runs y_runs
# (oriented), n rows: list(p_values, used (tables each took), scores). One
# native call draws and scores the tables of every pattern pair, each from
# its own stream, seeded by the run's seed and the pair's key (n and the two
# patterns), so a column meets the same tables whatever else is tested with
# it; x against y meets the tables of y against x.
count_table_pvalues <- function(runs, same, observed, n, y_runs, settings, store, step,
                                keep_scores) {
  if (is.function(store$seed)) store$seed <- store$seed()
  keys <- vapply(runs, runs_key, character(1))[same]
  unit_keys <- unique(keys)
  members <- split(seq_along(observed), factor(keys, levels = unit_keys))
  unit_runs <- lapply(runs[same[!duplicated(keys)]], as.integer)
  y_runs <- as.integer(y_runs)
  y_key <- runs_key(y_runs)
  # The score is symmetric, so the pair is drawn with its patterns in a
  # fixed order (of their keys, in the C locale; the stable sort keeps a
  # pattern equal to y's second).
  ranks <- integer(length(unit_keys) + 1L)
  ranks[order(c(y_key, unit_keys), method = "radix")] <- seq_along(ranks)
  x_first <- ranks[-1L] < ranks[[1L]]
  margins <- lapply(seq_along(unit_keys), function(u) {
    if (x_first[[u]]) c(unit_runs[[u]], y_runs) else c(y_runs, unit_runs[[u]])
  })
  levels <- rbind(ifelse(x_first, lengths(unit_runs), length(y_runs)),
                  ifelse(x_first, length(y_runs), lengths(unit_runs)))
  pair_keys <- paste("count table", n, ifelse(x_first, unit_keys, y_key),
                     ifelse(x_first, y_key, unit_keys))
  columns <- unlist(members, use.names = FALSE)
  tested <- .Call(C_velqor_table_tests, as.integer(levels),
                  unlist(margins, use.names = FALSE), pair_keys, as.double(store$seed),
                  c(0L, cumsum(lengths(members))), as.double(observed[columns]),
                  c(count_table_draws, sequential_hits, tie_relative, tie_floor),
                  as.integer(resolve_threads(settings$threads)),
                  if (keep_scores) count_table_draws else 0L)
  p_values <- numeric(length(observed))
  used <- integer(length(observed))
  p_values[columns] <- tested[[1L]]
  used[columns] <- tested[[2L]]
  if (!is.null(step)) step(amount = length(observed))
  kept <- if (keep_scores) {
    pair_of <- rep(seq_along(members), lengths(members))
    scores <- vector("list", length(observed))
    for (k in seq_along(columns)) {
      scores[[columns[[k]]]] <- tested[[3L]][seq_len(used[[columns[[k]]]]), pair_of[[k]]]
    }
    scores
  }
  list(p_values = p_values, used = used, scores = kept)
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

# Benjamini-Hochberg q-values; columns without a p-value are left out.
q_values <- function(p_values) stats::p.adjust(p_values, method = "BH")
