// Transforms applied to y and to each column before scoring.
#include "transform.h"

#include <cmath>

#include "velqor.h"

namespace velqor {
namespace {

bool place_ranks(double* sorted, double* angles, std::size_t n) {
  const double dn = static_cast<double>(n);
  const double two_n = 2.0 * dn;
  bool tie_free = true;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && sorted[end] == sorted[start]) ++end;
    if (end - start > 1) tie_free = false;
    // Positions start .. end - 1 hold ranks start + 1 .. end, whose mean r
    // gives 2r - 1 - n = start + end - n.
    const double position = static_cast<double>(start + end) - dn;
    const double angle = position / two_n;
    for (std::size_t p = start; p < end; ++p) {
      sorted[p] = position;
      angles[p] = angle;
    }
    start = end;
  }
  return tie_free;
}

void place_unit(double* sorted, double* angles, std::size_t n) {
  const double low = sorted[0];
  const double high = sorted[n - 1];
  const double range = high - low;
  if (!(range > 0)) {
    for (std::size_t p = 0; p < n; ++p) angles[p] = 0.0;
  } else if (std::isfinite(range)) {
    // Each step commutes with negation, so a negated vector gets exactly the
    // negated angles (its min and max trade places).
    const double centre = 0.5 * low + 0.5 * high;
    for (std::size_t p = 0; p < n; ++p) angles[p] = (sorted[p] - centre) / range;
  } else {
    // max - min overflows; the halves cannot. Halving is exact but for
    // subnormal values, which move by at most one unit (two of them may then
    // tie, at a distance far below any other in this vector).
    const double centre = 0.25 * low + 0.25 * high;
    const double half_range = 0.5 * high - 0.5 * low;
    for (std::size_t p = 0; p < n; ++p) {
      sorted[p] *= 0.5;
      angles[p] = (sorted[p] - centre) / half_range;
    }
  }
}

}  // namespace

bool all_values_finite(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

bool place_sorted_values(double* sorted, double* angles, std::size_t n, int transform) {
  if (n == 0) return false;
  if (transform == VELQOR_TRANSFORM_RANK) return place_ranks(sorted, angles, n);
  if (transform == VELQOR_TRANSFORM_UNIT) {
    place_unit(sorted, angles, n);
  } else {
    for (std::size_t p = 0; p < n; ++p) angles[p] = sorted[p];
  }
  return false;
}

}  // namespace velqor
