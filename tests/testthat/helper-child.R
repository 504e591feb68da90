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
