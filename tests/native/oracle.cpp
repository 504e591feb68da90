#include "oracle.h"

#include <algorithm>
#include <cmath>
#include <random>

namespace velqor_test {

// kappa = mean cos(x - y) - mean cos x * mean cos y over the joint ball is
// evaluated as cov(cos x, cos y) + mean(sin x * sin y), with cos v = 1 - vers v
// and the covariance taken about the ball means of vers, in long double. No
// cosine near 1 is ever formed, so values on any scale keep their digits.
double oracle_score(const std::vector<double>& x, const std::vector<double>& y,
                    bool absolute_kappa) {
  const std::size_t n = x.size();
  const long double nd = static_cast<long double>(n);
  std::vector<long double> vers_x(n), vers_y(n), sin_product(n);
  for (std::size_t k = 0; k < n; ++k) {
    const long double half_x = std::sin(0.5L * x[k]), half_y = std::sin(0.5L * y[k]);
    vers_x[k] = 2 * half_x * half_x;
    vers_y[k] = 2 * half_y * half_y;
    sin_product[k] =
        std::sin(static_cast<long double>(x[k])) * std::sin(static_cast<long double>(y[k]));
  }
  std::vector<char> in_ball(n);
  long double total = 0.0L;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double radius_x = std::fabs(x[i] - x[j]);
      const double radius_y = std::fabs(y[i] - y[j]);
      long double ball_x = 0, ball_y = 0, ball_xy = 0;
      long double sum_x = 0, sum_y = 0, sum_sin = 0;
      for (std::size_t k = 0; k < n; ++k) {
        const bool in_x = std::fabs(x[k] - x[j]) <= radius_x;
        const bool in_y = std::fabs(y[k] - y[j]) <= radius_y;
        ball_x += in_x;
        ball_y += in_y;
        in_ball[k] = in_x && in_y;
        if (in_ball[k]) {
          ball_xy += 1;
          sum_x += vers_x[k];
          sum_y += vers_y[k];
          sum_sin += sin_product[k];
        }
      }
      const long double mean_x = sum_x / ball_xy, mean_y = sum_y / ball_xy;
      long double covariance = 0;
      for (std::size_t k = 0; k < n; ++k) {
        if (in_ball[k]) covariance += (vers_x[k] - mean_x) * (vers_y[k] - mean_y);
      }
      const long double w = ball_xy / nd - (ball_x / nd) * (ball_y / nd);
      long double kappa = covariance / ball_xy + sum_sin / ball_xy;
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

Problem make_problem(int n_obs, int n_pred, uint64_t seed) {
  Problem p{n_obs, n_pred, {}, random_vector(n_obs, seed, 0, 3)};
  for (int c = 0; c < n_pred; ++c) {
    auto column = random_vector(n_obs, seed + 1 + c, 0, 3, c % 3 == 0 ? 5 : 0);
    if (c % 2 == 0) {
      for (int i = 0; i < n_obs; ++i) column[i] = p.y[i] + 0.3 * column[i];
    }
    p.x.insert(p.x.end(), column.begin(), column.end());
  }
  return p;
}

}  // namespace velqor_test
