#!/usr/bin/env bash
# Leak check of interrupted runs: builds the package with AddressSanitizer
# (clang) into build/asan-lib, runs stock R with the sanitizer runtime
# preloaded and leak detection on, on tools/interrupt-leak-check.R (which
# interrupts several long runs with SIGINT and then scores normally), and
# reports the leaks LeakSanitizer finds in that R process, separating those
# whose allocation stack passes through the package's shared object.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
lib=$root/build/asan-lib
work=$root/build/asan-work
rm -rf "$lib" "$work"
mkdir -p "$lib" "$work"

flags="-g -O1 -fsanitize=address -fno-omit-frame-pointer"
cat >"$work/Makevars" <<MAKEVARS
CC = clang
CXX = clang++
CXX17 = clang++
CXX17STD = -std=gnu++17
CFLAGS = $flags
CXXFLAGS = $flags
CXX17FLAGS = $flags
LDFLAGS = -fsanitize=address
MAKEVARS

# Build from a tarball, so that no object file lands in the source tree.
# LEAK_CHECK_REF=<git ref> checks that commit instead of the work tree.
source_dir=$root
if [[ -n "${LEAK_CHECK_REF:-}" ]]; then
  source_dir=$work/source
  mkdir -p "$source_dir"
  git -C "$root" archive "$LEAK_CHECK_REF" | tar -x -C "$source_dir"
fi
echo "== building the package with AddressSanitizer"
(cd "$work" && R CMD build --no-build-vignettes --no-manual "$source_dir" >build.log 2>&1) ||
  { cat "$work/build.log"; exit 1; }
# --no-test-load: the sanitized library loads only with the runtime preloaded.
R_MAKEVARS_USER="$work/Makevars" R CMD INSTALL --no-multiarch --no-test-load --library="$lib" \
  "$work"/Velqor_*.tar.gz >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; exit 1; }
grep -q -- "-fsanitize=address" "$work/install.log" ||
  { echo "the package was not compiled with -fsanitize=address"; exit 1; }

runtime=$(clang -print-file-name=libclang_rt.asan-x86_64.so)
export ASAN_SYMBOLIZER_PATH
ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer || true)

# Runs R on a script with the sanitizer runtime preloaded; every process that
# has something to report writes $work/<name>.<pid>.
run_sanitized_r() {
  local name=$1
  shift
  LD_PRELOAD="$runtime" \
    ASAN_OPTIONS="detect_leaks=1:log_path=$work/$name:verify_asan_link_order=0:allocator_may_return_null=1" \
    LSAN_OPTIONS="report_objects=0:max_leaks=0" \
    R_LIBS="$lib" \
    R --vanilla --slave "$@"
}

# Number of leak records in report $1 whose allocation stack matches $2.
count_leaks() {
  [[ -s "$1" ]] || { echo 0; return; }
  awk -v RS= "/(Direct|Indirect) leak of/ && /$2/" "$1" | grep -cE "^(Direct|Indirect) leak of" || true
}

# Control: a shared object that leaks on purpose must be reported, or the
# silence below would prove nothing.
echo "== control: a deliberately leaking shared object"
mkdir -p "$work/control"
cat >"$work/control/leak.c" <<'LEAK'
#include <stdlib.h>
void *volatile leak_sink;
void leak_bytes(void) { leak_sink = malloc(4096); leak_sink = NULL; }
LEAK
(cd "$work/control" && R_MAKEVARS_USER="$work/Makevars" R CMD SHLIB -o leak.so leak.c >shlib.log 2>&1)
run_sanitized_r control -e "writeLines(as.character(Sys.getpid()), '$work/control.pid'); \
  dyn.load('$work/control/leak.so'); invisible(.C('leak_bytes'))" ||
  true # LeakSanitizer makes a leaking process exit with a nonzero status
control_leaks=$(count_leaks "$work/control.$(cat "$work/control.pid")" 'leak_bytes|leak\.so')
echo "leak records through the control object: $control_leaks (expected 1)"
if ((control_leaks != 1)); then
  echo "interrupt leak check: FAILED (LeakSanitizer did not see the control leak)"
  exit 1
fi

echo "== running R with $runtime preloaded on the interrupt script"
status=0
run_sanitized_r asan -f "$root/tools/interrupt-leak-check.R" --args "$work/r.pid" || status=$?
echo "R exited with status $status"

# Only the R process that ran the script is of interest: the shell wrappers
# around R run with the runtime preloaded too and may report their own.
r_pid=$(cat "$work/r.pid")
log="$work/asan.$r_pid"
# Frames of the package: its shared object, its functions and source files.
package='Velqor|velqor|compute_pair_score|core\/|r_binding'
echo "== LeakSanitizer report of the R process (pid $r_pid)"
if [[ ! -s "$log" ]]; then
  echo "no report: LeakSanitizer found no leak in the R process at all"
  package_leaks=0
else
  total=$(count_leaks "$log" '.')
  package_leaks=$(count_leaks "$log" "$package")
  grep -E "^SUMMARY: AddressSanitizer" "$log" || true
  echo "leak records in the R process: $total"
  echo "leak records whose allocation stack passes through Velqor: $package_leaks"
  if ((package_leaks > 0)); then
    awk -v RS= -v ORS="\n\n" "/(Direct|Indirect) leak of/ && /$package/" "$log"
  fi
  echo "full report: $log"
fi
other_logs=$(find "$work" -maxdepth 1 -name 'asan.*' ! -name "asan.$r_pid" | wc -l)
echo "reports from other processes (shell wrappers around R, ignored): $other_logs"

if ((status != 0 || package_leaks > 0)); then
  echo "interrupt leak check: FAILED"
  exit 1
fi
echo "interrupt leak check: passed (no leak attributable to the package)"
