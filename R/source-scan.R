# Reads of X for its non-finite values, overflowing magnitudes and copies of
# the response, made in compiled code on X where it is.

# One pass of compiled code over X, read where it is: list(keep, range,
# first_column, first_count, counts). `keep` (NULL without y) is TRUE for
# the rows where y and every column of X are finite; `range` is the range of
# X's finite values (Inf, -Inf without any); `first_column` is the first
# column holding a non-finite value (NA without one) and `first_count` their
# number there; `counts`, each column's number, only when asked for.
nonfinite_scan <- function(X, y = NULL, counts = FALSE) {
  .Call(C_velqor_scan_nonfinite, X, y, counts)
}

# Non-finite cells passed to one visit() of scan_nonfinite(), about 2 MB of
# positions.
cells_per_visit <- 2^18

# Calls visit(row, column) with the positions of the non-finite values of X,
# for blocks of columns holding about `cells_per_visit` of them, and returns
# the range of its finite values (Inf, -Inf when there are none). visit()
# returns TRUE to stop.
scan_nonfinite <- function(X, visit) {
  scan <- nonfinite_scan(X, counts = TRUE)
  columns <- which(scan$counts > 0L)
  blocks <- ceiling(cumsum(as.double(scan$counts[columns])) / cells_per_visit)
  for (block in split(columns, blocks)) {
    cells <- .Call(C_velqor_nonfinite_cells, X, block)
    if (isTRUE(visit(cells$row, cells$column))) break
  }
  scan$range
}

# `scan` is nonfinite_scan()'s answer for X.
abort_nonfinite_column <- function(X, names, context, call, scan = nonfinite_scan(X)) {
  bad_column <- scan$first_column
  column_name <- colnames(X)[bad_column]
  velqor_abort(
    sprintf(
      "%s holds %d missing or non-finite value(s) (NA, NaN or Inf); remove them or use na_action = \"omit\" (drop those observations) or \"pairwise\" (score each column on its own finite values).",
      column_label(column_name, bad_column, context), scan$first_count
    ),
    "missing", context$argument, column = names[[bad_column]], call = call
  )
}

# The score takes cos(x - y); for values near the largest double that
# difference overflows and the score would come out NaN. `x_range` is the
# range of X's finite values; only when it may overflow are the columns read,
# by compiled code, on the scored rows.
check_magnitude <- function(X, y, rows, x_range, names, context, call) {
  y_max <- max(abs(y[is.finite(y)]), 0)
  x_max <- max(abs(x_range[is.finite(x_range)]), 0)
  if (x_max + y_max <= .Machine$double.xmax) return(invisible())
  limit <- .Machine$double.xmax - y_max
  largest <- .Call(C_velqor_column_largest, X, if (!is.null(rows)) as.integer(rows))
  j <- which(largest > limit)[1L]
  if (is.na(j)) return(invisible())
  velqor_abort(
    sprintf(
      "%s and %s hold values so large that their difference overflows; rescale them (the score reads values as angles, best between 0 and about 3) or use transform = \"rank\" or \"unit\".",
      column_label(colnames(X)[j], j, context), context$y
    ),
    "input", context$argument, column = names[[j]], call = call
  )
}

# A column equal to y (the response left among the predictors) scores at the
# top and crowds out the real ones. Compiled code compares each column with
# y on the scored rows, and stops at its first difference.
warn_response_in_x <- function(X, y, rows, names, context) {
  target <- if (is.null(rows)) y else y[rows]
  if (min(target, na.rm = TRUE) == max(target, na.rm = TRUE)) return(invisible())
  same <- which(.Call(C_velqor_columns_equal, X, as.double(y),
                      if (!is.null(rows)) as.integer(rows)))
  if (length(same) == 0L) return(invisible())
  velqor_warn(
    sprintf(
      "%s %s identical to %s: the response seems to be among the predictors; drop it so that it does not top the scores.",
      paste(vapply(first_few(same, 5L), function(j) column_label(colnames(X)[j], j, context),
                   character(1L)), collapse = ", "),
      if (length(same) == 1L) "is" else "are", tolower_first(context$y)
    ),
    "response_in_x", columns = names[same]
  )
}

# Columns whose values in `head_rows` all pass test(values, row) (NA counts
# as passing): a cheap filter before a full look at the few that pass. Each
# row is read only at the columns still passing.
columns_passing <- function(X, head_rows, test) {
  candidates <- seq_len(ncol(X))
  for (row in head_rows) {
    if (length(candidates) == 0L) break
    passed <- test(X[row, candidates], row)
    candidates <- candidates[is.na(passed) | passed]
  }
  candidates
}
