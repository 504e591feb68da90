// Normalizing a score, and the score estimated from a subset of anchors
// with its standard error.
#ifndef VELQOR_CORE_SCORE_ESTIMATE_H
#define VELQOR_CORE_SCORE_ESTIMATE_H

#include <cstddef>

namespace velqor {

// score / sqrt(x_self * y_self), or 0 when that product is not above ridge.
double normalized_score(double score, double x_self, double y_self, double ridge);

struct ScoreEstimate {
  double score;
  double standard_error;
};

// The score over m anchors drawn without replacement from n observations,
// from each anchor's cross terms and self terms (sums over all n second
// observations, as ScoreEngine::anchor_terms() gives them; the self terms
// are read only with `normalize`). Each sum over n is an anchor's share of
// the score, whose mean over all n anchors is the exact score; so the
// unnormalized estimate is unbiased, and the normalized one, the ratio of
// such means, is consistent with a bias of order 1 / m. The standard error
// is that of a mean of a sample without replacement (by the delta method
// for the ratio): 0 when m = n, NaN for a single anchor of several.
ScoreEstimate anchored_score(const double* cross, const double* x_self, const double* y_self,
                             std::size_t m, std::size_t n, bool normalize, double ridge);

}  // namespace velqor

#endif  // VELQOR_CORE_SCORE_ESTIMATE_H
