# Makes the null table of the default score that ships in R/sysdata.rda.
#
# For x and y without ties, under transform = "rank", normalize = TRUE and
# ridge = 0, the scorer sees two permutations of 1..n, so the null of the
# score depends on n alone. This script scores permutations of 1..n against
# 1..n with the installed package's own scorer:
#   * every permutation for n <= 10 (n! of them, an exact null: every
#     distinct value for n <= 9, quantiles at n = 10);
#   * random permutations for the larger n of the grid, more where a score
#     is cheap.
# Each n's summary goes to its own file in --dir, so a run can stop and
# resume, and a longer run (--budget > 1) replaces only what it redoes.
# --assemble then builds R/sysdata.rda from the files present.
#
# Usage (from the repository root, with the package installed in build/lib):
#   R_LIBS=build/lib nice -n 10 Rscript tools/make-null-table.R [--budget=1]
#       [--n=11,12,...] [--dir=build/null-table] [--redo] [--assemble]
# The shipped table used --budget=1 up to n = 300, and longer runs above
# (--n=500 --budget=15, --n=700,1000,1500 --budget=20, --n=2000 --budget=18):
# about 40 minutes of one core in all (the run lengths and times are in
# null_table$runs).

suppressPackageStartupMessages(library(Velqor))

args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  value <- sub(paste0("^--", name, "=?"), "", hit[[1L]])
  if (value == "") TRUE else value
}
budget <- as.numeric(option("budget", "1"))
out_dir <- option("dir", "build/null-table")
redo <- isTRUE(option("redo", FALSE))
assemble_only <- isTRUE(option("assemble", FALSE))

exact_n <- 3:10
# Random runs: n and the number of permutations at budget 1. A score costs
# about 2.5e-8 * n^2 s on one core (plus some 10 microseconds to draw a
# permutation), so these take some 25 minutes in all.
random_runs <- data.frame(
  n = c(11:20, 25, 30, 40, 50, 70, 100, 150, 200, 300, 500, 700, 1000, 1500, 2000),
  n_perm = c(rep(2e6, 10), 1e6, 1e6, 1e6, 6e5, 3e5, 2e5, 1e5, 6e4, 3e4, 6e3, 3e3, 1.5e3,
             600, 400)
)
if (!identical(option("n", NULL), NULL)) {
  wanted <- as.integer(strsplit(option("n", ""), ",")[[1L]])
  exact_n <- intersect(exact_n, wanted)
  random_runs <- random_runs[random_runs$n %in% wanted, ]
}
random_runs$n_perm <- pmax(200, round(random_runs$n_perm * budget))

settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank",
                 threads = 1L)
score_columns <- function(X, n) {
  Velqor:::column_scores(X, as.double(seq_len(n)), settings, progress = FALSE)
}

# Upper-tail probabilities at which quantiles of n * score are kept: fine
# steps in the body, a twentieth of a decade in the tail.
probability_grid <- sort(unique(c(seq(0.99, 0.5, by = -0.01),
                                  10^seq(log10(0.5), -8, by = -0.05))), decreasing = TRUE)
# A quantile is kept where at least this many permuted scores lie above it.
minimum_exceedances <- 25

# The summary of one n from its scores (all n! of them when exact).
summarise_run <- function(n, scaled, exact, seconds, keep_values = exact) {
  scaled <- sort(scaled)
  count <- length(scaled)
  centred <- scaled - mean(scaled)
  upper <- probability_grid[probability_grid * count >= minimum_exceedances]
  # The score with a share p of the permuted scores at or above it.
  quantiles <- scaled[pmax(1L, pmin(count, ceiling(count * (1 - upper))))]
  run <- list(
    n = n, n_perm = count, exact = exact, seconds = seconds,
    mean = mean(scaled), sd = sqrt(mean(centred^2)),
    skewness = mean(centred^3) / mean(centred^2)^1.5,
    probability = upper, quantile = quantiles,
    top = utils::tail(scaled, 1000L)
  )
  if (keep_values) {
    # Every distinct value with its exact upper-tail probability; values
    # that differ only in the last bits are one value.
    rounded <- signif(scaled, 12)
    distinct <- unique(rounded)
    run$values <- distinct
    run$upper_tail <- (count - match(distinct, rounded) + 1) / count
  }
  run
}

# Every permutation of `values`, one per column: those of the first k - 1
# values with the k-th inserted at each position in turn.
all_permutations <- function(values) {
  perms <- matrix(1L, 1L, 1L)
  for (k in seq_along(values)[-1L]) {
    perms <- do.call(cbind, lapply(seq_len(k), function(position) {
      before <- perms[seq_len(position - 1L), , drop = FALSE]
      after <- perms[seq_len(k - 1L) >= position, , drop = FALSE]
      rbind(before, k, after)
    }))
  }
  matrix(values[perms], nrow(perms))
}

run_exact <- function(n) {
  started <- proc.time()[["elapsed"]]
  # One first value at a time keeps the matrix of permutations small.
  scaled <- unlist(lapply(seq_len(n), function(first) {
    rest <- all_permutations(seq_len(n)[-first])
    n * score_columns(rbind(first, rest) + 0, n)
  }))
  # Up to n = 9 the table keeps every distinct value (46,067 at n = 9; ten
  # times as many at n = 10, which keeps quantiles like the random runs).
  summarise_run(n, scaled, TRUE, proc.time()[["elapsed"]] - started, keep_values = n <= 9)
}

run_random <- function(n, n_perm) {
  started <- proc.time()[["elapsed"]]
  set.seed(n)
  per_chunk <- max(1L, floor(2e6 / n))
  scaled <- numeric(0)
  done <- 0
  while (done < n_perm) {
    size <- min(per_chunk, n_perm - done)
    X <- vapply(seq_len(size), function(b) sample.int(n), integer(n)) + 0
    scaled <- c(scaled, n * score_columns(X, n))
    done <- done + size
  }
  summarise_run(n, scaled, FALSE, proc.time()[["elapsed"]] - started)
}

dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
run_file <- function(n) file.path(out_dir, sprintf("n%05d.rds", n))

if (!assemble_only) {
  for (n in exact_n) {
    if (file.exists(run_file(n)) && !redo) next
    run <- run_exact(n)
    saveRDS(run, run_file(n))
    message(sprintf("n = %d: all %d permutations in %.1f s", n, run$n_perm, run$seconds))
  }
  for (i in seq_len(nrow(random_runs))) {
    n <- random_runs$n[[i]]
    if (file.exists(run_file(n)) && !redo &&
        readRDS(run_file(n))$n_perm >= random_runs$n_perm[[i]]) next
    run <- run_random(n, random_runs$n_perm[[i]])
    saveRDS(run, run_file(n))
    message(sprintf("n = %d: %d permutations in %.1f s", n, run$n_perm, run$seconds))
  }
}

# ---- Assembling the table ----------------------------------------------------

runs <- lapply(sort(list.files(out_dir, "^n[0-9]+\\.rds$", full.names = TRUE)), readRDS)
if (length(runs) == 0L) stop("No runs in ", out_dir)
runs <- runs[order(vapply(runs, `[[`, numeric(1), "n"))]
exact_runs <- Filter(function(run) !is.null(run$values), runs)
random_runs <- Filter(function(run) is.null(run$values), runs)

# Standardized quantiles z = (q - mean) / sd of the runs from n = 10 on, one row per
# n, one column per probability of the grid; NA where a run is too short.
z <- t(vapply(random_runs, function(run) {
  row <- rep(NA_real_, length(probability_grid))
  row[match(run$probability, probability_grid)] <- (run$quantile - run$mean) / run$sd
  row
}, numeric(length(probability_grid))))
inverse_n <- 1 / vapply(random_runs, `[[`, numeric(1), "n")
measured <- !is.na(z)
n_perm_of <- vapply(random_runs, `[[`, numeric(1), "n_perm")

# Runs from n = 500 on with fewer than 20,000 permutations are short, so
# their quantiles, mean and sd are noisy, while from n = 200 on they change
# slowly: the mean and sd almost linearly in 1 / n, the standardized
# quantiles little. There the mean and sd are replaced by a line in 1 / n
# through the runs from n = 200 on, and each standardized quantile by its
# mean over those runs, weighted by their lengths. Longer runs keep their
# own values: the standardized quantiles do drift with n (at n = 500 the
# shape of the runs at 200 and 300 put 1.16 times the nominal share of null
# scores beyond the 1% point).
short <- 1 / inverse_n >= 500 & n_perm_of < 20000
line_base <- 1 / inverse_n >= 200
smooth_far <- function(values, available = !is.na(values), flat = FALSE) {
  base <- line_base & available
  if (sum(base) < 2L) return(values)
  fitted <- if (flat) {
    stats::weighted.mean(values[base], n_perm_of[base])
  } else {
    fit <- stats::lm.wfit(cbind(1, inverse_n[base]), values[base], w = n_perm_of[base])
    fit$coefficients[[1L]] + fit$coefficients[[2L]] * inverse_n
  }
  ifelse(short & available, fitted, values)
}
for (field in c("mean", "sd", "skewness")) {
  smoothed <- smooth_far(vapply(random_runs, `[[`, numeric(1), field),
                         flat = field == "skewness")
  for (row in seq_along(random_runs)) random_runs[[row]][[field]] <- smoothed[[row]]
}
# The quantiles are standardized by the smoothed mean and sd, then smoothed.
z <- t(vapply(random_runs, function(run) {
  row <- rep(NA_real_, length(probability_grid))
  row[match(run$probability, probability_grid)] <- (run$quantile - run$mean) / run$sd
  row
}, numeric(length(probability_grid))))
for (k in seq_along(probability_grid)) {
  z[, k] <- smooth_far(z[, k], measured[, k], flat = TRUE)
}

# Where a run is too short for a quantile, its tail goes on in the shape
# measured at the nearest n (in 1 / n) whose run reaches that deep: each
# step to the next probability of the grid adds the step in z measured
# there. The standardized shape changes slowly with n, and steps borrowed
# from a neighbour stay close where a line in 1 / n, drawn through small n
# only, would not.
for (k in seq_along(probability_grid)[-1L]) {
  have <- which(measured[, k] & measured[, k - 1L])
  missing <- which(is.na(z[, k]) & !is.na(z[, k - 1L]))
  if (length(have) == 0L) break
  for (row in missing) {
    nearest <- have[which.min(abs(inverse_n[have] - inverse_n[[row]]))]
    z[row, k] <- z[row, k - 1L] + z[nearest, k] - z[nearest, k - 1L]
  }
}
# The grid ends where fewer than three runs reach (one run's deepest
# points rest on a few dozen scores).
keep <- colSums(!is.na(z)) == nrow(z) & colSums(measured) >= 3L
z <- z[, keep, drop = FALSE]
grid <- probability_grid[keep]
# Quantiles decrease with the probability; extrapolated values are made
# to as well.
z <- t(apply(z, 1L, cummax))

# The far tail: exponential in the standardized score beyond the deepest
# grid point. The measured tails decay a little more slowly with each decade
# (at n = 10, exact to 3e-7: 1.11, 1.00, 0.94, 0.87 per unit of z from 0.1
# down), so the far tail decays 10% more slowly than the last decade of
# each n, erring towards larger p-values.
last <- length(grid)
decade <- which.min(abs(log10(grid) - (log10(grid[[last]]) + 1)))
tail_rate <- 0.9 * log(grid[[decade]] / grid[[last]]) / (z[, last] - z[, decade])

# Beyond the largest n, the mean and sd of n * score go on along the slope
# in 1 / n of the runs from n = 300 on, and the shape stays that of the
# largest n (it hardly moves there).
far <- vapply(random_runs, `[[`, numeric(1), "n") >= 300
slope_of <- function(field) {
  if (sum(far) < 2L) return(0)
  values <- vapply(random_runs[far], `[[`, numeric(1), field)
  stats::lm.wfit(cbind(1, inverse_n[far]), values, w = n_perm_of[far])$coefficients[[2L]]
}

null_table <- list(
  probability = grid,
  slope = c(mean = slope_of("mean"), sd = slope_of("sd")),
  n = vapply(random_runs, `[[`, numeric(1), "n"),
  mean = vapply(random_runs, `[[`, numeric(1), "mean"),
  sd = vapply(random_runs, `[[`, numeric(1), "sd"),
  skewness = vapply(random_runs, `[[`, numeric(1), "skewness"),
  z = unname(z),
  measured = unname(measured[, keep, drop = FALSE]),
  tail_rate = unname(tail_rate),
  exact = lapply(exact_runs, function(run) {
    list(n = run$n, values = run$values, upper_tail = run$upper_tail, mean = run$mean,
         sd = run$sd, skewness = run$skewness)
  }),
  runs = data.frame(
    n = vapply(runs, `[[`, numeric(1), "n"),
    n_perm = vapply(runs, `[[`, numeric(1), "n_perm"),
    exact = vapply(runs, `[[`, logical(1), "exact"),
    seconds = round(vapply(runs, `[[`, numeric(1), "seconds"), 1)
  ),
  made = format(Sys.Date())
)
names(null_table$exact) <- vapply(exact_runs, function(run) as.character(run$n), "")

# Every other object of R/sysdata.rda stays as it is. The null model of tied
# patterns is fitted relative to this table: after a new table, run
# tools/make-null-model.R --assemble again.
objects <- new.env()
if (file.exists("R/sysdata.rda")) load("R/sysdata.rda", envir = objects)
assign("null_table", null_table, envir = objects)
save(list = sort(ls(objects)), envir = objects, file = "R/sysdata.rda", compress = "xz",
     version = 2)
message(sprintf("R/sysdata.rda: %d exact and %d random runs, %.0f s of scoring, %d bytes",
                length(exact_runs), length(random_runs), sum(null_table$runs$seconds),
                file.size("R/sysdata.rda")))
