# A SIGINT sent to an R process during a long run must surface as an ordinary
# interrupt condition, soon, and leave the session usable. The long runs
# happen in a child R process, which catches each interrupt, notes when, and
# finally scores again and reports. Time limits are generous, for loaded
# machines: the run stops within 0.1 s when the machine is quiet.
test_that("SIGINT stops a run on any number of threads within moments and the session stays usable", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  thread_counts <- c(1, 2, 64, 200)

  child <- callr::r_bg(
    function(thread_counts) {
      library(Velqor)
      set.seed(1)
      # Minutes of work on one thread, and seconds on many (tree sweeps,
      # above the size scored from a table of balls): the interrupt always
      # arrives while it runs.
      X <- matrix(runif(700 * 20000), 700)
      y <- runif(700)
      caught <- list()
      for (threads in thread_counts) {
        cat(sprintf("running %d\n", threads))
        caught[[length(caught) + 1L]] <- tryCatch(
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
    args = list(thread_counts = thread_counts), libpath = .libPaths(), stdout = "|",
    stderr = "|"
  )
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  sent <- interrupt_each_run(child, thread_counts)
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_interrupted_soon(result$caught, sent, thread_counts)
  expect_named(result$small, "a")
  expect_true(is.finite(result$small))
  expect_true(result$threads_agree)
})

# A terminal's Ctrl-C goes to the whole process group: the future workers
# get it too, at whatever they are doing. One interrupted while it scores
# drops its block; one interrupted while it receives a block, or while it
# runs a call that launching a future waits on, never answers or loses its
# place in the messages. The run must still end at once, as interrupted,
# and the next run on the same plan must work. Each round sends the signal
# to the group at another moment: some milliseconds after the session
# starts to launch block k (inside the exchanges of the launch on most
# machines), or later, while the workers score. The child signals its own
# group (kill 0 from a shell it starts), so the moment is set by the run
# itself, not by how fast the machine is.
test_that("Ctrl-C to the process group ends a run under multisession at any moment, and the plan stays usable", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if(!nzchar(Sys.which("setsid")), "no setsid to start a process group")

  # Block launched, then seconds to wait before the signal. The first round
  # runs on the workers the plan started before any interrupt, at a moment
  # that left them unusable, or the session waiting for ever, most times
  # before the exchanges were handled as they are now.
  moments <- data.frame(block = c(4, 3, 1, 1, 3, 4, 5, 2),
                        delay = c(0.02, 0.01, 0, 0.03, 0.03, 0.008, 0.1, 0.6))
  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(Velqor)",
    "usable <- tryCatch({",
    "  future::plan(future::multisession, workers = 2)",
    "  future::value(future::future(TRUE))",
    "}, error = function(e) FALSE)",
    "if (!isTRUE(usable)) { cat('unusable\\n'); quit(save = 'no') }",
    "moments <- read.csv(commandArgs(TRUE)[[1]])",
    "set.seed(1)",
    "X <- matrix(rnorm(300 * 12000), 300)",
    "y <- rnorm(300)",
    "expected <- velqor_scores(X[, 1:50], y)",
    "launches <- 0",
    "signal_at <- NULL",
    "trace('block_future', where = asNamespace('Velqor'), print = FALSE, tracer = quote({",
    "  launches <<- launches + 1",
    "  if (isTRUE(launches == signal_at$block)) {",
    "    system(sprintf(\"sh -c 'sleep %s; kill -s INT 0'\", signal_at$delay), wait = FALSE)",
    "  }",
    "}))",
    "for (round in seq_len(nrow(moments))) {",
    "  launches <- 0",
    "  signal_at <- moments[round, ]",
    "  started <- Sys.time()",
    "  outcome <- tryCatch({ velqor_scores(X, y); 'finished' },",
    "                      interrupt = function(e) 'interrupted')",
    "  took <- as.numeric(difftime(Sys.time(), started, units = 'secs'))",
    "  signal_at <- NULL",
    "  again <- tryCatch(identical(suppressMessages(velqor_scores(X[, 1:50], y)), expected),",
    "                    error = function(e) conditionMessage(e))",
    "  cat(sprintf('round %d %s %.3f %s\\n', round, outcome, took, again))",
    "}",
    "cat('done\\n')"
  ), script)
  moments_file <- tempfile(fileext = ".csv")
  on.exit(unlink(moments_file), add = TRUE)
  utils::write.csv(moments, moments_file, row.names = FALSE)
  # setsid forks when its caller leads a process group, as processx's
  # children do; --wait keeps it until R ends.
  child <- processx::process$new(
    "setsid",
    c("--wait", file.path(R.home("bin"), "Rscript"), "--vanilla", script, moments_file),
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    stdout = "|", stderr = "|", cleanup_tree = TRUE
  )
  on.exit(if (child$is_alive()) child$kill_tree(), add = TRUE)

  lines <- character()
  deadline <- Sys.time() + 300
  while (!any(lines %in% c("done", "unusable")) && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(500)
    lines <- c(lines, child$read_output_lines())
  }
  lines <- c(lines, child$read_output_lines())
  if ("unusable" %in% lines) skip("future multisession workers cannot be started here")
  # What the child said, to read when a round fails.
  said <- paste(c(lines, if (!child$is_alive()) child$read_all_error_lines()), collapse = "\n")
  rounds <- grep("^round ", lines, value = TRUE)
  expect_length(rounds, nrow(moments))
  for (line in rounds) {
    fields <- strsplit(line, " ", fixed = TRUE)[[1]]
    moment <- moments[as.integer(fields[[2]]), ]
    label <- sprintf("signal %g s into the launch of block %d", moment$delay, moment$block)
    expect_identical(fields[[3]], "interrupted", label = label, info = said)
    # The run ends within moments of the signal (well under a second when
    # the machine is quiet), however far it had come.
    expect_lt(as.numeric(fields[[4]]), 20, label = label)
    expect_identical(fields[[5]], "TRUE", label = label, info = said)
  }
  expect_true("done" %in% lines, info = said)
})

test_that("SIGINT stops the tables of counts on one or more threads, and the session stays usable", {
  skip_on_os("windows")
  skip_if_not_installed("callr")
  thread_counts <- c(1, 2)
  child <- callr::r_bg(
    function(thread_counts) {
      library(Velqor)
      set.seed(3)
      n <- 1000
      # Far in the tail of a 7 x 4 table: seconds of tables per column.
      y <- sample.int(4, n, TRUE)
      X <- vapply(1:4, function(j) replace(sample.int(7, n, TRUE), y == 4, 7), numeric(n))
      caught <- list()
      for (threads in thread_counts) {
        cat(sprintf("running %d\n", threads))
        caught[[length(caught) + 1L]] <- tryCatch(
          {
            velqor_screen(X, y, n_perm = 99, seed = 1, threads = threads)
            list(class = "finished")
          },
          interrupt = function(condition) list(class = class(condition), at = Sys.time())
        )
      }
      small <- velqor_test(rbinom(60, 1, 0.5), rbinom(60, 2, 0.3), seed = 2)
      list(caught = caught, source = small$p_source, p = small$p.value)
    },
    args = list(thread_counts = thread_counts), libpath = .libPaths(), stdout = "|",
    stderr = "|"
  )
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)
  sent <- interrupt_each_run(child, thread_counts)
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()
  expect_interrupted_soon(result$caught, sent, thread_counts)
  expect_identical(result$source, "count table")
  expect_true(result$p > 0 && result$p <= 1)
})
