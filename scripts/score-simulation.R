# Which relations and scales does the score detect? A small simulation.
#
# For each relation, x ~ U(0, 1) and y = f(x) + noise are rescaled to [0, 1],
# then both are multiplied by a scale factor (or standardised to z-scores).
# Detection rate: share of replicates in which the score of (x, y) beats the
# scores of all 19 permutations of x, a one-sided test at the 5% level. Only
# a high score counts: screening keeps the top of the ranking.
#
# Run: R_LIBS=build/lib Rscript scripts/score-simulation.R [reps] [n] [noise]
# where noise is the noise's standard deviation relative to the signal's.
# The package documentation summarises the runs with arguments "40 80 0.5"
# (easy: every good setting is found every time) and "30 60 2" (hard).
library(Velqor)
args <- commandArgs(trailingOnly = TRUE)
reps <- if (length(args) >= 1) as.integer(args[[1]]) else 20L
n <- if (length(args) >= 2) as.integer(args[[2]]) else 80L
noise <- if (length(args) >= 3) as.numeric(args[[3]]) else 0.5
n_perm <- 19L

relations <- list(
  `linear, increasing` = function(x) x,
  `linear, decreasing` = function(x) -x,
  `U-shape` = function(x) (x - 0.5)^2,
  `sine, two periods` = function(x) sin(4 * pi * x),
  step = function(x) as.numeric(x > 0.5),
  exponential = function(x) exp(5 * x),
  `spread grows with x` = NULL,
  independent = NULL
)

scales <- c(`[0, 0.1]` = 0.1, `[0, 1]` = 1, `[0, 3]` = 3, `[0, 10]` = 10,
            `[0, 100]` = 100, `z-scores` = NA)

to_unit <- function(v) (v - min(v)) / (max(v) - min(v))

simulate_pair <- function(relation, n) {
  x <- runif(n)
  f <- relations[[relation]]
  y <- if (relation == "spread grows with x") {
    x * rnorm(n)
  } else if (relation == "independent") {
    runif(n)
  } else {
    signal <- f(x)
    signal + noise * sd(signal) * rnorm(n)
  }
  list(x = to_unit(x), y = to_unit(y))
}

rescale <- function(v, scale) if (is.na(scale)) as.vector(scale(v)) else v * scale

set.seed(42)
rows <- list()
for (relation in names(relations)) {
  for (scale_name in names(scales)) {
    for (absolute_kappa in c(FALSE, TRUE)) {
      detected <- logical(reps)
      observed <- numeric(reps)
      permuted <- numeric(reps)
      for (r in seq_len(reps)) {
        pair <- simulate_pair(relation, n)
        x <- rescale(pair$x, scales[[scale_name]])
        y <- rescale(pair$y, scales[[scale_name]])
        X <- cbind(x, replicate(n_perm, sample(x)))
        s <- Velqor:::score_matrix(X, y, TRUE, absolute_kappa, 1e-12)
        observed[r] <- s[1]
        detected[r] <- s[1] > max(s[-1])
        permuted[r] <- median(s[-1])
      }
      rows[[length(rows) + 1]] <- data.frame(
        relation = relation, scale = scale_name, absolute_kappa = absolute_kappa,
        detected = mean(detected), median_score = median(observed),
        median_null = median(permuted)
      )
    }
  }
  message("done: ", relation)
}
result <- do.call(rbind, rows)

cat(sprintf(
  "Detection rate (n = %d, noise sd %.2g x signal sd, %d replicates, 19 permutations, 5%% level)\n",
  n, noise, reps
))
for (absolute_kappa in c(FALSE, TRUE)) {
  cat(sprintf("\nabsolute_kappa = %s\n", absolute_kappa))
  part <- result[result$absolute_kappa == absolute_kappa, ]
  print(round(xtabs(detected ~ relation + scale, data = part)[names(relations), names(scales)], 2))
}
for (absolute_kappa in c(FALSE, TRUE)) {
  part <- result[result$absolute_kappa == absolute_kappa, ]
  cat(sprintf("\nMedian normalized score, absolute_kappa = %s\n", absolute_kappa))
  print(round(xtabs(median_score ~ relation + scale, data = part)[names(relations), names(scales)], 3))
  cat(sprintf("\nMedian score of permuted x (no relation), absolute_kappa = %s\n", absolute_kappa))
  print(round(xtabs(median_null ~ relation + scale, data = part)[names(relations), names(scales)], 3))
}
