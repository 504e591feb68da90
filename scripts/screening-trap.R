# Screening before cross-validation against screening inside it, on pure
# noise, over several data sets: the figures quoted in the vignette's section
# on the trap. Each data set: n = 100, p = 5000, y unrelated to X; lm() on the
# 10 best-scoring predictors, 10 folds. Run with R_LIBS pointing at an
# installed Velqor: Rscript scripts/screening-trap.R
library(Velqor)
options(velqor.progress = FALSE)

one_data_set <- function(seed, n = 100, p = 5000, d = 10, v = 10) {
  set.seed(seed)
  X <- matrix(rnorm(n * p), n, p, dimnames = list(NULL, paste0("X", seq_len(p))))
  y <- rnorm(n)
  fold <- sample(rep(seq_len(v), length.out = n))
  fold_error <- function(training, columns) {
    model <- lm(y ~ ., data = data.frame(X[training, columns, drop = FALSE], y = y[training]))
    held_out <- data.frame(X[!training, columns, drop = FALSE])
    mean((y[!training] - predict(model, held_out))^2)
  }
  survivors <- velqor_screen(X, y, d = d)$selected
  first <- mean(vapply(seq_len(v), function(k) fold_error(fold != k, survivors), numeric(1)))
  inside <- mean(vapply(seq_len(v), function(k) {
    training <- fold != k
    fold_error(training, velqor_screen(X[training, ], y[training], d = d)$selected)
  }, numeric(1)))
  c(screened_first = first, screened_in_folds = inside, variance = var(y))
}

results <- t(vapply(1:12, one_data_set, numeric(3)))
print(round(results, 3))
cat("\nMeans over", nrow(results), "data sets:\n")
print(round(colMeans(results), 2))
