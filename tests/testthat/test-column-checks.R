# The compiled reads of X made before scoring, against plain R on every kind
# of value: NA, NaN, infinities, constants, values near the largest double
# and far below 1.

checked_columns <- cbind(
  plain = c(0.5, 1, 2.5, 3, 1.5, 2),
  na = c(NA, 1, 2, 3, 4, 5),
  nan = c(1, NaN, 2, 2, 3, 1),
  inf = c(1, 2, Inf, 3, 4, 5),
  minus_inf = c(-Inf, 1, 1, 2, 3, 4),
  both_inf = c(Inf, 1, -Inf, 1, 2, 3),
  constant = rep(0.1, 6),
  constant_na = c(0.7, NA, 0.7, 0.7, 0.7, 0.7),
  huge = c(1.7e308, 1.7e308, -1.7e308, 1e308, -1e308, 1.7e308),
  tiny = c(1e-300, 3e-300, 2e-300, 5e-300, 1e-300, 4e-300),
  empty = rep(NA, 6),
  whole = c(1, 2, 3, 4, 5, 6),
  response = c(1, 2, 99, 4, NA, 6)
)
checked_y <- c(1, 2, NA, 4, Inf, 6)

# Plain R: means of values scaled down where their sums would overflow.
reference_spread <- function(values, pairwise) {
  values <- values[if (pairwise) is.finite(values) else !is.na(values)]
  if (length(values) == 0L) return(c(size = NaN, spread = NaN))
  scale <- if (all(is.finite(values)) && max(abs(values)) > 1e300) 2^-64 else 1
  scaled <- values * scale
  spread <- if (all(values == values[[1L]])) 0 else mean(abs(scaled - mean(scaled))) / scale
  c(size = mean(abs(scaled)) / scale, spread = spread)
}

test_that("the scan finds the non-finite values, the rows to keep and the finite range", {
  X <- checked_columns
  scan <- nonfinite_scan(X, checked_y, counts = TRUE)
  nonfinite <- !is.finite(X)
  expect_identical(scan$keep, is.finite(checked_y) & rowSums(nonfinite) == 0)
  expect_identical(scan$counts, as.integer(colSums(nonfinite)))
  expect_identical(scan$range, range(X[is.finite(X)]))
  expect_identical(c(scan$first_column, scan$first_count), c(2L, 1L))
  expect_null(nonfinite_scan(X)$keep)

  finite <- X[, c("plain", "huge", "tiny")]
  scan <- nonfinite_scan(finite, rep(1, 6))
  expect_identical(scan$keep, rep(TRUE, 6))
  expect_identical(scan$range, range(finite))
  expect_identical(scan$first_column, NA_integer_)
  expect_identical(nonfinite_scan(X[, "empty", drop = FALSE])$range, c(Inf, -Inf))

  # The cells visited, in blocks of any size.
  old_cells <- cells_per_visit
  on.exit(assignInNamespace("cells_per_visit", old_cells, "Velqor"), add = TRUE)
  for (size in c(1, 3, 2^18)) {
    assignInNamespace("cells_per_visit", size, "Velqor")
    found <- matrix(FALSE, nrow(X), ncol(X))
    expect_identical(scan_nonfinite(X, function(row, column) {
      found[cbind(row, column)] <<- TRUE
      FALSE
    }), range(X[is.finite(X)]))
    expect_identical(found, unname(nonfinite), label = size)
  }
})

test_that("column spreads and largest values match plain R on every kind of value", {
  cases <- list(
    list(rows = NULL, pairwise = FALSE),
    list(rows = NULL, pairwise = TRUE),
    list(rows = c(1L, 2L, 4L, 6L), pairwise = FALSE),
    list(rows = c(2L, 3L, 5L), pairwise = TRUE),
    list(rows = c(6L, 1L), pairwise = TRUE)
  )
  for (case in cases) {
    label <- sprintf("rows %s, pairwise %s", paste(case$rows, collapse = " "), case$pairwise)
    rows <- case$rows %||% seq_len(nrow(checked_columns))
    expected <- apply(checked_columns[rows, , drop = FALSE], 2L, reference_spread,
                      pairwise = case$pairwise)
    spreads <- column_spreads(checked_columns, case$rows, case$pairwise)
    expect_equal(spreads$size, unname(expected["size", ]), tolerance = 1e-14, label = label)
    expect_equal(spreads$spread, unname(expected["spread", ]), tolerance = 1e-14, label = label)
    # A constant column shows exactly 0, and only a constant one.
    expect_identical(spreads$spread == 0, unname(expected["spread", ]) == 0, label = label)
    largest <- apply(checked_columns[rows, , drop = FALSE], 2L, function(values) {
      max(abs(values[is.finite(values)]), 0)
    })
    expect_identical(.Call(C_velqor_column_largest, checked_columns, case$rows),
                     unname(largest), label = label)
  }
})

test_that("columns equal to y are found on the scored rows", {
  reference <- function(X, y, rows) {
    apply(X[rows, , drop = FALSE], 2L, function(values) {
      equal <- values == y[rows]
      sum(equal, na.rm = TRUE) >= 2L && all(equal, na.rm = TRUE)
    })
  }
  y <- checked_columns[, "whole"]
  for (rows in list(NULL, c(1L, 2L, 4L), c(3L, 5L), 6L)) {
    chosen <- rows %||% seq_along(y)
    for (target in list(y, checked_y)) {
      expect_identical(.Call(C_velqor_columns_equal, checked_columns, target, rows),
                       unname(reference(checked_columns, target, chosen)),
                       label = paste(rows, collapse = " "))
    }
  }
})
