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
      # Minutes of work: the interrupt always arrives while it runs.
      X <- matrix(runif(500 * 20000), 500)
      y <- runif(500)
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

  sent <- list()
  for (k in seq_along(thread_counts)) {
    # Wait until the child has started the long call, then let it run into
    # the compiled code.
    expect_true(wait_for_line(child, sprintf("running %d", thread_counts[[k]])))
    Sys.sleep(1)
    sent[[k]] <- Sys.time()
    tools::pskill(child$get_pid(), tools::SIGINT)
  }
  child$wait(120000)
  expect_false(child$is_alive())
  result <- child$get_result()
  for (k in seq_along(thread_counts)) {
    caught <- result$caught[[k]]
    label <- sprintf("%d threads", thread_counts[[k]])
    expect_identical(caught$class, c("interrupt", "condition"), label = label)
    expect_lt(as.numeric(difftime(caught$at, sent[[k]], units = "secs")), 2, label = label)
  }
  expect_named(result$small, "a")
  expect_true(is.finite(result$small))
  expect_true(result$threads_agree)
})

# A terminal's Ctrl-C goes to the whole process group: the future workers
# get it too, drop their blocks and never answer. The run must still end at
# once, and the next run on the same plan must work.
test_that("Ctrl-C to the process group ends a run under multisession, and the plan stays usable", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if(!nzchar(Sys.which("setsid")), "no setsid to start a process group")

  script <- tempfile(fileext = ".R")
  on.exit(unlink(script), add = TRUE)
  writeLines(c(
    "library(Velqor)",
    "usable <- tryCatch({",
    "  future::plan(future::multisession, workers = 2)",
    "  future::value(future::future(TRUE))",
    "}, error = function(e) FALSE)",
    "if (!isTRUE(usable)) { cat('unusable\\n'); quit(save = 'no') }",
    "set.seed(1)",
    "X <- matrix(rnorm(300 * 12000), 300)",
    "y <- rnorm(300)",
    "expected <- velqor_scores(X[, 1:50], y)",
    "cat('pid', Sys.getpid(), '\\n')",
    "for (round in 1:3) {",
    "  cat('running', round, '\\n')",
    "  outcome <- tryCatch({ velqor_scores(X, y); 'finished' },",
    "                      interrupt = function(e) 'interrupted')",
    "  cat(sprintf('caught %d %s %.3f\\n', round, outcome, as.numeric(Sys.time())))",
    "  again <- suppressMessages(velqor_scores(X[, 1:50], y))",
    "  cat('again', round, identical(again, expected), '\\n')",
    "}"
  ), script)
  # setsid forks when its caller leads a process group, as processx's
  # children do; --wait keeps it until R ends.
  child <- processx::process$new(
    "setsid", c("--wait", file.path(R.home("bin"), "Rscript"), "--vanilla", script),
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    stdout = "|", stderr = "|"
  )
  # tools::pskill() takes no process group.
  signal_group <- function(group, signal) {
    sent <- processx::run("kill", c("-s", signal, "--", paste0("-", group)),
                          error_on_status = FALSE)
    sent$status == 0
  }
  group <- NULL
  on.exit(if (!is.null(group)) signal_group(group, "KILL"), add = TRUE)
  on.exit(if (child$is_alive()) child$kill(), add = TRUE)

  lines <- character()
  read_until <- function(pattern, seconds = 120) {
    deadline <- Sys.time() + seconds
    while (!any(grepl(pattern, lines)) && child$is_alive() && Sys.time() < deadline) {
      child$poll_io(200)
      lines <<- c(lines, child$read_output_lines())
    }
    lines <<- c(lines, child$read_output_lines())
    grep(pattern, lines, value = TRUE)
  }
  first <- read_until("^(pid|unusable)")
  if (identical(first, "unusable")) skip("future multisession workers cannot be started here")
  group <- as.integer(strsplit(first, " ")[[1]][[2]])
  for (round in 1:3) {
    expect_length(read_until(sprintf("^running %d", round)), 1L)
    # The run takes several seconds on a quiet machine (3000 columns took
    # about 2.2, as long as the last wait), so the signal lands inside it.
    Sys.sleep(1 + 0.4 * round)
    sent <- as.numeric(Sys.time())
    expect_true(signal_group(group, "INT"), label = "signal to the process group")
    caught <- read_until(sprintf("^caught %d ", round), seconds = 30)
    expect_length(caught, 1L)
    fields <- strsplit(caught, " ")[[1]]
    expect_identical(fields[[3]], "interrupted")
    # Within a second when the machine is quiet.
    expect_lt(as.numeric(fields[[4]]) - sent, 5)
    expect_identical(read_until(sprintf("^again %d ", round)), sprintf("again %d TRUE ", round))
  }
  child$wait(60000)
  expect_false(child$is_alive())
})
