# Every kind of input reaches the same pipeline: one fixture given as a
# matrix, a data frame, a formula, a SummarizedExperiment, the pairs of a
# test, the recipe step and the mlr3 filter must give identical scores,
# p-values and selections, whatever the threads, the blocks or the future
# plan.

# 60 rows, 12 columns of mixed kinds: tie-free, counts, binary, Likert,
# rounded, a constant, and two that carry y (one through a U-shape).
pipeline_fixture <- function() {
  set.seed(29)
  n <- 60
  u <- runif(n)
  X <- cbind(
    smooth = u,
    ushape = (u - 0.5)^2 + rnorm(n, sd = 0.02),
    noise1 = rnorm(n),
    noise2 = rexp(n),
    counts = rpois(n, 3),
    binary = rbinom(n, 1, 0.3),
    likert = sample(1:5, n, replace = TRUE),
    rounded = round(rnorm(n), 1),
    signal_ties = round(u * 4),
    constant = rep(2, n),
    noise3 = runif(n),
    wide = rnorm(n, sd = 1e3)
  )
  y <- sin(3 * u) + rnorm(n, sd = 0.1)
  list(X = X, y = y)
}

# What each entry point gives for the fixture: list(scores, p_values,
# selected), with names in the column order of X.
pipeline_results <- function(fixture, threads, n_perm = 199, fdr = 0.2, seed = 7) {
  X <- fixture$X
  y <- fixture$y
  frame <- data.frame(X, y = y)
  of_screen <- function(screen) {
    list(scores = screen$scores, p_values = screen$p_values, selected = sort(screen$selected))
  }
  screen_args <- list(n_perm = n_perm, fdr = fdr, seed = seed, threads = threads)
  results <- list(
    matrix = of_screen(do.call(velqor_screen, c(list(X, y), screen_args))),
    data_frame = of_screen(do.call(velqor_screen, c(list(as.data.frame(X), y), screen_args))),
    column_name = of_screen(do.call(velqor_screen, c(list(frame, "y"), screen_args))),
    formula = of_screen(do.call(velqor_screen, c(list(y ~ ., data = frame), screen_args)))
  )
  # The scores on their own, and the pairs of a test: the same numbers.
  scores <- velqor_scores(X, y, threads = threads)
  attr(scores, "transform") <- NULL
  results$scores <- list(scores = scores)
  tests <- lapply(colnames(X), function(j) {
    velqor_test(X[, j], y, n_perm = n_perm, seed = seed, threads = threads)
  })
  results$test <- list(
    scores = stats::setNames(vapply(tests, function(t) unname(t$statistic), numeric(1)),
                             colnames(X)),
    p_values = stats::setNames(vapply(tests, function(t) t$p.value, numeric(1)), colnames(X))
  )
  if (requireNamespace("SummarizedExperiment", quietly = TRUE)) {
    se <- SummarizedExperiment::SummarizedExperiment(
      assays = list(values = t(X)), colData = data.frame(y = y)
    )
    results$experiment <- of_screen(do.call(velqor_screen, c(list(se, "y"), screen_args)))
  }
  if (requireNamespace("recipes", quietly = TRUE)) {
    recipe <- step_velqor_screen(recipes::recipe(y ~ ., data = frame),
                                 recipes::all_numeric_predictors(), n_perm = n_perm, fdr = fdr,
                                 seed = seed, threads = threads)
    tidied <- recipes::tidy(recipes::prep(recipe), number = 1)
    results$step <- list(
      scores = stats::setNames(tidied$score, tidied$terms),
      p_values = stats::setNames(tidied$p_value, tidied$terms),
      selected = sort(tidied$terms[tidied$kept])
    )
  }
  if (requireNamespace("mlr3filters", quietly = TRUE) &&
        requireNamespace("mlr3", quietly = TRUE)) {
    task <- mlr3::as_task_regr(frame, target = "y")
    filter <- mlr3filters::flt("velqor", threads = threads)
    filter$calculate(task)
    tested <- mlr3filters::flt("velqor", n_perm = n_perm, seed = seed, threads = threads)
    tested$calculate(task)
    results$filter <- list(scores = filter$scores[colnames(X)],
                           evidence = tested$scores[colnames(X)])
  }
  results
}

test_that("every input, thread count, block plan and future plan gives the same results", {
  skip_under_valgrind()
  fixture <- pipeline_fixture()
  old_options <- options(velqor.progress = FALSE)
  on.exit(options(old_options), add = TRUE)
  old_plan <- future::plan(future::sequential)
  on.exit(future::plan(old_plan), add = TRUE)

  reference <- suppressWarnings(pipeline_results(fixture, threads = 1))
  expected <- reference$matrix
  # The fixture shows what it is meant to: some kept, some not, tied
  # p-values from more than one source.
  expect_true(all(c("smooth", "ushape", "signal_ties") %in% expected$selected))
  expect_false("constant" %in% expected$selected)
  expect_true(length(expected$selected) < ncol(fixture$X))

  check_against <- function(results, label) {
    for (input in setdiff(names(results), "filter")) {
      for (field in names(results[[input]])) {
        expect_identical(results[[input]][[field]], expected[[field]],
                         info = paste(label, input, field))
      }
    }
    if (!is.null(results$filter)) {
      expect_identical(results$filter$scores, expected$scores, info = paste(label, "filter"))
      # -log10(p), with equal p-values ordered by score.
      expect_identical(
        results$filter$evidence,
        stats::setNames(Velqor:::pvalue_filter_scores(unname(expected$p_values),
                                                      unname(expected$scores)),
                        colnames(fixture$X)),
        info = paste(label, "filter p-values")
      )
    }
  }
  check_against(reference, "sequential, 1 thread")

  plans <- list(sequential = function() future::plan(future::sequential),
                multisession = function() future::plan(future::multisession, workers = 2))
  if (.Platform$OS.type != "windows") {
    plans$multicore <- function() future::plan(future::multicore, workers = 2)
  }
  for (plan in names(plans)) {
    plans[[plan]]()
    for (threads in c(1L, 8L)) {
      # Blocks of 5 columns: 3 blocks for 12 columns, where the reference had one.
      old_block <- options(velqor.block_size = 5)
      results <- suppressWarnings(pipeline_results(fixture, threads = threads))
      options(old_block)
      check_against(results, sprintf("%s, %d threads", plan, threads))
    }
  }
})
