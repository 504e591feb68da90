# The package's testthat suite against the installed package, as run by
# tools/check-memory.sh under valgrind and under AddressSanitizer.
library(testthat)
results <- test_dir(
  "tests/testthat",
  package = "Velqor",
  load_package = "installed",
  reporter = "summary",
  stop_on_failure = FALSE
)
failed <- sum(as.data.frame(results)$failed) + sum(as.data.frame(results)$error)
cat("test failures:", failed, "\n")
quit(status = if (failed > 0) 1 else 0, save = "no")
