// The score over a subset of anchors: its pieces, the estimate and its
// standard error, and columns polled for a stop from inside.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <limits>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "oracle.h"
#include "score_engine.h"
#include "score_estimate.h"
#include "test_options.h"
#include "transform.h"
#include "velqor.h"

using velqor_test::make_options;
using velqor_test::make_problem;
using velqor_test::Problem;
using velqor_test::random_vector;
using velqor_test::relative_difference;

namespace {

constexpr double kUntouched = -12345.0;

std::vector<double> transformed(std::vector<double> v, int transform) {
  std::vector<int32_t> order(v.size());
  velqor::apply_transform(v.data(), v.size(), transform, order.data());
  return v;
}

std::vector<int32_t> every_row(int n) {
  std::vector<int32_t> rows(static_cast<std::size_t>(n));
  std::iota(rows.begin(), rows.end(), 0);
  return rows;
}

// m distinct rows of n, in random order.
std::vector<int32_t> some_rows(int n, int m, uint32_t seed) {
  std::vector<int32_t> rows = every_row(n);
  std::mt19937 generator(seed);
  std::shuffle(rows.begin(), rows.end(), generator);
  rows.resize(static_cast<std::size_t>(m));
  return rows;
}

struct RunResult {
  velqor_status status;
  std::vector<double> scores, errors;
};

RunResult run_anchored(const Problem& p, velqor_options options,
                       const std::vector<int32_t>& anchors) {
  RunResult result{STATUS_OK, std::vector<double>(p.n_pred, kUntouched),
                   std::vector<double>(p.n_pred, kUntouched)};
  options.anchors = anchors.empty() ? nullptr : anchors.data();
  options.n_anchors = static_cast<int>(anchors.size());
  options.standard_errors_out = result.errors.data();
  result.status = velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options,
                                         result.scores.data(), nullptr, nullptr);
  return result;
}

}  // namespace

// Every path of the engine: each anchor's terms, over all anchors, add up to
// the score and to the self-score.
TEST(AnchorTerms, EveryAnchorsTermsAddUpToTheScore) {
  const int n = 301;
  const struct {
    const char* what;
    int transform;
    int x_levels, y_levels;
  } cases[] = {{"rank grids", VELQOR_TRANSFORM_RANK, 0, 0},
               {"rank, x tied", VELQOR_TRANSFORM_RANK, 40, 0},
               {"rank, few levels", VELQOR_TRANSFORM_RANK, 3, 0},
               {"rank, both few levels", VELQOR_TRANSFORM_RANK, 4, 2},
               {"unit, y tied", VELQOR_TRANSFORM_UNIT, 0, 25},
               {"raw values", VELQOR_TRANSFORM_NONE, 0, 0}};
  for (const auto& c : cases) {
    const auto x = transformed(random_vector(n, 1, 0, 3, c.x_levels), c.transform);
    const auto y = transformed(random_vector(n, 2, 0, 3, c.y_levels), c.transform);
    velqor::ScoreEngine engine(n, c.transform);
    ASSERT_TRUE(engine.ok());
    ASSERT_EQ(engine.prepare_response(y.data()), STATUS_OK);
    double score = 0, x_self = 0, y_self = 0;
    ASSERT_EQ(engine.cross_score(x.data(), y.data(), 0, &score), STATUS_OK);
    ASSERT_EQ(engine.self_score(x.data(), 0, &x_self), STATUS_OK);
    ASSERT_EQ(engine.self_score(y.data(), 0, &y_self), STATUS_OK);
    const std::vector<int32_t> anchors = some_rows(n, n, 3);
    std::vector<double> cross(n), self(n), y_terms(n);
    ASSERT_EQ(
        engine.anchor_terms(x.data(), y.data(), 0, anchors.data(), n, cross.data(), self.data()),
        STATUS_OK);
    ASSERT_EQ(engine.anchor_self_terms(y.data(), 0, anchors.data(), n, y_terms.data()), STATUS_OK);
    const double n2 = static_cast<double>(n) * n;
    const auto sum = [](const std::vector<double>& v) {
      return std::accumulate(v.begin(), v.end(), 0.0);
    };
    EXPECT_LT(relative_difference(sum(cross) / n2, score), 1e-12) << c.what;
    EXPECT_LT(relative_difference(sum(self) / n2, x_self), 1e-12) << c.what;
    EXPECT_LT(relative_difference(sum(y_terms) / n2, y_self), 1e-12) << c.what;
    // An anchor's terms do not depend on the anchors swept with it.
    std::vector<double> alone(1);
    for (int k : {0, 7, 150}) {
      ASSERT_EQ(engine.anchor_terms(x.data(), y.data(), 0, &anchors[k], 1, alone.data(), nullptr),
                STATUS_OK);
      EXPECT_LT(relative_difference(alone[0], cross[k]), 1e-13) << c.what << ", anchor " << k;
    }
  }
}

TEST(AnchorEstimate, StandardErrorOfTheMeanAndTheRatio) {
  // Without normalize: the mean of a sample without replacement.
  const double cross[] = {2.0, 4.0, 6.0, 8.0};
  const auto plain = velqor::anchored_score(cross, nullptr, nullptr, 4, 10, false, 0.0);
  EXPECT_DOUBLE_EQ(plain.score, 0.5);                     // mean 5 over n = 10
  const double variance = (9 + 1 + 1 + 9) / 3.0 / 100.0;  // of cross / n
  EXPECT_DOUBLE_EQ(plain.standard_error, std::sqrt(variance * (1 - 0.4) / 4));
  // Every anchor: exact, no error; one of several: no error estimate.
  EXPECT_EQ(velqor::anchored_score(cross, nullptr, nullptr, 4, 4, false, 0.0).standard_error, 0);
  EXPECT_TRUE(
      std::isnan(velqor::anchored_score(cross, nullptr, nullptr, 1, 4, false, 0.0).standard_error));
  // A column equal to y scores 1 on any anchors, without error.
  const double self[] = {1.0, 3.0, 2.0, 5.0};
  const auto same = velqor::anchored_score(self, self, self, 4, 10, true, 0.0);
  EXPECT_DOUBLE_EQ(same.score, 1.0);
  EXPECT_NEAR(same.standard_error, 0.0, 1e-15);
  // Self terms not above the ridge: 0, without error.
  const auto muted = velqor::anchored_score(cross, self, self, 4, 10, true, 1.0);
  EXPECT_EQ(muted.score, 0.0);
  EXPECT_EQ(muted.standard_error, 0.0);
}

TEST(AnchorRun, EveryRowAsAnchorsIsTheScoreAndSubsetsAgreeOnEveryThreadCount) {
  const Problem p = make_problem(240, 12, 31);
  const velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 1);
  const RunResult exact = run_anchored(p, options, {});
  ASSERT_EQ(exact.status, STATUS_OK);
  const RunResult all = run_anchored(p, options, some_rows(p.n_obs, p.n_obs, 4));
  ASSERT_EQ(all.status, STATUS_OK);
  for (int c = 0; c < p.n_pred; ++c) {
    EXPECT_LT(relative_difference(all.scores[c], exact.scores[c]), 1e-12) << "column " << c;
    EXPECT_EQ(all.errors[c], 0.0) << "column " << c;
    EXPECT_EQ(exact.errors[c], 0.0) << "column " << c;
  }
  const std::vector<int32_t> anchors = some_rows(p.n_obs, 60, 5);
  const RunResult one = run_anchored(p, options, anchors);
  ASSERT_EQ(one.status, STATUS_OK);
  for (int c = 0; c < p.n_pred; ++c) {
    EXPECT_GT(one.errors[c], 0.0) << "column " << c;
    // Within a few errors of the score over every anchor (columns of one
    // problem, so a loose bound).
    EXPECT_LT(std::fabs(one.scores[c] - exact.scores[c]), 6 * one.errors[c] + 1e-12)
        << "column " << c;
  }
  for (int threads : {2, 3, 8}) {
    const RunResult many = run_anchored(p, make_options(VELQOR_TRANSFORM_RANK, threads), anchors);
    EXPECT_EQ(std::memcmp(many.scores.data(), one.scores.data(), sizeof(double) * p.n_pred), 0)
        << threads << " threads";
    EXPECT_EQ(std::memcmp(many.errors.data(), one.errors.data(), sizeof(double) * p.n_pred), 0)
        << threads << " threads";
  }
  // The order the anchors are given in does not matter.
  std::vector<int32_t> reversed(anchors.rbegin(), anchors.rend());
  const RunResult again = run_anchored(p, options, reversed);
  EXPECT_EQ(std::memcmp(again.scores.data(), one.scores.data(), sizeof(double) * p.n_pred), 0);
}

TEST(AnchorRun, PairwiseColumnsTakeTheAnchorsAmongTheirRows) {
  Problem p = make_problem(120, 3, 41);
  const std::vector<int32_t> anchors = some_rows(p.n_obs, 40, 6);
  const double kNaN = std::numeric_limits<double>::quiet_NaN();
  // Column 1 misses the first 30 anchors' rows.
  for (int k = 0; k < 30; ++k) p.x[static_cast<std::size_t>(p.n_obs + anchors[k])] = kNaN;
  velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 2);
  options.pairwise = 1;
  const RunResult run = run_anchored(p, options, anchors);
  ASSERT_EQ(run.status, STATUS_OK);
  // The same as column 1 alone on its finite rows, with the anchors there.
  std::vector<int32_t> kept_rows;
  for (int r = 0; r < p.n_obs; ++r) {
    if (!std::isnan(p.x[static_cast<std::size_t>(p.n_obs + r)])) kept_rows.push_back(r);
  }
  Problem alone{static_cast<int>(kept_rows.size()), 1, {}, {}};
  std::vector<int32_t> kept_anchors;
  for (std::size_t i = 0; i < kept_rows.size(); ++i) {
    alone.x.push_back(p.x[static_cast<std::size_t>(p.n_obs + kept_rows[i])]);
    alone.y.push_back(p.y[static_cast<std::size_t>(kept_rows[i])]);
    if (std::find(anchors.begin(), anchors.end(), kept_rows[i]) != anchors.end()) {
      kept_anchors.push_back(static_cast<int32_t>(i));
    }
  }
  ASSERT_EQ(kept_anchors.size(), 10u);
  const RunResult single =
      run_anchored(alone, make_options(VELQOR_TRANSFORM_RANK, 1), kept_anchors);
  EXPECT_LT(relative_difference(run.scores[1], single.scores[0]), 1e-12);
  EXPECT_LT(relative_difference(run.errors[1], single.errors[0]), 1e-10);
}

TEST(AnchorRun, RejectsBadAnchorsWithNothingWritten) {
  const Problem p = make_problem(50, 2, 51);
  const velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 1);
  const std::vector<std::vector<int32_t>> bad = {{3}, {3, 3}, {0, 50}, {-1, 4}};
  for (const auto& anchors : bad) {
    const RunResult run = run_anchored(p, options, anchors);
    EXPECT_EQ(run.status, STATUS_INVALID_ARGUMENT) << anchors.size() << " anchors";
    EXPECT_EQ(run.scores[0], kUntouched);
  }
  velqor_options missing = options;
  missing.n_anchors = 4;  // and no array
  double score = kUntouched;
  EXPECT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, 1, &missing, &score, nullptr,
                                   nullptr),
            STATUS_INVALID_ARGUMENT);
  // Anchors index the rows given, not the rows of x.
  velqor_options rows = options;
  const std::vector<int32_t> some = {1, 5, 9, 30};
  rows.rows = some.data();
  rows.n_rows = 4;
  EXPECT_EQ(run_anchored(p, rows, {0, 4}).status, STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(run_anchored(p, rows, {0, 3}).status, STATUS_OK);
}

namespace {

struct InsidePoll {
  double* columns_done = nullptr;
  std::vector<double> seen;
};

// Says stop at the second poll inside a column (before the columns, y's
// self terms poll with the count untouched).
int stop_inside(void* context) {
  auto* poll = static_cast<InsidePoll*>(context);
  poll->seen.push_back(*poll->columns_done);
  int inside = 0;
  for (double done : poll->seen) inside += done > 0;
  return inside == 2;
}

}  // namespace

// A long column hears the stop from inside, on every thread, and reports
// how far it got; so does y's self-score before it.
TEST(AnchorRun, LongColumnsStopFromInsideAndReportTheirProgress) {
  const Problem p = make_problem(6000, 2, 61);
  for (bool anchored : {false, true}) {
    for (int threads : {1, 2}) {
      const std::string what = std::string(anchored ? "anchored" : "exact") + ", " +
                               std::to_string(threads) + " threads";
      velqor_options options = make_options(VELQOR_TRANSFORM_RANK, threads);
      InsidePoll poll;
      double columns_done = -1;
      poll.columns_done = &columns_done;
      options.stop = stop_inside;
      options.stop_context = &poll;
      options.poll_milliseconds = 2;
      options.columns_done_out = &columns_done;
      const std::vector<int32_t> anchors =
          anchored ? some_rows(p.n_obs, 3000, 7) : std::vector<int32_t>();
      velqor_run_report report{-1, -1, -1};
      std::vector<double> scores(p.n_pred, kUntouched);
      options.anchors = anchors.empty() ? nullptr : anchors.data();
      options.n_anchors = static_cast<int>(anchors.size());
      ASSERT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options,
                                       scores.data(), nullptr, &report),
                STATUS_OK)
          << what;
      // Stopped inside the first column(s): none written.
      EXPECT_EQ(report.stopped, 1) << what;
      EXPECT_EQ(report.columns_done, 0) << what;
      EXPECT_EQ(scores[0], kUntouched) << what;
      ASSERT_GE(poll.seen.size(), 2u) << what;
      const double last = poll.seen.back(), before = poll.seen[poll.seen.size() - 2];
      EXPECT_GT(before, 0.0) << what;
      EXPECT_LT(last, 1.0) << what;
      EXPECT_LE(before, last) << what;
    }
  }
  // y's self-score alone (one short column): the stop reaches it too.
  Problem one = make_problem(8000, 1, 62);
  velqor_options options = make_options(VELQOR_TRANSFORM_RANK, 1);
  int polls = 0;
  options.stop = [](void* context) { return ++*static_cast<int*>(context) == 1 ? 1 : 0; };
  options.stop_context = &polls;
  options.poll_milliseconds = 1;
  double score = kUntouched;
  velqor_run_report report{-1, -1, -1};
  ASSERT_EQ(velqor_scores_run_core(one.x.data(), one.y.data(), one.n_obs, 1, &options, &score,
                                   nullptr, &report),
            STATUS_OK);
  EXPECT_EQ(polls, 1);
  EXPECT_EQ(report.stopped, 1);
  EXPECT_EQ(score, kUntouched);
}
