# An interrupt under a future plan must stop the plan's workers for real
# (a worker asked to stop only reads the request once it has scored its
# block, and a forked one is never asked), but must leave a cluster the user
# made running, and say so. A child session interrupts itself once per plan,
# a second into a run whose blocks take seconds each, and reports which of
# the workers that held blocks still run, what it was told, and whether the
# next call gives the scores of a run never interrupted.
test_that("an interrupt under a plan kills the plan's workers, spares the user's cluster, and the next call works", {
  # Not on CRAN: R CMD check there runs without NOT_CRAN (a plain
  # skip_on_cran() would skip it in the package's own test runs too).
  skip_if(nzchar(Sys.getenv("_R_CHECK_PACKAGE_NAME_")) && !identical(Sys.getenv("NOT_CRAN"), "true"),
          "On CRAN")
  skip_on_os("windows")
  skip_if_not_installed("callr")
  skip_if_not_installed("processx")
  skip_if_not(file.exists(file.path("/proc", Sys.getpid(), "stat")), "no /proc to see processes in")

  result <- callr::r(
    function() {
      library(Velqor)
      options(velqor.progress = FALSE, velqor.block_size = 2000)
      # Running, and not a zombie waiting to be reaped.
      runs <- function(pid) {
        status <- file.path("/proc", pid, "status")
        if (!file.exists(status)) return(FALSE)
        state <- grep("^State:", readLines(status, warn = FALSE), value = TRUE)
        length(state) == 1L && !grepl("^State:\\s*Z", state)
      }
      # The session's forked children that still run.
      forked <- function() {
        stats <- Sys.glob("/proc/[0-9]*/stat")
        pids <- as.integer(basename(dirname(stats)))
        ppids <- vapply(stats, function(s) {
          fields <- tryCatch(readLines(s, warn = FALSE), error = function(e) "")
          as.integer(strsplit(sub("^.*\\) ", "", fields[1]), " ")[[1]][2])
        }, integer(1))
        pids <- pids[!is.na(ppids) & ppids == Sys.getpid()]
        pids[vapply(pids, runs, logical(1))]
      }
      # Workers of a cluster plan: two futures that each keep a worker a
      # moment, so that both answer.
      worker_pids <- function() {
        busy <- lapply(1:2, function(i) future::future({
          Sys.sleep(0.5)
          Sys.getpid()
        }))
        unlist(future::value(busy))
      }
      set.seed(1)
      # Above the size at which two tie-free columns score from a table of
      # balls, so that a block of 2,000 columns takes seconds.
      X <- matrix(runif(700 * 8000), 700)
      y <- runif(700)
      small <- velqor_scores(X[, 1:30], y)
      interrupted <- function() {
        told <- character()
        signaller <- processx::process$new(
          "sh", c("-c", sprintf("sleep 1; kill -INT %d", Sys.getpid()))
        )
        outcome <- withCallingHandlers(
          tryCatch({
            # One thread a worker, so that the blocks take seconds on a
            # machine of any size (a cluster of the user's gets no limit).
            velqor_scores(X, y, threads = 1)
            "finished"
          }, interrupt = function(condition) "interrupted"),
          velqor_message_workers_stopped = function(m) {
            told <<- c(told, conditionMessage(m))
            invokeRestart("muffleMessage")
          }
        )
        # With a timeout: forked workers can keep processx from seeing its
        # child end.
        signaller$wait(5000)
        list(outcome = outcome, told = paste(told, collapse = " "))
      }
      own <- parallelly::makeClusterPSOCK(2, rscript_libs = .libPaths())
      on.exit(parallel::stopCluster(own), add = TRUE)
      plans <- list(
        multisession = function() future::plan(future::multisession, workers = 2),
        user_cluster = function() future::plan(future::cluster, workers = own),
        multicore = function() future::plan(future::multicore, workers = 2)
      )
      if (!future::supportsMulticore()) plans$multicore <- NULL
      lapply(plans, function(set_plan) {
        set_plan()
        on.exit(future::plan(future::sequential))
        before <- if (inherits(future::plan("next"), "multicore")) integer() else worker_pids()
        run <- interrupted()
        # Forked processes are reaped, or killed, right away; worker
        # processes die within the second the session gives them.
        Sys.sleep(1)
        left <- c(before[vapply(before, runs, logical(1))], forked())
        again <- identical(suppressMessages(velqor_scores(X[, 1:30], y)), small)
        c(run, list(workers = length(before), left = length(left), again = again))
      })
    },
    libpath = .libPaths()
  )

  for (plan in names(result)) {
    got <- result[[plan]]
    label <- sprintf("under %s", plan)
    expect_identical(got$outcome, "interrupted", label = label)
    expect_true(got$again, label = label)
  }
  expect_identical(result$multisession$left, 0L)
  expect_match(result$multisession$told, "the plan's workers were stopped (2 processes killed), and new ones were started",
               fixed = TRUE)
  expect_identical(result$user_cluster$left, result$user_cluster$workers)
  expect_match(result$user_cluster$told, "your cluster's workers were left running", fixed = TRUE)
  if (!is.null(result$multicore)) {
    expect_identical(result$multicore$left, 0L)
    expect_match(result$multicore$told, "the plan's workers were stopped (2 processes killed)",
                 fixed = TRUE)
  }
})
