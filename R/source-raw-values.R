# Checks of raw values, made where transform = "none" scores them as they
# are.

#' @rdname velqor_scores
#' @section Raw values on far apart or tiny scales:
#' With `transform = "none"` the score takes `x - y` for every observation,
#' and that difference is rounded to the precision of the larger of the two:
#' of a column that varies on a scale far smaller than `y`'s (or of a `y` far
#' smaller than a column) only some digits remain. A warning of class
#' `velqor_warning_scale` names the columns left with fewer than 5
#' significant digits, that is where the spread of the smaller (its mean
#' absolute deviation) is below about 2e-11 times the size of the larger
#' (its mean absolute value). Measured against an exact computation
#' (`bench/raw-scale.R` in the sources), the error of a normalized score is
#' then at most about 5e-6 with 4 digits left, and grows tenfold with each
#' digit lost, to about 0.03 with none; a column on 1e-17 times `y`'s scale
#' vanishes from `x - y` and scores about 0.
#'
#' Values below 1e-154 in absolute value have squares below the smallest
#' normal double; a warning of class `velqor_warning_underflow` names a
#' column or `y` made only of them. On a column and `y` scaled down together,
#' the scores kept about 11 significant digits at 1e-155, 5 at 1e-158 and 1
#' at 1e-160, and were 0 from about 1e-161 down. The rank and unit transforms
#' meet neither case.
#' @name velqor_scores
NULL

# Checks of raw values under transform = "none", which scores the values
# themselves: values too small to square (check_underflow()) and a column and
# y on scales too far apart for x - y (check_scales()). The rank and unit
# transforms map values to [0, 1] first and never meet either. Called with
# the prepared data once the transform is known.
check_raw_values <- function(data, transform, call = NULL) {
  if (!identical(transform, "none")) return(invisible())
  check_underflow(data, transform, call)
  check_scales(data, call)
}

# The score takes 1 - cos v of each value, as 2 sin(v / 2)^2, about v^2 / 2.
# Below about 1e-154 in absolute value that falls under the smallest normal
# double (2.2e-308) and keeps two digits fewer for each factor of 10 in v.
# Measured on a column and y scaled down together (n = 50, 8 data sets), the
# largest relative error of a normalized score was 2e-11 at 1e-155, 2e-9 at
# 1e-156, 4e-7 at 1e-157, 7e-6 at 1e-158, 4e-4 at 1e-159 and 0.09 at 1e-160;
# from 1e-161 down the score is 0.
underflow_limit <- 1e-154

check_underflow <- function(data, transform, call = NULL) {
  if (!identical(transform, "none")) return(invisible())
  rows <- if (is.null(data$rows)) seq_len(nrow(data$X)) else data$rows
  tiny <- function(values) {
    values <- values[is.finite(values)]
    length(values) > 0L && max(abs(values)) < underflow_limit && min(values) != max(values)
  }
  consequence <- paste(
    "with transform = \"none\" the score uses 1 - cos of each value, about half its square,",
    "which is then below the smallest normal double and keeps fewer digits: scores lose",
    "accuracy, noticeably for values below about 1e-158, and are 0 below about 1e-161"
  )
  if (tiny(data$y[rows])) {
    velqor_warn(
      sprintf(
        "%s holds only values below %g in absolute value; %s. Rescale it or use transform = \"rank\".",
        if (identical(data$y_name, "y")) "y" else sprintf("The response '%s'", data$y_name),
        underflow_limit, consequence
      ),
      "underflow", columns = character(), call = call
    )
  }
  head_rows <- rows[seq_len(min(length(rows), 8L))]
  candidates <- columns_passing(data$X, head_rows, function(values, row) {
    abs(values) < underflow_limit
  })
  small <- candidates[vapply(candidates, function(j) tiny(data$X[rows, j]), logical(1L))]
  if (length(small) == 0L) return(invisible())
  shown <- first_few(data$names[small], 5L)
  velqor_warn(
    sprintf(
      "%d column(s) hold only values below %g in absolute value: %s%s; %s. Rescale them or use transform = \"rank\".",
      length(small), underflow_limit, paste0("'", shown, "'", collapse = ", "),
      if (length(small) > length(shown)) ", ..." else "", consequence
    ),
    "underflow", columns = data$names[small], call = call
  )
}

# The score takes 1 - cos(x - y) for every observation, and x - y is rounded
# to the precision of the larger of x and y: of the smaller one, only the
# digits above the larger one's rounding unit survive. The digits left are
# log10(spread of the smaller / (eps * size of the larger)), with the spread
# the mean absolute deviation from the mean and the size the mean absolute
# value (no squares, which would overflow above 1e154). Measured against an
# exact computation (bench/raw-scale.R), the largest error of a normalized
# score grows tenfold with each digit lost: about 5e-7 with 5 digits left,
# 5e-6 with 4, 5e-5 with 3, 5e-4 with 2, 3e-3 with 1 and 0.03 with none (at
# n = 20 to 150); once x - y is y itself the score is about 0. Below 5
# digits a warning names the columns.
scale_minimum_digits <- 5

check_scales <- function(data, call = NULL) {
  rows <- data$rows
  y <- if (is.null(rows)) data$y else data$y[rows]
  y <- y[is.finite(y)]
  y_size <- mean(abs(y))
  y_spread <- mean(abs(y - mean(y)))
  if (!(y_spread > 0)) return(invisible())
  columns <- column_spreads(data$X, rows, pairwise = isTRUE(data$pairwise))
  eps <- .Machine$double.eps
  # Digits of the column left in x - y, and of y.
  column_digits <- log10(columns$spread / (eps * y_size))
  y_digits <- log10(y_spread / (eps * columns$size))
  # A constant column has nothing to lose; one without values, nothing to score.
  varies <- !is.na(columns$spread) & columns$spread > 0
  lost <- varies & column_digits < scale_minimum_digits
  y_lost <- varies & !lost & y_digits < scale_minimum_digits
  y_label <- if (identical(data$y_name, "y")) "y" else sprintf("the response '%s'", data$y_name)
  listed <- function(which, digits) {
    shown <- first_few(which, 5L)
    left <- pmax(0, floor(digits[shown]))
    paste0(
      paste(sprintf("'%s' (%s)", data$names[shown],
                    ifelse(left == 0, "no digit left", sprintf("%d digit%s left", left,
                                                                ifelse(left == 1, "", "s")))),
            collapse = ", "),
      if (length(which) > length(shown)) ", ..." else ""
    )
  }
  if (any(lost)) {
    which <- which(lost)
    velqor_warn(
      sprintf(
        "%d column(s) vary on a scale so much smaller than %s's that x - y, which the score takes with transform = \"none\", keeps fewer than %d significant digits of them, and their scores lose accuracy: %s. Rescale them or use transform = \"rank\".",
        length(which), y_label, scale_minimum_digits, listed(which, column_digits)
      ),
      "scale", columns = data$names[which], call = call
    )
  }
  if (any(y_lost)) {
    which <- which(y_lost)
    velqor_warn(
      sprintf(
        "%s varies on a scale so much smaller than %d column(s) that x - y, which the score takes with transform = \"none\", keeps fewer than %d significant digits of %s, and their scores lose accuracy: %s. Rescale %s or those columns, or use transform = \"rank\".",
        if (y_label == "y") "y" else upper_first(y_label), length(which), scale_minimum_digits,
        y_label, listed(which, y_digits), y_label
      ),
      "scale", columns = data$names[which], call = call
    )
  }
  invisible()
}

# Per column of X, over `rows` (all when NULL) and, with `pairwise`, over
# its finite values only: list(size, spread), the mean absolute value and
# the mean absolute deviation from the mean (NaN without values; a spread of
# exactly 0 for a constant column). Compiled code reads X where it is, and
# never overflows on finite values.
column_spreads <- function(X, rows, pairwise) {
  .Call(C_velqor_column_spreads, X, if (!is.null(rows)) as.integer(rows), isTRUE(pairwise))
}
