# Tests that load large packages (mlr3, Bioconductor), which takes minutes
# under valgrind, and that reach the compiled code only as the matrix tests
# do, skip themselves there; the AddressSanitizer run of
# tools/check-memory.sh keeps them.
skip_under_valgrind <- function() {
  skip_if(identical(Sys.getenv("VELQOR_UNDER_VALGRIND"), "true"), "slow under valgrind")
}
