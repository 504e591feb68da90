# The default score (transform = "rank", normalize = TRUE, ridge = 0) of two
# variables with few distinct values, computed from their table of counts
# alone, checked against the package's scorer on random tables.
#
# Under the rank transform the balls and angles of a tied variable depend
# only on its levels' midranks, so the score of x against y is a function of
# their K_x x K_y table: for anchor cell (a, b) and other cell (c, d), the
# joint ball is the block of cells whose x level lies within the distance of
# c from a and whose y level lies within that of d from b, and the pair term
# is weighted by N[a, b] * N[c, d]. This is the route to exact null
# distributions for two heavily tied variables (their null is that of the
# table under fixed margins); the package's compiled form
# (src/core/table_score.cpp) scores a table in about a microsecond and is
# checked against it here too.
#
# Usage: R_LIBS=build/lib Rscript tools/table-score-check.R [--tables=20]

suppressPackageStartupMessages(library(Velqor))
args <- commandArgs(trailingOnly = TRUE)
hit <- grep("^--tables=", args, value = TRUE)
tables <- if (length(hit)) as.integer(sub("^--tables=", "", hit[[1L]])) else 20L

versine <- function(v) 2 * sin(v / 2)^2
cos2_half <- cos(0.5)^2
sin2_half <- sin(0.5)^2

# The rank transform's value 2r - 1 - n of each level, r its average rank.
level_values <- function(counts) {
  ends <- cumsum(counts)
  (ends - counts + ends) - sum(counts)
}

# The cross score of the table N (levels in ascending order of value).
table_cross <- function(N) {
  n <- sum(N)
  vx <- level_values(rowSums(N))
  vy <- level_values(colSums(N))
  # Centred angles: the rank values over 2n, as the scorer takes them.
  ax <- versine(vx / (2 * n))
  ay <- versine(vy / (2 * n))
  rx <- rowSums(N)
  cy <- colSums(N)
  total <- 0
  for (a in seq_len(nrow(N))) for (b in seq_len(ncol(N))) {
    if (N[a, b] == 0) next
    for (c in seq_len(nrow(N))) {
      in_x <- abs(vx - vx[a]) <= abs(vx[c] - vx[a])
      for (d in seq_len(ncol(N))) {
        if (N[c, d] == 0) next
        in_y <- abs(vy - vy[b]) <= abs(vy[d] - vy[b])
        ball <- N[in_x, in_y, drop = FALSE]
        count <- sum(ball)
        mean_x <- sum(ball * ax[in_x]) / count
        mean_y <- sum(t(ball) * ay[in_y]) / count
        mean_joint <- sum(ball * outer(ax[in_x], ay[in_y])) / count
        w <- count / n - (sum(rx[in_x]) / n) * (sum(cy[in_y]) / n)
        kappa <- sin2_half * ((1 - mean_x) - mean_y) + (mean_joint - cos2_half * mean_x * mean_y)
        total <- total + N[a, b] * N[c, d] * w^2 * kappa
      }
    }
  }
  total / n^2
}

# Normalized by the self-scores, each the cross score of a diagonal table.
table_score <- function(N) {
  table_cross(N) / sqrt(table_cross(diag(rowSums(N), nrow(N))) *
                          table_cross(diag(colSums(N), ncol(N))))
}

settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank",
                 threads = 1L)
set.seed(3)
worst <- 0
for (i in seq_len(tables)) {
  n <- sample(20:200, 1L)
  x <- sample.int(sample(2:5, 1L), n, TRUE)
  y <- sample.int(sample(2:4, 1L), n, TRUE)
  N <- unclass(table(factor(x), factor(y)))
  scorer <- Velqor:::column_scores(cbind(x + 0), y + 0, settings, progress = FALSE)
  compiled <- .Call(Velqor:::C_velqor_table_scores, as.integer(rowSums(N)),
                    as.integer(colSums(N)), as.integer(N), 1L)
  worst <- max(worst, abs(table_score(N) / scorer - 1), abs(compiled / scorer - 1))
}
cat(sprintf("%d random tables: largest relative difference of the two table scores from the scorer %.2g\n",
            tables, worst))
