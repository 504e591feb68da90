// Transforms applied to y and to each column before scoring.
//
// Under "rank" and "unit" reversing a variable is an exact sign change of
// what the engine reads (the rank transform's values, the unit angles), so
// that it can score the mean over the four reflections of x and y (see
// score_engine.cpp).
#ifndef VELQOR_CORE_TRANSFORM_H
#define VELQOR_CORE_TRANSFORM_H

#include <cstddef>
#include <cstdint>

namespace velqor {

// Replaces values[0, n) by 2r - 1 - n for their average rank r (a multiple
// of 1/2): whole numbers, so distances between them are exact, and the
// midrank (r - 1/2) / n is 1/2 + value / (2n). Reversing the order
// (r -> n + 1 - r) negates every value. `order` is scratch space for n
// indices. Returns true when there were no ties (the values are then the
// "rank grid" 1 - n, 3 - n, ..., n - 1).
bool rank_transform(double* values, std::size_t n, int32_t* order);

// Writes the angle of each of the n finite values `sorted` (ascending)
// under "unit", (v - (min + max) / 2) / (max - min), in [-1/2, 1/2] (min-max
// scaling to [0, 1], less 1/2), 0 throughout a constant vector. Negating
// every value negates every angle exactly. The distance balls are those of
// the raw values, read from `sorted` afterwards: values on a lattice
// min + k h (recorded to a resolution) are replaced in place by their codes
// k less half the largest, so that distances equal on the lattice stay
// equal and a change of units or origin changes nothing; when max - min
// overflows a double, `sorted` is halved in place, so that distances stay
// finite.
void place_unit_values(double* sorted, double* angles, std::size_t n);

// Applies VELQOR_TRANSFORM_* `transform` to n finite values in place before
// they are scored; `order` is scratch space for n indices. Only "rank"
// changes them: under "unit" the engine reads the raw values and scales
// their angles itself (place_unit_values()), so that its balls are decided on
// the raw distances.
void apply_transform(double* values, std::size_t n, int transform, int32_t* order);

}  // namespace velqor

#endif  // VELQOR_CORE_TRANSFORM_H
