# Time of screens with p-values for every column against the same screens
# without: velqor_screen(X, y, n_perm = 999) / velqor_screen(X, y), on
# tied columns with up to 10 truly associated ones each. The goal is at most
# 3 times the plain screen. Prints, per case, both times, the ratio, the
# p-values by source and the associated columns found at q <= 0.1.
#
#   R_LIBS=build/lib Rscript bench/pvalue-speed.R [case ...]
#
# Cases: genotype (VELQOR_BENCH_GENOTYPES columns, default 20000, at
# n = 500), poisson (2000 Poisson(3) columns at n = 300), counts (2000
# negative binomial columns, mean 2, size 0.3: about 60% zeros, n = 300),
# demo (the data of scripts/demo.R: 2000 columns at n = 300, four
# associated). Environment: VELQOR_THREADS (default 1), VELQOR_BENCH_REPEATS
# (default 1; the minimum time is reported).

library(Velqor)
options(velqor.progress = FALSE)
threads <- as.integer(Sys.getenv("VELQOR_THREADS", "1"))
repeats <- as.integer(Sys.getenv("VELQOR_BENCH_REPEATS", "1"))
genotypes <- as.integer(Sys.getenv("VELQOR_BENCH_GENOTYPES", "20000"))
cases <- commandArgs(trailingOnly = TRUE)
if (length(cases) == 0L) cases <- c("poisson", "counts", "demo", "genotype")

# y from 10 associated columns (the first 10) through assorted shapes.
planted_y <- function(X) {
  z <- scale(X[, 1:10])
  z[is.na(z)] <- 0
  drop(z %*% rep(0.6, 10)) + 0.6 * z[, 1]^2 + stats::rnorm(nrow(X))
}

make_case <- function(case) {
  set.seed(19)
  switch(case,
    genotype = {
      n <- 500
      frequency <- stats::runif(genotypes, 0.05, 0.5)
      X <- vapply(frequency, function(f) stats::rbinom(n, 2, f), numeric(n))
      list(X = X, y = planted_y(X), truth = 1:10)
    },
    poisson = {
      X <- matrix(stats::rpois(300 * 2000, 3), 300, 2000)
      list(X = X, y = planted_y(X), truth = 1:10)
    },
    counts = {
      X <- matrix(stats::rnbinom(300 * 2000, mu = 2, size = 0.3), 300, 2000)
      list(X = X, y = planted_y(X), truth = 1:10)
    },
    demo = {
      lines <- readLines("scripts/demo.R")
      # The data part of the demo: everything before its screen.
      data_part <- lines[seq_len(grep("^threads <-", lines)[[1L]] - 1L)]
      env <- new.env()
      eval(parse(text = data_part), env)
      list(X = env$X, y = env$y, truth = match(env$truth, colnames(env$X)))
    }
  )
}

timed <- function(expr_fn) {
  times <- numeric(repeats)
  for (r in seq_len(repeats)) {
    # The session's cache of nulls would make a repeat free.
    rm(list = ls(Velqor:::null_cache), envir = Velqor:::null_cache)
    started <- proc.time()[["elapsed"]]
    value <- expr_fn()
    times[[r]] <- proc.time()[["elapsed"]] - started
  }
  list(value = value, time = min(times))
}

cat(sprintf("%d thread(s), minimum of %d run(s)\n\n", threads, repeats))
cat(sprintf("%-9s %6s %6s %8s %9s %6s  %s\n", "case", "n", "p", "plain s", "n_perm s",
            "ratio", "sources; associated found at q <= 0.1"))
for (case in cases) {
  data <- make_case(case)
  if (is.null(colnames(data$X))) colnames(data$X) <- paste0("x", seq_len(ncol(data$X)))
  plain <- timed(function() velqor_screen(data$X, data$y, threads = threads))
  tested <- timed(function() velqor_screen(data$X, data$y, n_perm = 999, seed = 1,
                                           threads = threads))
  screen <- tested$value
  sources <- table(screen$p_sources)
  found <- sum(screen$q_values[data$truth] <= 0.1)
  cat(sprintf("%-9s %6d %6d %8.1f %9.1f %6.2f  %s; %d of %d\n", case, nrow(data$X),
              ncol(data$X), plain$time, tested$time, tested$time / plain$time,
              paste(names(sources), sources, sep = " ", collapse = ", "), found,
              length(data$truth)))
}
