#include "pair_score.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "oracle.h"
#include "score_engine.h"
#include "transform.h"
#include "velqor.h"

using velqor_test::oracle_score;
using velqor_test::random_vector;
using velqor_test::relative_difference;

namespace {

double kernel_score(const std::vector<double>& x, const std::vector<double>& y,
                    int absolute_kappa) {
  double score = -1.0;
  const velqor_status status = velqor::compute_pair_score(
      x.data(), y.data(), static_cast<int>(x.size()), absolute_kappa, &score);
  EXPECT_EQ(status, STATUS_OK);
  return score;
}

// The smallest score the oracle comparison is judged against: scores of
// independent vectors are sums of tiny terms and can sit near zero.
constexpr double kScoreFloor = 1e-6;

}  // namespace

TEST(PairScore, MatchesDirectDefinitionOnRandomInputsWithAndWithoutTies) {
  struct TieMode {
    const char* name;
    int x_levels;
    int y_levels;
  };
  const TieMode tie_modes[] = {{"no ties", 0, 0},
                               {"ties in x", 4, 0},
                               {"ties in y", 0, 3},
                               {"ties in both", 3, 5},
                               {"two levels each", 2, 2}};
  const std::size_t sizes[] = {1, 2, 3, 4, 7, 16, 33, 64, 101};
  uint64_t seed = 1;
  for (const TieMode& mode : tie_modes) {
    for (std::size_t n : sizes) {
      const auto x = random_vector(n, seed++, -2.0, 2.0, mode.x_levels);
      auto y = random_vector(n, seed++, -1.0, 3.0, mode.y_levels);
      // Make half of the cases dependent so that scores are not all tiny.
      if (n % 2 == 0) {
        for (std::size_t i = 0; i < n; ++i) y[i] = x[i] * x[i] + 0.25 * y[i];
      }
      for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
        const double expected = oracle_score(x, y, absolute_kappa);
        const double actual = kernel_score(x, y, absolute_kappa);
        EXPECT_LE(relative_difference(actual, expected, kScoreFloor), 1e-12)
            << mode.name << ", n = " << n << ", absolute_kappa = " << absolute_kappa << ": kernel "
            << actual << ", definition " << expected;
        // Against itself (the path normalization takes).
        EXPECT_LE(relative_difference(kernel_score(x, x, absolute_kappa),
                                      oracle_score(x, x, absolute_kappa), kScoreFloor),
                  1e-12)
            << mode.name << ", self-score, n = " << n;
      }
    }
  }
}

// Normalized score through the C interface, transform "none".
double normalized_score(const std::vector<double>& x, const std::vector<double>& y) {
  velqor_options options;
  velqor_default_options(&options);
  options.transform = VELQOR_TRANSFORM_NONE;
  double score = -1.0;
  EXPECT_EQ(velqor_scores_ext_core(x.data(), y.data(), static_cast<int>(x.size()), 1, &options,
                                   &score, nullptr),
            STATUS_OK);
  return score;
}

double normalized_oracle(const std::vector<double>& x, const std::vector<double>& y) {
  // The roots apart: below a scale of about 1e-75 the product underflows.
  return oracle_score(x, y, false) /
         (std::sqrt(oracle_score(x, x, false)) * std::sqrt(oracle_score(y, y, false)));
}

TEST(PairScore, KeepsItsDigitsOnATinyScale) {
  // Below about 1e-8 every cosine rounds to 1; kappa must come from the
  // small differences all the same. With only x tiny, kappa is a difference
  // of two means near 1 that agree to 8 digits, so fewer digits survive.
  struct Case {
    const char* name;
    double x_scale, y_scale, tolerance;
  };
  const Case cases[] = {{"both at 1e-8", 1e-8, 1e-8, 1e-12},
                        {"both at 1e-60", 1e-60, 1e-60, 1e-12},
                        {"both at 1e-100", 1e-100, 1e-100, 1e-12},
                        {"x at 1e-8", 1e-8, 1.0, 1e-6},
                        {"y at 1e-3", 1.0, 1e-3, 1e-9}};
  for (const Case& c : cases) {
    auto x = random_vector(60, 31, 0.0, 1.0);
    auto y = random_vector(60, 32, -0.1, 0.1);
    for (std::size_t i = 0; i < x.size(); ++i) {
      y[i] = (x[i] + y[i]) * c.y_scale;
      x[i] *= c.x_scale;
    }
    for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
      const double expected = oracle_score(x, y, absolute_kappa);
      EXPECT_LE(relative_difference(kernel_score(x, y, absolute_kappa), expected), c.tolerance)
          << c.name << ", absolute_kappa = " << absolute_kappa << ", definition " << expected;
    }
    EXPECT_LE(relative_difference(kernel_score(x, x, 0), oracle_score(x, x, false)), 1e-12)
        << c.name;
    const double normalized = normalized_score(x, y);
    EXPECT_LE(relative_difference(normalized, normalized_oracle(x, y)), c.tolerance) << c.name;
    EXPECT_GT(normalized, 0.3) << c.name;
    EXPECT_LT(normalized, 1.0) << c.name;
  }
}

TEST(PairScore, WorkedCases) {
  // One observation: w = 1 - 1 * 1 = 0.
  EXPECT_EQ(kernel_score({0.7}, {-3.0}, 0), 0.0);
  // x = y = (0, 1): only anchor 1 with i = 1 contributes, w = 1/4 and
  // kappa = 1 - cos(1)^2 = sin(1)^2.
  const double sin1 = std::sin(1.0);
  for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
    EXPECT_NEAR(kernel_score({0, 1}, {0, 1}, absolute_kappa), sin1 * sin1 / 64, 1e-16);
  }
  // x = (0, 1), y = (1, 0): every term with w != 0 has kappa = sin x sin y = 0.
  EXPECT_NEAR(kernel_score({0, 1}, {1, 0}, 0), 0.0, 1e-17);
  // A constant vector fills every ball, so w vanishes, for any partner.
  const auto y = random_vector(20, 7, -1, 1);
  const std::vector<double> constant(20, 0.3);
  EXPECT_EQ(kernel_score(constant, y, 0), 0.0);
  EXPECT_EQ(kernel_score(y, constant, 1), 0.0);
}

TEST(PairScore, IsSymmetric) {
  const auto x = random_vector(57, 11, 0, 3, 6);
  auto y = random_vector(57, 12, 0, 3);
  for (std::size_t i = 0; i < x.size(); ++i) y[i] += std::sin(2 * x[i]);
  for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
    EXPECT_LE(
        relative_difference(kernel_score(x, y, absolute_kappa), kernel_score(y, x, absolute_kappa)),
        1e-13);
  }
}

TEST(PairScore, AbsoluteKappaRaisesTheScoreWhenSomeKappaIsNegative) {
  const std::vector<double> x{0, 1, 3}, y{0.5, 0, 2};
  const double plain = kernel_score(x, y, 0);
  const double absolute = kernel_score(x, y, 1);
  EXPECT_GT(absolute, plain);
  EXPECT_LE(relative_difference(plain, oracle_score(x, y, false)), 1e-14);
  EXPECT_LE(relative_difference(absolute, oracle_score(x, y, true)), 1e-14);
}

TEST(PairScore, SameArrayForBothArgumentsIsTheSelfScore) {
  const auto x = random_vector(40, 3, -1, 2, 7);
  double score = 0;
  ASSERT_EQ(velqor::compute_pair_score(x.data(), x.data(), 40, 0, &score), STATUS_OK);
  EXPECT_LE(relative_difference(score, oracle_score(x, x, false)), 1e-12);
  EXPECT_GT(score, 0.0);
}

TEST(PairScore, NonFiniteValueAnywhereFailsAndLeavesTheOutputAlone) {
  const double bad_values[] = {std::numeric_limits<double>::quiet_NaN(),
                               std::numeric_limits<double>::infinity(),
                               -std::numeric_limits<double>::infinity()};
  const int n = 6;
  for (double bad : bad_values) {
    for (int in_y = 0; in_y <= 1; ++in_y) {
      for (int position = 0; position < n; ++position) {
        auto x = random_vector(n, 5, 0, 1);
        auto y = random_vector(n, 6, 0, 1);
        (in_y ? y : x)[position] = bad;
        double score = 42.0;
        EXPECT_EQ(velqor::compute_pair_score(x.data(), y.data(), n, 0, &score), STATUS_NON_FINITE)
            << "value " << bad << " at " << position << (in_y ? " of y" : " of x");
        EXPECT_EQ(score, 42.0);
        EXPECT_TRUE(std::isnan(velqor_single_score_core(x.data(), y.data(), n, 1)));
      }
    }
  }
}

TEST(SingleScoreCore, ReturnsTheKernelScoreOrNaN) {
  const auto x = random_vector(30, 21, -1, 1);
  const auto y = random_vector(30, 22, -1, 1, 4);
  EXPECT_EQ(velqor_single_score_core(x.data(), y.data(), 30, 0), kernel_score(x, y, 0));
  EXPECT_EQ(velqor_single_score_core(x.data(), y.data(), 1, 0), 0.0);
  EXPECT_TRUE(std::isnan(velqor_single_score_core(x.data(), y.data(), 0, 0)));
  EXPECT_TRUE(std::isnan(velqor_single_score_core(x.data(), y.data(), -5, 0)));
  EXPECT_TRUE(std::isnan(velqor_single_score_core(nullptr, y.data(), 30, 0)));
  EXPECT_TRUE(std::isnan(velqor_single_score_core(x.data(), nullptr, 30, 0)));
}

TEST(PairScore, HugeFiniteValuesDoNotFail) {
  // x - y overflows to infinity here; the score is NaN but the call succeeds.
  const std::vector<double> x{1.5e308, -1.5e308, 0.0}, y{-1.5e308, 1.5e308, 1.0};
  double score = 0;
  EXPECT_EQ(velqor::compute_pair_score(x.data(), y.data(), 3, 0, &score), STATUS_OK);
  EXPECT_TRUE(std::isnan(score));
}

namespace {

// The values the rank transform leaves, as the engine takes them.
std::vector<double> ranked(std::vector<double> values) {
  std::vector<int32_t> order(values.size());
  velqor::rank_transform(values.data(), values.size(), order.data());
  return values;
}

}  // namespace

// The engine's fast paths (rank grids, grid anchors in pairs, general
// anchors in pairs, the AVX sweep, fixed-depth tree walks) must give the results of the paths they
// replace, bit for bit: on rank grids (x, y or both), with ties and on raw
// values, for odd and even n, each path switched off alone and all at once.
// (The level paths and the grid tables add in another order;
// level_paths_test.cpp and the test below compare them with the general paths.)
TEST(PairScore, EveryFastPathScoresExactlyAsTheGeneralPaths) {
  struct Kind {
    const char* name;
    int levels;
  };
  const Kind kinds[] = {{"no ties (grid)", 0}, {"ties", 6}, {"two levels", 2}};
  const std::size_t sizes[] = {1, 2, 3, 4, 5, 7, 64, 101, 300};
  struct Switch {
    const char* name;
    bool velqor::FastPaths::*path;  // null: every path off
  };
  const Switch switches[] = {{"rank grids off", &velqor::FastPaths::rank_grids},
                             {"grid pairs off", &velqor::FastPaths::grid_pairs},
                             {"paired anchors off", &velqor::FastPaths::paired_anchors},
                             {"vector sweep off", &velqor::FastPaths::vector_sweep},
                             {"fixed depth trees off", &velqor::FastPaths::fixed_depth_trees},
                             {"every path off", nullptr}};
  const int transforms[] = {VELQOR_TRANSFORM_RANK, VELQOR_TRANSFORM_NONE, VELQOR_TRANSFORM_UNIT};
  uint64_t seed = 100;
  for (int transform : transforms) {
    for (std::size_t n : sizes) {
      const int n_obs = static_cast<int>(n);
      velqor::FastPaths fast_paths;
      fast_paths.grid_tables = false;
      velqor::ScoreEngine fast(n_obs, transform, fast_paths);
      ASSERT_TRUE(fast.ok());
      for (const Kind& y_kind : kinds) {
        const auto raw_y = random_vector(n, seed++, -1.0, 2.0, y_kind.levels);
        const auto y = transform == VELQOR_TRANSFORM_RANK ? ranked(raw_y) : raw_y;
        ASSERT_EQ(fast.prepare_response(y.data()), STATUS_OK);
        for (const Kind& x_kind : kinds) {
          auto raw_x = random_vector(n, seed++, 0.0, 3.0, x_kind.levels);
          if (x_kind.levels == 0) {
            for (std::size_t i = 0; i < n; i += 2) raw_x[i] = raw_y[i] + 0.1 * raw_x[i];
          }
          const auto x = transform == VELQOR_TRANSFORM_RANK ? ranked(raw_x) : raw_x;
          const std::string what = "transform " + std::to_string(transform) +
                                   ", n = " + std::to_string(n) + ", x: " + x_kind.name +
                                   ", y: " + y_kind.name;
          for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
            double fast_score = -1;
            ASSERT_EQ(fast.cross_score(x.data(), y.data(), absolute_kappa, &fast_score), STATUS_OK);
            const double fast_self = fast.self_score_of_last_x(absolute_kappa);
            // Again, so that a grid's self-score comes from the cache.
            EXPECT_EQ(fast.self_score_of_last_x(absolute_kappa), fast_self) << what;
            for (const Switch& off : switches) {
              velqor::FastPaths paths;
              if (off.path != nullptr) {
                paths.*off.path = false;
              } else {
                paths = velqor::FastPaths{false, false, false, false, false};
              }
              paths.grid_tables = false;
              velqor::ScoreEngine general(n_obs, transform, paths);
              ASSERT_TRUE(general.ok());
              ASSERT_EQ(general.prepare_response(y.data()), STATUS_OK);
              double general_score = -2;
              ASSERT_EQ(general.cross_score(x.data(), y.data(), absolute_kappa, &general_score),
                        STATUS_OK);
              EXPECT_EQ(fast_score, general_score)
                  << what << ", " << off.name << ", absolute_kappa = " << absolute_kappa;
              EXPECT_EQ(fast_self, general.self_score_of_last_x(absolute_kappa))
                  << "self-score, " << what << ", " << off.name;
            }
            if (transform == VELQOR_TRANSFORM_RANK && (n == 64 || n == 101)) {
              const double expected = velqor_test::oracle_reflection_score(
                  velqor_test::rank_geometry(raw_x), velqor_test::rank_geometry(raw_y),
                  absolute_kappa);
              EXPECT_LE(relative_difference(fast_score, expected, kScoreFloor), 1e-12) << what;
            }
          }
        }
      }
    }
  }
}

// Two rank grids scored from the prefix-sum table agree with the tree sweep
// and with the definition, at the sizes that take the table (the largest
// included) and beyond, where the tree sweep runs and the bits are its own;
// the AVX sweep and the portable one give the same bits.
TEST(PairScore, GridTablesAgreeWithTheTreeSweepAndTheDefinition) {
  const std::size_t sizes[] = {
      1, 2, 3, 4, 7, 64, 101, 256, velqor::kMaxTableObs, velqor::kMaxTableObs + 1};
  uint64_t seed = 900;
  for (std::size_t n : sizes) {
    const int n_obs = static_cast<int>(n);
    const auto raw_y = random_vector(n, seed++, -1.0, 2.0, 0);
    auto raw_x = random_vector(n, seed++, 0.0, 3.0, 0);
    // Some dependence, so that the balls are not all noise.
    for (std::size_t i = 0; i < n; i += 2) raw_x[i] = raw_y[i] + 0.1 * raw_x[i];
    const auto x = ranked(raw_x), y = ranked(raw_y);
    velqor::FastPaths tree_paths, portable_paths;
    tree_paths.grid_tables = false;
    portable_paths.vector_sweep = false;
    velqor::ScoreEngine table(n_obs, VELQOR_TRANSFORM_RANK),
        tree(n_obs, VELQOR_TRANSFORM_RANK, tree_paths),
        portable(n_obs, VELQOR_TRANSFORM_RANK, portable_paths);
    ASSERT_TRUE(table.ok() && tree.ok() && portable.ok());
    ASSERT_EQ(table.prepare_response(y.data()), STATUS_OK);
    ASSERT_EQ(tree.prepare_response(y.data()), STATUS_OK);
    ASSERT_EQ(portable.prepare_response(y.data()), STATUS_OK);
    for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
      const std::string what =
          "n = " + std::to_string(n) + ", absolute_kappa = " + std::to_string(absolute_kappa);
      double table_score = -1, tree_score = -2;
      ASSERT_EQ(table.cross_score(x.data(), y.data(), absolute_kappa, &table_score), STATUS_OK);
      ASSERT_EQ(tree.cross_score(x.data(), y.data(), absolute_kappa, &tree_score), STATUS_OK);
      double portable_score = -3;
      ASSERT_EQ(portable.cross_score(x.data(), y.data(), absolute_kappa, &portable_score),
                STATUS_OK);
      EXPECT_EQ(table_score, portable_score) << what << ", portable sweep";
      if (n > static_cast<std::size_t>(velqor::kMaxTableObs)) {
        EXPECT_EQ(table_score, tree_score) << what;
      } else {
        EXPECT_LE(relative_difference(table_score, tree_score, kScoreFloor), 1e-12) << what;
      }
      if (n == 64 || n == 256) {
        const double expected = velqor_test::oracle_reflection_score(
            velqor_test::rank_geometry(raw_x), velqor_test::rank_geometry(raw_y), absolute_kappa);
        EXPECT_LE(relative_difference(table_score, expected, kScoreFloor), 1e-12) << what;
      }
    }
  }
}

// An engine scoring from another's table gives the bits of one with its own,
// however the two take turns (each writes the table its own way). More than
// kMaxLevels values, so that the table is taken.
TEST(PairScore, EnginesSharingATableScoreAsAlone) {
  const int sizes[] = {60, 20, 60, 33, 20, 60};
  uint64_t seed = 950;
  velqor::ScoreEngine owner(60, VELQOR_TRANSFORM_RANK);
  velqor::ScoreEngine small(33, VELQOR_TRANSFORM_RANK, velqor::FastPaths(), &owner);
  velqor::ScoreEngine smaller(20, VELQOR_TRANSFORM_RANK, velqor::FastPaths(), &owner);
  ASSERT_TRUE(owner.ok() && small.ok() && smaller.ok());
  EXPECT_EQ(small.table_nodes(), owner.table_nodes());
  for (int n : sizes) {
    velqor::ScoreEngine& shared = n == 60 ? owner : n == 33 ? small : smaller;
    velqor::ScoreEngine alone(n, VELQOR_TRANSFORM_RANK);
    ASSERT_TRUE(alone.ok());
    const auto size = static_cast<std::size_t>(n);
    const auto x = ranked(random_vector(size, seed++, 0.0, 3.0, 0));
    const auto y = ranked(random_vector(size, seed++, -1.0, 2.0, 0));
    ASSERT_EQ(shared.prepare_response(y.data()), STATUS_OK);
    ASSERT_EQ(alone.prepare_response(y.data()), STATUS_OK);
    double shared_score = -1, alone_score = -2;
    ASSERT_EQ(shared.cross_score(x.data(), y.data(), 0, &shared_score), STATUS_OK);
    ASSERT_EQ(alone.cross_score(x.data(), y.data(), 0, &alone_score), STATUS_OK);
    EXPECT_EQ(shared_score, alone_score) << "n = " << n;
  }
}
