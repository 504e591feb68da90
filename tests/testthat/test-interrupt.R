# A SIGINT sent to an R process during a long run must surface as an ordinary
# interrupt condition, soon, and leave the session usable. The long runs
# happen in a child R process, which catches each interrupt, notes when, and
# finally scores again and reports.
test_that("SIGINT stops a run on one or two threads within moments and the session stays usable", {
  skip_on_os("windows")
  skip_if_not_installed("callr")

  child <- callr::r_bg(
    function() {
      library(Velqor)
      set.seed(1)
      # Minutes of work: the interrupt always arrives while it runs.
      X <- matrix(runif(500 * 20000), 500)
      y <- runif(500)
      caught <- list()
      for (threads in 1:2) {
        cat(sprintf("running %d\n", threads))
        caught[[threads]] <- tryCatch(
          {
            velqor_scores(X, y, threads = threads)
            list(class = "finished")
          },
          interrupt = function(condition) list(class = class(condition), at = Sys.time())
        )
      }
      small <- velqor_scores(cbind(a = c(0.1, 0.9, 1.7, 2.5)), c(0.2, 1.0, 1.5, 2.9))
      two_threads <- velqor_scores(X[, 1:60], y, threads = 2)
      list(caught = caught, small = small,
           threads_agree = identical(two_threads, velqor_scores(X[, 1:60], y, threads = 1)))
    },
    libpath = .libPaths(), stdout = "|", stderr = "|"
  )
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  sent <- list()
  for (threads in 1:2) {
    # Wait until the child has started the long call, then let it run into
    # the compiled code.
    expect_true(wait_for_line(child, sprintf("running %d", threads)))
    Sys.sleep(1)
    sent[[threads]] <- Sys.time()
    tools::pskill(child$get_pid(), tools::SIGINT)
  }
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()
  for (threads in 1:2) {
    caught <- result$caught[[threads]]
    expect_identical(caught$class, c("interrupt", "condition"))
    # A round of 25 columns per thread takes a fraction of a second; the
    # whole run, minutes.
    expect_lt(as.numeric(difftime(caught$at, sent[[threads]], units = "secs")), 5)
  }
  expect_named(result$small, "a")
  expect_true(is.finite(result$small))
  expect_true(result$threads_agree)
})
