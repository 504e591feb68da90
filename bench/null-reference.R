# Permutation references of the null of n * score for pattern pairs, shared
# by bench/null-model-far-tail.R and bench/null-model-pairs.R (sourced from
# the repository root).

source("bench/bench-common.R")
# The settings the shipped null is made for.
default_settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank",
                         threads = 1L)

runs_text <- function(runs) paste(runs, collapse = " ")
text_runs <- function(text) as.integer(strsplit(text, " ", fixed = TRUE)[[1L]])

# A reference of n_perm permutations of the variable with run lengths
# runs[[1]] against one with runs[[2]], in `chunks` pieces on `cores` cores,
# chunk k seeded with seed + k: its quantiles at `probabilities` and the exact
# share of permuted scores at or above each, as rows of a data frame.
permutation_reference <- function(name, runs, n_perm, chunks, seed, cores, probabilities,
                                  settings) {
  n <- sum(runs[[1L]])
  x <- rep(seq_along(runs[[1L]]), runs[[1L]]) + 0
  y <- rep(seq_along(runs[[2L]]), runs[[2L]]) + 0
  started <- proc.time()[["elapsed"]]
  scaled <- unlist(parallel::mclapply(seq_len(chunks), function(chunk) {
    set.seed(seed + chunk)
    size <- ceiling(n_perm / chunks)
    X <- matrix(x[vapply(seq_len(size), function(b) sample.int(n), integer(n))], n)
    n * Velqor:::column_scores(X, y, settings, progress = FALSE)
  }, mc.cores = cores, mc.preschedule = FALSE))
  scaled <- sort(scaled)
  count <- length(scaled)
  quantile <- scaled[ceiling(count * (1 - probabilities))]
  share <- (count - findInterval(quantile * (1 - 1e-9), scaled)) / count
  data.frame(pattern = name, n = n, x_runs = runs_text(runs[[1L]]),
             y_runs = runs_text(runs[[2L]]), perm = count, probability = probabilities,
             quantile = quantile, share = share,
             seconds = round(proc.time()[["elapsed"]] - started, 1))
}

# The references kept in `file`, with those of `patterns` it lacks added
# (and written back after each), all remade with `redo`.
kept_references <- function(file, patterns, redo, make) {
  reference <- if (file.exists(file) && !redo) {
    utils::read.csv(file, stringsAsFactors = FALSE,
                    colClasses = c(x_runs = "character", y_runs = "character"))
  } else {
    NULL
  }
  for (name in setdiff(names(patterns), reference$pattern)) {
    reference <- rbind(reference, make(name))
    utils::write.csv(reference, file, row.names = FALSE)
    message(sprintf("%s: reference made", name))
  }
  reference
}
