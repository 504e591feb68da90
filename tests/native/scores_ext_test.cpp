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
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "oracle.h"
#include "velqor.h"

using velqor_test::Geometry;
using velqor_test::make_problem;
using velqor_test::Problem;
using velqor_test::random_vector;

namespace {

constexpr double kUntouched = -12345.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

velqor_options make_options(int transform, int threads, int normalize = 1, int absolute_kappa = 0,
                            double ridge = 0.0) {
  velqor_options options;
  velqor_default_options(&options);
  options.transform = transform;
  options.threads = threads;
  options.normalize = normalize;
  options.absolute_kappa = absolute_kappa;
  options.ridge = ridge;
  return options;
}

// Threads of this process right now, from /proc.
int live_threads() {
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
  static const int count = [] {
    std::thread([] {}).join();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return live_threads();
  }();
  return count;
}

// The thread count once it stops exceeding `expected`, or after a second.
// A joined thread may still be counted for the few microseconds the kernel
// takes to finish its exit; a thread kept alive stays counted.
int settled_threads(int expected) {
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
  const double* scores = nullptr;
  int n_pred = 0;
  std::vector<int> written_at_call;
  std::vector<int> threads_at_call;
};
ProgressLog progress_log;

void record_progress() {
  int written = 0;
  for (int c = 0; c < progress_log.n_pred; ++c) written += progress_log.scores[c] != kUntouched;
  progress_log.written_at_call.push_back(written);
  progress_log.threads_at_call.push_back(settled_threads(idle_threads()));
}

struct ExtRun {
  velqor_status status;
  std::vector<double> scores;
  std::vector<int> progress_calls;
};

ExtRun run_ext(const Problem& p, const velqor_options* options) {
  ExtRun run{STATUS_OK, std::vector<double>(p.n_pred, kUntouched), {}};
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
  ASSERT_EQ(a.size(), b.size()) << what;
  for (std::size_t i = 0; i < a.size(); ++i) {
    EXPECT_EQ(std::memcmp(&a[i], &b[i], sizeof(double)), 0)
        << what << ", column " << i << ": " << a[i] << " vs " << b[i];
  }
}

const int kTransforms[] = {VELQOR_TRANSFORM_NONE, VELQOR_TRANSFORM_RANK, VELQOR_TRANSFORM_UNIT};

}  // namespace

TEST(ScoresExt, DefaultOptionsAndNullOptions) {
  velqor_options options{7, 7, 7.0, 7, 7};
  velqor_default_options(&options);
  EXPECT_EQ(options.normalize, 1);
  EXPECT_EQ(options.absolute_kappa, 0);
  EXPECT_EQ(options.ridge, 0.0);
  EXPECT_EQ(options.transform, VELQOR_TRANSFORM_RANK);
  EXPECT_EQ(options.threads, 1);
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
    for (double v : run.scores) EXPECT_EQ(v, kUntouched) << c.what;
    EXPECT_TRUE(run.progress_calls.empty()) << c.what;
  }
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
      const ExtRun one =
          run_ext(p, make_options(transform, 1, s.normalize, s.absolute_kappa, s.ridge));
      ASSERT_EQ(one.status, STATUS_OK) << what;
      if (transform == VELQOR_TRANSFORM_NONE) {
        std::vector<double> serial(p.n_pred);
        ASSERT_EQ(velqor_scores_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, s.normalize,
                                     s.absolute_kappa, s.ridge, serial.data(), nullptr),
                  STATUS_OK);
        expect_same_bits(one.scores, serial, what + ", against velqor_scores_core");
      }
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
  const Problem p = make_problem(4, 60, 5);
  std::vector<double> out(60);
  const velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 2);
  EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), 4, 60, &options, out.data(), nullptr),
            STATUS_OK);
}

TEST(ScoresExt, FailureWritesTheColumnsBeforeTheLowestFailingOneOnly) {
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
      const ExtRun reference = run_ext(p, options);
      ASSERT_EQ(reference.status, STATUS_OK);
      for (int bad : c.bad_columns) p.x[static_cast<std::size_t>(bad) * 6 + 5] = c.bad_value;
      const int lowest = c.bad_columns.front();
      const ExtRun run = run_ext(p, options);
      const std::string what = "transform " + std::to_string(transform) + ", " +
                               std::to_string(c.threads) + " threads, bad column " +
                               std::to_string(lowest);
      EXPECT_EQ(run.status, STATUS_NON_FINITE) << what;
      for (int col = 0; col < p.n_pred; ++col) {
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
    const Geometry gy = c.geometry(p.y);
    const double y_self = velqor_test::oracle_reflection_score(gy, gy, false);
    for (int normalize = 0; normalize <= 1; ++normalize) {
      const std::string what =
          "transform " + std::to_string(c.transform) + ", normalize " + std::to_string(normalize);
      const ExtRun run = run_ext(p, make_options(c.transform, 2, normalize));
      ASSERT_EQ(run.status, STATUS_OK) << what;
      for (int col = 0; col < p.n_pred; ++col) {
        const std::vector<double> column(p.x.begin() + col * 40, p.x.begin() + (col + 1) * 40);
        const Geometry gx = c.geometry(column);
        double expected = velqor_test::oracle_reflection_score(gx, gy, false);
        if (normalize) {
          const double x_self = velqor_test::oracle_reflection_score(gx, gx, false);
          expected = x_self > 0 ? expected / std::sqrt(x_self * y_self) : 0.0;
        }
        EXPECT_LE(velqor_test::relative_difference(run.scores[col], expected, 1e-6), 1e-12)
            << what << ", column " << col;
      }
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
#define VELQOR_TEST_SANITIZED 1
#endif
#endif
#ifndef VELQOR_TEST_SANITIZED
// Scores p on 1 thread, then on 4 threads in a process whose address space
// is capped so that no thread stack can be mapped; exits 0 when both give
// the same scores.
[[noreturn]] void score_without_room_for_threads(const Problem& p) {
  std::vector<double> expected(p.n_pred), scores(p.n_pred);
  velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 1);
  if (velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options, expected.data(),
                             nullptr) != STATUS_OK) {
    _exit(10);
  }
  long pages = 0;
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr || std::fscanf(statm, "%ld", &pages) != 1) _exit(11);
  std::fclose(statm);
  // Room for the scratch memory, not for an 8 MiB thread stack.
  const rlim_t cap = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (2 << 20);
  const rlimit limit{cap, cap};
  if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(12);
  try {
    std::thread([] {}).join();
    _exit(13);  // the cap does not stop threads: the test would show nothing
  } catch (const std::system_error&) {
  }
  options.threads = 4;
  if (velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options, scores.data(),
                             nullptr) != STATUS_OK) {
    _exit(14);
  }
  _exit(std::memcmp(scores.data(), expected.data(), expected.size() * sizeof(double)) == 0 ? 0
                                                                                           : 15);
}

TEST(ScoresExt, ThreadsThatCannotStartLeaveTheWorkToTheCallingThread) {
  // In a fresh process (fork and exec), which has no stack of an earlier
  // thread cached for reuse.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const Problem p = make_problem(20, 60, 9);
  EXPECT_EXIT(score_without_room_for_threads(p), testing::ExitedWithCode(0), "");
}
#endif
