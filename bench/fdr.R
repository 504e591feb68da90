# False discoveries and true discoveries of velqor_screen(fdr = 0.1) over
# screens of mixed-type columns with planted signals: continuous, binary,
# genotype, Poisson, sparse and zero-inflated counts, Likert and rounded
# columns side by side, the first `planted` of them (of every type) driving
# y linearly. The false discovery proportion should average at most 0.1.
#
#   R_LIBS=build/lib Rscript bench/fdr.R
#
# Environment: VELQOR_BENCH_SETS (screens, default 20), VELQOR_BENCH_N (rows,
# default 500), VELQOR_BENCH_P (columns, default 2000), VELQOR_BENCH_PLANTED
# (default 20), VELQOR_BENCH_EFFECT (coefficient of each standardized planted
# column, default 1), VELQOR_BENCH_TRANSFORM (default "rank"),
# VELQOR_THREADS (default 1).

library(Velqor)
options(velqor.progress = FALSE)
setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) value else default
}
sets <- as.integer(setting("VELQOR_BENCH_SETS", "20"))
n <- as.integer(setting("VELQOR_BENCH_N", "500"))
p <- as.integer(setting("VELQOR_BENCH_P", "2000"))
planted <- as.integer(setting("VELQOR_BENCH_PLANTED", "20"))
effect <- as.numeric(setting("VELQOR_BENCH_EFFECT", "1"))
transform <- setting("VELQOR_BENCH_TRANSFORM", "rank")
threads <- as.integer(setting("VELQOR_THREADS", "1"))

# Each column draws its own parameter where the type has one.
column_types <- list(
  continuous = function(n, p) stats::rnorm(n * p),
  binary = function(n, p) stats::rbinom(n * p, 1, rep(stats::runif(p, 0.05, 0.5), each = n)),
  genotype = function(n, p) stats::rbinom(n * p, 2, rep(stats::runif(p, 0.05, 0.5), each = n)),
  poisson3 = function(n, p) stats::rpois(n * p, 3),
  poisson05 = function(n, p) stats::rpois(n * p, 0.5),
  counts = function(n, p) stats::rnbinom(n * p, mu = 2, size = 0.3),
  likert = function(n, p) sample.int(5, n * p, replace = TRUE, prob = c(1, 2, 4, 2, 1)),
  rounded = function(n, p) round(stats::rnorm(n * p), 1)
)

proportions <- found <- kept <- times <- numeric(sets)
sources <- list()
for (set in seq_len(sets)) {
  set.seed(100 + set)
  types <- rep(names(column_types), length.out = p)
  X <- matrix(0, n, p, dimnames = list(NULL, paste0(types, "_", seq_len(p))))
  for (type in unique(types)) {
    X[, types == type] <- column_types[[type]](n, sum(types == type))
  }
  z <- scale(X[, seq_len(planted)])
  z[is.na(z)] <- 0
  y <- drop(z %*% rep(effect, planted)) + stats::rnorm(n)
  times[[set]] <- system.time(
    screen <- velqor_screen(X, y, n_perm = 999, seed = set, fdr = 0.1, transform = transform,
                            threads = threads)
  )[["elapsed"]]
  chosen <- which(screen$q_values <= 0.1)
  kept[[set]] <- length(chosen)
  found[[set]] <- sum(chosen <= planted)
  proportions[[set]] <- if (length(chosen) == 0L) 0 else mean(chosen > planted)
  sources[[set]] <- screen$p_sources
}
counts <- table(unlist(sources)) / sets
cat(sprintf("%d screens of %d columns at n = %d, %d planted (effect %g), fdr = 0.1, transform \"%s\", %d thread(s)\n",
            sets, p, n, planted, effect, transform, threads))
cat(sprintf("false discovery proportion: mean %.3f (standard error %.3f; max %.3f)\n",
            mean(proportions), stats::sd(proportions) / sqrt(sets), max(proportions)))
cat(sprintf("true discoveries: mean %.2f of %d; kept %.2f on average\n", mean(found), planted,
            mean(kept)))
cat(sprintf("time per screen: mean %.2f s\n", mean(times)))
cat(sprintf("p-values by source per screen: %s\n",
            paste(names(counts), format(as.vector(counts)), collapse = ", ")))
