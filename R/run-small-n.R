# The warning for few observations, with the score independent data reach
# there, from a few permutations.

# Below this many rows, a warning gives the score independent data typically
# reach, as a yardstick for the scores.
small_n <- 10L
small_n_permutations <- 30L

warn_small_n <- function(data, settings, call) {
  rows <- if (is.null(data$rows)) seq_len(nrow(data$X)) else data$rows
  n_obs <- length(rows)
  if (n_obs >= small_n || n_obs < 2L) return(invisible())
  y <- data$y[rows]
  x <- if (settings$transform == "rank") seq_len(n_obs) / n_obs else data$X[rows, 1L]
  if (!all(is.finite(x))) x <- seq_len(n_obs) / n_obs
  typical <- mean(permuted_scores(matrix(x), y, draw_permutations(n_obs, small_n_permutations, 1L),
                                  settings))
  warning(warningCondition(
    sprintf(
      "Only %d observations: even independent data score about %.3g here (the mean score of %d permutations), so read the scores with care.",
      n_obs, typical, small_n_permutations
    ),
    class = c("velqor_warning_small_n", "velqor_warning"), call = call
  ))
}
