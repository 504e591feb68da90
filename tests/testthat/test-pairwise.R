pairwise_fixture <- function() {
  set.seed(14)
  n <- 50
  X <- matrix(runif(n * 6), n, 6, dimnames = list(NULL, paste0("x", 1:6)))
  y <- X[, 1] + X[, 4] + rnorm(n, sd = 0.2)
  X[c(3, 8, 20), 1] <- NA
  X[c(3, 8, 20), 2] <- NaN # the same rows as x1
  X[c(5, 41), 4] <- Inf
  X[c(6, 7), 5] <- NA # as many rows as x4, other ones
  X[-(1:2), 6] <- NA # two rows left: too few
  y[c(10, 11)] <- NA
  list(X = X, y = y)
}

test_that("pairwise scores each column on the rows where it and y are finite", {
  data <- pairwise_fixture()
  X <- data$X
  y <- data$y
  expect_message(
    expect_message(
      scores <- velqor_scores(X, y, na_action = "pairwise"),
      "Dropped 2 of 50 observations where y is missing"
    ),
    "1 column had fewer than 3 rows", class = "velqor_message_too_few"
  )
  for (j in 1:5) {
    ok <- is.finite(X[, j]) & is.finite(y)
    expect_identical(scores[[j]], as.vector(velqor_scores(X[ok, j, drop = FALSE], y[ok])),
                     info = colnames(X)[j])
    expect_identical(attr(scores, "n_obs")[[j]], sum(ok))
  }
  expect_true(is.na(scores[["x6"]]))
  # Without missing values in X, pairwise is the same as omit.
  complete <- cbind(a = X[, 3], b = rev(X[, 3]))
  expect_identical(
    suppressMessages((velqor_scores(complete, y, na_action = "pairwise")))[1:2],
    suppressMessages(velqor_scores(complete, y, na_action = "omit"))[1:2]
  )
})

test_that("a pairwise screen reports rows per column, ranks NA last and tests on each column's rows", {
  data <- pairwise_fixture()
  X <- data$X
  y <- data$y
  screen <- suppressMessages((
    velqor_screen(X, y, na_action = "pairwise", n_perm = 199, seed = 8, d = 3)
  ))
  table <- as.data.frame(screen)
  expect_identical(table$predictor[6], "x6")
  expect_true(is.na(table$score[6]) && is.na(table$p_value[6]))
  expect_identical(table$n_obs[match(c("x1", "x3", "x4", "x6"), table$predictor)],
                   c(45L, 48L, 46L, 2L))
  expect_setequal(screen$selected[1:2], c("x1", "x4"))
  for (j in 1:5) {
    ok <- is.finite(X[, j]) & is.finite(y)
    test <- velqor_test(X[ok, j], y[ok], n_perm = 199, seed = 8)
    expect_identical(screen$p_values[[j]], test$p.value, info = colnames(X)[j])
  }
  expect_identical(screen$q_values, stats::p.adjust(screen$p_values, method = "BH"))
  printed <- capture.output(print(screen))
  expect_true(any(grepl("n_obs", printed)))
  pdf(NULL)
  expect_no_error(plot(screen))
  dev.off()
})

test_that("pairwise always reports rows per column, also when only y or nothing is missing", {
  set.seed(15)
  X <- matrix(runif(30 * 3), 30, 3, dimnames = list(NULL, c("a", "b", "c")))
  y <- runif(30)
  x_gaps <- X
  x_gaps[c(4, 9), "b"] <- NA
  y_gaps <- y
  y_gaps[c(2, 20, 21)] <- NaN
  cases <- list(
    list("nothing missing", X, y, c(a = 30L, b = 30L, c = 30L)),
    list("only y", X, y_gaps, c(a = 27L, b = 27L, c = 27L)),
    list("only X", x_gaps, y, c(a = 30L, b = 28L, c = 30L)),
    list("both", x_gaps, y_gaps, c(a = 27L, b = 25L, c = 27L))
  )
  for (case in cases) {
    scores <- suppressMessages(velqor_scores(case[[2]], case[[3]], na_action = "pairwise"))
    expect_identical(attr(scores, "n_obs"), case[[4]], info = case[[1]])
  }
})

test_that("scattered missing values: every thread count and block size gives each column's own score", {
  set.seed(16)
  n <- 40
  p <- 70
  X <- matrix(runif(n * p, 0, 3), n, p)
  y <- X[, 5] + runif(n)
  X[sample(length(X), 0.03 * length(X))] <- NA
  y[7] <- NA
  old <- options(velqor.progress = FALSE)
  on.exit(options(old))
  for (transform in c("rank", "unit", "none")) {
    settings <- list(normalize = TRUE, absolute_kappa = FALSE, ridge = 0, transform = transform)
    expected <- vapply(seq_len(p), function(j) {
      ok <- is.finite(X[, j]) & is.finite(y)
      .Call(C_velqor_scores_ext, X[ok, j, drop = FALSE], y[ok], TRUE, FALSE, 0,
            transform_codes[[transform]], 1L)
    }, numeric(1))
    for (threads in 1:3) for (block_size in list(NULL, 1, 9)) {
      label <- sprintf("%s, %d threads, block size %s", transform, threads, format(block_size))
      blocks <- numeric()
      scores <- runner_scores(X, y, with_threads(settings, threads), block_size,
                              step = if (!is.null(block_size)) function(amount) {
                                blocks <<- c(blocks, amount)
                              }, rows = which(is.finite(y)), pairwise = TRUE)
      expect_identical(as.vector(scores), expected, label = label)
      expect_identical(attr(scores, "rows_used"),
                       as.integer(colSums(is.finite(X) & is.finite(y))), label = label)
      if (!is.null(block_size)) expect_equal(sum(blocks), p, label = label)
    }
  }
})
