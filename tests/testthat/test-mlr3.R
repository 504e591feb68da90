# The mlr3 filter: flt("velqor") gives the package's scores, and a pipeline
# trains it on the training rows of every fold.

filter_task <- function(n = 80, seed = 1, holes = FALSE) {
  set.seed(seed)
  data <- data.frame(matrix(runif(n * 8), n, 8), count = rpois(n, 3))
  data$y <- sin(6 * data$X3) + data$X7^2 + 0.1 * data$count + rnorm(n, sd = 0.2)
  if (holes) data[cbind(c(2, 9, 30), c(1, 4, 4))] <- NA
  list(data = data, task = mlr3::as_task_regr(data, target = "y", id = "filter_task"))
}

quiet_mlr3 <- function(code) {
  # mlr3 logs through lgr, which it imports; without lgr there is no mlr3.
  if (!requireNamespace("lgr", quietly = TRUE)) return(code)
  logger <- lgr::get_logger("mlr3")
  old_threshold <- logger$threshold
  logger$set_threshold("warn")
  on.exit(logger$set_threshold(old_threshold))
  code
}

test_that("flt('velqor') scores a regression task as velqor_scores() and velqor_screen() do", {
  skip_if_not_installed("mlr3filters")
  skip_under_valgrind()
  skip_if_not_installed("mlr3")
  fixture <- filter_task()
  features <- setdiff(names(fixture$data), "y")
  holed <- filter_task(holes = TRUE)
  cases <- list(
    list(fixture, list(), function(X, y) velqor_scores(X, y)),
    list(fixture, list(transform = "unit", threads = 1),
         function(X, y) velqor_scores(X, y, transform = "unit")),
    list(holed, list(na_action = "pairwise"),
         function(X, y) velqor_scores(X, y, na_action = "pairwise")),
    list(holed, list(na_action = "omit", transform = "none"),
         function(X, y) suppressMessages(velqor_scores(X, y, na_action = "omit",
                                                       transform = "none"))),
    list(fixture, list(n_perm = 199, seed = 5),
         function(X, y) -log10(velqor_screen(X, y, n_perm = 199, seed = 5)$p_values))
  )
  for (case in cases) {
    filter <- do.call(mlr3filters::flt, c(list("velqor"), case[[2]]))
    suppressMessages(filter$calculate(case[[1]]$task))
    expected <- case[[3]](case[[1]]$data[features], case[[1]]$data$y)
    label <- deparse1(case[[2]])
    expect_identical(filter$scores[features], stats::setNames(as.vector(expected), features),
                     info = label)
    # Best first, as every mlr3 filter.
    expect_identical(names(filter$scores), names(sort(expected, decreasing = TRUE)), info = label)
  }

  filter <- mlr3filters::flt("velqor")
  expect_s3_class(filter, "FilterVelqor")
  expect_identical(filter$task_types, c("regr", "classif"))
  expect_identical(filter$feature_types, c("integer", "numeric"))
  expect_identical(filter$param_set$ids(tags = "threads"), "threads")
  expect_identical(filter$properties, character())
  expect_identical(mlr3filters::flt("velqor", na_action = "omit")$properties, "missings")
})

test_that("tasks the score cannot take are refused", {
  skip_if_not_installed("mlr3filters")
  skip_under_valgrind()
  skip_if_not_installed("mlr3")
  fixture <- filter_task()
  with_factor <- fixture$data
  with_factor$group <- factor(rep(c("a", "b"), 40))
  cases <- list(
    list(filter_task(holes = TRUE)$task, "missing values"),
    list(mlr3::as_task_regr(with_factor, target = "y"), "factor")
  )
  for (case in cases) {
    expect_error(mlr3filters::flt("velqor")$calculate(case[[1]]), case[[2]])
  }
})

test_that("a resampled pipeline trains the filter on the training rows of each fold", {
  skip_if_not_installed("mlr3filters")
  skip_under_valgrind()
  skip_if_not_installed("mlr3pipelines")
  skip_if_not_installed("rpart")
  fixture <- filter_task(n = 90)
  features <- setdiff(names(fixture$data), "y")
  graph <- mlr3pipelines::`%>>%`(
    mlr3pipelines::po("filter", mlr3filters::flt("velqor"), filter.nfeat = 3),
    mlr3::lrn("regr.rpart")
  )
  learner <- mlr3::as_learner(graph)
  resampling <- mlr3::rsmp("cv", folds = 3)
  set.seed(2)
  result <- quiet_mlr3(mlr3::resample(fixture$task, learner, resampling, store_models = TRUE))
  fold_scores <- list()
  for (i in seq_len(3)) {
    training <- result$resampling$train_set(i)
    expected <- velqor_scores(fixture$data[training, features], fixture$data$y[training])
    state <- result$learners[[i]]$model$velqor
    expect_identical(state$scores[features], expected[features])
    kept <- names(sort(expected, decreasing = TRUE))[1:3]
    expect_setequal(state$features, kept)
    expect_setequal(result$learners[[i]]$model$regr.rpart$train_task$feature_names, kept)
    fold_scores[[i]] <- state$scores[features]
  }
  # Each fold chose on its own rows.
  expect_false(identical(fold_scores[[1]], fold_scores[[2]]))
  expect_true(is.finite(result$aggregate()))
})

test_that("the filter is registered whichever of Velqor and mlr3filters is loaded first", {
  skip_if_not_installed("mlr3filters")
  skip_under_valgrind()
  skip_if_not_installed("callr")
  registered <- function(order) {
    for (package in order) loadNamespace(package)
    before <- "velqor" %in% mlr3filters::mlr_filters$keys()
    unloadNamespace("Velqor")
    c(before, "velqor" %in% mlr3filters::mlr_filters$keys())
  }
  for (order in list(c("Velqor", "mlr3filters"), c("mlr3filters", "Velqor"))) {
    expect_identical(callr::r(registered, list(order), libpath = .libPaths()), c(TRUE, FALSE),
                     info = paste(order, collapse = " then "))
  }
})

test_that("with n_perm, features of equal p-values are ordered by score, none tied", {
  skip_if_not_installed("mlr3filters")
  skip_under_valgrind()
  skip_if_not_installed("mlr3")
  skip_if_not_installed("MASS")
  # Most of Boston's features are far beyond the smallest p-value the null
  # table reports, so they share it.
  boston <- MASS::Boston
  task <- mlr3::as_task_regr(boston, target = "medv")
  filter <- mlr3filters::flt("velqor", n_perm = 999, seed = 1)
  filter$calculate(task)
  features <- setdiff(names(boston), "medv")
  screen <- velqor_screen(boston[features], boston$medv, n_perm = 999, seed = 1)
  p <- screen$p_values
  expect_gt(sum(duplicated(p)), 3L)
  scores <- filter$scores
  expect_false(anyDuplicated(scores) > 0L)
  # By p-value, then by score: the screen's order among equal p-values.
  expected <- features[order(p, -screen$scores)]
  expect_identical(names(scores), expected)
  expect_true("lstat" %in% names(scores)[1:2])
  # Never below -log10(p), and never up to the next p-value's score.
  evidence <- -log10(p[names(scores)])
  expect_true(all(scores >= evidence))
  levels <- sort(unique(evidence))
  next_level <- vapply(evidence, function(e) min(c(levels[levels > e], Inf)), numeric(1))
  expect_true(all(scores < next_level))
})

test_that("the filter speaks of the target by its name", {
  skip_if_not_installed("mlr3filters")
  skip_if_not_installed("mlr3")
  data <- data.frame(a = runif(30), b = runif(30), price = 2)
  task <- mlr3::as_task_regr(data, target = "price")
  expect_warning(mlr3filters::flt("velqor")$calculate(task), "The response 'price' is constant",
                 class = "velqor_warning")
  expect_error(mlr3filters::flt("velqor", n_perm = 99, seed = 1)$calculate(task),
               "The response 'price' is constant", class = "velqor_error")
})
