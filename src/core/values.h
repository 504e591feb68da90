// Helpers on arrays of doubles that the engine and the transforms share.
#ifndef VELQOR_CORE_VALUES_H
#define VELQOR_CORE_VALUES_H

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace velqor {

// True when all n values are finite.
inline bool all_finite(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// Fills order[0, n) with the indices 0 .. n - 1 by ascending value, equal
// values by index, so that the order never depends on the sort's whims.
inline void order_by_value(const double* values, std::size_t n, int32_t* order) {
  for (std::size_t i = 0; i < n; ++i) order[i] = static_cast<int32_t>(i);
  std::sort(order, order + n, [values](int32_t a, int32_t b) {
    return values[a] < values[b] || (values[a] == values[b] && a < b);
  });
}

}  // namespace velqor

#endif  // VELQOR_CORE_VALUES_H
