// Baseline transcription of the straightforward sweep (benchmark only).
#ifndef VELQOR_BENCH_BASELINE_KERNEL_H
#define VELQOR_BENCH_BASELINE_KERNEL_H

#include "velqor.h"

namespace velqor_bench {

velqor_status baseline_pair_score(const double* x, const double* y, int n_obs, int absolute_kappa,
                                  double* score_out) noexcept;

// Column driver over the baseline kernel: one kernel call per column, plus
// the two self-scores when normalizing, as the package's driver did before.
velqor_status baseline_scores(const double* x, const double* y, int n_obs, int n_pred,
                              int normalize, int absolute_kappa, double ridge,
                              double* scores_out) noexcept;

}  // namespace velqor_bench

#endif  // VELQOR_BENCH_BASELINE_KERNEL_H
