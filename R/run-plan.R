# How a run is planned: how many native threads it uses, how its columns
# are cut into blocks, and when it collects the copies it drops. Every run
# asks here, in the session and on a future worker alike; a column's score
# never depends on the plan.

#' How many threads a run uses, and why
#'
#' The number of native threads the compiled scorer shares the columns
#' among, in this R process, for a run with the given `threads` argument: as
#' [velqor_scores()], [velqor_screen()], [velqor_test()], the recipe step and
#' the mlr3 filter resolve it. With `verbose = TRUE` it also prints where the
#' number comes from.
#'
#' The count asked for is the `threads` argument, else
#' `options(velqor.threads = k)`, else [parallelly::availableCores()] (the
#' least of what the system, the cgroup, `nproc` with `OMP_NUM_THREADS` and
#' `OMP_THREAD_LIMIT`, `options(mc.cores)`, `MC_CORES`, a batch scheduler and
#' `_R_CHECK_LIMIT_CORES_` allow). The scorer starts no more than the
#' machine's logical CPUs and than its compiled limit of threads. A small run
#' uses fewer still: no more threads than columns, and one per 100,000 units
#' of work (see [velqor-parallel]). Inside a future worker the count is the
#' worker's own.
#'
#' @param verbose `TRUE` to print each source of the count and the limits
#'   applied.
#' @param threads The `threads` argument of a run: `NULL` (the default) or a
#'   whole number from 1 to the compiled limit.
#'
#' @return The number of threads, an integer.
#' @seealso [velqor-parallel] for threads, future plans and blocks.
#' @examples
#' velqor_threads()
#' velqor_threads(verbose = TRUE)
#'
#' old_options <- options(velqor.threads = 2)
#' velqor_threads(verbose = TRUE)
#' options(old_options)
#' @export
velqor_threads <- function(verbose = FALSE, threads = NULL) {
  call <- match.call()
  check_bool(verbose, "verbose", call)
  threads <- check_threads(threads, call)
  sources <- thread_sources(threads)
  if (verbose) cat(format_thread_sources(sources), sep = "\n")
  sources$threads
}

# The most threads the compiled scorer starts, read from its header.
max_threads <- function() .Call(C_velqor_max_threads)

# Said whenever a thread count is refused.
threads_note <- "threads beyond the machine's cores only slow a run down"

# A `threads` argument: NULL, or a whole number from 1 to max_threads().
check_threads <- function(value, call, arg = "threads", label = arg, allow_null = TRUE) {
  threads <- check_number(value, arg, call, whole = TRUE, min = 1, max = max_threads(),
                          allow_null = allow_null, label = label, note = threads_note)
  if (is.null(threads)) NULL else as.integer(threads)
}

# The thread count every run passes to the scorer: `threads` when given,
# else the option velqor.threads, else the cores parallelly says this
# process may use (1 inside a local future worker, so that workers do not
# oversubscribe a machine); at most the machine's logical CPUs and
# max_threads(), as the scorer would cap it anyway.
resolve_threads <- function(threads = NULL) thread_sources(threads)$threads

# Where the count comes from: list(threads, argument, option, cores (the
# answer of parallelly), cpus, limit).
thread_sources <- function(threads = NULL) {
  option <- getOption("velqor.threads")
  # The argument comes first; the option is checked only where it is read.
  if (is.null(threads) && !is.null(option)) {
    option <- check_threads(option, NULL, "velqor.threads", "The option velqor.threads",
                            allow_null = FALSE)
  }
  cores <- if (is.null(threads) && is.null(option)) available_cores()
  asked <- threads %||% option %||% cores
  cpus <- logical_cpus()
  limit <- max_threads()
  list(threads = as.integer(min(asked, cpus, limit)), argument = threads, option = option,
       cores = cores, cpus = cpus, limit = limit)
}

# The lines velqor_threads(verbose = TRUE) prints.
format_thread_sources <- function(sources) {
  given <- function(value) if (is.null(value)) "not given" else format(value)
  lines <- c(
    sprintf("A run in this process uses %d thread%s:", sources$threads,
            if (sources$threads == 1L) "" else "s"),
    sprintf("  the threads argument: %s", given(sources$argument)),
    sprintf("  option velqor.threads: %s%s",
            if (is.null(sources$option)) "not set" else if (is.numeric(sources$option))
              format(sources$option) else deparse1(sources$option),
            if (is.null(sources$argument) || is.null(sources$option)) "" else
              " (the argument comes first)")
  )
  if (!is.null(sources$cores)) {
    all <- tryCatch(parallelly::availableCores(which = "all"), error = function(e) NULL)
    limits <- if (length(all) == 0L) "" else
      sprintf(", the least of %s", paste(names(all), all, sep = " = ", collapse = ", "))
    lines <- c(lines, sprintf("  parallelly::availableCores(): %d%s", sources$cores, limits))
  }
  environment <- Sys.getenv(c("OMP_NUM_THREADS", "OMP_THREAD_LIMIT", "MC_CORES",
                              "_R_CHECK_LIMIT_CORES_"), unset = NA)
  environment <- environment[!is.na(environment)]
  if (length(environment) > 0L) {
    lines <- c(lines, sprintf("  environment: %s",
                              paste(names(environment), environment, sep = " = ", collapse = ", ")))
  }
  c(lines,
    sprintf("  at most the machine's %d logical CPUs and the scorer's limit of %d threads",
            sources$cpus, sources$limit),
    "  a small run uses fewer: no more than its columns, one per 100,000 units of work")
}

# parallelly::availableCores() runs a command (nproc) and reads cgroup files,
# some 10 ms. Its answer is kept for this process (a forked worker is a new
# one) while the settings R users change in a session stay the same.
available_cores <- function() {
  key <- list(Sys.getpid(), getOption("mc.cores"),
              Sys.getenv(c("MC_CORES", "_R_CHECK_LIMIT_CORES_", "OMP_NUM_THREADS",
                           "OMP_THREAD_LIMIT")))
  if (!identical(cores_cache$key, key)) {
    cores_cache$cores <- as.integer(parallelly::availableCores())
    cores_cache$key <- key
  }
  cores_cache$cores
}
cores_cache <- new.env(parent = emptyenv())

# The machine's logical CPUs, the scorer's own cap, kept for the process
# (where they cannot be told, the scorer caps at its limit alone).
logical_cpus <- function() {
  if (!identical(cpus_cache$pid, Sys.getpid())) {
    cpus <- suppressWarnings(as.integer(parallelly::availableCores(methods = "system")))
    cpus_cache$cpus <- if (length(cpus) == 1L && !is.na(cpus) && cpus >= 1L) cpus else
      max_threads()
    cpus_cache$pid <- Sys.getpid()
  }
  cpus_cache$cpus
}
cpus_cache <- new.env(parent = emptyenv())

# ---- Blocks ----------------------------------------------------------------

# Upper bound on one block's copy, and the aims for the number of blocks: in
# the session, enough for the progress bar to move; under a parallel plan, a
# few per worker, so that a slow worker holds up the end of the run little.
block_bytes_limit <- 64 * 2^20
session_blocks <- 50
blocks_per_worker <- 4
# A block in the session gives each thread at least this many columns, so
# that threads seldom wait for each other at its end.
columns_per_thread <- 100

# The blocks of a run over `total` columns of `n_rows` rows, as block_plan()
# gives them; every loop over blocks of columns plans them here. In the
# session (one worker), about session_blocks blocks of at least
# columns_per_thread columns a thread; under a plan of `workers` workers,
# blocks_per_worker blocks a worker, or blocks as large as allowed without a
# count of workers (a batch scheduler, or `workers = Inf` for blocks that a
# parallel run splits again). `block_size` (the option velqor.block_size)
# fixes the columns a block.
plan_blocks <- function(total, n_rows, threads = NULL, workers = future::nbrOfWorkers(),
                        block_size = getOption("velqor.block_size")) {
  block_size <- checked_block_size(block_size)
  if (workers > 1) {
    return(block_plan(total, n_rows, block_size, 1,
                      if (is.finite(workers)) blocks_per_worker * workers else 1))
  }
  block_plan(total, n_rows, block_size, columns_per_thread * resolve_threads(threads),
             session_blocks)
}

checked_block_size <- function(block_size) {
  if (is.null(block_size)) return(NULL)
  as.double(check_number(block_size, "velqor.block_size", NULL, whole = TRUE, min = 1,
                         label = "The option velqor.block_size"))
}

# Blocks of `total` columns of `n_rows` rows: positions first[b]..last[b]
# among the selected columns. Without a block size, about `n_blocks` blocks
# of at least `smallest` columns; always at most block_bytes_limit a block.
block_plan <- function(total, n_rows, block_size, smallest, n_blocks) {
  if (is.null(block_size)) {
    largest <- max(1, floor(block_bytes_limit / (8 * max(1, n_rows))))
    block_size <- min(largest, max(smallest, ceiling(total / n_blocks)))
  }
  first <- seq(1, total, by = block_size)
  list(first = first, last = pmin(first + block_size - 1, total))
}

# ---- Memory ------------------------------------------------------------------

# R collects garbage by how much its heap has grown, and next to a large
# input it lets a good part of it in dropped copies pile up before it does.
# A loop that drops copies tells the function this returns how many bytes it
# dropped; once they reach `threshold` it collects (`full`, or a minor
# collection of a few milliseconds).
garbage_collector <- function(threshold, full = FALSE) {
  dropped <- 0
  function(bytes) {
    dropped <<- dropped + bytes
    if (dropped >= threshold) {
      invisible(gc(verbose = FALSE, full = full))
      dropped <<- 0
    }
    invisible()
  }
}

# The runners copy blocks of columns out of their input (a matrix X, or an
# experiment's assay): after a large input, R lets used blocks pile up to a
# good part of it. Collecting after copies of 5% of the input (at least 16
# MiB) keeps what a run adds near that and a block. `input_bytes` is the
# input's size, `column_bytes` what copying one column leaves behind; the
# function returned is told the columns copied since its last call.
copy_collector <- function(input_bytes, column_bytes, full = TRUE) {
  collect <- garbage_collector(max(16 * 2^20, 0.05 * input_bytes), full = full)
  function(n_columns) collect(column_bytes * n_columns)
}

# The loops that copy permuted columns, whatever run they belong to, drop
# their copies here: a minor collection once 8 MiB have been dropped.
drop_garbage <- garbage_collector(8 * 2^20)
