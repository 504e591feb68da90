# The response and one predictor per right-hand term of a formula:
# list(X, y, y_name). X is a data frame of the predictors, marked so that
# prepare_data() speaks of "variable 'a' in the formula"; y holds the
# response's values and y_name its text ("Ozone", "log(Ozone)"). NA is kept,
# so that na_action decides what happens to it.
#
# The formula is read here rather than through stats::terms(), which expands
# `.` into one term per column: seconds and gigabytes on thousands of
# columns, and a protection stack overflow on tens of thousands. Right-hand
# sides are built from `.` (every column of data but the response's), names
# (backticked or not), calls taken as one variable each (log(x), I(x^2)),
# joined by `+`, with `- term` to leave a term out; `+ 0`, `+ 1` and `- 1`
# change nothing. Interactions and offset() are refused: each predictor is
# scored on its own.
formula_data <- function(formula, data, call) {
  if (!is.null(data) && !is.data.frame(data)) {
    hint <- if (length(dim(data)) == 2L) {
      sprintf(" A matrix with column names converts with data = as.data.frame(%s).",
              argument_text(call, "data", 2L))
    } else if (is.list(data) && !is.object(data)) {
      sprintf(" A list of variables of equal length converts with data = as.data.frame(%s).",
              argument_text(call, "data", 2L))
    } else {
      ""
    }
    velqor_abort(sprintf("data must be a data frame, not %s.%s", describe_class(data), hint),
                 "input", "data", call = call)
  }
  if (length(formula) != 3L) {
    velqor_abort("The formula needs a response on the left: y ~ predictors.", "argument",
                 "formula", call = call)
  }
  environment <- environment(formula)
  if (is.null(environment)) environment <- globalenv()
  response <- formula[[2L]]
  y_name <- term_text(response)
  terms <- formula_terms(formula[[3L]], call)
  if (terms$dot && is.null(data)) {
    velqor_abort(
      sprintf(
        "The formula uses '.', which stands for the columns of data, but no data was given: use velqor_screen(%s, data = <data frame>).",
        deparse1(formula)
      ),
      "argument", "data", call = call
    )
  }

  data_names <- if (is.null(data)) character() else names(data)
  if (is.null(data_names)) data_names <- rep("", length(data))
  y <- formula_variable(response, data, data_names, environment, call)
  n_obs <- if (is.null(data)) NROW(y) else nrow(data)
  response_variables <- all.vars(response)

  # Each predictor is a column of data (by position) or a term evaluated
  # from data and the formula's environment.
  columns <- list()
  labels <- character()
  positions <- numeric()
  add <- function(value, label, position = NA) {
    columns[[length(columns) + 1L]] <<- value
    labels[[length(labels) + 1L]] <<- label
    positions[[length(positions) + 1L]] <<- position
  }
  for (term in terms$plus) {
    if (identical(term, quote(.))) {
      dot <- which(!data_names %in% response_variables)
      dot <- dot[!dot %in% positions]
      columns <- c(columns, .subset(data, dot))
      labels <- c(labels, data_names[dot])
      positions <- c(positions, dot)
      next
    }
    label <- term_text(term)
    if (any(all.vars(term) %in% response_variables)) {
      velqor_abort(
        sprintf(
          "The term '%s' uses the response '%s', which would be scored against itself; drop it from the right-hand side of the formula.",
          label, y_name
        ),
        "argument", "formula", column = label, call = call
      )
    }
    position <- if (is.name(term)) match(label, data_names) else NA
    if (!is.na(position)) {
      if (!position %in% positions) add(.subset2(data, position), label, position)
    } else if (!label %in% labels[is.na(positions)]) {
      add(formula_variable(term, data, data_names, environment, call), label)
    }
  }

  for (term in terms$minus) {
    label <- term_text(term)
    drop <- labels == label
    if (!any(drop) && !label %in% data_names) {
      velqor_abort(
        sprintf(
          "The formula leaves out '%s', which is neither among its predictors nor a column of data.",
          label
        ),
        "argument", "formula", column = label, call = call
      )
    }
    columns <- columns[!drop]
    labels <- labels[!drop]
    positions <- positions[!drop]
  }
  if (length(columns) == 0L) {
    velqor_abort("The formula leaves no predictors on its right-hand side.", "dimension",
                 "formula", call = call)
  }

  for (j in which(is.na(positions))) {
    value <- columns[[j]]
    if (length(dim(value)) > 1L) {
      velqor_abort(
        sprintf(
          "The term '%s' gives %s with %d columns; each term must give one value per observation (make its columns variables of data instead).",
          labels[[j]], describe_class(value), NCOL(value)
        ),
        "input", "formula", column = labels[[j]], call = call
      )
    }
    if (length(value) != n_obs) {
      velqor_abort(
        sprintf("The term '%s' has %d values, but there are %d observations.", labels[[j]],
                length(value), n_obs),
        "dimension", "formula", column = labels[[j]], call = call
      )
    }
  }

  X <- structure(
    columns,
    names = labels,
    class = "data.frame",
    row.names = .set_row_names(n_obs),
    velqor_context = "formula"
  )
  list(X = X, y = y, y_name = y_name)
}

# The right-hand side as list(plus, minus, dot): the terms added and left
# out, in order, and whether `.` is among them.
formula_terms <- function(expression, call) {
  plus <- list()
  minus <- list()
  walk <- function(term, sign) {
    head <- if (is.call(term)) term[[1L]] else NULL
    if (identical(head, quote(`+`)) || identical(head, quote(`-`))) {
      if (length(term) == 2L) {
        walk(term[[2L]], if (identical(head, quote(`-`))) -sign else sign)
      } else {
        walk(term[[2L]], sign)
        walk(term[[3L]], if (identical(head, quote(`-`))) -sign else sign)
      }
    } else if (identical(head, quote(`(`))) {
      walk(term[[2L]], sign)
    } else if (is.numeric(term) && length(term) == 1L && term %in% c(0, 1)) {
      # The intercept: nothing to score.
    } else if (identical(term, quote(.)) && sign < 0) {
      velqor_abort("The formula cannot leave out '.'.", "argument", "formula", call = call)
    } else {
      refuse_term(term, head, call)
      if (sign > 0) plus[[length(plus) + 1L]] <<- term else minus[[length(minus) + 1L]] <<- term
    }
  }
  walk(expression, 1)
  list(plus = plus, minus = minus, dot = any(vapply(plus, identical, logical(1L), quote(.))))
}

refuse_term <- function(term, head, call) {
  label <- term_text(term)
  interaction <- c(":", "*", "^", "/", "%in%", "|")
  if (!is.null(head) && is.name(head) && as.character(head) %in% interaction) {
    velqor_abort(
      sprintf(
        "The term '%s' asks for an interaction, but each predictor is scored on its own: make the combination a column of data (for example a product) and name it, or use the matrix interface.",
        label
      ),
      "argument", "formula", column = label, call = call
    )
  }
  if (identical(head, quote(offset))) {
    velqor_abort(
      sprintf(
        "The term '%s' is an offset, which a screen cannot use (each predictor is scored on its own against the response); drop it from the formula.",
        label
      ),
      "argument", "formula", column = label, call = call
    )
  }
  if (!is.name(term) && !is.call(term)) {
    velqor_abort(sprintf("The term '%s' is not a variable.", label), "argument", "formula",
                 column = label, call = call)
  }
}

# A name's own text (no backticks), else the deparsed call.
term_text <- function(term) {
  if (is.name(term)) as.character(term) else deparse1(term)
}

# The values of one variable or call: a column of data by name, else
# evaluated in data and the formula's environment.
formula_variable <- function(term, data, data_names, environment, call) {
  if (is.name(term)) {
    position <- match(as.character(term), data_names)
    if (!is.na(position)) return(.subset2(data, position))
  }
  label <- term_text(term)
  tryCatch(
    eval(term, if (is.null(data)) environment else data, environment),
    error = function(condition) {
      velqor_abort(
        sprintf(
          "The variable '%s' of the formula could not be found or evaluated%s: %s%s",
          label, if (is.null(data)) "" else " in data or the formula's environment",
          conditionMessage(condition), survival_formula_hint(term)
        ),
        "input", "formula", column = label, call = call
      )
    }
  )
}
