# Native threads: how many the compiled scorer uses in this process.

# The most threads a call may ask for; the compiled scorer starts no more
# (and no more than the machine's logical CPUs, see ?velqor-parallel).
max_threads <- 1024L

# NULL (the default, resolved where the scoring runs) or a whole number from
# 1 to max_threads. `name` is what the user set: the argument or an option.
check_threads <- function(threads, call, name = "threads") {
  if (is.null(threads)) return(NULL)
  if (!is.numeric(threads) || length(threads) != 1L || !is.finite(threads) || threads < 1 ||
      threads != round(threads) || threads > max_threads) {
    what <- if (identical(name, "threads")) name else paste("The option", name)
    velqor_abort(
      sprintf("%s must be NULL or a single whole number from 1 to %d (threads beyond the machine's cores only slow a run down).",
              what, max_threads),
      "argument", name, call = call
    )
  }
  as.integer(threads)
}

# The thread count for this process: `threads` when given, else the option
# velqor.threads, else the cores parallelly says this process may use (1
# inside a local future worker, so that workers do not oversubscribe a
# machine).
resolve_threads <- function(threads = NULL) {
  if (!is.null(threads)) return(as.integer(threads))
  option <- getOption("velqor.threads")
  if (!is.null(option)) return(check_threads(option, NULL, "velqor.threads"))
  available_cores()
}

# parallelly::availableCores() runs a command (nproc) and reads cgroup files,
# some 10 ms. Its answer is kept for this process (a forked worker is a new
# one) while the settings R users change in a session stay the same.
available_cores <- function() {
  key <- list(Sys.getpid(), getOption("mc.cores"),
              Sys.getenv(c("MC_CORES", "_R_CHECK_LIMIT_CORES_")))
  if (!identical(cores_cache$key, key)) {
    cores_cache$cores <- as.integer(parallelly::availableCores())
    cores_cache$key <- key
  }
  cores_cache$cores
}
cores_cache <- new.env(parent = emptyenv())
