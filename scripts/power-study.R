# Power study: how often does each method detect a relation between one
# predictor and a response, at the 5% level, as the noise grows, and does
# the answer depend on the direction of the relation?
#
# Methods: the Velqor score under each transform ("rank", "unit", "none"),
# distance correlation (energy::dcor2d, the squared distance correlation of
# two vectors computed in O(n log n); its square root is energy::dcor, so the
# tests are the same), ball correlation (Ball::bcor) and Pearson's
# correlation (cor.test, two-sided). A second run with an earlier version of
# the package installed adds that version's default score on the same data
# (see "Two versions" below).
#
# Data: n = 300 observations in natural units (x on [0, 100], lognormal
# incomes, hours on [0, 10]; responses with offsets such as 20 + 0.3 x or
# 1000 + 50 [x > 60]). For each relation, y = signal + noise, with noise of
# standard deviation `noise` times the standard deviation of the signal. Five
# noise levels, 1 to 5, each sqrt(2) times the one before; level 3 is a noise
# ratio set per relation (`noise_at_3`) so that the levels run from easy to
# hard for every relation. The circle adds the noise to both coordinates; the
# changing spread adds it on top of the spread that carries the relation.
# "independent" checks that every test keeps its 5% level.
#
# Mirrors. Every relation but the circle (whose mirror image is itself) is
# also scored "mirrored": on the same data sets with y reversed (-y), so that
# an increasing relation becomes a decreasing one, a U-shape a cap, and so
# on. A method that does not depend on the direction of a relation has the
# same power both ways; the difference measures how much a method does.
#
# Nulls. Velqor, dcor and ball correlation are one-sided (a high score means
# dependence):
# * "rank": x and y are replaced by their ranks, so without ties the score's
#   null distribution depends on n alone. It is computed once: the score of
#   `null_size` random permutations of 1..n against 1..n, shared by every
#   relation, noise level, replicate and orientation. The replicates of a
#   cell are scored in one call: sorting the rows by y leaves the ranks of y
#   equal to 1..n and the ranks of x permuted, so each replicate becomes one
#   column against the response 1..n, with exactly the score of its own
#   (x, y); sorted by -y, of its mirror.
# * "unit", "none", dcor and ball correlation: the null depends on the
#   marginal distributions, so it is computed once per cell (relation and
#   noise level) at the level of the distribution, not per replicate:
#   `null_size` scores of independent pairs, x drawn from its marginal and y
#   from its own (y generated from an independent x), each pair drawn afresh.
#   Pairs drawn from the true marginals under independence follow the exact
#   null of each statistic for those marginals, so this is the Monte Carlo
#   test the permutation test approximates, at a fraction of the cost of a
#   permutation null per replicate. The mirrored cell's null is that of the
#   reversed y: "none" scores its own null pairs (x0, -y0); the others do not
#   change when y is reversed, which the script checks on every replicate
#   (to 1e-9), and reuse their null.
# A test rejects when (1 + #{null >= observed}) / (1 + null_size) <= 0.05.
#
# Seeds: each cell draws its replicates from one seed and its null pairs
# from another, and the rank null from a third, so every run sees the same
# data whatever methods it computes.
#
# Two versions. With VELQOR_POWER_RANK_ONLY set to a label, the script
# computes only the rank score, on the same data and the same permutations,
# under that label, and writes build/power-study-<label>.csv. Install an
# earlier version into its own library and run, for example,
#   R_LIBS=build/lib-old VELQOR_POWER_RANK_ONLY=velqor_rank_0.2 \
#     Rscript scripts/power-study.R
# then the full study with VELQOR_POWER_MERGE=build/power-study-velqor_rank_0.2.csv,
# which adds those rows to its tables and its results file.
#
# Run from the package root with the package, energy and Ball installed:
#   R_LIBS=build/lib Rscript scripts/power-study.R
# Environment variables:
#   VELQOR_POWER_REPS   replicates per cell (default 200)
#   VELQOR_POWER_NULL   null draws, per cell and for the rank null (default 400)
#   VELQOR_POWER_CORES  cells run in parallel in forked processes (default 2)
#   VELQOR_POWER_QUICK  "1": 20 replicates, 100 null draws, results to build/
#   VELQOR_POWER_OUT    the results file (default vignettes/power-study.csv,
#                       which the vignette reads; build/power-study-quick.csv
#                       in quick mode)
#   VELQOR_POWER_RANK_ONLY, VELQOR_POWER_MERGE: see "Two versions" above.
library(Velqor)
options(velqor.progress = FALSE)

env_number <- function(name, default) {
  value <- Sys.getenv(name, "")
  if (nzchar(value)) as.numeric(value) else default
}
quick <- identical(Sys.getenv("VELQOR_POWER_QUICK"), "1")
reps <- as.integer(env_number("VELQOR_POWER_REPS", if (quick) 20 else 200))
null_size <- as.integer(env_number("VELQOR_POWER_NULL", if (quick) 100 else 400))
cores <- as.integer(env_number("VELQOR_POWER_CORES", 2))
rank_only <- Sys.getenv("VELQOR_POWER_RANK_ONLY", "")
merge_file <- Sys.getenv("VELQOR_POWER_MERGE", "")
out_file <- Sys.getenv(
  "VELQOR_POWER_OUT",
  if (nzchar(rank_only)) sprintf("build/power-study-%s.csv", rank_only)
  else if (quick) "build/power-study-quick.csv" else "vignettes/power-study.csv"
)
if (!nzchar(rank_only)) {
  stopifnot(requireNamespace("energy", quietly = TRUE), requireNamespace("Ball", quietly = TRUE))
}
n <- 300L
alpha <- 0.05
if (1 / (1 + null_size) > alpha) {
  warning("with ", null_size, " null draws no p-value reaches ", alpha, ": power is 0")
}
noise_levels <- 1:5
noise_steps <- sqrt(2)^(-2:2) # noise ratio at each level over that at level 3
methods <- if (nzchar(rank_only)) "velqor_rank" else
  c("velqor_rank", "velqor_unit", "velqor_none", "dcor", "ball", "pearson")
# Statistics that do not change when y is reversed, whose null the mirrored
# cell reuses (checked on every replicate).
reversal_free <- c("velqor_unit", "dcor", "ball")

# Each relation draws x and its signal; the noise is added by draw_pair().
uniform_100 <- function(n) runif(n, 0, 100)
relations <- list(
  linear = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = 20 + 0.3 * x)
  },
  `linear, decreasing` = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = 200 - 0.5 * x)
  },
  `U-shape` = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = (x - 50)^2)
  },
  `sine, two periods` = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = 10 + sin(2 * pi * x / 50))
  },
  step = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = 1000 + 50 * (x > 60))
  },
  `W-shape` = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = 4 * ((2 * x / 100 - 1)^2 - 0.5)^2)
  },
  exponential = function(n) {
    x <- runif(n, 0, 10)
    list(x = x, signal = exp(0.6 * x))
  },
  logarithm = function(n) {
    x <- rlnorm(n, meanlog = 10, sdlog = 1)
    list(x = x, signal = log(x))
  },
  circle = function(n) {
    angle <- runif(n, 0, 2 * pi)
    list(x = 50 + 20 * cos(angle), signal = 50 + 20 * sin(angle))
  },
  `changing spread` = function(n) {
    x <- uniform_100(n)
    list(x = x, signal = 500 + (x / 10) * rnorm(n))
  },
  independent = function(n) {
    list(x = uniform_100(n), signal = rnorm(n, 50, 10))
  }
)
mirrored <- setdiff(names(relations), c("circle", "independent"))

# Noise ratio at level 3: hard relations get less noise.
noise_at_3 <- c(linear = 8, `linear, decreasing` = 8, `U-shape` = 4, `sine, two periods` = 2.4,
                step = 6, `W-shape` = 2.4, exponential = 6, logarithm = 6, circle = 0.5,
                `changing spread` = 1, independent = 1)
stopifnot(setequal(names(noise_at_3), names(relations)))

# The standard deviation of each signal, from one large sample.
set.seed(1)
signal_sd <- vapply(relations, function(relation) sd(relation(1e5)$signal), 0)

noise_ratio <- function(relation, level) noise_at_3[[relation]] * noise_steps[[level]]

draw_pair <- function(relation, level, n) {
  draw <- relations[[relation]](n)
  noise_sd <- noise_ratio(relation, level) * signal_sd[[relation]]
  x <- draw$x
  if (relation == "circle") x <- x + rnorm(n, sd = noise_sd)
  list(x = x, y = draw$signal + rnorm(n, sd = noise_sd))
}

empirical_p <- function(observed, null) {
  vapply(observed, function(s) (1 + sum(null >= s)) / (1 + length(null)), 0)
}

scores_one <- function(x, y, transform) {
  unname(velqor_scores(matrix(x), y, transform = transform, threads = 1))
}

# One statistic of each method for a pair (all but "rank", scored in bulk).
statistics <- function(x, y) {
  c(velqor_unit = scores_one(x, y, "unit"), velqor_none = scores_one(x, y, "none"),
    dcor = energy::dcor2d(x, y), ball = unname(Ball::bcor(x, y)))
}

# The rank null: permutations of 1..n scored against 1..n.
set.seed(2)
started <- proc.time()[["elapsed"]]
rank_null <- velqor_scores(replicate(null_size, sample.int(n)), seq_len(n), threads = 1)

run_cell <- function(cell) {
  relation <- cell$relation
  level <- cell$level
  with_mirror <- relation %in% mirrored
  set.seed(1000 + cell$id)
  pairs <- lapply(seq_len(reps), function(r) draw_pair(relation, level, n))
  ties <- vapply(pairs, function(p) anyDuplicated(p$x) > 0 || anyDuplicated(p$y) > 0, TRUE)
  if (any(ties)) stop("ties in ", relation, ": the shared rank null does not apply")

  # Sorted by y (by -y for the mirror), each replicate is a column against 1..n.
  rank_p <- function(sign) {
    by_y <- vapply(pairs, function(p) p$x[order(sign * p$y)], numeric(n))
    empirical_p(velqor_scores(by_y, seq_len(n), threads = 1), rank_null)
  }
  p_values <- list(as_drawn = list(velqor_rank = rank_p(1)))
  if (with_mirror) p_values$mirrored <- list(velqor_rank = rank_p(-1))

  if (length(methods) > 1L) {
    set.seed(500000 + cell$id)
    null <- NULL
    mirrored_none_null <- numeric()
    for (b in seq_len(null_size)) {
      x0 <- draw_pair(relation, level, n)$x
      y0 <- draw_pair(relation, level, n)$y
      null <- rbind(null, statistics(x0, y0))
      if (with_mirror) mirrored_none_null <- c(mirrored_none_null, scores_one(x0, -y0, "none"))
    }
    observed <- t(vapply(pairs, function(p) statistics(p$x, p$y), numeric(4)))
    for (m in colnames(observed)) p_values$as_drawn[[m]] <- empirical_p(observed[, m], null[, m])
    p_values$as_drawn$pearson <- vapply(pairs, function(p) cor.test(p$x, p$y)$p.value, 0)
    if (with_mirror) {
      reversed <- t(vapply(pairs, function(p) statistics(p$x, -p$y), numeric(4)))
      drift <- abs(reversed[, reversal_free] - observed[, reversal_free]) /
        pmax(abs(observed[, reversal_free]), 1e-300)
      if (any(drift > 1e-9)) stop("a statistic taken as reversal-free changed under -y")
      for (m in reversal_free) p_values$mirrored[[m]] <- empirical_p(reversed[, m], null[, m])
      p_values$mirrored$velqor_none <- empirical_p(reversed[, "velqor_none"],
                                                   mirrored_none_null)
      p_values$mirrored$pearson <- vapply(pairs, function(p) cor.test(p$x, -p$y)$p.value, 0)
    }
  }
  do.call(rbind, lapply(names(p_values), function(orientation) {
    data.frame(relation = relation, orientation = orientation, level = level,
               noise = signif(noise_ratio(relation, level), 3), method = methods,
               power = vapply(methods, function(m) mean(p_values[[orientation]][[m]] <= alpha), 0),
               row.names = NULL)
  }))
}

cells <- expand.grid(level = noise_levels, relation = names(relations),
                     stringsAsFactors = FALSE)
cells <- lapply(seq_len(nrow(cells)), function(i) {
  list(id = i, relation = cells$relation[[i]], level = cells$level[[i]])
})
cat(sprintf("%d cells, %d replicates each, %d null draws, n = %d, %d cores%s%s\n",
            length(cells), reps, null_size, n, cores, if (quick) " (quick mode)" else "",
            if (nzchar(rank_only)) paste0(", rank score only as ", rank_only) else ""))
results <- parallel::mclapply(cells, function(cell) {
  result <- run_cell(cell)
  message(sprintf("done: %s, noise level %d", cell$relation, cell$level))
  result
}, mc.cores = cores, mc.preschedule = FALSE)
failed <- vapply(results, inherits, TRUE, what = "try-error")
if (any(failed)) stop(results[[which(failed)[1]]])
results <- do.call(rbind, results)
elapsed <- proc.time()[["elapsed"]] - started
header <- sprintf(
  "# scripts/power-study.R: n = %d, %d replicates per cell, %d null draws, level %g, %s",
  n, reps, null_size, alpha, R.version.string
)

if (nzchar(rank_only)) {
  results$method <- rank_only
} else if (nzchar(merge_file)) {
  if (!identical(readLines(merge_file, n = 1L), header)) {
    stop(merge_file, " was run with other settings: ", readLines(merge_file, n = 1L))
  }
  merged <- read.csv(merge_file, comment.char = "#", stringsAsFactors = FALSE)
  methods <- c(methods[1L], unique(merged$method), methods[-1L])
  results <- rbind(results, merged[names(results)])
}

results$relation <- factor(results$relation, levels = names(relations))
results$method <- factor(results$method, levels = unique(c(methods, unique(results$method))))
results$orientation <- factor(results$orientation, levels = c("as_drawn", "mirrored"))
cat(sprintf(
  "\nPower at the %g level (n = %d, %d replicates per cell, %d null draws; %.0f s)\n",
  alpha, n, reps, null_size, elapsed
))
for (relation in names(relations)) {
  for (orientation in levels(results$orientation)) {
    part <- results[results$relation == relation & results$orientation == orientation, ]
    if (nrow(part) == 0L) next
    cat(sprintf("\n%s%s\n", relation, if (orientation == "mirrored") ", mirrored (-y)" else ""))
    print(round(xtabs(power ~ noise + method, data = droplevels(part)), 2))
  }
}
cat("(noise: its standard deviation over that of the signal)\n")
dependent <- droplevels(results[results$relation != "independent", ])
both_ways <- droplevels(dependent[dependent$relation %in% mirrored, ])
cat("\nMean power over the noise levels, as drawn and mirrored\n")
print(round(xtabs(power ~ relation + method + orientation, data = both_ways) /
              length(noise_levels), 2))
cat("\nMean power over the relations with a mirror, as drawn and mirrored\n")
print(round(tapply(both_ways$power, list(both_ways$method, both_ways$orientation), mean), 3))
cat("\nMean power over all dependent relations and their mirrors, by noise level\n")
print(round(tapply(dependent$power, list(dependent$level, dependent$method), mean), 3))
cat("\nMean power over all dependent relations and their mirrors\n")
print(round(tapply(dependent$power, dependent$method, mean), 3))

dir.create(dirname(out_file), showWarnings = FALSE, recursive = TRUE)
writeLines(header, out_file)
suppressWarnings(write.table(results, out_file, sep = ",", row.names = FALSE, append = TRUE))
cat(sprintf("\nResults written to %s\n", out_file))
