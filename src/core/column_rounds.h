// Runs of columns scored on several threads: the one driver behind
// velqor_scores_core(), velqor_scores_ext_core() and velqor_scores_run_core().
#ifndef VELQOR_CORE_COLUMN_ROUNDS_H
#define VELQOR_CORE_COLUMN_ROUNDS_H

#include <chrono>
#include <cstdint>

#include "velqor.h"

namespace velqor {

// What every column of one call shares, prepared before the first column:
// the call's checked settings, the rows to score, y on them (finite there)
// and its self-score.
struct ColumnJob {
  // normalize, absolute_kappa, ridge, transform and pairwise say how each
  // column is scored; `rows` below, not settings.rows, says where.
  velqor_options settings;
  const double* x;  // column-major, n_obs rows
  int n_obs;
  // The rows every column starts from: nullptr for rows 0 .. n_rows - 1 in
  // order (then n_rows == n_obs), else n_rows indices into the rows of x.
  // Under pairwise they are the rows given where y is finite.
  const int32_t* rows;
  int n_rows;
  const double* y_raw;  // y on those rows, as given
  const double* y;      // y on those rows, transformed
  double y_self_score;  // with normalize and n_rows >= 2: the self-score of y
  // The incomplete score: with n_anchors > 0, each column sums the terms of
  // these anchors alone (distinct indices into the rows above, ascending),
  // and y_anchor_self holds y's self terms at each.
  const int32_t* anchors;
  int n_anchors;
  const double* y_anchor_self;
  double* standard_errors;  // per column, when not null
};

// The stop callback and when it was last asked; one per call, so that
// rounds of a call share the clock.
struct StopPoll {
  velqor_stop_callback stop;  // nullptr: never stop
  void* context;
  std::chrono::milliseconds interval;
  std::chrono::steady_clock::time_point last;
  bool stopped;  // the callback asked to stop; it is never asked again
  // When not null, set before each ask to the columns of the call done so
  // far, with the share done of those in hand.
  double* columns_done;
};

// A SweepCheck function for work on the calling thread outside a run of
// columns (context: a StopPoll): asks poll.stop when due; true once it said
// stop.
bool poll_host(void* context, int64_t swept);

// What a run of columns did.
struct RunOutcome {
  velqor_status status;
  int64_t columns_done;  // columns [first, first + columns_done) are written
  int threads;           // threads that took part, the calling one included
};

// The number of threads for `columns` columns of `rows` rows each when
// `requested` are asked for: at most the columns, the machine's logical
// CPUs and VELQOR_MAX_THREADS, and one per `min_work` units of work
// (columns * rows^2, or columns * rows * anchors for the incomplete score);
// at least 1.
int plan_threads(int requested, int64_t columns, int64_t rows, int64_t min_work,
                 int64_t anchors = 0) noexcept;

// Scores columns [first, first + count) of job.x into scores_out[first ...]
// (and their row counts into rows_used_out[first ...] when it is not null)
// on `threads` threads, the calling thread among them; fewer when a thread
// cannot be started or cannot get its memory. Threads claim columns in
// ascending order; the calling thread asks poll.stop (if any) between its
// columns and while it waits for the others. Every thread is joined and
// every buffer freed before it returns. On failure the status of the lowest
// failing column c is returned and columns [first, c) are written; the
// rest is untouched, except that after a memory failure under pairwise
// columns above c that other threads were scoring may be written too.
RunOutcome run_columns(const ColumnJob& job, int64_t first, int64_t count, int threads,
                       StopPoll& poll, double* scores_out, int32_t* rows_used_out) noexcept;

}  // namespace velqor

#endif  // VELQOR_CORE_COLUMN_ROUNDS_H
