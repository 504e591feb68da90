# A factor response: classes.
#
# The score of x against classes is the mean, over the classes present on
# the rows scored, of the score of x against each class's 0/1 indicator
# (one class against the rest). With two classes the two indicators are
# reflections of each other, which the score under "rank" does not tell
# apart, so the score is that of the 0/1 response (in either coding, up to
# rounding) and only one indicator is scored (the same one whatever the
# labels); "unit" and "none" average the two codings. The
# mean does not depend on the order or the labels of the levels: the
# per-class scores are summed in sorted order, so relabelled levels give
# the same bits.
#
# The pipeline sees a double vector of level codes 1..K. The source carries
# the level names (`classes`), and the settings a flag (`classes`) that the
# scorer reads wherever it is called, permutations and workers included: the
# codes are never scored as numbers. An ordered factor is its codes (an
# ordinal numeric response), without the flag.

# A factor y as a double vector of level codes, with attribute
# "velqor_classes" (the level names) unless it is ordered. Unused levels are
# dropped, with a message; missing values stay NA.
class_response <- function(y, context) {
  unused <- setdiff(levels(y), levels(droplevels(y)))
  if (length(unused) > 0L && length(unused) < nlevels(y)) {
    velqor_inform(
      sprintf("%s has %d unused level(s), dropped: %s.", context$y,
              length(unused), paste0("'", first_few(unused, 5L), "'", collapse = ", ")),
      "unused_levels"
    )
  }
  y <- droplevels(y)
  if (!is.ordered(y) && nlevels(y) > 2L && !anyNA(suppressWarnings(as.numeric(levels(y))))) {
    velqor_inform(
      sprintf(
        "%s is a factor whose levels are numbers: it is scored as %d classes. If the numbers are values, as.numeric(as.character(%s)) scores them as such.",
        context$y, nlevels(y), context$y_code %||% if (is.null(context$y_column)) "y" else
          backtick(context$y_column)
      ),
      "classes"
    )
  }
  codes <- as.double(unclass(y))
  attributes(codes) <- NULL
  if (is.ordered(y)) return(codes)
  attr(codes, "velqor_classes") <- levels(y)
  codes
}

# The level names of a response from as_response(), NULL for a numeric one.
response_classes <- function(y) attr(y, "velqor_classes", exact = TRUE)

# The settings with the flag that makes the scorer score classes, from the
# source's `classes` (NULL for a numeric response).
class_settings <- function(settings, classes) {
  if (!is.null(classes)) settings$classes <- TRUE
  settings
}

# Whether y (level codes, or any values standing for the classes, on the
# rows tested) needs permutation: three or more classes are outside the
# null model, which is that of the numeric score.
classes_permuted <- function(settings, y_runs) {
  isTRUE(settings$classes) && length(y_runs) >= 3L
}

# The key of y's pattern among the nulls a store keeps, and the runs the
# null is drawn from. The null of the class score depends only on the class
# sizes, in any order: sorted, so that relabelled levels share one null, and
# marked, so that no numeric y with the same tie runs shares it.
class_null_runs <- function(settings, y_runs) {
  if (classes_permuted(settings, y_runs)) sort(y_runs) else oriented_runs(y_runs)
}

class_null_key <- function(settings, y_runs) {
  key <- runs_key(y_runs)
  if (classes_permuted(settings, y_runs)) paste("classes", key) else key
}

# Scores of the columns `columns` of X against the classes of y (one value
# per class present on `rows`), as the numeric scorer returns them;
# `run(X, y)` is that scorer.
class_scores <- function(X, y, rows, columns, transform, run) {
  scored <- if (is.null(rows)) y else y[rows]
  levels <- sort(unique(scored[!is.na(scored)]))
  k <- length(levels)
  if (k == 0L) return(run(X, y))
  # One class: a constant response, which scores 0.
  if (k == 1L) return(run(X, as.double(y == levels[[1L]])))
  # Two under "rank": the indicators are reflections of each other, which
  # score the same, so one is scored: that of the class the first row
  # scored is not in, whatever the labels.
  if (k == 2L && transform == "rank") {
    return(run(X, as.double(y != scored[!is.na(scored)][[1L]])))
  }
  per_class <- lapply(levels, function(level) run(X, as.double(y == level)))
  rows_used <- attr(per_class[[1L]], "rows_used")
  total <- sorted_sum(per_class)
  present <- rep(k, length(total))
  # A column scored on rows of its own (pairwise) may miss some classes:
  # their indicators are constant there and score 0, and the mean is over
  # the classes it has.
  if (!is.null(rows_used) && any(rows_used < length(scored))) {
    present <- class_counts_present(X, y, rows, columns, rows_used, k)
  }
  scores <- total / present
  if (!is.null(rows_used)) attr(scores, "rows_used") <- rows_used
  # On anchors: the mean of the classes' standard errors, a bound on the
  # standard error of their mean.
  errors <- lapply(per_class, attr, "standard_errors")
  if (!is.null(errors[[1L]])) attr(scores, "standard_errors") <- sorted_sum(errors) / present
  scores
}

# The element-wise sum of equally long vectors, added in ascending order of
# value at each position (an odd-even transposition sort), so that the sum
# does not depend on the order of the vectors.
sorted_sum <- function(values) {
  k <- length(values)
  for (pass in seq_len(k)) {
    start <- 1L + pass %% 2L
    if (start >= k) next
    for (i in seq(start, k - 1L, by = 2L)) {
      low <- pmin(values[[i]], values[[i + 1L]])
      values[[i + 1L]] <- pmax(values[[i]], values[[i + 1L]])
      values[[i]] <- low
    }
  }
  total <- values[[1L]]
  for (i in seq_len(k)[-1L]) total <- total + values[[i]]
  total
}

# How many classes each of `columns` of X has on its rows (those of `rows`,
# all when NULL, where it is finite), of the k on `rows`.
class_counts_present <- function(X, y, rows, columns, rows_used, k) {
  present <- rep(k, length(columns))
  all_rows <- if (is.null(rows)) seq_len(nrow(X)) else rows
  for (j in which(rows_used < length(all_rows))) {
    finite <- all_rows[is.finite(X[all_rows, columns[[j]]])]
    present[[j]] <- length(unique(y[finite]))
  }
  present
}

# The response as print() and plot() describe it: "classes: a, b, c".
describe_classes <- function(classes, width = 6L) {
  shown <- first_few(classes, width)
  sprintf("classes: %s%s", paste(shown, collapse = ", "),
          if (length(classes) > width) sprintf(", ... (%d in all)", length(classes)) else "")
}

# The advice for a response that is no number and no factor, as a sentence
# starting with a space: text may name classes.
class_advice <- function(y, code) {
  if (is.character(y)) {
    return(sprintf(" If it names classes, factor(%s) scores it against them.", code))
  }
  if (length(dim(y)) == 2L && NCOL(y) > 1L) {
    return(" One response is scored at a time: a numeric vector, a factor (classes) or survival times (survival::Surv(time, status)); for several responses, screen against each in turn.")
  }
  ""
}

# A test scores x against classes y: a factor x with a numeric y (as in
# Petal.Width ~ Species, the usual order for a test of groups) is refused
# with the call that swaps them, which tests the same independence. A
# factor of numbers gets the advice that converts them (factor_advice()).
check_classes_as_x <- function(x, y, names, call) {
  if (!is.factor(x) || is.ordered(x) || is.factor(y) || nlevels(x) < 2L ||
      !anyNA(suppressWarnings(as.numeric(levels(x))))) {
    return(invisible())
  }
  swapped <- if (is.null(names$x$column)) {
    sprintf("velqor_test(%s, %s)", argument_text(call, "y", 2L, "y"),
            argument_text(call, "x", 1L, "x"))
  } else {
    sprintf("velqor_test(%s ~ %s, ...)", names$x$code, names$y$code)
  }
  velqor_abort(
    sprintf(
      "%s is a factor: velqor_test() scores x against y, and a factor is scored as classes when it is the response. Swap them, as in %s: the test of independence is the same.",
      names$x$label, swapped
    ),
    "input", names$x$argument, column = names$x$column, call = call
  )
}
