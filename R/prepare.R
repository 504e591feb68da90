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
  refuse_column_name_as_y(X, y, call)
  X <- as_predictor_matrix(X, call, context)
  names <- predictor_names(colnames(X), ncol(X), context)
  y <- as_response(y, nrow(X), call, context)
  n_total <- nrow(X)

  y_finite <- is.finite(y)
  keep <- NULL
  if (na_action == "fail") {
    if (!all(y_finite)) {
      velqor_abort(
        sprintf(
          "%s holds %d missing or non-finite value(s) (NA, NaN or Inf); remove them or use na_action = \"omit\" or \"pairwise\".",
          context$y, sum(!y_finite)
        ),
        "missing", context$y_argument, column = context$y_column, call = call
      )
    }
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
      velqor_abort(
        sprintf(
          "Only %d observation(s) left after dropping those with missing or non-finite values; at least two are needed.",
          length(rows)
        ),
        "dimension", context$argument, call = call
      )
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

# velqor_screen(mtcars, "mpg") means "screen the other columns against mpg":
# say how to ask for that.
refuse_column_name_as_y <- function(X, y, call) {
  if (!is.data.frame(X) || !is.character(y) || length(y) != 1L || is.na(y) ||
      !y %in% names(X)) {
    return(invisible())
  }
  data_text <- argument_text(call, "X", 1L)
  screen <- !is.null(call) && grepl("velqor_screen", deparse1(call[[1L]]), fixed = TRUE)
  suggestion <- if (screen) {
    sprintf("velqor_screen(%s ~ ., data = %s)", backtick(y), data_text)
  } else {
    sprintf("velqor_scores(%s[names(%s) != \"%s\"], %s[[\"%s\"]])", data_text, data_text, y,
            data_text, y)
  }
  velqor_abort(
    sprintf(
      "y is the string \"%s\", the name of a column of X; y must hold the response's values. To score the other columns against that column, use %s.",
      y, suggestion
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

# X given as one vector of numbers: the test of one predictor, or a matrix
# of one or more columns, as a sentence starting with a space ("" for other
# values). The user's own expressions are shown where they are short.
single_vector_advice <- function(X, call) {
  if (!is.null(dim(X)) || is.object(X) || !(is.numeric(X) || is.logical(X))) return("")
  x_text <- argument_text(call, "X", 1L, stand_in = "x")
  y_text <- argument_text(call, "y", 2L, stand_in = "y")
  sprintf(
    " For a single predictor, velqor_test(%s, %s) scores it and gives a p-value; to screen several vectors, bind them into a matrix first, as in cbind(%s, <other columns>).",
    x_text, y_text, x_text
  )
}

backtick <- function(name) {
  if (make.names(name) == name) name else paste0("`", name, "`")
}

as_predictor_matrix <- function(X, call, context = input_context(NULL, "y")) {
  if (is.data.frame(X)) {
    X <- data_frame_to_matrix(X, call, context)
  } else if (is.matrix(X)) {
    if (!(is.numeric(X) || is.logical(X))) {
      velqor_abort(
        sprintf("X must be a numeric matrix, not %s.", describe_class(X)),
        "input", "X", call = call
      )
    }
    if (inherits(X, "integer64")) {
      X <- integer64_as_double(X, "X", "X", NULL, call)
    } else if (is.object(X)) {
      # A table or I(X) is a plain matrix underneath; the class would only
      # follow the slices around. (Dropping it copies X, as any conversion.)
      X <- unclass(X)
    }
    if (!is.double(X)) storage.mode(X) <- "double"
  } else {
    hint <- if (length(dim(X)) == 2L) "; convert it with as.matrix() first" else ""
    velqor_abort(
      sprintf(
        "X must be a numeric matrix or a data frame of numeric columns, not %s%s.%s",
        describe_class(X), hint, single_vector_advice(X, call)
      ),
      "input", "X", call = call
    )
  }

  if (ncol(X) < 1L) {
    velqor_abort("X has no columns; at least one predictor is needed.", "dimension",
                 context$argument, call = call)
  }
  if (nrow(X) < 2L) {
    velqor_abort(
      sprintf("X has %d row(s); at least two observations are needed.", nrow(X)),
      "dimension", context$argument, call = call
    )
  }
  X
}

# Columns are checked by position in one pass (names may be missing or
# repeated), plain numeric columns at a glance and the rest one by one; then
# one unlist() builds the matrix.
data_frame_to_matrix <- function(X, call, context) {
  n_obs <- nrow(X)
  columns <- unclass(X)
  attributes(columns) <- NULL
  column_names <- names(X)
  if (is.null(column_names)) column_names <- rep("", length(columns))
  plain <- vapply(columns, function(column) {
    is.null(attributes(column)) && typeof(column) %in% c("double", "integer", "logical")
  }, logical(1L))
  for (j in which(!plain)) {
    columns[[j]] <- scorable_column(columns[[j]], column_names[[j]], j, call, context)
  }
  values <- if (length(columns) > 0L) unlist(columns, use.names = FALSE) else double()
  if (!is.double(values)) values <- as.double(values)
  dim(values) <- c(n_obs, length(columns))
  dimnames(values) <- list(NULL, column_names)
  values
}

# A column with attributes: a classed number (a 64-bit integer, I(), a
# labelled number) or 1-d array is its numbers; a factor, a date, text or a
# list is refused by name.
scorable_column <- function(column, name, position, call, context) {
  label <- column_label(name, position, context)
  column_name <- if (is.na(name) || name == "") NULL else name
  if (inherits(column, "integer64")) {
    return(integer64_as_double(column, label, context$argument, column_name, call))
  }
  if (!is_scorable(column)) {
    advice <- if (context$formula && !is.null(column_name)) {
      sprintf("drop it with '- %s' in the formula or convert it first", backtick(name))
    } else {
      "drop it or convert it first"
    }
    velqor_abort(
      sprintf(
        "%s is %s; only numeric, integer and logical columns can be scored: %s.%s",
        label, describe_class(column), advice,
        conversion_advice(column,
                          if (context$formula && !is.null(column_name)) backtick(name) else "x")
      ),
      "input", context$argument, column = column_name, call = call
    )
  }
  as.double(column)
}

# How to turn refused values into numbers, where there is a usual way, as a
# sentence starting with a space ("" otherwise). `name` stands for the
# values in the code shown.
conversion_advice <- function(value, name) {
  if (is.factor(value)) return(factor_advice(value, name))
  if (inherits(value, c("Date", "POSIXt"))) {
    return(sprintf(
      " Dates and times convert with as.numeric(%s): days since 1970-01-01 for a Date, seconds for a date-time.",
      name
    ))
  }
  if (inherits(value, "difftime")) {
    return(sprintf(" Time differences convert with as.numeric(%s, units = \"secs\").", name))
  }
  if (is.character(value)) {
    return(sprintf(" Text holding numbers converts with as.numeric(%s).", name))
  }
  ""
}

# The next step for a factor, by its kind. as.numeric() on a factor gives
# its level codes, in the order of the levels (alphabetical unless set), not
# the numbers the levels may spell: say what a code means, and offer it
# only where the order of the levels means something.
factor_advice <- function(value, name) {
  levels <- levels(value)
  quoted <- function(values) paste0("'", values, "'")
  if (length(levels) > 0L && !anyNA(suppressWarnings(as.numeric(levels)))) {
    return(sprintf(
      " Its levels are numbers: as.numeric(as.character(%s)) gives them (as.numeric(%s) would give the level codes 1, 2, ... instead).",
      name, name
    ))
  }
  if (length(levels) < 2L) {
    return(sprintf(" It has %d level(s), so it is constant: there is nothing to score.",
                   length(levels)))
  }
  if (length(levels) == 2L) {
    return(sprintf(
      " It has two levels: as.numeric(%s == \"%s\") codes %s as 1 and %s as 0.",
      name, levels[[2L]], quoted(levels[[2L]]), quoted(levels[[1L]])
    ))
  }
  shown <- if (length(levels) <= 4L) paste(quoted(levels), collapse = ", ") else
    paste0(paste(quoted(levels[1:3]), collapse = ", "), ", ..., ", quoted(levels[[length(levels)]]))
  if (is.ordered(value)) {
    k <- length(levels)
    codes <- if (k <= 4L) paste(sprintf("%d for %s", seq_len(k), quoted(levels)), collapse = ", ")
      else sprintf("1 for %s, 2 for %s, ..., %d for %s", quoted(levels[[1L]]),
                   quoted(levels[[2L]]), k, quoted(levels[[k]]))
    return(sprintf(
      " It is ordered, so its level codes can stand for it: as.numeric(%s) gives %s.",
      name, codes
    ))
  }
  sprintf(
    " Its %d levels (%s) have no order, so no one number stands for them: score one level against the rest, as.numeric(%s == \"%s\"), or use a numeric coding that means something for your question (as.numeric(%s) gives the level codes 1, 2, ... in the order of levels(%s), which mean something only if that order does).",
    length(levels), shown, name, levels[[1L]], name, name
  )
}

# Whether a column holds numbers the scorer takes: numeric, integer or
# logical values (classed numbers and 1-d arrays included) or 64-bit
# integers; not a factor, a date, text or a list.
is_scorable <- function(column) {
  if (inherits(column, "integer64")) return(TRUE)
  (is.null(dim(column)) || length(dim(column)) == 1L) &&
    (is.numeric(column) || is.logical(column)) && !is.factor(column) &&
    typeof(column) %in% c("double", "integer", "logical")
}

# 64-bit integers (package bit64; data.table::fread() reads large whole
# numbers so) are stored in doubles holding the integer's bits, which read
# as doubles are meaningless tiny numbers: they are converted with
# as.double(), which is exact up to 2^53.
integer64_as_double <- function(values, label, argument, column, call) {
  if (!requireNamespace("bit64", quietly = TRUE)) {
    velqor_abort(
      sprintf(
        "%s holds 64-bit integers (class integer64), and package bit64, which reads them, is not installed; install it or convert them to double.",
        label
      ),
      "input", argument, column = column, call = call
    )
  }
  # bit64 warns of lost precision; the check below refuses those values.
  converted <- suppressWarnings(as.double(values))
  if (any(abs(converted) >= 2^53, na.rm = TRUE)) {
    velqor_abort(
      sprintf(
        "%s holds 64-bit integers of 2^53 or more in absolute value, which a double cannot hold exactly; rescale them first.",
        label
      ),
      "input", argument, column = column, call = call
    )
  }
  if (!is.null(dim(values))) {
    dim(converted) <- dim(values)
    dimnames(converted) <- dimnames(values)
  }
  converted
}

# With n_obs NULL any length is taken. The context's `y_code`, where given,
# stands for the values in code shown (else y, or the response's name).
as_response <- function(y, n_obs, call, context = input_context(NULL, "y")) {
  # A one-column matrix or data frame, or a 1-d array (from tapply()), is
  # taken as the vector it holds.
  if ((is.matrix(y) || is.data.frame(y)) && NCOL(y) == 1L) {
    y <- if (is.data.frame(y)) y[[1L]] else y[, 1L]
  }
  if (length(dim(y)) == 1L) y <- as.vector(y)
  if (!is.null(dim(y)) || !(is.numeric(y) || is.logical(y)) || is.factor(y) ||
      !typeof(y) %in% c("double", "integer", "logical")) {
    velqor_abort(
      sprintf("%s must be a numeric vector, not %s.%s", context$y, describe_class(y),
              conversion_advice(y, context$y_code %||% if (is.null(context$y_column)) "y" else
                backtick(context$y_column))),
      "input", context$y_argument, column = context$y_column, call = call
    )
  }
  if (!is.null(n_obs) && length(y) != n_obs) {
    velqor_abort(
      sprintf("%s has length %d but X has %d rows; they must match.", context$y, length(y),
              n_obs),
      "dimension", context$y_argument, column = context$y_column, call = call
    )
  }
  if (inherits(y, "integer64")) {
    return(integer64_as_double(y, context$y, context$y_argument, context$y_column, call))
  }
  as.double(y)
}

# Unique names, one per column. Columns without a name get V<position>;
# repeated names, and stand-ins that clash with a real name, get a suffix
# (as make.unique() gives), with a note when a real name is changed, so that
# no two predictors are ever shown under one name.
predictor_names <- function(names, n, context = input_context(NULL, "y")) {
  if (is.null(names)) return(paste0("V", seq_len(n)))
  if (!anyNA(names) && all(nzchar(names)) && !anyDuplicated(names)) return(names)
  missing <- is.na(names) | names == ""
  proposed <- names
  proposed[missing] <- paste0("V", which(missing))
  if (!anyDuplicated(proposed)) return(proposed)
  # Real names are made unique first, so a stand-in never takes one of them.
  order <- c(which(!missing), which(missing))
  unique_names <- character(n)
  unique_names[order] <- make.unique(proposed[order])
  renamed <- which(unique_names != proposed & !missing)
  if (length(renamed) > 0L) {
    shown <- first_few(renamed, 5L)
    what <- if (isTRUE(context$experiment)) "Row names of X" else if (context$formula)
      "Variable names in the formula" else "Column names of X"
    where <- if (isTRUE(context$experiment)) "row" else "column"
    velqor_inform(
      sprintf(
        "%s are not unique; renamed %d so that each predictor has its own name: %s%s.",
        what, length(renamed),
        paste(sprintf("'%s' (%s %d) to '%s'", names[shown], where, shown, unique_names[shown]),
              collapse = ", "),
        if (length(renamed) > length(shown)) ", ..." else ""
      ),
      "renamed"
    )
  }
  unique_names
}

describe_class <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.factor(value)) return("a factor")
  kind <- if (is.object(value)) {
    paste("object of class", class(value)[[1L]])
  } else if (is.matrix(value)) {
    paste(typeof(value), "matrix")
  } else if (is.array(value)) {
    paste0(length(dim(value)), "-d ", typeof(value), " array")
  } else if (is.list(value)) {
    "list"
  } else {
    paste(typeof(value), "vector")
  }
  article <- if (grepl("^[aeiou]", kind)) "an" else "a"
  paste(article, kind)
}

# Columns from which prepare_data() collects the garbage of its name checks.
names_collection_columns <- 50000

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

first_few <- function(values, count = 5L) values[seq_len(min(count, length(values)))]

tolower_first <- function(text) {
  if (text == "y") text else paste0(tolower(substr(text, 1L, 1L)), substring(text, 2L))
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

upper_first <- function(text) paste0(toupper(substr(text, 1L, 1L)), substring(text, 2L))
