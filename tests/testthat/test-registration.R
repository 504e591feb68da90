test_that("the entry point is registered and scores every column", {
  routines <- getDLLRegisteredRoutines("Velqor")$.Call
  expect_named(routines, "C_velqor_scores")
  expect_equal(routines$C_velqor_scores$numParameters, 5L)

  set.seed(1)
  X <- matrix(runif(40), 10, 4)
  scores <- .Call("C_velqor_scores", X, X[, 2], TRUE, FALSE, 0, PACKAGE = "Velqor")
  expect_type(scores, "double")
  expect_length(scores, 4L)
  expect_equal(scores[2], 1)
})
