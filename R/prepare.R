# Turns the user's X and y into what the scorer takes: a double matrix and a
# double vector of the same length, holding only finite values, plus the
# column names. Integer and logical data are converted here, in R, because
# the compiled entry point accepts doubles only. A double matrix is passed on
# as it is (its attributes untouched), so a large X is never copied.
#
# Returns list(X, y, rows, names, y_name, n_total, n_dropped, na_columns):
# X holds every row of the input and y one value per row of X; `rows` is
# NULL when every row is scored, else the rows to score (the runner slices
# them block by block, so X is never copied whole); `na_columns` lists, for
# na_action = "pairwise", the columns with non-finite values in `rows`.
prepare_data <- function(X, y, na_action, call, y_name = "y", constant_y = c("warn", "error")) {
  X <- as_predictor_matrix(X, call)
  names <- predictor_names(colnames(X), ncol(X))
  y <- as_response(y, nrow(X), call)
  n_total <- nrow(X)
  n_dropped <- 0L

  if (na_action == "fail") {
    if (!all(is.finite(y))) {
      velqor_abort(
        sprintf(
          "y holds %d missing or non-finite value(s) (NA, NaN or Inf); remove them or use na_action = \"omit\".",
          sum(!is.finite(y))
        ),
        "missing", "y", call = call
      )
    }
    bad_column <- first_nonfinite_column(X)
    if (!is.na(bad_column)) {
      name <- names[[bad_column]]
      velqor_abort(
        sprintf(
          "Column '%s' of X holds %d missing or non-finite value(s) (NA, NaN or Inf); remove them or use na_action = \"omit\".",
          name, sum(!is.finite(X[, bad_column]))
        ),
        "missing", "X", column = name, call = call
      )
    }
  } else {
    keep <- is.finite(y) & finite_rows(X)
    n_dropped <- sum(!keep)
    if (n_dropped > 0L) {
      X <- X[keep, , drop = FALSE]
      y <- y[keep]
      velqor_inform_dropped(n_dropped, n_total)
      if (nrow(X) < 2L) {
        velqor_abort(
          sprintf(
            "Only %d observation(s) left after dropping those with missing or non-finite values; at least two are needed.",
            nrow(X)
          ),
          "dimension", "X", call = call
        )
      }
    }
  }
  check_magnitude(X, y, names, call)
  list(X = X, y = y, rows = NULL, names = names, y_name = y_name, n_total = n_total,
       n_dropped = n_dropped, na_columns = integer())
}

# The score takes cos(x - y); for values near the largest double that
# difference overflows and the score would come out NaN.
check_magnitude <- function(X, y, names, call) {
  y_max <- max(abs(y))
  if (max(abs(range(X))) + y_max <= .Machine$double.xmax) return(invisible())
  for (block in column_blocks(X)) {
    column_max <- apply(abs(X[, block, drop = FALSE]), 2L, max)
    bad <- which(column_max + y_max > .Machine$double.xmax)
    if (length(bad) > 0L) {
      name <- names[[block[[bad[[1L]]]]]]
      velqor_abort(
        sprintf(
          "Column '%s' of X and y hold values so large that their difference overflows; rescale them (the score reads values as angles, best between 0 and about 3).",
          name
        ),
        "input", "X", column = name, call = call
      )
    }
  }
}

as_predictor_matrix <- function(X, call) {
  if (is.data.frame(X)) {
    X <- data_frame_to_matrix(X, call)
  } else if (is.matrix(X)) {
    if (!(is.numeric(X) || is.logical(X))) {
      velqor_abort(
        sprintf("X must be a numeric matrix, not a %s matrix.", typeof(X)),
        "input", "X", call = call
      )
    }
    if (!is.double(X)) storage.mode(X) <- "double"
  } else {
    velqor_abort(
      sprintf(
        "X must be a numeric matrix or a data frame of numeric columns, not %s.",
        describe_class(X)
      ),
      "input", "X", call = call
    )
  }

  if (ncol(X) < 1L) {
    velqor_abort("X has no columns; at least one predictor is needed.", "dimension", "X",
                 call = call)
  }
  if (nrow(X) < 2L) {
    velqor_abort(
      sprintf("X has %d row(s); at least two observations are needed.", nrow(X)),
      "dimension", "X", call = call
    )
  }
  X
}

data_frame_to_matrix <- function(X, call) {
  for (name in names(X)) {
    column <- X[[name]]
    if (!is.null(dim(column)) || !(is.numeric(column) || is.logical(column)) ||
        is.factor(column)) {
      velqor_abort(
        sprintf(
          "Column '%s' of X is %s; only numeric, integer and logical columns can be scored.",
          name, describe_class(column)
        ),
        "input", "X", column = name, call = call
      )
    }
  }
  matrix(
    as.double(unlist(X, use.names = FALSE)),
    nrow = nrow(X), ncol = ncol(X),
    dimnames = list(NULL, names(X))
  )
}

as_response <- function(y, n_obs, call) {
  # A one-column matrix or data frame is taken as the vector it holds.
  if ((is.matrix(y) || is.data.frame(y)) && NCOL(y) == 1L) {
    y <- if (is.data.frame(y)) y[[1L]] else as.vector(y)
  }
  if (!is.null(dim(y)) || !(is.numeric(y) || is.logical(y))) {
    velqor_abort(
      sprintf("y must be a numeric vector, not %s.", describe_class(y)),
      "input", "y", call = call
    )
  }
  if (length(y) != n_obs) {
    velqor_abort(
      sprintf("y has length %d but X has %d rows; they must match.", length(y), n_obs),
      "dimension", "y", call = call
    )
  }
  as.double(y)
}

predictor_names <- function(names, n) {
  fallback <- paste0("V", seq_len(n))
  if (is.null(names)) return(fallback)
  missing <- is.na(names) | names == ""
  names[missing] <- fallback[missing]
  names
}

describe_class <- function(value) {
  if (is.null(value)) return("NULL")
  if (is.factor(value)) return("a factor")
  kind <- if (is.object(value)) {
    paste("object of class", class(value)[[1L]])
  } else if (is.matrix(value)) {
    paste(typeof(value), "matrix")
  } else if (is.list(value)) {
    "list"
  } else {
    paste(typeof(value), "vector")
  }
  article <- if (grepl("^[aeiou]", kind)) "an" else "a"
  paste(article, kind)
}

# Columns are checked in blocks so that a wide X never needs a full logical
# copy of itself.
column_blocks <- function(X) {
  width <- max(1L, floor(1e7 / max(1L, nrow(X))))
  split(seq_len(ncol(X)), ceiling(seq_len(ncol(X)) / width))
}

first_nonfinite_column <- function(X) {
  if (all(is.finite(range(X)))) return(NA_integer_)
  for (block in column_blocks(X)) {
    bad <- which(colSums(!is.finite(X[, block, drop = FALSE])) > 0)
    if (length(bad) > 0L) return(block[[bad[[1L]]]])
  }
  NA_integer_
}

finite_rows <- function(X) {
  keep <- rep(TRUE, nrow(X))
  if (all(is.finite(range(X)))) return(keep)
  for (block in column_blocks(X)) {
    keep <- keep & rowSums(!is.finite(X[, block, drop = FALSE])) == 0
  }
  keep
}
