# Errors and messages raised by the package's R functions. Every error has
# class "velqor_error" plus a specific subclass, so callers can catch a kind
# of failure without matching message text:
#   velqor_error_input      X or y has the wrong type (non-numeric column, ...)
#   velqor_error_dimension  wrong lengths, too few observations, no columns
#   velqor_error_missing    NA, NaN or Inf in the data with na_action = "fail"
#   velqor_error_argument   a bad setting (d, normalize, ridge, ...)
#   velqor_error_worker     a future worker failed during a run
# The fields `argument` (and `column`, when one column is at fault) name the
# offending input. Warnings have class "velqor_warning" plus a subclass:
#   velqor_warning_constant       a constant y: every score is 0
#   velqor_warning_response_in_x  a column identical to y
#   velqor_warning_underflow      values too small for transform = "none"
#   velqor_warning_scale          a column and y too far apart in scale for
#                                 x - y under transform = "none"

velqor_abort <- function(message, class, argument, column = NULL, call = NULL) {
  stop(errorCondition(
    message,
    argument = argument, column = column,
    class = c(paste0("velqor_error_", class), "velqor_error"),
    call = call
  ))
}

# A classed warning: "velqor_warning_<class>", "velqor_warning", "warning".
# Fields in `...` (such as `columns`) travel with the condition.
velqor_warn <- function(message, class, ..., call = NULL) {
  warning(warningCondition(
    message, ...,
    class = c(paste0("velqor_warning_", class), "velqor_warning"),
    call = call
  ))
}

# A classed message: "velqor_message_<class>", "message".
velqor_inform <- function(message, class, ...) {
  message(structure(
    class = c(paste0("velqor_message_", class), "message", "condition"),
    list(message = paste0(message, "\n"), call = NULL, ...)
  ))
}

# With na_action = "omit" the rows are dropped for any column; with
# "pairwise" only for the response, and each column then leaves out its own.
velqor_inform_dropped <- function(n_dropped, n_total, pairwise = FALSE, y_label = "y") {
  text <- if (pairwise) {
    sprintf(
      "Dropped %d of %d observations where %s is missing or non-finite; %d remain, and each column is scored on those of them where it is finite.",
      n_dropped, n_total, y_label, n_total - n_dropped
    )
  } else {
    sprintf(
      "Dropped %d of %d observations with missing or non-finite values; %d remain.",
      n_dropped, n_total, n_total - n_dropped
    )
  }
  velqor_inform(text, "dropped", n_dropped = n_dropped)
}

check_flag <- function(value, name, call) {
  if (!is.logical(value) || length(value) != 1L || is.na(value)) {
    velqor_abort(sprintf("%s must be TRUE or FALSE.", name), "argument", name, call = call)
  }
  value
}

check_ridge <- function(ridge, call) {
  if (!is.numeric(ridge) || length(ridge) != 1L || !is.finite(ridge) || ridge < 0) {
    velqor_abort("ridge must be a single finite nonnegative number.", "argument", "ridge",
                 call = call)
  }
  as.double(ridge)
}

check_na_action <- function(na_action, call) {
  choices <- c("fail", "omit", "pairwise")
  if (identical(na_action, choices)) return("fail")
  if (!is.character(na_action) || length(na_action) != 1L || !na_action %in% choices) {
    given <- if (is.character(na_action) && length(na_action) == 1L) {
      sprintf("\"%s\"", na_action)
    } else {
      describe_class(na_action)
    }
    velqor_abort(
      sprintf(
        "na_action must be one of \"fail\" (stop at a missing or non-finite value), \"omit\" (drop the observations holding one anywhere) or \"pairwise\" (drop them column by column), not %s.",
        given
      ),
      "argument", "na_action", call = call
    )
  }
  na_action
}

# The codes the compiled scorer takes for each transform.
transform_codes <- c(none = 0L, rank = 1L, unit = 2L)

check_transform <- function(transform, call) {
  choices <- c("rank", "unit", "none")
  if (identical(transform, choices)) return("rank")
  if (!is.character(transform) || length(transform) != 1L || !transform %in% choices) {
    velqor_abort('transform must be "rank", "unit" or "none".', "argument", "transform",
                 call = call)
  }
  transform
}

# A whole number of rows or labels to show, at least 0.
check_count <- function(value, name, call) {
  if (!is.numeric(value) || length(value) != 1L || is.na(value) || value < 0 ||
      value != floor(value)) {
    velqor_abort(sprintf("%s must be a single whole number of at least 0.", name), "argument",
                 name, call = call)
  }
  value
}
