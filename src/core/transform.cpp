// Transforms applied to y and to each column before scoring.
#include "transform.h"

#include <algorithm>
#include <cmath>
#include <limits>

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

namespace {

// The step h of a lattice low + k h (k whole) that holds every one of the n
// ascending values `sorted` to within the rounding of the values, or 0 when
// there is none. Data recorded to a resolution (prices in cents, lengths in
// millimetres, counts) lie on one; continuous data do not. The candidates
// are the smallest gap and its fractions down to 1/16, since the smallest
// gap can be a multiple of the resolution; each is refined to range / codes, which
// spreads the rounding of one gap over the whole range.
double lattice_step(const double* sorted, std::size_t n) {
  const double low = sorted[0];
  const double range = sorted[n - 1] - low;
  double smallest_gap = 0;
  for (std::size_t p = 1; p < n; ++p) {
    const double gap = sorted[p] - sorted[p - 1];
    if (gap > 0 && (smallest_gap == 0 || gap < smallest_gap)) smallest_gap = gap;
  }
  if (!(smallest_gap > 0)) return 0;
  // Codes stay whole numbers far inside a double's exact integers.
  constexpr double kMaxCode = 4398046511104.0;  // 2^42
  const double magnitude = std::max(std::fabs(low), std::fabs(sorted[n - 1]));
  for (int divisor = 1; divisor <= 16; ++divisor) {
    const double codes = std::nearbyint(range / (smallest_gap / divisor));
    if (!(codes <= kMaxCode)) return 0;
    const double step = range / codes;
    // Values recorded on the lattice miss it by a few roundings of their
    // own size; values off it miss by a share of the step.
    const double tolerance =
        64 * std::numeric_limits<double>::epsilon() * (magnitude / step + codes);
    bool on_lattice = true;
    for (std::size_t p = 1; p < n && on_lattice; ++p) {
      const double offset = (sorted[p] - low) / step;
      on_lattice = std::fabs(offset - std::nearbyint(offset)) <= tolerance;
    }
    if (on_lattice) return step;
  }
  return 0;
}

}  // namespace

void place_unit_values(double* sorted, double* angles, std::size_t n) {
  if (n == 0) return;
  const double low = sorted[0];
  const double high = sorted[n - 1];
  const double range = high - low;
  if (!(range > 0)) {
    std::fill(angles, angles + n, 0.0);
    return;
  }
  const double step = std::isfinite(range) ? lattice_step(sorted, n) : 0;
  if (step > 0) {
    // Values on a lattice are read as their whole-number codes, centred:
    // distances between them are exact, so distances equal on the lattice
    // stay equal (rounding would break them one way or the other as the
    // values are shifted or rescaled), and a change of units or origin
    // gives the same codes. The codes of negated values are the negated
    // codes, exactly (each is a half or whole number).
    const double top = std::nearbyint(range / step);
    const double middle = 0.5 * top;
    for (std::size_t p = 0; p < n; ++p) {
      sorted[p] = std::nearbyint((sorted[p] - low) / step) - middle;
      angles[p] = sorted[p] / top;
    }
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
