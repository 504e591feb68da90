#include "score_estimate.h"

#include <cmath>
#include <limits>

namespace velqor {

// Self-scores grow with the square of the values' scale, so for values below
// about 1e-75 their product underflows although both are positive; with
// ridge 0 such a column is then normalized by the product of the two roots.
// Products in the normal range keep the plain formula, bit for bit.
double normalized_score(double score, double x_self, double y_self, double ridge) {
  const double product = x_self * y_self;
  if (product < std::numeric_limits<double>::min() && ridge == 0 && x_self > 0 && y_self > 0) {
    return score / (std::sqrt(x_self) * std::sqrt(y_self));
  }
  return (std::isfinite(product) && product > ridge) ? score / std::sqrt(product) : 0.0;
}

namespace {

double mean_of(const double* values, std::size_t m) {
  double total = 0.0;
  for (std::size_t k = 0; k < m; ++k) total += values[k];
  return total / static_cast<double>(m);
}

}  // namespace

ScoreEstimate anchored_score(const double* cross, const double* x_self, const double* y_self,
                             std::size_t m, std::size_t n, bool normalize, double ridge) {
  const double dn = static_cast<double>(n);
  const double dm = static_cast<double>(m);
  // Shares of the score: an anchor's sum over n, over n once more.
  const double cross_mean = mean_of(cross, m) / dn;
  double score = cross_mean;
  double x_mean = 0.0, y_mean = 0.0, scale = 1.0;
  if (normalize) {
    x_mean = mean_of(x_self, m) / dn;
    y_mean = mean_of(y_self, m) / dn;
    score = normalized_score(cross_mean, x_mean, y_mean, ridge);
    if (score == 0.0) return ScoreEstimate{0.0, 0.0};
    scale = 1.0 / (std::sqrt(x_mean) * std::sqrt(y_mean));
  }
  if (m >= n) return ScoreEstimate{score, 0.0};
  if (m < 2) return ScoreEstimate{score, std::numeric_limits<double>::quiet_NaN()};
  // Each anchor's part in the estimate, linearized about the means.
  const auto part = [&](std::size_t k) {
    const double share = cross[k] / dn;
    if (!normalize) return share;
    return share * scale - 0.5 * score * (x_self[k] / dn / x_mean + y_self[k] / dn / y_mean);
  };
  double total = 0.0;
  for (std::size_t k = 0; k < m; ++k) total += part(k);
  const double mean = total / dm;
  double squares = 0.0;
  for (std::size_t k = 0; k < m; ++k) {
    const double deviation = part(k) - mean;
    squares += deviation * deviation;
  }
  const double variance = squares / (dm - 1.0) * (1.0 - dm / dn) / dm;
  return ScoreEstimate{score, std::sqrt(variance)};
}

}  // namespace velqor
