# Turns the user's X and y into what the scorer takes: a double matrix and a
# double vector with one value per row, plus unique column names. Integer,
# logical and 64-bit integer data are converted here, in R, because the
# compiled entry point accepts doubles only. A double matrix is passed on as
# it is (its attributes untouched) and read where it is by compiled code,
# which finds its non-finite values and the rows to score, so a large X is
# never copied.
#
# Returns list(X, y, rows, names, y_name, n_total, n_dropped, pairwise):
# X holds every row of the input and y one value per row of X; `rows` is
# NULL when every row is scored, else the rows to score (the scorer reads
# them from X); `pairwise` is TRUE for na_action = "pairwise", where each
# column is then scored on those of `rows` where it is finite.
#
# `settings` (see velqor_settings()) gives na_action; transform, under which
# values whose differences overflow are refused and raw values checked when
# it is "none" (the rank and unit transforms never subtract raw values);
# and constant_y: a constant y makes every score 0, so a screen would keep
# arbitrary columns ("error"), scores warn ("warn") and a test, whose
# p-value is then 1, says nothing ("none"). A bare na_action string stands
# for settings with no transform yet: raw values are then left unchecked.
#
# Messages speak of "column 'a' of X", of "variable 'a' in the formula"
# when X comes from formula_data(), or of x and y for a test (see
# pair_input()), and of the response by `y_name`.
prepare_data <- function(X, y, settings, call, y_name = "y", constant_y = NULL) {
  if (is.character(settings)) settings <- list(na_action = settings)
  na_action <- settings$na_action
  transform <- settings$transform
  constant_y <- match.arg(constant_y %||% settings$constant_y %||% "warn",
                          c("warn", "error", "none"))
  context <- input_context(X, y_name)
  X <- as_predictor_matrix(X, call, context, y)
  names <- predictor_names(colnames(X), ncol(X), context)
  y <- as_response(y, nrow(X), call, context, n_columns = ncol(X))
  n_total <- nrow(X)

  y_finite <- is.finite(y)
  keep <- NULL
  if (na_action == "fail") {
    check_finite_y(y_finite, context, call)
    scan <- nonfinite_scan(X)
    if (!is.na(scan$first_column)) abort_nonfinite_column(X, names, context, call, scan)
  } else {
    # "omit" scores the rows where y and every column are finite; "pairwise"
    # those where y is, and the scorer finds the rows of each column itself.
    scan <- nonfinite_scan(X, if (na_action == "omit") y)
    keep <- if (na_action == "omit") scan$keep else y_finite
  }
  # The finite range, for check_magnitude().
  x_range <- scan$range
  # Checking many column names leaves garbage of a few percent of X, which R,
  # after a large X, would let stand while the scorer adds its own. A minor
  # collection (some 10 ms at 250,000 columns) frees it first.
  if (ncol(X) >= names_collection_columns) invisible(gc(FALSE, full = FALSE))

  n_dropped <- if (is.null(keep)) 0L else sum(!keep)
  rows <- if (n_dropped > 0L) which(keep) else NULL
  if (n_dropped > 0L) {
    velqor_inform_dropped(n_dropped, n_total, pairwise = na_action == "pairwise",
                          tolower_first(context$y))
    if (length(rows) < 2L) {
      # Name the columns with no finite value at all, which drop every row.
      empty <- if (na_action == "omit") {
        which(vapply(seq_len(ncol(X)), function(j) !any(is.finite(X[, j])), logical(1L)))
      }
      abort_too_few_left(length(rows), empty, names, context, call)
    }
  }

  scored_y <- if (is.null(rows)) y else y[rows]
  # Only raw values are subtracted: ranks and the unit scale never overflow.
  if (identical(transform, "none")) {
    check_magnitude(X, scored_y, rows, x_range, names, context, call)
  }
  check_constant_y(scored_y, constant_y, context, call)
  # A test is asked of x and y: x equal to y is its answer, not a mistake.
  if (!context$pair) warn_response_in_x(X, y, rows, names, context)
  data <- list(X = X, y = y, rows = rows, names = names, y_name = y_name, n_total = n_total,
               n_dropped = n_dropped, pairwise = na_action == "pairwise")
  check_raw_values(data, transform, call)
  data
}

# What messages call the predictors and the response, and the argument they
# name: X and y, or the formula's variables when formula_data() made X.
input_context <- function(X, y_name) {
  kind <- attr(X, "velqor_context", exact = TRUE) %||% ""
  formula <- kind %in% c("formula", "pair formula")
  pair <- kind %in% c("pair", "pair formula")
  y_named <- formula || !identical(y_name, "y")
  list(
    formula = formula,
    pair = pair,
    argument = if (formula) "formula" else if (pair) "x" else "X",
    y_argument = if (formula) "formula" else "y",
    y_column = if (y_named) y_name else NULL,
    y = if (y_named) sprintf("The response '%s'", y_name) else "y"
  )
}

# "Column 'a' of X", "Variable 'a' in the formula", or by position when the
# column has no name.
column_label <- function(name, position, context) {
  unnamed <- length(name) == 0L || is.na(name) || name == ""
  if (isTRUE(context$pair)) {
    if (context$formula) sprintf("The variable '%s'", name) else "x"
  } else if (isTRUE(context$experiment)) {
    # The features of a SummarizedExperiment are its rows.
    if (unnamed) sprintf("Feature %d of X (unnamed)", position) else
      sprintf("Feature '%s' of X", name)
  } else if (context$formula) {
    if (unnamed) sprintf("Variable %d in the formula", position) else
      sprintf("Variable '%s' in the formula", name)
  } else {
    if (unnamed) sprintf("Column %d of X (unnamed)", position) else
      sprintf("Column '%s' of X", name)
  }
}

# velqor_screen(mtcars, "mpg") means "screen the other columns against mpg",
# as velqor_screen(se, "age") does for an experiment: a single string y that
# names a column of a data frame or of a matrix with column names is that
# column, taken out of X. A string that names no column is refused with what
# y can be. Returns list(X, y, y_name).
response_of_input <- function(X, y, call) {
  if (!is.character(y) || length(y) != 1L || is.na(y) || !is.null(dim(y))) {
    return(list(X = X, y = y, y_name = "y"))
  }
  names <- if (is.data.frame(X)) names(X) else colnames(X)
  position <- match(y, names)
  if (!is.na(position) && !anyDuplicated(names[names == y])) {
    if (is.data.frame(X)) {
      # By its columns: X[-j] would drop a row of a data.table.
      response <- .subset2(X, position)
      X <- structure(.subset(X, -position), class = "data.frame",
                     row.names = .set_row_names(length(response)))
    } else {
      response <- X[, position]
      X <- X[, -position, drop = FALSE]
    }
    return(list(X = X, y = response, y_name = y))
  }
  reason <- if (!is.na(position)) {
    sprintf("which names %d columns of X", sum(names == y))
  } else if (is.null(names)) {
    "but X has no column names"
  } else {
    "which names no column of X"
  }
  velqor_abort(
    sprintf(
      "y is the string \"%s\", %s; y must be the response's values (one per row of X), or the name of one column of X to screen the others against.%s",
      y, reason,
      if (is.null(names)) "" else sprintf(" The columns of X are %s%s.",
                                           paste0("'", first_few(names, 6L), "'", collapse = ", "),
                                           if (length(names) > 6L) sprintf(" and %d more", length(names) - 6L) else "")
    ),
    "input", "y", call = call
  )
}

# The text of an argument in the user's call (by name, else by position), or
# a stand-in.
argument_text <- function(call, name, position, stand_in = "data") {
  arguments <- if (is.null(call)) list() else as.list(call)[-1L]
  labels <- names(arguments)
  if (is.null(labels)) labels <- rep("", length(arguments))
  value <- if (name %in% labels) {
    arguments[[name]]
  } else {
    unnamed <- which(labels == "")
    if (length(unnamed) >= position) arguments[[unnamed[[position]]]] else NULL
  }
  if (is.null(value)) return(stand_in)
  text <- deparse1(value)
  if (nchar(text) > 40L) stand_in else text
}

backtick <- function(name) {
  if (make.names(name) == name) name else paste0("`", name, "`")
}

# Columns from which prepare_data() collects the garbage of its name checks.
names_collection_columns <- 50000

# Under na_action = "fail" a response with a missing or non-finite value
# stops the call; `remove` says what the user removes (the rows or, for a
# SummarizedExperiment, the samples).
check_finite_y <- function(y_finite, context, call, remove = "them") {
  if (all(y_finite)) return(invisible())
  velqor_abort(
    sprintf(
      "%s holds %d missing or non-finite value(s) (NA, NaN or Inf); remove %s or use na_action = \"omit\" or \"pairwise\".",
      context$y, sum(!y_finite), remove
    ),
    "missing", context$y_argument, column = context$y_column, call = call
  )
}

check_constant_y <- function(y, constant_y, context, call) {
  if (constant_y == "none") return(invisible())
  finite <- y[is.finite(y)]
  if (length(finite) == 0L || min(finite) != max(finite)) return(invisible())
  consequence <- "every score is 0, and no predictor can be told from another"
  if (constant_y == "error") {
    velqor_abort(
      sprintf("%s is constant (every value is %s): %s, so a screen would keep arbitrary columns.",
              context$y, format(finite[[1L]]), consequence),
      "input", context$y_argument, column = context$y_column, call = call
    )
  }
  velqor_warn(
    sprintf("%s is constant (every value is %s): %s.", context$y, format(finite[[1L]]),
            consequence),
    "constant"
  )
}

first_few <- function(values, count = 5L) values[seq_len(min(count, length(values)))]

tolower_first <- function(text) {
  if (text == "y") text else paste0(tolower(substr(text, 1L, 1L)), substring(text, 2L))
}

upper_first <- function(text) paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))

# Fewer than two observations left after dropping those with missing or
# non-finite values: an error that names the variables `empty` (positions
# in `names`) with no finite value at all, which drop every observation.
# The observations are the rows of X, or a SummarizedExperiment's samples.
abort_too_few_left <- function(n_left, empty, names, context, call) {
  observations <- if (isTRUE(context$experiment)) "sample" else "observation"
  velqor_abort(
    sprintf(
      "Only %d %s(s) left after dropping those with missing or non-finite values; at least two are needed.%s",
      n_left, observations,
      if (length(empty) > 0L) {
        sprintf(
          " %s %s no finite value at all: drop %s, or use na_action = \"pairwise\" to score each %s on its own %ss.",
          paste(vapply(first_few(empty, 5L), function(j) column_label(names[[j]], j, context),
                       character(1L)), collapse = ", "),
          if (length(empty) == 1L) "has" else "have",
          if (length(empty) == 1L) "it" else "them",
          if (isTRUE(context$experiment)) "feature" else "column",
          if (isTRUE(context$experiment)) "sample" else "row"
        )
      } else {
        ""
      }
    ),
    "dimension", if (isTRUE(context$experiment)) "X" else context$argument,
    column = if (length(empty) > 0L) names[empty], call = call
  )
}
