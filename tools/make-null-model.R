# Makes the null model of the default score for tied columns and responses,
# which ships in R/sysdata.rda (`null_model`) beside the tie-free table.
#
# Under transform = "rank" with normalize = TRUE and ridge = 0 the scorer
# sees only ranks, so the null of n * score depends on n and on the tie
# patterns of x and y alone (the run lengths of their sorted values). This
# script scores random permutations of one variable of a pattern pair
# against the other with the installed package's own scorer, over a grid of
# n and of pattern pairs drawn from the kinds of tied data screens meet
# (binary, genotypes, counts, Likert items, rounded values, tied pairs, one
# huge group), and keeps a compact summary of each cell: the two patterns,
# the moments of n * score and its quantiles at a grid of upper-tail
# probabilities, never the draws. Each cell goes to its own file under
# --dir, so a run can stop and resume (finished cells are skipped);
# --assemble fits the model (R/pvalue-model.R reads it) to the cells present
# and writes it into R/sysdata.rda next to the objects already there.
#
# Usage (from the repository root, with the package installed in build/lib):
#   R_LIBS=build/lib nice -n 10 Rscript tools/make-null-model.R [--cores=N]
#       [--budget=1] [--dir=tools/null-model/cells] [--only=REGEX] [--list]
#       [--assemble] [--ridge=1e-4]
# Every core nproc reports is used unless --cores says otherwise; a cell is
# scored on one core, the cells in parallel. A run without --assemble
# assembles too once its cells are done. The model is fitted to one tied
# variable against a tie-free one; pairs of tied variables follow from it by
# a product rule where one of the two is nearly tie-free (R/pvalue-model.R),
# and the pair cells check that rule. The shipped model: 908 cells, about
# 4.5 core-hours here; the pair cells at n = 50, 200 and 500 about half a
# core-hour more.

suppressPackageStartupMessages(library(Velqor))

# The cores this process may use, as nproc counts them (a CPU affinity mask
# included), else all the machine has.
usable_cores <- function() {
  counted <- suppressWarnings(tryCatch(as.integer(system2("nproc", stdout = TRUE)),
                                       error = function(e) NA_integer_))
  if (length(counted) == 1L && !is.na(counted) && counted > 0L) counted else
    parallel::detectCores()
}
args <- commandArgs(trailingOnly = TRUE)
option <- function(name, default) {
  hit <- grep(paste0("^--", name, "(=|$)"), args, value = TRUE)
  if (length(hit) == 0L) return(default)
  value <- sub(paste0("^--", name, "=?"), "", hit[[1L]])
  if (value == "") TRUE else value
}
cores <- as.integer(option("cores", usable_cores()))
budget <- as.numeric(option("budget", "1"))
cell_dir <- option("dir", "tools/null-model/cells")
only <- option("only", NULL)
assemble_only <- isTRUE(option("assemble", FALSE))
list_only <- isTRUE(option("list", FALSE))

settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank",
                 threads = 1L)

# ---- The grid ----------------------------------------------------------------

# Kinds of tied variables: each draws n values (the cell's seed is set
# before), whose sorted run lengths are the pattern. Random draws, as real
# data are, rather than expected proportions.
rnb <- function(n, size, mu) stats::rnbinom(n, size = size, mu = mu)
kinds <- list(
  bin50 = function(n) stats::rbinom(n, 1, 0.5),
  bin30 = function(n) stats::rbinom(n, 1, 0.3),
  bin15 = function(n) stats::rbinom(n, 1, 0.15),
  bin08 = function(n) stats::rbinom(n, 1, 0.08),
  bin04 = function(n) stats::rbinom(n, 1, 0.04),
  bin02 = function(n) stats::rbinom(n, 1, 0.02),
  geno50 = function(n) stats::rbinom(n, 2, 0.5),
  geno30 = function(n) stats::rbinom(n, 2, 0.3),
  geno15 = function(n) stats::rbinom(n, 2, 0.15),
  geno08 = function(n) stats::rbinom(n, 2, 0.08),
  geno03 = function(n) stats::rbinom(n, 2, 0.03),
  pois005 = function(n) stats::rpois(n, 0.05),
  pois02 = function(n) stats::rpois(n, 0.2),
  pois05 = function(n) stats::rpois(n, 0.5),
  pois1 = function(n) stats::rpois(n, 1),
  pois2 = function(n) stats::rpois(n, 2),
  pois5 = function(n) stats::rpois(n, 5),
  pois20 = function(n) stats::rpois(n, 20),
  nb50 = function(n) rnb(n, 0.5, 1.5),
  nb70 = function(n) rnb(n, 0.5, 0.52),
  nb83 = function(n) rnb(n, 0.2, 0.3),
  nb85 = function(n) rnb(n, 0.1, 0.4),
  nb96 = function(n) rnb(n, 0.1, 0.05),
  lik3 = function(n) sample.int(3, n, TRUE, c(1, 2, 1)),
  lik4 = function(n) sample.int(4, n, TRUE),
  lik5 = function(n) sample.int(5, n, TRUE, c(1, 2, 4, 2, 1)),
  lik5s = function(n) sample.int(5, n, TRUE, c(8, 4, 2, 1, 1)),
  lik7 = function(n) sample.int(7, n, TRUE),
  lik10 = function(n) sample.int(10, n, TRUE, 10:1),
  round0 = function(n) round(2 * stats::rnorm(n)),
  round1 = function(n) round(stats::rnorm(n), 1),
  round2 = function(n) round(stats::rnorm(n), 2),
  pairs3 = function(n) tied_groups(n, c(2, 2, 2)),
  pairs10 = function(n) tied_groups(n, rep(2, 10)),
  triples3 = function(n) tied_groups(n, c(3, 3, 3)),
  huge30 = function(n) huge_group(n, 0.3),
  huge60 = function(n) huge_group(n, 0.6),
  huge90 = function(n) huge_group(n, 0.9),
  huge97 = function(n) huge_group(n, 0.97)
)
# Continuous values with a few tie groups of the given sizes.
tied_groups <- function(n, sizes) {
  values <- stats::rnorm(n)
  sizes <- sizes[cumsum(sizes) <= n]
  start <- 1L
  for (size in sizes) {
    values[start:(start + size - 1L)] <- values[[start]]
    start <- start + size
  }
  values
}
# Continuous values with one group of a share of them at one value.
huge_group <- function(n, share) {
  values <- stats::rnorm(n)
  values[seq_len(round(share * n))] <- 0
  values
}

# Tied x against a continuous y at every n of the grid, and pairs of tied
# variables (each kind of x against a few kinds of y, rotated so that every
# kind meets several others). Draws per cell fall with the cost of a score
# (about 2.5e-8 n^2 s tie-free, up to twice that tied).
grid_n <- c(20, 30, 50, 100, 200, 500)
draws <- c(`20` = 2e5, `30` = 2e5, `50` = 2e5, `100` = 1e5, `200` = 2e4, `500` = 6e3)
y_kinds <- c("bin50", "bin15", "geno30", "pois05", "pois5", "nb70", "lik5", "lik3", "round1",
             "huge60", "pairs3", "nb96")
cells <- list()
add_cell <- function(n, x, y) {
  cells[[length(cells) + 1L]] <<- data.frame(
    n = n, x = x, y = y, draws = round(draws[[as.character(n)]] * budget),
    name = sprintf("n%04d-%s-%s", n, x, y)
  )
}
# In the order the cells are most useful: tied x against continuous y at
# the middle of the grid first.
for (n in c(100, 200, 50)) for (x in names(kinds)) add_cell(n, x, "free")
pair_y <- function(i) y_kinds[(c(0, 6) + i) %% length(y_kinds) + 1L]
for (n in c(100, 50, 200)) {
  for (i in seq_along(kinds)) for (y in pair_y(i)) add_cell(n, names(kinds)[[i]], y)
}
for (n in c(20, 30, 500)) for (x in names(kinds)) add_cell(n, x, "free")
for (n in c(30, 20)) {
  for (i in seq_along(kinds)) for (y in pair_y(i)) add_cell(n, names(kinds)[[i]], y)
}
for (i in seq_along(kinds)) add_cell(500, names(kinds)[[i]], pair_y(i)[[1L]])
# Long runs at n = 50, where scores are cheap, for the far tail of the
# shapes (quantiles down to about 2.5e-5).
for (x in names(kinds)) {
  add_cell(50, x, "free")
  cells[[length(cells)]]$draws <- round(1e6 * budget)
  cells[[length(cells)]]$name <- sprintf("n0050-%s-free-long", x)
}
# And at n = 100, for how the far tail moves with n (to about 5e-5).
for (x in c("bin08", "bin15", "bin50", "geno08", "geno15", "geno30", "pois05", "pois2", "nb70",
            "nb85", "lik3", "lik5", "lik10", "round1", "huge60", "pairs10")) {
  add_cell(100, x, "free")
  cells[[length(cells)]]$draws <- round(5e5 * budget)
  cells[[length(cells)]]$name <- sprintf("n0100-%s-free-long", x)
}
# Pairs of tied variables at n = 100, every pair of a set of kinds.
pair_kinds <- c("bin30", "bin15", "geno50", "geno30", "geno15", "pois05", "pois2", "pois5",
                "nb70", "nb85", "lik3", "lik4", "lik5", "lik5s", "lik7", "lik10", "round0",
                "round1", "huge30", "huge60")
for (i in seq_along(pair_kinds)) for (j in seq_len(i)) {
  add_cell(100, pair_kinds[[i]], pair_kinds[[j]])
  cells[[length(cells)]]$draws <- round(5e4 * budget)
  cells[[length(cells)]]$name <- sprintf("n0100-%s-%s-pair", pair_kinds[[i]], pair_kinds[[j]])
}
# And at n = 50, 200 and 500, for how pairs move with n (every pair at 50
# and 200, the pairs of a smaller set at 500, where scores cost most).
pair_draws <- c(`50` = 5e4, `200` = 2e4, `500` = 5e3)
for (n in c(50, 200, 500)) {
  kinds_n <- if (n == 500) c("bin30", "bin15", "geno30", "geno15", "pois05", "pois2", "nb70",
                             "lik3", "lik5", "lik10", "round1", "huge60") else pair_kinds
  for (i in seq_along(kinds_n)) for (j in seq_len(i)) {
    add_cell(n, kinds_n[[i]], kinds_n[[j]])
    cells[[length(cells)]]$draws <- round(pair_draws[[as.character(n)]] * budget)
    cells[[length(cells)]]$name <- sprintf("n%04d-%s-%s-pair", n, kinds_n[[i]], kinds_n[[j]])
  }
}
cells <- do.call(rbind, cells)
if (!is.null(only)) cells <- cells[grepl(only, cells$name), ]

# ---- One cell ----------------------------------------------------------------

# Upper-tail probabilities at which quantiles of n * score are kept (as the
# tie-free table's), where at least minimum_exceedances draws lie above.
probability_grid <- sort(unique(c(seq(0.99, 0.5, by = -0.01),
                                  10^seq(log10(0.5), -8, by = -0.05))), decreasing = TRUE)
minimum_exceedances <- 25

cell_seed <- function(name) {
  sum(utf8ToInt(name) * seq_along(utf8ToInt(name))) %% 100000L + 1L
}

variable_of <- function(kind, n) {
  if (kind == "free") return(as.double(seq_len(n)))
  as.double(kinds[[kind]](n))
}

run_cell <- function(cell) {
  started <- proc.time()[["elapsed"]]
  n <- cell$n
  set.seed(cell_seed(cell$name))
  x <- variable_of(cell$x, n)
  y <- variable_of(cell$y, n)
  x_runs <- rle(sort(x))$lengths
  y_runs <- rle(sort(y))$lengths
  summary <- list(name = cell$name, n = n, x = cell$x, y = cell$y, x_runs = x_runs,
                  y_runs = y_runs)
  if (length(x_runs) < 2L || length(y_runs) < 2L) {
    return(c(summary, list(degenerate = TRUE, draws = 0)))
  }
  per_chunk <- max(1L, floor(2e6 / n))
  scaled <- numeric(0)
  while (length(scaled) < cell$draws) {
    size <- min(per_chunk, cell$draws - length(scaled))
    X <- matrix(x[vapply(seq_len(size), function(b) sample.int(n), integer(n))], n)
    scaled <- c(scaled, n * Velqor:::column_scores(X, y, settings, progress = FALSE))
  }
  scaled <- sort(scaled)
  count <- length(scaled)
  centred <- scaled - mean(scaled)
  upper <- probability_grid[probability_grid * count >= minimum_exceedances]
  rounded <- signif(scaled, 10)
  c(summary, list(
    degenerate = FALSE, draws = count, seconds = proc.time()[["elapsed"]] - started,
    mean = mean(scaled), sd = sqrt(mean(centred^2)),
    skewness = mean(centred^3) / mean(centred^2)^1.5,
    kurtosis = mean(centred^4) / mean(centred^2)^2,
    distinct = length(unique(rounded)),
    # The largest share of draws at one value: how discrete the null is.
    largest_atom = max(tabulate(match(rounded, unique(rounded)))) / count,
    probability = upper,
    quantile = scaled[pmax(1L, pmin(count, ceiling(count * (1 - upper))))],
    # The share of draws at or above each kept quantile (above it when
    # draws tie there).
    tail_share = (count - findInterval(scaled[pmax(1L, pmin(count, ceiling(count * (1 - upper))))] *
                                         (1 - 1e-9), scaled)) / count
  ))
}

cell_file <- function(name) file.path(cell_dir, paste0(name, ".rds"))

if (list_only) {
  done <- file.exists(cell_file(cells$name))
  cat(sprintf("%d cells, %d done, %d remain\n", nrow(cells), sum(done), sum(!done)))
  if (any(!done)) cat(cells$name[!done], sep = "\n")
  quit(save = "no")
}

if (!assemble_only) {
  dir.create(cell_dir, recursive = TRUE, showWarnings = FALSE)
  todo <- cells[!file.exists(cell_file(cells$name)), ]
  message(sprintf("%d of %d cells to run on %d cores", nrow(todo), nrow(cells), cores))
  invisible(parallel::mclapply(seq_len(nrow(todo)), function(i) {
    summary <- run_cell(todo[i, ])
    # Written under a temporary name first: a run cut off never leaves half
    # a cell behind.
    temporary <- paste0(cell_file(todo$name[[i]]), ".part")
    saveRDS(summary, temporary)
    file.rename(temporary, cell_file(todo$name[[i]]))
    message(sprintf("%s: %d draws in %.1f s", todo$name[[i]], summary$draws,
                    if (is.null(summary$seconds)) 0 else summary$seconds))
    NULL
  }, mc.cores = cores, mc.preschedule = FALSE))
}

# ---- Assembling the model ----------------------------------------------------

# The model's functions, from the source tree, inside the installed
# package's namespace (they read the tie-free table from there).
model_code <- new.env(parent = asNamespace("Velqor"))
sys.source("R/pvalue-model.R", envir = model_code)

summaries <- lapply(sort(list.files(cell_dir, "\\.rds$", full.names = TRUE)), readRDS)
if (length(summaries) == 0L) stop("No cells in ", cell_dir)
summaries <- Filter(function(cell) !isTRUE(cell$degenerate), summaries)

# Where the model is meant to hold, as the cells' fit and the benches
# showed: one variable tie-free, n from 30, at least 5 observations outside
# the other's largest tie group and no group above 99%. Two tied variables
# are covered where one of them is nearly tie-free: its null against a
# tie-free variable within 3% of the table's in mean, sd and skewness (log
# ratios up to 0.03; bench/null-model-pairs.R checks the pairs it admits).
domain <- list(min_n = 30, min_minority = 5, max_share = 0.99, nearly_free = 0.03)
# Columns of the design beyond the sums are divided by n / design_n, so that
# coefficients of both kinds are of one size.
design_n <- 100
model_code$null_model <- list(domain = domain, design_n = design_n)
single <- vapply(summaries, function(cell) {
  all(cell$x_runs == 1L) || all(cell$y_runs == 1L)
}, logical(1))
inside <- vapply(seq_along(summaries), function(i) {
  cell <- summaries[[i]]
  single[[i]] && model_code$null_model_covers(cell$n, cell$x_runs, cell$y_runs)
}, logical(1))
fitted_cells <- summaries[inside]
message(sprintf("%d cells, %d inside the domain", length(summaries), length(fitted_cells)))

# Fits a family of nulls to cells: the moments relative to the table's as
# linear in design_of(n, x_runs, y_runs), and the shapes as linear in
# terms_of(n, skewness, design row) level by level.
fit_family <- function(fitted_cells, design_of, terms_of) {
  # Responses relative to the tie-free table at the same n.
  base <- lapply(fitted_cells, function(cell) Velqor:::table_moments(cell$n))
  design <- t(vapply(fitted_cells, function(cell) {
    design_of(cell$n, cell$x_runs, cell$y_runs)
  }, numeric(length(design_of(100, c(2, rep(1, 98)), c(3, rep(1, 97)))))))
  field <- function(name) vapply(fitted_cells, `[[`, numeric(1), name)
  base_field <- function(name) vapply(base, `[[`, numeric(1), name)
  responses <- cbind(log_mean = log(field("mean") / base_field("mean")),
                     log_sd = log(field("sd") / base_field("sd")),
                     skewness = field("skewness") - base_field("skewness"))
  # Least squares without intercept: every feature is 0 for a tie-free pair,
  # which the table holds. Cells are weighted by the square root of their
  # draws: the model's own error, not the cells' sampling error, dominates,
  # but the longer runs are steadier.
  # A light ridge on the columns scaled to one size keeps the terms that few
  # cells inform (two small minorities at once) from taking huge
  # coefficients that cancel inside the grid and not beyond it.
  weights <- sqrt(field("draws"))
  ridge <- as.numeric(option("ridge", "1e-4"))
  scale <- sqrt(colSums(weights * design^2) / sum(weights))
  scale[scale == 0] <- 1
  scaled_design <- sweep(design, 2L, scale, "/")
  gram <- crossprod(scaled_design, weights * scaled_design)
  coefficients <- vapply(colnames(responses), function(name) {
    solve(gram + diag(ridge * sum(weights), ncol(design)),
          crossprod(scaled_design, weights * responses[, name])) / scale
  }, numeric(ncol(design)))
  rownames(coefficients) <- NULL

  # The shape family: at each probability of the grid that enough cells
  # reach, the standardized quantile as a quadratic in the cell's skewness.
  probability <- probability_grid
  z_of <- function(cell) {
    row <- rep(NA_real_, length(probability))
    row[match(cell$probability, probability)] <- (cell$quantile - cell$mean) / cell$sd
    row
  }
  z <- t(vapply(fitted_cells, z_of, numeric(length(probability))))
  # The family is indexed by the skewness the model gives each cell, not by
  # the cell's own: that is what it meets in use, and a cell's measured
  # skewness is noisy (heavy tails), which would flatten the family.
  skewness <- if (isTRUE(option("measured-skewness", FALSE))) {
    field("skewness")
  } else {
    base_field("skewness") + drop(design %*% coefficients[, "skewness"])
  }
  reached <- colSums(!is.na(z))
  keep <- reached >= 25
  probability <- probability[keep]
  z <- z[, keep, drop = FALSE]
  sizes <- field("n")
  terms <- t(vapply(seq_along(fitted_cells), function(i) {
    terms_of(sizes[[i]], skewness[[i]], design[i, ])
  }, numeric(length(terms_of(100, 0, design[1L, ])))))
  # Level by level, the step in z from the level before, fitted to the cells
  # that reach both: where only the long runs reach, the family's far tail
  # goes on in their steps from where all the cells put it.
  shape_fit <- function(response, have) {
    fit <- stats::lm.wfit(terms[have, , drop = FALSE], response[have], w = weights[have])
    beta <- fit$coefficients
    beta[is.na(beta)] <- 0
    beta
  }
  shape <- matrix(0, length(probability), ncol(terms))
  shape[1L, ] <- shape_fit(z[, 1L], !is.na(z[, 1L]))
  for (k in seq_along(probability)[-1L]) {
    shape[k, ] <- shape[k - 1L, ] + shape_fit(z[, k] - z[, k - 1L], !is.na(z[, k]))
  }
  decade <- which.min(abs(log10(probability) - (log10(probability[[length(probability)]]) + 1)))
  colnames(coefficients) <- colnames(responses)
  list(probability = probability, shape = unname(shape), decade = decade, tail_margin = 0.9,
       skewness_range = range(skewness), coefficients = coefficients)
}
main <- fit_family(fitted_cells, model_code$pair_design, model_code$shape_terms)

main_model <- list(
  probability = main$probability, shape = main$shape, decade = main$decade,
  tail_margin = main$tail_margin, skewness_range = main$skewness_range,
  coefficients = main$coefficients, domain = domain, design_n = design_n
)
# The pair cells the product rule covers (they are not fitted).
model_code$null_model <- main_model
is_pair <- vapply(seq_along(summaries), function(i) {
  cell <- summaries[[i]]
  !single[[i]] && model_code$null_model_covers(cell$n, cell$x_runs, cell$y_runs)
}, logical(1))
message(sprintf("%d pair cells covered by the product rule", sum(is_pair)))

null_model <- c(main_model, list(
  features = names(model_code$pattern_features(100, c(2, rep(1, 98)))),
  cells = data.frame(
    name = vapply(summaries, `[[`, "", "name"), n = vapply(summaries, `[[`, numeric(1), "n"),
    draws = vapply(summaries, `[[`, numeric(1), "draws"), inside = inside, pair = is_pair,
    seconds = round(vapply(summaries, function(cell) {
      if (is.null(cell$seconds)) NA_real_ else cell$seconds
    }, numeric(1)), 1)
  ),
  made = format(Sys.Date())
))

# Every other object of R/sysdata.rda stays as it is.
objects <- new.env()
load("R/sysdata.rda", envir = objects)
objects$null_model <- null_model
save(list = sort(ls(objects)), envir = objects, file = "R/sysdata.rda", compress = "xz",
     version = 2)
message(sprintf("R/sysdata.rda: null_model from %d cells, %d bytes", length(fitted_cells),
                file.size("R/sysdata.rda")))
