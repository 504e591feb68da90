# How much of a score under transform = "none" survives when a column and y
# are on very different scales, and when both are too small to square: the
# figures behind the warnings of check_scales() and check_underflow() in
# R/source-prepare.R.
#
# 1. Scales. The score takes 1 - cos(x - y), and x - y is rounded to the
#    precision of the larger of x and y. The digits of the smaller one left
#    in x - y are log10(spread of the smaller / (eps * size of the larger))
#    (spread: mean absolute deviation; size: mean absolute value). For
#    columns of 10^-k times y's scale (and y of 10^-k times the column's),
#    the package's score is compared with an exact one computed here in
#    O(n^3) from a form without x - y: with S a joint ball, the local term
#    mean_S cos(x - y) - mean_S cos x * mean_S cos y equals
#    cov_S(vers x, vers y) + mean_S(sin x sin y), vers v = 2 sin(v / 2)^2,
#    which keeps every digit at any scale.
# 2. Underflow. A column and y scaled down together to 10^-k, k = 154 ... 162,
#    against the same data at 1e-100.
#
# Run from the package root after `make install`:
#   R_LIBS=build/lib Rscript bench/raw-scale.R
# About three minutes on one core. Environment: VELQOR_SCALE_SIZES (default
# "20,60,150"), VELQOR_SCALE_SEEDS (default 3).

library(Velqor)

env_number <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.numeric(strsplit(value, ",")[[1]]) else default
}
sizes <- env_number("VELQOR_SCALE_SIZES", c(20, 60, 150))
n_seeds <- env_number("VELQOR_SCALE_SEEDS", 3)
eps <- .Machine$double.eps

versine <- function(v) 2 * sin(v / 2)^2

exact_raw_score <- function(x, y) {
  n <- length(x)
  vx <- versine(x)
  vy <- versine(y)
  sines <- sin(x) * sin(y)
  total <- 0
  for (j in seq_len(n)) {
    dx <- abs(x - x[j])
    dy <- abs(y - y[j])
    in_x <- outer(dx, dx, ">=") # [i, k]: observation k in the x-ball of i
    in_y <- outer(dy, dy, ">=")
    joint <- in_x & in_y
    count <- rowSums(joint)
    w <- count / n - (rowSums(in_x) / n) * (rowSums(in_y) / n)
    mean_vx <- (joint %*% vx) / count
    mean_vy <- (joint %*% vy) / count
    kappa <- (joint %*% (vx * vy)) / count - mean_vx * mean_vy + (joint %*% sines) / count
    total <- total + sum(w^2 * kappa)
  }
  total / n^2
}

exact_score <- function(x, y) {
  exact_raw_score(x, y) / sqrt(exact_raw_score(x, x) * exact_raw_score(y, y))
}

package_score <- function(x, y) {
  suppressWarnings(as.vector(velqor_scores(cbind(x), y, transform = "none")))
}

spread <- function(v) mean(abs(v - mean(v)))

relations <- list(
  linear = function(big, n) big + rnorm(n, sd = 0.3),
  sine = function(big, n) sin(2 * big) + rnorm(n, sd = 0.3),
  noise = function(big, n) rnorm(n),
  offset = function(big, n) 5 + rnorm(n)
)

cat("1. Digits of the smaller of x and y left in x - y, and the error of the score\n")
rows <- list()
for (n in sizes) for (seed in seq_len(n_seeds)) for (relation in names(relations)) {
  for (side in c("column smaller", "y smaller")) {
    set.seed(seed * 100 + n)
    big <- runif(n, 0, 3)
    base <- relations[[relation]](big, n)
    for (k in 8:17) {
      small <- 10^-k * base
      pair <- if (side == "column smaller") list(small, big) else list(big, small)
      digits <- log10(spread(small) / (eps * mean(abs(big))))
      error <- abs(package_score(pair[[1]], pair[[2]]) - exact_score(pair[[1]], pair[[2]]))
      rows[[length(rows) + 1L]] <- data.frame(n, relation, side, digits, error)
    }
  }
}
measured <- do.call(rbind, rows)
measured$digits_left <- pmax(-1, pmin(8, floor(measured$digits)))
table <- aggregate(error ~ digits_left, measured, function(e) c(median = median(e), max = max(e)))
table <- data.frame(digits_left = table$digits_left, signif(table$error, 2))
print(table, row.names = FALSE)
cat("(digits_left -1: none; n =", paste(sizes, collapse = ", "), "with", n_seeds,
    "seeds, four relations, either side smaller)\n\n")

cat("2. A column and y both scaled to 10^-k: relative error against 1e-100\n")
rows <- list()
for (seed in 1:4) for (relation in c("linear", "sine")) {
  set.seed(seed)
  n <- 50
  y <- runif(n, 0, 3)
  x <- relations[[relation]](y, n)
  reference <- package_score(1e-100 * x, 1e-100 * y)
  for (k in 154:162) {
    score <- package_score(10^-k * x, 10^-k * y)
    rows[[length(rows) + 1L]] <- data.frame(k, score, error = abs(score - reference) / abs(reference))
  }
}
measured <- do.call(rbind, rows)
print(data.frame(
  scale = sprintf("1e-%d", sort(unique(measured$k))),
  max_relative_error = signif(tapply(measured$error, measured$k, max), 2),
  all_zero = tapply(measured$score == 0, measured$k, all)
), row.names = FALSE)
