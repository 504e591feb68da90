#!/bin/sh
# The default path (transform "rank", normalized, one thread) of this tree
# against another revision, per column, on the same data (bench/column_cost.cpp
# built against each tree's core): CPU milliseconds, the best of alternating
# runs, and callgrind's instruction count for one more column, which does not
# depend on the load of a shared machine.
#
# Usage, from the package root: bench/compare-revision.sh [revision] [transform]
#   (defaults: main, rank). Environment: COMPARE_SIZES (default
#   "300:41 1000:9 3000:3", n:columns), COMPARE_ROUNDS (timing rounds,
#   default 5), COMPARE_CALLGRIND (0 to skip the counts).
set -eu
revision=${1:-main}
transform=${2:-rank}
sizes=${COMPARE_SIZES:-"300:41 1000:9 3000:3"}
rounds=${COMPARE_ROUNDS:-5}
work=build/compare-$(echo "$revision" | tr '/' '-')
rm -rf "$work" && mkdir -p "$work/src"
git archive "$revision" | tar -x -C "$work/src"
flags="-std=c++17 -O2 -DNDEBUG -DVELQOR_BUILDING -pthread"
g++ $flags -I"$work/src/inst/include" -I"$work/src/src/core" bench/column_cost.cpp \
  "$work"/src/src/core/*.cpp -o "$work/cost_revision"
g++ $flags -Iinst/include -Isrc/core bench/column_cost.cpp src/core/*.cpp -o "$work/cost_tree"

echo "Per column, transform \"$transform\", normalized, one thread: $revision against this tree"
printf '%6s %8s | %14s %14s %8s | %16s %16s %8s\n' n columns "$revision ms" "tree ms" ratio \
  "$revision Ir/col" "tree Ir/col" ratio
# Instructions of velqor_scores_ext_core for `columns` columns.
count() {
  valgrind --tool=callgrind --callgrind-out-file=/dev/null --collect-atstart=no \
    --toggle-collect=velqor_scores_ext_core "$1" "$2" "$3" 1 "$transform" 0 2>&1 |
    sed -n 's/.*Collected : //p'
}
for size in $sizes; do
  n=${size%%:*}
  columns=${size##*:}
  best_revision=1e300
  best_tree=1e300
  round=0
  while [ "$round" -lt "$rounds" ]; do
    ms=$("$work/cost_revision" "$n" "$columns" 1 "$transform" 0 | cut -f5)
    best_revision=$(echo "$ms $best_revision" | awk '{print ($1 < $2) ? $1 : $2}')
    ms=$("$work/cost_tree" "$n" "$columns" 1 "$transform" 0 | cut -f5)
    best_tree=$(echo "$ms $best_tree" | awk '{print ($1 < $2) ? $1 : $2}')
    round=$((round + 1))
  done
  ir_revision=- ir_tree=- ir_ratio=-
  if [ "${COMPARE_CALLGRIND:-1}" != 0 ]; then
    # One more column: the counts of `columns` and of one column apart.
    ir_revision=$(( ($(count "$work/cost_revision" "$n" "$columns") - \
      $(count "$work/cost_revision" "$n" 1)) / (columns - 1) ))
    ir_tree=$(( ($(count "$work/cost_tree" "$n" "$columns") - \
      $(count "$work/cost_tree" "$n" 1)) / (columns - 1) ))
    ir_ratio=$(echo "$ir_tree $ir_revision" | awk '{printf "%.3f", $1 / $2}')
  fi
  printf '%6d %8d | %14.3f %14.3f %8.3f | %16s %16s %8s\n' "$n" "$columns" "$best_revision" \
    "$best_tree" "$(echo "$best_tree $best_revision" | awk '{print $1 / $2}')" "$ir_revision" \
    "$ir_tree" "$ir_ratio"
done
