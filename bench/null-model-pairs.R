# The shipped null model on pairs of tied variables, against permutation
# references: real data sets whose response and predictors are both tied
# (MASS::Boston's medv is rounded to 0.1, and so on), and generated pairs of
# a lightly tied variable against heavily tied ones.
#
# For each pattern pair, a reference null from --perm (default 2e5)
# permutations is kept as its quantiles at a few upper-tail probabilities
# and the exact share of permuted scores at or above each, in
# bench/null-model-pairs.csv (made on the first run, read after). Printed:
# whether the model covers the pair, and its p-value at the reference's
# points divided by the reference's share there, with the reference's
# counting noise at 1e-3 and 1e-4.
#
# Usage: R_LIBS=build/lib Rscript bench/null-model-pairs.R [--cores=N]
#   [--perm=2e5] [--redo]

suppressPackageStartupMessages(library(Velqor))
source("bench/null-reference.R")
cores <- as.integer(option("cores", usable_cores()))
n_perm <- as.numeric(option("perm", "2e5"))
redo <- isTRUE(option("redo", FALSE))
reference_file <- "bench/null-model-pairs.csv"
settings <- default_settings
probabilities <- c(5e-2, 1e-2, 1e-3, 3e-4, 1e-4)

runs_of <- function(values) rle(sort(values[!is.na(values)]))$lengths
patterns <- list()
boston <- MASS::Boston
for (column in c("zn", "indus", "chas", "nox", "age", "rad", "tax", "ptratio", "black")) {
  patterns[[paste0("boston_medv_", column)]] <- list(runs_of(boston[[column]]), runs_of(boston$medv))
}
air <- stats::na.omit(datasets::airquality)
for (column in c("Solar.R", "Wind", "Temp", "Month")) {
  patterns[[paste0("airquality_ozone_", tolower(column))]] <- list(runs_of(air[[column]]),
                                                                   runs_of(air$Ozone))
}
for (column in c("cyl", "disp", "hp", "vs", "am", "gear", "carb")) {
  patterns[[paste0("mtcars_mpg_", column)]] <- list(runs_of(datasets::mtcars[[column]]),
                                                   runs_of(datasets::mtcars$mpg))
}
# Generated: a variable with a few tied pairs (a nearly continuous response)
# against heavily tied columns, drawn once from a fixed seed.
set.seed(20270103)
for (n in c(100L, 300L)) {
  light <- runs_of(round(stats::rnorm(n), 2))
  patterns[[sprintf("n%d_round2_likert5", n)]] <-
    list(runs_of(sample.int(5, n, TRUE, c(1, 2, 4, 2, 1))), light)
  patterns[[sprintf("n%d_round2_binary90", n)]] <- list(c((n * 9L) %/% 10L, n - (n * 9L) %/% 10L), light)
  patterns[[sprintf("n%d_round2_genotype05", n)]] <- list(runs_of(stats::rbinom(n, 2, 0.05)), light)
  patterns[[sprintf("n%d_round2_zinb70", n)]] <-
    list(runs_of(stats::rnbinom(n, size = 0.5, mu = 0.52)), light)
}

# The same tied columns against a tie-free y: whether a miss comes from the
# product rule or from the model of the tied column alone.
for (name in c("boston_medv_zn", "boston_medv_nox", "n300_round2_zinb70", "mtcars_mpg_cyl")) {
  runs <- patterns[[name]][[1L]]
  patterns[[sub("_[^_]+_", "_free_", name)]] <- list(runs, rep(1L, sum(runs)))
}

reference <- kept_references(reference_file, patterns, redo, function(name) {
  permutation_reference(name, patterns[[name]], n_perm, chunks = 4L * cores,
                        seed = 1000L * match(name, names(patterns)), cores = cores,
                        probabilities = probabilities, settings = settings)
})

cat(sprintf("%-28s %5s %-7s %6s %6s %6s %6s %6s %7s %7s\n", "pattern", "n", "covered", "0.05",
            "0.01", "1e-3", "3e-4", "1e-4", "noise3", "noise4"))
ratios <- list()
for (name in unique(reference$pattern)) {
  rows <- reference[reference$pattern == name, ]
  n <- rows$n[[1L]]
  x_runs <- text_runs(rows$x_runs[[1L]])
  y_runs <- text_runs(rows$y_runs[[1L]])
  covered <- Velqor:::null_model_covers(n, x_runs, y_runs)
  ratio <- Velqor:::null_model_pvalues(rows$quantile / n, n, x_runs, y_runs) / rows$share
  noise <- 1 / sqrt(rows$share * rows$perm)
  if (covered && !all(x_runs == 1L) && !all(y_runs == 1L)) ratios[[name]] <- ratio
  cat(sprintf("%-28s %5d %-7s %s %7.2f %7.2f\n", name, n, covered,
              paste(sprintf("%6.2f", ratio), collapse = " "), noise[[3L]], noise[[5L]]))
}
if (length(ratios) > 0L) {
  ratios <- do.call(rbind, ratios)
  cat(sprintf("\ncovered pairs of tied variables: %d; ratio at 1e-3 median %.2f (range %.2f-%.2f), at 1e-4 median %.2f (range %.2f-%.2f)\n",
              nrow(ratios), stats::median(ratios[, 3L]), min(ratios[, 3L]), max(ratios[, 3L]),
              stats::median(ratios[, 5L]), min(ratios[, 5L]), max(ratios[, 5L])))
}
