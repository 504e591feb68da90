parallel_fixture <- function(n = 30, p = 40, seed = 3) {
  set.seed(seed)
  X <- matrix(runif(n * p, 0, 3), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  list(X = X, y = X[, 2]^2 + cos(3 * X[, 5]) + runif(n, 0, 0.5))
}

test_that("two local workers give the same results as one process, bit for bit", {
  data <- parallel_fixture()
  expected <- .Call(C_velqor_scores, data$X, data$y, TRUE, FALSE, 0)
  screen_expected <- velqor_screen(data$X, data$y, d = 5)

  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  old_options <- options(velqor.block_size = 6, velqor.progress = FALSE)
  on.exit(options(old_options), add = TRUE)

  expect_identical(score_matrix(data$X, data$y, TRUE, FALSE, 0), expected)
  expect_identical(score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = NULL), expected)
  expect_identical(unname(velqor_scores(data$X, data$y)), expected)
  screen <- velqor_screen(data$X, data$y, d = 5)
  expect_identical(screen$scores, screen_expected$scores)
  expect_identical(screen$selected, screen_expected$selected)
})

test_that("workers receive only the columns of their block", {
  data <- parallel_fixture(n = 50, p = 1000)
  expected <- .Call(C_velqor_scores, data$X, data$y, TRUE, FALSE, 0)

  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  # X takes 400 kB, a block of 10 columns 4 kB: future refuses to send
  # anything larger than the limit to a worker.
  old_options <- options(future.globals.maxSize = 50 * 1024)
  on.exit(options(old_options), add = TRUE)
  X <- data$X
  expect_error(future::value(future::future(ncol(X))), "exceeds the maximum")

  expect_identical(score_matrix(data$X, data$y, TRUE, FALSE, 0, block_size = 10,
                                progress = FALSE), expected)
})

test_that("an interrupt under two workers stops the run and leaves the workers usable", {
  skip_on_os("windows")
  skip_if_not_installed("callr")

  child <- callr::r_bg(
    function() {
      library(Velqor)
      future::plan(future::multisession, workers = 2)
      set.seed(1)
      X <- matrix(runif(500 * 20000, 0, 3), 500)
      y <- runif(500, 0, 3)
      velqor_scores(X[, 1:4], y) # workers up and loaded
      cat("running\n")
      outcome <- tryCatch(
        {
          velqor_scores(X, y)
          "finished"
        },
        interrupt = function(condition) "interrupt"
      )
      options(velqor.block_size = 3)
      again <- velqor_scores(X[, 1:12], y)
      list(
        outcome = outcome,
        again_identical = identical(unname(again), .Call(Velqor:::C_velqor_scores, X[, 1:12],
                                                         y, TRUE, FALSE, 0)),
        workers = future::nbrOfWorkers()
      )
    },
    libpath = .libPaths(), stdout = "|", stderr = "|"
  )
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  expect_true(wait_for_line(child, "running"))
  Sys.sleep(2)

  tools::pskill(child$get_pid(), tools::SIGINT)
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_identical(result$outcome, "interrupt")
  expect_true(result$again_identical)
  expect_equal(result$workers, 2)
})

test_that("a worker whose block ends first gets the next one while a longer block runs", {
  skip_if(identical(Sys.getenv("VELQOR_UNDER_VALGRIND"), "true"),
          "compares the speed of the session with that of the workers")
  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  set.seed(4)
  y <- runif(400, 0, 3)
  long <- matrix(runif(400 * 300, 0, 3), 400)
  short <- matrix(runif(400 * 2, 0, 3), 400)
  # Each block reports its size when it ends, on its worker.
  log_file <- tempfile()
  on.exit(unlink(log_file), add = TRUE)
  step <- local(function(amount) cat(amount, "\n", file = log_file, append = TRUE),
                list2env(list(log_file = log_file), parent = globalenv()))

  scored <- score_wave(list(long, short, short), y, TRUE, FALSE, 0, step)

  expect_identical(unlist(scored),
                   .Call(C_velqor_scores, cbind(long, short, short), y, TRUE, FALSE, 0))
  # The long block takes about a hundred times as long as a short one.
  expect_identical(as.numeric(readLines(log_file)), c(2, 2, 300))
})
