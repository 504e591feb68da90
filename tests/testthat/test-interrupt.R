# A SIGINT sent to an R process during a long run must surface as an ordinary
# interrupt condition and leave the session usable. The long run happens in
# a child R process, which catches the interrupt, scores again and reports.
test_that("SIGINT during a long run is an interrupt and the session stays usable", {
  skip_on_os("windows")
  skip_if_not_installed("callr")

  child <- callr::r_bg(
    function() {
      library(Velqor)
      set.seed(1)
      # Minutes of work: the interrupt always arrives while it runs.
      X <- matrix(runif(500 * 20000), 500)
      y <- runif(500)
      cat("running\n")
      outcome <- tryCatch(
        {
          velqor_scores(X, y)
          "finished"
        },
        interrupt = function(condition) class(condition)
      )
      rm(X)
      small <- velqor_scores(cbind(a = c(0.1, 0.9, 1.7, 2.5)), c(0.2, 1.0, 1.5, 2.9))
      list(outcome = outcome, small = small)
    },
    libpath = .libPaths(), stdout = "|", stderr = "|"
  )
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  # Wait until the child has started the long call.
  expect_true(wait_for_line(child, "running"))
  Sys.sleep(1) # well into the compiled code

  tools::pskill(child$get_pid(), tools::SIGINT)
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_identical(result$outcome, c("interrupt", "condition"))
  expect_named(result$small, "a")
  expect_true(is.finite(result$small))
})
