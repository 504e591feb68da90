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
    scores <- (velqor_scores(X, y, na_action = "pairwise")),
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
