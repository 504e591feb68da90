# Small helpers shared across files.

`%||%` <- function(a, b) if (is.null(a)) b else a

plural <- function(count) if (count == 1) "" else "s"
