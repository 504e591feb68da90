// velqor_scores_ext_core(): options, transforms, and rounds of columns on
// several threads.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <random>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "column_rounds.h"
#include "oracle.h"
#include "test_options.h"
#include "velqor.h"

using velqor_test::Geometry;
using velqor_test::make_options;
using velqor_test::make_problem;
using velqor_test::Problem;
using velqor_test::random_vector;

namespace {

// Output buffers are filled with this value before a call, so a column counts as written once it
// differs. A NaN score counts as written too, since NaN compares unequal to everything.
constexpr double kUntouched = -12345.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Threads of this process right now, from /proc.
int live_threads() {
  // Returns the number after "Threads:", or -1 when no such line can be read. The prefix is 8
  // characters long, so for "Threads:\t4" substr(8) leaves "\t4", and stoi skips the tab and gives
  // 4.
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::stoi(line.substr(8));
  }
  return -1;
}

// Threads of this process when no call runs. The first thread started
// starts ThreadSanitizer's own, so one is started before counting.
int idle_threads() {
  // Counted once, on the first call, and cached. That first call must come while no scoring
  // threads run; run_ext() makes it before scoring, so the callback later gets the stored number
  // and not a count taken in the middle of a call.
  static const int count = [] {
    std::thread([] {}).join();
    // A joined thread can stay in the kernel's count for a moment. Without this pause the baseline
    // could be one too high and hide a thread left running.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return live_threads();
  }();
  return count;
}

// The thread count once it stops exceeding `expected`, or after a second.
// A joined thread may still be counted for the few microseconds the kernel
// takes to finish its exit; a thread kept alive stays counted.
int settled_threads(int expected) {
  // Ends at once when the count is at or below `expected`. Otherwise it retries up to 1000 times,
  // 1 ms apart, and returns the last count for the caller to compare.
  int count = live_threads();
  for (int i = 0; i < 1000 && count > expected; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    count = live_threads();
  }
  return count;
}

// What the progress callback saw each time it ran: the columns written so
// far and the threads alive.
struct ProgressLog {
  // Points into the score vector of the current run_ext() call, so it is meaningful only while
  // that vector lives.
  const double* scores = nullptr;
  int n_pred = 0;
  std::vector<int> written_at_call;
  std::vector<int> threads_at_call;
};
// Global because the progress callback takes no argument through which it could be given a log.
// run_ext() replaces the whole log before each call.
ProgressLog progress_log;

void record_progress() {
  int written = 0;
  // Counts written columns anywhere in the buffer, not just a prefix, so a column written ahead of
  // its round would raise the number.
  for (int c = 0; c < progress_log.n_pred; ++c) written += progress_log.scores[c] != kUntouched;
  progress_log.written_at_call.push_back(written);
  // Only records the thread count; run_ext() compares it with the baseline after the call has
  // returned.
  progress_log.threads_at_call.push_back(settled_threads(idle_threads()));
}

struct ExtRun {
  velqor_status status;
  std::vector<double> scores;
  // One entry for each time the callback ran: the number of columns written at that moment.
  std::vector<int> progress_calls;
};

// Takes a pointer so that tests can pass NULL options. Besides returning the results it checks on
// every run, failed ones included, that the call leaves no extra thread alive.
ExtRun run_ext(const Problem& p, const velqor_options* options) {
  ExtRun run{STATUS_OK, std::vector<double>(p.n_pred, kUntouched), {}};
  // Must come before the call, because record_progress() reads the buffer through this log.
  // Returning `run` moves or elides the vector, so the buffer itself stays where it is.
  progress_log = ProgressLog{run.scores.data(), p.n_pred, {}, {}};
  const int threads_before = idle_threads();
  run.status = velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, options,
                                      run.scores.data(), record_progress);
  run.progress_calls = progress_log.written_at_call;
  // No thread of the call is alive while the callback runs, nor afterwards.
  for (int threads : progress_log.threads_at_call) EXPECT_EQ(threads, threads_before);
  EXPECT_EQ(settled_threads(threads_before), threads_before);
  return run;
}

ExtRun run_ext(const Problem& p, const velqor_options& options) { return run_ext(p, &options); }

// Bit-for-bit equality, NaN included.
void expect_same_bits(const std::vector<double>& a, const std::vector<double>& b,
                      const std::string& what) {
  // A fatal failure leaves only this helper, not the calling test, but it keeps the loop from
  // reading past the shorter vector.
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Comparing bytes lets two NaNs with the same payload match, which == would refuse, and tells
    // 0.0 from -0.0, which == would not.
    EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0)
        << what << ", column " << i << ": " << a[i] << " vs " << b[i];
  }
}

const int kTransforms[] = {VELQOR_TRANSFORM_NONE, VELQOR_TRANSFORM_RANK, VELQOR_TRANSFORM_UNIT};

}  // namespace

TEST(ScoresExt, DefaultOptionsAndNullOptions) {
  velqor_options options;
  // Fills the struct with nonzero bytes first, so a field that velqor_default_options() failed to
  // set would show up as garbage rather than as a lucky zero.
  std::memset(&options, 7, sizeof options);
  velqor_default_options(&options);
  EXPECT_EQ(options.struct_size, sizeof options);
  EXPECT_EQ(options.normalize, 1);
  EXPECT_EQ(options.absolute_kappa, 0);
  EXPECT_EQ(options.ridge, 0.0);
  EXPECT_EQ(options.transform, VELQOR_TRANSFORM_RANK);
  EXPECT_EQ(options.threads, 1);
  EXPECT_EQ(options.min_thread_work, VELQOR_MIN_THREAD_WORK);
  EXPECT_EQ(options.rows, nullptr);
  EXPECT_EQ(options.n_rows, 0);
  EXPECT_EQ(options.pairwise, 0);
  EXPECT_EQ(options.stop, nullptr);
  EXPECT_EQ(options.stop_context, nullptr);
  EXPECT_EQ(options.poll_milliseconds, 50);
  // A NULL pointer has to be accepted; the test passes this line simply by returning from it.
  velqor_default_options(nullptr);

  const Problem p = make_problem(20, 30, 1);
  const ExtRun with_null = run_ext(p, nullptr);
  ASSERT_EQ(with_null.status, STATUS_OK);
  expect_same_bits(with_null.scores, run_ext(p, options).scores, "NULL options");
}

TEST(ScoresExt, RejectsBadArgumentsWithoutWritingOrCallingBack) {
  Problem p = make_problem(10, 30, 2);
  Problem bad_y = p;
  bad_y.y[4] = kInf;
  // The cases refer to p and bad_y without copying them, so both must stay alive and unchanged
  // through the loop. The case with 0 threads and a NaN ridge breaks two rules at once: expecting
  // STATUS_INVALID_ARGUMENT there fixes the order of the checks.
  const struct {
    const char* what;
    const Problem& problem;
    velqor_options options;
    velqor_status expected;
  } cases[] = {
      {"transform -1", p, make_options(-1, 1), STATUS_INVALID_ARGUMENT},
      {"transform 3", p, make_options(3, 2), STATUS_INVALID_ARGUMENT},
      {"no threads", p, make_options(VELQOR_TRANSFORM_RANK, 0), STATUS_INVALID_ARGUMENT},
      {"negative threads", p, make_options(VELQOR_TRANSFORM_NONE, -3), STATUS_INVALID_ARGUMENT},
      {"threads checked before ridge", p, make_options(VELQOR_TRANSFORM_RANK, 0, 1, 0, kNaN),
       STATUS_INVALID_ARGUMENT},
      {"NaN ridge", p, make_options(VELQOR_TRANSFORM_UNIT, 2, 1, 0, kNaN), STATUS_BAD_RIDGE},
      {"negative ridge", p, make_options(VELQOR_TRANSFORM_RANK, 2, 0, 0, -1.0), STATUS_BAD_RIDGE},
      {"infinite y, none", bad_y, make_options(VELQOR_TRANSFORM_NONE, 2, 0), STATUS_NON_FINITE},
      {"infinite y, rank", bad_y, make_options(VELQOR_TRANSFORM_RANK, 3, 0), STATUS_NON_FINITE},
      {"infinite y, unit", bad_y, make_options(VELQOR_TRANSFORM_UNIT, 1, 1), STATUS_NON_FINITE},
  };
  for (const auto& c : cases) {
    const ExtRun run = run_ext(c.problem, c.options);
    EXPECT_EQ(run.status, c.expected) << c.what;
    // run_ext() prefilled the scores, so a single column written before the arguments were refused
    // would fail here.
    for (double v : run.scores) EXPECT_EQ(v, kUntouched) << c.what;
    EXPECT_TRUE(run.progress_calls.empty()) << c.what;
  }
  // Each of the four calls breaks one argument: x is NULL, there is a single observation, there
  // are no columns, or the output is NULL. They call the core directly because run_ext() always
  // supplies valid pointers.
  std::vector<double> out(30, kUntouched);
  const velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 2);
  EXPECT_EQ(velqor_scores_ext_core(nullptr, p.y.data(), 10, 30, &options, out.data(), nullptr),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), 1, 30, &options, out.data(), nullptr),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), 10, 0, &options, out.data(), nullptr),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), 10, 30, &options, nullptr, nullptr),
            STATUS_INVALID_ARGUMENT);
}

TEST(ScoresExt, EveryThreadCountGivesTheSameBits) {
  // A full round holds 25 columns per thread, so 130 columns run as 50 + 50 + 30 on 2 threads, as
  // 75 + 55 on 3, and as one partial round on 7 or 500. The sizes thus cover both several rounds
  // and a single short one.
  const Problem p = make_problem(30, 130, 3);
  const struct {
    int normalize, absolute_kappa;
    double ridge;
  } settings[] = {{1, 0, 0.0}, {0, 0, 0.0}, {1, 1, 0.0}, {1, 0, 1e-3}};
  for (int transform : kTransforms) {
    for (const auto& s : settings) {
      const std::string what = "transform " + std::to_string(transform) + ", normalize " +
                               std::to_string(s.normalize) + ", absolute_kappa " +
                               std::to_string(s.absolute_kappa) + ", ridge " +
                               std::to_string(s.ridge);
      // The one-thread run is the reference. Equality is asked bit for bit, so the arithmetic of a
      // column must not depend on which thread scores it or on what that thread scored before.
      const ExtRun one =
          run_ext(p, make_options(transform, 1, s.normalize, s.absolute_kappa, s.ridge));
      ASSERT_EQ(one.status, STATUS_OK) << what;
      // 7 threads leave some threads without columns in the last round;
      // 500 are more threads than columns.
      for (int threads : {2, 3, 7, 500}) {
        const ExtRun run =
            run_ext(p, make_options(transform, threads, s.normalize, s.absolute_kappa, s.ridge));
        ASSERT_EQ(run.status, STATUS_OK) << what << ", " << threads << " threads";
        expect_same_bits(run.scores, one.scores,
                         what + ", " + std::to_string(threads) + " threads");
      }
    }
  }
}

TEST(ScoresExt, ProgressRunsAfterEveryFullRoundOnly) {
  // A round is full at 25 columns per thread, and the callback follows full rounds only. With 3
  // threads and 150 columns it runs at 75 and at 150, the last round being full as well; with 2
  // threads and 120 columns it runs at 50 and 100, and the remaining 20 end without a call.
  const struct {
    int threads, n_pred;
    std::vector<int> written_at_call;
  } cases[] = {
      {1, 24, {}},         {1, 25, {25}},       {1, 60, {25, 50}}, {2, 49, {}}, {2, 50, {50}},
      {2, 120, {50, 100}}, {3, 150, {75, 150}}, {4, 99, {}},       {7, 30, {}}, {7, 175, {175}},
  };
  for (const auto& c : cases) {
    const Problem p = make_problem(4, c.n_pred, 4);
    const ExtRun run = run_ext(p, make_options(VELQOR_TRANSFORM_RANK, c.threads));
    EXPECT_EQ(run.status, STATUS_OK);
    EXPECT_EQ(run.progress_calls, c.written_at_call)
        << c.threads << " threads, n_pred = " << c.n_pred;
  }
  // A NULL callback must be tolerated where one would be due: 60 columns on 2 threads contain one
  // full round of 50.
  const Problem p = make_problem(4, 60, 5);
  std::vector<double> out(60);
  const velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 2);
  EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), 4, 60, &options, out.data(), nullptr),
            STATUS_OK);
}

TEST(ScoresExt, FailureWritesTheColumnsBeforeTheLowestFailingOneOnly) {
  // Progress is expected for full rounds that end before the round holding the lowest bad column.
  // With 3 threads the rounds are columns 0-74 and 75-149, so a bad column 75 still allows the
  // call at 75, while a bad column 74 spoils the first round and allows none. With 7 threads,
  // column 174 is the last of a round of 175: 174 columns are written, yet the callback does not
  // run.
  const struct {
    int threads;
    std::vector<int> bad_columns;  // the first is the lowest
    double bad_value;
    std::vector<int> written_at_call;  // progress never runs after the failure
  } cases[] = {
      {3, {130}, kNaN, {75}},
      {3, {75}, kInf, {75}},
      {3, {74}, kNaN, {}},
      {1, {130}, kNaN, {25, 50, 75, 100, 125}},
      {2, {0}, -kInf, {}},
      {2, {60, 99}, kNaN, {50}},  // the later failure does not hide the earlier one
      {7, {3, 149}, kNaN, {}},
      {7, {174}, kNaN, {}},
      {500, {2, 150}, kNaN, {}},
  };
  for (int transform : kTransforms) {
    for (const auto& c : cases) {
      Problem p = make_problem(6, 180, 6);
      const velqor_options options = make_options(transform, c.threads);
      // Scored before the bad values are planted, to give the expected value of each column below
      // the failing one.
      const ExtRun reference = run_ext(p, options);
      ASSERT_EQ(reference.status, STATUS_OK);
      // Columns are stored one after another with 6 rows each, so this is the last row of the bad
      // column. A check that stopped short of the final row would miss it.
      for (int bad : c.bad_columns) p.x[static_cast<std::size_t>(bad) * 6 + 5] = c.bad_value;
      const int lowest = c.bad_columns.front();
      const ExtRun run = run_ext(p, options);
      const std::string what = "transform " + std::to_string(transform) + ", " +
                               std::to_string(c.threads) + " threads, bad column " +
                               std::to_string(lowest);
      EXPECT_EQ(run.status, STATUS_NON_FINITE) << what;
      for (int col = 0; col < p.n_pred; ++col) {
        // Columns above the lowest failing one must stay untouched even if another thread could
        // have scored them, so the output does not depend on timing.
        EXPECT_EQ(run.scores[col], col < lowest ? reference.scores[col] : kUntouched)
            << what << ", column " << col;
      }
      EXPECT_EQ(run.progress_calls, c.written_at_call) << what;
    }
  }
}

TEST(ScoresExt, TransformsScoreAsTheirDefinitionSays) {
  Problem p = make_problem(40, 12, 7);
  // Columns of natural-unit data: large offsets, a constant, heavy ties.
  for (int i = 0; i < 40; ++i) {
    p.x[1 * 40 + i] = 1e6 + 250.0 * p.x[1 * 40 + i];
    p.x[2 * 40 + i] = 99.5;
    p.x[4 * 40 + i] = std::floor(p.x[4 * 40 + i]);
  }
  const struct {
    int transform;
    Geometry (*geometry)(const std::vector<double>&);
  } cases[] = {{VELQOR_TRANSFORM_RANK, velqor_test::rank_geometry},
               {VELQOR_TRANSFORM_UNIT, velqor_test::unit_geometry}};
  for (const auto& c : cases) {
    // The geometry and self-score of y do not depend on the column, so they are computed once per
    // transform and reused for all 12 columns.
    const Geometry gy = c.geometry(p.y);
    const double y_self = velqor_test::oracle_reflection_score(gy, gy, false);
    for (int normalize = 0; normalize <= 1; ++normalize) {
      const std::string what =
          "transform " + std::to_string(c.transform) + ", normalize " + std::to_string(normalize);
      const ExtRun run = run_ext(p, make_options(c.transform, 2, normalize));
      ASSERT_EQ(run.status, STATUS_OK) << what;
      for (int col = 0; col < p.n_pred; ++col) {
        // The oracle works on one column at a time; column `col` occupies the 40 values from col *
        // 40 on.
        const std::vector<double> column(p.x.begin() + col * 40, p.x.begin() + (col + 1) * 40);
        const Geometry gx = c.geometry(column);
        double expected = velqor_test::oracle_reflection_score(gx, gy, false);
        if (normalize) {
          const double x_self = velqor_test::oracle_reflection_score(gx, gx, false);
          // The normalized score divides by the geometric mean of the two self-scores. The
          // constant column has a self-score of 0, and defining its result as 0 avoids dividing 0
          // by 0. y is not constant here, so y_self needs no such guard.
          expected = x_self > 0 ? expected / std::sqrt(x_self * y_self) : 0.0;
        }
        EXPECT_LE(velqor_test::relative_difference(run.scores[col], expected, 1e-6), 1e-12)
            << what << ", column " << col;
      }
      // The comparison above allows a small tolerance; a constant column must give exactly 0,
      // normalized or not.
      EXPECT_EQ(run.scores[2], 0.0) << what << ": a constant column scores 0";
    }
  }
}

// Threads that cannot be started: the calling thread does the work.
// AddressSanitizer and ThreadSanitizer reserve far more address space than
// any such cap allows, so there the test has nothing to show.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VELQOR_TEST_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
// The __has_feature test is nested rather than joined to the #elif with &&, because a preprocessor
// that lacks __has_feature could not parse the call even when the left side is false.
#define VELQOR_TEST_SANITIZED 1
#endif
#endif
#ifndef VELQOR_TEST_SANITIZED
// Scores p on 1 thread, then on 4 threads in a process whose address space
// is capped so that no thread stack can be mapped; exits 0 when both give
// the same scores.
[[noreturn]] void score_without_room_for_threads(const Problem& p) {
  // Runs in the child process of a death test, where the exit code is the only result: 10 to 15
  // tell which step failed. Both vectors are allocated here, before the cap, so that they do not
  // use up the little room left under it.
  std::vector<double> expected(p.n_pred), scores(p.n_pred);
  velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 1);
  if (velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options, expected.data(),
                             nullptr) != STATUS_OK) {
    _exit(10);
  }
  long pages = 0;
  // The first field of statm is the total size of the process's address space in pages, which is
  // the quantity that RLIMIT_AS limits.
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(11);
  std::fclose(statm);
  // Room for the scratch memory, not for an 8 MiB thread stack.
  const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2 << 20);
  // The cap is the present size plus 2 MiB. For example, 25000 pages of 4096 bytes give 102400000
  // + 2097152 = 104497152 bytes. Soft and hard limits are both lowered, which is harmless because
  // this process only exits afterwards.
  const rlimit limit{cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
  try {
    // Checks the premise before the real test: starting a thread must throw std::system_error
    // under the cap.
    std::thread([] {}).join();
    _exit(13);  // the cap does not stop threads: the test would show nothing
  } catch (const std::system_error&) {
  }
  // The same failure to start a thread now happens inside the call, which must neither let the
  // exception out nor return an error.
  options.threads = 4;
  if (velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options, scores.data(),
                             nullptr) != STATUS_OK) {
    _exit(14);
  }
  // Compares the raw bytes, so the run without extra threads must match the one-thread run exactly
  // and not just closely.
  _exit(std::memcmp(scores.data(), expected.data(), expected.size() * sizeof(double)) == 0 ? 0
                                                                                           : 15);
}

TEST(ScoresExt, ThreadsThatCannotStartLeaveTheWorkToTheCallingThread) {
  // In a fresh process (fork and exec), which has no stack of an earlier
  // thread cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child process runs this test body again from its start, so p is built a second time there
  // from the same seed.
  const Problem p = make_problem(20, 60, 9);
  // The cap on address space is set in the child only, so the tests that follow in this process
  // are unaffected.
  EXPECT_EXIT(score_without_room_for_threads(p), testing::ExitedWithCode(0), "");
}
#endif

// ---- velqor_scores_run_core(): rows, pairwise, stopping, thread counts ----

namespace {

// The scores of velqor_scores_run_core() from their definition: each column
// copied out on its rows (`rows`, or all, in that order; under pairwise only
// where it and y are finite) and scored alone, one thread, on all its rows.
struct ColumnByColumn {
  std::vector<double> scores;
  // The number of rows each column was scored on, counted after the pairwise filter.
  std::vector<int32_t> rows_used;
};

ColumnByColumn score_column_by_column(const Problem& p, const std::vector<int32_t>& rows,
                                      const velqor_options& options) {
  ColumnByColumn out;
  for (int c = 0; c < p.n_pred; ++c) {
    std::vector<double> x, y;
    for (int32_t r : rows) {
      // The cast comes before the multiplication so that the offset of a late column is computed
      // in std::size_t and cannot overflow int.
      const double value = p.x[static_cast<std::size_t>(c) * p.n_obs + r];
      // Without pairwise a non-finite value is kept, and the call below would then fail its status
      // check. Such cases must therefore name rows on which everything is finite.
      if (options.pairwise && !(std::isfinite(value) && std::isfinite(p.y[r]))) continue;
      x.push_back(value);
      y.push_back(p.y[r]);
    }
    const int n = static_cast<int>(x.size());
    out.rows_used.push_back(n);
    double score = std::numeric_limits<double>::quiet_NaN();
    // The call refuses fewer than two observations, so such a column is not scored and keeps NaN,
    // while its row count is still recorded.
    if (n >= 2) {
      // The rows have already been picked and filtered into x and y, so both options are switched
      // off to avoid applying them twice. n_rows keeps its value; the call is expected to succeed
      // with it as long as rows is NULL.
      velqor_options alone = options;
      alone.rows = nullptr;
      alone.pairwise = 0;
      alone.threads = 1;
      EXPECT_EQ(velqor_scores_ext_core(x.data(), y.data(), n, 1, &alone, &score, nullptr),
                STATUS_OK);
    }
    out.scores.push_back(score);
  }
  return out;
}

std::vector<int32_t> all_rows(int n) {
  std::vector<int32_t> rows(n);
  for (int r = 0; r < n; ++r) rows[r] = r;
  return rows;
}

// A problem with missing values: scattered in most columns, none in column
// 0, all but one row in column 1, and y missing on two rows.
Problem problem_with_gaps(int n_obs, int n_pred, uint64_t seed) {
  Problem p = make_problem(n_obs, n_pred, seed);
  std::mt19937_64 random(seed);
  for (int c = 2; c < n_pred; ++c) {
    // Between 0 and 3 draws per column. Two draws may hit the same row, so there can be fewer
    // distinct gaps. Infinities and NaN alternate because pairwise must drop both kinds.
    const int gaps = static_cast<int>(random() % 4);
    for (int g = 0; g < gaps; ++g) {
      p.x[static_cast<std::size_t>(c) * n_obs + random() % n_obs] = g % 2 ? kNaN : -kInf;
    }
  }
  // Leaves only row 0 of column 1, where y is finite, so pairwise keeps exactly one row there.
  // With 24 rows, y is missing on rows 3 and 23, so the complete column 0 keeps 22.
  for (int r = 1; r < n_obs; ++r) p.x[static_cast<std::size_t>(1) * n_obs + r] = kNaN;
  p.y[3] = kNaN;
  p.y[n_obs - 1] = kInf;
  return p;
}

struct StopLog {
  int polls = 0;
  int stop_at = -1;  // the poll that asks to stop; -1 never
  // The thread that makes the scoring call, which must also be the one that runs the stop
  // callback.
  std::thread::id caller;
  bool on_other_thread = false;
};

// The counter is compared before it is raised: stop_at = 2 answers 0, 0, 1 and leaves polls at 3.
// It says stop just once, so a further poll would be answered with 0 and show up as a count that
// is too high. `context` must point to a StopLog that outlives the call.
int stop_after_polls(void* context) {
  auto* log = static_cast<StopLog*>(context);
  log->on_other_thread = log->on_other_thread || std::this_thread::get_id() != log->caller;
  return log->polls++ == log->stop_at;
}

}  // namespace

TEST(ScoresRun, RowsAndPairwiseEqualScoringEachColumnOnItsOwnRows) {
  const Problem gaps = problem_with_gaps(24, 40, 21);
  Problem complete = make_problem(24, 40, 22);
  // Rows given out of order, y missing only on rows left out.
  std::vector<int32_t> some = {20, 2, 7, 11, 0, 15, 16, 9, 23, 5, 12, 18};
  // Rows 1 and 6 are not in `some`, so these bad values must have no effect when only those rows
  // are scored, even without pairwise.
  complete.y[1] = kNaN;
  complete.x[4 * 24 + 6] = kInf;
  const struct {
    const char* what;
    const Problem& problem;
    std::vector<int32_t> rows;  // empty: every row
    int pairwise;
  } cases[] = {
      {"pairwise, every row", gaps, {}, 1},
      {"pairwise, some rows", gaps, some, 1},
      {"some rows", complete, some, 0},
  };
  for (const auto& c : cases) {
    for (int transform : kTransforms) {
      for (int normalize = 0; normalize <= 1; ++normalize) {
        velqor_options options = make_options(transform, 1, normalize);
        options.pairwise = c.pairwise;
        if (!c.rows.empty()) {
          // The options only borrow the list, so it has to outlive the calls below. An empty list
          // leaves the rows option at its default, which means every row.
          options.rows = c.rows.data();
          options.n_rows = static_cast<int>(c.rows.size());
        }
        // Computed once with one thread per setting and then compared with each thread count, so
        // agreement between thread counts is checked as well.
        const ColumnByColumn expected = score_column_by_column(
            c.problem, c.rows.empty() ? all_rows(c.problem.n_obs) : c.rows, options);
        for (int threads : {1, 2, 5}) {
          const std::string what =
              std::string(c.what) + ", transform " + std::to_string(transform) + ", normalize " +
              std::to_string(normalize) + ", " + std::to_string(threads) + " threads";
          options.threads = threads;
          std::vector<double> scores(c.problem.n_pred, kUntouched);
          std::vector<int32_t> rows_used(c.problem.n_pred, -1);
          // Starts at -1 so that a field the call leaves unset cannot pass for a valid result.
          velqor_run_report report{-1, -1, -1};
          ASSERT_EQ(velqor_scores_run_core(c.problem.x.data(), c.problem.y.data(), c.problem.n_obs,
                                           c.problem.n_pred, &options, scores.data(),
                                           rows_used.data(), &report),
                    STATUS_OK)
              << what;
          // Column 1 of the pairwise problem scores NaN, so this needs the bitwise comparison; ==
          // would fail on it.
          expect_same_bits(scores, expected.scores, what);
          EXPECT_EQ(rows_used, expected.rows_used) << what;
          EXPECT_EQ(report.columns_done, c.problem.n_pred) << what;
          EXPECT_EQ(report.stopped, 0) << what;
          // The run may settle on fewer threads than requested, so only the range is checked here;
          // ThreadsFollowTheWork checks the exact numbers.
          EXPECT_TRUE(report.threads >= 1 && report.threads <= threads) << what;
        }
      }
    }
  }
  // Column 1 keeps one row: NaN, with its count.
  velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 2);
  options.pairwise = 1;
  std::vector<double> scores(gaps.n_pred);
  std::vector<int32_t> rows_used(gaps.n_pred);
  ASSERT_EQ(velqor_scores_run_core(gaps.x.data(), gaps.y.data(), gaps.n_obs, gaps.n_pred, &options,
                                   scores.data(), rows_used.data(), nullptr),
            STATUS_OK);
  EXPECT_TRUE(std::isnan(scores[1]));
  EXPECT_EQ(rows_used[1], 1);
  EXPECT_EQ(rows_used[0], 22);
}

TEST(ScoresRun, RejectsBadRowsAndStopSettings) {
  Problem p = make_problem(10, 30, 23);
  const std::vector<int32_t> good = {1, 4, 6};
  const std::vector<int32_t> below = {1, -1, 6};
  // Rows are numbered from 0, so 10 is the first index that does not exist in a problem of 10
  // rows.
  const std::vector<int32_t> beyond = {1, 10, 6};
  const std::vector<int32_t> one = {4};
  const struct {
    const char* what;
    const std::vector<int32_t>* rows;
    int n_rows;
    velqor_stop_callback stop;
    int poll_milliseconds;
    int64_t min_thread_work;
  } cases[] = {
      {"row below 0", &below, 3, nullptr, 50, 0},
      {"row beyond n_obs", &beyond, 3, nullptr, 50, 0},
      {"one row", &one, 1, nullptr, 50, 0},
      {"no rows", &good, 0, nullptr, 50, 0},
      {"poll interval 0", nullptr, 0, stop_after_polls, 0, 0},
      {"negative work", nullptr, 0, nullptr, 50, -1},
  };
  for (const auto& c : cases) {
    velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 2);
    // Otherwise rows stays at its default. The "no rows" case passes a real pointer with a count
    // of 0, which must be refused and not read as a request for every row.
    if (c.rows != nullptr) options.rows = c.rows->data();
    options.n_rows = c.n_rows;
    options.stop = c.stop;
    options.poll_milliseconds = c.poll_milliseconds;
    options.min_thread_work = c.min_thread_work;
    std::vector<double> scores(p.n_pred, kUntouched);
    EXPECT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options,
                                     scores.data(), nullptr, nullptr),
              STATUS_INVALID_ARGUMENT)
        << c.what;
    for (double v : scores) EXPECT_EQ(v, kUntouched) << c.what;
  }
  // Without pairwise, values outside the rows are never read; inside them a
  // non-finite y fails before any column, a non-finite column at its turn.
  p.y[0] = kNaN;
  // Column 7, row 2. Neither this row nor row 0, where y is NaN, is in `good` (1, 4, 6), so the
  // run succeeds and its scores serve as the reference for the failing runs below.
  p.x[7 * 10 + 2] = kNaN;
  velqor_options options = make_options(VELQOR_TRANSFORM_UNIT, 3);
  options.rows = good.data();
  options.n_rows = 3;
  std::vector<double> scores(p.n_pred, kUntouched);
  velqor_run_report report{-1, -1, -1};
  EXPECT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options,
                                   scores.data(), nullptr, &report),
            STATUS_OK);
  EXPECT_EQ(report.columns_done, p.n_pred);
  // Both positions lie on chosen rows: y[4], and index 76, which is column 7, row 6. The bad y
  // leaves 0 columns written; the bad column leaves columns 0 to 6, so 7.
  for (const auto& bad : {std::pair<std::size_t, bool>{4, true}, {7 * 10 + 6, false}}) {
    Problem q = p;
    (bad.second ? q.y[bad.first] : q.x[bad.first]) = kInf;
    std::vector<double> partial(p.n_pred, kUntouched);
    EXPECT_EQ(velqor_scores_run_core(q.x.data(), q.y.data(), q.n_obs, q.n_pred, &options,
                                     partial.data(), nullptr, &report),
              STATUS_NON_FINITE);
    const int64_t written = bad.second ? 0 : 7;
    // `report` still holds the 30 columns of the earlier successful run, so this also shows that a
    // failing call updates it.
    EXPECT_EQ(report.columns_done, written);
    for (int c = 0; c < p.n_pred; ++c) {
      EXPECT_EQ(partial[c], c < written ? scores[c] : kUntouched) << "column " << c;
    }
  }
}

TEST(ScoresRun, StopEndsTheRunWithAPrefixWrittenAndNoThreadLeft) {
  // Large enough that four threads are still busy at the second poll.
  const Problem p = make_problem(100, 1200, 24);
  // Scored without a stop callback, so polling must not change the value of any column that the
  // runs below finish.
  const velqor_options plain = make_options(VELQOR_TRANSFORM_RANK, 1);
  std::vector<double> reference(p.n_pred);
  ASSERT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &plain,
                                   reference.data(), nullptr, nullptr),
            STATUS_OK);
  const struct {
    int threads;
    int stop_at;  // -1: never
  } cases[] = {{1, 0}, {1, 2}, {2, 0}, {2, 3}, {4, 1}, {3, -1}, {1, -1}};
  const int threads_before = idle_threads();
  for (const auto& c : cases) {
    const std::string what =
        std::to_string(c.threads) + " threads, stop at poll " + std::to_string(c.stop_at);
    velqor_options options = make_options(VELQOR_TRANSFORM_RANK, c.threads);
    StopLog log;
    log.stop_at = c.stop_at;
    log.caller = std::this_thread::get_id();
    options.stop = stop_after_polls;
    options.stop_context = &log;
    // Polls have to come often enough that even the fourth one, in the case of 2 threads stopping
    // at poll 3, arrives before all 1200 columns are done.
    options.poll_milliseconds = 1;
    std::vector<double> scores(p.n_pred, kUntouched);
    velqor_run_report report{-1, -1, -1};
    ASSERT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options,
                                     scores.data(), nullptr, &report),
              STATUS_OK)
        << what;
    EXPECT_EQ(settled_threads(threads_before), threads_before) << what;
    EXPECT_FALSE(log.on_other_thread) << what;
    if (c.stop_at < 0) {
      EXPECT_EQ(report.stopped, 0) << what;
      // A run that is never stopped must still have been asked; otherwise the unstopped cases
      // would pass without polling at all.
      EXPECT_GT(log.polls, 0) << what;
      EXPECT_EQ(report.columns_done, p.n_pred) << what;
    } else {
      // Asked once more than the polls that said go on, never after stop.
      EXPECT_EQ(report.stopped, 1) << what;
      EXPECT_EQ(log.polls, c.stop_at + 1) << what;
      EXPECT_LT(report.columns_done, p.n_pred) << what;
    }
    // A prefix is written; above it a column is untouched, or written by a
    // thread that finished it before the stop reached it.
    for (int col = 0; col < p.n_pred; ++col) {
      // columns_done covers only the unbroken prefix. A column finished beyond a gap is not
      // counted, but its value must still be right.
      if (col < report.columns_done) {
        EXPECT_EQ(scores[col], reference[col]) << what << ", column " << col;
      } else if (scores[col] != kUntouched) {
        EXPECT_EQ(scores[col], reference[col]) << what << ", column " << col;
      }
    }
  }
  // A run whose columns are all done is never asked, however long it took.
  StopLog log;
  // The callback would say stop at its first poll, so any poll at all would show in the log and in
  // the report.
  log.stop_at = 0;
  log.caller = std::this_thread::get_id();
  velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 1);
  options.stop = stop_after_polls;
  options.stop_context = &log;
  options.poll_milliseconds = 1;
  double score = 0;
  velqor_run_report report{-1, -1, -1};
  ASSERT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, 1, &options, &score, nullptr,
                                   &report),
            STATUS_OK);
  EXPECT_EQ(log.polls, 0);
  EXPECT_EQ(report.stopped, 0);
  // Only the first column was passed, so its score must match column 0 of the full run.
  EXPECT_EQ(score, reference[0]);
}

TEST(ScoresRun, StopWorksThroughTheProgressRoundsToo) {
  const Problem p = make_problem(40, 200, 25);
  StopLog log;
  log.stop_at = 0;
  log.caller = std::this_thread::get_id();
  velqor_options options = make_options(VELQOR_TRANSFORM_NONE, 2);
  options.stop = stop_after_polls;
  options.stop_context = &log;
  options.poll_milliseconds = 1;
  // run_ext() goes through the entry point with a progress callback, which returns no report. A
  // stop can be seen only in the columns left untouched, and the status is still STATUS_OK.
  const ExtRun run = run_ext(p, options);
  EXPECT_EQ(run.status, STATUS_OK);
  // The stop has to end the whole call: a later round that polled again would raise this count to
  // 2.
  EXPECT_EQ(log.polls, 1);
  // Progress never runs after the stop.
  int written = 0;
  while (written < p.n_pred && run.scores[written] != kUntouched) ++written;
  EXPECT_LT(written, p.n_pred);
  // Each entry is the number of columns written when the callback ran, so none may exceed the
  // final prefix.
  for (int calls : run.progress_calls) EXPECT_LE(calls, written);
  // Stricter than the test above: here no column beyond the prefix may have been written.
  for (int col = written; col < p.n_pred; ++col) EXPECT_EQ(run.scores[col], kUntouched);
}

TEST(ScoresRun, ThreadsFollowTheWork) {
  const int cpus = static_cast<int>(std::thread::hardware_concurrency());
  const auto capped = [cpus](int64_t threads) {
    // hardware_concurrency() returns 0 when the number of CPUs is unknown, and then no cap
    // applies.
    return static_cast<int>(cpus > 0 && threads > cpus ? cpus : threads);
  };
  const struct {
    int requested;
    // The expected numbers follow from work counted as columns times rows squared, with one thread
    // per min_work. 25 columns of 100 rows make 250000, which at 100000 per thread gives 2; 20000
    // columns of 2 rows make only 80000, so 1. A min_work of 0 lifts this limit and leaves the
    // columns, the request and VELQOR_MAX_THREADS.
    int64_t columns, rows, min_work;
    int expected;  // before the cap at the machine's CPUs
  } cases[] = {
      {1, 1000, 1000, 1, 1},
      {8, 3, 1000, 0, 3},          // never more than the columns
      {8, 20000, 100, 100000, 8},  // enough work for all
      {8, 10, 100, 100000, 1},     // 1e5: one thread's worth
      {8, 25, 100, 100000, 2},     // 2.5e5: two threads' worth
      {2000000, 1000000, 10, 0, VELQOR_MAX_THREADS},
      {16, 20000, 2, 100000, 1},  // columns of two rows: no threads
  };
  for (const auto& c : cases) {
    // Only the planning function is called and no thread is started, which is why a case can ask
    // for two million.
    EXPECT_EQ(velqor::plan_threads(c.requested, c.columns, c.rows, c.min_work), capped(c.expected))
        << c.requested << " threads asked, " << c.columns << " columns of " << c.rows
        << " rows, minimum work " << c.min_work;
  }
}
