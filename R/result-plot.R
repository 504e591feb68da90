#' Plot the ranked scores of a screen
#'
#' Draws every predictor's score against its rank, with the kept ones
#' highlighted (a legend says which colour is which), a dashed line at the
#' cut-off and the names of the best (all of them for up to 20 predictors).
#' The legend goes in a corner that holds no point and that the q-value line
#' does not cross; where there is none, the plot makes room above.
#' Predictors without a score are left out; when none has one, the plot is an
#' empty frame that says so.
#'
#' A name goes right of its point, or else above, below or left of it, where
#' it covers no other name, point or the legend; failing that, it is moved up
#' or down beside its point, with a thin line back to it, and where there is
#' no room at all it is left out rather than drawn over others.
#'
#' A screen with p-values (`n_perm > 0`) also shows significance: the
#' predictors whose q-value is at most `level` in dark red, and those kept
#' only because they made the top `d` in orange. Where the shipped null of
#' tie-free columns gives the p-values (see [velqor_screen()]), a horizontal
#' line marks the score a tie-free predictor needs for a q-value at most
#' `level`: the score whose p-value is the Benjamini-Hochberg cut-off
#' `level * k / m` (k predictors significant of m with a p-value; `level / m`
#' when none is). The legend names the level.
#'
#' @param x A `velqor_screen` object.
#' @param label The number of top predictors to label with their names: by
#'   default all of them for up to 20 predictors, else the best 5 kept.
#' @param log_rank If `TRUE`, the rank axis is logarithmic, which keeps the
#'   top of a long ranking readable. The default uses it for more than 100
#'   predictors.
#' @param log `NULL` (the default) to follow `log_rank`, or the axes to draw
#'   on a log scale, as in [graphics::plot.default()]: `""`, `"x"`, `"y"` or
#'   `"xy"`.
#' @param level For a screen with p-values, the false discovery rate whose
#'   significant predictors are marked: by default the screen's `fdr`, or
#'   0.05 when it has none.
#' @param main,xlab,ylab Title and axis labels. The default title of a
#'   screen against survival times names them and counts their events and
#'   censored observations.
#' @param ... Further graphical parameters passed to [graphics::plot()].
#' @return `x`, invisibly.
#' @examples
#' set.seed(4)
#' X <- matrix(runif(150 * 200, 0, 100), 150, 200)
#' y <- X[, 10] / 50 + sin(X[, 20] / 15) + rnorm(150, sd = 0.2)
#' plot(velqor_screen(X, y))
#' plot(velqor_screen(X, y, n_perm = 999, fdr = 0.1, seed = 1))
#' @export
plot.velqor_screen <- function(x, label = if (length(x$scores) <= 20L) length(x$scores) else
                                 min(x$d, 5L),
                               log_rank = length(x$scores) > 100,
                               log = NULL, level = x$fdr %||% 0.05,
                               main = if (is.null(x$classes)) "Velqor screen" else
                                 paste("Velqor screen against",
                                       describe_classes(x$classes, 4L)),
                               xlab = "Rank", ylab = "Score", ...) {
  label <- check_number(label, "label", sys.call(), whole = TRUE, min = 0)
  if (missing(main)) main <- survival_title(main, x$survival)
  log_rank <- check_bool(log_rank, "log_rank", sys.call())
  if (is.null(log)) log <- if (log_rank) "x" else ""
  if (!is.character(log) || length(log) != 1L || !grepl("^(x|y|xy|yx)?$", log)) {
    velqor_abort('log must be "", "x", "y" or "xy".', "argument", "log", call = sys.call())
  }
  if (!is.numeric(level) || length(level) != 1L || !is.finite(level) || level <= 0 ||
      level >= 1) {
    velqor_abort("level must be a single number between 0 and 1 (exclusive).", "argument",
                 "level", call = sys.call())
  }
  table <- as.data.frame(x)
  table <- table[!is.na(table$score), ]
  if (nrow(table) == 0L) {
    # Nothing to draw: an empty frame that says why, rather than an error.
    graphics::plot(NA_real_, NA_real_, xlim = c(1, max(2, length(x$scores))),
                   ylim = c(0.1, 1), log = log, main = main, xlab = xlab, ylab = ylab, ...)
    graphics::legend("center", legend = "No predictor has a score", bty = "n",
                     text.col = "grey30")
    return(invisible(x))
  }
  kept <- table$selected
  significance <- if (!is.null(x$p_values)) screen_significance(x, table, level)
  significant <- significance$significant %||% kept
  colours <- ifelse(significant, "#C0392B", ifelse(kept, "#E67E22", "grey55"))
  scores_drawn <- c(table$score, significance$line)
  ylim <- range(scores_drawn[scores_drawn > 0 | !grepl("y", log)])
  legend_args <- screen_legend(x, significance, significant, kept, level)
  # The legend goes in a corner free of points and of the q-value line; where
  # no corner is free, the plot is drawn again with room above for it.
  draw <- function(ylim) {
    graphics::plot(
      table$rank, table$score,
      log = log, ylim = ylim,
      pch = 19, cex = ifelse(kept | significant, 0.8, 0.5), col = colours,
      main = main, xlab = xlab, ylab = ylab, ...
    )
    legend_place(legend_args, table$rank, table$score, significance$line)
  }
  place <- draw(ylim)
  if (is.null(place)) {
    box <- do.call(graphics::legend, c(list("topright", plot = FALSE), legend_args))$rect
    if (grepl("y", log)) {
      ylim[[2L]] <- ylim[[2L]] * (10^(1.15 * box$h))
    } else {
      ylim[[2L]] <- ylim[[2L]] + 1.15 * box$h
    }
    place <- draw(ylim) %||% "topright"
  }
  graphics::abline(h = 0, col = "grey80")
  if (x$d > 0L) {
    graphics::abline(v = x$d + 0.5, lty = 2, col = "grey30")
    cutoff <- cutoff_label(x$d)
    graphics::mtext(cutoff$text, side = 3, line = 0.2, at = cutoff$at, adj = cutoff$adj,
                    cex = 0.8)
  }
  if (!is.null(significance$line)) {
    graphics::abline(h = significance$line, lty = 3, col = "#C0392B")
  }
  legend_box <- do.call(graphics::legend, c(list(place), legend_args))
  label <- min(label, nrow(table))
  if (label > 0) {
    top <- table[seq_len(label), ]
    avoid <- legend_user_box(legend_box$rect)
    placed <- label_positions(top$rank, top$score, top$predictor, table$rank, table$score,
                              cex = 0.75, avoid = avoid)
    shown <- !is.na(placed$x)
    leader <- shown & placed$leader
    if (any(leader)) {
      graphics::segments(placed$from_x[leader], top$score[leader], placed$to_x[leader],
                         placed$y[leader], col = "grey60", lwd = 0.7, xpd = TRUE)
    }
    graphics::text(placed$x[shown], placed$y[shown], labels = top$predictor[shown],
                   cex = 0.75, xpd = TRUE)
  }
  invisible(x)
}

# A legend's box in user coordinates (legend() gives log10 on log axes).
legend_user_box <- function(rect) {
  x <- c(rect$left, rect$left + rect$w)
  y <- c(rect$top - rect$h, rect$top)
  if (graphics::par("xlog")) x <- 10^x
  if (graphics::par("ylog")) y <- 10^y
  list(left = x[[1L]], w = diff(x), top = y[[2L]], h = diff(y))
}

# The legend's entries, colours and symbols: kept and not kept, and with
# p-values the significant ones and the score line.
screen_legend <- function(x, significance, significant, kept, level) {
  grey <- any(!kept & !significant)
  if (is.null(significance)) {
    return(list(legend = c(sprintf("kept (%d)", sum(kept)), if (grey) "not kept"), bty = "n",
                cex = 0.75, col = c("#C0392B", if (grey) "grey55"), pch = c(19, if (grey) 19),
                lty = c(0, if (grey) 0)))
  }
  level_text <- format(level, digits = 3)
  orange <- any(kept & !significant)
  line <- !is.null(significance$line)
  list(
    legend = c(
      sprintf("q-value <= %s (%d)", level_text, sum(significant)),
      if (orange) "kept, not significant",
      if (grey) "not kept",
      if (line) sprintf("score for q <= %s, tie-free null", level_text)
    ),
    bty = "n", cex = 0.75,
    col = c("#C0392B", if (orange) "#E67E22", if (grey) "grey55", if (line) "#C0392B"),
    pch = c(19, if (orange) 19, if (grey) 19, if (line) NA),
    lty = c(0, if (orange) 0, if (grey) 0, if (line) 3)
  )
}

# The first corner of the open plot whose legend box covers no point and is
# not crossed by the horizontal line at `line`; NULL when none is free.
legend_place <- function(legend_args, x, y, line = NULL) {
  for (place in c("topright", "right", "bottomright", "top")) {
    box <- do.call(graphics::legend, c(list(place, plot = FALSE), legend_args))$rect
    left <- box$left
    right <- box$left + box$w
    bottom <- box$top - box$h
    top <- box$top
    # Compared on the drawn scale: legend() gives its box in log10 on log
    # axes, as par("usr") does.
    px <- if (graphics::par("xlog")) log10(x) else x
    py <- if (graphics::par("ylog")) log10(y) else y
    bx <- c(left, right)
    by <- c(bottom, top)
    pad_x <- 0.01 * diff(graphics::par("usr")[1:2])
    pad_y <- 0.02 * diff(graphics::par("usr")[3:4])
    covers <- any(px > bx[[1L]] - pad_x & px < bx[[2L]] + pad_x &
                    py > by[[1L]] - pad_y & py < by[[2L]] + pad_y, na.rm = TRUE)
    ly <- if (!is.null(line) && graphics::par("ylog")) log10(line) else line
    crossed <- !is.null(ly) && ly > by[[1L]] - pad_y && ly < by[[2L]] + pad_y
    if (!covers && !crossed) return(place)
  }
  NULL
}

# Where the names of the top points go on the open plot, so that no name
# covers another name, a drawn point or the `avoid` box (a legend's rect, in
# user coordinates): right of its point where there is room, else above,
# below or left of it, else moved up or down beside it with a line back to
# the point. A name with no room anywhere in the plot region is left out rather
# than drawn over others. Placed in inches, so log axes need no care; the
# best-ranked names are placed first. Returns a data frame: the centres `x`
# and `y` in user coordinates (NA for a name left out), `leader` with the
# line's ends `from_x` and `to_x`, and each name's box in inches (`left`,
# `right`, `bottom`, `top`).
label_positions <- function(x, y, labels, all_x, all_y, cex, avoid = NULL) {
  to_inches_x <- function(v) graphics::grconvertX(v, "user", "inches")
  to_inches_y <- function(v) graphics::grconvertY(v, "user", "inches")
  point_x <- to_inches_x(x)
  point_y <- to_inches_y(y)
  others_x <- to_inches_x(all_x)
  others_y <- to_inches_y(all_y)
  region_x <- graphics::grconvertX(c(0, 1), "npc", "inches")
  region_y <- graphics::grconvertY(c(0, 1), "npc", "inches")
  widths <- graphics::strwidth(labels, units = "inches", cex = cex)
  height <- 1.3 * graphics::strheight("M", units = "inches", cex = cex)
  radius <- graphics::strwidth("o", units = "inches", cex = cex)
  gap <- 0.4 * graphics::strwidth("m", units = "inches", cex = cex)
  boxes <- matrix(numeric(), 0L, 4L)
  if (!is.null(avoid)) {
    boxes <- rbind(boxes, c(to_inches_x(c(avoid$left, avoid$left + avoid$w)),
                            to_inches_y(c(avoid$top - avoid$h, avoid$top))))
  }
  result <- data.frame(x = NA_real_, y = NA_real_, leader = FALSE, from_x = NA_real_,
                       to_x = NA_real_, left = NA_real_, right = NA_real_, bottom = NA_real_,
                       top = NA_real_)[rep(1L, length(labels)), ]
  rownames(result) <- NULL
  # Candidate shifts of a name's centre, in names' heights beside the point.
  shifts <- rep(seq_len(6L), each = 2L) * c(1, -1)
  for (i in seq_along(labels)) {
    half <- widths[[i]] / 2
    beside <- radius + gap + half
    above <- radius + gap + height / 2
    candidates <- rbind(
      c(beside, 0), c(0, above), c(0, -above), c(-beside, 0),
      cbind(beside, 1.1 * height * shifts), cbind(-beside, 1.1 * height * shifts)
    )
    # Only points within reach of a candidate can be covered: one pass over
    # all of them per name, however many candidates.
    near <- which(abs(others_x - point_x[[i]]) < 2 * beside + radius &
                    abs(others_y - point_y[[i]]) < 1.1 * height * max(shifts) + height + radius)
    near_x <- others_x[near]
    near_y <- others_y[near]
    for (k in seq_len(nrow(candidates))) {
      centre_x <- point_x[[i]] + candidates[k, 1L]
      centre_y <- point_y[[i]] + candidates[k, 2L]
      box <- c(centre_x - half, centre_x + half, centre_y - height / 2, centre_y + height / 2)
      inside <- box[[1L]] >= region_x[[1L]] && box[[2L]] <= region_x[[2L]] &&
        box[[3L]] >= region_y[[1L]] && box[[4L]] <= region_y[[2L]]
      if (!inside) next
      covers_point <- any(near_x + radius > box[[1L]] & near_x - radius < box[[2L]] &
                            near_y + radius > box[[3L]] & near_y - radius < box[[4L]])
      if (covers_point) next
      covers_box <- any(boxes[, 1L] < box[[2L]] & boxes[, 2L] > box[[1L]] &
                          boxes[, 3L] < box[[4L]] & boxes[, 4L] > box[[3L]])
      if (covers_box) next
      boxes <- rbind(boxes, box)
      side <- sign(candidates[k, 1L])
      result[i, ] <- list(
        graphics::grconvertX(centre_x, "inches", "user"),
        graphics::grconvertY(centre_y, "inches", "user"),
        k > 4L,
        graphics::grconvertX(point_x[[i]] + side * radius, "inches", "user"),
        graphics::grconvertX(centre_x - side * half, "inches", "user"),
        box[[1L]], box[[2L]], box[[3L]], box[[4L]]
      )
      break
    }
  }
  result
}

# Which scored rows of a screen's table have a Benjamini-Hochberg q-value at
# most `level`, and, where tie-free columns take their p-values from the
# shipped null and all columns were scored on the same rows, the score such
# a column needs: the null quantile at the cut-off p-value.
screen_significance <- function(x, table, level) {
  significant <- !is.na(table$q_value) & table$q_value <= level
  tested <- sum(!is.na(x$p_values))
  from_table <- if (!is.null(x$p_sources)) {
    any(x$p_sources == "table", na.rm = TRUE)
  } else {
    null_table_applies(x$settings)
  }
  line <- NULL
  if (tested > 0L && from_table && is.null(x$n_obs_columns) && x$n_obs >= 3L) {
    cut <- max(level * max(sum(significant), 1L) / tested, pvalue_floor())
    line <- table_quantile(cut, x$n_obs)
    if (!is.finite(line)) line <- NULL
  }
  list(significant = significant, line = line)
}

# The cut-off label of the open plot: right of the line in the left half of
# the plot and left of it in the right half, so that it stays inside the plot
# region whatever the device's width.
cutoff_label <- function(d) {
  at <- d + 0.5
  usr <- graphics::par("usr")
  position <- if (graphics::par("xlog")) log10(at) else at
  list(text = sprintf(" cut-off: top %d kept ", d), at = at,
       adj = if (position > mean(usr[1:2])) 1 else 0)
}
