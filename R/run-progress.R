# Progress of long runs, through progressr. Without handlers of the user's
# own (progressr::handlers()), the bar is cli's, with the time left.

# Calls fun(step), where step(amount = k) reports k more columns done (k
# may be a fraction of a column, from inside a long one), or fun(NULL) when
# no bar is wanted. Drawing cli's bar takes some 15 ms, so reports reach the
# bar at most once every `seconds`, and when fun returns. progressr counts
# whole steps, so a column is `column_steps` of them.
column_steps <- 1000
with_column_progress <- function(progress, total, fun, seconds = 1) {
  if (!isTRUE(progress)) return(fun(NULL))
  progressr::with_progress(
    {
      progressor <- progressr::progressor(steps = total * column_steps)
      pending <- 0
      reported_at <- proc.time()[["elapsed"]]
      report <- function() {
        whole <- floor(pending * column_steps + 1e-9)
        if (whole > 0) progressor(amount = whole)
        pending <<- pending - whole / column_steps
      }
      step <- function(amount) {
        pending <<- pending + amount
        now <- proc.time()[["elapsed"]]
        if (now - reported_at >= seconds) {
          report()
          reported_at <<- now
        }
      }
      result <- fun(step)
      report()
      result
    },
    handlers = progress_handlers(),
    enable = TRUE
  )
}

progress_handlers <- function() {
  if (!is.null(getOption("progressr.handlers"))) return(progressr::handlers())
  # cli's default bar shows the share done and the time left.
  if (requireNamespace("cli", quietly = TRUE)) cli_column_handler else
    progressr::handler_txtprogressbar
}

# cli's bar as a progressr handler. progressr's own handler_cli finishes a
# bar by drawing it at 100% also when the run was interrupted, and progressr
# adds steps of its own when it shuts handlers down on exit. This handler
# draws only the columns reported, and a bar shut down before its total
# stays where it was; a completed bar is erased, as progressr's is.
cli_column_handler <- function(...) {
  bar <- NULL
  shown <- 0
  # Through cli's own handler only (cli can also report to progressr, which
  # would come back here), with its messages written at once rather than
  # held back with the run's other conditions. `same_line` keeps the cursor
  # on the bar's line, to erase it.
  cli_call <- function(fun, ..., same_line = FALSE) {
    old <- options(cli.progress_handlers_only = "cli")
    on.exit(options(old))
    withCallingHandlers(fun(...), cliMessage = function(message) {
      text <- conditionMessage(message)
      if (same_line) text <- sub("[\r\n]+$", "", text)
      cat(text, file = stderr())
      invokeRestart("muffleMessage")
    })
  }
  erase <- function() {
    cat("\r", strrep(" ", cli::console_width() - 1L), "\r", sep = "", file = stderr())
  }
  reporter <- list(
    reset = function(...) {
      bar <<- NULL
      shown <<- 0
    },
    # Around other output printed during the run.
    hide = function(...) if (!is.null(bar)) erase(),
    unhide = function(...) {
      if (!is.null(bar)) {
        cli_call(cli::cli_progress_update, id = bar$id, inc = 0, force = TRUE, .envir = bar$envir)
      }
    },
    update = function(config, state, progression, ...) {
      if (inherits(progression, "control_progression") || !isTRUE(state$enabled)) return()
      if (is.null(bar)) {
        envir <- new.env()
        old <- options(cli.progress_show_after = config$enable_after)
        on.exit(options(old))
        # Finished here, not by cli on reaching the total.
        id <- cli_call(cli::cli_progress_bar, total = config$max_steps, clear = FALSE,
                       auto_terminate = FALSE, .auto_close = FALSE, .envir = envir)
        bar <<- list(id = id, envir = envir)
      }
      shown <<- state$step
      cli_call(cli::cli_progress_update, id = bar$id, set = shown, force = TRUE,
               .envir = bar$envir)
    },
    finish = function(config, state, progression, ...) {
      if (is.null(bar)) return()
      # A completed bar is erased, as progressr's is; a stopped one stays.
      stopped <- shown < config$max_steps
      clear <- !stopped && isTRUE(config$clear)
      cli_call(cli::cli_progress_done, id = bar$id, .envir = bar$envir,
               result = if (stopped) "failed" else "done", same_line = clear)
      if (clear) erase()
      bar <<- NULL
    }
  )
  progressr::make_progression_handler(
    "velqor_cli", reporter,
    intrusiveness = getOption("progressr.intrusiveness.terminal", 1), target = "terminal", ...
  )
}
