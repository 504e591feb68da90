# Memory beyond X, and the time of wide data frames and formulas against the
# same matrix.
#
#   R_LIBS=build/lib Rscript bench/memory.R
#
# Settings (environment variables):
#   VELQOR_BENCH_MB    size of X in MB (default 300)
#   VELQOR_BENCH_ROWS  rows of X (default 50: many columns, quick to score)
#   VELQOR_BENCH_WIDE  columns of the wide data frame (default 100000); the
#                      wide formula takes a fifth of them
#   VELQOR_BENCH_WIDE_ROWS  their rows (default 10)
#   VELQOR_BENCH_SCORE 0 to measure preparation only, not whole scoring runs
#   VELQOR_BENCH_GOALS 0 to skip the two cases of the memory goal below
#   VELQOR_BENCH_PAIRWISE_ROWS  rows of X in the pairwise goal case (default
#                      200; 2000 gives the 2000 x 20000 of the issue, but
#                      takes half an hour on two cores)
#   VELQOR_BENCH_PVALUES 0 to skip the p-value phase; its sizes:
#                      VELQOR_BENCH_PVALUE_RANK_MB / _ROWS (default 50 MB,
#                      500 rows), VELQOR_BENCH_PVALUE_UNIT_MB / _ROWS (10 MB,
#                      100 rows)
#   VELQOR_BENCH_SE_FEATURES, VELQOR_BENCH_SE_SAMPLES  the SummarizedExperiment
#                      screened last (default 20000 x 300; 0 features skips it)
#
# Every case runs in a fresh R process. It builds X in place (no copy), plants
# a few missing values for na_action = "omit" and "pairwise", and reports
# what the call needed beyond X and y: the peak of R's heap (gc()'s "max
# used", which R updates at each collection, so a short-lived peak between
# two collections can be missed) and the peak resident memory of the whole
# process (VmHWM, reset through /proc/self/clear_refs where Linux allows it),
# which sees every allocation. "prepare" is the input checks alone
# (prepare_data()); "scores" is velqor_scores() with transform = "unit" and
# one thread, which includes the runner's blocks.
#
# The memory goal: a call needs at most 10% of X beyond X itself (plus one
# block, where it copies blocks: under a future plan only). Two cases check
# it on whole runs with the default settings: pairwise on X of
# VELQOR_BENCH_MB with 1% of its values missing, scattered, on two threads;
# and a very wide X, 100 rows by as many columns as VELQOR_BENCH_MB holds
# (400,000 at 305 MB), on the cores available.

setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) as.numeric(value) else default
}
size_mb <- setting("VELQOR_BENCH_MB", 300)
n_rows <- setting("VELQOR_BENCH_ROWS", 50)
n_wide <- setting("VELQOR_BENCH_WIDE", 1e5)
wide_rows <- setting("VELQOR_BENCH_WIDE_ROWS", 10)
with_scoring <- setting("VELQOR_BENCH_SCORE", 1) != 0
with_goals <- setting("VELQOR_BENCH_GOALS", 1) != 0
pairwise_rows <- setting("VELQOR_BENCH_PAIRWISE_ROWS", 200)

# What run() needs beyond what is live before it: the peak of R's heap and
# the peak resident memory (see above), in MB, with its value and seconds.
# Every case runs in a child process, which gets this function from in_child().
measure_peak <- function(run) {
  status_kb <- function(field) {
    line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line))
  }
  invisible(gc(reset = TRUE))
  heap_before <- gc()[2L, 2L]
  rss_reset <- tryCatch({
    writeLines("5", "/proc/self/clear_refs")
    TRUE
  }, error = function(e) FALSE, warning = function(w) FALSE)
  rss_before <- status_kb("VmRSS")
  seconds <- system.time(value <- run())[["elapsed"]]
  list(value = value, seconds = seconds, heap_beyond_mb = gc()[2L, 6L] - heap_before,
       rss_beyond_mb = if (rss_reset) (status_kb("VmHWM") - rss_before) / 1024 else NA)
}

memory_case <- function(size_mb, n_rows, na_action, what) {
  n_cols <- floor(size_mb * 2^20 / 8 / n_rows)
  set.seed(1)
  X <- stats::runif(n_rows * n_cols, 0, 3)
  dim(X) <- c(n_rows, n_cols)
  # Real data have column names, which the scores carry.
  dimnames(X) <- list(NULL, paste0("x", seq_len(n_cols)))
  y <- stats::runif(n_rows, 0, 3)
  if (na_action != "fail") {
    X[cbind(sample(n_rows, 20, replace = TRUE), sample(n_cols, 20))] <- NA
    y[2] <- NA
  }
  options(velqor.progress = FALSE)
  run <- switch(what,
    prepare = function() Velqor:::prepare_data(X, y, na_action, NULL),
    scores = function() Velqor::velqor_scores(X, y, na_action = na_action, transform = "unit",
                                              threads = 1)
  )
  outcome <- "ok"
  peak <- measure_peak(function() {
    tryCatch(suppressMessages(suppressWarnings(run())), error = function(e) {
      outcome <<- conditionMessage(e)
    })
  })
  list(
    x_mb = 8 * n_rows * n_cols / 2^20,
    heap_beyond_mb = peak$heap_beyond_mb,
    rss_beyond_mb = peak$rss_beyond_mb,
    seconds = peak$seconds,
    outcome = substr(outcome, 1L, 50L)
  )
}

wide_case <- function(n_wide, n_rows, what) {
  set.seed(2)
  X <- matrix(stats::runif(n_rows * n_wide), n_rows, n_wide,
              dimnames = list(NULL, paste0("v", seq_len(n_wide))))
  y <- stats::runif(n_rows)
  options(velqor.progress = FALSE)
  namespace <- asNamespace("Velqor")
  if (what == "formula") frame <- data.frame(y = y, X[, seq_len(n_wide / 5)])
  if (what == "data_frame") frame <- as.data.frame(X)
  prepare <- switch(what,
    matrix = function() namespace$prepare_data(X, y, "fail", NULL),
    data_frame = function() namespace$prepare_data(frame, y, "fail", NULL),
    formula = function() {
      model <- namespace$formula_data(y ~ ., frame, NULL)
      namespace$prepare_data(model$X, model$y, "fail", NULL)
    }
  )
  run <- switch(what,
    matrix = function() Velqor::velqor_scores(X, y, transform = "unit", threads = 1),
    data_frame = function() Velqor::velqor_scores(frame, y, transform = "unit", threads = 1),
    formula = function() Velqor::velqor_screen(y ~ ., data = frame, transform = "unit",
                                               threads = 1)
  )
  timed <- function(fun) {
    invisible(gc(reset = TRUE))
    heap_before <- gc()[2L, 2L]
    outcome <- "ok"
    seconds <- system.time(tryCatch(fun(), error = function(e) {
      outcome <<- conditionMessage(e)
    }))[["elapsed"]]
    list(seconds = seconds, heap_beyond_mb = gc()[2L, 6L] - heap_before,
         outcome = substr(outcome, 1L, 45L))
  }
  prepared <- timed(prepare)
  scored <- timed(run)
  list(prepare_seconds = prepared$seconds, prepare_heap_mb = prepared$heap_beyond_mb,
       total_seconds = scored$seconds, total_heap_mb = scored$heap_beyond_mb,
       outcome = if (prepared$outcome != "ok") prepared$outcome else scored$outcome)
}

# A SummarizedExperiment screened against a colData column, its assay read
# in blocks of rows: the memory beyond the assay, against 10% of the assay
# plus one block, and whether the scores equal those of the transposed assay
# (computed after the measurement). "counts" is an integer assay with many
# zeros, "values" a double one.
experiment_case <- function(n_features, n_samples, kind) {
  suppressPackageStartupMessages(library(SummarizedExperiment))
  set.seed(3)
  age <- stats::runif(n_samples, 20, 80)
  assay <- if (kind == "counts") {
    stats::rpois(n_features * n_samples, 0.7)
  } else {
    stats::rlnorm(n_features * n_samples, 2)
  }
  dim(assay) <- c(n_features, n_samples)
  dimnames(assay) <- list(sprintf("gene%05d", seq_len(n_features)), NULL)
  experiment <- SummarizedExperiment(list(assay = assay), colData = data.frame(age = age))
  rm(assay)
  options(velqor.progress = FALSE)
  # The code the run loads (Velqor, future and others) is not memory the
  # run needs for the assay: a screen of two features loads it first.
  invisible(Velqor::velqor_screen(experiment[1:2, ], "age", threads = 1))
  peak <- measure_peak(function() Velqor::velqor_screen(experiment, "age", threads = 1))
  screen <- peak$value
  values <- assay(experiment, withDimnames = FALSE)
  block_features <- Velqor:::block_plan(n_features, n_samples, NULL,
                                         Velqor:::columns_per_thread,
                                         Velqor:::session_blocks)$last[[1L]]
  matrix_scores <- Velqor::velqor_scores(t(values), age, threads = 1)
  list(
    assay_mb = as.numeric(object.size(values)) / 2^20,
    block_mb = 8 * n_samples * block_features / 2^20,
    heap_beyond_mb = peak$heap_beyond_mb,
    rss_beyond_mb = peak$rss_beyond_mb,
    seconds = peak$seconds,
    equal = identical(screen$scores, matrix_scores[names(screen$scores)]) &&
      identical(names(screen$scores), rownames(values)),
    selected = length(screen$selected)
  )
}

# callr sends `fun` without its enclosure, so the child gets measure_peak()
# handed over explicitly.
in_child <- function(fun, args) {
  callr::r(function(fun, args, measure_peak) {
    assign("measure_peak", measure_peak, envir = globalenv())
    do.call(fun, args)
  }, list(fun, args, measure_peak), libpath = .libPaths())
}

cat(sprintf("Velqor %s from %s\n", utils::packageVersion("Velqor"),
            dirname(system.file(package = "Velqor"))))
cat(sprintf("X: %g MB, %g rows\n\n", size_mb, n_rows))

cases <- expand.grid(na_action = c("fail", "omit", "pairwise"),
                     what = c("prepare", if (with_scoring) "scores"),
                     stringsAsFactors = FALSE)
rows <- lapply(seq_len(nrow(cases)), function(i) {
  figures <- in_child(memory_case, list(size_mb, n_rows, cases$na_action[[i]],
                                        cases$what[[i]]))
  data.frame(call = cases$what[[i]], na_action = cases$na_action[[i]],
             x_mb = round(figures[["x_mb"]]),
             heap_beyond_mb = round(figures[["heap_beyond_mb"]], 1),
             rss_beyond_mb = round(figures[["rss_beyond_mb"]], 1),
             share_of_x = sprintf("%.1f%%", 100 * max(figures[["heap_beyond_mb"]],
                                                      figures[["rss_beyond_mb"]],
                                                      na.rm = TRUE) / figures[["x_mb"]]),
             seconds = round(figures[["seconds"]], 2), outcome = figures[["outcome"]])
})
print(do.call(rbind, rows), row.names = FALSE)

cat(sprintf("\nWide inputs: %g columns (the formula %g), %g rows\n", n_wide, n_wide / 5,
            wide_rows))
wide <- lapply(c("matrix", "data_frame", "formula"), function(what) {
  figures <- in_child(wide_case, list(n_wide, wide_rows, what))
  data.frame(input = what,
             prepare_seconds = round(figures$prepare_seconds, 2),
             prepare_heap_mb = round(figures$prepare_heap_mb, 1),
             total_seconds = round(figures$total_seconds, 2),
             total_heap_mb = round(figures$total_heap_mb, 1),
             outcome = figures$outcome)
})
print(do.call(rbind, wide), row.names = FALSE)

# One whole run with the default settings: memory beyond X and y, against
# the goal of 10% of X.
goal_case <- function(size_mb, n_rows, missing_share, threads) {
  n_cols <- floor(size_mb * 2^20 / 8 / n_rows)
  set.seed(3)
  X <- stats::runif(n_rows * n_cols)
  dim(X) <- c(n_rows, n_cols)
  dimnames(X) <- list(NULL, paste0("x", seq_len(n_cols)))
  y <- stats::runif(n_rows)
  na_action <- "fail"
  if (missing_share > 0) {
    X[sample.int(length(X), round(missing_share * length(X)))] <- NA
    na_action <- "pairwise"
  }
  options(velqor.progress = FALSE)
  peak <- measure_peak(function() {
    suppressMessages(Velqor::velqor_scores(X, y, na_action = na_action, threads = threads))
  })
  list(x_mb = 8 * n_rows * n_cols / 2^20, n_cols = n_cols,
       heap_beyond_mb = peak$heap_beyond_mb, rss_beyond_mb = peak$rss_beyond_mb,
       seconds = peak$seconds, scored = sum(!is.na(peak$value)))
}

if (with_goals) {
  cat("\nThe memory goal (at most 10% of X beyond it), whole runs with the defaults\n")
  goals <- list(
    list(what = "pairwise, 1% missing, 2 threads", rows = pairwise_rows, missing = 0.01,
         threads = 2),
    list(what = "very wide X, all cores", rows = 100, missing = 0, threads = NULL)
  )
  goal_rows <- lapply(goals, function(goal) {
    figures <- in_child(goal_case, list(size_mb, goal$rows, goal$missing, goal$threads))
    beyond <- max(figures$heap_beyond_mb, figures$rss_beyond_mb, na.rm = TRUE)
    data.frame(case = goal$what, x = sprintf("%g x %g", goal$rows, figures$n_cols),
               x_mb = round(figures$x_mb), heap_beyond_mb = round(figures$heap_beyond_mb, 1),
               rss_beyond_mb = round(figures$rss_beyond_mb, 1),
               share_of_x = sprintf("%.1f%%", 100 * beyond / figures$x_mb),
               within_goal = beyond <= 0.1 * figures$x_mb,
               seconds = round(figures$seconds, 1))
  })
  print(do.call(rbind, goal_rows), row.names = FALSE)
}

# The p-value phase: velqor_screen(X, y, n_perm = 99) on tied columns under
# "rank" (genotype-like, 0/1/2: the two stages with many patterns) and on
# continuous columns under "unit" (every column a null of its own), one
# thread. Memory beyond X and y, against 10% of X plus one block of
# permuted copies (64 MiB).
pvalue_case <- function(size_mb, n_rows, transform) {
  n_cols <- floor(size_mb * 2^20 / 8 / n_rows)
  set.seed(4)
  X <- if (transform == "rank") {
    stats::rbinom(n_rows * n_cols, 2, rep(stats::runif(n_cols, 0.05, 0.5), each = n_rows))
  } else {
    stats::runif(n_rows * n_cols)
  }
  storage.mode(X) <- "double"
  dim(X) <- c(n_rows, n_cols)
  y <- stats::runif(n_rows)
  options(velqor.progress = FALSE)
  peak <- measure_peak(function() {
    Velqor::velqor_screen(X, y, n_perm = 99, seed = 1, transform = transform, threads = 1)
  })
  screen <- peak$value
  list(x_mb = 8 * n_rows * n_cols / 2^20, n_cols = n_cols,
       heap_beyond_mb = peak$heap_beyond_mb, rss_beyond_mb = peak$rss_beyond_mb,
       seconds = peak$seconds, sources = paste(names(table(screen$p_sources)),
                                          table(screen$p_sources), collapse = ", "))
}

pvalue_cases <- list(
  list(transform = "rank", mb = setting("VELQOR_BENCH_PVALUE_RANK_MB", 50),
       rows = setting("VELQOR_BENCH_PVALUE_RANK_ROWS", 500)),
  list(transform = "unit", mb = setting("VELQOR_BENCH_PVALUE_UNIT_MB", 10),
       rows = setting("VELQOR_BENCH_PVALUE_UNIT_ROWS", 100))
)
if (setting("VELQOR_BENCH_PVALUES", 1) != 0) {
  cat("\nThe p-value phase: velqor_screen(X, y, n_perm = 99), one thread\n")
  pvalue_rows <- lapply(pvalue_cases, function(case) {
    figures <- in_child(pvalue_case, list(case$mb, case$rows, case$transform))
    beyond <- max(figures$heap_beyond_mb, figures$rss_beyond_mb, na.rm = TRUE)
    limit <- 0.1 * figures$x_mb + 64
    data.frame(transform = case$transform, x = sprintf("%g x %g", case$rows, figures$n_cols),
               x_mb = round(figures$x_mb), heap_beyond_mb = round(figures$heap_beyond_mb, 1),
               rss_beyond_mb = round(figures$rss_beyond_mb, 1), limit_mb = round(limit, 1),
               within = beyond <= limit, seconds = round(figures$seconds, 1),
               sources = figures$sources)
  })
  print(do.call(rbind, pvalue_rows), row.names = FALSE)
}

se_features <- setting("VELQOR_BENCH_SE_FEATURES", 20000)
se_samples <- setting("VELQOR_BENCH_SE_SAMPLES", 300)
if (se_features > 0) {
  cat(sprintf("\nSummarizedExperiment: %g features x %g samples, velqor_screen(se, \"age\")\n",
              se_features, se_samples))
  experiments <- lapply(c("values", "counts"), function(kind) {
    figures <- in_child(experiment_case, list(se_features, se_samples, kind))
    beyond <- max(figures$heap_beyond_mb, figures$rss_beyond_mb, na.rm = TRUE)
    limit <- 0.1 * figures$assay_mb + figures$block_mb
    data.frame(assay = kind, assay_mb = round(figures$assay_mb, 1),
               block_mb = round(figures$block_mb, 2),
               heap_beyond_mb = round(figures$heap_beyond_mb, 1),
               rss_beyond_mb = round(figures$rss_beyond_mb, 1),
               limit_mb = round(limit, 1), within = beyond < limit,
               seconds = round(figures$seconds, 1), kept = figures$selected,
               scores_equal_transposed = figures$equal)
  })
  print(do.call(rbind, experiments), row.names = FALSE)
}
