# Line coverage of the package's R code and compiled code (gcov) by its
# testthat suite; printed per file, with the totals. Run by `make coverage`.
if (!requireNamespace("covr", quietly = TRUE)) stop("covr is not installed")
coverage <- covr::package_coverage(".", type = "tests", quiet = TRUE, clean = TRUE)
print(coverage, group = "filename")

by_file <- covr::tally_coverage(coverage, by = "line")
compiled <- grepl("^src/", by_file$filename)
percent <- function(rows) {
  if (!any(rows)) return(NA_real_)
  100 * mean(by_file$value[rows] > 0)
}
cat(sprintf("\nR code:        %5.1f%% of lines\n", percent(!compiled)))
cat(sprintf("compiled code: %5.1f%% of lines\n", percent(compiled)))
cat(sprintf("total:         %5.1f%%\n", covr::percent_coverage(coverage)))

missed <- covr::zero_coverage(coverage)
if (nrow(missed)) {
  cat("\nLines never run:\n")
  print(missed[, c("filename", "line")], row.names = FALSE)
}
