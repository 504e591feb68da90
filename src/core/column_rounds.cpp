// Rounds of columns scored on several threads, for velqor_scores_ext_core().
//
// Threads claim columns from one counter in ascending order and write each
// score into the round's own slot for that column, so a score never depends
// on the thread that computed it. A thread stops claiming once any column has
// failed; since every column below a claimed one has been claimed, and a
// claimed column is always finished, all columns below the lowest failing
// one are scored when the threads are joined.
#include "column_rounds.h"

#include <atomic>
#include <cmath>
#include <cstring>
#include <limits>
#include <thread>
#include <vector>

#include "buffer.h"
#include "score_engine.h"
#include "transform.h"

namespace velqor {
namespace {

// score / sqrt(x_self * y_self), or 0 when that product is not above ridge.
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

// One column's outcome; calloc leaves every slot at score 0, STATUS_OK.
struct ColumnResult {
  double score;
  velqor_status status;
};

class Round {
 public:
  Round(const ColumnJob& job, const double* y, int64_t first, int64_t count, ColumnResult* results)
      : job_(job), y_(y), first_(first), count_(count), results_(results) {}

  // Claims columns until none is left or one has failed. The scratch memory
  // is taken after the first claim, so that a failing allocation is the
  // failure of a column.
  void work() noexcept {
    int64_t c = claim();
    if (c < 0) return;
    const auto n = static_cast<std::size_t>(job_.n_obs);
    Buffer<double> column(n);
    Buffer<int32_t> order(n);
    ScoreEngine engine(job_.n_obs, job_.transform);
    velqor_status status =
        column.ok() && order.ok() && engine.ok() ? engine.prepare_response(y_) : STATUS_NO_MEMORY;
    for (; c >= 0; c = claim()) {
      double score = 0.0;
      if (status == STATUS_OK) status = score_column(c, engine, column.get(), order.get(), &score);
      if (status != STATUS_OK) {
        results_[c].status = status;
        failed_.store(true, std::memory_order_relaxed);
        return;
      }
      results_[c].score = score;
    }
  }

 private:
  // The next column (as an index into the round), or -1.
  int64_t claim() noexcept {
    if (failed_.load(std::memory_order_relaxed)) return -1;
    const int64_t c = next_.fetch_add(1, std::memory_order_relaxed);
    return c < count_ ? c : -1;
  }

  velqor_status score_column(int64_t c, ScoreEngine& engine, double* column, int32_t* order,
                             double* score_out) const noexcept {
    const auto n = static_cast<std::size_t>(job_.n_obs);
    // Widened before multiplying: the matrix may hold more than 2^31 - 1 values.
    std::memcpy(column, job_.x + (first_ + c) * static_cast<int64_t>(job_.n_obs),
                n * sizeof(double));
    if (!all_values_finite(column, n)) return STATUS_NON_FINITE;
    apply_transform(column, n, job_.transform, order);
    double score = 0.0;
    const velqor_status status = engine.cross_score(column, y_, job_.absolute_kappa, &score);
    if (status != STATUS_OK) return status;
    if (job_.normalize) {
      score = normalized_score(score, engine.self_score_of_last_x(job_.absolute_kappa),
                               job_.y_self_score, job_.ridge);
    }
    *score_out = score;
    return STATUS_OK;
  }

  const ColumnJob& job_;
  const double* y_;  // transformed
  int64_t first_;
  int64_t count_;
  ColumnResult* results_;
  std::atomic<int64_t> next_{0};
  std::atomic<bool> failed_{false};
};

}  // namespace

velqor_status transformed_self_score(const double* y, int n_obs, int transform, int absolute_kappa,
                                     double* score_out) noexcept {
  const auto n = static_cast<std::size_t>(n_obs);
  Buffer<double> values(n);
  Buffer<int32_t> order(n);
  if (!values.ok() || !order.ok()) return STATUS_NO_MEMORY;
  ScoreEngine engine(n_obs, transform);
  if (!engine.ok()) return STATUS_NO_MEMORY;
  std::memcpy(values.get(), y, n * sizeof(double));
  apply_transform(values.get(), n, transform, order.get());
  return engine.self_score(values.get(), absolute_kappa, score_out);
}

velqor_status score_round(const ColumnJob& job, int64_t first, int64_t count, int threads,
                          double* scores_out) noexcept {
  const auto n = static_cast<std::size_t>(job.n_obs);
  Buffer<ColumnResult> results(static_cast<std::size_t>(count));
  Buffer<double> y(n);
  Buffer<int32_t> order(n);
  if (!results.ok() || !y.ok() || !order.ok()) return STATUS_NO_MEMORY;
  std::memcpy(y.get(), job.y, n * sizeof(double));
  apply_transform(y.get(), n, job.transform, order.get());

  Round round(job, y.get(), first, count, results.get());
  const int64_t extra_threads = (threads < count ? threads : count) - 1;
  std::vector<std::thread> pool;
  try {
    pool.reserve(static_cast<std::size_t>(extra_threads));
    for (int64_t t = 0; t < extra_threads; ++t) pool.emplace_back([&round] { round.work(); });
  } catch (...) {
    // A thread that cannot be started (std::system_error) or the memory for
    // it: the threads already running and this one share the columns.
  }
  round.work();
  for (std::thread& thread : pool) thread.join();

  for (int64_t c = 0; c < count; ++c) {
    if (results[c].status != STATUS_OK) return results[c].status;
    scores_out[first + c] = results[c].score;
  }
  return STATUS_OK;
}

}  // namespace velqor
