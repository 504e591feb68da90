# Power on discrete predictors: a binary or genotype-like x that shifts the
# mean of y, the setting of a case-control flag, a treatment or a marker.
#
# Designs (n = 80, fixed group sizes):
# * binary 50/50: 40 zeros and 40 ones, y = shift * x + N(0, 1);
# * binary 85/15: 68 zeros and 12 ones, y = shift * x + N(0, 1);
# * genotype 0/1/2: 39, 34 and 7 (Hardy-Weinberg proportions at allele
#   frequency 0.3), an additive shift per allele, y = shift * x + N(0, 1).
# Each design runs at shift 0 (the level) and four shifts from hard to easy.
#
# Methods, each at the 5% level:
# * the Velqor default (rank), coded 0/1 (0/1/2) and reversed (1/0, 2/1/0):
#   with the group sizes fixed and y without ties, the null of the score
#   depends only on the design, so one null of `null_size` permutations of
#   x against 1..n serves every shift and replicate (a permutation test);
# * distance correlation (energy::dcor2d) and ball correlation
#   (Ball::bcor), one-sided, with a Monte Carlo null per cell (x permuted,
#   y drawn afresh from the cell's model, independently);
# * the two-sample t-test (Welch) for the binary designs and one-way ANOVA
#   (F test) for the genotypes, the tests a statistician would pick here.
#
# Two versions, as in scripts/power-study.R: with VELQOR_DISCRETE_RANK_ONLY
# set to a label, only the rank score is computed (on the same data and the
# same permutations) and written to build/discrete-study-<label>.csv; the
# full run adds the rows of VELQOR_DISCRETE_MERGE to its tables and file.
#
# Run from the package root with the package, energy and Ball installed:
#   R_LIBS=build/lib Rscript scripts/discrete-study.R
# Environment: VELQOR_DISCRETE_REPS (default 500), VELQOR_DISCRETE_NULL
# (default 999), VELQOR_DISCRETE_OUT (default vignettes/discrete-study.csv).
library(Velqor)
options(velqor.progress = FALSE)

env_number <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) as.numeric(value) else default
}
reps <- as.integer(env_number("VELQOR_DISCRETE_REPS", 500))
null_size <- as.integer(env_number("VELQOR_DISCRETE_NULL", 999))
rank_only <- Sys.getenv("VELQOR_DISCRETE_RANK_ONLY", "")
merge_file <- Sys.getenv("VELQOR_DISCRETE_MERGE", "")
out_file <- Sys.getenv(
  "VELQOR_DISCRETE_OUT",
  if (nzchar(rank_only)) sprintf("build/discrete-study-%s.csv", rank_only)
  else "vignettes/discrete-study.csv"
)
if (!nzchar(rank_only)) {
  stopifnot(requireNamespace("energy", quietly = TRUE), requireNamespace("Ball", quietly = TRUE))
}
n <- 80L
alpha <- 0.05

designs <- list(
  `binary 50/50` = list(x = rep(0:1, c(40, 40)), shifts = c(0, 0.3, 0.5, 0.7, 0.9)),
  `binary 85/15` = list(x = rep(0:1, c(68, 12)), shifts = c(0, 0.5, 0.7, 0.9, 1.1)),
  `genotype 0/1/2` = list(x = rep(0:2, c(39, 34, 7)), shifts = c(0, 0.2, 0.3, 0.4, 0.5))
)

empirical_p <- function(observed, null) {
  vapply(observed, function(s) (1 + sum(null >= s)) / (1 + length(null)), 0)
}

# The rank score of each column of x_by_y (x sorted by y) against 1..n.
rank_scores <- function(x_by_y) velqor_scores(x_by_y, seq_len(n), threads = 1)

results <- list()
started <- proc.time()[["elapsed"]]
for (d in seq_along(designs)) {
  design <- designs[[d]]
  name <- names(designs)[[d]]
  x <- design$x
  reversed <- max(x) - x
  # The permutation null of each coding, from the same permutations.
  set.seed(100 + d)
  permutations <- replicate(null_size, sample.int(n))
  rank_null <- list(coded = rank_scores(matrix(x[permutations], n)),
                    reversed = rank_scores(matrix(reversed[permutations], n)))
  for (s in seq_along(design$shifts)) {
    shift <- design$shifts[[s]]
    set.seed(1000 * d + s)
    ys <- replicate(reps, shift * x + rnorm(n))
    p_values <- list(
      velqor_rank = empirical_p(rank_scores(apply(ys, 2, function(y) x[order(y)])),
                                rank_null$coded),
      velqor_rank_reversed = empirical_p(rank_scores(apply(ys, 2, function(y) reversed[order(y)])),
                                  rank_null$reversed)
    )
    if (!nzchar(rank_only)) {
      set.seed(500000 + 1000 * d + s)
      null <- t(replicate(null_size, {
        x0 <- sample(x)
        y0 <- shift * sample(x) + rnorm(n)
        c(dcor = energy::dcor2d(x0, y0), ball = unname(Ball::bcor(x0, y0)))
      }))
      observed <- t(apply(ys, 2, function(y) {
        c(dcor = energy::dcor2d(x, y), ball = unname(Ball::bcor(x, y)))
      }))
      p_values$dcor <- empirical_p(observed[, "dcor"], null[, "dcor"])
      p_values$ball <- empirical_p(observed[, "ball"], null[, "ball"])
      p_values$classical <- apply(ys, 2, function(y) {
        if (max(x) == 1) {
          stats::t.test(y[x == 1], y[x == 0])$p.value
        } else {
          stats::oneway.test(y ~ factor(x), var.equal = TRUE)$p.value
        }
      })
    }
    power <- vapply(p_values, function(p) mean(p <= alpha), 0)
    results[[length(results) + 1L]] <- data.frame(
      design = name, shift = shift, method = names(power), power = unname(power),
      row.names = NULL
    )
    message(sprintf("done: %s, shift %g", name, shift))
  }
}
results <- do.call(rbind, results)
elapsed <- proc.time()[["elapsed"]] - started
header <- sprintf(
  "# scripts/discrete-study.R: n = %d, %d replicates per cell, %d null draws, level %g, %s",
  n, reps, null_size, alpha, R.version.string
)
if (nzchar(rank_only)) {
  results$method <- sub("^velqor_rank", rank_only, results$method)
} else if (nzchar(merge_file)) {
  if (!identical(readLines(merge_file, n = 1L), header)) {
    stop(merge_file, " was run with other settings: ", readLines(merge_file, n = 1L))
  }
  results <- rbind(results, read.csv(merge_file, comment.char = "#", stringsAsFactors = FALSE))
}
results$method <- factor(results$method, levels = unique(results$method))

cat(sprintf("\nPower at the %g level (n = %d, %d replicates per cell, %d null draws; %.0f s)\n",
            alpha, n, reps, null_size, elapsed))
for (name in names(designs)) {
  cat(sprintf("\n%s\n", name))
  print(round(xtabs(power ~ shift + method, data = results[results$design == name, ]), 3))
}
cat("\nMean power over the shifts above 0\n")
shifted <- results[results$shift > 0, ]
print(round(xtabs(power ~ design + method, data = shifted) / 4, 3))

dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(header, out_file)
suppressWarnings(write.table(results, out_file, sep = ",", row.names = FALSE, append = TRUE))
cat(sprintf("\nResults written to %s\n", out_file))
