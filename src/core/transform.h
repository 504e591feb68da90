// Transforms applied to y and to each column before scoring.
//
// A transform gives every value two coordinates: a position, from which the
// distance balls are taken, and an angle, which the local cosine term reads.
// Under "none" both are the raw value. Under "rank" and "unit" the angles are
// centred, a = u - 1/2 for the transformed value u in [0, 1], so that the
// reflection u -> 1 - u is the sign change a -> -a; the engine then scores
// the mean over the four reflections of x and y (see score_engine.cpp).
#ifndef VELQOR_CORE_TRANSFORM_H
#define VELQOR_CORE_TRANSFORM_H

#include <cstddef>

namespace velqor {

// True when all n values are finite.
bool all_values_finite(const double* values, std::size_t n);

// Replaces the n finite values `sorted`, in ascending order, by their
// positions (still ascending) and writes the angle of each to angles[p].
// Returns true under "rank" when no two values tie (the positions are then
// the rank grid 1 - n, 3 - n, ..., n - 1), false otherwise.
// * VELQOR_TRANSFORM_NONE: positions and angles are the values.
// * VELQOR_TRANSFORM_RANK: for average rank r (a multiple of 1/2), the
//   position 2r - 1 - n, a whole number, so that distances are exact and
//   reversing the order (r -> n + 1 - r) changes only their signs; the angle
//   is the midrank (r - 1/2) / n less 1/2, which is position / (2n).
// * VELQOR_TRANSFORM_UNIT: positions are the values, whose distances are
//   those of the raw data (halved when max - min overflows a double); the
//   angle is (v - (min + max) / 2) / (max - min), in [-1/2, 1/2], and 0
//   throughout a constant vector. Negating every value negates every angle
//   exactly.
bool place_sorted_values(double* sorted, double* angles, std::size_t n, int transform);

}  // namespace velqor

#endif  // VELQOR_CORE_TRANSFORM_H
