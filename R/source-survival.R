# A right-censored survival response, Surv(time, status), as the numeric
# response the pipeline scores: its log-rank (Savage) scores, oriented as
# time is,
#
#   a_i = H(time_i) - status_i,
#
# H the Nelson-Aalen cumulative hazard of the sample (tied times the usual
# way: the d events at a time share the jump d / (number at risk), and an
# observation censored at that time is still at risk then). These are the
# martingale residuals of the Cox model without covariates, negated; the
# univariate Cox score test is the linear test of x against them, and the
# score puts its nonlinear dependence in place of that linear test.
#
# Why scores rather than censoring weights inside the ball counts: without
# censoring a_i = H(time_i) - 1 increases strictly with time (tied times
# stay tied), so under the rank transform the score is the score against
# the times themselves, bit for bit; and the scores are a fixed function of
# (time, status), so under independent censoring an x independent of
# (time, status) leaves the permutation null exact, and the p-values (table,
# model or permutation, chosen by the tie pattern of the scores) apply as
# to any numeric response with that pattern. Observations censored between
# the same two event times share one score, so heavy censoring gives a tied
# response, which the p-values see as they see any other.
#
# The scores are computed once, from every observation whose time and status
# are known; one with a missing time or status gets NA, which na_action then
# handles like any missing response value.

#' @rdname velqor_scores
#' @section Survival times:
#' `y` may be a right-censored survival response, `survival::Surv(time,
#' status)`: given directly, as the left side of a formula (`Surv(time,
#' status) ~ .`, whose `.` leaves out `time` and `status`), as a column of
#' a data frame or of `colData()` named by `y`, or as a recipe's outcome.
#' It is scored through its log-rank scores
#' \deqn{a_i = H(t_i) - \delta_i,}{a_i = H(t_i) - status_i,}
#' where \eqn{H} is the Nelson-Aalen estimate of the cumulative hazard of
#' the sample: at each event time the events share the jump (events / number
#' at risk), and an observation censored at an event time is still at risk
#' then. These are the martingale residuals of the Cox model without
#' covariates, with the sign that makes them grow with the time survived.
#' Why these scores:
#' * The univariate Cox score test is the linear test of a predictor against
#'   them (its score statistic is \eqn{-\sum_i x_i a_i}{-sum(x * a)}); the
#'   Velqor score against them asks the same question without assuming that
#'   the hazard changes linearly, or even monotonically, with the predictor.
#' * Without censoring \eqn{a_i = H(t_i) - 1} increases strictly with time
#'   (tied times stay tied), so under `transform = "rank"` the scores,
#'   p-values and selection are exactly those against the times themselves.
#' * The scores are a fixed function of `(time, status)`. Under independent
#'   censoring, a predictor independent of the survival time is independent
#'   of `(time, status)` and so of the scores: the permutation null is
#'   exact, and the p-values come from the table, the model or permutation
#'   by the tie pattern of the scores, as for any numeric response. In null
#'   screens of tie-free columns at `n = 200` with 40% censoring
#'   (`bench/survival-null.R`, 250 screens of 2,000 columns) the shares of
#'   p-values at or below 0.05, 0.01 and 0.001 were 0.0491, 0.0096 and
#'   0.00093 from the null model (Monte Carlo errors 0.0003, 0.00014 and
#'   0.00004), and 0.0499, 0.0094 and 0.00090 by permutation (999).
#'
#' Observations censored between the same two event times (or before the
#' first) share one score, as tied times do, so a heavily censored response
#' is a tied one; its p-values take that into account like those of any
#' tied response. Under `"unit"` and `"none"` the scores are the response
#' values read, scaled to \[0, 1\] or as they are; they are then no longer
#' equivalent to the times even without censoring.
#'
#' An observation with a missing time or status has a missing response and
#' follows `na_action`. The hazard is estimated once, from every observation
#' whose time and status are known (including those that `"omit"` or
#' `"pairwise"` later leave out for a missing predictor value), so that a
#' predictor's score depends on its own rows and the response alone.
#' Surv objects of other types (left- or interval-censored, start-stop
#' counting process data, competing risks) are refused with an error that
#' says what is supported, as is a response without any event. A screen's
#' print and plot name the response and count its events and censored
#' observations on the rows scored. The mlr3 filter takes no survival
#' tasks: they belong to the mlr3proba package, which is not on CRAN.
#' @name velqor_scores
NULL

# TRUE for a response from survival::Surv() (read without loading survival),
# or for its scores from survival_response(), which a test converts first
# and the runner again.
is_survival_response <- function(y) {
  inherits(y, "Surv") || !is.null(attr(y, "velqor_survival", exact = TRUE))
}

# The log-rank scores of a Surv object as a double vector, with attribute
# velqor_survival = list(status) (0/1, NA where unknown) for describing the
# response. Other types than right-censored are refused; `context` is that
# of as_response().
survival_response <- function(y, n_obs, call, context) {
  if (!inherits(y, "Surv")) {
    check_survival_length(length(y), n_obs, context, call)
    return(y)
  }
  type <- attr(y, "type", exact = TRUE) %||% "right"
  y_text <- context$y
  if (!identical(type, "right")) {
    velqor_abort(
      sprintf(
        "%s is a Surv object of type \"%s\"; only right-censored survival times are supported, as Surv(time, status) makes them (type \"right\"). %s",
        y_text, type, survival_type_advice(type)
      ),
      "input", context$y_argument, column = context$y_column, call = call
    )
  }
  if (identical(context$y_argument, "x")) {
    velqor_abort(
      "x is a survival response (a Surv object); it goes second, as the response: velqor_test(x, Surv(time, status)).",
      "input", "x", call = call
    )
  }
  values <- unclass(y)
  time <- as.double(values[, 1L])
  status <- as.double(values[, 2L])
  check_survival_length(length(time), n_obs, context, call)
  known <- is.finite(time) & !is.na(status)
  if (!any(status[known] == 1)) {
    velqor_abort(
      sprintf(
        "%s has no events among its %d observations with a known time and status: every one is censored, so no predictor can be told from another. Check the status coding (1 or TRUE for an event).",
        y_text, sum(known)
      ),
      "input", context$y_argument, column = context$y_column, call = call
    )
  }
  scores <- rep(NA_real_, length(time))
  scores[known] <- logrank_scores(time[known], status[known])
  status[!known] <- NA_real_
  structure(scores, velqor_survival = list(status = status))
}

check_survival_length <- function(length, n_obs, context, call) {
  if (is.null(n_obs) || length == n_obs) return(invisible())
  velqor_abort(
    sprintf("%s has %d observations but X has %d rows; they must match.", context$y, length,
            n_obs),
    "dimension", context$y_argument, column = context$y_column, call = call
  )
}

# Why another type is refused, and what may serve instead.
survival_type_advice <- function(type) {
  if (type %in% c("counting", "mcounting")) {
    return("Start-stop (counting process) data need a model with time-varying risk sets; for one row per subject, use its last stop time and status, Surv(stop, status).")
  }
  if (type == "left") return("Left-censored times can be flipped into right-censored ones: Surv(max_time - time, status) for a constant max_time at or above every time.")
  if (type %in% c("interval", "interval2")) return("Interval-censored times are not supported.")
  if (type == "mright") return("Competing risks (multi-state status) are not supported: score one event type against the rest, Surv(time, status == \"event\").")
  ""
}

# Nelson-Aalen cumulative hazard at each time minus status (status 0/1,
# times finite). Scores equal in exact arithmetic but reached by different sums
# (a censored observation against an event elsewhere) are made equal, so
# that the tie pattern the rank transform and the p-values see does not
# depend on rounding.
logrank_scores <- function(time, status) {
  levels <- sort(unique(time))
  at <- match(time, levels)
  events <- tabulate(at[status == 1], length(levels))
  at_risk <- rev(cumsum(rev(tabulate(at, length(levels)))))
  hazard <- cumsum(events / at_risk)
  scores <- hazard[at] - status
  order <- order(scores)
  sorted <- scores[order]
  tolerance <- 64 * .Machine$double.eps * max(1, abs(sorted))
  starts <- c(TRUE, diff(sorted) > tolerance)
  scores[order] <- sorted[starts][cumsum(starts)]
  scores
}

# What print() and plot() say of a response from survival_response(), on
# `rows` (NULL: all) and named `y_name`: list(label, events, censored), or
# NULL for any other response.
survival_summary <- function(y, rows = NULL, y_name = "y") {
  survival <- attr(y, "velqor_survival", exact = TRUE)
  if (is.null(survival)) return(NULL)
  status <- survival$status[rows %||% TRUE]
  status <- status[!is.na(status)]
  list(label = if (identical(y_name, "y")) "survival times" else y_name,
       events = sum(status == 1), censored = sum(status == 0))
}

# "Surv(time, status), 165 events and 63 censored".
describe_survival <- function(survival) {
  sprintf("%s, %d event%s and %d censored", survival$label, survival$events,
          plural(survival$events), survival$censored)
}

# A plot's title, with the survival response where there is one.
survival_title <- function(title, survival) {
  if (is.null(survival)) title else sprintf("%s against %s", title, describe_survival(survival))
}

# A test's data name, with the survival response's events and censored.
survival_data_name <- function(data_name, survival) {
  if (is.null(survival)) return(data_name)
  sprintf("%s (%d event%s, %d censored)", data_name, survival$events, plural(survival$events),
          survival$censored)
}

# For a formula whose Surv() was not found: where it comes from.
survival_formula_hint <- function(term) {
  if (!is.call(term) || !identical(term[[1L]], quote(Surv)) || exists("Surv")) return("")
  " Surv() comes from the survival package: attach it first with library(survival), or write survival::Surv()."
}

# For a response refused as a two-column matrix or data frame whose second
# column is 0/1 (or 1/2, as Surv() also reads), as survival times with their event indicator are often
# kept: how to give them. A sentence starting with a space, else "".
survival_advice <- function(y) {
  if (!(is.matrix(y) || is.data.frame(y)) || NCOL(y) != 2L || NROW(y) == 0L) return("")
  time <- y[[1L]]
  status <- y[[2L]]
  if (is.matrix(y)) {
    time <- y[, 1L]
    status <- y[, 2L]
  }
  if (!is.numeric(time) || !(is.numeric(status) || is.logical(status)) ||
      !(all(status %in% c(0, 1, NA)) || all(status %in% c(1, 2, NA)))) {
    return("")
  }
  " If its columns are survival times and their event status, give them as survival::Surv(time, status), which is screened against as survival times."
}
