// Pair score kernel.
//
// For every anchor j and every second observation i, the pair contributes
// w^2 * kappa, where w compares the joint distance ball around j (radii
// |x_i - x_j| and |y_i - y_j|) with the product of the two marginal balls, and
// kappa compares the mean of cos(x - y) in the joint ball with the product of
// the means of cos x and cos y there. The score is the sum over all n^2 pairs
// divided by n^2. ScoreEngine does the work.
#include "pair_score.h"

#include <algorithm>
#include <cmath>

#include "score_engine.h"

namespace velqor {

velqor_status compute_pair_score(const double* x, const double* y, int n_obs, int absolute_kappa,
                                 double* score_out) noexcept {
  ScoreEngine engine(n_obs);
  if (!engine.ok()) return STATUS_NO_MEMORY;
  const std::size_t n = static_cast<std::size_t>(n_obs);
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return STATUS_NON_FINITE;
  }
  // Equal vectors take the cheaper self-score path; the result is the same.
  if (x == y || std::equal(x, x + n, y)) return engine.self_score(x, absolute_kappa, score_out);
  engine.prepare_response(y);
  return engine.cross_score(x, y, absolute_kappa, score_out);
}

}  // namespace velqor

extern "C" double velqor_single_score_core(const double* x, const double* y, int n_obs,
                                           int absolute_kappa) {
  double score = std::nan("");
  if (n_obs <= 0 || x == nullptr || y == nullptr) return score;
  if (velqor::compute_pair_score(x, y, n_obs, absolute_kappa, &score) != STATUS_OK) {
    return std::nan("");
  }
  return score;
}
