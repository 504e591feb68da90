// Pair score kernel: the dependence score of two vectors.
#ifndef VELQOR_CORE_PAIR_SCORE_H
#define VELQOR_CORE_PAIR_SCORE_H

#include "velqor.h"

namespace velqor {

// Scores x against y (n_obs >= 1 values each; they may be the same array).
// Returns STATUS_OK, STATUS_NO_MEMORY or STATUS_NON_FINITE, and writes
// *score_out only on STATUS_OK.
velqor_status compute_pair_score(const double* x, const double* y, int n_obs, int absolute_kappa,
                                 double* score_out) noexcept;

}  // namespace velqor

#endif  // VELQOR_CORE_PAIR_SCORE_H
