test_that("the entry point is registered and scores every column", {
  routines <- getDLLRegisteredRoutines("Velqor")$.Call
  expect_setequal(names(routines),
                  c("C_velqor_scores", "C_velqor_scores_ext", "C_velqor_scores_run",
                    "C_velqor_hold_interrupts", "C_velqor_check_interrupt",
                    "C_velqor_scan_nonfinite", "C_velqor_nonfinite_cells",
                    "C_velqor_column_spreads", "C_velqor_columns_equal",
                    "C_velqor_column_largest", "C_velqor_tie_runs", "C_velqor_table_scores",
                    "C_velqor_draw_tables", "C_velqor_table_tests",
                    "C_velqor_version", "C_velqor_max_threads"))
  expect_equal(routines$C_velqor_scores$numParameters, 5L)
  expect_equal(routines$C_velqor_scores_ext$numParameters, 7L)
  expect_equal(routines$C_velqor_scores_run$numParameters, 13L)
  expect_equal(routines$C_velqor_scan_nonfinite$numParameters, 3L)
  expect_equal(routines$C_velqor_nonfinite_cells$numParameters, 2L)
  expect_equal(routines$C_velqor_column_spreads$numParameters, 3L)
  expect_equal(routines$C_velqor_columns_equal$numParameters, 3L)
  expect_equal(routines$C_velqor_column_largest$numParameters, 2L)
  expect_equal(routines$C_velqor_table_scores$numParameters, 4L)
  expect_equal(routines$C_velqor_draw_tables$numParameters, 5L)
  expect_equal(routines$C_velqor_table_tests$numParameters, 9L)
  expect_equal(routines$C_velqor_version$numParameters, 0L)
  expect_equal(routines$C_velqor_max_threads$numParameters, 0L)

  set.seed(1)
  X <- matrix(runif(40), 10, 4)
  scores <- .Call("C_velqor_scores", X, X[, 2], TRUE, FALSE, 0, PACKAGE = "Velqor")
  expect_type(scores, "double")
  expect_length(scores, 4L)
  expect_equal(scores[2], 1)
  ext <- .Call("C_velqor_scores_ext", X, X[, 2], TRUE, FALSE, 0, 1L, 2L, PACKAGE = "Velqor")
  expect_length(ext, 4L)
  expect_equal(ext[2], 1)
  run <- .Call("C_velqor_scores_run", X, X[, 2], TRUE, FALSE, 0, 1L, 2L, NULL, 2L, 3L, FALSE,
               NULL, NULL, PACKAGE = "Velqor")
  expect_identical(run, ext[2:4])
})

test_that("the compiled library's version is the package's", {
  expect_identical(.Call("C_velqor_version", PACKAGE = "Velqor"),
                   as.character(utils::packageVersion("Velqor")))
  expect_identical(.Call("C_velqor_version", PACKAGE = "Velqor"),
                   utils::packageDescription("Velqor")$Version)
})

# A package that links to Velqor reaches its C API through velqorAPI.h and
# R_GetCCallable, without linking against Velqor's library: two files, one C
# and one C++, compiled as such a package's code would be.
test_that("another package's C and C++ code calls the C API through velqorAPI.h", {
  r <- file.path(R.home("bin"), "R")
  compilers <- vapply(c("CC", "CXX"), function(what) {
    suppressWarnings(system2(r, c("CMD", "config", what), stdout = TRUE, stderr = FALSE)[1])
  }, "")
  skip_if(any(is.na(compilers)) || !all(nzchar(Sys.which(sub(" .*", "", compilers)))),
          "no C and C++ compiler configured for R")

  dir <- tempfile("linked")
  dir.create(dir)
  on.exit(unlink(dir, recursive = TRUE), add = TRUE)
  writeLines(c(
    "#include <R.h>",
    "#include <Rinternals.h>",
    "#include <velqorAPI.h>",
    "",
    "SEXP linked_c(SEXP X, SEXP y) {",
    "  const int n = Rf_nrows(X), p = Rf_ncols(X);",
    "  velqor_options options;",
    "  SEXP out = PROTECT(Rf_allocVector(VECSXP, 6));",
    "  SEXP ext = SET_VECTOR_ELT(out, 0, Rf_allocVector(REALSXP, p));",
    "  SEXP raw = SET_VECTOR_ELT(out, 1, Rf_allocVector(REALSXP, p));",
    "  velqor_default_options(&options);",
    "  options.threads = 2;",
    "  if (velqor_scores_ext_core(REAL(X), REAL(y), n, p, &options, REAL(ext), NULL) != STATUS_OK)",
    "    Rf_error(\"%s\", velqor_error_message(STATUS_INVALID_ARGUMENT));",
    "  if (velqor_scores_core(REAL(X), REAL(y), n, p, 0, 0, 0.0, REAL(raw), NULL) != STATUS_OK)",
    "    Rf_error(\"raw scores failed\");",
    "  SET_VECTOR_ELT(out, 2, Rf_ScalarReal(velqor_single_score_core(REAL(X), REAL(y), n, 0)));",
    "  SET_VECTOR_ELT(out, 3, Rf_ScalarInteger(velqor_version()));",
    "  SET_VECTOR_ELT(out, 4, Rf_mkString(velqor_version_string()));",
    "  options.struct_size = 0;",
    "  SET_VECTOR_ELT(out, 5, Rf_mkString(velqor_error_message(",
    "      velqor_scores_ext_core(REAL(X), REAL(y), n, p, &options, REAL(ext), NULL))));",
    "  UNPROTECT(1);",
    "  return out;",
    "}"
  ), file.path(dir, "linked_c.c"))
  writeLines(c(
    "#include <Rinternals.h>",
    "#include <velqorAPI.h>",
    "",
    "extern \"C\" SEXP linked_cpp(SEXP X, SEXP y) {",
    "  const int n = Rf_nrows(X), p = Rf_ncols(X);",
    "  SEXP scores = PROTECT(Rf_allocVector(REALSXP, p));",
    "  velqor_options options;",
    "  velqor_default_options(&options);",
    "  velqor_run_report report;",
    "  velqor_scores_run_core(REAL(X), REAL(y), n, p, &options, REAL(scores), nullptr, &report);",
    "  UNPROTECT(1);",
    "  return report.columns_done == p ? scores : R_NilValue;",
    "}"
  ), file.path(dir, "linked_cpp.cpp"))

  include <- system.file("include", package = "Velqor")
  expect_true(file.exists(file.path(include, "velqorAPI.h")))
  library <- file.path(dir, paste0("linked", .Platform$dynlib.ext))
  flags <- "-Wall -Wextra -pedantic"
  output <- suppressWarnings(system2(
    r, c("CMD", "SHLIB", "-o", shQuote(library), shQuote(file.path(dir, "linked_c.c")),
         shQuote(file.path(dir, "linked_cpp.cpp"))),
    env = c(paste0("PKG_CPPFLAGS=", shQuote(paste0("-I", include))),
            paste0("PKG_CFLAGS=", shQuote(flags)), paste0("PKG_CXXFLAGS=", shQuote(flags))),
    stdout = TRUE, stderr = TRUE
  ))
  expect_true(file.exists(library), info = paste(output, collapse = "\n"))
  expect_false(any(grepl("warning", output, ignore.case = TRUE)),
               info = paste(output, collapse = "\n"))
  dll <- dyn.load(library)
  on.exit(dyn.unload(library), add = TRUE, after = FALSE)

  set.seed(3)
  X <- matrix(runif(60), 20, 3)
  y <- X[, 1] + runif(20) / 5
  got <- .Call("linked_c", X, y, PACKAGE = "linked")
  expect_identical(got[[1]], as.vector(velqor_scores(X, y)))
  expect_identical(got[[2]], .Call("C_velqor_scores", X, y, FALSE, FALSE, 0, PACKAGE = "Velqor"))
  expect_identical(got[[3]], got[[2]][1])
  expect_identical(got[[4]], as.integer(sum(unclass(utils::packageVersion("Velqor"))[[1]][1:3] *
                                              c(10000, 100, 1))))
  expect_identical(got[[5]], as.character(utils::packageVersion("Velqor")))
  expect_identical(got[[6]], "invalid dimensions or null pointer")
  expect_identical(.Call("linked_cpp", X, y, PACKAGE = "linked"), got[[1]])
})
