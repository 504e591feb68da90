# Calibration of the shipped null model, column type by column type: null
# screens (fresh x independent of y) scored with the package's scorer, each
# column's p-value from null_model_pvalues() for its own tie pattern and
# y's. Printed per type and n: the share of columns the model covers (the
# rest are permuted on their own by the screen and not counted here), and
# among them the share of p-values at or below 0.05, 0.01 and 0.001 with
# its Monte Carlo error (targets [0.045, 0.055], [0.008, 0.012],
# [0.0006, 0.0014]).
#
# Usage: R_LIBS=build/lib Rscript bench/null-model-calibration.R [--threads=N]
#   [--columns=50000,50000,10000] [--n=100,200,500] [--types=REGEX]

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
  sub(paste0("^--", name, "="), "", hit[[1L]])
}
threads <- as.integer(option("threads", usable_cores()))
sizes <- as.integer(strsplit(option("n", "100,200,500"), ",")[[1L]])
columns <- as.numeric(strsplit(option("columns", "50000,50000,10000"), ",")[[1L]])
wanted <- option("types", ".")
settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")
# Columns of one screen: y is drawn afresh for each, so that a tied y's
# types are seen through many patterns of y.
screen_columns <- 1000

continuous <- function(n) stats::rnorm(n)
types <- list(
  continuous = list(x = continuous, y = continuous),
  binary_50 = list(x = function(n) stats::rbinom(n, 1, 0.5), y = continuous),
  binary_95 = list(x = function(n) stats::rbinom(n, 1, 0.05), y = continuous),
  genotype_05 = list(x = function(n) stats::rbinom(n, 2, 0.05), y = continuous),
  genotype_40 = list(x = function(n) stats::rbinom(n, 2, 0.4), y = continuous),
  poisson_0.5 = list(x = function(n) stats::rpois(n, 0.5), y = continuous),
  poisson_5 = list(x = function(n) stats::rpois(n, 5), y = continuous),
  negbin_70_zeros = list(x = function(n) stats::rnbinom(n, size = 0.5, mu = 0.52), y = continuous),
  likert_5 = list(x = function(n) sample.int(5, n, TRUE, c(1, 2, 4, 2, 1)), y = continuous),
  rounded_0.1 = list(x = function(n) round(stats::rnorm(n), 1), y = continuous),
  count_y = list(x = continuous, y = function(n) stats::rnbinom(n, size = 0.5, mu = 0.52)),
  likert_y = list(x = continuous, y = function(n) sample.int(5, n, TRUE, c(1, 2, 4, 2, 1))),
  # Both tied: case/control and count y against genotype, Likert and binary
  # columns (covered only where null_model_covers() lets pairs in).
  binary_y_genotype = list(x = function(n) stats::rbinom(n, 2, 0.3),
                           y = function(n) stats::rbinom(n, 1, 0.5)),
  binary_y_binary = list(x = function(n) stats::rbinom(n, 1, 0.3),
                         y = function(n) stats::rbinom(n, 1, 0.5)),
  count_y_likert = list(x = function(n) sample.int(5, n, TRUE, c(1, 2, 4, 2, 1)),
                        y = function(n) stats::rpois(n, 2)),
  count_y_genotype = list(x = function(n) stats::rbinom(n, 2, 0.3),
                          y = function(n) stats::rnbinom(n, size = 0.5, mu = 0.52)),
  # Both tied, y nearly tie-free (a price rounded to 0.1, as Boston's medv):
  # the product rule.
  rounded_y_continuous = list(x = continuous, y = function(n) round(stats::rnorm(n, 22, 9), 1)),
  rounded_y_likert = list(x = function(n) sample.int(5, n, TRUE, c(1, 2, 4, 2, 1)),
                          y = function(n) round(stats::rnorm(n, 22, 9), 1)),
  rounded_y_binary_90 = list(x = function(n) stats::rbinom(n, 1, 0.1),
                             y = function(n) round(stats::rnorm(n, 22, 9), 1)),
  rounded_y_genotype_05 = list(x = function(n) stats::rbinom(n, 2, 0.05),
                               y = function(n) round(stats::rnorm(n, 22, 9), 1)),
  rounded_y_negbin_70_zeros = list(x = function(n) stats::rnbinom(n, size = 0.5, mu = 0.52),
                                   y = function(n) round(stats::rnorm(n, 22, 9), 1)),
  rounded_y_rounded_0.1 = list(x = function(n) round(stats::rnorm(n), 1),
                               y = function(n) round(stats::rnorm(n, 22, 9), 1))
)
types <- types[grepl(wanted, names(types))]
levels <- c(0.05, 0.01, 0.001)

runs_of <- function(values) rle(sort(values))$lengths

screen_pvalues <- function(type, n, count) {
  p_values <- numeric(0)
  covered <- 0
  total <- 0
  while (total < count) {
    size <- min(screen_columns, count - total)
    y <- as.double(type$y(n))
    X <- vapply(seq_len(size), function(j) as.double(type$x(n)), numeric(n))
    scores <- Velqor:::column_scores(X, y, modifyList(settings, list(threads = threads)),
                                     progress = FALSE)
    y_runs <- runs_of(y)
    keys <- apply(X, 2L, function(column) paste(runs_of(column), collapse = " "))
    for (key in unique(keys)) {
      at <- which(keys == key)
      x_runs <- as.integer(strsplit(key, " ", fixed = TRUE)[[1L]])
      if (!Velqor:::null_model_covers(n, x_runs, y_runs)) next
      covered <- covered + length(at)
      p_values <- c(p_values, Velqor:::null_model_pvalues(scores[at], n, x_runs, y_runs))
    }
    total <- total + size
  }
  list(p = p_values, covered = covered / total)
}

cat(sprintf("Null model made %s; %d threads\n", Velqor:::null_model$made, threads))
cat(sprintf("%-16s %5s %7s %7s  %-16s %-16s %-18s\n", "type", "n", "columns", "covered",
            "p<=0.05 (+-se)", "p<=0.01 (+-se)", "p<=0.001 (+-se)"))
set.seed(20270103)
for (i in seq_along(sizes)) {
  n <- sizes[[i]]
  for (name in names(types)) {
    started <- proc.time()[["elapsed"]]
    result <- screen_pvalues(types[[name]], n, columns[[min(i, length(columns))]])
    if (length(result$p) == 0L) {
      cat(sprintf("%-16s %5d %7d %7.3f  (permuted by the screen, not modelled)\n", name, n, 0L,
                  result$covered))
      next
    }
    shares <- vapply(levels, function(level) mean(result$p <= level), numeric(1))
    errors <- sqrt(levels * (1 - levels) / length(result$p))
    inside <- c(0.045 <= shares[[1L]] && shares[[1L]] <= 0.055,
                0.008 <= shares[[2L]] && shares[[2L]] <= 0.012,
                0.0006 <= shares[[3L]] && shares[[3L]] <= 0.0014)
    cell <- sprintf(c("%.4f (%.4f)%s", "%.4f (%.4f)%s", "%.5f (%.5f)%s"), shares, errors,
                    ifelse(inside, " ", "*"))
    cat(sprintf("%-16s %5d %7d %7.3f  %-16s %-16s %-18s %5.0fs\n", name, n, length(result$p),
                result$covered, cell[[1L]], cell[[2L]], cell[[3L]],
                proc.time()[["elapsed"]] - started))
  }
}
cat("* outside the target\n")
