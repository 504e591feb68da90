# Waits until a callr background process prints `line` (or dies, or `seconds`
# pass) and returns whether it did.
wait_for_line <- function(child, line, seconds = 120) {
  output <- character()
  deadline <- Sys.time() + seconds
  while (!line %in% output && child$is_alive() && Sys.time() < deadline) {
    child$poll_io(1000)
    output <- c(output, child$read_output_lines())
  }
  line %in% output
}

# For each thread count, waits until `child` says "running <count>", lets
# the run go on into the compiled code for a second, then interrupts it.
# Returns when each signal was sent.
interrupt_each_run <- function(child, thread_counts) {
  sent <- list()
  for (k in seq_along(thread_counts)) {
    expect_true(wait_for_line(child, sprintf("running %d", thread_counts[[k]])))
    Sys.sleep(1)
    sent[[k]] <- Sys.time()
    tools::pskill(child$get_pid(), tools::SIGINT)
  }
  sent
}

# Each run the child noted in `caught` (list(class, at)) ended in an
# interrupt condition within 2 s of its signal.
expect_interrupted_soon <- function(caught, sent, thread_counts) {
  for (k in seq_along(thread_counts)) {
    label <- sprintf("%d threads", thread_counts[[k]])
    expect_identical(caught[[k]]$class, c("interrupt", "condition"), label = label)
    expect_lt(as.numeric(difftime(caught[[k]]$at, sent[[k]], units = "secs")), 2, label = label)
  }
}
