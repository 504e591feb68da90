// Transforms applied to y and to each column before scoring.
#include "transform.h"

#include <algorithm>
#include <cmath>

#include "velqor.h"

namespace velqor {

bool all_values_finite(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

bool rank_transform(double* values, std::size_t n, int32_t* order) {
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
  std::sort(order, order + n, [values](int32_t a, int32_t b) {
    return values[a] < values[b] || (values[a] == values[b] && a < b);
  });
  const double dn = static_cast<double>(n);
  bool tie_free = true;
  std::size_t start = 0;
  while (start < n) {
    std::size_t end = start + 1;
    while (end < n && values[order[end]] == values[order[start]]) ++end;
    if (end - start > 1) tie_free = false;
    // Positions start .. end - 1 hold ranks start + 1 .. end; their mean.
    const double rank = 0.5 * static_cast<double>(start + 1 + end);
    for (std::size_t p = start; p < end; ++p) values[order[p]] = rank / dn;
    start = end;
  }
  return tie_free;
}

void unit_transform(double* values, std::size_t n) {
  if (n == 0) return;
  const auto bounds = std::minmax_element(values, values + n);
  const double low = *bounds.first;
  const double high = *bounds.second;
  const double range = high - low;
  if (!(range > 0)) {
    std::fill(values, values + n, 0.0);
  } else if (std::isfinite(range)) {
    for (std::size_t i = 0; i < n; ++i) values[i] = (values[i] - low) / range;
  } else {
    // max - min overflows; the halves cannot, and the extremes still map to
    // exactly 0 and 1.
    const double half_low = 0.5 * low;
    const double half_range = 0.5 * high - half_low;
    for (std::size_t i = 0; i < n; ++i) values[i] = (0.5 * values[i] - half_low) / half_range;
  }
}

void apply_transform(double* values, std::size_t n, int transform, int32_t* order) {
  if (transform == VELQOR_TRANSFORM_RANK) {
    rank_transform(values, n, order);
  } else if (transform == VELQOR_TRANSFORM_UNIT) {
    unit_transform(values, n);
  }
}

}  // namespace velqor
