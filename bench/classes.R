# Scores and p-values against classes (a factor y).
#
#   R_LIBS=build/lib Rscript bench/classes.R [cost|null]
#
# cost: seconds for velqor_scores() of p columns against a numeric y and
#   against a factor of K = 2, 3, 5 classes, at n = 200 and 1000; the class
#   score costs one scoring per class (one for K = 2).
# null: null screens, columns tie-free and independent of a 3-class y,
#   velqor_screen(n_perm = 999), one screen per seed (balanced and 90/5/5
#   class sizes in turn): the share of p <= 0.05 should lie in
#   [0.045, 0.055] and that of p <= 0.001 be at most 0.0014. The tie-free
#   columns of one screen share one null (and its first 200 permuted scores
#   decide p <= 0.05), so a screen's shares spread by about 0.015: the
#   overall share needs many screens (VELQOR_BENCH_SCREENS=200 gave 0.0495
#   and 0.00085 over 400,000 p-values).
#
# Environment: VELQOR_BENCH_P (columns, default 2000), VELQOR_BENCH_SCREENS
# (null screens, default 10), VELQOR_THREADS (default 1).

library(Velqor)
options(velqor.progress = FALSE)
setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) value else default
}
p <- as.integer(setting("VELQOR_BENCH_P", "2000"))
screens <- as.integer(setting("VELQOR_BENCH_SCREENS", "10"))
threads <- as.integer(setting("VELQOR_THREADS", "1"))
parts <- commandArgs(trailingOnly = TRUE)
if (length(parts) == 0L) parts <- c("cost", "null")

classes_of <- function(n, k, sizes = NULL) {
  labels <- if (is.null(sizes)) rep_len(seq_len(k), n) else rep(seq_len(k), sizes)
  factor(sample(letters[labels]))
}

if ("cost" %in% parts) {
  cat(sprintf("Cost: velqor_scores() of %d columns, %d thread(s), median of 3 runs (s)\n",
              p, threads))
  rows <- list()
  for (n in c(200L, 1000L)) {
    set.seed(n)
    X <- matrix(rnorm(n * p), n, p)
    numeric_y <- rnorm(n)
    time_of <- function(y) {
      median(vapply(1:3, function(i) {
        system.time(velqor_scores(X, y, threads = threads))[["elapsed"]]
      }, numeric(1)))
    }
    base <- time_of(numeric_y)
    for (k in c(2L, 3L, 5L)) {
      seconds <- time_of(classes_of(n, k))
      rows[[length(rows) + 1L]] <- data.frame(n = n, K = k, numeric_s = base,
                                              classes_s = seconds, ratio = seconds / base)
    }
  }
  print(do.call(rbind, rows), digits = 3, row.names = FALSE)
}

if ("null" %in% parts) {
  n <- 200L
  cat(sprintf("\nNull screens: %d x %d tie-free columns, n = %d, 3 classes, n_perm = 999\n",
              screens, p, n))
  all_p <- numeric()
  for (s in seq_len(screens)) {
    set.seed(1000 + s)
    sizes <- if (s %% 2L == 1L) NULL else c(180L, 10L, 10L)
    y <- classes_of(n, 3L, sizes)
    X <- matrix(rnorm(n * p), n, p)
    started <- proc.time()[["elapsed"]]
    screen <- velqor_screen(X, y, n_perm = 999, seed = s, threads = threads)
    all_p <- c(all_p, screen$p_values)
    cat(sprintf("  screen %2d (%s): p <= 0.05 %.4f, p <= 0.001 %.4f, %.1f s\n", s,
                if (is.null(sizes)) "balanced" else "180/10/10",
                mean(screen$p_values <= 0.05), mean(screen$p_values <= 0.001),
                proc.time()[["elapsed"]] - started))
  }
  cat(sprintf("All %d p-values: share p <= 0.05 %.4f (target [0.045, 0.055]), p <= 0.001 %.5f (target <= 0.0014)\n",
              length(all_p), mean(all_p <= 0.05), mean(all_p <= 0.001)))
}
