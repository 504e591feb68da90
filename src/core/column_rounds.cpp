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
#include <atomic>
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
#include "score_estimate.h"
#include "transform.h"
#include "values.h"

namespace velqor {
namespace {

using Clock = std::chrono::steady_clock;

// Engines kept per thread for columns scored on fewer rows than the job's
// (pairwise), where row counts near the full one recur.
constexpr int kCachedEngines = 4;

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
        anchor_cross_(static_cast<std::size_t>(job.n_anchors)),
        anchor_x_self_(static_cast<std::size_t>(job.n_anchors)),
        anchor_y_self_(static_cast<std::size_t>(
            job.settings.pairwise && job.settings.normalize ? job.n_anchors : 0)),
        anchor_part_(static_cast<std::size_t>(job.settings.pairwise ? job.n_anchors : 0)),
        kept_at_(
            static_cast<std::size_t>(job.settings.pairwise && job.n_anchors > 0 ? job.n_rows : 0)),
        engine_(job.n_rows < 2 ? 2 : job.n_rows, job.settings.transform) {
    ok_ = column_.ok() && y_part_.ok() && order_.ok() && grid_self_scores_.ok() &&
          anchor_cross_.ok() && anchor_x_self_.ok() && anchor_y_self_.ok() && anchor_part_.ok() &&
          kept_at_.ok() && engine_.ok() &&
          (job.n_rows < 2 || engine_.prepare_response(job.y) == STATUS_OK);
    if (!ok_ || !job.settings.pairwise) return;
    for (int m = 0; m <= job.n_rows; ++m) {
      grid_self_scores_[static_cast<std::size_t>(m)] = std::numeric_limits<double>::quiet_NaN();
    }
  }

  bool ok() const { return ok_; }

  // The check that long sweeps ask, for every engine of this scorer.
  void set_check(SweepCheck check) noexcept {
    check_ = check;
    engine_.set_check(check);
    for (CachedEngine& cached : cache_) {
      if (cached.engine != nullptr) cached.engine->set_check(check);
    }
  }

  // Whether the last score was given up on the check's say (and not written).
  bool gave_up() const noexcept { return gave_up_; }

  // Scores column c of x; writes its score, its standard error and the rows
  // it was scored on.
  velqor_status score(int64_t c, double* score_out, double* error_out, int32_t* rows_out) noexcept {
    gave_up_ = false;
    *error_out = 0.0;
    const int rows = gather(c);
    *rows_out = rows;
    if (rows < 2) {
      *score_out = std::numeric_limits<double>::quiet_NaN();
      *error_out = std::numeric_limits<double>::quiet_NaN();
      return STATUS_OK;
    }
    if (rows == job_.n_rows) {
      return score_on(engine_, job_.y, job_.y_self_score, rows, job_.anchors,
                      static_cast<std::size_t>(job_.n_anchors), job_.y_anchor_self, score_out,
                      error_out);
    }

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
        if (engine->gave_up()) {
          gave_up_ = true;
          return status;
        }
        if (y_grid) known = y_self_score;
      }
    }
    // The anchors among the column's rows, and y's self terms at them.
    std::size_t anchors = 0;
    if (status == STATUS_OK && job_.n_anchors > 0) {
      for (int k = 0; k < job_.n_anchors; ++k) {
        const int32_t at = kept_at_[static_cast<std::size_t>(job_.anchors[k])];
        if (at >= 0) anchor_part_[anchors++] = at;
      }
      if (job_.settings.normalize && anchors > 0) {
        status = engine->anchor_self_terms(y, job_.settings.absolute_kappa, anchor_part_.get(),
                                           anchors, anchor_y_self_.get());
      }
    }
    if (status == STATUS_OK) status = engine->prepare_response(y);
    if (status != STATUS_OK) return status;
    if (job_.n_anchors > 0 && anchors == 0) {
      // None of the anchors is among the column's rows: nothing to estimate from.
      *score_out = *error_out = std::numeric_limits<double>::quiet_NaN();
      return STATUS_OK;
    }
    return score_on(*engine, y, y_self_score, rows,
                    job_.n_anchors > 0 ? anchor_part_.get() : nullptr, anchors,
                    anchor_y_self_.get(), score_out, error_out);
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
    int32_t* kept_at = job_.n_anchors > 0 ? kept_at_.get() : nullptr;
    int kept = 0;
    for (int r = 0; r < job_.n_rows; ++r) {
      const double value = source[job_.rows == nullptr ? r : job_.rows[r]];
      const bool finite = std::isfinite(value);
      if (kept_at != nullptr) kept_at[r] = finite ? kept : -1;
      if (finite) {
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
  //
  // With anchors, the score and its standard error are estimated from the
  // terms of those anchors alone (see anchored_score()).
  velqor_status score_on(ScoreEngine& engine, const double* y, double y_self_score, int rows,
                         const int32_t* anchors, std::size_t n_anchors, const double* y_self,
                         double* score_out, double* error_out) noexcept {
    double* column = column_.get();
    const bool grid = transform(column, rows);
    if (anchors != nullptr) {
      const velqor_status status = engine.anchor_terms(
          column, y, job_.settings.absolute_kappa, anchors, n_anchors, anchor_cross_.get(),
          job_.settings.normalize ? anchor_x_self_.get() : nullptr);
      if (status != STATUS_OK) return status;
      gave_up_ = engine.gave_up();
      const ScoreEstimate estimate = anchored_score(
          anchor_cross_.get(), anchor_x_self_.get(), y_self, n_anchors,
          static_cast<std::size_t>(rows), job_.settings.normalize != 0, job_.settings.ridge);
      *score_out = estimate.score;
      *error_out = estimate.standard_error;
      return STATUS_OK;
    }
    double score = 0.0;
    const velqor_status status =
        engine.cross_score(column, y, job_.settings.absolute_kappa, &score);
    if (status != STATUS_OK) return status;
    gave_up_ = engine.gave_up();
    if (job_.settings.normalize) {
      double self_score;
      if (grid && job_.settings.pairwise) {
        double& known = grid_self_scores_[static_cast<std::size_t>(rows)];
        if (std::isnan(known)) {
          const double computed = engine.self_score_of_last_x(job_.settings.absolute_kappa);
          if (!engine.gave_up()) known = computed;
          self_score = computed;
        } else {
          self_score = known;
        }
      } else {
        self_score = engine.self_score_of_last_x(job_.settings.absolute_kappa);
      }
      score = normalized_score(score, self_score, y_self_score, job_.settings.ridge);
      gave_up_ = gave_up_ || engine.gave_up();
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
    engine->set_check(check_);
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
  // Per anchor: the column's cross and self terms; under pairwise y's self
  // terms and the anchors on the column's rows, and per row of the job its
  // position among the column's rows (-1: not among them).
  Buffer<double> anchor_cross_;
  Buffer<double> anchor_x_self_;
  Buffer<double> anchor_y_self_;
  Buffer<int32_t> anchor_part_;
  Buffer<int32_t> kept_at_;
  ScoreEngine engine_;  // all of the job's rows, y prepared
  SweepCheck check_;
  bool gave_up_ = false;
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

  // Scores claimed columns with `scorer` until none is left. The calling
  // thread (`poll` not null) asks the host about a stop from inside long
  // columns too; every thread gives up its column once the run has stopped.
  void score_claimed(ColumnScorer& scorer, int64_t c, StopPoll* poll) noexcept {
    Checker checker{this, poll};
    scorer.set_check(SweepCheck{&Run::give_up, &checker});
    for (; c >= 0; c = claim(true)) {
      double score = 0.0;
      double error = 0.0;
      int32_t rows = 0;
      checker.swept = 0;
      const velqor_status status = scorer.score(first_ + c, &score, &error, &rows);
      units_done_.fetch_sub(checker.swept, std::memory_order_relaxed);
      if (status != STATUS_OK || scorer.gave_up()) {
        std::lock_guard<std::mutex> lock(mutex_);
        --busy_;
        if (status != STATUS_OK) {
          fail(c, status);
        } else {
          abandon(c);
        }
        return;
      }
      scores_[first_ + c] = score;
      if (job_.standard_errors != nullptr) job_.standard_errors[first_ + c] = error;
      if (rows_used_ != nullptr) rows_used_[first_ + c] = rows;
      finished_.fetch_add(1, std::memory_order_relaxed);
      if (poll != nullptr) poll_if_due(*poll, false, false);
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
        poll_if_due(poll, true, false);
        lock.lock();
      }
    }
  }

  RunOutcome outcome(int threads) const noexcept {
    const int64_t written = std::min(next_, abandoned_at_);
    return RunOutcome{status_, status_ == STATUS_OK ? written : failed_at_, threads};
  }

 private:
  // What a thread's SweepCheck carries: its run, and for the calling thread
  // the host's poll; the anchors it reported in the column in hand.
  struct Checker {
    Run* run;
    StopPoll* poll;
    int64_t swept = 0;
  };

  static bool give_up(void* context, int64_t swept) {
    auto* checker = static_cast<Checker*>(context);
    Run& run = *checker->run;
    checker->swept += swept;
    run.units_done_.fetch_add(swept, std::memory_order_relaxed);
    if (checker->poll != nullptr) run.poll_if_due(*checker->poll, false, true);
    return run.stopping_.load(std::memory_order_relaxed);
  }

  // Must hold mutex_. A column given up because the run stopped: none at or
  // above the lowest such column counts as written.
  void abandon(int64_t c) noexcept {
    halted_ = true;
    if (c < abandoned_at_) abandoned_at_ = c;
  }

  // Must hold mutex_. Columns of the call done so far, with the share done
  // of those in hand.
  double columns_done() const noexcept {
    // A column's anchors count once in its cross sweep and once more in a
    // self-score sweep the first time one is needed: the share in hand is
    // kept below the columns in hand.
    const double units = static_cast<double>(units_done_.load(std::memory_order_relaxed));
    const double per_column =
        static_cast<double>(job_.n_anchors > 0 ? job_.n_anchors : job_.n_rows);
    const double in_hand = std::min(units / per_column, 0.99 * static_cast<double>(busy_));
    return static_cast<double>(first_ + finished_.load(std::memory_order_relaxed)) + in_hand;
  }
  // Must hold mutex_. Keeps the lowest failing column's status.
  void fail(int64_t c, velqor_status status) noexcept {
    halted_ = true;
    if (c < failed_at_) {
      failed_at_ = c;
      status_ = status;
    }
  }

  // Asks poll.stop when its interval has passed and columns remain
  // unfinished: `inside` the caller's own column, or else columns other than
  // the caller's (`waiting`: the caller holds none).
  void poll_if_due(StopPoll& poll, bool waiting, bool inside) noexcept {
    if (poll.stop == nullptr || poll.stopped) return;
    const Clock::time_point now = Clock::now();
    if (now - poll.last < poll.interval) return;
    double done;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (halted_ || (!inside && next_ >= count_ && busy_ <= (waiting ? 0 : 1))) return;
      done = columns_done();
    }
    poll.last = now;
    if (poll.columns_done != nullptr) *poll.columns_done = done;
    if (poll.stop(poll.context) == 0) return;
    poll.stopped = true;
    stopping_.store(true, std::memory_order_relaxed);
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
  int64_t abandoned_at_ = std::numeric_limits<int64_t>::max();
  // Read without the lock, from inside columns.
  std::atomic<bool> stopping_{false};   // the host asked to stop
  std::atomic<int64_t> finished_{0};    // columns written
  std::atomic<int64_t> units_done_{0};  // anchors swept in the columns in hand
};

}  // namespace

bool poll_host(void* context, int64_t) {
  StopPoll& poll = *static_cast<StopPoll*>(context);
  if (poll.stop == nullptr || poll.stopped) return poll.stopped;
  const Clock::time_point now = Clock::now();
  if (now - poll.last < poll.interval) return false;
  poll.last = now;
  if (poll.stop(poll.context) != 0) poll.stopped = true;
  return poll.stopped;
}

int plan_threads(int requested, int64_t columns, int64_t rows, int64_t min_work,
                 int64_t anchors) noexcept {
  int64_t threads = std::min<int64_t>(requested, VELQOR_MAX_THREADS);
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus > 0) threads = std::min<int64_t>(threads, cpus);
  threads = std::min(threads, columns);
  if (min_work > 0) {
    const double work = static_cast<double>(columns) * static_cast<double>(rows) *
                        static_cast<double>(anchors > 0 ? anchors : rows);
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
