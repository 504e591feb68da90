# What the far tail of a tied column's null rests on, at n = 200: tail models
# checked on the long permutation references of bench/pvalue-accuracy.R, and
# what a screen's pooled shape adds to them.
#
#   VELQOR_BENCH_REFERENCE_CACHE=<dir> R_LIBS=build/lib Rscript bench/far-tail.R
#
# The directory must hold the references bench/pvalue-accuracy.R saves there.
#
# Part 1, per reference standardized by its own mean and sd: its skewness,
# mean excess over the 50%, 90% and 99% points, the generalized Pareto shape
# fitted above the 90% point, and model p / reference p at the 1e-3 and 1e-4
# points for an exponential tail fitted above the 90% point (as the tail fit
# does, without and with its upper bound at 100 exceedances, the pooled
# shape's size in a screen of a few hundred columns), for a Pareto tail of
# fixed shape 0.03, and for a family of tails indexed by the skewness,
# interpolated from the other references (leave-one-out).
#
# Part 2 (VELQOR_BENCH_POOL=1, about a minute per type): for tied types, the
# pooled shape of a screen-like first stage (300 columns of the type) at the
# reference's own standardized 1e-3 and 1e-4 points, the sampled patterns
# standardized as the first stage does (by the regression fitted without
# each) and by their own 2,000-permutation means and sds; medians over
# VELQOR_BENCH_REPEATS (default 4) repeats.

library(Velqor)
options(velqor.progress = FALSE)
ns <- asNamespace("Velqor")
cache <- Sys.getenv("VELQOR_BENCH_REFERENCE_CACHE")
files <- if (nzchar(cache)) list.files(cache, "-200-[0-9]+-[0-9]+\\.rds$", full.names = TRUE)
if (length(files) == 0L) stop("no references: run bench/pvalue-accuracy.R with the cache first")
tails <- c(1e-3, 1e-4)

standardized <- lapply(files, function(file) {
  scores <- readRDS(file)
  sort((scores - mean(scores)) / stats::sd(scores))
})
names(standardized) <- sub("-200-.*", "", basename(files))
# Two draws of one pattern give the same reference: keep one.
standardized <- standardized[!duplicated(vapply(standardized, function(z) z[[1L]], 0))]

mean_excess <- function(z, q) {
  u <- z[[ceiling(q * length(z))]]
  mean(z[z > u] - u)
}
pareto_shape <- function(excess) {
  loss <- function(p) {
    scale <- exp(p[[1L]])
    t <- 1 + p[[2L]] * excess / scale
    if (any(t <= 0)) return(1e10)
    length(excess) * log(scale) + (1 + 1 / p[[2L]]) * sum(log(t))
  }
  stats::optim(c(log(mean(excess)), 0.05), loss)$par[[2L]]
}
skewness <- vapply(standardized, function(z) mean(z^3), 0)
grid <- seq(2, 10, by = 0.05)
log_survival <- vapply(standardized, function(z) {
  log(pmax(length(z) - findInterval(grid, z, left.open = TRUE), 0.5) / length(z))
}, numeric(length(grid)))

cat("Part 1: model p / reference p at 1e-3 and 1e-4\n\n")
cat(sprintf("%-15s %5s  %-17s %6s  %-11s %-11s %-11s %-11s\n", "reference", "skew",
            "mean excess", "xi", "exponential", "+ bound", "xi = 0.03", "skew family"))
for (i in seq_along(standardized)) {
  z <- standardized[[i]]
  u <- z[[ceiling(0.9 * length(z))]]
  excess <- mean_excess(z, 0.9)
  bound <- 1 + ns$tail_scale_z / sqrt(100)
  others <- setdiff(seq_along(standardized), i)
  fitted <- apply(log_survival[, others], 1, function(l) {
    sum(stats::coef(stats::lm(l ~ skewness[others])) * c(1, skewness[[i]]))
  })
  ratios <- vapply(tails, function(tail) {
    point <- z[[ceiling((1 - tail) * length(z))]]
    truth <- mean(z >= point)
    x <- point - u
    c(0.1 * exp(-x / excess), 0.1 * exp(-x / (excess * bound)),
      0.1 * (1 + 0.03 * x / (excess * 0.97))^(-1 / 0.03),
      exp(stats::approx(grid, fitted, point)$y)) / truth
  }, numeric(4))
  pair <- function(k) sprintf("%4.2f %4.2f", ratios[k, 1L], ratios[k, 2L])
  cat(sprintf("%-15s %5.2f  %-17s %6.3f  %-11s %-11s %-11s %-11s\n", names(standardized)[[i]],
              skewness[[i]],
              paste(sprintf("%.3f", vapply(c(0.5, 0.9, 0.99), mean_excess, 0, z = z)),
                    collapse = " "),
              pareto_shape(z[z > u] - u), pair(1L), pair(2L), pair(3L), pair(4L)))
}

if (Sys.getenv("VELQOR_BENCH_POOL") == "1") {
  n <- 200L
  repeats <- as.integer(Sys.getenv("VELQOR_BENCH_REPEATS", "4"))
  settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")
  types <- list(
    genotype_0_4 = function() stats::rbinom(n, 2, 0.4),
    Poisson_0_5 = function() stats::rpois(n, 0.5),
    Poisson_3 = function() stats::rpois(n, 3),
    Likert_5 = function() sample.int(5, n, replace = TRUE, prob = c(1, 2, 4, 2, 1)),
    rounded_0_1 = function() round(stats::rnorm(n), 1)
  )
  set.seed(1)
  y_pattern <- ns$sorted_ranks(stats::rnorm(n))
  cat("\nPart 2: pooled shape's tail / reference p at the reference's standardized points\n\n")
  cat(sprintf("%-15s %-22s %-22s\n", "type", "regression-standardized", "long-run-standardized"))
  for (type in intersect(names(types), names(standardized))) {
    z <- standardized[[type]]
    points <- vapply(tails, function(tail) z[[ceiling((1 - tail) * length(z))]], 0)
    truth <- vapply(points, function(point) mean(z >= point), 0)
    ratios <- replicate(repeats, simplify = FALSE, {
      columns <- vapply(seq_len(300), function(j) types[[type]](), numeric(n))
      keys <- ns$column_patterns(columns, seq_len(n), seq_len(300))$keys
      unit_keys <- unique(keys)
      unit_runs <- lapply(unit_keys, ns$key_runs)
      features <- t(vapply(unit_runs, ns$tie_features, numeric(6)))
      units <- ns$sample_units(features[, 2L], match(keys, unit_keys), 33L)
      values <- matrix(unlist(lapply(unit_runs[units], ns$runs_pattern)), n, length(units))
      seed <- sample.int(1e6, 1L)
      kept <- ns$own_permuted_scores(values, units, y_pattern, 30L, seed, settings, 2L)
      long <- ns$own_permuted_scores(values, units, y_pattern, 2000L, seed + 1L, settings, 2L)
      fitted <- ns$null_regression(features, units, rowMeans(kept), apply(kept, 1, stats::sd))
      pooled <- list((kept - fitted$left_out_location) / fitted$left_out_scale,
                     (kept - rowMeans(long)) / apply(long, 1, stats::sd))
      vapply(pooled, function(scores) {
        ns$null_pvalues(points, ns$new_null(scores), "fit") / truth
      }, numeric(2))
    })
    medians <- apply(simplify2array(ratios), c(1, 2), stats::median)
    cat(sprintf("%-15s %4.2f %4.2f              %4.2f %4.2f\n", type, medians[1, 1],
                medians[2, 1], medians[1, 2], medians[2, 2]))
  }
}
