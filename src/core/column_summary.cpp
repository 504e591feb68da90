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
