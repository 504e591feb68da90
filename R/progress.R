# Progress of long runs, through progressr. Without handlers of the user's
# own (progressr::handlers()), the bar is cli's, with the time left.

# Calls fun(step), where step(amount = k) reports k more columns done, or
# fun(NULL) when no bar is wanted. Each update of a bar costs milliseconds,
# so reports reach it in steps of at least 1% of the total.
with_column_progress <- function(progress, total, fun) {
  if (!isTRUE(progress)) return(fun(NULL))
  progressr::with_progress(
    {
      progressor <- progressr::progressor(steps = total)
      smallest_step <- max(1, total / 100)
      pending <- 0
      step <- function(amount) {
        pending <<- pending + amount
        if (pending >= smallest_step) {
          progressor(amount = pending)
          pending <<- 0
        }
      }
      result <- fun(step)
      if (pending > 0) progressor(amount = pending)
      result
    },
    handlers = progress_handlers(),
    enable = TRUE
  )
}

progress_handlers <- function() {
  if (!is.null(getOption("progressr.handlers"))) return(progressr::handlers())
  # cli's default bar shows the share done and the time left.
  if (requireNamespace("cli", quietly = TRUE)) progressr::handler_cli else
    progressr::handler_txtprogressbar
}
