# Two few-level variables outside the null model: tested on tables of
# counts drawn under their margins, scored by the compiled table score.

# The compiled score of the table of x and y.
table_score <- function(x, y) {
  table <- unclass(table(x, y))
  .Call(Velqor:::C_velqor_table_scores, as.integer(rowSums(table)), as.integer(colSums(table)),
        as.integer(table), 1L)
}

test_that("the score of a table of counts is the scorer's score of data with that table", {
  set.seed(41)
  n <- 150
  genotype <- function(m, f) rbinom(m, 2, f)
  cases <- list(
    `binary x binary` = list(rbinom(n, 1, 0.5), rbinom(n, 1, 0.2)),
    `genotype x binary` = list(genotype(n, 0.3), rep(0:1, c(100, 50))),
    `Likert 5 x genotype` = list(sample.int(5, n, TRUE), genotype(n, 0.4)),
    `counts x Likert` = list(pmin(rpois(n, 1.5), 6), sample.int(4, n, TRUE, c(4, 3, 2, 1))),
    `a level with one observation` = list(c(2, rep(0:1, length.out = n - 1)), rbinom(n, 1, 0.4)),
    `margins of ones` = list(c(1, 2, 3, 4, 4), c(5, 6, 7, 8, 8)),
    `two observations` = list(c(0, 1), c(1, 0)),
    `values, not ranks` = list(round(rexp(n), 0) * 10 - 3, -rbinom(n, 3, 0.2))
  )
  for (name in names(cases)) {
    x <- cases[[name]][[1]]
    y <- cases[[name]][[2]]
    expected <- suppressWarnings(velqor_scores(cbind(x), y)[[1]])  # few rows: a warning
    expect_equal(table_score(x, y), expected, tolerance = 1e-12, info = name)
    expect_equal(table_score(y, x), expected, tolerance = 1e-12, info = name)
  }
  # Checks at the door: margins that do not add up, a table of other
  # margins, a table cut short.
  call <- function(r, c, cells) .Call(Velqor:::C_velqor_table_scores, r, c, cells, 1L)
  expect_error(call(c(2L, 2L), c(3L, 2L), c(1L, 1L, 1L, 1L)), "invalid dimensions")
  expect_error(call(c(2L, 2L), c(3L, 1L), c(2L, 0L, 1L, 1L)), "invalid dimensions")
  expect_error(call(c(2L, 2L), c(3L, 1L), c(1L, 2L, 1L)), "whole tables")
  expect_error(call(c(2, 2), c(3L, 1L), c(1L, 2L, 1L, 0L)), "integer vectors")
})

test_that("the tables drawn are scored as the scorer scores the permuted data", {
  # The null of the route is the scores of drawn tables; a draw is the
  # table of x against a permutation of y, so the table score of permuted
  # data must be its score, column by column.
  set.seed(42)
  n <- 300
  x <- rbinom(n, 2, 0.25)
  y <- sample.int(4, n, TRUE)
  permuted <- replicate(200, y[sample.int(n)])
  engine <- vapply(seq_len(200), function(b) velqor_scores(cbind(x), permuted[, b])[[1]], 0)
  cells <- unlist(lapply(seq_len(200), function(b) unclass(table(x, permuted[, b]))))
  counts <- unclass(table(x, y))
  tables <- .Call(Velqor:::C_velqor_table_scores, as.integer(rowSums(counts)),
                  as.integer(colSums(counts)), as.integer(cells), 2L)
  expect_equal(tables, engine, tolerance = 1e-12)
  # And the tables the core draws have the distribution of the permuted
  # ones: their scores' quantiles agree within the noise of 20,000 draws.
  rows <- as.integer(rowSums(counts))
  columns <- as.integer(colSums(counts))
  cells <- .Call(Velqor:::C_velqor_draw_tables, rows, columns, 1, "a key", 20000L)
  expect_identical(colSums(matrix(cells, length(rows) * length(columns))), rep(n, 20000))
  drawn <- .Call(Velqor:::C_velqor_table_scores, rows, columns, cells, 1L)
  more <- vapply(seq_len(2000), function(b) table_score(x, y[sample.int(n)]), 0)
  probabilities <- c(0.1, 0.5, 0.9)
  expect_lt(max(abs(stats::ecdf(drawn)(stats::quantile(more, probabilities)) - probabilities)),
            0.035)
})

test_that("tied pairs outside the model take tables, blind to the other columns and the run", {
  set.seed(43)
  n <- 200
  y <- rep(0:1, c(120, 80))
  targets <- cbind(
    genotype = rbinom(n, 2, 0.3), rare = rbinom(n, 2, 0.04), binary = rbinom(n, 1, 0.5),
    likert = sample.int(5, n, TRUE), signal = pmin(2, rbinom(n, 2, 0.2) + y)
  )
  names <- colnames(targets)
  others <- cbind(matrix(rbinom(n * 300, 2, 0.2), n), matrix(rnorm(n * 20), n))
  colnames(others) <- paste0("o", seq_len(ncol(others)))
  screen <- function(X, ...) velqor_screen(X, y, n_perm = 99, seed = 5, ...)
  alone <- lapply(names, function(j) screen(targets[, j, drop = FALSE]))
  p_alone <- vapply(alone, function(s) s$p_values[[1]], 0)
  names(p_alone) <- names
  expect_true(all(vapply(alone, function(s) s$p_sources[[1]], "") == "count table"))
  mixed <- screen(cbind(others[, 1:150], targets, others[, -(1:150)]))
  expect_identical(mixed$p_values[names], p_alone)
  expect_identical(screen(targets, threads = 2)$p_values, p_alone)
  expect_identical(screen(cbind(targets, others), threads = 3)$p_values[names], p_alone)
  # In blocks of 3, a copy of the signal in a later block draws the same
  # tables again: the same p-value.
  old <- options(velqor.block_size = 3)
  on.exit(options(old), add = TRUE)
  blocked <- screen(cbind(targets, others[, 1:10], copy = targets[, "signal"]))$p_values
  expect_identical(blocked[names], p_alone)
  expect_identical(blocked[["copy"]], p_alone[["signal"]])
  options(old)
  # Far in the tail, beyond 1 / (n_perm + 1): the signal sits at the floor,
  # flagged; null columns stop after a few dozen tables.
  expect_identical(p_alone[["signal"]], 1e-6)
  expect_true(alone[[5]]$p_at_floor[[1]])
  expect_identical(alone[[5]]$p_permutations[[1]], 999999L)
  nulls <- mixed$p_permutations[mixed$p_values > 0.2 & mixed$p_sources == "count table"]
  expect_lt(mean(nulls), 100)
  # A test of one of them is the same draw, and says where it came from.
  test <- velqor_test(targets[, "genotype"], y, n_perm = 99, seed = 5)
  expect_identical(test$p.value, p_alone[["genotype"]])
  expect_identical(test$p_source, "count table")
  expect_identical(names(test$parameter), "tables")
  expect_length(test$permuted, test$parameter[[1]])
  expect_match(test$method, "tables of counts")
  expect_identical(velqor_test(y, targets[, "genotype"], n_perm = 99, seed = 5)$p.value,
                   test$p.value)
  # A reversed column draws the same tables; p_method = "permutation" still
  # permutes, n_perm times.
  expect_identical(velqor_test(-targets[, "genotype"], y, n_perm = 99, seed = 5)$p.value,
                   test$p.value)
  exact <- velqor_test(targets[, "genotype"], y, n_perm = 99, seed = 5, p_method = "permutation")
  expect_identical(exact$p_source, "permutation")
  expect_identical(unname(exact$parameter), 99L)
  expect_output(print(mixed), "from tables of counts drawn under their margins")
  expect_identical(as.data.frame(mixed)$p_source[[1]], "count table")
})

test_that("the route never goes below the smallest attainable p-value, and keeps pairwise rows", {
  # Eight rows, 4 ones against 4: at most 70 arrangements of y.
  x <- c(0, 0, 0, 0, 1, 1, 1, 1)
  y <- x
  test <- suppressWarnings(velqor_test(x, y, seed = 1))
  expect_identical(test$p_source, "count table")
  expect_gte(test$p.value, Velqor:::smallest_pvalue(8, c(4, 4), c(4, 4)))
  expect_equal(test$p.value, 1 / 70, tolerance = 0.05)
  # Under pairwise a column with missing values is tested on its own rows,
  # as its complete rows are alone.
  set.seed(44)
  n <- 120
  y <- rbinom(n, 1, 0.4)
  X <- cbind(a = rbinom(n, 2, 0.3), b = sample.int(3, n, TRUE))
  X[c(3, 17, 40), "a"] <- NA
  screen <- velqor_screen(X, y, n_perm = 99, seed = 2, na_action = "pairwise")
  kept <- !is.na(X[, "a"])
  expect_identical(screen$p_sources[["a"]], "count table")
  expect_identical(screen$p_values[["a"]],
                   velqor_test(X[kept, "a"], y[kept], n_perm = 99, seed = 2)$p.value)
  expect_identical(screen$p_values[["b"]],
                   velqor_test(X[, "b"], y, n_perm = 99, seed = 2)$p.value)
})
