#' Screening results as a data frame
#'
#' One row per predictor, from the highest score down.
#'
#' @param x A `velqor_screen` object.
#' @param row.names,optional Ignored; present for compatibility with the
#'   generic.
#' @param ... Ignored.
#' @return A data frame with columns `predictor` (the column name), `score`,
#'   `rank` (1 for the highest score) and `selected` (`TRUE` for the top `d`),
#'   and `p_value` (`NA` for the predictors dropped) when the screen was run
#'   with `n_perm > 0`.
#' @examples
#' set.seed(2)
#' X <- matrix(runif(100 * 10, 0, 3), 100, 10)
#' y <- X[, 2] + rnorm(100, sd = 0.3)
#' as.data.frame(velqor_screen(X, y, d = 3))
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
  if (!is.null(x$p_values)) {
    table$p_value <- c(unname(x$p_values), rep(NA_real_, nrow(table) - x$d))
  }
  table
}

#' Print and summarise a screen
#'
#' `print()` shows the size of the screen and the top predictors;
#' `summary()` adds the settings, the score at the cut-off and the spread of
#' the scores kept and dropped.
#'
#' @param x,object A `velqor_screen` object (or, for printing, its summary).
#' @param n The number of top predictors to show.
#' @param ... Ignored.
#' @return `print()` returns `x` invisibly; `summary()` returns an object of
#'   class `summary.velqor_screen`.
#' @examples
#' set.seed(3)
#' X <- matrix(runif(120 * 30, 0, 3), 120, 30)
#' y <- sin(2 * X[, 4]) + rnorm(120, sd = 0.2)
#' screen <- velqor_screen(X, y)
#' print(screen, n = 3)
#' summary(screen)
#' @name velqor_screen-print
NULL

#' @rdname velqor_screen-print
#' @export
print.velqor_screen <- function(x, n = 10, ...) {
  n <- check_count(n, "n", sys.call())
  cat(screen_header(x), sep = "\n")
  table <- as.data.frame(x)
  shown <- table[seq_len(min(n, x$d)), intersect(c("rank", "predictor", "score", "p_value"),
                                                  names(table))]
  if (!is.null(x$p_values)) cat(sprintf("p-values from %d permutations\n", x$n_perm))
  cat("\nTop predictors:\n")
  print(format_table(shown), row.names = FALSE)
  if (x$d > nrow(shown)) cat(sprintf("... and %d more kept\n", x$d - nrow(shown)))
  invisible(x)
}

#' @rdname velqor_screen-print
#' @export
summary.velqor_screen <- function(object, n = 10, ...) {
  n <- check_count(n, "n", sys.call())
  table <- as.data.frame(object)
  kept <- table$score[table$selected]
  dropped <- table$score[!table$selected]
  structure(
    list(
      header = screen_header(object),
      settings = object$settings,
      cutoff = kept[[length(kept)]],
      next_score = if (length(dropped) > 0L) dropped[[1L]] else NA_real_,
      spread = rbind(
        kept = stats::quantile(kept, names = FALSE),
        dropped = if (length(dropped) > 0L) stats::quantile(dropped, names = FALSE) else
          rep(NA_real_, 5)
      ),
      top = table[seq_len(min(n, nrow(table))), c("rank", "predictor", "score", "selected")]
    ),
    class = "summary.velqor_screen"
  )
}

#' @rdname velqor_screen-print
#' @export
print.summary.velqor_screen <- function(x, ...) {
  cat(x$header, sep = "\n")
  settings <- x$settings
  cat(sprintf("Settings: normalize = %s, absolute_kappa = %s, ridge = %s\n",
              settings$normalize, settings$absolute_kappa, format(settings$ridge)))
  cat(sprintf("Score at the cut-off: %s (next below it: %s)\n",
              format(signif(x$cutoff, 4)), format(signif(x$next_score, 4))))
  cat("\nScores of the predictors kept and dropped:\n")
  spread <- signif(x$spread, 3)
  colnames(spread) <- c("min", "q25", "median", "q75", "max")
  print(spread)
  cat("\nTop predictors:\n")
  print(format_table(x$top), row.names = FALSE)
  invisible(x)
}

screen_header <- function(x) {
  p <- length(x$scores)
  rule <- if (x$d_default) " (default floor(n / log(n)))" else ""
  c(
    sprintf("Velqor screen of %d predictor%s on %d observation%s", p, plural(p),
            x$n_obs, plural(x$n_obs)),
    if (x$n_dropped > 0L) sprintf("(%d observation%s with missing values dropped)",
                                  x$n_dropped, plural(x$n_dropped)),
    sprintf("Kept the top d = %d%s", x$d, rule)
  )
}

format_table <- function(table) {
  table$score <- formatC(table$score, digits = 4, format = "fg", flag = "#")
  table
}

plural <- function(count) if (count == 1) "" else "s"

#' Plot the ranked scores of a screen
#'
#' Draws every predictor's score against its rank, with the kept ones
#' highlighted, a dashed line at the cut-off and the names of the best few.
#'
#' @param x A `velqor_screen` object.
#' @param label The number of top predictors to label with their names.
#' @param log_rank If `TRUE`, the rank axis is logarithmic, which keeps the
#'   top of a long ranking readable. The default uses it for more than 100
#'   predictors.
#' @param main,xlab,ylab Title and axis labels.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(4)
#' X <- matrix(runif(150 * 200, 0, 3), 150, 200)
#' y <- X[, 10] + sin(2 * X[, 20]) + rnorm(150, sd = 0.2)
#' plot(velqor_screen(X, y))
#' @export
plot.velqor_screen <- function(x, label = min(x$d, 5L), log_rank = length(x$scores) > 100,
                               main = "Velqor screen", xlab = "Rank", ylab = "Score", ...) {
  label <- check_count(label, "label", sys.call())
  log_rank <- check_flag(log_rank, "log_rank", sys.call())
  table <- as.data.frame(x)
  kept <- table$selected
  colours <- ifelse(kept, "#C0392B", "grey55")
  graphics::plot(
    table$rank, table$score,
    log = if (log_rank) "x" else "",
    pch = 19, cex = ifelse(kept, 0.8, 0.5), col = colours,
    main = main, xlab = xlab, ylab = ylab, ...
  )
  graphics::abline(h = 0, col = "grey80")
  graphics::abline(v = x$d + 0.5, lty = 2, col = "grey30")
  graphics::mtext(sprintf("cut-off: top %d kept", x$d), side = 3, line = 0.2,
                  at = x$d + 0.5, adj = 0, cex = 0.8)
  label <- min(label, nrow(table))
  if (label > 0) {
    top <- table[seq_len(label), ]
    graphics::text(top$rank, top$score, labels = top$predictor, pos = 4, cex = 0.75,
                   offset = 0.4)
  }
  invisible(x)
}
