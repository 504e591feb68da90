// Transforms applied to y and to each column before scoring.
#include "transform.h"

#include <algorithm>
#include <cmath>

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
  const double range = *bounds.second - low;
  for (std::size_t i = 0; i < n; ++i) {
    values[i] = range > 0 ? (values[i] - low) / range : 0.0;
  }
}

}  // namespace velqor
