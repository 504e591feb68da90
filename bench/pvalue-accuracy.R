# Accuracy of screen p-values in the far tail, per tie pattern, at n = 200
# against a long permutation reference. For each column type, one column is
# drawn and its null is permuted VELQOR_BENCH_REFERENCE times; the observed
# score is set at the reference's upper 1e-3 and 1e-4 quantiles. Then, in
# each of VELQOR_BENCH_REPEATS repeats (own seeds), a screen-like first stage
# is run on 300 columns of the type (the drawn one among them) and the column
# is refined by permutation (n_perm = 999), as velqor_screen() does. Prints
# the median and range of refined / reference and approximate / reference.
# Where the 300 columns have few patterns (tie-free ones: one), a screen
# permutes each pattern's null in full with its tail fit, and so does this.
#
#   R_LIBS=build/lib Rscript bench/pvalue-accuracy.R
#
# Environment: VELQOR_BENCH_REFERENCE (default 100000), VELQOR_BENCH_REPEATS
# (default 20), VELQOR_BENCH_TYPES (comma-separated subset), VELQOR_THREADS
# (default 1), VELQOR_BENCH_REFERENCE_CACHE (a directory: references are
# read from it when there, and saved to it otherwise; they take about a
# minute and a half each on two cores). With a reference of 100,000 the 1e-4
# quantile rests on 10 permuted scores, so its reference p-value is itself
# uncertain by about a third. VELQOR_BENCH_FRESH (default 0, a multiple of
# 100,000) permutations drawn apart from the reference then give the
# reference p-values at the same scores instead: 900,000 take about a quarter
# of an hour per type on two cores and leave about a tenth at 1e-4.

library(Velqor)
options(velqor.progress = FALSE)
ns <- asNamespace("Velqor")
setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) value else default
}
reference_perm <- as.integer(setting("VELQOR_BENCH_REFERENCE", "100000"))
repeats <- as.integer(setting("VELQOR_BENCH_REPEATS", "20"))
cache <- setting("VELQOR_BENCH_REFERENCE_CACHE", "")
fresh_perm <- as.integer(setting("VELQOR_BENCH_FRESH", "0"))
threads <- as.integer(setting("VELQOR_THREADS", "1"))
n <- 200L
n_perm <- 999L
tails <- c(1e-3, 1e-4)
settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")

types <- list(
  continuous = function() stats::rnorm(n),
  `binary 100/100` = function() sample(rep(0:1, c(100, 100))),
  `binary 160/40` = function() sample(rep(0:1, c(160, 40))),
  `binary 190/10` = function() sample(rep(0:1, c(190, 10))),
  `genotype 0.4` = function() stats::rbinom(n, 2, 0.4),
  `genotype 0.1` = function() stats::rbinom(n, 2, 0.1),
  `Poisson 3` = function() stats::rpois(n, 3),
  `Poisson 0.5` = function() stats::rpois(n, 0.5),
  `Likert 5` = function() sample.int(5, n, replace = TRUE, prob = c(1, 2, 4, 2, 1)),
  `rounded 0.1` = function() round(stats::rnorm(n), 1)
)
# Each type draws its column from a seed of its own place in the full list,
# so that a subset of types measures (and caches) the same columns.
type_seeds <- seq_along(types) * 7
names(type_seeds) <- names(types)
chosen <- setting("VELQOR_BENCH_TYPES", "")
if (nzchar(chosen)) types <- types[strsplit(chosen, ",")[[1L]]]

set.seed(1)
y <- stats::rnorm(n)
y_pattern <- ns$sorted_ranks(y)
pattern_of <- function(x) ns$runs_pattern(ns$oriented_runs(rle(sort(x))$lengths))

cat(sprintf("n = %d, reference %d permutations, %d repeats, n_perm = %d\n\n", n,
            reference_perm, repeats, n_perm))
cat(sprintf("%-15s %6s %9s  %-26s  %-26s\n", "type", "tail", "ref p",
            "refined / ref: median [range]", "approximate / ref"))
ratio_text <- function(ratio) {
  sprintf("%5.2f [%5.2f, %5.2f]", stats::median(ratio), min(ratio), max(ratio))
}
for (type in names(types)) {
  set.seed(type_seeds[[type]])
  x <- types[[type]]()
  pattern <- pattern_of(x)
  started <- proc.time()[["elapsed"]]
  cached <- if (nzchar(cache)) {
    file.path(cache, sprintf("%s-%d-%d-%d.rds", gsub("[^A-Za-z0-9]", "_", type), n,
                             reference_perm, type_seeds[[type]]))
  }
  reference <- if (!is.null(cached) && file.exists(cached)) readRDS(cached) else {
    sort(as.vector(ns$permuted_scores(
      matrix(pattern), y_pattern, ns$draw_permutations(n, reference_perm, 99L), settings, threads
    )))
  }
  if (!is.null(cached) && !file.exists(cached)) saveRDS(reference, cached)
  points <- reference[ceiling((1 - tails) * reference_perm)]
  if (fresh_perm > 0L) {
    chunks <- ceiling(fresh_perm / 1e5)
    reaching <- 0
    for (chunk in seq_len(chunks)) {
      fresh <- ns$permuted_scores(matrix(pattern), y_pattern,
                                  ns$draw_permutations(n, 100000L, 5000L + chunk), settings,
                                  threads)
      reaching <- reaching + vapply(points, function(point) sum(fresh >= point * (1 - 1e-9)), 0)
    }
    fresh_p <- reaching / (1e5 * chunks)
  }
  for (k in seq_along(tails)) {
    tail <- tails[[k]]
    observed <- points[[k]]
    reference_p <- if (fresh_perm > 0L) fresh_p[[k]] else mean(reference >= observed * (1 - 1e-9))
    refined <- approximate <- numeric(repeats)
    for (r in seq_len(repeats)) {
      set.seed(1000 + r)
      columns <- cbind(x, vapply(seq_len(299), function(j) types[[type]](), numeric(n)))
      keys <- ns$column_patterns(columns, seq_len(n), seq_len(ncol(columns)))$keys
      tied <- keys != "none"
      unit_keys <- unique(keys[tied])
      # As in a screen: nulls few enough are permuted in full, each with its
      # tail fit.
      if (!tied[[1L]] || length(unit_keys) * n_perm <= max(ns$exact_budget, 600)) {
        full <- if (tied[[1L]]) pattern else seq_len(n) / n
        null <- ns$rank_null(full, y_pattern, settings, threads, n_perm, r)
        refined[[r]] <- ns$null_pvalues(observed, null, "fit")
        approximate[[r]] <- NA_real_
        next
      }
      member_units <- match(keys[tied], unit_keys)
      unit_runs <- lapply(unit_keys, ns$key_runs)
      unit_values <- function(units) {
        matrix(unlist(lapply(unit_runs[units], ns$runs_pattern)), n, length(units))
      }
      unit_features <- function(units) {
        t(vapply(unit_runs[units], ns$tie_features, numeric(6)))
      }
      stage <- ns$approximate_nulls(unit_values, unit_features, length(unit_keys),
                                    member_units, n, y_pattern, settings, threads, r)
      unit <- member_units[[1L]]
      approximate[[r]] <- ns$approximate_pvalues(observed, stage$location[[unit]],
                                                 stage$scale[[unit]], stage$shape)
      refined[[r]] <- ns$refine_pvalues(observed, unit, unit_values, n, y_pattern, settings,
                                        threads, n_perm, r, "fit", stage)
    }
    cat(sprintf("%-15s %6.0e %9.2e  %-26s  %-26s\n", type, tail, reference_p,
                ratio_text(refined / reference_p),
                if (all(is.na(approximate))) "(null permuted in full)" else
                  ratio_text(approximate / reference_p)))
  }
  cat(sprintf("%-15s (%.0f s)\n", "", proc.time()[["elapsed"]] - started))
}
