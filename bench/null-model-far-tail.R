# The shipped null model's far tail against long permutation references.
#
# For each pattern pair below (drawn once from a fixed seed: Likert items,
# zero-inflated counts, rare genotypes, binary 95/5 and others, mostly
# against a continuous response), a reference null from --perm (default
# 10^6) permutations at n = 100; only its quantiles at a grid of upper-tail
# probabilities and the exact share of permuted scores at or above each are
# kept, in bench/null-model-far-tail.csv (made on the first run, read after).
# Printed: the model's p-value at the reference's 1e-3 and 1e-4 points
# divided by the reference's share there (targets [0.67, 1.5] and [0.5, 2]),
# with the reference's own counting noise.
#
# Usage: R_LIBS=build/lib Rscript bench/null-model-far-tail.R [--cores=N]
#   [--perm=1e6] [--redo]

suppressPackageStartupMessages(library(Velqor))
source("bench/null-reference.R")
cores <- as.integer(option("cores", usable_cores()))
n_perm <- as.numeric(option("perm", "1e6"))
redo <- isTRUE(option("redo", FALSE))
reference_file <- "bench/null-model-far-tail.csv"
settings <- default_settings
n <- 100L

# Fixed patterns as run lengths (drawn from seed 20270102, apart from the
# model's grid, whose cells draw their own).
set.seed(20270102)
draw_runs <- function(values) rle(sort(values))$lengths
free <- rep(1L, n)
patterns <- list(
  likert5 = list(draw_runs(sample.int(5, n, TRUE, c(1, 2, 4, 2, 1))), free),
  likert3 = list(draw_runs(sample.int(3, n, TRUE)), free),
  likert10 = list(draw_runs(sample.int(10, n, TRUE)), free),
  zinb70 = list(draw_runs(stats::rnbinom(n, size = 0.5, mu = 0.52)), free),
  zinb90 = list(draw_runs(stats::rnbinom(n, size = 0.1, mu = 0.2)), free),
  genotype05 = list(draw_runs(stats::rbinom(n, 2, 0.05)), free),
  genotype40 = list(draw_runs(stats::rbinom(n, 2, 0.4)), free),
  binary95 = list(c(95L, 5L), free),
  binary50 = list(c(50L, 50L), free),
  poisson05 = list(draw_runs(stats::rpois(n, 0.5)), free),
  rounded01 = list(draw_runs(round(stats::rnorm(n), 1)), free),
  likert5_by_poisson2 = list(draw_runs(sample.int(5, n, TRUE, c(1, 2, 4, 2, 1))),
                             draw_runs(stats::rpois(n, 2))),
  # Both variables tied: a case/control or count y against genotype, Likert
  # and binary columns.
  binary50_by_genotype30 = list(c(50L, 50L), draw_runs(stats::rbinom(n, 2, 0.3))),
  binary70_by_genotype15 = list(c(70L, 30L), draw_runs(stats::rbinom(n, 2, 0.15))),
  binary50_by_binary30 = list(c(50L, 50L), draw_runs(stats::rbinom(n, 1, 0.3))),
  poisson2_by_likert5 = list(draw_runs(stats::rpois(n, 2)),
                             draw_runs(sample.int(5, n, TRUE, c(1, 2, 4, 2, 1)))),
  zinb70_by_genotype40 = list(draw_runs(stats::rnbinom(n, size = 0.5, mu = 0.52)),
                              draw_runs(stats::rbinom(n, 2, 0.4))),
  likert5_by_likert7 = list(draw_runs(sample.int(5, n, TRUE, c(1, 2, 4, 2, 1))),
                            draw_runs(sample.int(7, n, TRUE))),
  poisson5_by_genotype30 = list(draw_runs(stats::rpois(n, 5)), draw_runs(stats::rbinom(n, 2, 0.3))),
  rounded01_by_likert3 = list(draw_runs(round(stats::rnorm(n), 1)), draw_runs(sample.int(3, n, TRUE)))
)
probabilities <- c(1e-2, 1e-3, 3e-4, 1e-4, 3e-5)

reference <- kept_references(reference_file, patterns, redo, function(name) {
  permutation_reference(name, patterns[[name]], n_perm, chunks = 64L,
                        seed = 1000L * match(name, names(patterns)), cores = cores,
                        probabilities = probabilities, settings = settings)
})

model <- Velqor:::null_model
cat(sprintf("Null model made %s from %d cells; floor %g\n", model$made,
            sum(model$cells$inside), Velqor:::null_model_floor()))
cat(sprintf("%-22s %-8s %9s %8s %8s %8s %8s\n", "pattern", "covered", "perm", "1e-3",
            "+-noise", "1e-4", "+-noise"))
ratios <- list()
for (name in unique(reference$pattern)) {
  rows <- reference[reference$pattern == name, ]
  x_runs <- text_runs(rows$x_runs[[1L]])
  y_runs <- text_runs(rows$y_runs[[1L]])
  covered <- Velqor:::null_model_covers(n, x_runs, y_runs)
  at <- function(p) rows[which.min(abs(log(rows$probability / p))), ]
  ratio <- vapply(c(1e-3, 1e-4), function(p) {
    row <- at(p)
    Velqor:::null_model_pvalues(row$quantile / n, n, x_runs, y_runs) / row$share
  }, numeric(1))
  noise <- vapply(c(1e-3, 1e-4), function(p) 1 / sqrt(at(p)$share * at(p)$perm), numeric(1))
  ratios[[name]] <- ratio
  cat(sprintf("%-22s %-8s %9.0f %8.2f %8.2f %8.2f %8.2f\n", name, covered, rows$perm[[1L]],
              ratio[[1L]], noise[[1L]], ratio[[2L]], noise[[2L]]))
}
ratios <- do.call(rbind, ratios)
cat(sprintf("\nmedian ratio at 1e-3 %.2f (range %.2f-%.2f), at 1e-4 %.2f (range %.2f-%.2f)\n",
            stats::median(ratios[, 1L], na.rm = TRUE), min(ratios[, 1L], na.rm = TRUE),
            max(ratios[, 1L], na.rm = TRUE), stats::median(ratios[, 2L], na.rm = TRUE),
            min(ratios[, 2L], na.rm = TRUE), max(ratios[, 2L], na.rm = TRUE)))
