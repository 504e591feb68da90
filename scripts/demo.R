# Screening demo: n = 300 observations, p = 2000 predictors in natural units
# (percentages, prices, counts, temperatures), four of which drive y through
# different shapes. Nothing is rescaled: the default transform ("rank") scores
# the order of the values, whatever their units.
library(Velqor)

set.seed(2026)
n <- 300
p <- 2000
kind <- rep(c("percent", "price", "count", "temperature"), length.out = p)
X <- matrix(0, n, p, dimnames = list(NULL, sprintf("%s_%04d", kind, seq_len(p))))
for (k in unique(kind)) {
  columns <- which(kind == k)
  draws <- n * length(columns)
  X[, columns] <- switch(k,
    percent = runif(draws, 0, 100),
    price = round(rlnorm(draws, log(250), 0.8), 2),
    count = rpois(draws, 12),
    temperature = rnorm(draws, 15, 8)
  )
}
truth <- c(linear = "percent_0017", `U-shape` = "temperature_0256",
           step = "price_1022", wave = "percent_1601")
y <- 120 + 0.6 * X[, truth[["linear"]]] +
  0.4 * (X[, truth[["U-shape"]]] - 15)^2 +
  40 * (X[, truth[["step"]]] > 300) +
  40 * sin(2 * pi * X[, truth[["wave"]]] / 50) +
  rnorm(n, sd = 10)

threads <- velqor_threads()
cat(sprintf("Screening %d predictors on %d observations (%d thread%s)...\n", p, n, threads,
            if (threads == 1) "" else "s"))
elapsed <- system.time(screen <- velqor_screen(X, y))[["elapsed"]]
cat(sprintf("done in %.1f s\n\n", elapsed))
print(screen, n = 10)

# A test of each of the five best. (A screen with n_perm gives every column
# the p-value its test gives it; see ?velqor_screen.)
top <- head(screen$selected, 5)
p_values <- vapply(top, function(name) {
  velqor_test(X[, name], y, n_perm = 999, seed = 1)$p.value
}, numeric(1))
cat("\np-values of the five best (from the shipped null where it applies, else at most 999 permutations):\n")
print(signif(p_values, 3))

table <- as.data.frame(screen)
found <- table[match(truth, table$predictor), c("predictor", "rank", "score", "selected")]
found <- data.frame(shape = names(truth), found, row.names = NULL)
found$score <- signif(found$score, 4)
cat("\nThe true predictors:\n")
print(found, row.names = FALSE)
cat(sprintf("\nFound %d of %d true predictors among the top %d.\n",
            sum(found$selected), length(truth), screen$d))

# The raw values read as angles (transform = "none", the default of earlier
# versions): the units decide the ranking.
raw <- velqor_screen(X, y, transform = "none")
raw_rank <- match(truth, names(raw$scores)[raw$ranking])
cat(sprintf("On the raw values (transform = \"none\") the true predictors rank %s.\n",
            paste(raw_rank, collapse = ", ")))

dir.create("build", showWarnings = FALSE)
png_file <- file.path("build", "demo-screen.png")
grDevices::png(png_file, width = 1000, height = 650, res = 120)
plot(screen, label = length(truth), main = sprintf("Velqor screen: %d predictors, n = %d", p, n))
invisible(grDevices::dev.off())
cat(sprintf("Plot written to %s\n", png_file))
