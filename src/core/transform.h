// Transforms applied to y and to each column before scoring.
#ifndef VELQOR_CORE_TRANSFORM_H
#define VELQOR_CORE_TRANSFORM_H

#include <cstddef>
#include <cstdint>

namespace velqor {

// True when all n values are finite.
bool all_values_finite(const double* values, std::size_t n);

// Replaces values[0, n) by rank / n, with the average rank for ties. `order`
// is scratch space for n indices. Returns true when there were no ties.
bool rank_transform(double* values, std::size_t n, int32_t* order);

// Scales values[0, n) to [0, 1] by (v - min) / (max - min); a constant vector
// becomes all 0. The values must be finite; a range too wide for a double is
// scaled in halves.
void unit_transform(double* values, std::size_t n);

// Applies VELQOR_TRANSFORM_* `transform` to n finite values in place; `order`
// is scratch space for n indices. VELQOR_TRANSFORM_NONE leaves them as they are.
void apply_transform(double* values, std::size_t n, int transform, int32_t* order);

}  // namespace velqor

#endif  // VELQOR_CORE_TRANSFORM_H
