// Walks outward from one value of a sorted array: the observations in
// ascending distance from an anchor, in O(1) a step.
#ifndef VELQOR_CORE_OUTWARD_WALK_H
#define VELQOR_CORE_OUTWARD_WALK_H

#include <cstddef>
#include <cstdint>
#include <limits>

#include "score_engine.h"
#include "values.h"

namespace velqor {

// A walk over the ascending array sorted[0, n) in ascending distance from
// sorted[center]: a merge of the neighbours on the left and on the right.
// The array must hold a NaN at sorted[-1] and +infinity at sorted[n], so that
// a side that has run out never wins: a NaN distance on the left loses every
// comparison, an infinite one on the right loses to every left distance
// (finite inputs give distances that are never NaN). A step has no branch
// (the comparison is close to a coin flip and would mispredict), but it waits
// on the load that the previous step chose, so callers step two walks in one
// loop to overlap their chains. Walks are plain locals, so that they live in
// registers.
VELQOR_ALWAYS_INLINE OutwardWalk start_walk(const double* sorted, std::size_t center) {
  const auto c = static_cast<std::ptrdiff_t>(center);
  return OutwardWalk{sorted[c], c, c + 1};
}

// Position of the walk's next observation (after the centre itself, which
// comes first at distance 0); its distance goes to *distance. Ties take the
// left.
VELQOR_ALWAYS_INLINE std::size_t walk_step(const double* sorted, OutwardWalk& walk,
                                           double* distance) {
  const double left_distance = walk.value - sorted[walk.left - 1];
  const double right_distance = sorted[walk.right] - walk.value;
  const bool take_left = left_distance <= right_distance;
  // The smaller distance, or the right one when the left is NaN.
  *distance = left_distance < right_distance ? left_distance : right_distance;
  const std::ptrdiff_t position = take_left ? walk.left - 1 : walk.right;
  walk.left -= take_left;
  walk.right += !take_left;
  return static_cast<std::size_t>(position);
}

// Fills origin with 0..n-1 ordered by ascending value (ties by index, so the
// order is reproducible) and sorted with the values in that order.
// sorted has room for the walk's end markers on either side (see walk_step).
inline void sort_with_origin(const double* values, std::size_t n, int32_t* origin, double* sorted) {
  order_by_value(values, n, origin);
  for (std::size_t p = 0; p < n; ++p) sorted[p] = values[origin[p]];
  sorted[-1] = std::numeric_limits<double>::quiet_NaN();
  sorted[n] = std::numeric_limits<double>::infinity();
}

}  // namespace velqor

#endif  // VELQOR_CORE_OUTWARD_WALK_H
