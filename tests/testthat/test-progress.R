# The default progress bar (cli's, through progressr) as a terminal shows it.
test_that("a stopped run's bar stays where it was; a completed one reaches 100%", {
  skip_if_not_installed("cli")
  old <- options(progressr.handlers = NULL, cli.dynamic = FALSE, cli.num_colors = 1)
  on.exit(options(old))
  # Runs 8 columns, stopping after `stop_at` with an interrupt or an error;
  # returns what the bar printed, one line per drawing.
  run <- function(stop_at, how) {
    shown <- capture.output(type = "message", invisible(tryCatch(
      with_column_progress(TRUE, 8, seconds = 0, function(step) {
        for (column in 1:8) {
          step(amount = 1)
          if (column == stop_at) {
            if (how == "interrupt") {
              signalCondition(structure(class = c("interrupt", "condition"), list()))
            }
            stop("stopped")
          }
        }
      }),
      interrupt = function(condition) NULL, error = function(condition) NULL
    )))
    lines <- unlist(strsplit(shown, "\r", fixed = TRUE))
    regmatches(lines, regexpr("[0-9]+%", lines))
  }
  cases <- list(
    # stop after, how, the last share shown
    list(3, "interrupt", "38%"),
    list(5, "error", "62%"),
    list(Inf, "", "100%"),
    list(1, "interrupt", "12%")
  )
  for (case in cases) {
    shares <- run(case[[1]], case[[2]])
    label <- paste(case[[2]], case[[1]])
    expect_identical(shares[[length(shares)]], case[[3]], label = label)
    expect_identical("100%" %in% shares, case[[3]] == "100%", label = label)
    # Nothing left over from the bar before: no share above the last.
    expect_false(is.unsorted(as.numeric(sub("%", "", shares))), label = label)
  }
})
