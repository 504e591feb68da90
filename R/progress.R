# Progress of long runs, through progressr. Without handlers of the user's
# own (progressr::handlers()), the bar is cli's, with the time left.

# Calls fun(step), where step(amount = k) reports k more columns done, or
# fun(NULL) when no bar is wanted. Drawing cli's bar takes some 15 ms, so
# reports reach the bar at most once every `seconds`, and when fun returns.
with_column_progress <- function(progress, total, fun, seconds = 1) {
  if (!isTRUE(progress)) return(fun(NULL))
  progressr::with_progress(
    {
      progressor <- progressr::progressor(steps = total)
      pending <- 0
      reported_at <- proc.time()[["elapsed"]]
      step <- function(amount) {
        pending <<- pending + amount
        now <- proc.time()[["elapsed"]]
        if (now - reported_at >= seconds) {
          progressor(amount = pending)
          pending <<- 0
          reported_at <<- now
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
