# Screening demo: n = 300 observations, p = 2000 predictors, four of which
# drive y through different shapes. The predictors and y lie between 0 and
# about 3, the scale on which the score reads every one of these shapes.
library(Velqor)

set.seed(2026)
n <- 300
p <- 2000
X <- matrix(runif(n * p, 0, 3), n, p, dimnames = list(NULL, sprintf("x%04d", seq_len(p))))
truth <- c(linear = "x0017", `U-shape` = "x0256", step = "x1024", wave = "x1600")
signal <- X[, truth[["linear"]]] +
  2 * (X[, truth[["U-shape"]]] - 1.5)^2 +
  1.5 * (X[, truth[["step"]]] > 1.5) +
  sin(2 * X[, truth[["wave"]]])
y <- signal + rnorm(n, sd = 0.5)
y <- 3 * (y - min(y)) / (max(y) - min(y)) # onto [0, 3], like the predictors

cat(sprintf("Screening %d predictors on %d observations...\n", p, n))
elapsed <- system.time(screen <- velqor_screen(X, y))[["elapsed"]]
cat(sprintf("done in %.1f s\n\n", elapsed))
print(screen, n = 10)

table <- as.data.frame(screen)
found <- table[match(truth, table$predictor), c("predictor", "rank", "score", "selected")]
found <- data.frame(shape = names(truth), found, row.names = NULL)
found$score <- signif(found$score, 4)
cat("\nThe true predictors:\n")
print(found, row.names = FALSE)
cat(sprintf("\nFound %d of %d true predictors among the top %d.\n",
            sum(found$selected), length(truth), screen$d))

dir.create("build", showWarnings = FALSE)
png_file <- file.path("build", "demo-screen.png")
grDevices::png(png_file, width = 1000, height = 650, res = 120)
plot(screen, label = length(truth), main = sprintf("Velqor screen: %d predictors, n = %d", p, n))
invisible(grDevices::dev.off())
cat(sprintf("Plot written to %s\n", png_file))
