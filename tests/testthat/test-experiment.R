# A SummarizedExperiment: features in rows, samples in columns, read in
# blocks of rows; every result must be the transposed matrix's.

# Counts of `p` features on `n` samples, the fifth following age; `holes`
# plants missing values (feature, sample) in the assay.
experiment_fixture <- function(n = 30, p = 50, holes = NULL, sparse = FALSE, seed = 1) {
  set.seed(seed)
  counts <- matrix(rpois(p * n, 4), p, n, dimnames = list(sprintf("g%02d", seq_len(p)), NULL))
  age <- round(runif(n, 20, 80), 1)
  counts[5, ] <- rpois(n, (age - 50)^2 / 40)
  if (!is.null(holes)) counts[holes] <- NA
  logs <- log1p(counts)
  if (sparse) counts <- methods::as(counts, "CsparseMatrix")
  list(
    se = SummarizedExperiment::SummarizedExperiment(
      assays = list(counts = counts, logs = logs),
      colData = data.frame(age = age, group = factor(rep(c("a", "b"), length.out = n)))
    ),
    counts = as.matrix(counts), logs = logs, age = age
  )
}

without_call <- function(screen) {
  screen$call <- NULL
  screen
}

test_that("scores and screens equal those of the transposed assay, block by block", {
  skip_if_not_installed("SummarizedExperiment")
  skip_under_valgrind()
  holes <- cbind(c(3, 3, 8, 20, 20, 20, 20), c(1, 4, 9, 2, 5, 6, 7))
  cases <- list(
    list(name = "counts by name", holes = NULL, assay = "counts", args = list()),
    list(name = "second assay, unit", holes = NULL, assay = 2, args = list(transform = "unit")),
    list(name = "p-values and fdr", holes = NULL, assay = "logs",
         args = list(n_perm = 199, seed = 4, fdr = 0.2)),
    list(name = "p-values under none", holes = NULL, assay = 2,
         args = list(n_perm = 199, seed = 4, transform = "none", d = 3)),
    list(name = "omit", holes = holes, assay = 1, args = list(na_action = "omit")),
    list(name = "pairwise with p-values", holes = holes, assay = "counts",
         args = list(na_action = "pairwise", n_perm = 199, seed = 2)),
    list(name = "sparse counts", holes = NULL, assay = "counts", sparse = TRUE,
         args = list(d = 4))
  )
  # Blocks of 7 features: the 50 features take 8 blocks.
  old_options <- options(velqor.block_size = 7, velqor.progress = FALSE)
  on.exit(options(old_options))
  for (case in cases) {
    fixture <- experiment_fixture(holes = case$holes, sparse = isTRUE(case$sparse))
    matrix <- t(if (case$assay %in% list("logs", 2)) fixture$logs else fixture$counts)
    run <- function(fun, X, y, ...) {
      messages <- character()
      value <- withCallingHandlers(fun(X, y, ...), message = function(m) {
        messages <<- c(messages, conditionMessage(m))
        invokeRestart("muffleMessage")
      })
      list(value = value, messages = messages)
    }
    score_args <- case$args[intersect(names(case$args), c("na_action", "transform"))]
    expected <- do.call(run, c(list(velqor_scores, matrix, fixture$age), score_args))
    scored <- do.call(run, c(list(velqor_scores, fixture$se, "age", assay = case$assay),
                             score_args))
    expect_identical(scored, expected, info = case$name)

    expected <- do.call(run, c(list(velqor_screen, matrix, fixture$age), case$args))
    screened <- do.call(run, c(list(velqor_screen, fixture$se, fixture$age, assay = case$assay),
                               case$args))
    expect_identical(without_call(screened$value), without_call(expected$value),
                     info = case$name)
    expect_identical(screened$messages, expected$messages, info = case$name)
  }
})

test_that("the call is kept, names come from the rows, and the assay is never copied whole", {
  skip_if_not_installed("SummarizedExperiment")
  skip_under_valgrind()
  fixture <- experiment_fixture()
  screen <- velqor_screen(fixture$se, "age", d = 2)
  expect_identical(screen$call, quote(velqor_screen(fixture$se, "age", d = 2)))
  expect_identical(screen$selected[[1L]], "g05")
  expect_output(print(screen), "g05")

  # Without row names, features are V1, V2, ...; repeated names are made
  # unique, with a message that speaks of rows.
  unnamed <- fixture$se
  rownames(unnamed) <- NULL
  expect_identical(names(velqor_scores(unnamed, "age"))[1:3], c("V1", "V2", "V3"))
  repeated <- fixture$se
  rownames(repeated)[2] <- "g01"
  expect_message(scores <- velqor_scores(repeated, "age"),
                 "Row names of X are not unique; renamed 1 .*'g01' \\(row 2\\) to 'g01.1'",
                 class = "velqor_message_renamed")
  expect_identical(names(scores)[1:2], c("g01", "g01.1"))

  # No allocation anywhere near the size of the assay: it is never copied
  # or transposed whole (blocks of 100 features are a twentieth of it).
  skip_if_not(capabilities("profmem"))
  set.seed(1)
  values <- matrix(runif(2000 * 30), 2000, 30)
  large <- SummarizedExperiment::SummarizedExperiment(list(values = values),
                                                      colData = data.frame(age = runif(30)))
  profile <- tempfile()
  old_options <- options(velqor.block_size = 100)
  Rprofmem(profile, threshold = object.size(values) / 4)
  velqor_scores(large, "age", transform = "unit")
  velqor_screen(large, "age", n_perm = 99, seed = 1)
  Rprofmem(NULL)
  options(old_options)
  expect_identical(grep("^new page", readLines(profile), invert = TRUE, value = TRUE),
                   character())
})

test_that("bad experiments and settings are refused with classed errors", {
  skip_if_not_installed("SummarizedExperiment")
  skip_under_valgrind()
  fixture <- experiment_fixture(holes = cbind(7, 3))
  se <- fixture$se
  clean <- experiment_fixture()$se
  empty <- experiment_fixture(holes = cbind(7, 1:30))$se
  y_na <- fixture$age
  y_na[2] <- NA
  text <- SummarizedExperiment::SummarizedExperiment(
    list(words = matrix(letters[1:6], 2, 3, dimnames = list(c("a", "b"), NULL)))
  )
  cases <- list(
    list(quote(velqor_scores(clean)), "input", "y", "y is missing.*colData"),
    list(quote(velqor_screen(clean, "height")), "input", "y",
         "\"height\", which is not a column of colData\\(X\\) \\(its columns are 'age', 'group'\\)"),
    list(quote(velqor_scores(clean, as.character(clean$group))), "input", "y",
         "y must be a numeric vector or a factor, not a character vector.*factor\\(y\\)"),
    list(quote(velqor_scores(clean, 1:5)), "dimension", "y",
         "y has length 5 but X has 30 samples"),
    list(quote(velqor_scores(clean, "age", assay = "tpm")), "argument", "assay",
         "X holds 2 \\(\"counts\", \"logs\"\\)"),
    list(quote(velqor_scores(clean, "age", assay = 3)), "argument", "assay", "an assay of X"),
    list(quote(velqor_scores(clean, "age", assay = c(1, 2))), "argument", "assay",
         "an assay of X"),
    list(quote(velqor_scores(clean, "age", assa = 1)), "argument", "...",
         "did you mean assay"),
    list(quote(velqor_scores(text, 1:3)), "input", "X", "holds character values"),
    list(quote(velqor_scores(clean[, 1], 1)), "dimension", "X", "1 sample\\(s\\)"),
    list(quote(velqor_scores(clean[0, ], "age")), "dimension", "X", "no features"),
    list(quote(velqor_scores(clean, y_na)), "missing", "y", "y holds 1 missing"),
    list(quote(velqor_scores(se, "age")), "missing", "X",
         "Feature 'g07' of X holds 1 missing .* in assay 1"),
    list(quote(suppressMessages(velqor_scores(empty, "age", na_action = "omit"))), "dimension",
         "X", "Only 0 sample\\(s\\) left .* Feature 'g07' of X has no finite value at all: drop it, or use na_action = \"pairwise\" to score each feature on its own samples"),
    list(quote(velqor_screen(clean, rep(1, 30))), "input", "y", "y is constant"),
    list(quote(velqor_screen(clean, "age", d = 2, fdr = 0.1, n_perm = 99)), "argument", "fdr",
         "not both")
  )
  for (case in cases) {
    error <- velqor_condition(suppressWarnings(eval(case[[1]])))
    label <- deparse1(case[[1]])
    expect_s3_class(error, paste0("velqor_error_", case[[2]]))
    expect_identical(error$argument, case[[3]], info = label)
    expect_match(conditionMessage(error), case[[4]], info = label)
  }
  expect_identical(velqor_condition(velqor_scores(se, "age"))$column, "g07")
  expect_identical(
    velqor_condition(suppressMessages(velqor_scores(empty, "age", na_action = "omit")))$column,
    "g07"
  )
  # A factor column of colData is a response of classes.
  expect_identical(velqor_screen(clean, "group")$classes, c("a", "b"))
  expect_warning(scores <- velqor_scores(clean, rep(1, 30)), class = "velqor_warning_constant")
  expect_true(all(scores == 0))
})

test_that("the checks of values are those of the matrix path under every transform", {
  skip_if_not_installed("SummarizedExperiment")
  # Values near the largest double: their differences with y overflow only
  # as raw values, so "rank" and "unit" score them and "none" refuses them.
  set.seed(3)
  huge <- rbind(big = runif(20, 0.5, 1) * .Machine$double.xmax, small = runif(20))
  y <- -runif(20) * .Machine$double.xmax
  se <- SummarizedExperiment::SummarizedExperiment(assays = list(values = huge),
                                                   colData = data.frame(y = y))
  for (transform in c("rank", "unit")) {
    expect_identical(velqor_scores(se, "y", transform = transform),
                     velqor_scores(t(huge), y, transform = transform), info = transform)
  }
  expect_error(velqor_scores(t(huge), y, transform = "none"), class = "velqor_error_input")
  expect_error(velqor_scores(se, "y", transform = "none"), class = "velqor_error_input")
})

test_that("a response with missing values is refused as for a matrix, naming the samples", {
  skip_if_not_installed("SummarizedExperiment")
  fixture <- experiment_fixture()
  SummarizedExperiment::colData(fixture$se)$age[3] <- NA
  expect_error(velqor_scores(fixture$se, "age"),
               "The response 'age' holds 1 missing or non-finite value(s) (NA, NaN or Inf); remove those samples",
               fixed = TRUE, class = "velqor_error_missing")
})
