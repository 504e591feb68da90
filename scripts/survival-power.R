# Power study for survival responses: how often does each screen put the one
# predictor that acts on survival among the top `top` of `p` columns (the
# others independent noise), and how often does its test reject at 5%?
#
# Screens: Velqor against Surv(time, status) (its log-rank scores; default
# settings, the score ranks, the shipped null gives the p-value), the
# univariate Cox score test (computed directly for all columns at once,
# checked against survival::coxph() on the first data set) and Ball's
# survival screening, Ball::bcorsis(method = "survival") (its statistic
# ranks; it gives no p-value).
#
# Families, x ~ U(-1, 1), event times given x:
# * monotone: exponential with hazard exp(beta x) (proportional hazards,
#   where the Cox test is at its best);
# * U-shaped: exponential with hazard exp(beta (3 x^2 - 1)), high at both
#   ends of x, the same mean log hazard;
# * crossing: Weibull with scale 1 and shape exp(beta x): survival curves
#   that cross at t = 1, so that the hazard ratio changes sign over time.
# Censoring: none, or independent exponential censoring at the rate that
# censors 30% or 60% of the observations (found on 200,000 draws).
#
# The table is printed and, with --out, written as CSV (the vignette reads
# vignettes/survival-study.csv).
#
# Usage: R_LIBS=build/lib Rscript scripts/survival-power.R [--reps=500]
#   [--n=100] [--p=100] [--top=5] [--threads=2] [--seed=1] [--out=FILE]

suppressPackageStartupMessages({
  library(Velqor)
  library(survival)
  library(Ball)
})
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  sub(paste0("^--", name, "="), "", hit[[1L]])
}
reps <- as.integer(option("reps", "500"))
n <- as.integer(option("n", "100"))
p <- as.integer(option("p", "100"))
top <- as.integer(option("top", "5"))
threads <- as.integer(option("threads", "2"))
seed <- as.integer(option("seed", "1"))
out <- option("out", "")

families <- list(
  monotone = list(beta = 0.9, time = function(x, beta) rexp(length(x), exp(beta * x))),
  u_shaped = list(beta = 1.0,
                  time = function(x, beta) rexp(length(x), exp(beta * (3 * x^2 - 1)))),
  crossing = list(beta = 1.0,
                  time = function(x, beta) rexp(length(x))^(1 / exp(beta * x)))
)
censoring_levels <- c(0, 0.3, 0.6)

# The exponential censoring rate that censors `share` of the observations.
censoring_rate <- function(family, share) {
  if (share == 0) return(0)
  set.seed(99)
  x <- runif(200000, -1, 1)
  time <- family$time(x, family$beta)
  uniroot(function(rate) mean(rexp(length(time), rate) < time) - share,
          c(1e-4, 100), tol = 1e-4)$root
}

# Two-sided p-values of the Cox score test of every column of X alone
# (continuous times, so Breslow and Efron ties agree).
cox_score_pvalues <- function(X, time, status) {
  order <- order(time)
  X <- X[order, , drop = FALSE]
  status <- status[order]
  at_risk <- rev(seq_along(status))
  sums <- apply(X, 2, function(x) rev(cumsum(rev(x))))
  squares <- apply(X^2, 2, function(x) rev(cumsum(rev(x))))
  events <- status == 1
  means <- sums[events, , drop = FALSE] / at_risk[events]
  score <- colSums(X[events, , drop = FALSE] - means)
  variance <- colSums(squares[events, , drop = FALSE] / at_risk[events] - means^2)
  stats::pchisq(score^2 / variance, 1, lower.tail = FALSE)
}

set.seed(seed)
rows <- list()
started <- proc.time()[["elapsed"]]
checked <- FALSE
for (family_name in names(families)) {
  family <- families[[family_name]]
  for (share in censoring_levels) {
    rate <- censoring_rate(family, share)
    hits <- rejections <- matrix(0, reps, 3, dimnames = list(NULL, c("velqor", "cox", "ball")))
    censored <- numeric(reps)
    for (r in seq_len(reps)) {
      X <- matrix(runif(n * p, -1, 1), n, p)
      event <- family$time(X[, 1], family$beta)
      censor <- if (rate > 0) rexp(n, rate) else rep(Inf, n)
      time <- pmin(event, censor)
      status <- as.numeric(event <= censor)
      censored[[r]] <- mean(status == 0)
      response <- Surv(time, status)
      screen <- velqor_screen(X, response, d = top, n_perm = 999, seed = r, threads = threads)
      cox <- cox_score_pvalues(X, time, status)
      if (!checked) {
        reference <- summary(coxph(response ~ X[, 1]))$sctest[["pvalue"]]
        stopifnot(isTRUE(all.equal(cox[[1]], reference, tolerance = 1e-6)))
        checked <- TRUE
      }
      ball <- suppressMessages(
        bcorsis(x = X, y = cbind(time, status), d = top, method = "survival")
      )$complete.info$statistic
      ranks <- c(
        velqor = rank(-screen$scores, ties.method = "max")[[1]],
        cox = rank(cox, ties.method = "max")[[1]],
        ball = rank(-ball, ties.method = "max")[[1]]
      )
      hits[r, ] <- ranks <= top
      rejections[r, ] <- c(screen$p_values[[1]] <= 0.05, cox[[1]] <= 0.05, NA)
    }
    rows[[length(rows) + 1L]] <- data.frame(
      family = family_name, censoring = share, censored = round(mean(censored), 3),
      velqor_top = mean(hits[, "velqor"]), cox_top = mean(hits[, "cox"]),
      ball_top = mean(hits[, "ball"]),
      velqor_p05 = mean(rejections[, "velqor"]), cox_p05 = mean(rejections[, "cox"])
    )
    cat(sprintf("%s, %.0f%% censored: done (%.0f s)\n", family_name,
                100 * mean(censored), proc.time()[["elapsed"]] - started))
  }
}
table <- do.call(rbind, rows)
cat(sprintf(
  "\nShare of %d data sets (n = %d, p = %d) in which the active predictor ranks in the top %d, and in which its test rejects at 5%% (Monte Carlo error at most %.3f):\n",
  reps, n, p, top, 0.5 / sqrt(reps)
))
print(table, row.names = FALSE, digits = 3)
means <- colMeans(table[c("velqor_top", "cox_top", "ball_top")])
cat(sprintf("\nMean share in the top %d over the families and censoring levels: velqor %.3f, cox %.3f, ball %.3f\n",
            top, means[["velqor_top"]], means[["cox_top"]], means[["ball_top"]]))
if (nzchar(out)) {
  writeLines(sprintf(
    "# scripts/survival-power.R: n = %d, p = %d, top %d, %d replicates per cell, seed %d, %s",
    n, p, top, reps, seed, R.version.string
  ), out)
  suppressWarnings(utils::write.table(table, out, sep = ",", row.names = FALSE, append = TRUE))
  cat(sprintf("Written to %s\n", out))
}
