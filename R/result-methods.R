#' Screening results as a data frame
#'
#' One row per predictor, in the order of the screen's ranking (from the
#' highest score down; under `fdr`, the kept predictors first).
#'
#' @param x A `velqor_screen` object.
#' @param row.names,optional Ignored; present for compatibility with the
#'   generic.
#' @param ... Ignored.
#' @return A data frame with columns `predictor` (the column name), `score`,
#'   `rank` (1 for the highest score) and `selected` (`TRUE` for the kept
#'   ones); `n_obs`, the rows scored per predictor, when they differ (under
#'   `na_action = "pairwise"`); and for every predictor when the screen was
#'   run with `n_perm > 0`: `p_value`, `q_value`, `p_source` (`"table"`,
#'   `"model"`, `"count table"` or `"permutation"`, see the p-value section
#'   of [velqor_screen()]) and `p_at_floor` (`TRUE` where the p-value is the
#'   smallest its source reports, `1e-6` from the table, the model or
#'   tables of counts, `1 / (n_perm + 1)` by permutation: the truth may be
#'   smaller, and the row's q-value is then an upper bound too).
#' @examples
#' set.seed(2)
#' X <- matrix(rexp(100 * 10, 1 / 50), 100, 10)
#' y <- X[, 2] + rnorm(100, sd = 20)
#' as.data.frame(velqor_screen(X, y, d = 3, n_perm = 999, seed = 1))
#' @export
as.data.frame.velqor_screen <- function(x, row.names = NULL, optional = FALSE, ...) {
  ranking <- x$ranking
  table <- data.frame(
    predictor = names(x$scores)[ranking],
    score = unname(x$scores[ranking]),
    rank = seq_along(ranking),
    selected = seq_along(ranking) <= x$d,
    stringsAsFactors = FALSE
  )
  if (!is.null(x$std_errors)) table$std_error <- unname(x$std_errors[ranking])
  if (!is.null(x$n_obs_columns)) table$n_obs <- unname(x$n_obs_columns[ranking])
  if (!is.null(x$p_values)) {
    table$p_value <- unname(x$p_values[ranking])
    table$q_value <- unname(x$q_values[ranking])
  }
  if (!is.null(x$p_sources)) table$p_source <- unname(x$p_sources[ranking])
  if (!is.null(x$p_at_floor)) table$p_at_floor <- unname(x$p_at_floor[ranking])
  table
}

#' Print and summarise a screen
#'
#' `print()` shows the size of the screen, its transform, how the p-values
#' were computed, how many predictors have no score (they are never kept),
#' and the top predictors kept, with their p-values and q-values when the
#' screen has them (with `n = 0`, the header only); `summary()` adds the
#' settings, the score at the cut-off and the spread of the scores kept and
#' of those dropped that have a score.
#'
#' @param x,object A `velqor_screen` object (or, for printing, its summary).
#' @param n The number of top predictors to show.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` returns an object of
#'   class `summary.velqor_screen`.
#' @examples
#' set.seed(3)
#' X <- matrix(runif(120 * 30, 0, 100), 120, 30)
#' y <- sin(X[, 4] / 15) + rnorm(120, sd = 0.2)
#' screen <- velqor_screen(X, y)
#' print(screen, n = 3)
#' summary(screen)
#' @name velqor_screen-print
NULL

#' @rdname velqor_screen-print
#' @export
print.velqor_screen <- function(x, n = 10, ...) {
  n <- check_number(n, "n", sys.call(), whole = TRUE, min = 0)
  cat(screen_header(x), sep = "\n")
  shown <- min(n, x$d)
  if (shown == 0) return(invisible(x))
  table <- as.data.frame(x)
  columns <- intersect(c("rank", "predictor", "score", "std_error", "n_obs", "p_value",
                         "q_value", "p_source", "p_at_floor"), names(table))
  cat("\nTop predictors:\n")
  print(format_table(table[seq_len(shown), columns]), row.names = FALSE)
  if (x$d > shown) cat(sprintf("... and %d more kept\n", x$d - shown))
  invisible(x)
}

#' @rdname velqor_screen-print
#' @export
summary.velqor_screen <- function(object, n = 10, ...) {
  n <- check_number(n, "n", sys.call(), whole = TRUE, min = 0)
  table <- as.data.frame(object)
  # Kept columns always have a score; of the dropped ones, only those with a
  # score have a place in the spread and below the cut-off.
  kept <- table$score[table$selected]
  dropped <- table$score[!table$selected & !is.na(table$score)]
  groups <- list(kept = kept, dropped = dropped)
  groups <- groups[lengths(groups) > 0L]
  spread <- matrix(NA_real_, length(groups), 5L, dimnames = list(names(groups), NULL))
  for (group in names(groups)) spread[group, ] <- stats::quantile(groups[[group]], names = FALSE)
  columns <- intersect(c("rank", "predictor", "score", "std_error", "n_obs", "p_value",
                         "q_value", "p_source", "p_at_floor", "selected"), names(table))
  structure(
    list(
      header = screen_header(object),
      settings = object$settings,
      cutoff = if (length(kept) > 0L) kept[[length(kept)]] else NA_real_,
      next_score = if (length(dropped) > 0L) dropped[[1L]] else NA_real_,
      n_unscored = sum(is.na(table$score)),
      spread = spread,
      top = table[seq_len(min(n, nrow(table))), columns]
    ),
    class = "summary.velqor_screen"
  )
}

#' @rdname velqor_screen-print
#' @export
print.summary.velqor_screen <- function(x, ...) {
  cat(x$header, sep = "\n")
  cat("Settings: ", format_score_settings(x$settings), "\n", sep = "")
  cat(if (is.na(x$cutoff)) {
    sprintf("Score at the cut-off: none, no predictor kept%s\n",
            if (is.na(x$next_score)) "" else
              sprintf(" (highest score: %s)", format(signif(x$next_score, 4))))
  } else {
    # With nothing below the cut-off, say that every predictor was kept.
    sprintf("Score at the cut-off: %s (%s)\n", format(signif(x$cutoff, 4)),
            if (!is.na(x$next_score)) {
              sprintf("next below it: %s", format(signif(x$next_score, 4)))
            } else if (isTRUE(x$n_unscored > 0L)) {
              "every predictor with a score kept"
            } else {
              "every predictor kept"
            })
  })
  if (nrow(x$spread) > 0L) {
    cat(sprintf("\nScores of the predictors %s:\n",
                paste(rownames(x$spread), collapse = " and ")))
    spread <- signif(x$spread, 3)
    colnames(spread) <- c("min", "q25", "median", "q75", "max")
    print(spread)
  } else {
    cat("\nNo predictor has a score.\n")
  }
  if (nrow(x$top) > 0L) {
    cat("\nTop predictors:\n")
    print(format_table(x$top), row.names = FALSE)
  }
  invisible(x)
}

screen_header <- function(x) {
  p <- length(x$scores)
  transform <- x$transform %||% x$settings$transform
  unscored <- sum(is.na(x$scores))
  # Screens saved before d_asked existed kept d columns, as asked.
  d_asked <- x$d_asked %||% x$d
  kept <- if (isTRUE(x$all_constant)) {
    "Kept none: every predictor is constant (score 0), so none can be told from another"
  } else if (!is.null(x$fdr) && x$d == 0L && any(!is.na(x$q_values))) {
    # Nothing to list below: say how far the best came.
    best <- which.min(x$q_values)
    sprintf(
      "Kept none: no predictor has a q-value <= %s (of %d tested, the smallest q-value is %s, for '%s')",
      format(x$fdr), sum(!is.na(x$q_values)),
      format_pvalues(x$q_values[[best]], null_model_floor()), names(x$q_values)[[best]]
    )
  } else if (!is.null(x$fdr)) {
    sprintf("Kept %d predictor%s with q-value <= %s", x$d, plural(x$d), format(x$fdr))
  } else if (unscored == p) {
    "Kept none: no predictor has a score (each has too few rows with finite values alongside y)"
  } else if (x$d < d_asked) {
    sprintf("Kept the top d = %d, every predictor with a score: fewer than the %d asked%s",
            x$d, d_asked, if (x$d_default) " (default floor(n / log(n)))" else "")
  } else {
    sprintf("Kept the top d = %d%s", x$d,
            if (x$d_default) " (default floor(n / log(n)))" else "")
  }
  c(
    sprintf("Velqor screen of %d predictor%s on %d observation%s (transform \"%s\")", p,
            plural(p), x$n_obs, plural(x$n_obs), transform),
    if (!is.null(x$classes)) sprintf("Response: %s", describe_classes(x$classes)),
    if (!is.null(x$survival)) sprintf("Response: %s", describe_survival(x$survival)),
    if (x$n_dropped > 0L) sprintf("(%d observation%s with missing values dropped)",
                                  x$n_dropped, plural(x$n_dropped)),
    if (!is.null(x$anchors)) {
      sprintf("Scores estimated from %d random anchors of %d, with standard errors (std_error)",
              x$anchors, x$n_obs)
    },
    if (!is.null(x$n_obs_columns)) {
      sprintf("(%d predictor%s scored on fewer rows, without their missing values)",
              sum(x$n_obs_columns < x$n_obs), plural(sum(x$n_obs_columns < x$n_obs)))
    },
    if (unscored > 0L && (unscored < p || !is.null(x$fdr))) {
      sprintf(
        "(%d predictor%s without a score, too few rows with finite values alongside y: never kept)",
        unscored, plural(unscored)
      )
    },
    if (!is.null(x$p_values)) pvalue_lines(x),
    if (!is.null(x$ranked_by) && x$ranked_by != "score") {
      sprintf("Ranked by %s (the predictors were scored on different numbers of rows)",
              x$ranked_by)
    },
    kept
  )
}

# Where the p-values came from, what permutation cost, and which are at
# their floor.
pvalue_lines <- function(x) {
  sources <- x$p_sources
  permuted <- !is.na(sources) & sources == "permutation"
  sequential <- identical(x$p_method, "auto")
  labels <- c(table = "from the null table", model = "from the null model",
              `count table` = sprintf(
                "from tables of counts drawn under their margins (sequential, at most %s each)",
                format(count_table_draws, big.mark = ",")
              ),
              permutation = if (sequential) {
                sprintf("by sequential permutation (at most %d each)", x$n_perm)
              } else {
                sprintf("by permutation (%d each)", x$n_perm)
              })
  counts <- table(factor(sources, levels = names(labels)))
  counts <- counts[counts > 0L]
  transform <- x$transform %||% x$settings$transform
  at_floor <- sum(x$p_at_floor %||% FALSE, na.rm = TRUE)
  used <- x$p_permutations
  c(
    sprintf("p-values: %s; q-values by Benjamini-Hochberg",
            if (length(counts) == 0L) "for no predictor" else
              paste(counts, labels[names(counts)], collapse = ", ")),
    if (transform != "rank" && any(permuted)) {
      sprintf("(transform \"%s\" sees values, not ranks: no null table or model applies, each predictor is permuted on its own)",
              transform)
    },
    if (any(permuted) && !is.null(used)) {
      sprintf("(%s permutations taken in all, %.1f per predictor permuted)",
              format(sum(used[permuted]), big.mark = ","), mean(used[permuted]))
    },
    if (any(drawn <- !is.na(sources) & sources == "count table") && !is.null(used)) {
      sprintf("(%s tables of counts drawn in all, %.1f per predictor tested so)",
              format(sum(used[drawn]), big.mark = ","), mean(used[drawn]))
    },
    if (at_floor > 0L) {
      sprintf("(%d p-value%s at the smallest %s source reports, shown as \"< bound\" with %s q-value%s: the truth may be smaller)",
              at_floor, plural(at_floor), if (at_floor == 1L) "its" else "their",
              if (at_floor == 1L) "its" else "their", plural(at_floor))
    }
  )
}

format_table <- function(table) {
  table$score <- formatC(table$score, digits = 4, format = "fg", flag = "#")
  if (!is.null(table$std_error)) table$std_error <- formatC(table$std_error, digits = 2, format = "fg")
  # A p-value at its source's floor shows as a bound, and so does its
  # q-value: a smaller p-value could only lower it. q-values below the floor
  # of the table and the model show as that floor.
  at_floor <- table$p_at_floor %||% rep(FALSE, nrow(table))
  at_floor <- !is.na(at_floor) & at_floor
  if (!is.null(table$p_value)) {
    table$p_value <- format_pvalues(table$p_value, ifelse(at_floor, table$p_value,
                                                          null_model_floor()))
  }
  if (!is.null(table$q_value)) {
    table$q_value <- format_pvalues(table$q_value, ifelse(at_floor, table$q_value,
                                                          null_model_floor()))
  }
  table$p_at_floor <- NULL
  table
}
