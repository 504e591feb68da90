/*
 * Tests the column drivers, which score the columns of a column-major matrix x against one vector
 * y, mainly through velqor_scores_core(). The usual path is run_driver(): it fills the output with
 * a sentinel, points a global log at that buffer, runs the driver with a recording callback, and
 * returns the status, the scores and the column counts the callback saw. The sentinel shows which
 * outputs were written, so tests can check that a failed run leaves the rest alone. Expected
 * values come from the single pair score, from a reference run or, in the last test, from an
 * oracle. The log is one shared global, so runs must not overlap.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "oracle.h"
#include "test_options.h"
#include "velqor.h"

using velqor_test::make_problem;
using velqor_test::Problem;
using velqor_test::relative_difference;

namespace {

// Marks an output slot that the driver has not written. Tests compare against it exactly, so it
// has to be a value that no real score in these problems takes.
constexpr double kUntouched = -12345.0;
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Records what the progress callback saw: how many columns were written
// each time it ran.
struct ProgressLog {
  // Borrowed, not owned: it must point at n_pred live doubles whenever the callback runs.
  const double* scores = nullptr;
  int n_pred = 0;
  std::vector<int> written_at_call;
};
// Global because the callback takes no arguments and so has no other way to reach the buffer of
// the current run.
ProgressLog progress_log;

// Counts over the whole output instead of stopping at the first gap, so a column written too early
// or out of order also changes the number. A logged 25 means exactly 25 slots were filled at that
// moment.
void record_progress() {
  int written = 0;
  for (int c = 0; c < progress_log.n_pred; ++c) written += progress_log.scores[c] != kUntouched;
  progress_log.written_at_call.push_back(written);
}

struct DriverRun {
  velqor_status status;
  std::vector<double> scores;
  std::vector<int> progress_calls;
};

// The log is pointed at run.scores before the driver starts, and the vector is not resized
// afterwards, so the pointer stays good for the whole call.
DriverRun run_driver(const Problem& p, int normalize, int absolute_kappa = 0, double ridge = 0.0) {
  DriverRun run{STATUS_OK, std::vector<double>(p.n_pred, kUntouched), {}};
  progress_log = ProgressLog{run.scores.data(), p.n_pred, {}};
  run.status = velqor_scores_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, normalize,
                                  absolute_kappa, ridge, run.scores.data(), record_progress);
  // Copied out because the next run_driver() call replaces the log.
  run.progress_calls = progress_log.written_at_call;
  return run;
}

// Columns lie one after another in x: with 40 observations, column 2 starts at element 80.
const double* column(const Problem& p, int c) { return p.x.data() + c * p.n_obs; }

}  // namespace

// Each rejected call must leave the output untouched. The ridge cases pin the edge of the check:
// -1e-300 is refused, so there is no tolerance below zero, while -0.0 passes because it does not
// compare less than zero. The case with both a null x and a NaN ridge fixes the order of the
// checks.
TEST(ScoresCore, RejectsBadArgumentsBeforeAnythingElse) {
  const Problem p = make_problem(10, 3, 1);
  std::vector<double> out(3, kUntouched);
  const struct {
    const char* what;
    const double* x;
    const double* y;
    int n_obs, n_pred;
    double ridge;
    double* out;
    velqor_status expected;
  } cases[] = {
      {"null x", nullptr, p.y.data(), 10, 3, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"null y", p.x.data(), nullptr, 10, 3, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"null output", p.x.data(), p.y.data(), 10, 3, 0.0, nullptr, STATUS_INVALID_ARGUMENT},
      {"one observation", p.x.data(), p.y.data(), 1, 3, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"no observations", p.x.data(), p.y.data(), 0, 3, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"negative n_obs", p.x.data(), p.y.data(), -4, 3, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"no columns", p.x.data(), p.y.data(), 10, 0, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"negative n_pred", p.x.data(), p.y.data(), 10, -1, 0.0, out.data(), STATUS_INVALID_ARGUMENT},
      {"arguments checked before ridge", nullptr, p.y.data(), 10, 3, kNaN, out.data(),
       STATUS_INVALID_ARGUMENT},
      {"NaN ridge", p.x.data(), p.y.data(), 10, 3, kNaN, out.data(), STATUS_BAD_RIDGE},
      {"infinite ridge", p.x.data(), p.y.data(), 10, 3, kInf, out.data(), STATUS_BAD_RIDGE},
      {"negative ridge", p.x.data(), p.y.data(), 10, 3, -1.0, out.data(), STATUS_BAD_RIDGE},
      {"tiny negative ridge", p.x.data(), p.y.data(), 10, 3, -1e-300, out.data(), STATUS_BAD_RIDGE},
      {"negative zero ridge", p.x.data(), p.y.data(), 10, 3, -0.0, out.data(), STATUS_OK},
  };
  for (const auto& c : cases) {
    for (int normalize = 0; normalize <= 1; ++normalize) {
      std::fill(out.begin(), out.end(), kUntouched);
      // This test calls the driver directly and does not reset the log, so it compares the log's
      // length before and after. Even the accepted case adds nothing, as three columns are fewer
      // than the 25 needed for a progress call.
      int calls_before = static_cast<int>(progress_log.written_at_call.size());
      EXPECT_EQ(velqor_scores_core(c.x, c.y, c.n_obs, c.n_pred, normalize, 0, c.ridge, c.out,
                                   record_progress),
                c.expected)
          << c.what;
      if (c.expected != STATUS_OK) {
        for (double v : out) EXPECT_EQ(v, kUntouched) << c.what;
      }
      EXPECT_EQ(static_cast<int>(progress_log.written_at_call.size()), calls_before);
    }
  }
}

// Compares with EXPECT_EQ, not a tolerance, so the driver must give the same bits as the pair
// score and, when normalizing, as s / sqrt(cs * y_self). A reordering that is equal on paper, such
// as dividing by two separate square roots, can change the last bit and fail here.
TEST(ScoresCore, EachColumnIsItsPairScore) {
  const Problem p = make_problem(40, 7, 2);
  for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
    const DriverRun plain = run_driver(p, 0, absolute_kappa);
    const DriverRun normalized = run_driver(p, 1, absolute_kappa);
    ASSERT_EQ(plain.status, STATUS_OK);
    ASSERT_EQ(normalized.status, STATUS_OK);
    const double y_self = velqor_single_score_core(p.y.data(), p.y.data(), 40, absolute_kappa);
    for (int c = 0; c < p.n_pred; ++c) {
      const double s = velqor_single_score_core(column(p, c), p.y.data(), 40, absolute_kappa);
      const double cs = velqor_single_score_core(column(p, c), column(p, c), 40, absolute_kappa);
      EXPECT_EQ(plain.scores[c], s) << "column " << c;
      EXPECT_EQ(normalized.scores[c], s / std::sqrt(cs * y_self)) << "column " << c;
    }
  }
}

// The callback comes after the 25th column is stored, hence 25 and not 24 in the log. A final
// partial group is not announced: 60 columns give calls at 25 and 50 only, while 75 columns end
// with a call on the last one.
TEST(ScoresCore, ProgressRunsAfterEveryTwentyFifthColumn) {
  const struct {
    int n_pred;
    std::vector<int> written_at_call;
  } cases[] = {{1, {}}, {24, {}}, {25, {25}}, {26, {25}}, {60, {25, 50}}, {75, {25, 50, 75}}};
  for (const auto& c : cases) {
    const Problem p = make_problem(4, c.n_pred, 3);
    for (int normalize = 0; normalize <= 1; ++normalize) {
      const DriverRun run = run_driver(p, normalize);
      EXPECT_EQ(run.status, STATUS_OK);
      EXPECT_EQ(run.progress_calls, c.written_at_call) << "n_pred = " << c.n_pred;
    }
  }
  // A null callback is allowed.
  const Problem p = make_problem(4, 30, 4);
  std::vector<double> out(30);
  EXPECT_EQ(velqor_scores_core(p.x.data(), p.y.data(), 4, 30, 1, 0, 0.0, out.data(), nullptr),
            STATUS_OK);
}

// Columns 24 and 25 straddle a progress call. A bad column 24 is the 25th, so the run stops with
// 24 written and no call; a bad column 25 fails just after the call that saw 25.
TEST(ScoresCore, NonFiniteColumnStopsTheRunWithEarlierColumnsWritten) {
  const struct {
    int bad_column;
    int bad_row;
    double bad_value;
    std::vector<int> written_at_call;  // progress never runs after the failure
  } cases[] = {{3, 2, kNaN, {}},
               {0, 0, kInf, {}},
               {24, 4, -kInf, {}},
               {25, 0, kNaN, {25}},
               {59, 4, kNaN, {25, 50}}};
  for (const auto& c : cases) {
    for (int normalize = 0; normalize <= 1; ++normalize) {
      Problem p = make_problem(5, 60, 5);
      // The reference has to be taken before the bad value is put in, since p is changed in place.
      const DriverRun reference = run_driver(p, normalize);
      p.x[static_cast<std::size_t>(c.bad_column) * 5 + c.bad_row] = c.bad_value;
      const DriverRun run = run_driver(p, normalize);
      EXPECT_EQ(run.status, STATUS_NON_FINITE);
      for (int col = 0; col < p.n_pred; ++col) {
        EXPECT_EQ(run.scores[col], col < c.bad_column ? reference.scores[col] : kUntouched)
            << "bad column " << c.bad_column << ", column " << col;
      }
      EXPECT_EQ(run.progress_calls, c.written_at_call) << "bad column " << c.bad_column;
    }
  }
}

// Both modes are checked: with or without normalizing, a bad y must stop the run before the first
// score is stored. The NaN sits in the last row, so a check that ends one row early would miss it.
TEST(ScoresCore, NonFiniteYIsReportedBeforeAnyColumnWhenNormalizing) {
  Problem p = make_problem(6, 3, 6);
  p.y[5] = kNaN;
  for (int normalize = 0; normalize <= 1; ++normalize) {
    const DriverRun run = run_driver(p, normalize);
    EXPECT_EQ(run.status, STATUS_NON_FINITE);
    for (double v : run.scores) EXPECT_EQ(v, kUntouched);
  }
}

TEST(ScoresCore, NormalizationRules) {
  Problem p = make_problem(30, 4, 7);
  std::copy(p.y.begin(), p.y.end(), p.x.begin());       // column 0 equals y
  std::fill(p.x.begin() + 30, p.x.begin() + 60, 1.25);  // column 1 is constant
  for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
    const DriverRun run = run_driver(p, 1, absolute_kappa, 0.0);
    ASSERT_EQ(run.status, STATUS_OK);
    // Column 0 equals y, so its score is s / sqrt(s * s), which is 1 up to rounding; hence a
    // tolerance here but exact zeros for the constant column.
    EXPECT_NEAR(run.scores[0], 1.0, 1e-14);
    EXPECT_EQ(run.scores[1], 0.0);
    // Guards against a driver that passes the zero checks by returning zero for everything.
    EXPECT_NE(run.scores[2], 0.0);

    // A ridge at least as large as every product of self-scores zeroes all.
    double largest_product = 0;
    const double y_self = velqor_single_score_core(p.y.data(), p.y.data(), 30, absolute_kappa);
    for (int c = 0; c < p.n_pred; ++c) {
      const double cs = velqor_single_score_core(column(p, c), column(p, c), 30, absolute_kappa);
      largest_product = std::max(largest_product, cs * y_self);
    }
    // The ridge equals the largest product exactly, so that column tests the boundary: a product
    // has to be strictly above the ridge to give a nonzero score. The loop binds to a member of
    // the returned temporary, which keeps the whole DriverRun alive until the loop ends.
    for (double v : run_driver(p, 1, absolute_kappa, largest_product).scores) EXPECT_EQ(v, 0.0);
    // The ridge only matters when normalizing.
    const DriverRun plain = run_driver(p, 0, absolute_kappa, largest_product);
    EXPECT_NE(plain.scores[0], 0.0);
  }
}

TEST(ScoresCore, ConstantColumnsScoreExactlyZeroAtEverySize) {
  // A ball weight that is rounding noise instead of 0 would make the
  // self-score of a constant column tiny but positive, and normalizing would
  // then blow its score up.
  for (int n_obs = 2; n_obs <= 130; ++n_obs) {
    Problem p = make_problem(n_obs, 2, 50 + n_obs);
    // Multiples of 0.1 are mostly not exact in binary (0.1 * 3 gives 0.30000000000000004), so sums
    // and means of the column are prone to rounding, which is what this test needs.
    std::fill(p.x.begin(), p.x.begin() + n_obs, 0.1 * n_obs);
    for (int normalize = 0; normalize <= 1; ++normalize) {
      const DriverRun run = run_driver(p, normalize);
      ASSERT_EQ(run.status, STATUS_OK);
      EXPECT_EQ(run.scores[0], 0.0) << "n_obs = " << n_obs << ", normalize = " << normalize;
    }
    EXPECT_EQ(velqor_single_score_core(p.x.data(), p.x.data(), n_obs, 0), 0.0) << n_obs;
  }
}

// The self-score of y is zero here, so dividing without a guard would give NaN; the rule is a
// plain 0 for each column.
TEST(ScoresCore, ConstantYGivesZeroNormalizedScores) {
  Problem p = make_problem(12, 3, 8);
  std::fill(p.y.begin(), p.y.end(), -0.5);
  const DriverRun run = run_driver(p, 1);
  ASSERT_EQ(run.status, STATUS_OK);
  for (double v : run.scores) EXPECT_EQ(v, 0.0);
}

// Every entry point that scores the raw values, against the definition:
// velqor_scores_core(), the extended driver with transform "none" on one and
// on several threads, the runner, and the single pair score. On a tiny scale
// the two self-scores are near 1e-160 each and their product underflows, so
// normalizing must not go through the product.
TEST(ScoresCore, EveryEntryPointOnTheRawValuesGivesTheDefinitionsScores) {
  struct Case {
    const char* name;
    double scale;
  };
  // Scores grow with the square of the scale. At 1e-80 the product of two self-scores is near
  // 1e-320, a subnormal with few digits left; at 1e-120 it is near 1e-480 and becomes 0.
  const Case cases[] = {{"unit scale", 1.0}, {"scale 1e-80", 1e-80}, {"scale 1e-120", 1e-120}};
  const int n_obs = 40, n_pred = 6;
  for (const Case& c : cases) {
    Problem p = make_problem(n_obs, n_pred, 9);
    for (double& v : p.x) v *= c.scale;
    for (double& v : p.y) v *= c.scale;
    std::fill(p.x.begin() + 5 * n_obs, p.x.end(), 2.0 * c.scale);  // a constant column
    for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
      for (int normalize = 0; normalize <= 1; ++normalize) {
        const std::string what = std::string(c.name) + ", absolute_kappa " +
                                 std::to_string(absolute_kappa) + ", normalize " +
                                 std::to_string(normalize);
        const std::vector<double> y(p.y);
        const double y_self = velqor_test::oracle_score(y, y, absolute_kappa);
        std::vector<double> expected(n_pred);
        double largest = 0;
        for (int col = 0; col < n_pred; ++col) {
          const std::vector<double> x(column(p, col), column(p, col) + n_obs);
          expected[col] = velqor_test::oracle_score(x, y, absolute_kappa);
          if (normalize) {
            const double x_self = velqor_test::oracle_score(x, x, absolute_kappa);
            // Takes the roots one by one: 1e-160 becomes 1e-80, and the product of two such roots
            // is again near 1e-160, well within range. The test for positive self-scores gives the
            // constant column 0 instead of 0 / 0.
            expected[col] = x_self > 0 && y_self > 0
                                ? expected[col] / (std::sqrt(x_self) * std::sqrt(y_self))
                                : 0.0;
          }
          largest = std::max(largest, std::fabs(expected[col]));
        }
        // If every expected score were zero, an entry point returning only zeros would pass, and
        // the comparison scale below would be zero too.
        ASSERT_GT(largest, 0.0) << what;

        std::vector<std::pair<std::string, std::vector<double>>> paths;
        paths.emplace_back("velqor_scores_core", run_driver(p, normalize, absolute_kappa).scores);
        for (int threads : {1, 3}) {
          const velqor_options options =
              velqor_test::make_options(VELQOR_TRANSFORM_NONE, threads, normalize, absolute_kappa);
          std::vector<double> scores(n_pred, kUntouched);
          EXPECT_EQ(velqor_scores_ext_core(p.x.data(), p.y.data(), n_obs, n_pred, &options,
                                           scores.data(), nullptr),
                    STATUS_OK);
          paths.emplace_back("velqor_scores_ext_core, " + std::to_string(threads) + " threads",
                             scores);
          // Clears the extended driver's results, so that a column the runner fails to write
          // cannot pass with a leftover score.
          std::fill(scores.begin(), scores.end(), kUntouched);
          EXPECT_EQ(velqor_scores_run_core(p.x.data(), p.y.data(), n_obs, n_pred, &options,
                                           scores.data(), nullptr, nullptr),
                    STATUS_OK);
          paths.emplace_back("velqor_scores_run_core, " + std::to_string(threads) + " threads",
                             scores);
        }
        // The single pair score takes no normalize argument, so it can only be compared with the
        // plain scores.
        if (!normalize) {
          std::vector<double> scores(n_pred);
          for (int col = 0; col < n_pred; ++col) {
            scores[col] =
                velqor_single_score_core(column(p, col), p.y.data(), n_obs, absolute_kappa);
          }
          paths.emplace_back("velqor_single_score_core", scores);
        }
        for (const auto& path : paths) {
          for (int col = 0; col < n_pred; ++col) {
            EXPECT_LE(relative_difference(path.second[col], expected[col], 1e-6 * largest), 1e-12)
                << what << ", " << path.first << ", column " << col << ": " << path.second[col]
                << " against " << expected[col];
          }
        }
      }
    }
  }
}
