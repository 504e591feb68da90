# Runs the R test suite against the installed package and repeats every
# failure at the end of the output, where a CI log that keeps only its tail
# still shows it. Exits with status 1 on any failure or error.
results <- testthat::test_dir("tests/testthat", package = "Velqor", load_package = "installed",
                              stop_on_failure = FALSE)
failed <- list()
for (test in results) {
  for (expectation in test$results) {
    if (inherits(expectation, c("expectation_failure", "expectation_error"))) {
      failed[[length(failed) + 1L]] <- sprintf("%s: %s\n%s", test$file, test$test,
                                               conditionMessage(expectation))
    }
  }
}
if (length(failed) > 0L) {
  cat("\n== Failures, repeated ==\n", paste(failed, collapse = "\n\n"), "\n", sep = "")
  quit(status = 1)
}
