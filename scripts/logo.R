# The package's logo (man/figures/logo.png), shown by the web site beside each
# page title, and the site's favicons (pkgdown/favicon/), made here rather
# than by pkgdown, which would send the logo to a web service: a hexagon
# holding a screen's ranked scores, a few predictors standing out above a
# long flat tail. Run from the package root:
#   Rscript scripts/logo.R
draw_logo <- function(file, width, text = TRUE, square = FALSE) {
  height <- if (square) width else round(width * 278 / 240)
  grDevices::png(file, width = width, height = height, bg = "transparent",
                 res = 96 * width / 240)
  on.exit(grDevices::dev.off())
  graphics::par(mar = c(0, 0, 0, 0))
  graphics::plot.new()
  graphics::plot.window(xlim = c(-1, 1), ylim = c(-1, 1) * height / width, asp = 1)
  corners <- seq(90, 390, by = 60) * pi / 180
  radius <- 0.98 * (if (square) 1 else height / width)
  graphics::polygon(radius * cos(corners), radius * sin(corners), col = "#1d3557",
                    border = "#457b9d", lwd = 6 * width / 240)
  # Ranked scores: four strong, then noise decaying slowly. Small icons show
  # fewer, wider bars and no name.
  tail <- if (text) 22 else 4
  scores <- c(0.95, 0.8, 0.72, 0.6, 0.22 * exp(-seq(0, 3, length.out = tail) / 2.5))
  bottom <- if (text) -0.42 else -0.5
  left <- seq(-0.62, 0.62, length.out = length(scores) + 1)
  graphics::rect(left[-length(left)], bottom, left[-1] - 0.012,
                 bottom + (if (text) 0.75 else 1.1) * scores,
                 col = c(rep("#e9c46a", 4), rep("#a8dadc", length(scores) - 4)), border = NA)
  if (text) graphics::text(0, 0.62, "Velqor", col = "#f1faee", font = 2, cex = 2.2)
}

draw_logo("man/figures/logo.png", 240)

dir.create("pkgdown/favicon", showWarnings = FALSE, recursive = TRUE)
icons <- c("favicon-16x16.png" = 16, "favicon-32x32.png" = 32, "apple-touch-icon.png" = 180,
           "apple-touch-icon-120x120.png" = 120, "apple-touch-icon-76x76.png" = 76,
           "apple-touch-icon-60x60.png" = 60)
for (name in names(icons)) {
  draw_logo(file.path("pkgdown/favicon", name), icons[[name]], text = FALSE,
            square = TRUE)
}
# favicon.ico: the 32-pixel PNG in an icon file's header and directory.
png_bytes <- readBin("pkgdown/favicon/favicon-32x32.png", "raw", 1e6)
ico <- file("pkgdown/favicon/favicon.ico", "wb")
writeBin(as.integer(c(0, 1, 1)), ico, size = 2, endian = "little")
writeBin(as.raw(c(32, 32, 0, 0)), ico)
writeBin(as.integer(c(1, 32)), ico, size = 2, endian = "little")
writeBin(as.integer(c(length(png_bytes), 22)), ico, size = 4, endian = "little")
writeBin(png_bytes, ico)
close(ico)
