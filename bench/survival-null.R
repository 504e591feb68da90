# Calibration of screens against a right-censored survival response: null
# screens of tie-free columns independent of (time, status), exponential
# event times independently censored (exponential censoring times at the
# rate that censors the share asked), each screen with fresh data and its
# own seed. Printed per p-value method: the share of p-values at or below
# 0.05, 0.01 and 0.001 with its Monte Carlo error, from the spread between
# screens (the columns of one screen share y and, when permuted, their
# permutations, so they are not independent); the binomial error of as many
# independent p-values beside it; where the p-values came from; and the
# tie pattern of the log-rank scores (distinct values, largest tie group).
# Targets: [0.045, 0.055] at 0.05, at most 0.0014 at 0.001. --x=binary or
# --x=genotype screens tied columns (0/1 with P(1) = 0.3; 0, 1, 2 with allele
# frequency 0.3) instead of tie-free ones.
#
# Usage: R_LIBS=build/lib Rscript bench/survival-null.R [--screens=40]
#   [--columns=2000] [--n=200] [--censoring=0.4] [--n_perm=999]
#   [--p_methods=auto,permutation] [--x=continuous] [--threads=2] [--seed=1]

suppressPackageStartupMessages({
  library(Velqor)
  library(survival)
})
source("bench/bench-common.R")
screens <- as.integer(option("screens", "40"))
columns <- as.integer(option("columns", "2000"))
n <- as.integer(option("n", "200"))
censoring <- as.numeric(option("censoring", "0.4"))
n_perm <- as.integer(option("n_perm", "999"))
p_methods <- strsplit(option("p_methods", "auto,permutation"), ",")[[1L]]
threads <- as.integer(option("threads", "2"))
seed <- as.integer(option("seed", "1"))
x_type <- option("x", "continuous")
draw_x <- switch(x_type,
  continuous = function(count) stats::runif(count),
  binary = function(count) stats::rbinom(count, 1, 0.3),
  genotype = function(count) stats::rbinom(count, 2, 0.3),
  stop("--x must be continuous, binary or genotype")
)
levels <- c(0.05, 0.01, 0.001)
# Event times Exp(1), censoring times Exp(rate): P(censored) = rate / (1 + rate).
rate <- censoring / (1 - censoring)

cat(sprintf(
  "Null screens against Surv(time, status): %d screens of %d %s columns, n = %d, %.0f%% censoring expected, n_perm = %d, %d threads\n\n",
  screens, columns, if (x_type == "continuous") "tie-free" else x_type, n, 100 * censoring, n_perm, threads
))
for (p_method in p_methods) {
  shares <- matrix(NA_real_, screens, length(levels))
  sources <- integer()
  censored <- distinct <- largest <- numeric(screens)
  started <- proc.time()[["elapsed"]]
  for (s in seq_len(screens)) {
    set.seed(seed * 100000 + s)
    event <- rexp(n)
    censor <- rexp(n, rate)
    response <- Surv(pmin(event, censor), as.numeric(event <= censor))
    X <- matrix(draw_x(n * columns), n, columns)
    screen <- velqor_screen(X, response, d = 1, n_perm = n_perm, p_method = p_method,
                            seed = s, threads = threads)
    shares[s, ] <- vapply(levels, function(level) mean(screen$p_values <= level), numeric(1))
    counted <- table(screen$p_sources)
    for (source in names(counted)) {
      sources[[source]] <- (if (is.na(sources[source])) 0L else sources[[source]]) +
        as.integer(counted[[source]])
    }
    censored[s] <- mean(response[, "status"] == 0)
    scores <- Velqor:::as_response(response, NULL, NULL)
    distinct[s] <- length(unique(scores))
    largest[s] <- max(table(scores))
  }
  elapsed <- proc.time()[["elapsed"]] - started
  cat(sprintf("p_method = \"%s\" (p-values from: %s), %.1f s\n", p_method,
              paste(sprintf("%s %d", names(sources), sources), collapse = ", "), elapsed))
  cat(sprintf("  censored: %.1f%% on average; log-rank scores: %.0f distinct values of %d on average, largest tie group %.0f (max %d)\n",
              100 * mean(censored), mean(distinct), n, mean(largest), max(largest)))
  total <- screens * columns
  for (k in seq_along(levels)) {
    share <- mean(shares[, k])
    between <- stats::sd(shares[, k]) / sqrt(screens)
    binomial <- sqrt(levels[[k]] * (1 - levels[[k]]) / total)
    cat(sprintf("  share of p <= %-5s %.5f  +- %.5f (between screens; binomial %.5f)  [%d of %d]\n",
                format(levels[[k]]), share, between, binomial,
                as.integer(round(share * total)), total))
  }
  cat("\n")
}
