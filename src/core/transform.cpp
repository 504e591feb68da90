// Transforms applied to y and to each column before scoring.
#include "transform.h"

#include <algorithm>
#include <cmath>

#include "values.h"
#include "velqor.h"

namespace velqor {

bool rank_transform(double* values, std::size_t n, int32_t* order) {
  order_by_value(values, n, order);
  const double dn = static_cast<double>(n);
  bool tie_free = true;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && values[order[end]] == values[order[start]]) ++end;
    if (end - start > 1) tie_free = false;
    // Positions start .. end - 1 hold ranks start + 1 .. end, whose mean r
    // gives 2r - 1 - n = start + end - n.
    const double value = static_cast<double>(start + end) - dn;
    for (std::size_t p = start; p < end; ++p) values[order[p]] = value;
    start = end;
  }
  return tie_free;
}

void place_unit_values(double* sorted, double* angles, std::size_t n) {
  if (n == 0) return;
  const double low = sorted[0];
  const double high = sorted[n - 1];
  const double range = high - low;
  if (!(range > 0)) {
    std::fill(angles, angles + n, 0.0);
  } else if (std::isfinite(range)) {
    // Each step commutes with negation, so a negated vector gets exactly the
    // negated angles (its min and max trade places).
    const double centre = 0.5 * low + 0.5 * high;
    for (std::size_t p = 0; p < n; ++p) angles[p] = (sorted[p] - centre) / range;
  } else {
    // max - min overflows; the halves cannot.
    const double centre = 0.25 * low + 0.25 * high;
    const double half_range = 0.5 * high - 0.5 * low;
    for (std::size_t p = 0; p < n; ++p) {
      sorted[p] *= 0.5;
      angles[p] = (sorted[p] - centre) / half_range;
    }
  }
}

void apply_transform(double* values, std::size_t n, int transform, int32_t* order) {
  if (transform == VELQOR_TRANSFORM_RANK) rank_transform(values, n, order);
}

}  // namespace velqor
