# Screening demo on generated data: a few columns drive y, the rest are noise.
library(Velqor)
set.seed(2026)
n <- 300
p <- 200
X <- matrix(runif(n * p, 0, 3), n, p)
y <- X[, 1] + sin(2 * X[, 2]) + rnorm(n, sd = 0.2)
scores <- .Call("C_velqor_scores", X, y, TRUE, FALSE, 0, PACKAGE = "Velqor")
top <- order(scores, decreasing = TRUE)[1:5]
print(data.frame(column = top, score = scores[top]))
