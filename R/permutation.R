# Permutation p-values. Every column is scored against y and against the same
# n_perm permutations of the observations: permuting a column's rows with y
# fixed pairs the values exactly as permuting y would. The permuted copies are
# scored in blocks under the user's future plan, like any other columns.
#
# The permutations are drawn up front, in the calling process, so the result
# depends on the seed only, never on the plan or the block size.

# p-values (1 + #{permuted >= observed}) / (1 + n_perm), one per column of X.
permutation_pvalues <- function(X, y, n_perm, settings, threads = NULL, seed = NULL,
                                observed = NULL,
                                progress = getOption("velqor.progress", interactive())) {
  if (is.null(observed)) {
    observed <- score_matrix(X, y, settings, threads, progress = progress)
  }
  permuted <- permuted_scores(X, y, draw_permutations(nrow(X), n_perm, seed),
                              settings, threads, progress = progress)
  count_pvalues(observed, permuted)
}

# Scores of the permuted copies: one row per column of X, one column per
# permutation (a column of `permutations`).
permuted_scores <- function(X, y, permutations, settings, threads = NULL,
                            progress = getOption("velqor.progress", interactive()),
                            chunk_bytes = permutation_chunk_bytes) {
  n_obs <- nrow(X)
  n_columns <- ncol(X)
  n_perm <- ncol(permutations)
  scores <- matrix(0, n_columns, n_perm)
  if (n_perm == 0L) return(scores)
  # Copies are built a chunk of permutations at a time to bound memory.
  per_chunk <- max(1, floor(chunk_bytes / (8 * n_obs * n_columns)))
  chunks <- split(seq_len(n_perm), ceiling(seq_len(n_perm) / per_chunk))
  block_size <- check_block_size(getOption("velqor.block_size"))
  with_column_progress(progress, n_columns * n_perm, function(step) {
    for (chunk in chunks) {
      copies <- do.call(cbind, lapply(chunk, function(b) X[permutations[, b], , drop = FALSE]))
      scores[, chunk] <<- score_columns(copies, y, settings, threads,
                                        block_size = block_size, step = step)
    }
  })
  scores
}

permutation_chunk_bytes <- 256 * 2^20

# Scores within a hair of the observed one count as ties (as large): summing
# the same terms in another order may change the last bits.
count_pvalues <- function(observed, permuted) {
  tolerance <- 1e-9 * pmax(1, abs(observed))
  as_large <- rowSums(permuted >= observed - tolerance)
  (1 + as_large) / (1 + ncol(permuted))
}

# An n_obs by n_perm matrix of permutations of 1..n_obs. With a seed, the
# caller's random number stream is left as it was.
draw_permutations <- function(n_obs, n_perm, seed = NULL) {
  if (!is.null(seed)) {
    had_stream <- exists(".Random.seed", envir = globalenv(), inherits = FALSE)
    if (had_stream) stream <- get(".Random.seed", envir = globalenv(), inherits = FALSE)
    on.exit(
      if (had_stream) {
        assign(".Random.seed", stream, envir = globalenv())
      } else {
        rm(".Random.seed", envir = globalenv())
      },
      add = TRUE
    )
    set.seed(seed)
  }
  vapply(seq_len(n_perm), function(b) sample.int(n_obs), integer(n_obs))
}

# Adds to a velqor_screen object the permutation p-values of its selected
# predictors (`p_values`, named, best first) and `n_perm`.
add_screen_pvalues <- function(screen, X, y, n_perm, threads = NULL) {
  kept <- screen$ranking[seq_len(screen$d)]
  settings <- screen$settings
  p_values <- permutation_pvalues(
    X[, kept, drop = FALSE], y, n_perm, settings, threads,
    observed = unname(screen$scores[kept])
  )
  screen$p_values <- stats::setNames(p_values, names(screen$scores)[kept])
  screen$n_perm <- n_perm
  screen
}

# The permutations are held as one integer matrix, so their number is bounded
# by the largest number of columns R allows.
check_n_perm <- function(n_perm, minimum, call) {
  if (!is.numeric(n_perm) || length(n_perm) != 1L || !is.finite(n_perm) || n_perm < minimum ||
      n_perm > .Machine$integer.max || n_perm != round(n_perm)) {
    velqor_abort(sprintf("n_perm must be a single whole number from %d to %d.", minimum,
                         .Machine$integer.max), "argument", "n_perm", call = call)
  }
  as.integer(n_perm)
}
