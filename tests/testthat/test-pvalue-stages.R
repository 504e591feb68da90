# Screens with more nulls than are permuted in full: approximate p-values for
# every column, refined by permutation where they could matter.

# 80 count columns at n = 40: too many tie patterns (and, under "unit",
# columns) to permute each 199 times, so the screen takes two stages.
count_data <- function() {
  set.seed(5)
  n <- 40
  p <- 80
  X <- matrix(rpois(n * p, 1.5), n, p, dimnames = list(NULL, paste0("c", seq_len(p))))
  list(X = X, y = X[, 1] + rnorm(n, sd = 0.7))
}

test_that("two-stage p-values of tied columns are close to full permutation", {
  data <- count_data()
  # Tolerances on |p - reference| over the 80 columns; the reference is
  # 1999 permutations per column. Under "unit" each column's location and
  # scale come from 20 permutations of its own, hence the looser bounds.
  cases <- list(list("rank", 0.1, 0.04), list("unit", 0.25, 0.08))
  for (case in cases) {
    transform <- case[[1]]
    screen <- velqor_screen(data$X, data$y, n_perm = 199, seed = 3, transform = transform)
    reference <- vapply(colnames(data$X), function(j) {
      velqor_test(data$X[, j], data$y, n_perm = 1999, seed = 7, transform = transform,
                  p_method = "permutation")$p.value
    }, numeric(1))
    approximate <- screen$p_sources == "approximate"
    expect_gt(sum(approximate), 70)
    gap <- abs(screen$p_values - reference)[approximate]
    expect_lt(max(gap), case[[2]], label = transform)
    expect_lt(mean(gap), case[[3]], label = transform)
    # The planted column is refined and far in the tail.
    expect_identical(screen$p_sources[["c1"]], "permutation", info = transform)
    expect_lt(screen$p_values[["c1"]], 0.005)
  }
})

test_that("the p-value source says how each p-value was obtained", {
  data <- count_data()
  screen <- velqor_screen(data$X, data$y, n_perm = 199, seed = 3)
  expect_named(screen$p_sources, colnames(data$X))
  expect_true(all(screen$p_sources %in% c("approximate", "permutation")))
  # Refined are those below the refinement level, and nothing else.
  refined <- screen$p_sources == "permutation"
  expect_true(all(screen$p_values[!refined] > 0.001))
  table <- as.data.frame(screen)
  expect_identical(table$p_source, unname(screen$p_sources[screen$ranking]))
  expect_match(capture.output(print(screen)),
               sprintf("p-values by source: %d by permutation, %d approximate", sum(refined),
                       sum(!refined)), fixed = TRUE, all = FALSE)

  # Under fdr the columns near the cut are refined too, so more are.
  with_fdr <- velqor_screen(data$X, data$y, n_perm = 199, seed = 3, fdr = 0.2)
  expect_gte(sum(with_fdr$p_sources == "permutation"), sum(refined))
  expect_identical(with_fdr$d, sum(with_fdr$q_values <= 0.2))

  # A small screen is permuted in full; tie-free columns under rank take the
  # shared null (or the shipped table where it applies).
  small <- velqor_screen(data$X[, 1:5], data$y, n_perm = 199, seed = 3)
  expect_true(all(small$p_sources == "permutation"))
  free <- velqor_screen(matrix(runif(200), 40, 5), data$y, n_perm = 199, seed = 3)
  expected <- if (Velqor:::null_table_applies(free$settings)) "table" else "permutation"
  expect_true(all(free$p_sources == expected))
  expect_null(velqor_screen(data$X, data$y)$p_sources)
  expect_false("p_source" %in% names(as.data.frame(velqor_screen(data$X, data$y))))
})

test_that("two-stage p-values depend on the seed only, not on threads or the plan", {
  data <- count_data()
  for (transform in c("rank", "none")) {
    rm(list = ls(Velqor:::null_cache), envir = Velqor:::null_cache)
    one <- velqor_screen(data$X, data$y, n_perm = 199, seed = 8, transform = transform,
                         threads = 1)
    expect_true(any(one$p_sources == "approximate"))
    expect_identical(velqor_screen(data$X, data$y, n_perm = 199, seed = 8,
                                   transform = transform, threads = 2)$p_values,
                     one$p_values)
    old_plan <- future::plan(future::multisession, workers = 2)
    old_options <- options(velqor.block_size = 7)
    parallel <- velqor_screen(data$X, data$y, n_perm = 199, seed = 8, transform = transform)
    future::plan(old_plan)
    options(old_options)
    expect_identical(parallel$p_values, one$p_values)
    expect_identical(parallel$p_sources, one$p_sources)
    expect_false(identical(velqor_screen(data$X, data$y, n_perm = 199, seed = 9,
                                         transform = transform)$p_values, one$p_values))
  }
})

test_that("no screen p-value is below the smallest that permutation can give", {
  # A perfect relation at n rows: permutation cannot go below 1 / n!, nor,
  # with x in pairs of tied values, below 1 / (n! / 2!^(n / 2)).
  for (n in c(6, 9, 12)) {
    y <- seq_len(n)
    X <- cbind(free = y^2, paired = ceiling(y / 2), reversed = rev(y))
    for (transform in c("rank", "unit")) {
      # Few rows are the point here, so the warning about them is expected.
      screen <- suppressWarnings(velqor_screen(X, y, n_perm = 999, seed = 1,
                                               transform = transform),
                                 classes = "velqor_warning_small_n")
      smallest <- c(free = 1 / factorial(n), paired = 1 / (factorial(n) / 2^(n %/% 2)),
                    reversed = 1 / factorial(n))
      bound <- pmax(smallest, Velqor:::pvalue_floor()) * (1 - 1e-12)
      expect_true(all(screen$p_values >= bound), label = paste(n, transform))
    }
  }
})

test_that("pairwise screens rank by p-value or standardized score, not raw score", {
  set.seed(1)
  x <- runif(100)
  y <- x + rnorm(100, sd = 0.3)
  z <- runif(100)
  z[-(1:4)] <- NA
  X <- cbind(signal = x, noise4 = z)
  cases <- list(list(n_perm = 0, by = "standardized score"), list(n_perm = 999, by = "p-value"))
  for (case in cases) {
    screen <- velqor_screen(X, y, na_action = "pairwise", d = 1, n_perm = case$n_perm,
                            seed = 1)
    # The raw score of the noise column on 4 rows is the higher one.
    expect_gt(screen$scores[["noise4"]], screen$scores[["signal"]])
    expect_identical(screen$selected, "signal")
    expect_identical(screen$ranked_by, case$by)
    expect_match(capture.output(print(screen)), paste("Ranked by", case$by), all = FALSE)
  }
  # Without missing values the ranking is by score, as ever.
  expect_identical(velqor_screen(cbind(x, z = runif(100)), y, na_action = "pairwise")$ranked_by,
                   "score")
})

test_that("stage 1 pools a bounded sample for the shape without moving the p-values", {
  # Under "unit" every column is a null of its own, with 20 permutations; a
  # pool of a quarter of their permuted scores must give the same locations and scales, a shape
  # of about that size, and approximate p-values close to the full pool's.
  data <- count_data()
  settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "unit")
  X <- data$X
  values <- function(units) X[, units, drop = FALSE]
  units <- seq_len(ncol(X))
  stage <- function(pool_size) {
    Velqor:::approximate_nulls(values, NULL, ncol(X), units, nrow(X), data$y, settings, 1L,
                               seed = 3, pool_size = pool_size)
  }
  full <- stage(Inf)
  bounded <- stage(ncol(X) * 20 / 4)
  expect_identical(bounded$location, full$location)
  expect_identical(bounded$scale, full$scale)
  expect_lte(length(bounded$shape$scores), ncol(X) * 20 / 4)
  expect_gte(length(bounded$shape$scores), ncol(X) * 20 / 5)
  expect_identical(length(full$shape$scores), ncol(X) * 20L)
  observed <- velqor_scores(X, data$y, transform = "unit")
  p_full <- Velqor:::approximate_pvalues(observed, full$location, full$scale, full$shape)
  p_bounded <- Velqor:::approximate_pvalues(observed, bounded$location, bounded$scale,
                                            bounded$shape)
  expect_lt(max(abs(p_bounded - p_full)), 0.1)
})

test_that("a refined column that takes every permutation gets the single test's p-value", {
  # Stage 2 permutes with the screen's seed as velqor_test() does; a column
  # that needs all n_perm permutations (fewer than 10 reach its score) takes
  # the tail fit of its own permuted scores, as the single test does.
  data <- count_data()
  X <- data$X
  set.seed(11)
  X[, 2] <- rpois(nrow(X), pmax(0.2, 1.5 + 0.5 * scale(data$y)))
  screen <- velqor_screen(X, data$y, n_perm = 199, seed = 3, fdr = 0.2)
  refined <- names(which(screen$p_sources == "permutation" & screen$p_values > 1e-4))
  expect_true(all(c("c2", "c21") %in% refined))
  single <- vapply(refined, function(j) {
    velqor_test(X[, j], data$y, n_perm = 199, seed = 3)$p.value
  }, numeric(1))
  expect_equal(screen$p_values[refined], single, tolerance = 1e-12)
})

test_that("under \"unit\" many columns share a regression on features of their values", {
  # 300 columns of assorted distributions: more than stage 1 permutes one by
  # one, so their nulls' locations and scales come from 40 of them.
  set.seed(8)
  n <- 30
  draw <- list(function() rnorm(n), function() rexp(n), function() rpois(n, 2),
               function() runif(n), function() rbinom(n, 1, 0.3))
  X <- vapply(rep(seq_along(draw), 60), function(k) draw[[k]](), numeric(n))
  colnames(X) <- paste0("c", seq_len(ncol(X)))
  y <- X[, 1] + rnorm(n, sd = 0.5)
  screen <- velqor_screen(X, y, n_perm = 199, seed = 2, transform = "unit")
  expect_gt(mean(screen$p_sources == "approximate"), 0.95)
  expect_identical(screen$p_sources[["c1"]], "permutation")
  expect_lt(screen$p_values[["c1"]], 0.01)
  checked <- paste0("c", 2:21)
  reference <- vapply(checked, function(j) {
    velqor_test(X[, j], y, n_perm = 1999, seed = 7, transform = "unit",
                p_method = "permutation")$p.value
  }, numeric(1))
  gap <- abs(screen$p_values[checked] - reference)
  expect_lt(max(gap), 0.15)
  expect_lt(mean(gap), 0.05)
  # Over the null columns the approximate p-values keep their level.
  expect_gt(mean(screen$p_values[-1] <= 0.2), 0.12)
  expect_lt(mean(screen$p_values[-1] <= 0.2), 0.28)
})

test_that("tie patterns read from X in place match their definition on sorted values", {
  columns <- list(
    distinct = c(0.3, -1, 2.5, 7, 0.1, 4),
    genotype = c(0, 2, 1, 1, 0, 0),
    reversed = c(2, 0, 1, 1, 2, 2),
    signed_zero = c(-0, 0, 1, 2, 3, 4),
    constant = rep(5, 6),
    huge = c(1e308, -1e308, 1e308, 5e-324, 5e-324, 0)
  )
  X <- do.call(cbind, columns)
  by_definition <- function(values) {
    if (anyDuplicated(values) == 0L) return("none")
    Velqor:::runs_key(Velqor:::oriented_runs(rle(sort(values))$lengths))
  }
  for (rows in list(1:6, c(6L, 2L, 3L, 5L), 2:3)) {
    keys <- Velqor:::column_patterns(X, rows, seq_len(ncol(X)))$keys
    expect_identical(keys, unname(apply(X[rows, , drop = FALSE], 2, by_definition)),
                     label = paste("rows", toString(rows)))
  }
  keys <- Velqor:::column_patterns(X, 1:6, c(3L, 2L))$keys
  expect_identical(keys[[1L]], keys[[2L]]) # a column and its reversal share a pattern
})

test_that("value features read from X in place match their definition", {
  by_definition <- function(x, transform) {
    shares <- rle(sort(x))$lengths / length(x)
    spread <- max(x) - min(x)
    u <- if (spread > 0) (x - min(x)) / spread else rep(0.5, length(x))
    centre <- mean(u)
    deviation <- sqrt(mean((u - centre)^2))
    skewness <- if (deviation > 0) mean((u - centre)^3) / deviation^3 else 0
    unit <- c(1, deviation, sum(shares^2), abs(centre - 0.5), abs(skewness),
              mean(cos(u - 0.5)), mean(abs(u - 0.5)), 1 / length(shares))
    if (transform != "none") return(unit)
    c(unit, mean(cos(x)), mean(sin(x)), mean(cos(x))^2 + mean(sin(x))^2)
  }
  set.seed(3)
  X <- cbind(normal = rnorm(30), skewed = rexp(30) * 1e6, counts = rpois(30, 2),
             binary = rbinom(30, 1, 0.2), constant = rep(-2, 30), tiny = runif(30) * 1e-200)
  for (transform in c("unit", "none")) {
    for (rows in list(1:30, c(30L, 4L, 9L, 17L, 2L))) {
      expected <- t(apply(X[rows, ], 2, by_definition, transform = transform))
      features <- Velqor:::value_features(X, rows, seq_len(ncol(X)), transform)
      expect_equal(features, unname(expected), tolerance = 1e-12,
                   label = paste(transform, length(rows), "rows"))
    }
  }
  expect_equal(Velqor:::value_features(X, 1:30, c(3L, 1L), "unit"),
               Velqor:::value_features(X, 1:30, 1:3, "unit")[c(3L, 1L), ])
})

test_that("a refined column's tail leans on the more precise of its own and stage 1's estimates", {
  shape <- Velqor:::new_null(Velqor:::with_seed(1, stats::rnorm(1000)))
  permuted <- Velqor:::with_seed(2, stats::rnorm(199, 0.6, 0.2))
  observed <- 0.9
  tail_at <- function(location, scale) {
    Velqor:::null_pvalues((observed - location) / scale, shape, "fit")
  }
  cases <- list(
    list(error = 1e-12, stage_scale = 0.1, expected = tail_at(0.5, 0.1)),
    list(error = 1e12, stage_scale = 0.1, expected = tail_at(mean(permuted), sd(permuted))),
    list(error = 1e-12, stage_scale = 0, expected = tail_at(mean(permuted), sd(permuted)))
  )
  for (case in cases) {
    stage <- list(location = 0.5, scale = case$stage_scale, shape = shape, kurtosis = 3,
                  error = c(location = case$error, log_scale = case$error))
    expect_equal(Velqor:::own_tail(observed, permuted, stage, 1L), case$expected,
                 tolerance = 1e-6)
  }
})
