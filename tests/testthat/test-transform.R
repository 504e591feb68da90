test_that("the default transform is rank, recorded in the scores and the screen", {
  data <- screening_data()
  scores <- velqor_scores(data$X, data$y)
  expect_identical(scores, velqor_scores(data$X, data$y, transform = "rank"))
  expect_identical(attr(scores, "transform"), "rank")
  expect_identical(attr(velqor_scores(data$X, data$y, transform = "unit"), "transform"), "unit")

  screen <- velqor_screen(data$X, data$y, transform = "unit")
  expect_identical(screen$transform, "unit")
  expect_identical(screen$settings$transform, "unit")
  expect_match(capture.output(print(screen))[1], 'transform "unit"', fixed = TRUE)
  expect_true(any(grepl('transform = "unit"', capture.output(print(summary(screen))),
                        fixed = TRUE)))
})

test_that("rank scores do not change under increasing transforms of a column or of y", {
  set.seed(7)
  n <- 80
  x <- runif(n, 1, 100)
  y <- (x - 50)^2 + rnorm(n, sd = 300)
  X <- cbind(x = x, noise = runif(n, 1, 100))
  expected <- velqor_scores(X, y)
  changes <- list(
    log = function(v) log(v),
    sqrt = function(v) sqrt(v),
    units = function(v) 1000 * v + 5,
    exp = function(v) exp(v / 50)
  )
  for (name in names(changes)) {
    change <- changes[[name]]
    expect_identical(velqor_scores(change(X), y), expected, info = name)
    expect_identical(velqor_scores(X, change(y - min(y) + 1)), expected, info = name)
  }
  # Under "unit" a change of units (an increasing linear map) changes nothing
  # beyond rounding; under "none" it does change the scores.
  unit <- velqor_scores(X, y, transform = "unit")
  expect_equal(velqor_scores(1000 * X + 5, y / 7, transform = "unit"), unit, tolerance = 1e-10)
  none <- velqor_scores(X, y, transform = "none")
  expect_false(isTRUE(all.equal(velqor_scores(X / 30, y, transform = "none"), none)))
})

test_that("on data in natural units the default ranks strong relations first", {
  # Temperature and wind both drive ozone; the raw values (wind in mph,
  # temperature in degrees F) used to hide the wind.
  scores <- suppressMessages(velqor_scores(Ozone ~ ., data = airquality, na_action = "omit"))
  expect_true(all(scores > 0))
  expect_setequal(names(sort(scores, decreasing = TRUE))[1:2], c("Temp", "Wind"))
  cars <- velqor_scores(mpg ~ ., data = mtcars)
  expect_true(all(cars > 0))
  expect_true(all(c("wt", "disp", "hp", "cyl") %in% names(sort(cars, decreasing = TRUE))[1:5]))
})

test_that("constant columns score 0 and tied columns score as their ranks or unit values", {
  set.seed(8)
  n <- 50
  y <- runif(n, 0, 100)
  x <- round(runif(n, 0, 5)) # many ties
  for (transform in c("rank", "unit")) {
    for (normalize in c(TRUE, FALSE)) {
      scores <- velqor_scores(cbind(flat = rep(3, n), x = x), y, transform = transform,
                              normalize = normalize)
      expect_identical(scores[["flat"]], 0, info = paste(transform, normalize))
      expect_true(scores[["x"]] > 0, info = paste(transform, normalize))
    }
  }
  # Ties get average ranks: the column and its average ranks score alike.
  # Ties get average ranks / n; "unit" maps the range to [0, 1].
  expect_identical(as.vector(velqor_scores(cbind(x), y)),
                   as.vector(velqor_scores(cbind(rank(x) / n), rank(y) / n, transform = "none")))
  expect_equal(as.vector(velqor_scores(cbind(x), y, transform = "unit")),
               as.vector(velqor_scores(cbind((x - min(x)) / diff(range(x))),
                                       (y - min(y)) / diff(range(y)), transform = "none")),
               tolerance = 1e-12)
})

test_that("what normalize, absolute_kappa and ridge still do under rank", {
  set.seed(9)
  n <- 120
  x <- runif(n, 0, 100)
  y <- x + rnorm(n, sd = 20)
  # normalize: a column equal to y, or any increasing function of it, scores 1.
  same <- suppressWarnings(velqor_scores(cbind(same = y, log = log(y - min(y) + 1), cube = y^3), y),
                           classes = "velqor_warning_response_in_x")
  expect_equal(as.vector(same), rep(1, 3), tolerance = 1e-12)
  # A decreasing function of y scores well below 1: the score is not symmetric
  # in the direction of a relation.
  expect_lt(velqor_scores(cbind(-y), y)[[1]], 0.8)
  # absolute_kappa: ranks / n lie in (0, 1], where the local cosine term was
  # never negative in our checks, so it changes nothing, with or without ties.
  X <- cbind(up = y, down = -x + rnorm(n, sd = 20), u = (x - 50)^2 + rnorm(n, sd = 300),
             ties = round(x / 25), matrix(runif(n * 50), n, 50))
  for (response in list(y, round(y / 30))) {
    quietly <- function(...) {
      suppressWarnings(velqor_scores(X, response, ...), classes = "velqor_warning_response_in_x")
    }
    expect_identical(as.vector(quietly(absolute_kappa = TRUE)), as.vector(quietly()))
  }
  # ridge: self-scores of rank vectors depend only on n and ties (about 0.009
  # without ties at n = 120, 0.0004 for a rare binary flag), so a ridge
  # between their products with y's self-score mutes only the heavily tied.
  flag <- rep(c(0, 1), c(n - 6, 6))
  muted <- velqor_scores(cbind(flag = flag, x = x), y, ridge = 1e-5)
  expect_identical(muted[["flag"]], 0)
  expect_identical(muted[["x"]], velqor_scores(cbind(x = x), y)[["x"]])
})

test_that("raw values on scales too far apart for x - y, or too small to square, warn", {
  set.seed(7)
  n <- 40
  y <- runif(n, 0, 3)
  g <- sin(2 * y) + rnorm(n, sd = 0.3)
  # All warnings of a call: list(class, columns, message) each.
  warnings_of <- function(expr) {
    seen <- list()
    withCallingHandlers(expr, warning = function(w) {
      seen[[length(seen) + 1L]] <<- list(class = class(w)[[1]], columns = w$columns,
                                          message = conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    seen
  }
  cases <- list(
    # X, y, transform, expected warnings: class = columns named, and a text
    "1e-8 of y's scale keeps 8 digits" = list(cbind(a = g, b = 1e-8 * g), y, "none", list()),
    "1e-12 keeps 3" = list(cbind(a = g, b = 1e-12 * g), y, "none",
                           list(velqor_warning_scale = c("b", "'b' (3 digits left)"))),
    "1e-17 keeps none" = list(cbind(b = 1e-17 * g, c = 1e-16 * g), y, "none",
                              list(velqor_warning_scale = c("b", "c", "'b' (no digit left)"))),
    "a constant column loses nothing" = list(cbind(a = g, flat = 1e-17), y, "none", list()),
    "a column so large that y is lost" = list(cbind(a = g, big = 1e13 * g), y, "none",
                                              list(velqor_warning_scale = c("big", "y varies"))),
    "y so small that every column loses it" = list(cbind(a = g, b = y), 1e-14 * y, "none",
                                                   list(velqor_warning_scale = c("a", "b"))),
    "same tiny scale on both sides" = list(cbind(a = 1e-100 * g), 1e-100 * y, "none", list()),
    "ranks never subtract raw values" = list(cbind(a = g, b = 1e-17 * g), y, "rank", list()),
    "values too small to square" = list(
      cbind(a = 1e-155 * g), 1e-155 * y, "none",
      list(velqor_warning_underflow = "y holds only values below 1e-154",
           velqor_warning_underflow = c("a", "about half its square"))
    )
  )
  for (name in names(cases)) {
    case <- cases[[name]]
    seen <- warnings_of(velqor_scores(case[[1]], case[[2]], transform = case[[3]]))
    expected <- case[[4]]
    expect_identical(vapply(seen, `[[`, "", "class"), as.character(names(expected)),
                     info = name)
    for (i in seq_along(expected)) {
      named <- expected[[i]][expected[[i]] %in% colnames(case[[1]])]
      texts <- setdiff(expected[[i]], named)
      if (length(named) > 0L) expect_identical(seen[[i]]$columns, named, info = name)
      for (text in texts) expect_match(seen[[i]]$message, text, fixed = TRUE, info = name)
      expect_no_match(seen[[i]]$message, "would be 0", fixed = TRUE)
    }
  }

  # Under pairwise a column is judged on its own values; one without any is left alone.
  X <- cbind(a = g, b = 1e-13 * g, none = NA)
  X[1:3, "b"] <- NA
  seen <- suppressMessages(warnings_of(velqor_scores(X, y, transform = "none",
                                                     na_action = "pairwise")))
  expect_identical(lapply(seen, `[[`, "columns"), list("b"))

  # What the underflow warning says the scores do: close while the squares
  # keep some digits, 0 once they are 0.
  scaled <- function(scale) {
    suppressWarnings(as.vector(velqor_scores(cbind(scale * g), scale * y, transform = "none")))
  }
  expect_equal(scaled(1e-155), scaled(1e-100), tolerance = 1e-9)
  expect_equal(scaled(1e-158), scaled(1e-100), tolerance = 1e-3)
  expect_identical(scaled(1e-162), 0)
})
