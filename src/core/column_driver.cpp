// Column driver: scores every column of a column-major matrix against y.
#include <cmath>
#include <cstdint>
#include <cstring>

#include "buffer.h"
#include "column_rounds.h"
#include "score_engine.h"
#include "transform.h"
#include "velqor.h"

namespace velqor {
namespace {

// The progress callback runs after every this many columns.
constexpr int64_t kProgressInterval = 25;

struct Settings {
  int n_obs;
  int normalize;
  int absolute_kappa;
  double ridge;
};

// Scores columns [first, first + count) of x into scores_out[first ...].
// All scratch memory lives in this frame, so it is released before the
// caller runs the progress callback, which may never return.
// When normalizing, *y_self_score is computed on the first call
// (have_y_self_score false) and reused afterwards.
velqor_status score_columns(const double* x, const double* y, const Settings& settings,
                            int64_t first, int64_t count, double* y_self_score,
                            bool have_y_self_score, double* scores_out) noexcept {
  const auto n = static_cast<std::size_t>(settings.n_obs);
  Buffer<double> column_buffer(n);
  if (!column_buffer.ok()) return STATUS_NO_MEMORY;
  ScoreEngine engine(settings.n_obs);
  if (!engine.ok()) return STATUS_NO_MEMORY;

  if (settings.normalize && !have_y_self_score) {
    const velqor_status status = engine.self_score(y, settings.absolute_kappa, y_self_score);
    if (status != STATUS_OK) return status;
  }
  velqor_status status = engine.prepare_response(y);
  if (status != STATUS_OK) return status;

  // Widened before multiplying: the matrix may hold more than 2^31 - 1 values.
  const double* column = x + first * static_cast<int64_t>(settings.n_obs);
  for (int64_t c = first; c < first + count; ++c, column += settings.n_obs) {
    std::memcpy(column_buffer.get(), column, n * sizeof(double));
    double score = 0.0;
    status = engine.cross_score(column_buffer.get(), y, settings.absolute_kappa, &score);
    if (status != STATUS_OK) return status;
    if (settings.normalize) {
      const double product = engine.self_score_of_last_x(settings.absolute_kappa) * *y_self_score;
      score =
          (std::isfinite(product) && product > settings.ridge) ? score / std::sqrt(product) : 0.0;
    }
    scores_out[c] = score;
  }
  return STATUS_OK;
}

}  // namespace
}  // namespace velqor

extern "C" velqor_status velqor_scores_core(const double* x, const double* y, int n_obs, int n_pred,
                                            int normalize, int absolute_kappa, double ridge,
                                            double* scores_out, progress_callback progress) {
  if (x == nullptr || y == nullptr || scores_out == nullptr || n_obs <= 1 || n_pred <= 0) {
    return STATUS_INVALID_ARGUMENT;
  }
  if (!std::isfinite(ridge) || ridge < 0) return STATUS_BAD_RIDGE;

  const velqor::Settings settings{n_obs, normalize, absolute_kappa, ridge};
  double y_self_score = 0.0;
  // Columns are scored in runs of one progress interval. Only plain values
  // live in this frame while progress() runs, so a host that unwinds from the
  // callback (R's interrupt) skips no destructor and leaks nothing.
  for (int64_t first = 0; first < n_pred; first += velqor::kProgressInterval) {
    const int64_t count =
        n_pred - first < velqor::kProgressInterval ? n_pred - first : velqor::kProgressInterval;
    const velqor_status status =
        velqor::score_columns(x, y, settings, first, count, &y_self_score, first > 0, scores_out);
    if (status != STATUS_OK) return status;
    if (progress != nullptr && (first + count) % velqor::kProgressInterval == 0) progress();
  }
  return STATUS_OK;
}

extern "C" void velqor_default_options(velqor_options* options) {
  if (options == nullptr) return;
  *options = velqor_options{1, 0, 0.0, VELQOR_TRANSFORM_RANK, 1};
}

extern "C" velqor_status velqor_scores_ext_core(const double* x, const double* y, int n_obs,
                                                int n_pred, const velqor_options* options,
                                                double* scores_out, progress_callback progress) {
  velqor_options settings;
  velqor_default_options(&settings);
  if (options != nullptr) settings = *options;
  if (x == nullptr || y == nullptr || scores_out == nullptr || n_obs <= 1 || n_pred <= 0 ||
      settings.threads < 1 || settings.transform < VELQOR_TRANSFORM_NONE ||
      settings.transform > VELQOR_TRANSFORM_UNIT) {
    return STATUS_INVALID_ARGUMENT;
  }
  if (!std::isfinite(settings.ridge) || settings.ridge < 0) return STATUS_BAD_RIDGE;
  // Ranks need finite values; checking y before anything else also makes a
  // non-finite y fail before the first column, whatever the settings.
  if (!velqor::all_values_finite(y, static_cast<std::size_t>(n_obs))) return STATUS_NON_FINITE;

  velqor::ColumnJob job{
      x,  y, n_obs, settings.normalize, settings.absolute_kappa, settings.ridge, settings.transform,
      0.0};
  if (job.normalize) {
    const velqor_status status = velqor::transformed_self_score(
        y, n_obs, settings.transform, settings.absolute_kappa, &job.y_self_score);
    if (status != STATUS_OK) return status;
  }
  // Each round gives every thread at most one progress interval of columns;
  // its threads are joined and its memory freed before score_round()
  // returns, so progress() runs with only plain values alive, as above.
  const int64_t round_size = velqor::kProgressInterval * settings.threads;
  for (int64_t first = 0; first < n_pred; first += round_size) {
    const int64_t count = n_pred - first < round_size ? n_pred - first : round_size;
    const velqor_status status =
        velqor::score_round(job, first, count, settings.threads, scores_out);
    if (status != STATUS_OK) return status;
    if (progress != nullptr && count == round_size) progress();
  }
  return STATUS_OK;
}
