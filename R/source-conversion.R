# The user's X and y turned into a double matrix and a double vector, with
# messages that say what to do with values that cannot be scored.

# X given as one vector of numbers: the test of one predictor, or a matrix
# of one or more columns, as a sentence starting with a space ("" for other
# values). The user's own expressions are shown where they are short.
single_vector_advice <- function(X, call, y = NULL) {
  if (!is.null(dim(X)) || is.object(X) || !(is.numeric(X) || is.logical(X))) return("")
  x_text <- argument_text(call, "X", 1L, stand_in = "x")
  y_text <- argument_text(call, "y", 2L, stand_in = "y")
  # The response first and the predictors second: the arguments swapped.
  if (length(dim(y)) == 2L && NROW(y) == length(X) && NCOL(y) > 1L) {
    return(sprintf(
      " The predictors come first and the response second: did you mean %s(%s, %s)?",
      deparse1(call[[1L]]), y_text, x_text
    ))
  }
  sprintf(
    " For a single predictor, velqor_test(%s, %s) scores it and gives a p-value; to screen several vectors, bind them into a matrix first, as in cbind(%s, <other columns>).",
    x_text, y_text, x_text
  )
}

as_predictor_matrix <- function(X, call, context = input_context(NULL, "y"), y = NULL) {
  if (is.data.frame(X)) {
    X <- data_frame_to_matrix(X, call, context)
  } else if (is.matrix(X)) {
    if (!(is.numeric(X) || is.logical(X))) {
      hint <- if (is.character(X)) {
        " If it holds numbers as text, storage.mode(X) <- \"double\" converts them (text that is no number becomes NA); a matrix of mixed columns is better kept as a data frame of its numeric columns."
      } else {
        ""
      }
      velqor_abort(
        sprintf("X must be a numeric matrix, not %s.%s", describe_class(X), hint),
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
    hint <- if (length(dim(X)) == 2L) {
      "; convert it with as.matrix() first"
    } else if (is.list(X) && !is.object(X)) {
      "; a list of columns of equal length converts with as.data.frame(X)"
    } else {
      ""
    }
    velqor_abort(
      sprintf(
        "X must be a numeric matrix or a data frame of numeric columns, not %s%s.%s",
        describe_class(X), hint, single_vector_advice(X, call, y)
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
  # Every column that cannot be scored is named in one message, so that one
  # round of fixes is enough.
  unscorable <- which(!plain)[!vapply(columns[!plain], is_scorable, logical(1L))]
  if (length(unscorable) > 1L) {
    abort_unscorable_columns(columns[unscorable], column_names[unscorable], unscorable, call,
                             context)
  }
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

# Several columns that cannot be scored, all named (the first 10 shown).
abort_unscorable_columns <- function(columns, names, positions, call, context) {
  named <- !is.na(names) & names != ""
  shown_names <- ifelse(named, sprintf("'%s'", names), sprintf("%d (unnamed)", positions))
  described <- sprintf("%s (%s)", shown_names, vapply(columns, describe_class, character(1L)))
  count <- length(columns)
  listed <- paste(first_few(described, 10L), collapse = ", ")
  if (count > 10L) listed <- sprintf("%s and %d more", listed, count - 10L)
  what <- if (context$formula) "variables in the formula" else "columns of X"
  advice <- if (context$formula && all(named) && count <= 10L) {
    sprintf("drop them with '%s' in the formula or convert them first",
            paste("-", vapply(names, backtick, character(1L)), collapse = " "))
  } else if (context$formula) {
    "convert them first, or keep the numeric columns of data, as in data[vapply(data, is.numeric, logical(1))]"
  } else {
    "convert them first, or keep the numeric columns, as in X[vapply(X, is.numeric, logical(1))]"
  }
  velqor_abort(
    sprintf(
      "%d %s are not numeric: %s. Only numeric, integer and logical columns can be scored: %s.",
      count, what, listed, advice
    ),
    "input", context$argument, column = names[named], call = call
  )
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
# n_columns, the columns of X, recognises an X with the predictors in rows.
# A factor is taken as classes unless `classes` is FALSE (x of a test).
as_response <- function(y, n_obs, call, context = input_context(NULL, "y"), n_columns = NULL,
                        classes = TRUE) {
  # A one-column matrix or data frame, or a 1-d array (from tapply()), is
  # taken as the vector it holds.
  if ((is.matrix(y) || is.data.frame(y)) && NCOL(y) == 1L) {
    y <- if (is.data.frame(y)) y[[1L]] else y[, 1L]
  }
  if (length(dim(y)) == 1L) y <- as.vector(y)
  # Surv(time, status): its log-rank scores (see source-survival.R).
  if (is_survival_response(y)) return(survival_response(y, n_obs, call, context))
  # Classes (see class_response()), and responses already coded as classes.
  if (is.factor(y) && is.null(dim(y)) && classes) y <- class_response(y, context)
  if (!is.null(dim(y)) || !(is.numeric(y) || is.logical(y)) || is.factor(y) ||
      !typeof(y) %in% c("double", "integer", "logical")) {
    velqor_abort(
      sprintf("%s must be a numeric vector%s, not %s.%s%s%s", context$y,
              if (classes) " or a factor" else "", describe_class(y),
              conversion_advice(y, context$y_code %||% if (is.null(context$y_column)) "y" else
                backtick(context$y_column)),
              # Times and status in two columns: how to give them, rather
              # than that one response is scored at a time.
              if (nzchar(survival_advice(y))) {
                survival_advice(y)
              } else if (classes) {
                class_advice(y, context$y_code %||% if (is.null(context$y_column)) "y" else
                  backtick(context$y_column))
              } else {
                ""
              },
              if (identical(context$y, "x") && length(dim(y)) == 2L && NCOL(y) > 1L) {
                " velqor_test() tests one predictor; to test every column of a matrix or data frame, use velqor_screen(X, y, n_perm = 999)."
              } else {
                ""
              }),
      "input", context$y_argument, column = context$y_column, call = call
    )
  }
  if (!is.null(n_obs) && length(y) != n_obs) {
    velqor_abort(
      sprintf("%s has length %d but X has %d rows; they must match.%s", context$y, length(y),
              n_obs,
              if (identical(n_columns, length(y))) {
                sprintf(
                  " X has %d columns, one per value of y: if its rows are the predictors (features in rows, as in an expression matrix), did you mean t(X)?",
                  n_columns
                )
              } else {
                ""
              }),
      "dimension", context$y_argument, column = context$y_column, call = call
    )
  }
  if (inherits(y, "integer64")) {
    return(integer64_as_double(y, context$y, context$y_argument, context$y_column, call))
  }
  if (!is.null(response_classes(y))) return(y)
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
