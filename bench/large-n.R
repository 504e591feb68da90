# Large n: the score estimated on random anchors against the exact one.
#
#   R_LIBS=build/lib Rscript bench/large-n.R [--part=speed,peers,coverage,ranking]
#     [--cores=K] [--reps=R]
#
# speed:    100 tie-free columns at n = 100,000 on 1 and 2 threads (default
#           anchors), with the standard errors and the peak memory.
# peers:    seconds per column at n = 100,000: ours, XICOR, energy::dcor2d and
#           Spearman, in one run.
# coverage: at n = 5,000, 10,000 and 20,000, 100 columns of six relations at
#           several strengths: the share whose exact score lies within two
#           stated standard errors of the estimate.
# ranking:  10 planted signals among 1,000 noise columns at n = 5,000 (or
#           --ranking-n=5000,10000,20000): how often all 10 are in the top
#           d, estimated and exact.
# null:     null screens of 2,000 columns at n = 20,000 (tie-free, and
#           genotypes 0/1/2), 200 anchors: the shares of p-values at or
#           below 0.05, 0.01 and 0.001.
# permutation: at n = 6,000, a tie-free, a genotype and a five-level column
#           near p = 0.05: the screen's p-value against 20,000 permutations
#           of the estimate itself on the same anchors; and the p-values of
#           those columns alone, among 40 others, on 1 and 4 threads and as a
#           SummarizedExperiment, which must be identical.
# power:    at n = 2,000 and 5,000, six relations at a strength where the
#           exact score finds them about half the time: the share of
#           p <= 0.05, estimated (200 anchors) and exact.
source("bench/bench-common.R")
suppressPackageStartupMessages(library(Velqor))
parts <- strsplit(option("part", "speed,peers,coverage,ranking,null,permutation,power"),
                  ",")[[1L]]
cores <- as.integer(option("cores", usable_cores()))
reps <- as.integer(option("reps", 5))
options(velqor.progress = FALSE)

# The process's resident memory now (VmRSS) or at its peak (VmHWM), in MB.
rss_mb <- function(field = "VmHWM") {
  status <- readLines("/proc/self/status")
  as.numeric(sub("[^0-9]*([0-9]+).*", "\\1", grep(paste0("^", field), status, value = TRUE))) /
    1024
}
peak_rss_mb <- function() rss_mb("VmHWM")
# Resets the peak to the memory in use now (Linux: writing 5 to clear_refs).
reset_peak <- function() {
  invisible(tryCatch(writeLines("5", "/proc/self/clear_refs"), error = function(e) NULL))
}

relations <- list(
  linear = function(x) x, quadratic = function(x) x^2, sine = function(x) sin(3 * x),
  step = function(x) as.double(x > 0.3), abs = function(x) abs(x),
  scale = function(x) 0
)
# Strengths at which the exact score finds each relation about half the
# time at n = 2,000 (scaled by sqrt(2000 / n) elsewhere).
strengths <- c(linear = 0.02, quadratic = 0.022, sine = 0.05, step = 0.035, abs = 0.037,
               scale = 0.035)

if ("speed" %in% parts) {
  n <- 1e5
  set.seed(1)
  y <- rnorm(n)
  X <- sapply(1:100, function(j) {
    kind <- relations[[1L + (j - 1L) %% 5]]
    kind(y) * (j %% 3) / 3 + rnorm(n)
  })
  for (threads in c(1L, 2L)) {
    gc()
    reset_peak()
    before <- rss_mb("VmRSS")
    seconds <- system.time(s <- suppressMessages(velqor_scores(X, y, threads = threads)))[["elapsed"]]
    se <- attr(s, "std_error")
    cat(sprintf("speed: 100 columns at n = 100,000, %d thread%s: %.1f s (%.2f s a column); anchors %d; median standard error %.2g (%.1f%% of the median score); memory beyond what was in use before (X: %.0f MB): peak %.0f MB\n",
                threads, if (threads == 1) "" else "s", seconds, seconds / 100 * threads,
                attr(s, "anchors"), stats::median(se), 100 * stats::median(se / s),
                8 * length(X) / 2^20, peak_rss_mb() - before))
  }
}

if ("peers" %in% parts) {
  n <- 1e5
  set.seed(2)
  x <- rnorm(n); y <- x^2 + rnorm(n)
  X <- cbind(x, rnorm(n))
  ours <- system.time(suppressMessages(velqor_scores(X, y, threads = 1)))[["elapsed"]] / 2
  cat(sprintf("peers at n = 100,000, seconds per column (one thread): Velqor (200 anchors) %.2f", ours))
  if (requireNamespace("XICOR", quietly = TRUE)) {
    cat(sprintf(", XICOR %.3f", system.time(XICOR::xicor(x, y))[["elapsed"]]))
  } else cat(", XICOR not installed")
  if (requireNamespace("energy", quietly = TRUE)) {
    cat(sprintf(", energy::dcor2d %.2f", system.time(energy::dcor2d(x, y))[["elapsed"]]))
  }
  cat(sprintf(", Spearman %.3f\n", system.time(stats::cor(x, y, method = "spearman"))[["elapsed"]]))
}

# 100 columns of six relations (and noise) at strengths from none to strong,
# each against the same y.
mixed_screen <- function(n, columns, seed) {
  set.seed(seed)
  y <- rnorm(n)
  X <- sapply(seq_len(columns), function(j) {
    kind <- relations[[1L + (j - 1L) %% length(relations)]]
    strength <- (j %% 5) / 4
    if (identical(kind, relations$scale)) rnorm(n) * (1 + strength * abs(y)) else
      strength * kind(y) + rnorm(n)
  })
  list(X = X, y = y)
}

if ("coverage" %in% parts) {
  for (n in c(5000, 10000, 20000)) {
    inside <- NULL
    for (r in seq_len(max(1, reps %/% 2))) {
      data <- mixed_screen(n, 100, 100 + r)
      exact <- velqor_scores(data$X, data$y, anchors = Inf, threads = cores)
      for (seed in 1:4) {
        estimate <- velqor_scores(data$X, data$y, threads = cores, seed = seed, anchors = 200)
        se <- attr(estimate, "std_error")
        inside <- c(inside, abs(estimate - exact) <= 2 * se)
      }
    }
    cat(sprintf("coverage at n = %s: %.3f of %d columns within two standard errors (200 anchors)\n",
                format(n, big.mark = ","), mean(inside), length(inside)))
  }
}

if ("ranking" %in% parts) for (n in as.numeric(strsplit(option("ranking-n", "5000"), ",")[[1L]])) {
  d <- 20
  kept <- c(exact = 0, estimated = 0)
  for (r in seq_len(reps)) {
    set.seed(500 + r)

    y <- rnorm(n)
    # Strengths at which the exact score misses one of the ten now and then.
    signal <- sapply(1:10, function(j) {
      kind <- names(strengths)[[1L + (j - 1L) %% 5]]
      2 * sqrt(2000 / n) * strengths[[kind]] * 3 * relations[[kind]](y) + rnorm(n)
    })
    X <- cbind(signal, matrix(rnorm(n * 1000), n))
    exact <- velqor_scores(X, y, anchors = Inf, threads = cores)
    estimate <- velqor_scores(X, y, anchors = 200, threads = cores, seed = r)
    kept <- kept + c(all(rank(-exact)[1:10] <= d), all(rank(-estimate)[1:10] <= d))
  }
  cat(sprintf("ranking at n = %s: all 10 planted in the top %d in %d of %d screens exact, %d estimated (200 anchors)\n",
              format(n, big.mark = ","), d, kept[["exact"]], reps, kept[["estimated"]]))
}

if ("null" %in% parts) {
  n <- 20000
  levels <- c(0.05, 0.01, 0.001)
  for (kind in c("tie-free", "genotype")) {
    p_values <- NULL
    sources <- NULL
    for (r in seq_len(reps)) {
      set.seed(900 + r)
      y <- rnorm(n)
      X <- if (kind == "tie-free") matrix(rnorm(n * 2000), n) else
        matrix(rbinom(n * 2000, 2, 0.3), n)
      screen <- suppressMessages(velqor_screen(X, y, d = 1, n_perm = 999, seed = r,
                                               threads = cores))
      p_values <- c(p_values, screen$p_values)
      sources <- c(sources, screen$p_sources)
    }
    shares <- vapply(levels, function(level) mean(p_values <= level), numeric(1))
    cat(sprintf("null at n = 20,000, %s, %d screens of 2,000 columns (%s): %s\n", kind, reps,
                paste(names(table(sources)), table(sources), collapse = ", "),
                paste(sprintf("share <= %g: %.4f (MC error %.4f)", levels, shares,
                              sqrt(levels * (1 - levels) / length(p_values))), collapse = "; ")))
  }
}

if ("power" %in% parts) {
  for (n in c(2000, 5000)) {
    scale_n <- sqrt(2000 / n)
    found <- matrix(0, 2, length(strengths), dimnames = list(c("exact", "estimated"),
                                                            names(strengths)))
    for (r in seq_len(reps * 25)) {
      set.seed(3000 + r)
      x <- rnorm(n)
      columns <- sapply(names(strengths), function(kind) {
        b <- strengths[[kind]] * scale_n
        if (kind == "scale") rnorm(n) * (1 + 4 * b * abs(x)) else
          b * 3 * relations[[kind]](x) + rnorm(n)
      })
      for (way in c("exact", "estimated")) {
        screen <- suppressMessages(velqor_screen(columns, x, d = 1, n_perm = 999, seed = r,
                                                 threads = cores,
                                                 anchors = if (way == "exact") Inf else 200))
        found[way, ] <- found[way, ] + (screen$p_values[names(strengths)] <= 0.05)
      }
    }
    cat(sprintf("power at n = %s (share of p <= 0.05 over %d data sets):\n", format(n, big.mark = ","),
                reps * 25))
    print(round(found / (reps * 25), 3))
  }
}

if ("permutation" %in% parts) {
  set.seed(11)
  n <- 6000
  y <- rnorm(n)
  cols <- cbind(tie_free = 0.045 * y^2 + rnorm(n),
                genotype = rbinom(n, 2, plogis(-0.8 + 0.09 * abs(y))),
                likert = pmin(5, pmax(1, round(3 + rnorm(n) + 0.05 * y^2))))
  screen_p <- function(X, ...) {
    velqor_screen(X, y, d = 1, n_perm = 999, seed = 1, anchors = 200, ...)$p_values
  }
  reported <- screen_p(cols, threads = cores)
  permutations <- 20000
  for (j in colnames(cols)) {
    observed <- velqor_scores(cols[, j, drop = FALSE], y, anchors = 200, seed = 1)[[1L]]
    null <- unlist(lapply(1:10, function(b) {
      copies <- sapply(seq_len(permutations / 10), function(i) sample(cols[, j]))
      velqor_scores(copies, y, anchors = 200, seed = 1, threads = cores)
    }))
    p <- (1 + sum(null >= observed)) / (1 + permutations)
    cat(sprintf("permutation at n = 6,000, %s: reported %.3g, %d permutations %.3g (+- %.1g), ratio %.2f\n",
                j, reported[[j]], permutations, p, sqrt(p * (1 - p) / permutations),
                reported[[j]] / p))
  }
  others <- matrix(rnorm(n * 40), n)
  alone <- vapply(colnames(cols), function(j) screen_p(cols[, j, drop = FALSE])[[1L]], 0)
  mixed <- screen_p(cbind(others[, 1:20], cols, others[, 21:40]), threads = 4)[colnames(cols)]
  one <- screen_p(cols, threads = 1)
  same <- c(alone = identical(unname(alone), unname(reported)),
            mixed = identical(unname(mixed), unname(reported)),
            one_thread = identical(unname(one), unname(reported)))
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    experiment <- SummarizedExperiment::SummarizedExperiment(
      assays = list(x = t(cols)), colData = S4Vectors::DataFrame(y = y))
    same[["experiment"]] <- identical(
      unname(velqor_screen(experiment, "y", d = 1, n_perm = 999, seed = 1,
                           anchors = 200)$p_values[colnames(cols)]),
      unname(reported))
  }
  cat("p-values identical alone, among others, on one thread, as an experiment:",
      paste(names(same), same, collapse = ", "), "\n")
}
