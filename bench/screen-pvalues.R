# Time of a screen with p-values for every column: velqor_screen(X, y,
# n_perm = 999) against the same screen without p-values. Under the default
# transform = "rank" the columns without ties share one null, so the
# p-values should cost about n_perm column scores on top of the screen, and
# nothing once the null is cached.
#
# Run from the package root after `make install`:
#   R_LIBS=build/lib Rscript bench/screen-pvalues.R
# Environment: VELQOR_BENCH_N (default 500), VELQOR_BENCH_P (default 20000),
# VELQOR_THREADS (default: the cores available).

library(Velqor)

n <- as.integer(Sys.getenv("VELQOR_BENCH_N", "500"))
p <- as.integer(Sys.getenv("VELQOR_BENCH_P", "20000"))
threads <- as.integer(Sys.getenv("VELQOR_THREADS", parallelly::availableCores()))
options(velqor.progress = FALSE)

set.seed(1)
X <- matrix(stats::rnorm(n * p), n, p, dimnames = list(NULL, paste0("x", seq_len(p))))
y <- X[, 1] + sin(3 * X[, 2]) + stats::rnorm(n, sd = 0.5)

elapsed <- function(expr) {
  started <- proc.time()[["elapsed"]]
  force(expr)
  proc.time()[["elapsed"]] - started
}
plain <- elapsed(velqor_screen(X, y, threads = threads))
cold <- elapsed(screen <- velqor_screen(X, y, n_perm = 999, seed = 1, threads = threads))
warm <- elapsed(velqor_screen(X, y, n_perm = 999, seed = 1, threads = threads))
null_only <- elapsed({
  pattern <- seq_len(n) / n
  Velqor:::permuted_scores(matrix(pattern), pattern, Velqor:::draw_permutations(n, 999L, 2L),
                           screen$settings, threads)
})

cat(sprintf("n = %d, p = %d, %d threads\n", n, p, threads))
cat(sprintf("screen without p-values:            %6.1f s\n", plain))
cat(sprintf("screen with n_perm = 999 (no cache): %6.1f s\n", cold))
cat(sprintf("the same again (null cached):        %6.1f s\n", warm))
cat(sprintf("the 999 permuted scores alone:       %6.1f s\n", null_only))
cat(sprintf("kept with q <= 0.05: %s\n",
            paste(names(which(screen$q_values <= 0.05)), collapse = ", ")))
