# Two heavily tied variables (a 0/1 or Likert y against genotype, binary or
# Likert columns) are tested on tables of counts drawn under their margins
# (p_source "count table"). Prints what that costs and how it is
# calibrated:
#
#   R_LIBS=build/lib Rscript bench/count-table.R [part ...]
#
# Parts:
#   unit     what one table costs to draw and to score (apart, and in the
#            route's one call), against one permuted column scored by the
#            engine, by table size and n;
#   cost     velqor_screen(X, y, n_perm = 999) against velqor_scores(X, y)
#            for a case/control y (250/250) and VELQOR_BENCH_COLUMNS
#            genotype columns (default 20000) at n = 500, at VELQOR_THREADS
#            threads (default "1,2"); run it with the library of an older
#            version in R_LIBS for the figures before;
#   calibration  null screens of binary y against genotype, binary and
#            Likert-5 columns at n = 100 and 500 (VELQOR_BENCH_NULLS
#            columns each, default 20000): the share of p <= 0.05, 0.01,
#            0.001 with its Monte Carlo error;
#   law      the core's tables against stats::r2dtable()'s: for four
#            shapes, the share of 10^6 tables of each at or above quantiles
#            of r2dtable()'s scores (ratio core / r2dtable, from 0.5 to 1e-4);
#   tail     for tied x tied patterns, the route's p-value at scores whose
#            reference p-value (from 2 million tables of another seed) is
#            1e-3 and 1e-4, and for one pattern at n = 100 the tables'
#            tail against 10^6 engine permutations of y (VELQOR_BENCH_PERMS).

suppressPackageStartupMessages(library(Velqor))
options(velqor.progress = FALSE)
parts <- commandArgs(trailingOnly = TRUE)
if (length(parts) == 0L) parts <- c("unit", "cost", "law", "calibration", "tail")
threads_list <- as.integer(strsplit(Sys.getenv("VELQOR_THREADS", "1,2"), ",")[[1]])
has_route <- exists("count_table_pvalues", envir = asNamespace("Velqor"))
cat(sprintf("Velqor %s (%s)\n\n", packageVersion("Velqor"),
            if (has_route) "with the table route" else "without the table route"))
settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")

table_of <- function(x, y) unclass(table(x, y))
score_tables <- function(r, c, cells, threads = 1L) {
  .Call(Velqor:::C_velqor_table_scores, as.integer(r), as.integer(c), as.integer(cells), threads)
}
# Tables of margins r by c, drawn by the core (by r2dtable() in versions
# before it drew them): cells, table after table.
has_draws <- exists("C_velqor_draw_tables", envir = asNamespace("Velqor"))
draw_tables <- function(count, r, c, key = "bench") {
  if (!has_draws) return(unlist(r2dtable(count, r, c), use.names = FALSE))
  .Call(Velqor:::C_velqor_draw_tables, as.integer(r), as.integer(c), 1, key, as.integer(count))
}
# Scores of `count` tables drawn under r by c, 100,000 at a time.
drawn_scores <- function(count, r, c, key, threads = 1L) {
  unlist(lapply(seq_len(ceiling(count / 1e5)), function(i) {
    size <- min(1e5, count - (i - 1) * 1e5)
    score_tables(r, c, draw_tables(size, r, c, paste(key, i)), threads)
  }))
}

if ("unit" %in% parts && has_route) {
  cat(sprintf("One table (drawn by %s, scored compiled) against one permuted column (engine):\n",
              if (has_draws) "the core" else "r2dtable"))
  set.seed(1)
  for (n in c(100, 500, 2000)) {
    for (k in list(c(2, 2), c(3, 2), c(5, 2), c(5, 3), c(5, 5), c(8, 4), c(10, 10))) {
      x <- sample.int(k[[1]], n, TRUE)
      y <- sample.int(k[[2]], n, TRUE)
      N <- table_of(x, y)
      r <- rowSums(N)
      cc <- colSums(N)
      m <- round(4e5 / prod(k))
      draw <- system.time(cells <- draw_tables(m, r, cc))[["elapsed"]]
      score <- system.time(score_tables(r, cc, cells))[["elapsed"]]
      # Drawn and scored in one call, as the route does: a score out of
      # reach takes all m tables.
      both <- if (has_draws) {
        system.time(.Call(Velqor:::C_velqor_table_tests, as.integer(k), as.integer(c(r, cc)),
                          "bench", 1, c(0L, 1L), 1e300, c(m, 10, 1e-9, 1e-300), 1L, 0L))[["elapsed"]]
      } else {
        draw + score
      }
      P <- replicate(200, sample(x)) + 0
      engine <- system.time(velqor_scores(P, y, threads = 1))[["elapsed"]]
      cat(sprintf("  n = %4d, %2d x %-2d cells: draw %6.2f us, score %6.2f us, one call %6.2f us; engine %8.1f us (%.0f times)\n",
                  n, k[[1]], k[[2]], 1e6 * draw / m, 1e6 * score / m, 1e6 * both / m,
                  1e6 * engine / 200, (engine / 200) / (both / m)))
    }
  }
  cat("\n")
}

if ("cost" %in% parts) {
  columns <- as.integer(Sys.getenv("VELQOR_BENCH_COLUMNS", "20000"))
  n <- 500
  set.seed(7)
  y <- rep(0:1, each = n / 2)
  frequencies <- runif(columns, 0.05, 0.5)
  X <- vapply(frequencies, function(f) rbinom(n, 2, f), numeric(n))
  for (j in 1:10) X[, j] <- pmin(2, X[, j] + rbinom(n, 1, 0.3 * y))
  for (threads in threads_list) {
    plain <- system.time(velqor_scores(X, y, threads = threads))[["elapsed"]]
    with_p <- system.time(screen <- velqor_screen(X, y, n_perm = 999, seed = 1,
                                                  threads = threads))[["elapsed"]]
    sources <- table(screen$p_sources)
    cat(sprintf("%d genotype columns, case/control 250/250, n = %d, %d thread%s: plain %.2f s, n_perm = 999 %.2f s (%.2f times); sources %s; %s draws in all, planted signals at p <= 0.001: %d of 10\n",
                columns, n, threads, if (threads == 1) "" else "s", plain, with_p, with_p / plain,
                paste(names(sources), sources, sep = " ", collapse = ", "),
                format(sum(screen$p_permutations), big.mark = ","),
                sum(screen$p_values[1:10] <= 0.001)))
  }
  cat("\n")
}

if ("law" %in% parts && has_draws) {
  cat("The core's tables against r2dtable(), 10^6 of each: share at or above r2dtable()'s quantiles, core / r2dtable\n")
  set.seed(17)
  law <- function(name, x, y) {
    N <- table_of(x, y)
    r <- rowSums(N)
    cc <- colSums(N)
    core <- drawn_scores(1e6, r, cc, name, max(threads_list))
    base <- score_tables(r, cc, unlist(r2dtable(1e6, r, cc)), max(threads_list))
    levels <- c(0.5, 1e-1, 1e-2, 1e-3, 1e-4)
    ratios <- vapply(levels, function(a) {
      q <- stats::quantile(base, 1 - a, names = FALSE)
      mean(core >= q * (1 - 1e-9)) / mean(base >= q * (1 - 1e-9))
    }, 0)
    cat(sprintf("  %-34s %s (se at 1e-3 about 0.045, at 1e-4 0.14)\n", name,
                paste(sprintf("%g: %.3f", levels, ratios), collapse = ", ")))
  }
  n <- 300
  law("counts (at most 5) x Likert 4", pmin(rpois(n, 1), 5), sample.int(4, n, TRUE))
  law("Likert 5 x binary 95/5", sample.int(5, n, TRUE), rep(0:1, c(0.95 * n, 0.05 * n)))
  law("genotype 0.3 x binary, n = 500", rbinom(500, 2, 0.3), rep(0:1, each = 250))
  law("7 x 4 levels", sample.int(7, n, TRUE), sample.int(4, n, TRUE))
  cat("\n")
}

# The size at `alpha` of the exact test of a binary x with `ones_x` ones
# against a y with `ones_y` (a 2 x 2 table, hypergeometric in one cell):
# a discrete test's p-values take few values, so it is below alpha.
exact_binary_size <- function(n, ones_x, ones_y, alpha) {
  cells <- max(0, ones_x + ones_y - n):min(ones_x, ones_y)
  scores <- vapply(cells, function(k) {
    score_tables(c(n - ones_x, ones_x), c(n - ones_y, ones_y),
                 c(n - ones_x - ones_y + k, ones_x - k, ones_y - k, k))
  }, 0)
  weights <- stats::dhyper(cells, ones_y, n - ones_y, ones_x)
  p <- vapply(scores, function(s) sum(weights[scores >= s * (1 - 1e-9)]), 0)
  sum(weights[p <= alpha])
}

if ("calibration" %in% parts) {
  nulls <- as.integer(Sys.getenv("VELQOR_BENCH_NULLS", "20000"))
  cat(sprintf("Null screens, %d columns each: share of p <= 0.05, 0.01, 0.001 (Monte Carlo se)\n",
              nulls))
  kinds <- list(
    genotype = function(n) rbinom(n, 2, runif(1, 0.05, 0.5)),
    binary = function(n) rbinom(n, 1, runif(1, 0.05, 0.5)),
    `Likert 5` = function(n) sample.int(5, n, TRUE, prob = runif(5, 0.2, 1))
  )
  for (n in c(100, 500)) {
    for (y_share in c(0.5, 0.1)) {
      set.seed(n + 10 * y_share)
      y <- rep(0:1, c(n - n * y_share, n * y_share))
      for (kind in names(kinds)) {
        X <- vapply(seq_len(nulls), function(j) kinds[[kind]](n), numeric(n))
        time <- system.time(screen <- velqor_screen(X, y, n_perm = 999, seed = 11,
                                                    threads = max(threads_list)))[["elapsed"]]
        p <- screen$p_values
        shares <- vapply(c(0.05, 0.01, 0.001), function(a) mean(p <= a), 0)
        errors <- sqrt(c(0.05, 0.01, 0.001) * (1 - c(0.05, 0.01, 0.001)) / nulls)
        sources <- table(screen$p_sources)
        cat(sprintf("  n = %3d, y %2.0f%% ones, %-8s: %.4f (%.4f)  %.4f (%.4f)  %.5f (%.5f)  [%s; %.1f s]\n",
                    n, 100 * y_share, kind, shares[[1]], errors[[1]], shares[[2]], errors[[2]],
                    shares[[3]], errors[[3]], paste(names(sources), sources, collapse = ", "),
                    time))
        if (kind == "binary") {
          ones <- colSums(X)[seq_len(min(nulls, 4000))]
          ones <- ones[ones > 0 & ones < n]
          exact <- vapply(c(0.05, 0.01, 0.001), function(a) {
            mean(vapply(ones, function(k) exact_binary_size(n, k, sum(y), a), 0))
          }, 0)
          cat(sprintf("  %33s the exact test's own size: %.4f  %.4f  %.5f\n", "", exact[[1]],
                      exact[[2]], exact[[3]]))
        }
      }
    }
  }
  cat("\n")
}

if ("tail" %in% parts && has_route) {
  cat("Far tail: route p-value / reference p-value (2e6 tables of another seed)\n")
  # Data with table N: x by rows, y by columns.
  expand <- function(N) {
    cells <- which(N > 0, arr.ind = TRUE)
    counts <- N[N > 0]
    list(x = rep(cells[, 1], counts), y = rep(cells[, 2], counts))
  }
  patterns <- list(
    list(name = "genotype 0.3 x binary 50/50, n = 500", n = 500,
         x = function(n) rbinom(n, 2, 0.3), y = function(n) rep(0:1, each = n / 2)),
    list(name = "rare genotype 0.05 x binary 80/20, n = 500", n = 500,
         x = function(n) rbinom(n, 2, 0.05), y = function(n) rep(0:1, c(0.8 * n, 0.2 * n))),
    list(name = "Likert 5 x binary 95/5, n = 300", n = 300,
         x = function(n) sample.int(5, n, TRUE), y = function(n) rep(0:1, c(0.95 * n, 0.05 * n))),
    list(name = "Likert 5 x genotype 0.4, n = 200", n = 200,
         x = function(n) sample.int(5, n, TRUE), y = function(n) rbinom(n, 2, 0.4)),
    list(name = "binary 70/30 x binary 50/50, n = 100", n = 100,
         x = function(n) rep(0:1, c(0.7 * n, 0.3 * n)), y = function(n) rep(0:1, each = n / 2)),
    list(name = "counts (Poisson 1, at most 5) x Likert 4, n = 300", n = 300,
         x = function(n) pmin(rpois(n, 1), 5), y = function(n) sample.int(4, n, TRUE))
  )
  set.seed(17)
  for (pattern in patterns) {
    n <- pattern$n
    x <- pattern$x(n)
    y <- pattern$y(n)
    N <- table_of(x, y)
    r <- rowSums(N)
    cc <- colSums(N)
    reference <- drawn_scores(2000000L, r, cc, "reference", max(threads_list))
    shown <- character()
    for (level in c(1e-3, 1e-4)) {
      # The reference table whose score is nearest the level's quantile.
      target <- stats::quantile(reference, 1 - level, names = FALSE)
      cells <- matrix(draw_tables(100000, r, cc, paste("candidates", level)), length(r) * length(cc))
      scores <- score_tables(r, cc, cells)
      at <- which.min(abs(scores - target))
      data <- expand(matrix(cells[, at], length(r)))
      truth <- mean(reference >= scores[[at]] * (1 - 1e-9))
      route <- velqor_test(data$x, data$y, seed = 5)
      shown <- c(shown, sprintf("at %.0e: reference %.2e, route %.2e (%s, %d tables), ratio %.2f",
                                level, truth, route$p.value, route$p_source,
                                as.integer(route$parameter), route$p.value / truth))
    }
    cat(sprintf("  %s\n    %s\n", pattern$name, paste(shown, collapse = "\n    ")))
  }
  # A 2 x 2 table is fixed by one cell, hypergeometric under permutation:
  # the exact p-value of every table, against the route's.
  n <- 100
  x <- rep(0:1, c(70, 30))
  y <- rep(0:1, c(50, 50))
  cells <- 0:30
  tables <- lapply(cells, function(k) matrix(c(70 - (50 - k), 50 - k, 30 - k, k), 2))
  ok <- vapply(tables, function(N) all(N >= 0), TRUE)
  tables <- tables[ok]
  cells <- cells[ok]
  scores <- vapply(tables, function(N) score_tables(rowSums(N), colSums(N), N), 0)
  weights <- stats::dhyper(cells, 50, 50, 30)
  exact <- vapply(scores, function(s) sum(weights[scores >= s * (1 - 1e-9)]), 0)
  cat("\n  binary 70/30 x binary 50/50, n = 100, against the exact (hypergeometric) p-value:\n")
  # The score is the same for a table and its mirror image: one of each.
  for (at in which(exact < 2e-2 & exact > 1e-6 & !duplicated(exact))) {
    data <- expand(tables[[at]])
    route <- velqor_test(data$x, data$y, seed = 5)
    cat(sprintf("    exact %.3e, route %.3e (%d tables), ratio %.2f\n", exact[[at]], route$p.value,
                as.integer(route$parameter), route$p.value / exact[[at]]))
  }
  # The reference above rests on the tables' scores being the permuted
  # data's (tests/testthat/test-count-table.R): here the tail of the tables
  # against the engine's scores of 10^6 permutations of y.
  perms <- as.integer(Sys.getenv("VELQOR_BENCH_PERMS", "1000000"))
  n <- 100
  set.seed(19)
  x <- rbinom(n, 2, 0.3)
  y <- rep(0:1, each = n / 2)
  N <- table_of(x, y)
  drawn <- drawn_scores(perms, rowSums(N), colSums(N), "tail")
  chunk <- 20000L
  time <- system.time(engine <- unlist(lapply(seq_len(ceiling(perms / chunk)), function(i) {
    P <- vapply(seq_len(min(chunk, perms - (i - 1L) * chunk)), function(b) y[sample.int(n)],
                numeric(n))
    velqor_scores(P, x + 0, threads = max(threads_list))
  })))[["elapsed"]]
  cat(sprintf("\nGenotype 0.3 x binary 50/50 at n = 100: %s tables against %s engine permutations (%.0f s)\n",
              format(perms, big.mark = ","), format(perms, big.mark = ","), time))
  for (level in c(1e-2, 1e-3, 1e-4, 1e-5)) {
    at <- stats::quantile(engine, 1 - level, names = FALSE)
    p_engine <- mean(engine >= at * (1 - 1e-9))
    p_tables <- mean(drawn >= at * (1 - 1e-9))
    cat(sprintf("  score %.5f: engine permutations %.2e, tables %.2e (ratio %.2f, se of the ratio about %.2f)\n",
                at, p_engine, p_tables, p_tables / p_engine,
                sqrt(2 / (p_engine * perms))))
  }
}
