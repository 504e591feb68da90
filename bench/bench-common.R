# What the bench scripts share (sourced from the repository root).

# --name=value (or --name alone, TRUE) from the command line, else `default`.
option <- function(name, default) {
  args <- commandArgs(trailingOnly = TRUE)
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  value <- sub(paste0("^--", name, "=?"), "", hit[[1L]])
  if (value == "") TRUE else value
}

# The cores this process may use, as nproc counts them (a CPU affinity mask
# included), else all the machine has.
usable_cores <- function() {
  counted <- suppressWarnings(tryCatch(as.integer(system2("nproc", stdout = TRUE)),
                                       error = function(e) NA_integer_))
  if (length(counted) == 1L && !is.na(counted) && counted > 0L) counted else
    parallel::detectCores()
}

# Seconds per call of f(): the best of three batches of calls, each batch
# running for at least `min_seconds`.
seconds_per_call <- function(f, min_seconds = 0.3) {
  best <- Inf
  for (batch in 1:3) {
    calls <- 0
    start <- proc.time()[["elapsed"]]
    repeat {
      f()
      calls <- calls + 1
      elapsed <- proc.time()[["elapsed"]] - start
      if (elapsed >= min_seconds) break
    }
    best <- min(best, elapsed / calls)
  }
  best
}
