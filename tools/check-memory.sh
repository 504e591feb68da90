#!/usr/bin/env bash
# Runs the package's R test suite twice:
#  valgrind  stock build of the package, R under valgrind memcheck;
#  asan      package compiled with AddressSanitizer + UBSan (clang), stock R
#            with the sanitizer runtime preloaded.
# Fails on any memory error or definite leak attributable to the package.
# Usage: tools/check-memory.sh [valgrind|asan|all]
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
out=$root/build/memcheck
mode=${1:-all}
mkdir -p "$out"

# Built from a private copy: compiling in src/ of the shared tree would leave
# sanitized objects behind for the next ordinary install.
copy_sources() {
  rm -rf "$1" && mkdir -p "$1"
  tar -C "$root" --exclude=./build --exclude=./.git --exclude='*.o' --exclude='*.so' -cf - . |
    tar -C "$1" -xf -
}

# Tests that depend on signal timing, or that only repeat long runs, skip
# themselves when this is set (valgrind slows R some fifty times).
export VELQOR_UNDER_VALGRIND

run_valgrind() {
  local lib=$out/lib
  rm -rf "$lib" && mkdir -p "$lib"
  copy_sources "$out/pkg-valgrind"
  R CMD INSTALL --no-multiarch --library="$lib" "$out/pkg-valgrind" >"$out/install-valgrind.log" 2>&1 ||
    { cat "$out/install-valgrind.log"; return 1; }
  rm -f "$out"/valgrind.*.log
  echo "R test suite under valgrind (log: $out/valgrind.<pid>.log)"
  local status=0
  VELQOR_UNDER_VALGRIND=true R_LIBS="$lib" R --vanilla --no-echo \
    -d "valgrind --tool=memcheck --leak-check=full --show-leak-kinds=definite \
        --errors-for-leak-kinds=definite --num-callers=40 --error-limit=no \
        --suppressions=$root/tools/check-memory-valgrind.supp \
        --log-file=$out/valgrind.%p.log" \
    -f tools/check-memory-tests.R 2>&1 | tee "$out/valgrind-suite.out" || status=$?
  Rscript --vanilla tools/check-memory-report.R valgrind "$out"/valgrind.*.log |
    tee -a "$out/valgrind-suite.out" || status=1
  verdict valgrind "$out/valgrind-suite.out" "$status"
  return $status
}

run_asan() {
  local lib=$out/asan-lib runtime
  runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
  rm -rf "$lib" && mkdir -p "$lib"
  copy_sources "$out/pkg-asan"
  R_MAKEVARS_USER=$root/tools/check-memory-asan.mk \
    R CMD INSTALL --no-test-load --no-multiarch --library="$lib" "$out/pkg-asan" >"$out/install-asan.log" 2>&1 ||
    { cat "$out/install-asan.log"; return 1; }
  local attempt status
  for attempt in 1 2 3; do
    rm -f "$out"/asan.*
    echo "R test suite with the package built with AddressSanitizer and UBSan"
    status=0
    # R's own allocations that it never frees are listed, with the reason, in
    # the suppressions file; everything from the package's code is reported.
    LD_PRELOAD=$runtime \
      ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:log_path=$out/asan:strict_string_checks=1 \
      LSAN_OPTIONS=suppressions=$root/tools/check-memory-lsan.supp:print_suppressions=0 \
      UBSAN_OPTIONS=print_stacktrace=1:log_path=$out/asan \
      R_LIBS="$lib" R --vanilla --no-echo -f tools/check-memory-tests.R 2>&1 | tee "$out/asan-suite.out" ||
      status=$?
    local report=0
    Rscript --vanilla tools/check-memory-report.R asan "$out"/asan.* | tee -a "$out/asan-suite.out" ||
      report=$?
    # LeakSanitizer looks for leaks as R exits, from a thread that stops all
    # the others; now and then that thread crashes ("Tracer caught signal
    # 11") after the whole suite has passed. The leak check then did not run,
    # which is a failure of the tool rather than a finding: the suite is run
    # again, up to three times in all, and a third such crash fails the check.
    if [ "$report" -eq 2 ] && [ "$attempt" -lt 3 ] && grep -q '^test failures: 0 *$' "$out/asan-suite.out"; then
      echo "LeakSanitizer crashed at exit without checking for leaks; running the suite once more"
      continue
    fi
    [ "$report" -eq 0 ] || status=1
    [ "$report" -ne 2 ] || echo "LeakSanitizer crashed at exit without checking for leaks" >>"$out/asan-suite.out"
    verdict asan "$out/asan-suite.out" "$status"
    return $status
  done
}

# One line per run, with the tests that failed, collected for the end of the
# output: the logs' reports before it are long, and a CI log is often read
# from its tail.
verdicts=()
verdict() {
  local run=$1 suite=$2 status=$3 line
  if [ "$status" -eq 0 ]; then
    verdicts+=("$run: passed")
    return
  fi
  verdicts+=("$run: FAILED ($(grep -m1 '^test failures:' "$suite" || echo 'the suite did not finish'))")
  while IFS= read -r line; do verdicts+=("  $line"); done < <(
    grep -E '^── [0-9]+\. (Failure|Error)|^LeakSanitizer crashed|^FAILED:|^Error|Execution halted' "$suite" | head -20
  )
}

status=0
case $mode in
  valgrind) run_valgrind || status=1 ;;
  asan) run_asan || status=1 ;;
  all)
    run_valgrind || status=1
    run_asan || status=1
    ;;
  *) echo "usage: $0 [valgrind|asan|all]" >&2; exit 2 ;;
esac
echo "check-memory:"
printf '  %s\n' "${verdicts[@]}"
exit $status
