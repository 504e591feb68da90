# Native threads: how many the compiled scorer uses in this process.

# NULL (the default, resolved where the scoring runs) or a whole number of at
# least 1.
check_threads <- function(threads, call) {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads) || threads > .Machine$integer.max) {
    velqor_abort("threads must be NULL or a single whole number of at least 1.", "argument",
                 "threads", call = call)
  }
  as.integer(threads)
}

# The thread count for this process: `threads` when given, else the option
# velqor.threads, else the cores parallelly says this process may use (1
# inside a future worker, so that workers do not oversubscribe a machine).
resolve_threads <- function(threads = NULL) {
  if (!is.null(threads)) return(as.integer(threads))
  option <- getOption("velqor.threads")
  if (!is.null(option)) return(check_threads(option, NULL))
  as.integer(parallelly::availableCores())
}
