# What p-values cost: velqor_screen(X, y, n_perm = 999) against the same
# screen without p-values (target: at most 1.1 times), and velqor_test() of
# a tied x at n = 1000 (target: at most 0.1 s on a first call). Under the
# default settings the shipped null table and model give p-values without
# permuting; columns outside the model's domain are permuted on their own,
# sequentially, and the table says how many permuted scores that took.
#
#   R_LIBS=build/lib Rscript bench/pvalue-cost.R [case ...]
#
# Cases: test (velqor_test() of tied x at n = 1000, first and second call),
# genotype (VELQOR_BENCH_GENOTYPES columns, default 20000, at n = 500, allele
# frequencies 0.05 to 0.5), poisson (2000 Poisson(3) columns at n = 300),
# zero_inflated (2000 zero-inflated negative binomial columns at n = 300,
# about 70% zeros), demo (the data of scripts/demo.R: 2000 columns at
# n = 300), and unit and none (the demo data under those transforms, where
# every column is permuted). Each screen has 10 associated columns (the
# demo its four). Environment: VELQOR_THREADS (default 1),
# VELQOR_BENCH_REPEATS (default 1; the minimum time is reported).

library(Velqor)
options(velqor.progress = FALSE)
threads <- as.integer(Sys.getenv("VELQOR_THREADS", "1"))
repeats <- as.integer(Sys.getenv("VELQOR_BENCH_REPEATS", "1"))
genotypes <- as.integer(Sys.getenv("VELQOR_BENCH_GENOTYPES", "20000"))
cases <- commandArgs(trailingOnly = TRUE)
if (length(cases) == 0L) cases <- c("test", "poisson", "zero_inflated", "demo", "genotype")

# A first call: the test comes before anything else permutes or scores.
if ("test" %in% cases) {
  set.seed(5)
  timed_test <- function() {
    x <- stats::rpois(1000, 3)
    y <- 0.1 * x + stats::rnorm(1000)
    time <- system.time(result <- velqor_test(x, y, seed = 1, threads = threads))[["elapsed"]]
    list(time = time, result = result)
  }
  first <- timed_test()
  second <- timed_test()
  cat(sprintf("velqor_test() of a Poisson(3) x at n = 1000: first call %.3f s, second %.3f s (p-value from %s%s)\n\n",
              first$time, second$time, first$result$p_source,
              if (first$result$p_source == "permutation") {
                sprintf(", %d permutations", length(first$result$permuted))
              } else {
                ""
              }))
  cases <- setdiff(cases, "test")
}

planted_y <- function(X) {
  z <- scale(X[, 1:10])
  z[is.na(z)] <- 0
  drop(z %*% rep(0.6, 10)) + 0.6 * z[, 1]^2 + stats::rnorm(nrow(X))
}

demo_data <- function() {
  lines <- readLines("scripts/demo.R")
  # The data part of the demo: everything before its screen.
  data_part <- lines[seq_len(grep("^threads <-", lines)[[1L]] - 1L)]
  env <- new.env()
  eval(parse(text = data_part), env)
  list(X = env$X, y = env$y, truth = match(env$truth, colnames(env$X)), transform = "rank")
}

make_case <- function(case) {
  set.seed(19)
  switch(case,
    genotype = {
      n <- 500
      frequency <- stats::runif(genotypes, 0.05, 0.5)
      X <- vapply(frequency, function(f) stats::rbinom(n, 2, f), numeric(n))
      list(X = X, y = planted_y(X), truth = 1:10, transform = "rank")
    },
    poisson = {
      X <- matrix(stats::rpois(300 * 2000, 3), 300, 2000)
      list(X = X, y = planted_y(X), truth = 1:10, transform = "rank")
    },
    zero_inflated = {
      zero <- stats::rbinom(300 * 2000, 1, 0.3)
      X <- matrix((1 - zero) * stats::rnbinom(300 * 2000, mu = 2, size = 0.5), 300, 2000)
      list(X = X, y = planted_y(X), truth = 1:10, transform = "rank")
    },
    demo = demo_data(),
    unit = utils::modifyList(demo_data(), list(transform = "unit")),
    none = utils::modifyList(demo_data(), list(transform = "none"))
  )
}

timed <- function(expr_fn) {
  times <- numeric(repeats)
  for (r in seq_len(repeats)) {
    started <- proc.time()[["elapsed"]]
    value <- expr_fn()
    times[[r]] <- proc.time()[["elapsed"]] - started
  }
  list(value = value, time = min(times))
}

cat(sprintf("%d thread(s), minimum of %d run(s)\n\n", threads, repeats))
cat(sprintf("%-13s %5s %6s %8s %9s %6s  %s\n", "case", "n", "p", "plain s", "n_perm s",
            "ratio", "p-values by source; permuted scores per column; associated found at q <= 0.1"))
for (case in cases) {
  data <- make_case(case)
  if (is.null(colnames(data$X))) colnames(data$X) <- paste0("x", seq_len(ncol(data$X)))
  plain <- timed(function() {
    velqor_screen(data$X, data$y, threads = threads, transform = data$transform)
  })
  tested <- timed(function() {
    velqor_screen(data$X, data$y, n_perm = 999, seed = 1, threads = threads,
                  transform = data$transform)
  })
  screen <- tested$value
  sources <- table(screen$p_sources)
  found <- sum(screen$q_values[data$truth] <= 0.1)
  cat(sprintf("%-13s %5d %6d %8.2f %9.2f %6.2f  %s; %.1f; %d of %d\n", case, nrow(data$X),
              ncol(data$X), plain$time, tested$time, tested$time / plain$time,
              paste(names(sources), sources, sep = " ", collapse = ", "),
              mean(screen$p_permutations), found, length(data$truth)))
}
