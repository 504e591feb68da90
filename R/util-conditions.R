#' Errors, warnings and messages
#'
#' Velqor signals classed conditions, so that code calling it can catch a
#' kind of failure, or silence a kind of message, without matching the text
#' (which may change).
#'
#' @section Errors:
#' Every error has class `velqor_error` and one of these subclasses:
#' * `velqor_error_input`: `X` or `y` has the wrong type (a non-numeric
#'   column, a factor response, a string that names no column), or `y` is
#'   missing.
#' * `velqor_error_dimension`: lengths that do not match, fewer than two
#'   observations, no columns.
#' * `velqor_error_missing`: `NA`, `NaN` or an infinite value in the data with
#'   `na_action = "fail"`.
#' * `velqor_error_argument`: a bad setting (`d`, `normalize`, `ridge`,
#'   `n_perm`, ...), or an unknown argument.
#' * `velqor_error_worker`: a \pkg{future} worker failed during a run (see
#'   [velqor-parallel]).
#'
#' Their field `argument` names the argument at fault (`"X"`, `"y"`,
#' `"formula"`, a setting or `"..."`), and `column` the column (or feature,
#' or response variable) at fault, where there is one.
#'
#' @section Warnings:
#' Every warning has class `velqor_warning` and one of these subclasses:
#' * `velqor_warning_constant`: `y` is constant, so every score is 0.
#' * `velqor_warning_constant_x`: every predictor is constant, so every
#'   score is 0 and a screen keeps none.
#' * `velqor_warning_response_in_x`: a column is identical to `y` (the
#'   response left among the predictors); field `columns`.
#' * `velqor_warning_underflow`: values too small for `transform = "none"`;
#'   field `columns` (empty when it is `y`).
#' * `velqor_warning_scale`: under `transform = "none"`, columns and `y` so
#'   far apart in scale that `x - y` keeps few digits of the smaller; field
#'   `columns`.
#' * `velqor_warning_small_n`: fewer than 10 observations; the warning gives
#'   the score independent data typically reach.
#' * `velqor_warning_n_perm`: too few permutations for a p-value to reach
#'   0.05.
#' * `velqor_warning_kept_none`: [step_velqor_screen()] kept no predictor
#'   (with `fdr`, none significant), so the baked data hold none of those
#'   it screened.
#' * `velqor_warning_deprecated`: a choice of earlier versions, such as
#'   `p_method = "fit"`, taken as its present equivalent.
#'
#' @section Messages:
#' Messages have class `message` and one of these:
#' * `velqor_message_dropped`: observations with missing values were dropped
#'   (`na_action = "omit"` or `"pairwise"`); field `n_dropped`.
#' * `velqor_message_too_few`: under `na_action = "pairwise"`, columns with
#'   fewer than 3 usable rows scored `NA`; field `columns`.
#' * `velqor_message_renamed`: repeated column names were made unique.
#' * `velqor_message_workers_stopped`: after an interrupt, future workers that
#'   did not hand back their blocks in time, failed, or were cut off in the
#'   middle of a message were stopped: the processes of the plan's workers
#'   on this machine (multisession, multicore, or a cluster the plan made)
#'   are killed, the blocks they held are freed, and new workers are started
#'   at once (or with the next parallel run, if another interrupt cuts the
#'   start short). A cluster of your own is left running, and the message
#'   says what to do; so are the plan's workers on other machines, which
#'   finish the block they hold first.
#' * `velqor_message_waiting_for_workers`: a run waits for blocks of an
#'   interrupted run that a cluster of your own still holds.
#'
#' @examples
#' # Catch one kind of error.
#' tryCatch(
#'   velqor_scores(matrix(c(1, NA, 3, 4), 2), 1:2),
#'   velqor_error_missing = function(e) c(argument = e$argument, column = e$column)
#' )
#'
#' # Silence one kind of message.
#' X <- cbind(a = c(1, 2, NA, 4, 5, 7), b = 6:1)
#' withCallingHandlers(
#'   velqor_scores(X, c(2, 1, 4, 3, 6, 5), na_action = "omit"),
#'   velqor_message_dropped = function(m) invokeRestart("muffleMessage"),
#'   velqor_warning_small_n = function(w) invokeRestart("muffleWarning")
#' )
#' @name velqor-conditions
NULL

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

# The codes the compiled scorer takes for each transform.
transform_codes <- c(none = 0L, rank = 1L, unit = 2L)
