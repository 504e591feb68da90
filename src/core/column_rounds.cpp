// Runs of columns scored on several threads: the one driver behind
// velqor_scores_core(), velqor_scores_ext_core() and velqor_scores_run_core().
//
// Threads claim columns from one counter in ascending order and write each
// score straight into that column's slot, so a score never depends on the
// thread that computed it. A claimed column is always finished, so the
// columns written form a prefix. Without pairwise a column is checked for
// non-finite values when it is claimed, under the claim lock: no column
// above a failing one is ever claimed, let alone written.
//
// Only the calling thread talks to the host (the stop callback), between its
// columns and while it waits for the others; a stop, like a failure, ends
// the claims, and the threads finish the columns in hand.
#include "column_rounds.h"

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "buffer.h"
#include "score_engine.h"
#include "transform.h"
#include "values.h"

namespace velqor {
namespace {

using Clock = std::chrono::steady_clock;

// Engines kept per thread for columns scored on fewer rows than the job's
// (pairwise), where row counts near the full one recur.
constexpr int kCachedEngines = 4;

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

const double* column_start(const ColumnJob& job, int64_t c) {
  // Widened before multiplying: the matrix may hold more than 2^31 - 1 values.
  return job.x + c * static_cast<int64_t>(job.n_obs);
}

// Whether column c is finite on the job's rows.
bool column_finite(const ColumnJob& job, int64_t c) {
  const double* column = column_start(job, c);
  if (job.rows == nullptr) return all_finite(column, static_cast<std::size_t>(job.n_rows));
  for (int r = 0; r < job.n_rows; ++r) {
    if (!std::isfinite(column[job.rows[r]])) return false;
  }
  return true;
}

// One thread's scratch memory and engines.
class ColumnScorer {
 public:
  explicit ColumnScorer(const ColumnJob& job) noexcept
      : job_(job),
        column_(static_cast<std::size_t>(job.n_rows)),
        y_part_(static_cast<std::size_t>(job.settings.pairwise ? job.n_rows : 0)),
        order_(static_cast<std::size_t>(job.n_rows)),
        grid_self_scores_(static_cast<std::size_t>(job.settings.pairwise ? job.n_rows + 1 : 0)),
        engine_(job.n_rows < 2 ? 2 : job.n_rows, job.settings.transform) {
    ok_ = column_.ok() && y_part_.ok() && order_.ok() && grid_self_scores_.ok() && engine_.ok() &&
          (job.n_rows < 2 || engine_.prepare_response(job.y) == STATUS_OK);
    if (!ok_ || !job.settings.pairwise) return;
    for (int m = 0; m <= job.n_rows; ++m) {
      grid_self_scores_[static_cast<std::size_t>(m)] = std::numeric_limits<double>::quiet_NaN();
    }
  }

  bool ok() const { return ok_; }

  // Scores column c of x; writes its score and the rows it was scored on.
  velqor_status score(int64_t c, double* score_out, int32_t* rows_out) noexcept {
    const int rows = gather(c);
    *rows_out = rows;
    if (rows < 2) {
      *score_out = std::numeric_limits<double>::quiet_NaN();
      return STATUS_OK;
    }
    if (rows == job_.n_rows) return score_on(engine_, job_.y, job_.y_self_score, rows, score_out);

    // Pairwise, on some of the rows: y on them, transformed there.
    ScoreEngine* engine = engine_of_size(rows);
    if (engine == nullptr) return STATUS_NO_MEMORY;
    double* y = y_part_.get();
    const bool y_grid = transform(y, rows);
    double y_self_score = 0.0;
    velqor_status status = STATUS_OK;
    if (job_.settings.normalize) {
      double& known = grid_self_scores_[static_cast<std::size_t>(rows)];
      if (y_grid && !std::isnan(known)) {
        y_self_score = known;
      } else {
        status = engine->self_score(y, job_.settings.absolute_kappa, &y_self_score);
        if (y_grid) known = y_self_score;
      }
    }
    if (status == STATUS_OK) status = engine->prepare_response(y);
    if (status != STATUS_OK) return status;
    return score_on(*engine, y, y_self_score, rows, score_out);
  }

 private:
  // Copies column c on the job's rows into column_ (under pairwise only
  // where it is finite, and y on the same rows into y_part_); returns the
  // number of rows.
  int gather(int64_t c) noexcept {
    const double* source = column_start(job_, c);
    double* column = column_.get();
    if (!job_.settings.pairwise) {
      if (job_.rows == nullptr) {
        std::memcpy(column, source, static_cast<std::size_t>(job_.n_rows) * sizeof(double));
      } else {
        for (int r = 0; r < job_.n_rows; ++r) column[r] = source[job_.rows[r]];
      }
      return job_.n_rows;
    }
    double* y = y_part_.get();
    int kept = 0;
    for (int r = 0; r < job_.n_rows; ++r) {
      const double value = source[job_.rows == nullptr ? r : job_.rows[r]];
      if (std::isfinite(value)) {
        column[kept] = value;
        y[kept] = job_.y_raw[r];
        ++kept;
      }
    }
    return kept;
  }

  // Applies the job's transform to values[0, rows); returns whether they
  // became a rank grid (ranks without ties).
  bool transform(double* values, int rows) noexcept {
    const auto n = static_cast<std::size_t>(rows);
    if (job_.settings.transform == VELQOR_TRANSFORM_RANK)
      return rank_transform(values, n, order_.get());
    apply_transform(values, n, job_.settings.transform, order_.get());
    return false;
  }

  // The transformed column_ against y, prepared in `engine`.
  //
  // The self-score of a rank grid depends on its length alone: it is the
  // score of the same sorted values, whatever their order (the engine caches
  // it the same way). Under pairwise, where engines come and go with the
  // row counts, each thread keeps it per length, so that a new engine does
  // not compute it again.
  velqor_status score_on(ScoreEngine& engine, const double* y, double y_self_score, int rows,
                         double* score_out) noexcept {
    double* column = column_.get();
    const bool grid = transform(column, rows);
    double score = 0.0;
    const velqor_status status =
        engine.cross_score(column, y, job_.settings.absolute_kappa, &score);
    if (status != STATUS_OK) return status;
    if (job_.settings.normalize) {
      double self_score;
      if (grid && job_.settings.pairwise) {
        double& known = grid_self_scores_[static_cast<std::size_t>(rows)];
        if (std::isnan(known)) known = engine.self_score_of_last_x(job_.settings.absolute_kappa);
        self_score = known;
      } else {
        self_score = engine.self_score_of_last_x(job_.settings.absolute_kappa);
      }
      score = normalized_score(score, self_score, y_self_score, job_.settings.ridge);
    }
    *score_out = score;
    return STATUS_OK;
  }

  // An engine for `rows` observations: a cached one, else a new one in place
  // of the least recently used. Null when memory runs out.
  ScoreEngine* engine_of_size(int rows) noexcept {
    CachedEngine* slot = &cache_[0];
    for (CachedEngine& cached : cache_) {
      if (cached.engine != nullptr && cached.rows == rows) {
        cached.last_use = ++uses_;
        return cached.engine.get();
      }
      if (cached.engine == nullptr || cached.last_use < slot->last_use) slot = &cached;
    }
    slot->engine.reset();  // its memory first, for the new one
    std::unique_ptr<ScoreEngine> engine(
        new (std::nothrow) ScoreEngine(rows, job_.settings.transform, FastPaths(), &engine_));
    if (engine == nullptr || !engine->ok()) return nullptr;
    slot->engine = std::move(engine);
    slot->rows = rows;
    slot->last_use = ++uses_;
    return slot->engine.get();
  }

  struct CachedEngine {
    std::unique_ptr<ScoreEngine> engine;
    int rows = 0;
    uint64_t last_use = 0;
  };

  const ColumnJob& job_;
  Buffer<double> column_;
  Buffer<double> y_part_;
  Buffer<int32_t> order_;
  Buffer<double> grid_self_scores_;  // by length; NaN until known (pairwise only)
  ScoreEngine engine_;               // all of the job's rows, y prepared
  bool ok_ = false;
  CachedEngine cache_[kCachedEngines];
  uint64_t uses_ = 0;
};

class Run {
 public:
  Run(const ColumnJob& job, int64_t first, int64_t count, double* scores_out,
      int32_t* rows_used_out)
      : job_(job), first_(first), count_(count), scores_(scores_out), rows_used_(rows_used_out) {}

  // The next column (an index into the run), or -1 when none is left or the
  // run has failed or stopped. `finished` reports that the caller's last
  // column is done.
  int64_t claim(bool finished) noexcept {
    std::lock_guard<std::mutex> lock(mutex_);
    if (finished) --busy_;
    if (halted_ || next_ >= count_) return -1;
    if (!job_.settings.pairwise && !column_finite(job_, first_ + next_)) {
      fail(next_, STATUS_NON_FINITE);
      return -1;
    }
    ++busy_;
    return next_++;
  }

  // Scores claimed columns with `scorer` until none is left.
  void score_claimed(ColumnScorer& scorer, int64_t c, StopPoll* poll) noexcept {
    for (; c >= 0; c = claim(true)) {
      double score = 0.0;
      int32_t rows = 0;
      const velqor_status status = scorer.score(first_ + c, &score, &rows);
      if (status != STATUS_OK) {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        fail(c, status);
        return;
      }
      scores_[first_ + c] = score;
      if (rows_used_ != nullptr) rows_used_[first_ + c] = rows;
      if (poll != nullptr) poll_if_due(*poll, false);
    }
  }

  void work() noexcept {
    ColumnScorer scorer(job_);
    // A thread without memory leaves its share to the others.
    if (scorer.ok()) score_claimed(scorer, claim(false), nullptr);
    std::lock_guard<std::mutex> lock(mutex_);
    --workers_;
    done_.notify_all();
  }

  // Starts up to `extra` threads; returns how many started.
  int start_workers(int extra, std::vector<std::thread>& pool) noexcept {
    try {
      pool.reserve(static_cast<std::size_t>(extra));
      for (int t = 0; t < extra; ++t) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          ++workers_;
        }
        try {
          pool.emplace_back([this] { work(); });
        } catch (...) {
          std::lock_guard<std::mutex> lock(mutex_);
          --workers_;
          throw;
        }
      }
    } catch (...) {
      // A thread that cannot be started (std::system_error) or the memory
      // for it: the threads already running and this one share the columns.
    }
    return static_cast<int>(pool.size());
  }

  // Waits until every worker has finished, asking poll.stop when due while
  // columns are being scored.
  void wait_for_workers(StopPoll& poll) noexcept {
    std::unique_lock<std::mutex> lock(mutex_);
    while (workers_ > 0) {
      if (poll.stop == nullptr || poll.stopped || busy_ == 0) {
        done_.wait(lock);
        continue;
      }
      const Clock::time_point due = poll.last + poll.interval;
      if (done_.wait_until(lock, due) == std::cv_status::timeout && workers_ > 0 && busy_ > 0) {
        lock.unlock();
        poll_if_due(poll, true);
        lock.lock();
      }
    }
  }

  RunOutcome outcome(int threads) const noexcept {
    return RunOutcome{status_, status_ == STATUS_OK ? next_ : failed_at_, threads};
  }

 private:
  // Must hold mutex_. Keeps the lowest failing column's status.
  void fail(int64_t c, velqor_status status) noexcept {
    halted_ = true;
    if (c < failed_at_) {
      failed_at_ = c;
      status_ = status;
    }
  }

  // Asks poll.stop when its interval has passed and columns other than the
  // caller's remain unfinished (`waiting`: the caller holds none).
  void poll_if_due(StopPoll& poll, bool waiting) noexcept {
    if (poll.stop == nullptr || poll.stopped) return;
    const Clock::time_point now = Clock::now();
    if (now - poll.last < poll.interval) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (halted_ || (next_ >= count_ && busy_ <= (waiting ? 0 : 1))) return;
    }
    poll.last = now;
    if (poll.stop(poll.context) == 0) return;
    poll.stopped = true;
    std::lock_guard<std::mutex> lock(mutex_);
    halted_ = true;
  }

  const ColumnJob& job_;
  const int64_t first_;
  const int64_t count_;
  double* const scores_;
  int32_t* const rows_used_;
  std::mutex mutex_;
  std::condition_variable done_;  // a worker finished
  int64_t next_ = 0;              // the next column to claim
  int busy_ = 0;                  // threads scoring a column
  int workers_ = 0;               // started worker threads not yet finished
  bool halted_ = false;           // failed or stopped: no more claims
  velqor_status status_ = STATUS_OK;
  int64_t failed_at_ = std::numeric_limits<int64_t>::max();
};

}  // namespace

int plan_threads(int requested, int64_t columns, int64_t rows, int64_t min_work) noexcept {
  int64_t threads = std::min<int64_t>(requested, VELQOR_MAX_THREADS);
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus > 0) threads = std::min<int64_t>(threads, cpus);
  threads = std::min(threads, columns);
  if (min_work > 0) {
    const double work =
        static_cast<double>(columns) * static_cast<double>(rows) * static_cast<double>(rows);
    const double by_work = std::floor(work / static_cast<double>(min_work));
    if (by_work < static_cast<double>(threads)) threads = static_cast<int64_t>(by_work);
  }
  return static_cast<int>(std::max<int64_t>(threads, 1));
}

RunOutcome run_columns(const ColumnJob& job, int64_t first, int64_t count, int threads,
                       StopPoll& poll, double* scores_out, int32_t* rows_used_out) noexcept {
  // The calling thread's memory comes first: without it nothing is scored.
  ColumnScorer scorer(job);
  if (!scorer.ok()) return RunOutcome{STATUS_NO_MEMORY, 0, 1};
  Run run(job, first, count, scores_out, rows_used_out);
  // Claimed before any other thread starts, so that a failing first column
  // fails the run with nothing written.
  const int64_t c = run.claim(false);
  std::vector<std::thread> pool;
  const int started = c >= 0 && threads > 1 ? run.start_workers(threads - 1, pool) : 0;
  run.score_claimed(scorer, c, &poll);
  run.wait_for_workers(poll);
  for (std::thread& thread : pool) thread.join();
  return run.outcome(started + 1);
}

}  // namespace velqor
