# Power study against classes: how often does each test find, at the 5%
# level, that one numeric variable x differs between K classes?
#
# Methods: the Velqor score against the factor (velqor_screen(), p-values
# with n_perm = 999: for two classes from the shipped null table, for more
# by sequential permutation), the one-way ANOVA F test (oneway.test with
# equal variances), Kruskal-Wallis (kruskal.test) and energy's K-sample
# test of equal distributions (energy::eqdist.etest, R = 199 permutations).
#
# Data: n = 150 observations in K = 2 to 5 classes, balanced or 90/10 (one
# class holds 90% of the observations, the others share the rest). x is
# N(0, 1) in every class but the last, which differs:
# * location: N(delta, 1);
# * scale: N(0, ratio^2);
# * shape: a mixture with the same mean and variance, 0.5 N(-a, s^2) +
#   0.5 N(a, s^2), a^2 + s^2 = 1 (bimodal), which no test of means sees.
# "null" (no class differs) checks that every test keeps its level.
#
#   R_LIBS=build/lib Rscript scripts/classes-power-study.R
#
# Environment: VELQOR_POWER_REPS (replicates per cell, default 200).
library(Velqor)
options(velqor.progress = FALSE)

reps <- as.integer(Sys.getenv("VELQOR_POWER_REPS", "200"))
n <- 150L
alpha <- 0.05
effects <- list(
  null = function(m) rnorm(m),
  location = function(m) rnorm(m, 0.8),
  scale = function(m) rnorm(m, 0, 2),
  shape = function(m) {
    a <- 0.95
    rnorm(m, sample(c(-a, a), m, TRUE), sqrt(1 - a^2))
  }
)

class_sizes <- function(k, balance) {
  if (balance == "balanced") return(as.vector(table(rep_len(seq_len(k), n))))
  big <- round(0.9 * n)
  c(big, as.vector(table(rep_len(seq_len(k - 1L), n - big))))
}

power_cell <- function(family, k, balance, seed) {
  set.seed(seed)
  sizes <- class_sizes(k, balance)
  y <- factor(rep(paste0("c", seq_len(k)), sizes))
  last <- y == levels(y)[[k]]
  X <- matrix(rnorm(n * reps), n, reps)
  X[last, ] <- effects[[family]](sum(last) * reps)
  velqor <- velqor_screen(X, y, n_perm = 999, seed = seed)$p_values
  peers <- vapply(seq_len(reps), function(r) {
    x <- X[, r]
    c(anova = oneway.test(x ~ y, var.equal = TRUE)$p.value,
      kruskal = kruskal.test(x, y)$p.value,
      energy = energy::eqdist.etest(x, sizes = sizes, R = 199)$p.value)
  }, numeric(3))
  power <- c(velqor = mean(velqor <= alpha), rowMeans(peers <= alpha))
  data.frame(family = family, K = k, balance = balance, t(power))
}

started <- proc.time()[["elapsed"]]
cells <- expand.grid(family = names(effects), K = 2:5, balance = c("balanced", "90/10"),
                     stringsAsFactors = FALSE)
rows <- lapply(seq_len(nrow(cells)), function(i) {
  power_cell(cells$family[[i]], cells$K[[i]], cells$balance[[i]], seed = 100 + i)
})
table <- do.call(rbind, rows)
cat(sprintf("Power at the 5%% level, n = %d, %d replicates per cell (%.0f s)\n\n", n, reps,
            proc.time()[["elapsed"]] - started))
print(table, digits = 3, row.names = FALSE)
methods <- c("velqor", "anova", "kruskal", "energy")
cat("\nMean power by family (null: mean level)\n")
means <- aggregate(table[methods], table["family"], mean)
print(means, digits = 3, row.names = FALSE)
alternatives <- table[table$family != "null", ]
overall <- colMeans(alternatives[methods])
cat("\nMean power over the alternatives: ",
    paste(sprintf("%s %.3f", methods, overall), collapse = ", "), "\n", sep = "")
cat("Velqor minus each peer, by family:\n")
for (family in setdiff(names(effects), "null")) {
  at <- means$family == family
  cat(sprintf("  %-8s %s\n", family,
              paste(sprintf("%s %+.3f", methods[-1],
                            means$velqor[at] - unlist(means[at, methods[-1]])),
                    collapse = ", ")))
}
