# A factor response: scored as classes, through every entry point.

# Relabelled and reordered levels of a factor.
relabelled <- function(y) {
  levels <- levels(y)
  renamed <- factor(as.character(y), levels = rev(levels))
  levels(renamed) <- paste0("class_", seq_along(levels))
  renamed
}

test_that("the class score is the mean of the one-against-the-rest scores", {
  set.seed(1)
  X <- matrix(rnorm(90 * 4), 90, 4)
  y <- factor(sample(c("a", "b", "c"), 90, TRUE))
  X[, 1] <- X[, 1] + (y == "b")
  X[, 2] <- X[, 2] * ifelse(y == "c", 3, 1)
  for (transform in c("rank", "unit", "none")) {
    indicators <- vapply(levels(y), function(level) {
      velqor_scores(X, as.numeric(y == level), transform = transform)
    }, numeric(4))
    expect_equal(as.vector(velqor_scores(X, y, transform = transform)), unname(rowMeans(indicators)),
                 tolerance = 1e-14, info = transform)
  }
})

test_that("two classes score as the 0/1 response, and levels' order and labels do not matter", {
  set.seed(2)
  X <- matrix(rnorm(80 * 5), 80, 5)
  two <- factor(sample(c("case", "control"), 80, TRUE))
  X[, 1] <- X[, 1] + (two == "case")
  # Under "rank" either coding, up to rounding; "unit" and "none", which
  # tell the codings apart, average them.
  classes <- unclass(velqor_scores(X, two))
  for (level in levels(two)) {
    expect_equal(classes, unclass(velqor_scores(X, as.numeric(two == level))),
                 tolerance = 1e-15, info = level)
  }
  for (transform in c("unit", "none")) {
    codings <- vapply(levels(two), function(level) {
      velqor_scores(X, as.numeric(two == level), transform = transform)
    }, numeric(5))
    expect_equal(as.vector(velqor_scores(X, two, transform = transform)),
                 unname(rowMeans(codings)), tolerance = 1e-14, info = transform)
  }
  # The p-value of two classes is that of the 0/1 response, from the model.
  screen <- velqor_screen(X, two, n_perm = 99, seed = 3)
  numeric <- velqor_screen(X, as.numeric(two == "case"), n_perm = 99, seed = 3)
  expect_equal(screen$p_values, numeric$p_values, tolerance = 1e-12)
  expect_identical(unique(screen$p_sources), "model")

  three <- factor(sample(c("a", "b", "c"), 80, TRUE), levels = c("a", "b", "c"))
  X[, 2] <- X[, 2] + 2 * (three == "a")
  for (y in list(two, three)) {
    original <- velqor_screen(X, y, n_perm = 199, seed = 4)
    other <- velqor_screen(X, relabelled(y), n_perm = 199, seed = 4)
    expect_identical(original$scores, other$scores)
    expect_identical(original$p_values, other$p_values)
  }
})

test_that("three or more classes are permuted, under a key no numeric response shares", {
  set.seed(5)
  n <- 60
  X <- matrix(rnorm(n * 3), n, 3)
  y <- factor(rep(c("a", "b", "c"), c(10, 20, 30)))
  screen <- velqor_screen(X, y, n_perm = 99, seed = 6)
  expect_identical(unique(screen$p_sources), "permutation")
  # Few-level columns too: tables of counts are scored as a numeric y.
  genotypes <- cbind(g = sample(0:2, n, TRUE), b = rbinom(n, 1, 0.3))
  expect_identical(unname(velqor_screen(genotypes, y, n_perm = 99, seed = 6)$p_sources),
                   rep("permutation", 2))
  # A numeric y with the same tie runs, screened first in one store, must
  # not hand its permuted scores to the classes.
  store <- Velqor:::new_null_store(6)
  settings <- Velqor:::velqor_settings("screen", n_perm = 99, seed = 6,
                                       p_method = "permutation")
  runs <- as.double(unclass(y))
  numeric_source <- Velqor:::matrix_source(list(X = X, y = runs, y_name = "y"), settings, NULL)
  Velqor:::measure_source(numeric_source, settings, NULL, store = store)
  class_source <- Velqor:::matrix_source(list(X = X, y = y, y_name = "y"), settings, NULL)
  shared <- Velqor:::measure_source(class_source, settings, NULL, store = store)
  alone <- velqor_screen(X, y, n_perm = 99, seed = 6, p_method = "permutation")
  expect_identical(unname(shared$p_values), unname(alone$p_values))
  expect_length(ls(store$scores), 2L)
  # The test gives the column the screen's p-value.
  test <- velqor_test(X[, 2], y, n_perm = 99, seed = 6)
  expect_identical(test$p.value, unname(screen$p_values[[2]]))
  expect_match(test$method, "Permutation test")
})

test_that("iris and penguins: the measures that tell the species apart rank first", {
  screen <- velqor_screen(Species ~ ., data = iris, n_perm = 199, seed = 1)
  expect_setequal(screen$selected[1:2], c("Petal.Length", "Petal.Width"))
  expect_true(all(screen$p_values < 0.01))
  expect_match(paste(capture.output(print(screen)), collapse = "\n"),
               "Response: classes: setosa, versicolor, virginica", fixed = TRUE)
  expect_setequal(velqor_screen(iris[1:4], iris$Species, n_perm = 199, seed = 1,
                                fdr = 0.05)$selected, names(iris)[1:4])
  table <- as.data.frame(screen)
  expect_identical(table$predictor[1:2], screen$selected[1:2])

  skip_if_not_installed("palmerpenguins")
  penguins <- as.data.frame(palmerpenguins::penguins)
  measures <- c("bill_length_mm", "bill_depth_mm", "flipper_length_mm", "body_mass_g", "year")
  scores <- suppressMessages(velqor_scores(penguins[measures], penguins$species,
                                           na_action = "omit"))
  expect_identical(names(sort(scores, decreasing = TRUE))[[5]], "year")
  expect_true(all(scores[c("bill_length_mm", "flipper_length_mm")] > 3 * scores[["year"]]))
})

test_that("missing classes, unused and single-observation levels, and ordered factors", {
  set.seed(7)
  n <- 50
  X <- matrix(rnorm(n * 3), n, 3)
  y <- factor(sample(c("a", "b", "c"), n, TRUE), levels = c("a", "b", "c", "d"))
  expect_message(with_unused <- velqor_scores(X, y), "unused level(s), dropped: 'd'",
                 fixed = TRUE)
  expect_identical(unclass(with_unused), unclass(velqor_scores(X, droplevels(y))))
  # One observation of a class is a class.
  single <- y
  single[[1]] <- "d"
  expect_no_error(velqor_screen(X, single, n_perm = 19, seed = 1))

  # A missing class is a missing response; pairwise columns that miss a
  # class average over the classes they have.
  y_na <- droplevels(y)
  y_na[1:3] <- NA
  expect_identical(
    unclass(suppressMessages(velqor_scores(X, y_na, na_action = "omit"))),
    unclass(velqor_scores(X[-(1:3), ], droplevels(y_na[-(1:3)])))
  )
  X_na <- X
  X_na[y_na %in% "c", 1] <- NA
  pairwise <- suppressMessages(velqor_scores(X_na, y_na, na_action = "pairwise"))
  kept <- !is.na(y_na) & y_na != "c"
  expect_equal(pairwise[[1]], velqor_scores(X[kept, 1, drop = FALSE],
                                            droplevels(y_na[kept]))[[1]], tolerance = 1e-15)
  screen <- suppressMessages(velqor_screen(X_na, y_na, na_action = "pairwise", n_perm = 99,
                                           seed = 2))
  alone <- velqor_screen(X[kept, 1, drop = FALSE], as.numeric(y_na[kept] == "a"), n_perm = 99,
                         seed = 2)
  expect_identical(screen$p_sources[[1]], alone$p_sources[[1]])
  expect_identical(unname(screen$p_values[[1]]), unname(alone$p_values[[1]]))
  expect_identical(screen$p_sources[[2]], "permutation")

  # One class left is a constant response.
  expect_error(velqor_screen(X, factor(rep("a", n))), class = "velqor_error_input")
  expect_warning(suppressMessages(velqor_scores(X, factor(rep(c("a", NA), c(n - 1, 1))),
                                                na_action = "omit")),
                 "constant", class = "velqor_warning_constant")

  # An ordered factor is its level codes: an ordinal numeric response.
  ordered <- factor(sample(c("low", "mid", "high"), n, TRUE), levels = c("low", "mid", "high"),
                    ordered = TRUE)
  expect_identical(unclass(velqor_scores(X, ordered)),
                   unclass(velqor_scores(X, as.numeric(ordered))))
  expect_null(velqor_screen(X, ordered)$classes)
})

test_that("refusals for responses the score cannot take name what it takes", {
  X <- matrix(rnorm(40), 20, 2)
  cases <- list(
    list(quote(velqor_scores(X, rep(c("a", "b"), 10))), "factor(y) scores it against them"),
    list(quote(velqor_scores(X, cbind(1:20, 20:1))),
         "a numeric vector, a factor (classes) or survival times"),
    list(quote(velqor_test(factor(rep(c("a", "b"), 10)), X[, 1])),
         "Swap them, as in velqor_test(X[, 1], factor(rep(c(\"a\", \"b\"), 10)))"),
    list(quote(velqor_test(factor(rep(c("a", "b"), 10)), factor(rep(c("a", "b"), 10)))),
         "x must be a numeric vector,")
  )
  for (case in cases) {
    condition <- velqor_condition(eval(case[[1]]))
    expect_s3_class(condition, "velqor_error_input")
    expect_match(conditionMessage(condition), case[[2]], fixed = TRUE)
  }
  numbers <- factor(rep(c("1", "2", "5"), length.out = 20))
  expect_message(velqor_scores(X, numbers), "levels are numbers: it is scored as 3 classes")
})

test_that("an experiment's factor column and the formula are scored as classes", {
  skip_if_not_installed("SummarizedExperiment")
  set.seed(8)
  counts <- matrix(rnorm(6 * 45), 6, 45, dimnames = list(paste0("g", 1:6), NULL))
  group <- factor(rep(c("x", "y", "z"), 15))
  counts[1, ] <- counts[1, ] + 2 * (group == "z")
  experiment <- SummarizedExperiment::SummarizedExperiment(
    list(counts = counts), colData = data.frame(group = group)
  )
  screen <- velqor_screen(experiment, "group", n_perm = 99, seed = 1)
  expect_identical(screen$selected[[1]], "g1")
  expect_identical(screen$classes, c("x", "y", "z"))
  expect_identical(unclass(velqor_scores(experiment, "group")),
                   unclass(velqor_scores(t(counts), group)))
})

test_that("a classification recipe and an mlr3 classification task screen against classes", {
  skip_if_not_installed("recipes")
  prepped <- recipes::prep(
    step_velqor_screen(recipes::recipe(Species ~ ., data = iris),
                       recipes::all_numeric_predictors(), top_p = 2)
  )
  expect_setequal(names(recipes::bake(prepped, NULL)), c("Petal.Length", "Petal.Width",
                                                          "Species"))

  skip_if_not_installed("mlr3filters")
  skip_if_not_installed("mlr3")
  task <- mlr3::tsk("iris")
  filter <- mlr3filters::flt("velqor")
  filter$calculate(task)
  scores <- velqor_scores(iris[task$feature_names], iris$Species)
  expect_equal(filter$scores[task$feature_names], scores[task$feature_names],
               ignore_attr = TRUE)
  binary <- mlr3::tsk("sonar")
  expect_no_error(mlr3filters::flt("velqor")$calculate(binary))
})

test_that("an mlr3 classification pipeline resamples with the filter inside", {
  skip_under_valgrind()
  skip_if_not_installed("mlr3filters")
  skip_if_not_installed("mlr3pipelines")
  skip_if_not_installed("rpart")
  graph <- mlr3pipelines::`%>>%`(
    mlr3pipelines::po("filter", mlr3filters::flt("velqor"), filter.nfeat = 2),
    mlr3::lrn("classif.rpart")
  )
  learner <- mlr3::as_learner(graph)
  logger <- lgr::get_logger("mlr3")
  old_threshold <- logger$threshold
  logger$set_threshold("warn")
  on.exit(logger$set_threshold(old_threshold), add = TRUE)
  set.seed(1)
  result <- mlr3::resample(mlr3::tsk("iris"), learner, mlr3::rsmp("cv", folds = 3))
  expect_lt(result$aggregate(mlr3::msr("classif.ce")), 0.15)
})

test_that("a tidymodels classification workflow tunes top_p", {
  skip_under_valgrind()
  skip_if_not_installed("recipes")
  skip_if_not_installed("hardhat")
  skip_if_not_installed("tune")
  skip_if_not_installed("workflows")
  skip_if_not_installed("parsnip")
  skip_if_not_installed("rsample")
  skip_if_not_installed("yardstick")
  skip_if_not_installed("rpart")
  set.seed(2)
  folds <- rsample::vfold_cv(iris, v = 3, strata = Species)
  workflow <- workflows::workflow(
    step_velqor_screen(recipes::recipe(Species ~ ., data = iris),
                       recipes::all_numeric_predictors(), top_p = hardhat::tune()),
    parsnip::set_mode(parsnip::decision_tree(), "classification")
  )
  tuning <- tune::tune_grid(workflow, resamples = folds, grid = data.frame(top_p = c(1L, 3L)),
                            metrics = yardstick::metric_set(yardstick::accuracy))
  metrics <- tune::collect_metrics(tuning)
  expect_setequal(metrics$top_p, c(1L, 3L))
  expect_true(all(metrics$mean > 0.85))
})
