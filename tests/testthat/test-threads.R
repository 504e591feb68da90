# velqor_threads(): the count every run uses, and where it comes from.

test_that("the thread count comes from the argument, then the option, then the cores", {
  old <- options(velqor.threads = NULL)
  on.exit(options(old), add = TRUE)
  cpus <- parallelly::availableCores(methods = "system")
  cores <- min(parallelly::availableCores(), cpus)
  cases <- list(
    # option, argument, count, lines the verbose output holds
    list(NULL, NULL, cores, c("the threads argument: not given", "option velqor.threads: not set",
                              "parallelly::availableCores\\(\\): [0-9]")),
    list(1, NULL, 1L, c("option velqor.threads: 1$")),
    list(1, 2, min(2L, cpus), c("the threads argument: 2", "velqor.threads: 1 \\(the argument")),
    # The scorer's limits apply to what is asked.
    list(NULL, 1024, min(1024L, cpus), c("machine's [0-9]+ logical CPUs", "limit of 1024 threads"))
  )
  for (case in cases) {
    label <- paste(deparse1(case[[1]]), deparse1(case[[2]]))
    options(velqor.threads = case[[1]])
    expect_identical(velqor_threads(threads = case[[2]]), as.integer(case[[3]]), label = label)
    expect_identical(Velqor:::resolve_threads(case[[2]]), as.integer(case[[3]]), label = label)
    output <- capture.output(count <- velqor_threads(verbose = TRUE, threads = case[[2]]))
    expect_identical(count, as.integer(case[[3]]), label = label)
    expect_match(output[[1]], sprintf("^A run in this process uses %d thread", count))
    for (line in case[[4]]) {
      expect_true(any(grepl(line, output)), label = paste(label, line))
    }
  }
  # A bad option is named; it is not read when the argument is given.
  options(velqor.threads = 0)
  condition <- velqor_condition(velqor_threads())
  expect_identical(condition$argument, "velqor.threads")
  expect_match(conditionMessage(condition), "The option velqor.threads must be", fixed = TRUE)
  expect_identical(velqor_threads(threads = 1), 1L)
  for (bad in list(0, 1025, 1.5, "2", NA)) {
    condition <- velqor_condition(velqor_threads(threads = bad))
    expect_identical(condition$argument, "threads", info = deparse1(bad))
  }
  expect_identical(velqor_condition(velqor_threads(verbose = NA))$argument, "verbose")
})

test_that("the limits parallelly honours, as R CMD check's, change the count and are shown", {
  old <- options(velqor.threads = NULL, mc.cores = NULL)
  on.exit(options(old), add = TRUE)
  old_env <- Sys.getenv(c("_R_CHECK_LIMIT_CORES_", "MC_CORES"), unset = NA)
  on.exit(for (name in names(old_env)) {
    if (is.na(old_env[[name]])) Sys.unsetenv(name) else do.call(Sys.setenv, as.list(old_env[name]))
  }, add = TRUE)
  Sys.unsetenv("MC_CORES")
  Sys.setenv("_R_CHECK_LIMIT_CORES_" = "TRUE")
  expect_lte(velqor_threads(), 2L)
  output <- capture.output(velqor_threads(verbose = TRUE))
  expect_true(any(grepl("_R_CHECK_LIMIT_CORES_ = ", output, fixed = TRUE)))
  Sys.unsetenv("_R_CHECK_LIMIT_CORES_")
  options(mc.cores = 1)
  expect_identical(velqor_threads(), 1L)
  expect_true(any(grepl("mc.cores = 1", capture.output(velqor_threads(verbose = TRUE)),
                        fixed = TRUE)))
})

test_that("the limit of threads is the compiled scorer's", {
  limit <- .Call(Velqor:::C_velqor_max_threads)
  expect_identical(limit, 1024L)
  expect_match(
    conditionMessage(velqor_condition(velqor_scores(matrix(runif(20), 10), runif(10),
                                                    threads = limit + 1))),
    sprintf("from 1 to %d", limit), fixed = TRUE
  )
})

test_that("one planner cuts every run into blocks, by threads in the session and by workers", {
  plan_blocks <- Velqor:::plan_blocks
  sizes <- function(plan) plan$last - plan$first + 1
  cases <- list(
    # total, rows, threads, workers, block size, block sizes planned
    list(20000, 500, 2L, 1, NULL, rep(400, 50)),
    list(2000, 500, 1L, 1, NULL, rep(100, 20)),
    list(2000, 500, NULL, 3, NULL, c(rep(167, 11), 163)),
    list(2000, 500, NULL, Inf, NULL, 2000),
    list(10, 2^20, NULL, Inf, NULL, c(8, 2)),
    list(20, 500, 8L, 1, 7, c(7, 7, 6))
  )
  for (case in cases) {
    label <- deparse1(case[1:5])
    expect_identical(sizes(plan_blocks(case[[1]], case[[2]], case[[3]], case[[4]], case[[5]])),
                     case[[6]], label = label)
  }
  # The option fixes a block at its columns; a bad one is named.
  old <- options(velqor.block_size = 5)
  on.exit(options(old), add = TRUE)
  expect_identical(sizes(plan_blocks(12, 10, 1L, 1)), c(5, 5, 2))
  options(velqor.block_size = 0)
  expect_identical(velqor_condition(plan_blocks(12, 10, 1L, 1))$argument, "velqor.block_size")
})
