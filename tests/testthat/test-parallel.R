parallel_fixture <- function(n = 30, p = 40, seed = 3) {
  set.seed(seed)
  X <- matrix(runif(n * p, 0, 3), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
  list(X = X, y = X[, 2]^2 + cos(3 * X[, 5]) + runif(n, 0, 0.5))
}

one_call <- function(X, y, settings) {
  .Call(C_velqor_scores_ext, X, y, settings$normalize, settings$absolute_kappa, settings$ridge,
        transform_codes[[settings$transform]], 1L)
}

# Starting workers takes seconds, so one plan serves every check of the
# block runner.
test_that("two local workers give the scores of one process, and receive only their blocks", {
  data <- parallel_fixture()
  settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = "rank")
  expected <- one_call(data$X, data$y, settings)
  screen_expected <- velqor_screen(data$X, data$y, d = 5)
  rows <- 4:30
  columns <- c(33L, 2L, 5L, 5L, 40L, 12L)
  gaps <- data$X
  gaps[c(3, 50, 77, 200, 201, 650)] <- NA
  pairwise_expected <- column_scores(gaps, data$y, with_threads(settings, 1L), rows = rows, progress = FALSE,
                                    pairwise = TRUE)

  old_plan <- future::plan(future::multisession, workers = 2)
  on.exit(future::plan(old_plan), add = TRUE)
  old_options <- options(velqor.progress = FALSE)
  on.exit(options(old_options), add = TRUE)

  # Workers see one core each, so a NULL thread count gives one thread there.
  expect_identical(future::value(future::future(Velqor::velqor_threads())), 1L)

  for (threads in list(NULL, 2L)) for (block_size in list(NULL, 1, 3)) {
    label <- sprintf("%s threads, block size %s", format(threads), format(block_size))
    options(velqor.block_size = block_size)
    expect_identical(column_scores(data$X, data$y, with_threads(settings, threads)), expected, label = label)
    expect_identical(
      column_scores(data$X, data$y, with_threads(settings, threads), rows = rows, columns = columns),
      one_call(data$X[rows, columns], data$y[rows], settings), label = label
    )
    expect_identical(column_scores(gaps, data$y, with_threads(settings, threads), rows = rows,
                                   pairwise = TRUE),
                     pairwise_expected, label = label)
  }
  options(velqor.block_size = 7)
  blocks_seen <- numeric()
  expect_identical(runner_scores(data$X, data$y, settings, block_size = 7,
                                 step = function(amount) blocks_seen <<- c(blocks_seen, amount)),
                   expected)
  expect_identical(sort(blocks_seen), c(5, 7, 7, 7, 7, 7))
  expect_identical(as.vector(velqor_scores(data$X, data$y)), expected)
  screen <- velqor_screen(data$X, data$y, d = 5)
  expect_identical(screen$scores, screen_expected$scores)
  expect_identical(screen$selected, screen_expected$selected)

  # A worker whose block ends first gets the next one while a long block
  # runs on the other (a block's size reaches step() as it comes back).
  if (!identical(Sys.getenv("VELQOR_UNDER_VALGRIND"), "true")) {
    set.seed(4)
    # The long block takes about two seconds, far more than the two short
    # ones with their round trips, so a loaded machine keeps the order.
    uneven <- list(X = matrix(runif(700 * 404, 0, 3), 700), y = runif(700, 0, 3))
    blocks_seen <- numeric()
    scores <- future_scores(uneven$X, uneven$y, settings, 1L,
                               list(first = c(1, 401, 403), last = c(400, 402, 404)),
                               function(amount) blocks_seen <<- c(blocks_seen, amount),
                               NULL, NULL, 2)
    expect_identical(scores, one_call(uneven$X, uneven$y, settings))
    expect_identical(blocks_seen, c(2, 2, 400))
  }

  # X takes 400 kB, a block of 10 columns 4 kB: future refuses to send
  # anything larger than the limit to a worker.
  wide <- parallel_fixture(n = 50, p = 1000)
  options(future.globals.maxSize = 50 * 1024)
  X <- wide$X
  expect_error(future::value(future::future(ncol(X))), "exceeds the maximum")
  expect_identical(column_scores(wide$X, wide$y, settings, block_size = 10),
                   one_call(wide$X, wide$y, settings))
})

test_that("an interrupt under two workers stops the run and leaves the workers usable", {
  skip_on_os("windows")
  skip_if_not_installed("callr")

  child <- callr::r_bg(
    function() {
      library(Velqor)
      future::plan(future::multisession, workers = 2)
      set.seed(1)
      X <- matrix(runif(500 * 4000, 0, 3), 500)
      y <- runif(500, 0, 3)
      options(velqor.block_size = 100)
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
      workers <- future::nbrOfWorkers()
      future::plan(future::sequential)
      list(
        outcome = outcome, workers = workers,
        again_identical = identical(again, velqor_scores(X[, 1:12], y))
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

test_that("a worker that dies during a run gives a classed error, and the next run works", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("processx")

  result <- callr::r(
    function() {
      library(Velqor)
      future::plan(future::multisession, workers = 2)
      worker_pid <- function() future::future({
        Sys.sleep(0.5)
        Sys.getpid()
      })
      pids <- unlist(future::value(list(worker_pid(), worker_pid())))
      set.seed(1)
      # Blocks that take seconds (tree sweeps, above the size scored from
      # a table of balls), so that the kill comes mid-run.
      X <- matrix(runif(700 * 3000), 700)
      y <- runif(700)
      killer <- processx::process$new("sh", c("-c", sprintf("sleep 1; kill -KILL %d", pids[[1]])))
      failed <- tryCatch(velqor_scores(X, y), velqor_error_worker = function(e) e)
      again <- velqor_scores(X[, 1:20], y)
      future::plan(future::sequential)
      list(failed = class(failed), message = conditionMessage(failed),
           again = identical(again, velqor_scores(X[, 1:20], y)))
    },
    libpath = .libPaths()
  )
  expect_identical(result$failed, c("velqor_error_worker", "velqor_error", "error", "condition"))
  expect_match(result$message, "plan's workers were stopped", fixed = TRUE)
  expect_true(result$again)
})
