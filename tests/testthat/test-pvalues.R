# Screen p-values: each column's own, from the shipped null where it covers
# the column, else by permuting the column on its own.

test_that("a screen gives every column the p-value of its own test", {
  set.seed(9)
  n <- 40
  X <- cbind(
    signal = runif(n), noise = runif(n),
    tied = round(runif(n) * 3), tied_too = round(runif(n) * 3), flat = 1
  )
  X[, "tied_too"] <- X[sample(n), "tied"] # same tie pattern, other order
  y <- X[, "signal"] + X[, "tied"] / 3 + rnorm(n, sd = 0.2)
  for (transform in c("rank", "unit", "none")) {
    for (p_method in c("auto", "permutation")) {
      screen <- velqor_screen(X, y, n_perm = 199, seed = 4, transform = transform,
                              p_method = p_method)
      expect_named(screen$p_values, colnames(X))
      for (j in colnames(X)) {
        test <- velqor_test(X[, j], y, n_perm = 199, seed = 4, transform = transform,
                            p_method = p_method)
        label <- paste(transform, p_method, j)
        expect_identical(screen$p_values[[j]], test$p.value, info = label)
        expect_identical(screen$p_sources[[j]], test$p_source, info = label)
        expect_identical(screen$p_permutations[[j]],
                         if (is.null(test$permuted)) 0L else length(test$permuted), info = label)
      }
      expect_identical(screen$q_values, stats::p.adjust(screen$p_values, method = "BH"))
      expect_identical(screen$p_values[["flat"]], 1)
    }
  }
  # Under rank, columns sharing a tie pattern meet the same permuted scores.
  tests <- lapply(c("tied", "tied_too"), function(j) {
    velqor_test(X[, j], y, n_perm = 199, seed = 4, p_method = "permutation")
  })
  expect_identical(tests[[1]]$permuted, tests[[2]]$permuted)
  expect_false(identical(tests[[1]]$permuted,
                         velqor_test(X[, "noise"], y, n_perm = 199, seed = 4,
                                     p_method = "permutation")$permuted))
})

test_that("a column's p-value is the same alone, among 2,000 others, from any input or plan", {
  set.seed(31)
  n <- 80
  y <- rnorm(n)
  targets <- cbind(free = rnorm(n) + 0.4 * y, binary = rbinom(n, 1, 0.3),
                   counts = rpois(n, exp(0.5 * y)), likert = sample.int(5, n, TRUE),
                   rounded = round(rnorm(n), 1))
  others <- cbind(matrix(rnorm(n * 1000), n), matrix(rpois(n * 1000, 2), n))
  colnames(others) <- paste0("o", seq_len(ncol(others)))
  names <- colnames(targets)
  screen <- function(X, ...) {
    p_values <- velqor_screen(X, y, n_perm = 199, seed = 3, ...)$p_values
    p_values[intersect(names, names(p_values))]
  }
  alone <- vapply(names, function(j) screen(targets[, j, drop = FALSE])[[j]], numeric(1))
  expect_identical(screen(cbind(others[, 1:700], targets, others[, -(1:700)])), alone)
  # Under "unit" every column is permuted on its own.
  alone_unit <- vapply(names, function(j) {
    screen(targets[, j, drop = FALSE], transform = "unit")[[j]]
  }, numeric(1))
  expect_identical(screen(cbind(targets, others[, 996:1005]), transform = "unit"),
                   alone_unit)
  expect_identical(screen(cbind(others[, 1:150], targets, others[, 1001:1150]),
                          transform = "unit"), alone_unit)

  # Threads, blocks and the future plan; a SummarizedExperiment read in
  # blocks; the recipe step.
  X <- cbind(targets, others[, c(1:40, 1001:1040)])
  expect_identical(screen(X, threads = 1), alone)
  expect_identical(screen(X, threads = 8), alone)
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    experiment <- SummarizedExperiment::SummarizedExperiment(list(values = t(X)))
    old_options <- options(velqor.block_size = 7)
    expect_identical(screen(experiment), alone)
    options(old_options)
  }
  if (requireNamespace("recipes", quietly = TRUE)) {
    data <- data.frame(X, y = y)
    step <- step_velqor_screen(recipes::recipe(y ~ ., data = data),
                               recipes::all_numeric_predictors(), n_perm = 199, seed = 3)
    tidied <- recipes::tidy(recipes::prep(step), number = 1)
    expect_identical(stats::setNames(tidied$p_value, tidied$terms)[names], alone)
  }
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  old_options <- options(velqor.block_size = 9)
  on.exit(options(old_options), add = TRUE)
  expect_identical(screen(X), alone)
  expect_identical(screen(X, transform = "unit"), alone_unit)
})

test_that("permutation p-values are the sequential and plain counts, checked by hand", {
  # Outside the shipped null (normalize = FALSE, or "unit"), a column is
  # permuted as its tie pattern against y's under "rank", as its sorted
  # values against y under "unit", with the seed's permutations in order.
  set.seed(12)
  n <- 30
  y <- round(rnorm(n), 1)
  X <- cbind(null = rpois(n, 2), weak = rpois(n, exp(0.3 * y)), strong = rpois(n, exp(y)),
             free = rnorm(n))
  n_perm <- 299
  by_hand <- function(scores, observed, full) {
    hits <- 0
    for (b in seq_len(n_perm)) {
      if (scores[[b]] >= observed - 1e-9 * abs(observed)) hits <- hits + 1
      if (!full && hits == 10) return(c(10 / b, b))
    }
    c((1 + hits) / (1 + n_perm), n_perm)
  }
  pattern <- function(v) Velqor:::runs_pattern(Velqor:::oriented_runs(Velqor:::value_runs(v)))
  permutations <- Velqor:::draw_permutations(n, n_perm, 7)
  cases <- list(list(transform = "rank", normalize = FALSE), list(transform = "unit",
                                                                   normalize = TRUE))
  for (case in cases) {
    for (p_method in c("auto", "permutation")) {
      screen <- velqor_screen(X, y, n_perm = n_perm, seed = 7, transform = case$transform,
                              normalize = case$normalize, p_method = p_method)
      for (j in colnames(X)) {
        values <- if (case$transform == "rank") pattern(X[, j]) else sort(X[, j])
        against <- if (case$transform == "rank") pattern(y) else y
        permuted <- velqor_scores(matrix(values[permutations], n), against,
                                  transform = case$transform, normalize = case$normalize)
        expected <- by_hand(as.vector(permuted), screen$scores[[j]], p_method == "permutation")
        label <- paste(case$transform, p_method, j)
        expect_equal(screen$p_values[[j]], expected[[1]], tolerance = 1e-12, info = label)
        expect_identical(screen$p_permutations[[j]], as.integer(expected[[2]]), info = label)
      }
      expect_true(all(screen$p_sources == "permutation"))
      # Sequentially, a column in the tail takes every permutation, the
      # others stop early.
      if (p_method == "auto") {
        expect_identical(screen$p_permutations[["strong"]], as.integer(n_perm))
        expect_true(all(screen$p_permutations[screen$p_values > 0.1] < n_perm))
      }
    }
  }
})

test_that("under \"unit\" and \"none\" each column is permuted, a null one at a few dozen scores", {
  set.seed(14)
  n <- 60
  X <- matrix(rexp(n * 100), n, 100, dimnames = list(NULL, paste0("x", 1:100)))
  y <- X[, 1] + rnorm(n, sd = 0.3)
  for (transform in c("unit", "none")) {
    screen <- velqor_screen(X, y, n_perm = 999, seed = 2, transform = transform)
    expect_true(all(screen$p_sources == "permutation"))
    expect_identical(screen$p_permutations[["x1"]], 999L)
    expect_lt(mean(screen$p_permutations[-1]), 120)
    expect_lt(stats::median(screen$p_permutations[-1]), 50)
    printed <- capture.output(print(screen))
    expect_match(printed, sprintf("transform \"%s\" sees values, not ranks", transform),
                 fixed = TRUE, all = FALSE)
    expect_match(printed, "permutations taken in all", fixed = TRUE, all = FALSE)
  }
})

test_that("every predictor gets a p-value and a q-value in the table; print says where from", {
  data <- screening_data()
  plain <- velqor_screen(data$X, data$y, d = 2)
  expect_null(plain$p_values)
  expect_false(any(c("p_value", "q_value", "p_source", "p_at_floor") %in%
                     names(as.data.frame(plain))))

  screen <- velqor_screen(data$X, data$y, d = 2, n_perm = 199, seed = 21)
  expect_identical(screen$scores, plain$scores)
  expect_identical(screen$n_perm, 199L)
  expect_identical(screen$p_method, "auto")
  table <- as.data.frame(screen)
  expect_identical(table$p_value, unname(screen$p_values[screen$ranking]))
  expect_identical(table$q_value, unname(screen$q_values[screen$ranking]))
  expect_identical(table$p_source, rep("table", 8))
  expect_true(all(table$p_value > 0 & table$p_value <= 1))
  printed <- capture.output(print(screen))
  # Tie-free columns and y: every p-value from the table, none permuted.
  expect_true(any(grepl("p-values: 8 from the null table; q-values by Benjamini-Hochberg",
                        printed, fixed = TRUE)))
  expect_false(any(grepl("permut", printed)))
  expect_true(any(grepl("q_value", printed, fixed = TRUE)))
  expect_true(any(grepl("q_value", capture.output(print(summary(screen))), fixed = TRUE)))

  from_formula <- velqor_screen(y ~ ., data = data.frame(y = data$y, data$X), d = 2,
                                n_perm = 199, seed = 21)
  expect_identical(from_formula$p_values, screen$p_values)
  # Without a seed, set.seed() repeats the screen.
  set.seed(3)
  first <- velqor_screen(data$X, data$y, n_perm = 199, p_method = "permutation")
  set.seed(3)
  expect_identical(velqor_screen(data$X, data$y, n_perm = 199,
                                 p_method = "permutation")$p_values, first$p_values)
  expect_warning(velqor_screen(data$X, data$y, n_perm = 199, p_method = "fit"),
                 class = "velqor_warning_deprecated")
})

test_that("p-values at the floor of their source are flagged and printed as a bound", {
  set.seed(15)
  n <- 200
  x <- runif(n)
  X <- cbind(strong = x, noise = runif(n), counts = rpois(n, 3 + 3 * x))
  y <- x^2 + rnorm(n, sd = 0.05)
  screen <- velqor_screen(X, y, n_perm = 199, seed = 1, d = 3)
  table <- as.data.frame(screen)
  expect_identical(table$p_at_floor, unname(screen$p_values <= screen$p_floors)[screen$ranking])
  expect_identical(screen$p_sources[["strong"]], "table")
  expect_identical(screen$p_values[["strong"]], 1e-6)
  expect_true(screen$p_at_floor[["strong"]])
  expect_false(screen$p_at_floor[["noise"]])
  printed <- capture.output(print(screen))
  expect_match(printed, "strong +[0-9.]+ +< 1e-06", all = FALSE)
  expect_match(printed, "at the smallest", fixed = TRUE, all = FALSE)

  permuted <- velqor_screen(X, y, n_perm = 199, seed = 1, d = 3, p_method = "permutation")
  expect_identical(permuted$p_values[["strong"]], 1 / 200)
  expect_true(all(permuted$p_at_floor[c("strong", "counts")]))
  expect_match(capture.output(print(permuted)), "strong +[0-9.]+ +< 0.005", all = FALSE)
  expect_match(capture.output(print(permuted)), "2 by permutation \\(199 each\\)|3 by permutation",
               all = FALSE)

  formatted <- Velqor:::format_table(data.frame(
    score = c(0.5, 0.4, 0.3), p_value = c(1e-3, 1e-3, 0.5), q_value = c(0.003, 0.003, 0.5),
    p_at_floor = c(TRUE, FALSE, FALSE)
  ))
  expect_identical(formatted$p_value, c("< 0.001", "0.001", "0.500"))
  # A q-value made from a p-value at its floor is a bound too.
  expect_identical(formatted$q_value, c("< 0.003", "0.003", "0.500"))
  expect_false("p_at_floor" %in% names(formatted))
})

test_that("p-values of independent columns are uniform; a planted one stands out", {
  set.seed(10)
  n <- 60
  p <- 2000
  X <- matrix(runif(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  y <- 2 * X[, 1] + sin(4 * X[, 2]) + rnorm(n, sd = 0.15)
  q_planted <- c()
  for (p_method in c("permutation", "auto")) {
    screen <- velqor_screen(X, y, n_perm = 499, seed = 2, p_method = p_method)
    null_p <- screen$p_values[-(1:2)]
    # Permutation p-values are discrete, hence ties and the warning about them.
    ks <- suppressWarnings(stats::ks.test(null_p, "punif", exact = FALSE))
    expect_gt(ks$p.value, 0.001)
    for (level in c(0.01, 0.05, 0.2, 0.5)) {
      expect_lt(abs(mean(null_p <= level) - level), 3 * sqrt(level * (1 - level) / p) + 2 / 500,
                label = paste(p_method, level))
    }
    q_planted[[p_method]] <- screen$q_values[["x1"]]
  }
  # Among 2000 columns only the table gives the planted one a small q-value:
  # no permutation p-value can go below 1 / 500.
  expect_lt(q_planted[["auto"]], 0.01)
  expect_gt(q_planted[["permutation"]], 0.5)

  kept <- velqor_screen(X, y, n_perm = 499, seed = 2, fdr = 0.05)
  expect_identical(kept$d, sum(kept$q_values <= 0.05))
  expect_true("x1" %in% kept$selected)
  expect_lt(kept$d, 10)
  expect_identical(as.data.frame(kept)$selected, seq_len(p) <= kept$d)
  expect_match(capture.output(print(kept)), "Kept [0-9]+ predictors? with q-value <= 0.05",
               all = FALSE)
})

test_that("no screen p-value is below the smallest that permutation can give", {
  # A perfect relation at n rows: permutation cannot go below 1 / n!, nor,
  # with x in pairs of tied values, below 1 / (n! / 2!^(n / 2)).
  for (n in c(6, 9, 12)) {
    y <- seq_len(n)
    X <- cbind(free = y^2, paired = ceiling(y / 2), reversed = rev(y))
    smallest <- c(free = 1 / factorial(n), paired = 1 / (factorial(n) / 2^(n %/% 2)),
                  reversed = 1 / factorial(n))
    for (transform in c("rank", "unit")) for (p_method in c("auto", "permutation")) {
      # Few rows are the point here, so the warning about them is expected.
      screen <- suppressWarnings(velqor_screen(X, y, n_perm = 999, seed = 1,
                                               transform = transform, p_method = p_method),
                                 classes = "velqor_warning_small_n")
      bound <- pmax(smallest, Velqor:::pvalue_floor()) * (1 - 1e-12)
      expect_true(all(screen$p_values >= bound), label = paste(n, transform, p_method))
    }
  }
  # A column with one distinct value among n: at most n arrangements.
  x <- c(1, rep(0, 29))
  y <- c(5, rnorm(29))
  for (p_method in c("auto", "permutation")) {
    expect_gte(velqor_screen(cbind(x), y, n_perm = 999, seed = 1,
                             p_method = p_method)$p_values[[1]], 1 / 30)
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

test_that("tie runs read from X in place match their definition on sorted values", {
  columns <- list(
    distinct = c(0.3, -1, 2.5, 7, 0.1, 4),
    genotype = c(0, 2, 1, 1, 0, 0),
    reversed = c(2, 0, 1, 1, 2, 2),
    signed_zero = c(-0, 0, 1, 2, 3, 4),
    constant = rep(5, 6),
    huge = c(1e308, -1e308, 1e308, 5e-324, 5e-324, 0)
  )
  X <- do.call(cbind, columns)
  by_definition <- function(values) rle(sort(values))$lengths
  for (rows in list(1:6, c(6L, 2L, 3L, 5L), 2:3)) {
    runs <- Velqor:::column_runs(X, rows, seq_len(ncol(X)))
    expect_identical(runs, unname(lapply(columns, function(v) by_definition(v[rows]))),
                     label = paste("rows", toString(rows)))
  }
  # A column and its reversal share a pattern once oriented.
  runs <- lapply(Velqor:::column_runs(X, 1:6, c(3L, 2L)), Velqor:::oriented_runs)
  expect_identical(runs[[1L]], runs[[2L]])
  expect_identical(runs[[1L]], c(1L, 2L, 3L))
})

test_that("fdr keeps nothing gracefully when nothing is significant", {
  set.seed(13)
  X <- matrix(runif(30 * 20), 30, 20)
  screen <- velqor_screen(X, runif(30), n_perm = 199, seed = 1, fdr = 0.01)
  expect_identical(screen$d, 0L)
  expect_identical(screen$selected, character())
  printed <- capture.output(print(screen))
  expect_false(any(grepl("Top predictors", printed)))
  expect_output(print(summary(screen)),
                sprintf("cut-off: none, no predictor kept (highest score: %s)",
                        format(signif(max(screen$scores), 4))), fixed = TRUE)
  pdf(NULL)
  expect_no_error(plot(screen))
  dev.off()
})

test_that("screening p-value settings are checked with classed errors", {
  data <- screening_data(n = 20, p = 3)
  cases <- list(
    list(list(fdr = 0.1), "fdr", "n_perm > 0"),
    list(list(fdr = 0, n_perm = 99), "fdr", "between 0 and 1"),
    list(list(fdr = 1, n_perm = 99), "fdr", "between 0 and 1"),
    list(list(fdr = NA, n_perm = 99), "fdr", "between 0 and 1"),
    list(list(fdr = 0.1, n_perm = 99, d = 2), "fdr", "not both"),
    list(list(n_perm = -1), "n_perm", "n_perm"),
    list(list(n_perm = 99, p_method = "exact"), "p_method", "p_method"),
    list(list(n_perm = 99, seed = 2^40), "seed", "seed"),
    list(list(transform = "log"), "transform", "transform")
  )
  for (case in cases) {
    condition <- velqor_condition(do.call(velqor_screen, c(list(data$X, data$y), case[[1]])))
    label <- paste(names(case[[1]]), collapse = ", ")
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, case[[2]], info = label)
    expect_match(conditionMessage(condition), case[[3]], fixed = TRUE, info = label)
  }
  expect_warning(velqor_screen(data$X, data$y, n_perm = 9, seed = 1),
                 "1 / (n_perm + 1) = 0.1", fixed = TRUE, class = "velqor_warning_n_perm")
  expect_no_warning(velqor_screen(data$X, data$y, n_perm = 19, seed = 1))
})
