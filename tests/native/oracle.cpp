#include "oracle.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace velqor_test {

double oracle_score(const std::vector<double>& x, const std::vector<double>& y,
                    bool absolute_kappa) {
  const std::size_t n = x.size();
  const double nd = static_cast<double>(n);
  long double total = 0.0L;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double radius_x = std::fabs(x[i] - x[j]);
      const double radius_y = std::fabs(y[i] - y[j]);
      long double ball_x = 0, ball_y = 0, ball_xy = 0;
      long double sum_diff = 0, sum_cos_x = 0, sum_cos_y = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const bool in_x = std::fabs(x[k] - x[j]) <= radius_x;
        const bool in_y = std::fabs(y[k] - y[j]) <= radius_y;
        ball_x += in_x;
        ball_y += in_y;
        if (in_x && in_y) {
          ball_xy += 1;
          sum_diff += std::cos(x[k] - y[k]);
          sum_cos_x += std::cos(x[k]);
          sum_cos_y += std::cos(y[k]);
        }
      }
      const long double w = ball_xy / nd - (ball_x / nd) * (ball_y / nd);
      long double kappa = sum_diff / ball_xy - (sum_cos_y / ball_xy) * (sum_cos_x / ball_xy);
      if (absolute_kappa) kappa = std::fabs(kappa);
      total += w * w * kappa;
    }
  }
  return static_cast<double>(total / (nd * nd));
}

std::vector<double> random_vector(std::size_t n, uint64_t seed, double low, double high,
                                  int levels) {
  std::mt19937_64 engine(seed);
  std::vector<double> values(n);
  if (levels > 0) {
    std::uniform_int_distribution<int> pick(0, levels - 1);
    const double step = levels > 1 ? (high - low) / (levels - 1) : 0.0;
    for (double& v : values) v = low + step * pick(engine);
  } else {
    std::uniform_real_distribution<double> uniform(low, high);
    for (double& v : values) v = uniform(engine);
  }
  return values;
}

double relative_difference(double a, double b, double floor) {
  const double scale = std::max({std::fabs(a), std::fabs(b), floor});
  return std::fabs(a - b) / scale;
}

}  // namespace velqor_test
