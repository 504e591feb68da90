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
  # Decreasing ones reverse the order, which changes no score either (the sum
  # may be taken in another order: equal up to rounding).
  decreasing <- list(negate = function(v) -v, reciprocal = function(v) 1 / v,
                     units = function(v) 235.215 / v)
  for (name in names(decreasing)) {
    change <- decreasing[[name]]
    expect_equal(velqor_scores(change(X), y), expected, tolerance = 1e-12, info = name)
    expect_equal(velqor_scores(X, change(y - min(y) + 1)), expected, tolerance = 1e-12,
                 info = name)
  }
  # Under "unit" a change of units (a linear map, increasing or decreasing)
  # changes nothing beyond rounding; under "none" it does change the scores.
  unit <- velqor_scores(X, y, transform = "unit")
  expect_equal(velqor_scores(1000 * X + 5, y / 7, transform = "unit"), unit, tolerance = 1e-10)
  expect_equal(velqor_scores(5 - 1000 * X, -y / 7, transform = "unit"), unit, tolerance = 1e-10)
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

# The default score straight from its definition, O(n^3): balls on the ranks
# (average ranks for ties; their differences are exact), and kappa the mean
# over the four reflections u -> 1 - u of the midranks u = (r - 1/2) / n.
reference_score <- function(x, y) {
  n <- length(x)
  rx <- rank(x)
  ry <- rank(y)
  cos_a <- cos((rx - 0.5) / n - 0.5)
  cos_b <- cos((ry - 0.5) / n - 0.5)
  total <- 0
  for (j in seq_len(n)) {
    for (i in seq_len(n)) {
      in_x <- abs(rx - rx[j]) <= abs(rx[i] - rx[j])
      in_y <- abs(ry - ry[j]) <= abs(ry[i] - ry[j])
      ball <- in_x & in_y
      w <- mean(ball) - mean(in_x) * mean(in_y)
      kappa <- mean(cos_a[ball] * cos_b[ball]) -
        cos(0.5)^2 * mean(cos_a[ball]) * mean(cos_b[ball])
      total <- total + w^2 * kappa
    }
  }
  total / n^2
}

test_that("constant columns score 0 and tied columns take average ranks in exact distances", {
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
  # Ties get average ranks, and two values at the same rank distance from a
  # third are both in its balls, with or without ties in y.
  set.seed(18)
  small <- 24
  x <- sample(1:6, small, replace = TRUE)
  for (y in list(x + runif(small), round(x / 2 + runif(small) * 3))) {
    expected <- reference_score(x, y)
    expect_equal(as.vector(velqor_scores(cbind(x), y, normalize = FALSE)), expected,
                 tolerance = 1e-12)
    expect_equal(as.vector(velqor_scores(cbind(x), y)),
                 expected / sqrt(reference_score(x, x) * reference_score(y, y)),
                 tolerance = 1e-12)
  }
})

test_that("reversing x, y or both changes no rank or unit score", {
  set.seed(28)
  n <- 70
  x <- runif(n, 0, 10)
  X <- cbind(line = x, u = (x - 5)^2 + rnorm(n), ties = round(x / 2), flag = x > 7,
             noise = rnorm(n))
  responses <- list(continuous = x + rnorm(n, sd = 2), binary = as.numeric(x + rnorm(n) > 5))
  for (response in names(responses)) {
    y <- responses[[response]]
    for (transform in c("rank", "unit")) {
      for (normalize in c(TRUE, FALSE)) {
        score <- function(X, y) {
          velqor_scores(X, y, transform = transform, normalize = normalize)
        }
        expected <- score(X, y)
        info <- paste(response, transform, normalize)
        # A 0/1 flag reversed is 1/0: 1 - x, as -x is for the other columns.
        reversed_X <- cbind(-X[, 1:3], flag = 1 - X[, "flag"], noise = -X[, "noise"])
        reversed_y <- if (response == "binary") 1 - y else -y
        expect_equal(score(reversed_X, y), expected, tolerance = 1e-12, info = info)
        expect_equal(score(X, reversed_y), expected, tolerance = 1e-12, info = info)
        expect_equal(score(reversed_X, reversed_y), expected, tolerance = 1e-12, info = info)
      }
    }
  }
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
  # So does a decreasing one: the score does not depend on the direction.
  expect_equal(as.vector(velqor_scores(cbind(minus = -y, exp = exp(-y / 50)), y)), rep(1, 2),
               tolerance = 1e-12)
  # absolute_kappa: under "rank" and "unit" the local cosine term is at least
  # 0.16 (see ?Velqor), so it changes nothing, with or without ties.
  X <- cbind(up = y, down = -x + rnorm(n, sd = 20), u = (x - 50)^2 + rnorm(n, sd = 300),
             ties = round(x / 25), matrix(runif(n * 50), n, 50))
  for (transform in c("rank", "unit")) {
    for (response in list(y, round(y / 30))) {
      quietly <- function(...) {
        suppressWarnings(velqor_scores(X, response, transform = transform, ...),
                         classes = "velqor_warning_response_in_x")
      }
      expect_identical(as.vector(quietly(absolute_kappa = TRUE)), as.vector(quietly()))
    }
  }
  # ridge: self-scores of rank vectors depend only on n and ties (about 0.007
  # without ties at n = 120, 0.0005 for a rare binary flag), so a ridge
  # between their products with y's self-score mutes only the heavily tied.
  flag <- rep(c(0, 1), c(n - 6, 6))
  muted <- velqor_scores(cbind(flag = flag, x = x), y, ridge = 1e-5)
  expect_identical(muted[["flag"]], 0)
  expect_identical(muted[["x"]], velqor_scores(cbind(x = x), y)[["x"]])
})

test_that("data that ship with R give the same answer whichever way a variable is coded", {
  skip_if_not_installed("MASS")
  # Fuel use as miles per gallon or as litres per 100 km.
  cars <- na.omit(MASS::Cars93[c("Price", "MPG.city", "MPG.highway", "Horsepower", "Weight")])
  litres <- transform(cars, MPG.city = 235.215 / MPG.city)
  expect_equal(velqor_scores(Price ~ ., data = litres), velqor_scores(Price ~ ., data = cars),
               tolerance = 1e-12)
  # Under "unit", prices and sizes recorded to a resolution keep their equal
  # distances whatever the units or origin (rounding would break them one
  # way or another, and moved these scores by up to 10%).
  numeric <- names(MASS::Cars93)[vapply(MASS::Cars93, is.numeric, logical(1))]
  recorded <- na.omit(MASS::Cars93[numeric])
  X <- as.matrix(recorded[setdiff(numeric, "Price")])
  unit <- velqor_scores(X, recorded$Price, transform = "unit")
  expect_equal(velqor_scores(X * 0.3, recorded$Price * 7, transform = "unit"), unit,
               tolerance = 1e-12)
  expect_equal(velqor_scores(X / 2.54 + 1000, recorded$Price - 5, transform = "unit"), unit,
               tolerance = 1e-12)
  expect_equal(velqor_scores(-X, recorded$Price, transform = "unit"), unit, tolerance = 1e-12)
  # A 0/1 flag and its reverse, as a predictor and as the response.
  birth <- MASS::birthwt
  expect_equal(velqor_scores(cbind(smoke = 1 - birth$smoke), birth$bwt),
               velqor_scores(cbind(smoke = birth$smoke), birth$bwt), tolerance = 1e-12)
  expect_equal(velqor_scores(cbind(bwt = birth$bwt), 1 - birth$smoke),
               velqor_scores(cbind(bwt = birth$bwt), birth$smoke), tolerance = 1e-12)
  # A test of murder rates (with ties) against life expectancy, either sign.
  states <- as.data.frame(state.x77)
  murder <- velqor_test(states$Murder, states$`Life Exp`, n_perm = 999, seed = 1)
  minus <- velqor_test(-states$Murder, states$`Life Exp`, n_perm = 999, seed = 1)
  expect_equal(minus$statistic, murder$statistic, tolerance = 1e-12)
  expect_equal(minus$p.value, murder$p.value, tolerance = 1e-12)
  # A screen with false discovery control among 2000 noise columns.
  set.seed(1)
  noise <- matrix(rnorm(47 * 2000), 47, dimnames = list(NULL, paste0("noise", 1:2000)))
  X <- cbind(as.matrix(swiss[-1]), noise)
  flipped <- X
  flipped[, c("Examination", "Education")] <- -X[, c("Examination", "Education")]
  screen <- velqor_screen(X, swiss$Fertility, n_perm = 999, fdr = 0.1, seed = 1)
  screen_flipped <- velqor_screen(flipped, swiss$Fertility, n_perm = 999, fdr = 0.1, seed = 1)
  if (screen$p_sources[["Examination"]] == "permutation") {
    # Outside the shipped model a tied column is permuted, and no p-value
    # of 999 permutations goes below 1 / 1000: among 2000 columns its
    # q-value stays large.
    expect_identical(screen$p_values[["Examination"]], 1 / 1000)
  } else {
    expect_true("Examination" %in% screen$selected)
  }
  expect_identical(screen_flipped$selected, screen$selected)
  expect_equal(screen_flipped$q_values, screen$q_values, tolerance = 1e-12)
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
