# Interrupts several long scoring runs with SIGINT, then scores normally.
# Run by tools/interrupt-leak-check.sh under AddressSanitizer's leak checker;
# usable on its own too: R_LIBS=build/lib Rscript tools/interrupt-leak-check.R
library(Velqor)
cat("Velqor loaded from", getLoadedDLLs()[["Velqor"]][["path"]], "\n")

args <- commandArgs(trailingOnly = TRUE)
pid_file <- if (length(args) >= 1) args[[1]] else tempfile()
writeLines(as.character(Sys.getpid()), pid_file)
# The sanitizer runtime is already loaded into this process; the shells that
# send the signals need not carry it.
Sys.unsetenv("LD_PRELOAD")

set.seed(1)
n <- 300
X <- matrix(runif(n * 5000, 0, 3), n)
y <- runif(n, 0, 3)
# Missing values in y and, for "omit", in a few rows of X, so that rows are
# picked out; for "pairwise", 1% of X, scattered, so that engines of other
# sizes are made.
y_gaps <- y
y_gaps[c(5, 50)] <- NA
row_gaps <- X
row_gaps[cbind(c(7, 80, 81, 200), c(1, 999, 2500, 4321))] <- NA
gaps <- X
gaps[sample(length(gaps), 0.01 * length(gaps))] <- NA
data_for <- list(fail = X, omit = row_gaps, pairwise = gaps)
# Most runs on several threads, so that an interrupt also lands while
# several threads score; 64 and 200 threads ask for more than the machine
# has.
settings <- list(
  list(normalize = TRUE, absolute_kappa = FALSE, threads = 1, na_action = "fail"),
  list(normalize = FALSE, absolute_kappa = FALSE, threads = 2, na_action = "fail"),
  list(normalize = TRUE, absolute_kappa = TRUE, threads = 1, na_action = "pairwise"),
  list(normalize = TRUE, absolute_kappa = FALSE, threads = 2, na_action = "pairwise"),
  list(normalize = FALSE, absolute_kappa = TRUE, threads = 1, na_action = "omit"),
  list(normalize = TRUE, absolute_kappa = FALSE, threads = 2, na_action = "omit"),
  list(normalize = FALSE, absolute_kappa = TRUE, threads = 64, na_action = "fail"),
  list(normalize = TRUE, absolute_kappa = TRUE, threads = 200, na_action = "pairwise")
)

interrupted <- 0L
for (run in seq_along(settings)) {
  delay <- 0.4 + 0.3 * run # a different point of the run each time
  # processx rather than system(wait = FALSE): R's system() upsets the
  # delivery of SIGINT to this process. The handle is kept, since processx
  # kills the child when its handle is garbage collected.
  signaller <- processx::process$new(
    "sh", c("-c", sprintf("sleep %.2f; kill -INT %d", delay, Sys.getpid()))
  )
  started <- proc.time()[["elapsed"]]
  complete <- settings[[run]]$na_action == "fail"
  outcome <- tryCatch(
    {
      suppressMessages(velqor_scores(
        data_for[[settings[[run]]$na_action]], if (complete) y else y_gaps,
        normalize = settings[[run]]$normalize, absolute_kappa = settings[[run]]$absolute_kappa,
        threads = settings[[run]]$threads, na_action = settings[[run]]$na_action
      ))
      "finished"
    },
    interrupt = function(condition) "interrupted"
  )
  took <- proc.time()[["elapsed"]] - started
  interrupted <- interrupted + (outcome == "interrupted")
  cat(sprintf("run %d (normalize = %s, absolute_kappa = %s, threads = %d, na_action = %s): %s after %.2f s\n",
              run, settings[[run]]$normalize, settings[[run]]$absolute_kappa,
              settings[[run]]$threads, settings[[run]]$na_action, outcome, took))
}

# The session is still usable: a normal run gives the same scores as before,
# on one thread and on two.
reference <- velqor_scores(X[, 1:60], y, threads = 1)
again <- velqor_scores(X[, 1:60], y, threads = 2)
stopifnot(identical(reference, again), all(is.finite(reference)))
cat(sprintf("%d of %d runs interrupted; a normal run afterwards scored %d columns.\n",
            interrupted, length(settings), length(reference)))
if (interrupted < length(settings)) quit(status = 1)
