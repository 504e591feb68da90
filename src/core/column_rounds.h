// Rounds of columns scored on several threads, for velqor_scores_ext_core().
#ifndef VELQOR_CORE_COLUMN_ROUNDS_H
#define VELQOR_CORE_COLUMN_ROUNDS_H

#include <cstdint>

#include "velqor.h"

namespace velqor {

// What every column of one call shares, checked before the first round: y is
// finite, the transform known and the ridge valid.
struct ColumnJob {
  const double* x;  // column-major, n_obs rows
  const double* y;  // the response, untransformed
  int n_obs;
  int normalize;
  int absolute_kappa;
  double ridge;
  int transform;        // VELQOR_TRANSFORM_*
  double y_self_score;  // with normalize: the self-score of the transformed y
};

// The self-score of the transformed y (STATUS_OK or STATUS_NO_MEMORY).
velqor_status transformed_self_score(const double* y, int n_obs, int transform, int absolute_kappa,
                                     double* score_out) noexcept;

// Scores columns [first, first + count) of job.x into scores_out[first ...]
// with up to `threads` threads, the calling thread among them; fewer when a
// thread cannot be started. Threads claim columns in ascending order. On
// failure the status of the lowest failing column c is returned, columns
// [first, c) are written and the rest of scores_out is untouched. Every
// thread is joined and every buffer freed before it returns.
velqor_status score_round(const ColumnJob& job, int64_t first, int64_t count, int threads,
                          double* scores_out) noexcept;

}  // namespace velqor

#endif  // VELQOR_CORE_COLUMN_ROUNDS_H
