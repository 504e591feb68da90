# The README's figure (man/figures/README-screen.png): the screen of the
# README's tour, on the default transform. Run from the package root:
#   R_LIBS=build/lib Rscript scripts/readme-figure.R
library(Velqor)
options(velqor.progress = FALSE)

set.seed(2026)
n <- 300; p <- 2000
kind <- rep(c("percent", "price", "count", "temperature"), length.out = p)
X <- matrix(0, n, p, dimnames = list(NULL, sprintf("%s_%04d", kind, seq_len(p))))
for (k in unique(kind)) {
  columns <- which(kind == k)
  draws <- n * length(columns)
  X[, columns] <- switch(k,
    percent = runif(draws, 0, 100), price = round(rlnorm(draws, log(250), 0.8), 2),
    count = rpois(draws, 12), temperature = rnorm(draws, 15, 8))
}
y <- 120 + 0.6 * X[, "percent_0017"] + 0.4 * (X[, "temperature_0256"] - 15)^2 +
  40 * (X[, "price_1022"] > 300) + 40 * sin(2 * pi * X[, "percent_1601"] / 50) +
  rnorm(n, sd = 10)

screen <- velqor_screen(X, y)
grDevices::png("man/figures/README-screen.png", width = 700, height = 420, res = 90)
plot(screen, label = 0)
top <- head(as.data.frame(screen), 5)
graphics::text(top$rank, top$score, labels = top$predictor, pos = 4, cex = 0.75, offset = 0.4)
invisible(grDevices::dev.off())
truth <- c("percent_0017", "temperature_0256", "price_1022", "percent_1601")
cat("Ranks of the true predictors:", match(truth, names(screen$scores)[screen$ranking]), "\n")
raw <- velqor_screen(X, y, transform = "none")
cat("On raw values:", match(truth, names(raw$scores)[raw$ranking]), "\n")
