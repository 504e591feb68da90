# na_action = "pairwise": scores of columns on rows of their own.

# Fewer rows than this and a column scored on its own complete rows gets NA.
pairwise_minimum_rows <- 3L

# na_action = "pairwise": each column is scored on the rows where it and y
# are both finite, as cor(use = "pairwise.complete.obs") does, in one run of
# the scorer (which finds those rows itself). Returns list(scores, n_obs).
pairwise_scores <- function(data, settings) {
  scores <- column_scores(data$X, data$y, settings, rows = data$rows, pairwise = TRUE)
  n_obs <- attr(scores, "rows_used")
  attr(scores, "rows_used") <- NULL
  too_few <- which(n_obs < pairwise_minimum_rows)
  scores[too_few] <- NA_real_
  if (length(too_few) > 0L) {
    message(structure(
      class = c("velqor_message_too_few", "message", "condition"),
      list(
        message = sprintf(
          "%d column%s had fewer than %d rows with finite values alongside y; %s scored NA and ranked last.\n",
          length(too_few), plural(length(too_few)), pairwise_minimum_rows,
          if (length(too_few) == 1L) "it is" else "they are"
        ),
        call = NULL, columns = data$names[too_few]
      )
    ))
  }
  list(scores = scores, n_obs = n_obs)
}
