# The shipped null model beyond its grid of n (extrapolated along 1 / n):
# fresh permutation runs at n = 1000 and 2000 for a few tied patterns
# against a continuous response. Printed: the measured mean, sd and
# skewness of n * score over the model's, and the model's p-value at the
# run's 0.05 and 0.01 points over the run's share there, with the share's
# counting noise. The runs' summaries are kept in
# bench/null-model-extrapolation.csv (made on the first run, read after).
#
# Usage: R_LIBS=build/lib Rscript bench/null-model-extrapolation.R [--cores=N]
#   [--redo]

suppressPackageStartupMessages(library(Velqor))
# The cores this process may use, as nproc counts them (a CPU affinity mask
# included), else all the machine has.
usable_cores <- function() {
  counted <- suppressWarnings(tryCatch(as.integer(system2("nproc", stdout = TRUE)),
                                       error = function(e) NA_integer_))
  if (length(counted) == 1L && !is.na(counted) && counted > 0L) counted else
    parallel::detectCores()
}
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  value <- sub(paste0("^--", name, "=?"), "", hit[[1L]])
  if (value == "") TRUE else value
}
cores <- as.integer(option("cores", usable_cores()))
redo <- isTRUE(option("redo", FALSE))
summary_file <- "bench/null-model-extrapolation.csv"
settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank",
                 threads = 1L)
runs <- data.frame(n = c(1000, 2000), perm = c(4000, 1600))
kinds <- list(
  binary_50 = function(n) stats::rbinom(n, 1, 0.5),
  genotype_30 = function(n) stats::rbinom(n, 2, 0.3),
  poisson_0.5 = function(n) stats::rpois(n, 0.5),
  likert_5 = function(n) sample.int(5, n, TRUE, c(1, 2, 4, 2, 1)),
  negbin_70_zeros = function(n) stats::rnbinom(n, size = 0.5, mu = 0.52)
)
probabilities <- c(0.05, 0.01)

summary_of <- function(kind, n, perm) {
  set.seed(7L * n + match(kind, names(kinds)))
  x_runs <- rle(sort(kinds[[kind]](n)))$lengths
  x <- rep(seq_along(x_runs), x_runs) + 0
  chunks <- 4L * cores
  started <- proc.time()[["elapsed"]]
  scaled <- unlist(parallel::mclapply(seq_len(chunks), function(chunk) {
    set.seed(n + 100L * chunk + match(kind, names(kinds)))
    X <- matrix(x[vapply(seq_len(ceiling(perm / chunks)), function(b) sample.int(n),
                         integer(n))], n)
    n * Velqor:::column_scores(X, as.double(seq_len(n)), settings, progress = FALSE)
  }, mc.cores = cores, mc.preschedule = FALSE))
  scaled <- sort(scaled)
  count <- length(scaled)
  centred <- scaled - mean(scaled)
  quantile <- scaled[ceiling(count * (1 - probabilities))]
  data.frame(kind = kind, n = n, x_runs = paste(x_runs, collapse = " "), perm = count,
             mean = mean(scaled), sd = sqrt(mean(centred^2)),
             skewness = mean(centred^3) / mean(centred^2)^1.5,
             q05 = quantile[[1L]], share05 = mean(scaled >= quantile[[1L]] * (1 - 1e-9)),
             q01 = quantile[[2L]], share01 = mean(scaled >= quantile[[2L]] * (1 - 1e-9)),
             seconds = round(proc.time()[["elapsed"]] - started, 1))
}

summaries <- if (file.exists(summary_file) && !redo) {
  utils::read.csv(summary_file, stringsAsFactors = FALSE, colClasses = c(x_runs = "character"))
} else {
  NULL
}
for (i in seq_len(nrow(runs))) for (kind in names(kinds)) {
  if (any(summaries$kind == kind & summaries$n == runs$n[[i]])) next
  summaries <- rbind(summaries, summary_of(kind, runs$n[[i]], runs$perm[[i]]))
  utils::write.csv(summaries, summary_file, row.names = FALSE)
}

cat(sprintf("Null model made %s, grid of n up to %d\n", Velqor:::null_model$made,
            max(Velqor:::null_model$cells$n)))
cat(sprintf("%-16s %5s %5s %7s %7s %7s  %-14s %-14s\n", "kind", "n", "perm", "mean", "sd",
            "skew", "p 0.05 ratio", "p 0.01 ratio"))
for (i in seq_len(nrow(summaries))) {
  row <- summaries[i, ]
  x_runs <- as.integer(strsplit(row$x_runs, " ", fixed = TRUE)[[1L]])
  y_runs <- rep(1L, row$n)
  model <- Velqor:::null_model_moments(row$n, x_runs, y_runs)
  p <- Velqor:::null_model_pvalues(c(row$q05, row$q01) / row$n, row$n, x_runs, y_runs)
  noise <- 1 / sqrt(c(row$share05, row$share01) * row$perm)
  cat(sprintf("%-16s %5d %5d %7.3f %7.3f %7.3f  %5.2f +-%4.2f   %5.2f +-%4.2f\n", row$kind,
              row$n, row$perm, row$mean / model[["mean"]], row$sd / model[["sd"]],
              row$skewness - model[["skewness"]], p[[1L]] / row$share05, noise[[1L]],
              p[[2L]] / row$share01, noise[[2L]]))
}
cat("mean and sd: measured / model; skew: measured - model\n")
