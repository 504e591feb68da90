#!/usr/bin/env bash
# Coverage of the R code and the compiled code by the testthat suite (covr,
# gcov for C and C++), printed per file with the lines never run.
# covr compiles in the package's own src/, so it works on a private copy:
# the shared tree keeps its ordinary objects.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
copy=$root/build/coverage/Velqor
rm -rf "$copy" && mkdir -p "$copy"
tar -C "$root" --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . |
  tar -C "$copy" -xf -
cd "$copy"
Rscript --vanilla "$root/tools/coverage.R"
