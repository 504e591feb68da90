// Allocation failure: calloc and free are interposed at link time
// (-Wl,--wrap), so these tests can fail any chosen allocation of the core and
// check that every block it took was given back. The bookkeeping is locked,
// as the extended driver allocates on several threads.
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <mutex>
#include <vector>

#include "oracle.h"
#include "pair_score.h"
#include "velqor.h"

extern "C" void* __real_calloc(std::size_t count, std::size_t size);
extern "C" void __real_free(void* pointer);

namespace {

// Allocation bookkeeping, active only between start() and stop().
struct AllocationMonitor {
  static constexpr int kMaxLive = 256;
  bool active = false;
  long calls = 0;
  long fail_at = -1;  // index of the call to fail; -1 never
  void* live[kMaxLive] = {};
  int overflowed = 0;

  void start(long fail_index) {
    *this = AllocationMonitor{};
    fail_at = fail_index;
    active = true;
  }
  int stop() {
    active = false;
    int count = 0;
    for (void* p : live) count += p != nullptr;
    return count + overflowed;
  }
};
AllocationMonitor monitor;
std::mutex monitor_lock;

}  // namespace

extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  const std::lock_guard<std::mutex> lock(monitor_lock);
  if (!monitor.active) return __real_calloc(count, size);
  if (monitor.calls++ == monitor.fail_at) return nullptr;
  void* pointer = __real_calloc(count, size);
  if (pointer != nullptr) {
    bool stored = false;
    for (void*& slot : monitor.live) {
      if (slot == nullptr) {
        slot = pointer;
        stored = true;
        break;
      }
    }
    monitor.overflowed += !stored;
  }
  return pointer;
}

extern "C" void __wrap_free(void* pointer) {
  const std::lock_guard<std::mutex> lock(monitor_lock);
  if (pointer != nullptr) {
    for (void*& slot : monitor.live) {
      if (slot == pointer) slot = nullptr;
    }
  }
  __real_free(pointer);
}

namespace {

using velqor_test::random_vector;

TEST(Allocation, KernelFailsCleanlyAtEveryAllocation) {
  const auto x = random_vector(50, 1, 0, 2, 6);
  const auto y = random_vector(50, 2, 0, 2);
  monitor.start(-1);
  double expected = 0;
  ASSERT_EQ(velqor::compute_pair_score(x.data(), y.data(), 50, 0, &expected), STATUS_OK);
  const long allocations = monitor.calls;
  ASSERT_EQ(monitor.stop(), 0);
  ASSERT_GT(allocations, 0);

  std::vector<double> bad_x = x;
  bad_x.back() = std::nan("");
  for (long fail_at = 0; fail_at < allocations; ++fail_at) {
    double score = 42.0;
    monitor.start(fail_at);
    EXPECT_EQ(velqor::compute_pair_score(x.data(), y.data(), 50, 0, &score), STATUS_NO_MEMORY)
        << "allocation " << fail_at;
    EXPECT_EQ(monitor.stop(), 0) << "blocks leaked when allocation " << fail_at << " failed";
    EXPECT_EQ(score, 42.0);

    // Memory is checked before values: allocation failure wins over NaN.
    monitor.start(fail_at);
    EXPECT_EQ(velqor::compute_pair_score(bad_x.data(), y.data(), 50, 0, &score), STATUS_NO_MEMORY);
    EXPECT_EQ(monitor.stop(), 0);

    monitor.start(fail_at);
    EXPECT_TRUE(std::isnan(velqor_single_score_core(x.data(), y.data(), 50, 1)));
    EXPECT_EQ(monitor.stop(), 0);
  }
}

TEST(Allocation, SingleScoreAllocatesNothingForEmptyInput) {
  const double value = 1.0;
  monitor.start(-1);
  EXPECT_TRUE(std::isnan(velqor_single_score_core(&value, &value, 0, 0)));
  EXPECT_EQ(monitor.calls, 0);
  monitor.stop();
}

TEST(Allocation, DriverFailsCleanlyAtEveryAllocation) {
  const int n_obs = 8, n_pred = 30;
  std::vector<double> x;
  for (int c = 0; c < n_pred; ++c) {
    const auto column = random_vector(n_obs, 10 + c, 0, 3, c % 2 ? 4 : 0);
    x.insert(x.end(), column.begin(), column.end());
  }
  const auto y = random_vector(n_obs, 3, 0, 3);
  for (int normalize = 0; normalize <= 1; ++normalize) {
    std::vector<double> expected(n_pred);
    monitor.start(-1);
    ASSERT_EQ(velqor_scores_core(x.data(), y.data(), n_obs, n_pred, normalize, 0, 0.0,
                                 expected.data(), nullptr),
              STATUS_OK);
    const long allocations = monitor.calls;
    ASSERT_EQ(monitor.stop(), 0);

    for (long fail_at = 0; fail_at < allocations; ++fail_at) {
      std::vector<double> scores(n_pred, -1.0);
      monitor.start(fail_at);
      EXPECT_EQ(velqor_scores_core(x.data(), y.data(), n_obs, n_pred, normalize, 0, 0.0,
                                   scores.data(), nullptr),
                STATUS_NO_MEMORY)
          << "allocation " << fail_at;
      EXPECT_EQ(monitor.stop(), 0) << "blocks leaked when allocation " << fail_at << " failed";
      // Whatever was written before the failure is the right score; nothing after it is.
      int written = 0;
      while (written < n_pred && scores[written] != -1.0) ++written;
      for (int c = 0; c < n_pred; ++c) {
        EXPECT_EQ(scores[c], c < written ? expected[c] : -1.0) << "column " << c;
      }
    }
  }
}

TEST(Allocation, ThreadedDriverFailsCleanlyAtAnyAllocation) {
  // Two threads. Which thread takes which allocation varies from run to
  // run, and a worker that starts when no column is left still allocates,
  // so the count of a clean run only bounds the indices to fail. A worker
  // without memory leaves its columns to the calling thread (the run
  // succeeds); the calling thread without memory fails the run.
  const int n_obs = 32, n_pred = 60;
  std::vector<double> x;
  for (int c = 0; c < n_pred; ++c) {
    const auto column = random_vector(n_obs, 40 + c, 0, 3, c % 2 ? 4 : 0);
    x.insert(x.end(), column.begin(), column.end());
  }
  const auto y = random_vector(n_obs, 4, 0, 3);
  for (int normalize = 0; normalize <= 1; ++normalize) {
    velqor_options options;
    velqor_default_options(&options);
    options.threads = 2;
    options.min_thread_work = 0;  // two threads even for this little work
    options.normalize = normalize;
    std::vector<double> expected(n_pred);
    monitor.start(-1);
    ASSERT_EQ(velqor_scores_ext_core(x.data(), y.data(), n_obs, n_pred, &options, expected.data(),
                                     nullptr),
              STATUS_OK);
    const long allocations = monitor.calls;
    ASSERT_EQ(monitor.stop(), 0);

    int failures = 0;
    for (long fail_at = 0; fail_at < allocations + 60; ++fail_at) {
      std::vector<double> scores(n_pred, -1.0);
      monitor.start(fail_at);
      const velqor_status status = velqor_scores_ext_core(x.data(), y.data(), n_obs, n_pred,
                                                          &options, scores.data(), nullptr);
      EXPECT_EQ(monitor.stop(), 0) << "blocks leaked when allocation " << fail_at << " failed";
      ASSERT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY) << status;
      failures += status == STATUS_NO_MEMORY;
      int written = 0;
      while (written < n_pred && scores[written] != -1.0) ++written;
      if (status == STATUS_OK) {
        EXPECT_EQ(written, n_pred) << "allocation " << fail_at;
      }
      for (int c = 0; c < n_pred; ++c) {
        EXPECT_EQ(scores[c], c < written ? expected[c] : -1.0) << "column " << c;
      }
    }
    // Failures of the job's and the calling thread's allocations.
    EXPECT_GE(failures, allocations / 2);
  }
}

TEST(Allocation, PairwiseRunFailsCleanlyAtAnyAllocation) {
  // Scattered missing values give the columns many row counts, each scored
  // with scratch memory of its own size, taken in the middle of the run.
  const int n_obs = 24, n_pred = 30;
  std::vector<double> x;
  for (int c = 0; c < n_pred; ++c) {
    auto column = random_vector(n_obs, 70 + c, 0, 3);
    for (int k = 0; k < c % 4; ++k) column[(5 * c + 7 * k) % n_obs] = std::nan("");
    x.insert(x.end(), column.begin(), column.end());
  }
  auto y = random_vector(n_obs, 5, 0, 3);
  y[3] = std::nan("");
  velqor_options options;
  velqor_default_options(&options);
  options.threads = 2;
  options.min_thread_work = 0;
  options.pairwise = 1;
  std::vector<double> expected(n_pred);
  monitor.start(-1);
  ASSERT_EQ(velqor_scores_run_core(x.data(), y.data(), n_obs, n_pred, &options, expected.data(),
                                   nullptr, nullptr),
            STATUS_OK);
  const long allocations = monitor.calls;
  ASSERT_EQ(monitor.stop(), 0);

  int failures = 0;
  for (long fail_at = 0; fail_at < allocations + 40; ++fail_at) {
    std::vector<double> scores(n_pred, -1.0);
    velqor_run_report report{-1, -1, -1};
    monitor.start(fail_at);
    const velqor_status status = velqor_scores_run_core(x.data(), y.data(), n_obs, n_pred, &options,
                                                        scores.data(), nullptr, &report);
    EXPECT_EQ(monitor.stop(), 0) << "blocks leaked when allocation " << fail_at << " failed";
    ASSERT_TRUE(status == STATUS_OK || status == STATUS_NO_MEMORY) << status;
    failures += status == STATUS_NO_MEMORY;
    EXPECT_EQ(report.columns_done == n_pred, status == STATUS_OK) << "allocation " << fail_at;
    // A prefix is written; beyond it, only right scores of columns in hand.
    for (int c = 0; c < n_pred; ++c) {
      if (c < report.columns_done) {
        EXPECT_EQ(scores[c], expected[c]) << "column " << c;
      } else if (scores[c] != -1.0) {
        EXPECT_EQ(scores[c], expected[c]) << "column " << c;
      }
    }
  }
  EXPECT_GT(failures, 0);
}

}  // namespace
