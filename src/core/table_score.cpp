// Scores of tables of counts (see table_score.h).
//
// For anchor cell (a, b) and other cell (c, d), every observation pair
// between them has the same joint ball: the block of cells whose x level
// lies within the rank distance of level c from level a and whose y level
// lies within that of d from b (contiguous runs of levels, as the values
// are sorted). Each pair term is then weighted by N[a, b] * N[c, d]. With
// 2-D prefix sums of the counts, of the counts times each variable's
// versine and of the counts times their product, every block's sums cost
// four lookups, so a table costs O((K_x K_y)^2) at most, over its nonzero
// cells only. The self-scores are those of the diagonal tables of the
// margins, the same for every table of one call, and computed once.
#include "table_score.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "kappa_forms.h"
#include "table_draw.h"

namespace {

using velqor::kCos2Half;
using velqor::kSin2Half;

// One variable's levels under the rank transform: for anchor level a and
// other level c, the run of levels [low, high] within the distance of c
// from a, and the share of the observations in it.
struct LevelBalls {
  int levels = 0;
  std::vector<double> versine;  // vers of the centred angle of each level
  std::vector<int> low, high;   // [a * levels + c]
  std::vector<double> share;    // [a * levels + c]: ball size / n
};

LevelBalls level_balls(const int32_t* counts, int levels, double n) {
  LevelBalls balls;
  balls.levels = levels;
  // The rank transform's value 2r - 1 - n of each level, r its midrank:
  // whole numbers, so distances between them are exact.
  std::vector<double> value(static_cast<std::size_t>(levels));
  double end = 0;
  for (int a = 0; a < levels; ++a) {
    const double start = end;
    end += counts[a];
    value[a] = (start + end) - n;
    balls.versine.push_back(velqor::versine(value[a] / (2.0 * n)));
  }
  const auto cells = static_cast<std::size_t>(levels) * static_cast<std::size_t>(levels);
  balls.low.resize(cells);
  balls.high.resize(cells);
  balls.share.resize(cells);
  for (int a = 0; a < levels; ++a) {
    for (int c = 0; c < levels; ++c) {
      const double reach = std::fabs(value[c] - value[a]);
      int low = a, high = a;
      while (low > 0 && value[a] - value[low - 1] <= reach) --low;
      while (high + 1 < levels && value[high + 1] - value[a] <= reach) ++high;
      double size = 0;
      for (int k = low; k <= high; ++k) size += counts[k];
      const std::size_t at = static_cast<std::size_t>(a) * levels + c;
      balls.low[at] = low;
      balls.high[at] = high;
      balls.share[at] = size / n;
    }
  }
  return balls;
}

// Scratch space of one thread: the prefix sums and the nonzero cells.
struct TableScratch {
  // [(i * (y_levels + 1) + j) * 4 + k]: sums over cells [0, i) x [0, j) of
  // the count, count * vers x, count * vers y and count * vers x * vers y.
  std::vector<double> prefix;
  std::vector<int> nonzero;  // cells with a count, as a + x_levels * b
};

// The cross score of one table (column-major, x.levels by y.levels), up to
// the factor 1 / n^2 that normalization cancels.
double table_cross(const int32_t* table, const LevelBalls& x, const LevelBalls& y, double inverse_n,
                   TableScratch& scratch) {
  const int kx = x.levels, ky = y.levels;
  const std::size_t stride = static_cast<std::size_t>(ky) + 1;
  double* prefix = scratch.prefix.data();
  std::fill(prefix, prefix + 4 * stride, 0.0);
  scratch.nonzero.clear();
  for (int a = 0; a < kx; ++a) {
    double* above = prefix + 4 * (static_cast<std::size_t>(a) * stride);
    double* row = above + 4 * stride;
    double run[4] = {0, 0, 0, 0};
    row[0] = row[1] = row[2] = row[3] = 0;
    for (int b = 0; b < ky; ++b) {
      const int32_t count = table[a + static_cast<std::size_t>(kx) * b];
      if (count > 0) scratch.nonzero.push_back(a + kx * b);
      const double weight = count;
      run[0] += weight;
      run[1] += weight * x.versine[a];
      run[2] += weight * y.versine[b];
      run[3] += weight * x.versine[a] * y.versine[b];
      for (int k = 0; k < 4; ++k) row[4 * (b + 1) + k] = above[4 * (b + 1) + k] + run[k];
    }
  }
  double total = 0;
  for (const int anchor : scratch.nonzero) {
    const int a = anchor % kx, b = anchor / kx;
    double anchor_total = 0;
    for (const int other : scratch.nonzero) {
      const int c = other % kx, d = other / kx;
      const std::size_t xa = static_cast<std::size_t>(a) * kx + c;
      const std::size_t yb = static_cast<std::size_t>(b) * ky + d;
      const std::size_t low_x = x.low[xa], high_x = x.high[xa] + 1;
      const std::size_t low_y = y.low[yb], high_y = y.high[yb] + 1;
      const double* p11 = prefix + 4 * (high_x * stride + high_y);
      const double* p01 = prefix + 4 * (low_x * stride + high_y);
      const double* p10 = prefix + 4 * (high_x * stride + low_y);
      const double* p00 = prefix + 4 * (low_x * stride + low_y);
      double sums[4];
      for (int k = 0; k < 4; ++k) sums[k] = (p11[k] - p01[k]) - (p10[k] - p00[k]);
      const double inverse_count = 1.0 / sums[0];
      const double w = sums[0] * inverse_n - x.share[xa] * y.share[yb];
      const double mean_x = sums[1] * inverse_count;
      const double mean_y = sums[2] * inverse_count;
      const double kappa = kSin2Half * ((1.0 - mean_x) - mean_y) +
                           (sums[3] * inverse_count - kCos2Half * mean_x * mean_y);
      anchor_total += table[other] * ((w * w) * kappa);
    }
    total += table[anchor] * anchor_total;
  }
  return total;
}

}  // namespace

namespace {

bool valid_margins(const int32_t* counts, int levels) {
  if (counts == nullptr || levels < 2 || levels > VELQOR_TABLE_MAX_LEVELS) return false;
  return std::all_of(counts, counts + levels, [](int32_t count) { return count > 0; });
}

// Whether a table's margins are the given ones (and no count is negative).
bool has_margins(const int32_t* table, const int32_t* rows, int kx, const int32_t* columns,
                 int ky) {
  int64_t row_sums[VELQOR_TABLE_MAX_LEVELS] = {0};
  for (int b = 0; b < ky; ++b) {
    int64_t column_sum = 0;
    for (int a = 0; a < kx; ++a) {
      const int32_t count = table[a + static_cast<std::size_t>(kx) * b];
      if (count < 0) return false;
      column_sum += count;
      row_sums[a] += count;
    }
    if (column_sum != columns[b]) return false;
  }
  for (int a = 0; a < kx; ++a) {
    if (row_sums[a] != rows[a]) return false;
  }
  return true;
}

// What every table of one pair of margins shares: the balls of the two
// variables and their self-scores.
struct TableScorer {
  LevelBalls x, y;
  double inverse_n = 0;
  double self_product = 0;  // of the two self-scores, up to 1 / n^4
  double self_roots = 0;    // the product of their roots

  TableScorer(const int32_t* row_counts, int kx, const int32_t* column_counts, int ky, int64_t n);

  double score(const int32_t* table, TableScratch& scratch) const {
    return normalized(table_cross(table, x, y, inverse_n, scratch));
  }

  // As the column driver normalizes: by the root of the product of the
  // self-scores, or of their roots where the product underflows.
  double normalized(double cross) const {
    if (self_product < std::numeric_limits<double>::min() && self_roots > 0) {
      return cross / self_roots;
    }
    return (std::isfinite(self_product) && self_product > 0) ? cross / std::sqrt(self_product)
                                                             : 0.0;
  }
};

void prepare_scratch(TableScratch& scratch, int kx, int ky) {
  scratch.prefix.resize(4 * (static_cast<std::size_t>(kx) + 1) *
                        (static_cast<std::size_t>(ky) + 1));
  scratch.nonzero.reserve(static_cast<std::size_t>(kx) * static_cast<std::size_t>(ky));
}

// What every table of one call shares.
struct TableJob {
  const TableScorer* scorer = nullptr;
  const int32_t* cells = nullptr;
  std::size_t table_size = 0;
  double* scores = nullptr;

  // Scores tables [first, last); false when scratch memory ran out.
  bool run(int64_t first, int64_t last) const noexcept {
    try {
      TableScratch scratch;
      prepare_scratch(scratch, scorer->x.levels, scorer->y.levels);
      for (int64_t t = first; t < last; ++t) {
        scores[t] = scorer->score(cells + static_cast<std::size_t>(t) * table_size, scratch);
      }
      return true;
    } catch (const std::bad_alloc&) {
      return false;
    }
  }
};

// The self-score of a variable: the cross score of its diagonal table.
double self_cross(const int32_t* counts, const LevelBalls& balls, double inverse_n) {
  const auto levels = static_cast<std::size_t>(balls.levels);
  std::vector<int32_t> diagonal(levels * levels, 0);
  for (std::size_t a = 0; a < levels; ++a) diagonal[a + levels * a] = counts[a];
  TableScratch scratch;
  scratch.prefix.resize(4 * (levels + 1) * (levels + 1));
  return table_cross(diagonal.data(), balls, balls, inverse_n, scratch);
}

TableScorer::TableScorer(const int32_t* row_counts, int kx, const int32_t* column_counts, int ky,
                         int64_t n) {
  const double size = static_cast<double>(n);
  x = level_balls(row_counts, kx, size);
  y = level_balls(column_counts, ky, size);
  inverse_n = 1.0 / size;
  const double x_self = self_cross(row_counts, x, inverse_n);
  const double y_self = self_cross(column_counts, y, inverse_n);
  self_product = x_self * y_self;
  self_roots = x_self > 0 && y_self > 0 ? std::sqrt(x_self) * std::sqrt(y_self) : 0.0;
}

// Tables a started thread takes at least: a table costs about a microsecond,
// starting and joining a thread some tens.
constexpr int64_t kMinThreadTables = 2048;

velqor_status score_tables(const int32_t* row_counts, int kx, const int32_t* column_counts, int ky,
                           const int32_t* cells, int64_t n_tables, int threads,
                           double* scores_out) {
  int64_t n = 0, n_check = 0;
  for (int a = 0; a < kx; ++a) n += row_counts[a];
  for (int b = 0; b < ky; ++b) n_check += column_counts[b];
  if (n != n_check || n > INT32_MAX) return STATUS_INVALID_ARGUMENT;
  const std::size_t table_size = static_cast<std::size_t>(kx) * static_cast<std::size_t>(ky);
  for (int64_t t = 0; t < n_tables; ++t) {
    if (!has_margins(cells + static_cast<std::size_t>(t) * table_size, row_counts, kx,
                     column_counts, ky)) {
      return STATUS_INVALID_ARGUMENT;
    }
  }
  if (n_tables == 0) return STATUS_OK;

  const TableScorer scorer(row_counts, kx, column_counts, ky, n);
  TableJob job;
  job.scorer = &scorer;
  job.cells = cells;
  job.table_size = table_size;
  job.scores = scores_out;

  int64_t parts = std::min<int64_t>(threads, (n_tables + kMinThreadTables - 1) / kMinThreadTables);
  const unsigned cpus = std::thread::hardware_concurrency();
  if (cpus > 0) parts = std::min<int64_t>(parts, cpus);
  parts = std::max<int64_t>(parts, 1);
  const auto bound = [&](int64_t part) { return n_tables * part / parts; };

  // Part 0 runs on the calling thread, as does any part whose thread
  // cannot be started; each score depends on its own table only.
  std::vector<std::thread> pool;
  std::vector<char> started(static_cast<std::size_t>(parts), 0);
  std::vector<char> succeeded(static_cast<std::size_t>(parts), 0);
  for (int64_t part = 1; part < parts; ++part) {
    try {
      pool.emplace_back([&job, &succeeded, part, first = bound(part), last = bound(part + 1)] {
        succeeded[static_cast<std::size_t>(part)] = job.run(first, last);
      });
      started[static_cast<std::size_t>(part)] = 1;
    } catch (const std::system_error&) {
    }
  }
  succeeded[0] = job.run(bound(0), bound(1));
  for (std::thread& thread : pool) thread.join();
  for (int64_t part = 1; part < parts; ++part) {
    if (!started[static_cast<std::size_t>(part)]) {
      succeeded[static_cast<std::size_t>(part)] = job.run(bound(part), bound(part + 1));
    }
  }
  const bool all = std::all_of(succeeded.begin(), succeeded.end(), [](char ok) { return ok; });
  return all ? STATUS_OK : STATUS_NO_MEMORY;
}

}  // namespace

velqor_status velqor_table_scores_core(const int32_t* row_counts, int x_levels,
                                       const int32_t* column_counts, int y_levels,
                                       const int32_t* cells, int64_t n_tables, int threads,
                                       double* scores_out) {
  if (!valid_margins(row_counts, x_levels) || !valid_margins(column_counts, y_levels) ||
      n_tables < 0 || threads < 1 ||
      (n_tables > 0 && (cells == nullptr || scores_out == nullptr))) {
    return STATUS_INVALID_ARGUMENT;
  }
  try {
    return score_tables(row_counts, x_levels, column_counts, y_levels, cells, n_tables, threads,
                        scores_out);
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}

namespace {

// Tables drawn between two looks at the stop flag (a few hundred
// microseconds at most).
constexpr int64_t kTablesBetweenPolls = 1024;

// A pair that has drawn this many tables keeps the score of every table
// it meets, indexed by its free cells, when there are at most
// kMemoEntries such tables: a pair in the far tail draws a million tables
// from a few thousand, and a lookup costs a fraction of a score.
constexpr int64_t kMemoAfter = 4096;
constexpr int64_t kMemoEntries = int64_t{1} << 20;

// Scores of tables of fixed margins by the cells that fix them (all but
// the last row and column), in mixed radix.
class ScoreMemo {
 public:
  ScoreMemo(const int32_t* rows, int kx, const int32_t* columns, int ky) {
    int64_t entries = 1;
    for (int b = 0; b + 1 < ky; ++b) {
      for (int a = 0; a + 1 < kx; ++a) {
        const int64_t bound = std::min(rows[a], columns[b]) + int64_t{1};
        if (entries > kMemoEntries / bound) return;
        cells_.push_back(a + kx * b);
        radix_.push_back(entries);
        entries *= bound;
      }
    }
    entries_ = entries;
  }
  bool fits() const { return entries_ > 0; }
  void start() { scores_.assign(static_cast<std::size_t>(entries_), std::nan("")); }
  bool started() const { return !scores_.empty(); }
  // The slot of a table's score: NaN while not yet known.
  double& slot(const int32_t* table) {
    int64_t at = 0;
    for (std::size_t k = 0; k < cells_.size(); ++k) at += table[cells_[k]] * radix_[k];
    return scores_[static_cast<std::size_t>(at)];
  }

 private:
  int64_t entries_ = 0;
  std::vector<int> cells_;
  std::vector<int64_t> radix_;
  std::vector<double> scores_;
};

// The stop callback, asked on the calling thread only, and the flag the
// other threads read.
class TestPoll {
 public:
  TestPoll(velqor_stop_callback stop, void* context, int milliseconds)
      : stop_(stop),
        context_(context),
        interval_(milliseconds),
        last_(std::chrono::steady_clock::now()) {}

  // On the calling thread: asks the callback when its interval is over.
  bool check() {
    if (stopped_.load(std::memory_order_relaxed)) return true;
    if (stop_ == nullptr) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_ < interval_) return false;
    last_ = now;
    if (stop_(context_) != 0) stopped_.store(true, std::memory_order_relaxed);
    return stopped_.load(std::memory_order_relaxed);
  }
  bool stopped() const { return stopped_.load(std::memory_order_relaxed); }
  std::chrono::milliseconds interval() const { return interval_; }

 private:
  velqor_stop_callback stop_;
  void* context_;
  std::chrono::milliseconds interval_;
  std::chrono::steady_clock::time_point last_;
  std::atomic<bool> stopped_{false};
};

// Tables a pair draws on its own thread before it is left to the end, when
// all threads draw its chunks together.
constexpr int64_t kSoloTables = 16 * VELQOR_TABLE_CHUNK;

// A column not yet decided: the score a table must reach, and the tables
// that have.
struct Open {
  int64_t column;
  double threshold;
  int64_t hits;
};

// A pair's undecided columns and the tables they have met.
struct PairState {
  int64_t pair = 0;
  std::vector<Open> open;
  int64_t drawn = 0;
};

// What one thread needs to draw and score the tables of one pair.
struct PairWorker {
  TableScorer scorer;
  TableScratch scratch;
  velqor::TableDrawer drawer;
  ScoreMemo memo;
  std::vector<int32_t> table;

  PairWorker(const int32_t* rows, int kx, const int32_t* columns, int ky, int64_t n,
             const double* log_factorial)
      : scorer(rows, kx, columns, ky, n),
        drawer(rows, kx, columns, ky, log_factorial),
        memo(rows, kx, columns, ky),
        table(static_cast<std::size_t>(kx) * static_cast<std::size_t>(ky)) {
    prepare_scratch(scratch, kx, ky);
  }

  double next(velqor::TableRandom& random) {
    drawer.draw(random, table.data());
    if (!memo.started()) return scorer.score(table.data(), scratch);
    double& known = memo.slot(table.data());
    if (std::isnan(known)) known = scorer.score(table.data(), scratch);
    return known;
  }

  // The scores of the first `count` tables of chunk `chunk` of `seed`.
  void chunk(uint64_t seed, int64_t chunk, int64_t count, double* out) {
    velqor::TableRandom random(velqor::chunk_seed(seed, chunk));
    for (int64_t t = 0; t < count; ++t) out[t] = next(random);
  }
};

struct TestJob {
  const velqor_table_pairs* pairs = nullptr;
  const velqor_table_rule* rule = nullptr;
  std::vector<int64_t> margin_start;  // of each pair in pairs->margins
  std::vector<double> log_factorial;
  double* p_values = nullptr;
  int32_t* used = nullptr;
  double* scores = nullptr;
  int64_t scores_capacity = 0;
  std::atomic<int64_t> next_pair{0};
  std::atomic<bool> out_of_memory{false};
  std::mutex long_mutex;
  std::vector<PairState> long_pairs;  // left to the end

  std::unique_ptr<PairWorker> worker_for(int64_t p) const {
    const int kx = pairs->levels[2 * p], ky = pairs->levels[2 * p + 1];
    const int32_t* rows = pairs->margins + margin_start[static_cast<std::size_t>(p)];
    int64_t n = 0;
    for (int a = 0; a < kx; ++a) n += rows[a];
    return std::make_unique<PairWorker>(rows, kx, rows + kx, ky, n, log_factorial.data());
  }

  PairState first_state(int64_t p) const {
    PairState state;
    state.pair = p;
    for (int64_t i = pairs->first_column[p]; i < pairs->first_column[p + 1]; ++i) {
      const double observed = pairs->observed[i];
      state.open.push_back(
          {i, observed - (rule->tie_relative * std::fabs(observed) + rule->tie_floor), 0});
    }
    return state;
  }

  // The next table's score for the pair's columns: decides those it
  // stops.
  void consume(PairState& state, double score) const {
    const int64_t drawn = ++state.drawn;
    if (scores != nullptr && drawn <= scores_capacity) {
      scores[state.pair * scores_capacity + drawn - 1] = score;
    }
    std::size_t still = 0;
    for (const Open& column : state.open) {
      const int64_t hits = column.hits + (score >= column.threshold ? 1 : 0);
      if (hits == rule->hits) {
        p_values[column.column] = static_cast<double>(rule->hits) / static_cast<double>(drawn);
        used[column.column] = static_cast<int32_t>(drawn);
      } else {
        state.open[still++] = {column.column, column.threshold, hits};
      }
    }
    state.open.resize(still);
  }

  // Columns that every table left open.
  void finish(const PairState& state) const {
    for (const Open& column : state.open) {
      p_values[column.column] =
          (1.0 + static_cast<double>(column.hits)) / (1.0 + static_cast<double>(rule->max_tables));
      used[column.column] = static_cast<int32_t>(rule->max_tables);
    }
  }

  // Tests pair p on this thread, up to kSoloTables tables, after which it
  // is left to the end; false when stopped. On the calling thread `poll`
  // asks the callback, elsewhere only reads the flag.
  bool test_pair(int64_t p, bool calling_thread, TestPoll& poll) {
    PairState state = first_state(p);
    const std::unique_ptr<PairWorker> worker = worker_for(p);
    velqor::TableRandom random(0);
    while (!state.open.empty() && state.drawn < rule->max_tables) {
      if (state.drawn % VELQOR_TABLE_CHUNK == 0) {
        if (state.drawn == kSoloTables) {
          std::lock_guard<std::mutex> lock(long_mutex);
          long_pairs.push_back(std::move(state));
          return true;
        }
        random = velqor::TableRandom(
            velqor::chunk_seed(pairs->seeds[p], state.drawn / VELQOR_TABLE_CHUNK));
      }
      if (state.drawn == kMemoAfter && worker->memo.fits()) worker->memo.start();
      if (state.drawn > 0 && state.drawn % kTablesBetweenPolls == 0 &&
          (calling_thread ? poll.check() : poll.stopped())) {
        return false;
      }
      consume(state, worker->next(random));
    }
    finish(state);
    return true;
  }

  // Takes pairs until none is left; false when stopped.
  bool run(bool calling_thread, TestPoll& poll) noexcept {
    try {
      for (;;) {
        const int64_t p = next_pair.fetch_add(1);
        if (p >= pairs->n_pairs) return true;
        if (!test_pair(p, calling_thread, poll)) return false;
        if (calling_thread ? poll.check() : poll.stopped()) return false;
      }
    } catch (...) {
      out_of_memory.store(true);
      return false;
    }
  }

  // On the calling thread: a long pair's chunks, `threads` at a time, each
  // drawn by its own thread, then taken in order; false when stopped.
  bool test_long(PairState& state, int threads, TestPoll& poll) {
    const int64_t p = state.pair;
    std::vector<std::unique_ptr<PairWorker>> workers;
    std::vector<std::vector<double>> chunks(static_cast<std::size_t>(threads));
    for (int t = 0; t < threads; ++t) {
      workers.push_back(worker_for(p));
      if (workers.back()->memo.fits()) workers.back()->memo.start();
      chunks[static_cast<std::size_t>(t)].resize(VELQOR_TABLE_CHUNK);
    }
    while (!state.open.empty() && state.drawn < rule->max_tables) {
      const int64_t first_chunk = state.drawn / VELQOR_TABLE_CHUNK;
      const int64_t left = rule->max_tables - state.drawn;
      const int count = static_cast<int>(
          std::min<int64_t>(threads, (left + VELQOR_TABLE_CHUNK - 1) / VELQOR_TABLE_CHUNK));
      const auto size = [&](int t) {
        return std::min<int64_t>(VELQOR_TABLE_CHUNK, left - int64_t{t} * VELQOR_TABLE_CHUNK);
      };
      std::atomic<bool> failed{false};
      const auto draw = [&](int t) {
        try {
          workers[static_cast<std::size_t>(t)]->chunk(pairs->seeds[p], first_chunk + t, size(t),
                                                      chunks[static_cast<std::size_t>(t)].data());
        } catch (...) {
          failed.store(true);
        }
      };
      std::vector<std::thread> pool;
      std::vector<int> own{0};
      for (int t = 1; t < count; ++t) {
        try {
          pool.emplace_back(draw, t);
        } catch (const std::system_error&) {
          own.push_back(t);
        }
      }
      for (const int t : own) draw(t);
      for (std::thread& thread : pool) thread.join();
      if (failed.load()) throw std::bad_alloc();
      for (int t = 0; t < count && !state.open.empty(); ++t) {
        const double* chunk = chunks[static_cast<std::size_t>(t)].data();
        for (int64_t i = 0; i < size(t) && !state.open.empty(); ++i) consume(state, chunk[i]);
      }
      if (poll.check()) return false;
    }
    finish(state);
    return true;
  }
};

bool valid_pairs(const velqor_table_pairs* pairs, std::vector<int64_t>& margin_start,
                 int64_t& largest_total) {
  if (pairs->n_pairs < 0) return false;
  if (pairs->n_pairs == 0) return true;
  if (pairs->levels == nullptr || pairs->margins == nullptr || pairs->seeds == nullptr ||
      pairs->first_column == nullptr || pairs->first_column[0] != 0) {
    return false;
  }
  int64_t at = 0;
  largest_total = 0;
  for (int64_t p = 0; p < pairs->n_pairs; ++p) {
    const int kx = pairs->levels[2 * p], ky = pairs->levels[2 * p + 1];
    const int32_t* rows = pairs->margins + at;
    if (!valid_margins(rows, kx) || !valid_margins(rows + kx, ky)) return false;
    int64_t x_total = 0, y_total = 0;
    for (int a = 0; a < kx; ++a) x_total += rows[a];
    for (int b = 0; b < ky; ++b) y_total += rows[kx + b];
    if (x_total != y_total || x_total > INT32_MAX - 2) return false;
    if (pairs->first_column[p + 1] < pairs->first_column[p]) return false;
    largest_total = std::max(largest_total, x_total);
    margin_start.push_back(at);
    at += kx + ky;
  }
  return pairs->first_column[pairs->n_pairs] == 0 || pairs->observed != nullptr;
}

}  // namespace

velqor_status velqor_table_tests_core(const velqor_table_pairs* pairs,
                                      const velqor_table_rule* rule, int threads,
                                      velqor_stop_callback stop, void* stop_context,
                                      int poll_milliseconds, double* p_values_out,
                                      int32_t* used_out, double* scores_out,
                                      int64_t scores_capacity, int* stopped_out) {
  if (pairs == nullptr || rule == nullptr || stopped_out == nullptr || threads < 1 ||
      rule->max_tables < 1 || rule->max_tables > INT32_MAX || rule->hits < 1 ||
      (stop != nullptr && poll_milliseconds < 1) ||
      (scores_out != nullptr && scores_capacity < 0)) {
    return STATUS_INVALID_ARGUMENT;
  }
  *stopped_out = 0;
  try {
    TestJob job;
    int64_t largest_total = 0;
    if (!valid_pairs(pairs, job.margin_start, largest_total)) return STATUS_INVALID_ARGUMENT;
    const int64_t n_columns = pairs->n_pairs > 0 ? pairs->first_column[pairs->n_pairs] : 0;
    if (n_columns > 0 && (p_values_out == nullptr || used_out == nullptr)) {
      return STATUS_INVALID_ARGUMENT;
    }
    if (pairs->n_pairs == 0) return STATUS_OK;
    job.pairs = pairs;
    job.rule = rule;
    job.log_factorial = velqor::log_factorials(largest_total);
    job.p_values = p_values_out;
    job.used = used_out;
    job.scores = scores_out;
    job.scores_capacity = scores_capacity;
    TestPoll poll(stop, stop_context, stop == nullptr ? 50 : poll_milliseconds);

    int64_t parts = std::min<int64_t>(threads, pairs->n_pairs);
    const unsigned cpus = std::thread::hardware_concurrency();
    if (cpus > 0) parts = std::min<int64_t>(parts, cpus);
    // The calling thread tests pairs too, and while others still run it
    // waits on them, asking the callback between waits.
    std::mutex mutex;
    std::condition_variable finished;
    int64_t running = 0;
    std::vector<std::thread> pool;
    for (int64_t part = 1; part < parts; ++part) {
      try {
        {
          std::lock_guard<std::mutex> lock(mutex);
          ++running;
        }
        pool.emplace_back([&] {
          job.run(false, poll);
          std::lock_guard<std::mutex> lock(mutex);
          --running;
          finished.notify_one();
        });
      } catch (const std::system_error&) {
        std::lock_guard<std::mutex> lock(mutex);
        --running;
        break;
      }
    }
    job.run(true, poll);
    {
      std::unique_lock<std::mutex> lock(mutex);
      while (running > 0) {
        if (!finished.wait_for(lock, poll.interval(), [&] { return running == 0; })) {
          lock.unlock();
          poll.check();
          lock.lock();
        }
      }
    }
    for (std::thread& thread : pool) thread.join();
    if (job.out_of_memory.load()) return STATUS_NO_MEMORY;
    // The pairs deep in the tail, one after the other, each on all threads.
    std::sort(job.long_pairs.begin(), job.long_pairs.end(),
              [](const PairState& a, const PairState& b) { return a.pair < b.pair; });
    int long_threads = threads;
    if (cpus > 0) long_threads = std::min<int>(long_threads, static_cast<int>(cpus));
    for (PairState& state : job.long_pairs) {
      if (poll.stopped() || !job.test_long(state, long_threads, poll)) break;
    }
    *stopped_out = poll.stopped() ? 1 : 0;
    return STATUS_OK;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}
