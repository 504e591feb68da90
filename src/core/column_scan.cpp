// Per-column reads for the checks made before scoring (see column_scan.h).
#include "column_scan.h"

#include <cmath>
#include <cstddef>

namespace {

// Calls visit(value) for the selected values of x, in order.
template <typename Visit>
void for_each_value(const double* x, const int* rows, std::size_t n_rows, Visit visit) {
  if (rows == nullptr) {
    for (std::size_t i = 0; i < n_rows; ++i) visit(x[i]);
  } else {
    for (std::size_t i = 0; i < n_rows; ++i) visit(x[rows[i]]);
  }
}

bool counted(double value, bool skip_infinite) {
  return skip_infinite ? std::isfinite(value) : !std::isnan(value);
}

struct Spread {
  double size;
  double spread;
};

// Values above this in absolute value are scaled by 2^-64 (exactly: a power
// of two) before they are summed, so that neither sums nor deviations from
// the mean overflow, even where long double is no wider than double.
constexpr double kLargeValue = 0x1p1000;

// The means of the counted values taken times `scale` and divided by it
// again at the end, with sums in long double. Like R's colMeans(), the mean
// is rounded to double before the deviations are taken from it.
Spread scaled_spread(const double* x, const int* rows, std::size_t n_rows, bool skip_infinite,
                     std::size_t count, long double scale) {
  long double sum = 0;
  long double absolute_sum = 0;
  for_each_value(x, rows, n_rows, [&](double value) {
    if (!counted(value, skip_infinite)) return;
    const long double scaled = value * scale;
    sum += scaled;
    absolute_sum += std::fabs(scaled);
  });
  const double mean = static_cast<double>(sum / count);
  long double deviation_sum = 0;
  for_each_value(x, rows, n_rows, [&](double value) {
    if (counted(value, skip_infinite)) deviation_sum += std::fabs(value * scale - mean);
  });
  return {static_cast<double>(absolute_sum / count / scale),
          static_cast<double>(deviation_sum / count / scale)};
}

}  // namespace

extern "C" std::size_t velqor_scan_column(const double* x, std::size_t n, int* keep, double* low,
                                          double* high) {
  std::size_t nonfinite = 0;
  double lowest = *low;
  double highest = *high;
  for (std::size_t i = 0; i < n; ++i) {
    const double value = x[i];
    if (std::isfinite(value)) {
      if (value < lowest) lowest = value;
      if (value > highest) highest = value;
    } else {
      ++nonfinite;
      if (keep != nullptr) keep[i] = 0;
    }
  }
  *low = lowest;
  *high = highest;
  return nonfinite;
}

extern "C" std::size_t velqor_nonfinite_positions(const double* x, std::size_t n, int* positions) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) positions[found++] = static_cast<int>(i + 1);
  }
  return found;
}

extern "C" void velqor_column_spread(const double* x, const int* rows, std::size_t n_rows,
                                     int skip_infinite, double* size, double* spread) {
  const bool skip = skip_infinite != 0;
  std::size_t count = 0;
  bool large = false;
  bool all_equal = true;
  double first = 0;
  for_each_value(x, rows, n_rows, [&](double value) {
    if (!counted(value, skip)) return;
    if (count == 0) first = value;
    all_equal = all_equal && value == first;
    large = large || (std::isfinite(value) && std::fabs(value) > kLargeValue);
    ++count;
  });
  if (count == 0) {
    *size = NAN;
    *spread = NAN;
    return;
  }
  const Spread result = scaled_spread(x, rows, n_rows, skip, count, large ? 0x1p-64L : 1.0L);
  *size = result.size;
  // The mean of equal values may miss them by a rounding; their spread is 0.
  *spread = all_equal ? 0.0 : result.spread;
}

extern "C" double velqor_column_largest(const double* x, const int* rows, std::size_t n_rows) {
  double largest = 0;
  for_each_value(x, rows, n_rows, [&](double value) {
    if (std::isfinite(value) && std::fabs(value) > largest) largest = std::fabs(value);
  });
  return largest;
}

extern "C" int velqor_column_equals(const double* x, const double* y, const int* rows,
                                    std::size_t n_rows) {
  std::size_t equal = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const std::size_t row = rows == nullptr ? i : static_cast<std::size_t>(rows[i]);
    if (std::isnan(x[row]) || std::isnan(y[row])) continue;
    if (x[row] != y[row]) return 0;
    ++equal;
  }
  return equal >= 2 ? 1 : 0;
}
