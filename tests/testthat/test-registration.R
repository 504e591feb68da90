test_that("the entry point is registered and scores every column", {
  routines <- getDLLRegisteredRoutines("Velqor")$.Call
  expect_setequal(names(routines),
                  c("C_velqor_scores", "C_velqor_scores_ext", "C_velqor_scores_run",
                    "C_velqor_hold_interrupts", "C_velqor_check_interrupt",
                    "C_velqor_scan_nonfinite", "C_velqor_nonfinite_cells",
                    "C_velqor_column_spreads", "C_velqor_columns_equal",
                    "C_velqor_column_largest", "C_velqor_tie_runs", "C_velqor_max_threads"))
  expect_equal(routines$C_velqor_scores$numParameters, 5L)
  expect_equal(routines$C_velqor_scores_ext$numParameters, 7L)
  expect_equal(routines$C_velqor_scores_run$numParameters, 11L)
  expect_equal(routines$C_velqor_scan_nonfinite$numParameters, 3L)
  expect_equal(routines$C_velqor_nonfinite_cells$numParameters, 2L)
  expect_equal(routines$C_velqor_column_spreads$numParameters, 3L)
  expect_equal(routines$C_velqor_columns_equal$numParameters, 3L)
  expect_equal(routines$C_velqor_column_largest$numParameters, 2L)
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
               PACKAGE = "Velqor")
  expect_identical(run, ext[2:4])
})
