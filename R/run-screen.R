# From checked input to a velqor_screen object: scores, p-values, the kept
# columns and the ranking.

# The screen of input = list(X, y, y_name), a matrix or data frame, under
# checked settings (see velqor_settings()).
screen_of_input <- function(input, settings, call) {
  screen_of_source(matrix_source(input, settings, call), settings, call)
}

# The screen of a column source (see measure_source()): a matrix or data
# frame, or a SummarizedExperiment read in blocks of rows.
screen_of_source <- function(source, settings, call) {
  n_perm <- settings$n_perm
  fdr <- settings$fdr
  d <- settings$d
  d_default <- is.null(d)
  # The anchors come from the seed given (or the fixed default), as they
  # do for velqor_scores() and velqor_test(): the same scores with or
  # without p-values.
  settings$anchor_seed <- settings$seed %||% default_anchor_seed
  if (n_perm > 0L) settings$seed <- resolve_seed(settings$seed)
  measured <- measure_source(source, settings, call)
  scores <- measured$scores
  n_obs <- measured$n_obs
  constant <- all_constant(scores)
  if (constant) warn_constant_x(settings, screen = TRUE)

  tests <- NULL
  if (n_perm > 0L) {
    tests <- list(
      p_values = measured$p_values,
      q_values = stats::setNames(q_values(measured$p_values), names(scores)),
      p_sources = measured$p_sources,
      p_at_floor = measured$p_at_floor,
      p_floors = measured$p_floors,
      p_permutations = measured$p_permutations,
      n_perm = n_perm, p_method = settings$p_method, seed = settings$seed, fdr = fdr
    )
  }
  kept <- NULL
  if (!is.null(fdr)) {
    kept <- !is.na(tests$q_values) & tests$q_values <= fdr
    d <- sum(kept)
  } else if (d_default) {
    d <- floor(n_obs / log(n_obs))
  }
  n_obs_columns <- if (!is.null(measured$column_n_obs) && any(measured$column_n_obs != n_obs)) {
    stats::setNames(measured$column_n_obs, names(scores))
  }
  # Raw scores on different numbers of rows are not comparable (the null
  # score shrinks about as 1 / n): such screens rank by p-value, or without
  # p-values by the score standardized by the null at its number of rows.
  rank_keys <- NULL
  if (!is.null(n_obs_columns)) {
    standardized <- standardized_scores(scores, n_obs_columns)
    rank_keys <- if (is.null(tests)) list(standardized) else
      list(-tests$p_values, standardized)
  }
  screen <- new_velqor_screen(scores, d, d_default, n_obs, measured$n_dropped, settings, call,
                              tests, kept, n_obs_columns, rank_keys, constant)
  # The level names of a factor response, for print() and plot().
  screen$classes <- source$classes
  # A survival response's events and censored observations, for print().
  screen$survival <- source$survival
  # Scores estimated on anchors: their standard errors and how many anchors.
  if (!is.null(measured$std_errors)) {
    screen$std_errors <- measured$std_errors
    screen$anchors <- measured$anchors
  }
  screen
}

# Whether every predictor with a score scores 0: each is constant on the
# rows scored (or muted by a ridge), so none can be told from another.
all_constant <- function(scores) {
  scored <- scores[!is.na(scores)]
  length(scored) > 0L && all(scored == 0)
}

# A constant y is refused by a screen; every predictor constant is said
# too, and a screen then keeps none rather than arbitrary columns.
warn_constant_x <- function(settings, screen) {
  velqor_warn(
    sprintf(
      "Every predictor is constant on the rows scored%s: every score is 0, and no predictor can be told from another%s.",
      if (isTRUE(settings$ridge > 0)) " (or muted by ridge)" else "",
      if (screen) ", so the screen keeps none" else ""
    ),
    "constant_x"
  )
}

# n * score standardized by the mean and sd of n * score for tie-free columns
# at n rows; NA where the score is.
standardized_scores <- function(scores, n_obs_columns) {
  standardized <- rep(NA_real_, length(scores))
  for (n in unique(n_obs_columns[!is.na(scores)])) {
    at_n <- which(n_obs_columns == n & !is.na(scores))
    moments <- table_moments(n)
    standardized[at_n] <- (n * scores[at_n] - moments$mean) / moments$sd
  }
  standardized
}

new_velqor_screen <- function(scores, d, d_default, n_obs, n_dropped, settings, call,
                              tests = NULL, kept = NULL, n_obs_columns = NULL,
                              rank_keys = NULL, constant = FALSE) {
  # A column without a score (NA: too few rows under na_action = "pairwise")
  # is never kept, whatever d or fdr ask: d counts scored columns only.
  scored <- !is.na(scores)
  if (!is.null(kept)) kept <- kept & scored
  # order() is stable, so equal scores keep their column order; NA goes last.
  # Under fdr the kept columns come first, each part by score.
  # rank_keys (higher is better) replace the scores where given.
  keys <- c(if (!is.null(kept)) list(kept), if (is.null(rank_keys)) list(scores) else rank_keys)
  ranking <- do.call(order, c(unname(keys), list(decreasing = TRUE, na.last = TRUE,
                                                  method = "radix")))
  d_asked <- as.integer(min(d, length(scores)))
  d <- if (constant) 0L else min(d_asked, sum(scored))
  structure(
    c(
      list(
        scores = scores,
        ranking = ranking,
        selected = names(scores)[ranking[seq_len(d)]],
        d = d,
        d_asked = d_asked,
        d_default = d_default,
        n_obs = n_obs,
        n_dropped = n_dropped,
        n_obs_columns = n_obs_columns,
        transform = settings$transform,
        settings = score_settings(settings),
        ranked_by = if (is.null(rank_keys)) "score" else if (length(rank_keys) > 1L)
          "p-value" else "standardized score",
        all_constant = if (constant) TRUE
      ),
      tests,
      list(call = call)
    ),
    class = "velqor_screen"
  )
}
