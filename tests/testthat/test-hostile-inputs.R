# Hostile input against every exported function. Each call must end in an
# error of class velqor_error (with the subclass naming the kind of fault) or
# in its documented result: never a crash, a hang, an unclassed error from
# deep inside, or a number that is silently wrong.

hostile_data <- function() {
  set.seed(11)
  X <- matrix(runif(60, 0, 3), 12, 5,
              dimnames = list(sprintf("r%02d", 1:12), paste0("x", 1:5)))
  list(X = X, y = runif(12, 0, 3))
}

# The condition a call signals, or NULL when it returns.
condition_of <- function(expr) {
  tryCatch({
    force(expr)
    NULL
  }, error = identity)
}

# Runs every call of a table against each function and checks the subclass.
expect_velqor_errors <- function(cases, functions) {
  for (name in names(cases)) {
    for (fun in names(functions)) {
      wanted <- paste0("velqor_error_", cases[[name]]$kind)
      condition <- condition_of(functions[[fun]](cases[[name]]$value))
      if (inherits(condition, wanted)) {
        succeed()
      } else {
        fail(sprintf("%s with %s: wanted %s, got %s", fun, name, wanted,
                     if (is.null(condition)) "a result" else
                       paste(class(condition)[1], conditionMessage(condition))))
      }
    }
  }
}

case <- function(value, kind) list(value = value, kind = kind)

test_that("hostile predictors give classed errors in every scoring function", {
  data <- hostile_data()
  y <- data$y
  cases <- list(
    "NULL" = case(NULL, "input"),
    "a bare vector" = case(data$X[, 1], "input"),
    "a list" = case(as.list(as.data.frame(data$X)), "input"),
    "a character matrix" = case(matrix(letters[1:24], 12), "input"),
    "a complex matrix" = case(data$X + 0i, "input"),
    "a 3-d array" = case(array(1, c(12, 2, 2)), "input"),
    "a factor column" = case(data.frame(f = factor(rep(1:3, 4))), "input"),
    "a character column" = case(data.frame(s = rep("a", 12)), "input"),
    "a list column" = case(data.frame(l = I(as.list(1:12))), "input"),
    "a matrix column" = case(data.frame(m = I(matrix(1, 12, 2))), "input"),
    "a date column" = case(data.frame(d = Sys.Date() + 1:12), "input"),
    "a factor under a taken name" = case(
      data.frame(x = data$X[, 1], x = factor(1:12), check.names = FALSE), "input"
    ),
    "a sparse-like object" = case(structure(list(), class = "dgCMatrix"), "input"),
    "zero columns" = case(data$X[, 0], "dimension"),
    "zero rows" = case(data$X[0, ], "dimension"),
    "an empty data frame" = case(data.frame(), "dimension"),
    "one row" = case(data$X[1, , drop = FALSE], "dimension"),
    "all NA" = case(matrix(NA_real_, 12, 3), "missing"),
    "an Inf" = case(replace(data$X, 7, Inf), "missing"),
    "a NaN" = case(replace(data$X, 60, NaN), "missing"),
    "values that overflow to Inf" = case(data$X * 1e308, "missing")
  )
  expect_velqor_errors(cases, list(
    velqor_scores = function(X) velqor_scores(X, y),
    velqor_screen = function(X) velqor_screen(X, y)
  ))
  # The formula interface meets the same columns through its data frame.
  condition <- condition_of(velqor_screen(y ~ ., data = data.frame(y = y, f = factor(1:12))))
  expect_s3_class(condition, "velqor_error_input")
  expect_identical(condition$column, "f")
})

test_that("hostile responses give classed errors in every function", {
  data <- hostile_data()
  X <- data$X
  cases <- list(
    "NULL" = case(NULL, "input"),
    "a list" = case(as.list(data$y), "input"),
    "characters" = case(as.character(data$y), "input"),
    "complex numbers" = case(data$y + 0i, "input"),
    "a two-column matrix" = case(cbind(data$y, data$y), "input"),
    "dates" = case(Sys.Date() + 1:12, "input"),
    "a 2-d array" = case(array(data$y, c(6, 2)), "input"),
    "the wrong length" = case(data$y[-1], "dimension"),
    "twice the length" = case(rep(data$y, 2), "dimension"),
    "zero length" = case(numeric(0), "dimension"),
    "all NA" = case(rep(NA_real_, 12), "missing"),
    "an Inf" = case(replace(data$y, 12, -Inf), "missing")
  )
  expect_velqor_errors(cases, list(
    velqor_scores = function(y) velqor_scores(X, y),
    velqor_screen = function(y) velqor_screen(X, y),
    velqor_test = function(y) velqor_test(X[, 1], y, n_perm = 19, seed = 1)
  ))
  # velqor_test takes x as hostile as y.
  x_cases <- cases[setdiff(names(cases), c("the wrong length", "twice the length",
                                           "zero length"))]
  x_cases[["a matrix"]] <- case(X, "input")
  x_cases[["one value"]] <- case(1, "dimension")
  expect_velqor_errors(x_cases, list(
    velqor_test = function(x) velqor_test(x, data$y, n_perm = 19, seed = 1)
  ))
})

test_that("absurd settings give classed errors in every function", {
  data <- hostile_data()
  X <- data$X
  y <- data$y
  flags <- list(NA, "yes", 1, c(TRUE, FALSE), NULL, logical(0))
  ridges <- list(-1, -1e-300, NA, NaN, Inf, "0", TRUE, c(0, 1), numeric(0), NULL)
  for (flag in flags) {
    for (setting in c("normalize", "absolute_kappa")) {
      arguments <- setNames(list(flag), setting)
      expect_s3_class(condition_of(do.call(velqor_scores, c(list(X, y), arguments))),
                      "velqor_error_argument")
      expect_s3_class(condition_of(do.call(velqor_screen, c(list(X, y), arguments))),
                      "velqor_error_argument")
      expect_s3_class(condition_of(do.call(velqor_test, c(list(X[, 1], y, n_perm = 9),
                                                          arguments))),
                      "velqor_error_argument")
    }
  }
  for (ridge in ridges) {
    expect_s3_class(condition_of(velqor_scores(X, y, ridge = ridge)), "velqor_error_argument")
    expect_s3_class(condition_of(velqor_screen(X, y, ridge = ridge)), "velqor_error_argument")
    expect_s3_class(condition_of(velqor_test(X[, 1], y, n_perm = 9, ridge = ridge)),
                    "velqor_error_argument")
  }
  for (d in list(0, -3, 2.5, NA, Inf, "2", c(1, 2), numeric(0))) {
    condition <- condition_of(velqor_screen(X, y, d = d))
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "d")
  }
  # n_perm = 1e12 would need terabytes for its permutations: refused at once.
  for (n_perm in list(0, -1, 2.5, NA, Inf, 1e12, "9", c(9, 19), numeric(0), NULL)) {
    condition <- condition_of(velqor_test(X[, 1], y, n_perm = n_perm))
    expect_s3_class(condition, "velqor_error_argument")
    expect_identical(condition$argument, "n_perm")
    if (!identical(n_perm, 0)) {
      condition <- condition_of(velqor_screen(X, y, n_perm = n_perm))
      expect_s3_class(condition, "velqor_error_argument")
      expect_identical(condition$argument, "n_perm")
    }
  }
  for (seed in list(NA, "a", Inf, c(1, 2), list(1))) {
    expect_s3_class(condition_of(velqor_test(X[, 1], y, n_perm = 9, seed = seed)),
                    "velqor_error_argument")
  }
  for (na_action in list(NA, "drop", c("omit", "fail", "x"), 1)) {
    expect_s3_class(condition_of(velqor_scores(X, y, na_action = na_action)),
                    "velqor_error_argument")
  }
  expect_s3_class(condition_of(velqor_screen(X, y, bogus = 1)), "velqor_error_argument")
  expect_s3_class(condition_of(velqor_screen(~x1, data = as.data.frame(X))),
                  "velqor_error_argument")
  expect_s3_class(condition_of(velqor_screen(y ~ x1, data = "a")), "velqor_error_input")
})

test_that("odd but valid input gives its documented result", {
  data <- hostile_data()
  X <- data$X
  y <- data$y
  plain <- as.vector(velqor_scores(X, y))

  # Dimnames: row names are ignored, column names name the scores.
  expect_identical(names(velqor_scores(unname(X), y)), paste0("V", 1:5))
  expect_identical(as.vector(velqor_scores(as.data.frame(X), y)), plain)
  # Integer, logical and one-column inputs are converted, not rejected.
  expect_identical(velqor_scores(X, matrix(y)), velqor_scores(X, y))
  logical_X <- X > 1.5
  expect_identical(velqor_scores(logical_X, y), velqor_scores(logical_X * 1, y))

  # Constant columns and a constant y score exactly 0 when normalized, the
  # latter with a warning; a ridge above every self-score product mutes every
  # column.
  with_constant <- velqor_scores(cbind(flat = 2, X), y)
  expect_identical(with_constant[["flat"]], 0)
  expect_identical(as.vector(with_constant[-1]), plain)
  expect_warning(flat_y <- velqor_scores(X, rep(1.5, 12)), class = "velqor_warning_constant")
  expect_identical(as.vector(flat_y), rep(0, 5))
  expect_warning(muted <- velqor_scores(X, y, ridge = 1e308), "or muted by ridge",
                 class = "velqor_warning_constant_x")
  expect_identical(as.vector(muted), rep(0, 5))
  # A column equal to y scores 1 up to rounding, with a warning that y is
  # among the predictors.
  expect_warning(same <- velqor_scores(cbind(same = y), y),
                 class = "velqor_warning_response_in_x")
  expect_equal(same[["same"]], 1, tolerance = 1e-10)
  # Duplicated columns get identical scores under names of their own; two
  # observations are enough.
  expect_message(twice <- velqor_scores(X[, c(2, 2)], y), class = "velqor_message_renamed")
  expect_identical(names(twice), c("x2", "x2.1"))
  expect_identical(as.vector(twice), rep(plain[2], 2))
  expect_warning(two_rows <- velqor_scores(X[1:2, ], y[1:2]), class = "velqor_warning")
  expect_true(all(is.finite(two_rows)))

  # Huge and tiny values that stay finite give finite scores.
  expect_true(all(is.finite(velqor_scores(X * 1e300, y))))
  expect_true(all(is.finite(velqor_scores(X, y * 1e-300))))

  # Non-finite rows are dropped with a classed message under na_action = "omit",
  # and the result is that of the remaining rows; dropping all is an error.
  X_bad <- X
  X_bad[3, 2] <- NA
  X_bad[5, 4] <- Inf
  expect_message(omitted <- velqor_scores(X_bad, y, na_action = "omit"),
                 class = "velqor_message_dropped")
  expect_identical(omitted, velqor_scores(X[-c(3, 5), ], y[-c(3, 5)]))
  expect_s3_class(
    condition_of(suppressMessages(
      velqor_scores(cbind(X, gone = NA), y, na_action = "omit")
    )),
    "velqor_error_dimension"
  )

  # d above the number of columns keeps them all.
  screen <- velqor_screen(X, y, d = 1e9)
  expect_identical(screen$d, 5L)
  expect_setequal(screen$selected, colnames(X))

  # p-values for every predictor, in (0, 1]; those by permutation in
  # [1/20, 1] (tie-free columns may take the null table instead).
  screen <- velqor_screen(X, y, d = 2, n_perm = 19)
  expect_length(screen$p_values, 5)
  expect_true(all(screen$p_values > 0 & screen$p_values <= 1))
  permuted <- screen$p_sources == "permutation"
  expect_true(all(screen$p_values[permuted] >= 1 / 20))
  expect_true(all(velqor_screen(X, y, d = 2, n_perm = 19, p_method = "permutation")$p_values >=
                    1 / 20))

  # A constant x carries no information: p-value 1, not an error or NA.
  constant <- velqor_test(rep(1, 12), y, n_perm = 19, seed = 1)
  expect_identical(constant$p.value, 1)
  expect_true(is.finite(velqor_test(X[, 1] * 1e300, y, n_perm = 19, seed = 1)$statistic))
})

test_that("the screen's methods cope with every screen, even of one column", {
  data <- hostile_data()
  screens <- list(
    one = velqor_screen(data$X[, 1, drop = FALSE], data$y),
    ties = velqor_screen(cbind(a = 1, b = 1, c = data$X[, 1]), data$y),
    many = velqor_screen(data$X, data$y, d = 2)
  )
  for (screen in screens) {
    expect_output(print(screen))
    expect_output(print(summary(screen)))
    frame <- as.data.frame(screen)
    expect_identical(nrow(frame), length(screen$scores))
    pdf(NULL)
    expect_no_error(plot(screen))
    expect_no_error(plot(screen, log_rank = TRUE, label = 100))
    dev.off()
  }
})

test_that("values whose differences overflow are refused, not scored NaN", {
  x <- c(1.5e308, -1.5e308, 1:8)
  y <- c(-1.5e308, 1.5e308, 1:8)
  expect_s3_class(condition_of(velqor_scores(cbind(x), y, transform = "none")), "velqor_error")
  expect_s3_class(condition_of(velqor_screen(cbind(x), y, transform = "none")), "velqor_error")
  # The unit scale maps them to [0, 1] without subtracting them.
  expect_true(is.finite(velqor_scores(cbind(x), y, transform = "unit")))
  expect_true(is.finite(velqor_screen(cbind(x), y, transform = "unit")$scores))
  # Ranks never subtract raw values; the same values alone are fine too, though
  # next to them y is lost in x - y, which a warning says.
  expect_true(all(is.finite(velqor_scores(cbind(x), y))))
  expect_warning(scores <- velqor_scores(cbind(x), as.double(1:10), transform = "none"),
                 class = "velqor_warning_scale")
  expect_true(all(is.finite(scores)))
})

test_that("a permutation test of values whose differences overflow is not NaN", {
  x <- c(1.5e308, -1.5e308, 1:8)
  y <- c(-1.5e308, 1.5e308, 1:8)
  result <- tryCatch(velqor_test(x, y, n_perm = 19, seed = 1), error = identity)
  expect_true(inherits(result, "velqor_error") || !is.na(result$p.value))
})

test_that("a constant column scores exactly 0 whatever the number of observations", {
  set.seed(5)
  for (n in c(12, 49, 98, 100)) {
    y <- runif(n, 0, 3)
    flat <- cbind(flat = rep(4, n))
    expect_warning(scores <- velqor_scores(flat, y), class = "velqor_warning_constant_x")
    expect_identical(scores[["flat"]], 0)
    expect_warning(scores <- velqor_scores(flat, y, normalize = FALSE),
                   class = "velqor_warning_constant_x")
    expect_identical(scores[["flat"]], 0)
  }
})
