# The incomplete score for large n: each column's score over a random subset
# of anchors (every pair of an anchor with all n observations), an estimate
# of the score over all n at a cost of m / n of it, with its standard error.
#
# Anchors are rows among those scored, drawn from the seed and the number of
# rows alone, so every column, every block, every thread and every worker
# uses the same ones, and permuted copies of a column too (its permutation
# null is the incomplete score's own, see data_pvalues()).

# Above this many rows the default (anchors = NULL) scores on
# default_anchors anchors: the score over all n takes 0.4 s a column at
# n = 5,000 on one core and grows with n^2, while 200 anchors take about 1 s
# at n = 100,000 (bench/large-n.R).
anchors_above_n <- 5000L
default_anchors <- 200L

# The seed anchors are drawn from when the call gives none: a fixed one, so
# that repeated calls agree.
default_anchor_seed <- 20270103L

# The number of anchors for n rows under the settings, or NULL for the score
# over every row (anchors = Inf, or at least n of them).
anchor_count <- function(settings, n) {
  m <- settings$anchors
  if (is.null(m)) m <- if (n > anchors_above_n) default_anchors else Inf
  if (m >= n) NULL else as.integer(m)
}

# The anchors for n rows: ascending positions among them, or NULL.
anchor_positions <- function(settings, n) {
  m <- anchor_count(settings, n)
  if (is.null(m)) return(NULL)
  # A stream of their own, apart from the permutations drawn from the seed
  # (a screen keeps the seed it was given, see screen_of_source()).
  seed <- bitwXor(settings$anchor_seed %||% settings$seed %||% default_anchor_seed, 0x2a5c3e1)
  sort(with_seed(seed, sample.int(n, m)))
}

# Says once per call that the scores are estimates, and how to get the exact
# ones; quiet when the caller chose the anchors.
inform_anchors <- function(settings, n) {
  m <- anchor_count(settings, n)
  if (is.null(m) || !is.null(settings$anchors)) return(invisible())
  message(structure(
    class = c("velqor_message_anchors", "message", "condition"),
    list(message = sprintf(
      "With n = %s rows, each score is estimated from %d random anchors (of all %s) at %s%% of the cost, with its standard error; anchors = Inf gives the exact scores, a larger `anchors` smaller errors.\n",
      format(n, big.mark = ","), m, format(n, big.mark = ","), format(signif(100 * m / n, 2))
    ), call = NULL)
  ))
}

# Seconds per column on one thread, roughly (bench/large-n.R): about 1.4 ns
# per pair and level of the tree over all anchors, 2.6 ns over some of them.
column_seconds <- function(n, anchors = NULL) {
  per_pair <- if (is.null(anchors)) 1.4e-9 else 2.6e-9
  per_pair * as.double(n) * (anchors %||% n) * log2(max(n, 2))
}

# Before a run expected to take more than a minute, says how long and how
# to make it cheaper.
inform_run_time <- function(settings, n, columns, threads, minimum = 60) {
  m <- anchor_count(settings, n)
  seconds <- column_seconds(n, m) * columns / max(1, threads)
  if (seconds <= minimum) return(invisible())
  cheaper <- if (is.null(m)) {
    sprintf("anchors = %d estimates the scores at %s%% of the cost", default_anchors,
            format(signif(100 * default_anchors / n, 2)))
  } else {
    sprintf("fewer anchors (now %d) cost less, with larger errors", m)
  }
  message(structure(
    class = c("velqor_message_run_time", "message", "condition"),
    list(message = sprintf(
      "Scoring %s column%s at n = %s on %d thread%s: expected to take about %s; %s, and more threads (threads =) or a future plan spread it.\n",
      format(columns, big.mark = ","), plural(columns), format(n, big.mark = ","), threads,
      plural(threads), format_duration(seconds), cheaper
    ), call = NULL)
  ))
}

format_duration <- function(seconds) {
  if (seconds < 120) return(sprintf("%.0f s", seconds))
  if (seconds < 7200) return(sprintf("%.0f min", seconds / 60))
  sprintf("%.1f h", seconds / 3600)
}

# The null of an estimate from m anchors. Under independence the estimate is
# the score over all n anchors plus the anchors' sampling error, nearly
# independent of it and small beside it: at n = 2,000 to 20,000 with 200
# anchors, n * estimate has the null mean of n * score and its variance
# times 1 + kappa (1 - m / n) / m, kappa between 0.75 and 1.6 over tie
# patterns and up to 2.5 over draws of the anchors (bench/large-n.R). So an
# estimate is tested as the score it stands for: shrunk towards the null
# mean of its pattern by the ratio of the two spreads, with kappa 2.5,
# and then looked up in the table or the model. Returns the shrunk scores
# (unchanged where the model has no mean for the pattern pair).
anchor_null_kappa <- 2.5
anchored_null_scores <- function(observed, n, m, representatives, pattern_of, y_runs) {
  shrink <- 1 / sqrt(1 + anchor_null_kappa * (1 - m / n) / m)
  means <- vapply(representatives, function(x_runs) {
    if (!null_model_covers(n, x_runs, y_runs)) return(NA_real_)
    null_model_moments(n, x_runs, y_runs)[["mean"]] / n
  }, numeric(1))
  centre <- means[pattern_of]
  ifelse(is.na(centre), observed, centre + (observed - centre) * shrink)
}
