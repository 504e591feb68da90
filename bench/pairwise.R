# Pairwise runs against complete data: the time of velqor_scores() with
# na_action = "pairwise" on X with scattered missing values, against the same
# X without them, at the same thread count.
#
#   R_LIBS=build/lib Rscript bench/pairwise.R
#
# Settings (environment variables):
#   VELQOR_BENCH_ROWS     rows of X (default 500)
#   VELQOR_BENCH_COLUMNS  columns of X (default 2000)
#   VELQOR_BENCH_MISSING  share of values set to NA, scattered (default 0.01)
#   VELQOR_BENCH_THREADS  thread counts, comma-separated (default "1,2")
#   VELQOR_BENCH_REPEATS  runs of each case; the fastest is shown (default 3)
#
# Wall-clock times: on a shared machine, compare the ratios of runs taken
# together, and repeat.
setting <- function(name, default) {
  value <- Sys.getenv(name)
  if (nzchar(value)) value else default
}
n_rows <- as.numeric(setting("VELQOR_BENCH_ROWS", 500))
n_cols <- as.numeric(setting("VELQOR_BENCH_COLUMNS", 2000))
missing_share <- as.numeric(setting("VELQOR_BENCH_MISSING", 0.01))
thread_counts <- as.integer(strsplit(setting("VELQOR_BENCH_THREADS", "1,2"), ",")[[1]])
repeats <- as.integer(setting("VELQOR_BENCH_REPEATS", 3))

library(Velqor)
options(velqor.progress = FALSE)
set.seed(1)
X <- matrix(runif(n_rows * n_cols), n_rows, n_cols)
y <- X[, 1] + runif(n_rows)
gaps <- X
gaps[sample(length(gaps), round(missing_share * length(gaps)))] <- NA
cat(sprintf("Velqor %s; X %g x %g, %.2g%% of values missing in the pairwise case\n",
            utils::packageVersion("Velqor"), n_rows, n_cols, 100 * missing_share))
cat(sprintf("columns with a missing value: %d of %d\n\n", sum(colSums(is.na(gaps)) > 0), n_cols))

fastest <- function(run) min(replicate(repeats, system.time(run())[["elapsed"]]))
rows <- lapply(thread_counts, function(threads) {
  complete <- fastest(function() velqor_scores(X, y, threads = threads))
  pairwise <- fastest(function() {
    suppressMessages(velqor_scores(gaps, y, na_action = "pairwise", threads = threads))
  })
  data.frame(threads = threads, complete_seconds = round(complete, 2),
             pairwise_seconds = round(pairwise, 2), ratio = round(pairwise / complete, 2))
})
print(do.call(rbind, rows), row.names = FALSE)
