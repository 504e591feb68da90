# Summarises valgrind or sanitizer logs from tools/check-memory.sh and fails
# when a memory error or a definite leak involves the package's own code.
# Usage: Rscript tools/check-memory-report.R valgrind|asan LOG...
# Exit status: 0 nothing of the package's, 1 a finding involves it, 2 none
# does but LeakSanitizer gave up (so the leak check did not run).
args <- commandArgs(trailingOnly = TRUE)
tool <- args[1]
logs <- args[-1]
logs <- logs[file.exists(logs)]

# A stack belongs to the package when a frame is in its shared object or
# in one of its sources.
package_frame <- "Velqor\\.so|velqor|src/core/|r_binding/"

records <- function(lines, starts) {
  if (!length(starts)) return(list())
  ends <- c(starts[-1] - 1L, length(lines))
  Map(function(a, b) lines[a:b], starts, ends)
}

summarise_valgrind <- function(path) {
  lines <- sub("^==[0-9]+== ?", "", readLines(path, warn = FALSE))
  # A record is a block of lines between blank lines.
  blank <- lines == ""
  starts <- which(!blank & c(TRUE, blank[-length(blank)]))
  blocks <- records(lines, starts)
  blocks <- lapply(blocks, function(b) b[seq_len(if (any(b == "")) which(b == "")[1] - 1 else length(b))])
  heads <- vapply(blocks, `[`, "", 1)
  is_leak <- grepl("are definitely lost", heads)
  is_error <- grepl(
    "^(Invalid|Conditional jump|Use of uninitialised|Syscall param|Mismatched|Source and destination|Argument .* of function)",
    heads
  )
  ours <- vapply(blocks, function(b) any(grepl(package_frame, b)), TRUE)
  summary_line <- grep("ERROR SUMMARY", lines, value = TRUE)
  list(
    errors = sum(is_error), leaks = sum(is_leak),
    ours = blocks[(is_error | is_leak) & ours],
    summary = summary_line
  )
}

# Lines where a sanitizer gave up without a report: the run checked nothing
# past that point, so they are shown whatever they involve.
tool_failure <- "has encountered a fatal error|CHECK failed|Tracer caught signal"

summarise_asan <- function(path) {
  lines <- readLines(path, warn = FALSE)
  starts <- grep("ERROR: (AddressSanitizer|LeakSanitizer)|runtime error:", lines)
  blocks <- records(lines, starts)
  ours <- vapply(blocks, function(b) any(grepl(package_frame, b)), TRUE)
  list(errors = length(blocks), leaks = sum(grepl("LeakSanitizer", lines[starts])),
       ours = blocks[ours], summary = grep("^SUMMARY", lines, value = TRUE),
       tool = grep(tool_failure, lines, value = TRUE),
       unread = if (!length(starts)) head(lines, 20) else character())
}

total_ours <- 0
leak_check_crashed <- FALSE
for (path in logs) {
  s <- if (tool == "valgrind") summarise_valgrind(path) else summarise_asan(path)
  if (tool == "valgrind" && !length(s$summary)) next # a helper process valgrind did not follow
  cat(sprintf(
    "%s: %d error record(s), %d definite leak record(s), %d involving the package\n",
    basename(path), s$errors, s$leaks, length(s$ours)
  ))
  for (line in s$summary) cat("  ", line, "\n")
  for (b in s$ours) cat(paste0("    ", b), sep = "\n")
  if (length(s$tool)) cat("  the sanitizer stopped without a report:", paste0("    ", s$tool), sep = "\n")
  # A log with no record in it is shown, so a run that fails on it says why.
  if (length(s$unread) && !length(s$tool)) cat("  log:", paste0("    ", s$unread), sep = "\n")
  total_ours <- total_ours + length(s$ours)
  leak_check_crashed <- leak_check_crashed || any(grepl("LeakSanitizer has encountered a fatal error", s$tool))
}
if (!length(logs)) cat(tool, ": no log written (no finding)\n", sep = "")
if (total_ours > 0) {
  cat("FAILED:", total_ours, "finding(s) involve the package\n")
  quit(status = 1)
}
cat(tool, ": nothing attributable to the package\n", sep = "")
if (leak_check_crashed) quit(status = 2)
