// Column driver: scores every column of a column-major matrix against y.
// The three scoring entry points share it: velqor_scores_core() is
// velqor_scores_ext_core() on the raw values with one thread.
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "buffer.h"
#include "column_rounds.h"
#include "score_engine.h"
#include "transform.h"
#include "velqor.h"

namespace velqor {
namespace {

// The defaults, as a whole struct of this library's size.
velqor_options default_options() {
  velqor_options options{};
  options.struct_size = sizeof(velqor_options);
  options.normalize = 1;
  options.ridge = 0.0;
  options.transform = VELQOR_TRANSFORM_RANK;
  options.threads = 1;
  options.min_thread_work = VELQOR_MIN_THREAD_WORK;
  options.poll_milliseconds = 50;
  return options;
}

// Reads the caller's options, options->struct_size bytes of them, into
// `settings`, which keeps the defaults of the fields the caller's header did
// not have. Bytes beyond the fields known here are fields of a newer
// header; they are accepted only when zero, which means "as before them".
bool read_options(const velqor_options* options, velqor_options* settings) {
  *settings = default_options();
  if (options == nullptr) return true;
  const std::size_t size = options->struct_size;
  if (size < VELQOR_OPTIONS_MIN_SIZE || size > VELQOR_OPTIONS_MAX_SIZE) return false;
  const auto* bytes = reinterpret_cast<const unsigned char*>(options);
  for (std::size_t b = sizeof(velqor_options); b < size; ++b) {
    if (bytes[b] != 0) return false;
  }
  std::memcpy(settings, options, size < sizeof(velqor_options) ? size : sizeof(velqor_options));
  settings->struct_size = sizeof(velqor_options);
  return true;
}

// The progress callback runs after every this many columns per thread.
constexpr int64_t kProgressInterval = 25;

// The memory behind a ColumnJob: its rows and y on them, and its anchors
// with y's self terms at each.
struct JobStorage {
  JobStorage(std::size_t n, std::size_t anchors)
      : rows(n), y_raw(n), y(n), order(n), anchors(anchors), y_anchor_self(anchors) {}
  bool ok() const {
    return rows.ok() && y_raw.ok() && y.ok() && order.ok() && anchors.ok() && y_anchor_self.ok();
  }
  Buffer<int32_t> rows;
  Buffer<double> y_raw;
  Buffer<double> y;
  Buffer<int32_t> order;
  Buffer<int32_t> anchors;
  Buffer<double> y_anchor_self;
};

// Whether the anchors are distinct indices into the `rows` rows scored:
// STATUS_OK, STATUS_INVALID_ARGUMENT, or STATUS_NO_MEMORY when the check
// cannot get its memory.
velqor_status check_anchors(const int32_t* anchors, int n_anchors, int rows) {
  if (n_anchors == 0) return STATUS_OK;
  if (anchors == nullptr || n_anchors < 2 || n_anchors > rows) return STATUS_INVALID_ARGUMENT;
  Buffer<uint8_t> seen(static_cast<std::size_t>(rows));
  if (!seen.ok()) return STATUS_NO_MEMORY;
  for (int k = 0; k < n_anchors; ++k) {
    const int32_t a = anchors[k];
    if (a < 0 || a >= rows || seen[static_cast<std::size_t>(a)] != 0) {
      return STATUS_INVALID_ARGUMENT;
    }
    seen[static_cast<std::size_t>(a)] = 1;
  }
  return STATUS_OK;
}

bool valid_settings(const double* x, const double* y, int n_obs, int n_pred,
                    const velqor_options& settings, double* scores_out) {
  if (x == nullptr || y == nullptr || scores_out == nullptr || n_obs <= 1 || n_pred <= 0 ||
      settings.threads < 1 || settings.transform < VELQOR_TRANSFORM_NONE ||
      settings.transform > VELQOR_TRANSFORM_UNIT || settings.min_thread_work < 0 ||
      (settings.stop != nullptr && settings.poll_milliseconds < 1)) {
    return false;
  }
  if (settings.n_anchors < 0) return false;
  if (settings.rows == nullptr) return true;
  if (settings.n_rows < 2) return false;
  for (int r = 0; r < settings.n_rows; ++r) {
    if (settings.rows[r] < 0 || settings.rows[r] >= n_obs) return false;
  }
  return true;
}

// Fills `job` for the checked settings: the rows every column starts from
// (under pairwise, the rows given where y is finite) and y on them, plain
// and transformed, with its self-score unless `y_self_score` gives it.
velqor_status prepare_job(const double* x, const double* y, int n_obs,
                          const velqor_options& settings, const double* y_self_score,
                          StopPoll& poll, JobStorage& storage, ColumnJob* job) {
  const int given = settings.rows == nullptr ? n_obs : settings.n_rows;
  int kept = 0;
  bool in_order = true;  // rows 0 .. n_obs - 1, as they are stored
  // Anchors are given as rows; under pairwise the rows kept are renumbered
  // (kept_at: 1 + the new number, 0 for a row dropped).
  Buffer<int32_t> kept_at(static_cast<std::size_t>(settings.n_anchors > 0 ? given : 0));
  Buffer<uint8_t> is_anchor(static_cast<std::size_t>(settings.n_anchors > 0 ? given : 0));
  if (!kept_at.ok() || !is_anchor.ok()) return STATUS_NO_MEMORY;
  for (int r = 0; r < given; ++r) {
    const int32_t row = settings.rows == nullptr ? r : settings.rows[r];
    if (!std::isfinite(y[row])) {
      // Ranks need finite values; without pairwise, y is checked before
      // anything else, so a non-finite y fails before the first column.
      if (!settings.pairwise) return STATUS_NON_FINITE;
      continue;
    }
    in_order = in_order && row == kept;
    if (settings.n_anchors > 0) kept_at[static_cast<std::size_t>(r)] = kept + 1;
    storage.rows[kept] = row;
    storage.y_raw[kept] = y[row];
    ++kept;
  }
  // Ascending, so that every column visits them in the same order.
  int anchors = 0;
  if (settings.n_anchors > 0) {
    for (int k = 0; k < settings.n_anchors; ++k) {
      is_anchor[static_cast<std::size_t>(settings.anchors[k])] = 1;
    }
    for (int r = 0; r < given; ++r) {
      const auto at = static_cast<std::size_t>(r);
      if (is_anchor[at] != 0 && kept_at[at] > 0) storage.anchors[anchors++] = kept_at[at] - 1;
    }
  }
  in_order = in_order && kept == n_obs;
  const auto n = static_cast<std::size_t>(kept);
  std::memcpy(storage.y.get(), storage.y_raw.get(), n * sizeof(double));
  apply_transform(storage.y.get(), n, settings.transform, storage.order.get());

  *job = ColumnJob{settings,
                   x,
                   n_obs,
                   in_order ? nullptr : storage.rows.get(),
                   kept,
                   storage.y_raw.get(),
                   storage.y.get(),
                   y_self_score == nullptr ? 0.0 : *y_self_score,
                   settings.n_anchors > 0 ? storage.anchors.get() : nullptr,
                   anchors,
                   storage.y_anchor_self.get(),
                   settings.standard_errors_out};
  if (!settings.normalize || kept < 2) return STATUS_OK;
  if (settings.n_anchors > 0) {
    // The incomplete score needs y's self terms at the anchors only.
    if (anchors == 0) return STATUS_OK;
    ScoreEngine engine(kept, settings.transform);
    if (!engine.ok()) return STATUS_NO_MEMORY;
    engine.set_check(SweepCheck{poll_host, &poll});
    return engine.anchor_self_terms(storage.y.get(), settings.absolute_kappa, storage.anchors.get(),
                                    static_cast<std::size_t>(anchors), storage.y_anchor_self.get());
  }
  if (y_self_score == nullptr) {
    // O(n^2) for a long y: it listens for a stop like the columns do.
    ScoreEngine engine(kept, settings.transform);
    if (!engine.ok()) return STATUS_NO_MEMORY;
    engine.set_check(SweepCheck{poll_host, &poll});
    return engine.self_score(storage.y.get(), settings.absolute_kappa, &job->y_self_score);
  }
  return STATUS_OK;
}

// Checks the arguments, prepares the job and scores the columns: in one run
// without `progress`, else in rounds of 25 * threads columns with progress()
// after every full round.
velqor_status score_all(const double* x, const double* y, int n_obs, int n_pred,
                        const velqor_options* options, double* scores_out, int32_t* rows_used_out,
                        velqor_run_report* report, progress_callback progress) noexcept {
  if (report != nullptr) *report = velqor_run_report{0, 0, 0};
  velqor_options settings;
  if (!read_options(options, &settings) ||
      !valid_settings(x, y, n_obs, n_pred, settings, scores_out)) {
    return STATUS_INVALID_ARGUMENT;
  }
  if (!std::isfinite(settings.ridge) || settings.ridge < 0) return STATUS_BAD_RIDGE;
  {
    const velqor_status anchors = check_anchors(settings.anchors, settings.n_anchors,
                                                settings.rows == nullptr ? n_obs : settings.n_rows);
    if (anchors != STATUS_OK) return anchors;
  }

  StopPoll poll{settings.stop,
                settings.stop_context,
                std::chrono::milliseconds(settings.poll_milliseconds),
                std::chrono::steady_clock::now(),
                false,
                settings.columns_done_out};
  const int64_t round_size =
      progress == nullptr ? n_pred : kProgressInterval * static_cast<int64_t>(settings.threads);
  const auto stored_rows =
      static_cast<std::size_t>(settings.rows == nullptr ? n_obs : settings.n_rows);
  double y_self_score = 0.0;
  velqor_status status = STATUS_OK;
  int64_t done = 0;
  int threads_used = 1;
  for (int64_t first = 0; first < n_pred; first += round_size) {
    const int64_t count = n_pred - first < round_size ? n_pred - first : round_size;
    RunOutcome outcome{STATUS_OK, 0, 1};
    {
      // The job's memory lives in this block only: progress(), which may
      // never return, runs with only plain values alive in this frame, and
      // each round's threads are joined before run_columns() returns. The
      // self-score of y is computed once and then passed on.
      JobStorage storage(stored_rows, static_cast<std::size_t>(settings.n_anchors));
      if (!storage.ok()) return STATUS_NO_MEMORY;
      ColumnJob job;
      status = prepare_job(x, y, n_obs, settings, first == 0 ? nullptr : &y_self_score, poll,
                           storage, &job);
      if (status != STATUS_OK || poll.stopped) break;
      y_self_score = job.y_self_score;
      const int threads = plan_threads(settings.threads, count, job.n_rows,
                                       settings.min_thread_work, job.n_anchors);
      outcome = run_columns(job, first, count, threads, poll, scores_out, rows_used_out);
    }
    done = first + outcome.columns_done;
    if (outcome.threads > threads_used) threads_used = outcome.threads;
    status = outcome.status;
    if (status != STATUS_OK || poll.stopped) break;
    if (progress != nullptr && count == round_size) progress();
  }
  if (report != nullptr) *report = velqor_run_report{done, poll.stopped ? 1 : 0, threads_used};
  return status;
}

}  // namespace
}  // namespace velqor

extern "C" velqor_status velqor_options_init(velqor_options* options, size_t struct_size) {
  if (options == nullptr || struct_size < VELQOR_OPTIONS_MIN_SIZE ||
      struct_size > VELQOR_OPTIONS_MAX_SIZE) {
    return STATUS_INVALID_ARGUMENT;
  }
  const velqor_options defaults = velqor::default_options();
  std::memset(options, 0, struct_size);
  std::memcpy(options, &defaults,
              struct_size < sizeof(velqor_options) ? struct_size : sizeof(velqor_options));
  options->struct_size = struct_size;
  return STATUS_OK;
}

extern "C" velqor_status velqor_scores_core(const double* x, const double* y, int n_obs, int n_pred,
                                            int normalize, int absolute_kappa, double ridge,
                                            double* scores_out, progress_callback progress) {
  velqor_options options = velqor::default_options();
  options.normalize = normalize;
  options.absolute_kappa = absolute_kappa;
  options.ridge = ridge;
  options.transform = VELQOR_TRANSFORM_NONE;
  return velqor::score_all(x, y, n_obs, n_pred, &options, scores_out, nullptr, nullptr, progress);
}

extern "C" velqor_status velqor_scores_ext_core(const double* x, const double* y, int n_obs,
                                                int n_pred, const velqor_options* options,
                                                double* scores_out, progress_callback progress) {
  return velqor::score_all(x, y, n_obs, n_pred, options, scores_out, nullptr, nullptr, progress);
}

extern "C" velqor_status velqor_scores_run_core(const double* x, const double* y, int n_obs,
                                                int n_pred, const velqor_options* options,
                                                double* scores_out, int32_t* rows_used_out,
                                                velqor_run_report* report) {
  return velqor::score_all(x, y, n_obs, n_pred, options, scores_out, rows_used_out, report,
                           nullptr);
}
