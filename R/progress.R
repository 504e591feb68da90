# Progress of long runs. progressr relays progress from future workers, so one
# bar serves sequential and parallel runs alike. Without handlers of the
# user's own (progressr::handlers()), the bar is cli's, with the time left.

# Calls fun(step), where step(amount = k) advances the bar by k columns, or
# fun(NULL) when no bar is wanted.
with_column_progress <- function(progress, total, fun) {
  if (!isTRUE(progress)) return(fun(NULL))
  progressr::with_progress(
    {
      step <- progressr::progressor(steps = total)
      fun(step)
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
