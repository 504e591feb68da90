// Summaries of a column's values for its null (see column_summary.h).
#include "column_summary.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

size_t velqor_column_tie_runs(const double* x, const int* rows, size_t n_rows, double* sorted,
                              int* lengths) {
  for (std::size_t i = 0; i < n_rows; ++i) sorted[i] = x[rows == nullptr ? i : rows[i]];
  // NaN first moved to the end: a comparison sort needs a strict order.
  double* const numbers_end =
      std::partition(sorted, sorted + n_rows, [](double value) { return !std::isnan(value); });
  std::sort(sorted, numbers_end);
  std::size_t n_runs = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      ++lengths[n_runs - 1];
    } else {
      lengths[n_runs++] = 1;
    }
  }
  return n_runs;
}

void velqor_column_value_features(const double* x, const int* rows, size_t n_rows, int angles,
                                  double* scratch, int* lengths, double* features) {
  const std::size_t n_runs = velqor_column_tie_runs(x, rows, n_rows, scratch, lengths);
  const double n = static_cast<double>(n_rows);
  double tied = 0;
  for (std::size_t r = 0; r < n_runs; ++r) {
    const double share = lengths[r] / n;
    tied += share * share;
  }
  const double low = scratch[0];
  const double spread = scratch[n_rows - 1] - low;
  // scratch now holds the scaled values, in sorted order: the moments below
  // do not depend on the order.
  double centre = 0;
  double mean_cos = 0;
  double mean_sin = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    if (angles) {
      mean_cos += std::cos(scratch[i]);
      mean_sin += std::sin(scratch[i]);
    }
    scratch[i] = spread > 0 ? (scratch[i] - low) / spread : 0.5;
    centre += scratch[i];
  }
  centre /= n;
  double second = 0;
  double third = 0;
  double cosine = 0;
  double distance = 0;
  for (std::size_t i = 0; i < n_rows; ++i) {
    const double deviation = scratch[i] - centre;
    second += deviation * deviation;
    third += deviation * deviation * deviation;
    cosine += std::cos(scratch[i] - 0.5);
    distance += std::fabs(scratch[i] - 0.5);
  }
  const double deviation = std::sqrt(second / n);
  const double skewness = deviation > 0 ? third / n / (deviation * deviation * deviation) : 0;
  features[0] = 1;
  features[1] = deviation;
  features[2] = tied;
  features[3] = std::fabs(centre - 0.5);
  features[4] = std::fabs(skewness);
  features[5] = cosine / n;
  features[6] = distance / n;
  features[7] = 1 / static_cast<double>(n_runs);
  if (angles) {
    mean_cos /= n;
    mean_sin /= n;
    features[8] = mean_cos;
    features[9] = mean_sin;
    features[10] = mean_cos * mean_cos + mean_sin * mean_sin;
  }
}
