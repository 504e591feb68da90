# Native threads: how many the compiled scorer uses in this process.

# The most threads a call may ask for; the compiled scorer starts no more
# (and no more than the machine's logical CPUs, see ?velqor-parallel).
max_threads <- 1024L

# Said whenever a thread count is refused.
threads_note <- "threads beyond the machine's cores only slow a run down"

# The thread count for this process: `threads` when given, else the option
# velqor.threads, else the cores parallelly says this process may use (1
# inside a local future worker, so that workers do not oversubscribe a
# machine).
resolve_threads <- function(threads = NULL) {
  if (!is.null(threads)) return(as.integer(threads))
  option <- getOption("velqor.threads")
  if (!is.null(option)) {
    check_number(option, "velqor.threads", NULL, whole = TRUE, min = 1, max = max_threads,
                 label = "The option velqor.threads", note = threads_note)
    return(as.integer(option))
  }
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
