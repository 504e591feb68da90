// The score under the rank and unit transforms: the mean over the four
// reflections of x and y, in one pass, on exact rank distances; no reversal
// of either variable changes it.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include "oracle.h"
#include "score_engine.h"
#include "transform.h"
#include "velqor.h"

using velqor_test::Geometry;
using velqor_test::make_problem;
using velqor_test::oracle_raw_score;
using velqor_test::oracle_reflection_score;
using velqor_test::Problem;
using velqor_test::random_vector;
using velqor_test::rank_geometry;
using velqor_test::reflected;
using velqor_test::relative_difference;
using velqor_test::unit_geometry;

namespace {

constexpr double kScoreFloor = 1e-6;

struct Transform {
  const char* name;
  int code;
  Geometry (*geometry)(const std::vector<double>&);
};
const Transform kTransforms[] = {{"rank", VELQOR_TRANSFORM_RANK, rank_geometry},
                                 {"unit", VELQOR_TRANSFORM_UNIT, unit_geometry}};

struct TieMode {
  const char* name;
  int x_levels, y_levels;
};
const TieMode kTieModes[] = {{"no ties", 0, 0},
                             {"ties in x", 4, 0},
                             {"ties in y", 0, 3},
                             {"ties in both", 3, 5},
                             {"two levels each", 2, 2}};

// The values `transform` leaves, as the engine takes them.
std::vector<double> transformed(std::vector<double> values, int transform) {
  std::vector<int32_t> order(values.size());
  velqor::apply_transform(values.data(), values.size(), transform, order.data());
  return values;
}

// The score of x against y in one engine call (not normalized).
double engine_score(const std::vector<double>& raw_x, const std::vector<double>& raw_y,
                    int transform, int absolute_kappa,
                    velqor::FastPaths paths = velqor::FastPaths()) {
  const auto x = transformed(raw_x, transform), y = transformed(raw_y, transform);
  velqor::ScoreEngine engine(static_cast<int>(x.size()), transform, paths);
  EXPECT_TRUE(engine.ok());
  EXPECT_EQ(engine.prepare_response(y.data()), STATUS_OK);
  double score = -1;
  EXPECT_EQ(engine.cross_score(x.data(), y.data(), absolute_kappa, &score), STATUS_OK);
  return score;
}

// A dependent pair: y follows x on half of the observations.
void draw_pair(std::size_t n, uint64_t seed, const TieMode& mode, std::vector<double>* x,
               std::vector<double>* y) {
  *x = random_vector(n, seed, -2.0, 2.0, mode.x_levels);
  *y = random_vector(n, seed + 1, -1.0, 3.0, mode.y_levels);
  if (mode.y_levels == 0) {
    for (std::size_t i = 0; i < n; i += 2) (*y)[i] = (*x)[i] * (*x)[i] + 0.25 * (*y)[i];
  }
}

std::vector<double> negated(std::vector<double> v) {
  for (double& value : v) value = -value;
  return v;
}

struct ExtScores {
  velqor_status status;
  std::vector<double> scores;
};

ExtScores ext_scores(const Problem& p, int transform, int normalize, int absolute_kappa = 0) {
  velqor_options options;
  velqor_default_options(&options);
  options.transform = transform;
  options.normalize = normalize;
  options.absolute_kappa = absolute_kappa;
  ExtScores run{STATUS_OK, std::vector<double>(p.n_pred, -1.0)};
  run.status = velqor_scores_ext_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options,
                                      run.scores.data(), nullptr);
  return run;
}

}  // namespace

// The identity behind the one-pass score: with a = x - 1/2 and b = y - 1/2,
// the mean kappa of the four reflections is M[cos a cos b] - cos(1/2)^2
// M[cos a] M[cos b]. The engine's score must equal the mean of the four
// scores of values read as angles, on the reflected midranks (or unit
// values), with balls on the exact positions.
TEST(ReflectionMean, OnePassEqualsTheMeanOfFourRawScoresOnReflectedValues) {
  const std::size_t sizes[] = {1, 2, 3, 5, 8, 13, 30};
  uint64_t seed = 1;
  for (const Transform& transform : kTransforms) {
    for (const TieMode& mode : kTieModes) {
      for (std::size_t n : sizes) {
        std::vector<double> x, y;
        draw_pair(n, seed += 2, mode, &x, &y);
        const Geometry gx = transform.geometry(x), gy = transform.geometry(y);
        const double four_mean =
            (oracle_raw_score(gx, gy, false) + oracle_raw_score(reflected(gx), gy, false) +
             oracle_raw_score(gx, reflected(gy), false) +
             oracle_raw_score(reflected(gx), reflected(gy), false)) /
            4;
        const std::string what =
            std::string(transform.name) + ", " + mode.name + ", n = " + std::to_string(n);
        EXPECT_LE(relative_difference(oracle_reflection_score(gx, gy, false), four_mean, 1e-9),
                  1e-15)
            << what << ": the identity";
        for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
          EXPECT_LE(relative_difference(engine_score(x, y, transform.code, absolute_kappa),
                                        four_mean, kScoreFloor),
                    1e-12)
              << what << ", absolute_kappa = " << absolute_kappa;
        }
      }
    }
  }
}

TEST(ReflectionMean, MatchesItsDefinitionOnRandomInputs) {
  const std::size_t sizes[] = {1, 2, 4, 7, 16, 33, 64, 101};
  uint64_t seed = 500;
  for (const Transform& transform : kTransforms) {
    for (const TieMode& mode : kTieModes) {
      for (std::size_t n : sizes) {
        std::vector<double> x, y;
        draw_pair(n, seed += 2, mode, &x, &y);
        const Geometry gx = transform.geometry(x), gy = transform.geometry(y);
        const std::string what =
            std::string(transform.name) + ", " + mode.name + ", n = " + std::to_string(n);
        for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
          EXPECT_LE(
              relative_difference(engine_score(x, y, transform.code, absolute_kappa),
                                  oracle_reflection_score(gx, gy, absolute_kappa), kScoreFloor),
              1e-12)
              << what << ", absolute_kappa = " << absolute_kappa;
        }
        velqor::ScoreEngine engine(static_cast<int>(n), transform.code);
        double self = -1;
        ASSERT_EQ(engine.self_score(transformed(x, transform.code).data(), 0, &self), STATUS_OK);
        EXPECT_LE(relative_difference(self, oracle_reflection_score(gx, gx, false), kScoreFloor),
                  1e-12)
            << what << ", self-score";
      }
    }
  }
}

// Midranks (r - 1/2) / n in doubles put the two neighbours at rank distance
// d on either side of a value at distances that differ in their last bits
// about as often as not; on the positions 2r they are equal, and both
// neighbours are always in each other's balls. The fixture is one where the
// rounded distances would give another score; the general path (which reads
// the positions) and the grid path must both give the exact one.
TEST(ReflectionMean, EqualRankDistancesAlwaysTie) {
  const std::size_t n = 10;
  std::vector<double> x(n), y(n);
  for (std::size_t i = 0; i < n; ++i) {
    x[i] = static_cast<double>(i);
    y[i] = static_cast<double>((3 * i) % n) + (i == 4 ? 0.0 : 0.5 * (i % 3 == 0));
  }
  const Geometry gx = rank_geometry(x), gy = rank_geometry(y);
  Geometry rounded_x = gx, rounded_y = gy;
  rounded_x.position = gx.value;
  rounded_y.position = gy.value;
  const double exact = oracle_reflection_score(gx, gy, false);
  ASSERT_GT(relative_difference(oracle_reflection_score(rounded_x, rounded_y, false), exact), 1e-6)
      << "the fixture no longer shows rounded distances breaking ties";
  for (bool use_rank_grids : {true, false}) {
    velqor::FastPaths paths;
    paths.rank_grids = use_rank_grids;
    EXPECT_LE(relative_difference(engine_score(x, y, VELQOR_TRANSFORM_RANK, 0, paths), exact),
              1e-13)
        << "rank grids " << use_rank_grids;
  }
}

// Ties get average ranks r, written as 2r - 1 - n: whole numbers, which a
// reversal negates.
TEST(ReflectionMean, TiesTakeAverageRanksInTheExactGeometry) {
  const struct {
    const char* what;
    std::vector<double> values, expected;
    bool tie_free;
  } cases[] = {
      {"signed zeros and a triple", {3, 1, 3, 2, 3, -0.0, 0.0}, {4, -2, 4, 0, 4, -5, -5}, false},
      {"no ties", {0.3, -2, 7}, {0, -2, 2}, true},
      {"all tied", {5, 5, 5, 5}, {0, 0, 0, 0}, false},
      {"one value", {8}, {0}, true},
  };
  for (const auto& c : cases) {
    std::vector<double> values = c.values;
    std::vector<int32_t> order(values.size());
    EXPECT_EQ(velqor::rank_transform(values.data(), values.size(), order.data()), c.tie_free)
        << c.what;
    EXPECT_EQ(values, c.expected) << c.what;
    std::vector<double> reversed = negated(c.values);
    velqor::rank_transform(reversed.data(), reversed.size(), order.data());
    EXPECT_EQ(reversed, negated(c.expected)) << c.what << ", reversed";
  }
}

TEST(ReflectionMean, UnitAnglesEdgeCases) {
  const double kMax = std::numeric_limits<double>::max();
  const struct {
    const char* what;
    std::vector<double> sorted, positions, angles;
  } cases[] = {
      {"constant", {2.5, 2.5, 2.5}, {2.5, 2.5, 2.5}, {0, 0, 0}},
      {"on a lattice of step 2", {-1, -1, 1, 3}, {-1, -1, 0, 1}, {-0.5, -0.5, 0, 0.5}},
      {"prices in tenths",
       {9.2, 10.1, 14.4, 15.3},
       {-30.5, -21.5, 21.5, 30.5},
       {-0.5, -21.5 / 61, 21.5 / 61, 0.5}},
      {"off any lattice",
       {0, 1, std::sqrt(2.0)},
       {0, 1, std::sqrt(2.0)},
       {-0.5, 1 / std::sqrt(2.0) - 0.5, 0.5}},
      {"range overflows",
       {-kMax, -kMax / 2, 0, kMax},
       {-kMax / 2, -kMax / 4, 0, kMax / 2},
       {-0.5, -0.25, 0, 0.5}},
      {"largest magnitudes, one sign", {kMax / 2, kMax}, {-0.5, 0.5}, {-0.5, 0.5}},
      {"denormals", {0, 5e-324, 1e-323}, {-1, 0, 1}, {-0.5, 0, 0.5}},
  };
  for (const auto& c : cases) {
    std::vector<double> positions = c.sorted, angles(c.sorted.size());
    velqor::place_unit_values(positions.data(), angles.data(), positions.size());
    EXPECT_EQ(positions, c.positions) << c.what;
    // The centre of a range near the largest double is rounded.
    for (std::size_t p = 0; p < angles.size(); ++p) {
      EXPECT_NEAR(angles[p], c.angles[p], 1e-15) << c.what << ", value " << p;
    }
    // Reversed (negated and sorted again), every angle is negated exactly.
    std::vector<double> reversed(c.sorted.rbegin(), c.sorted.rend()), reversed_angles(angles);
    reversed = negated(reversed);
    velqor::place_unit_values(reversed.data(), reversed_angles.data(), reversed.size());
    for (std::size_t p = 0; p < angles.size(); ++p) {
      EXPECT_EQ(reversed_angles[p], -angles[angles.size() - 1 - p]) << c.what << ", value " << p;
    }
  }
  // End to end, a range that overflows scores as the same data scaled down
  // by a power of two, bit for bit, and finite.
  Problem wide{8, 1, {-kMax, kMax, 0, -kMax / 2, kMax, 0, -kMax, 0}, random_vector(8, 8, 0, 3)};
  Problem scaled = wide;
  for (double& v : scaled.x) v = std::ldexp(v, -1000);
  for (int normalize = 0; normalize <= 1; ++normalize) {
    const ExtScores run = ext_scores(wide, VELQOR_TRANSFORM_UNIT, normalize);
    ASSERT_EQ(run.status, STATUS_OK);
    EXPECT_TRUE(std::isfinite(run.scores[0]));
    EXPECT_EQ(run.scores, ext_scores(scaled, VELQOR_TRANSFORM_UNIT, normalize).scores);
  }
}

// Reversing x, y or both (negating the raw values) leaves every score as it
// was, normalized or not, with and without ties.
TEST(ReflectionMean, ReversingEitherVariableChangesNoScore) {
  const Problem p = make_problem(57, 12, 21);
  Problem x_reversed = p, y_reversed = p, both_reversed = p;
  x_reversed.x = negated(p.x);
  y_reversed.y = negated(p.y);
  both_reversed.x = negated(p.x);
  both_reversed.y = negated(p.y);
  for (const Transform& transform : kTransforms) {
    for (int normalize = 0; normalize <= 1; ++normalize) {
      const ExtScores expected = ext_scores(p, transform.code, normalize);
      ASSERT_EQ(expected.status, STATUS_OK);
      for (const Problem* reversed : {&x_reversed, &y_reversed, &both_reversed}) {
        const ExtScores run = ext_scores(*reversed, transform.code, normalize);
        ASSERT_EQ(run.status, STATUS_OK);
        for (int c = 0; c < p.n_pred; ++c) {
          EXPECT_LE(relative_difference(run.scores[c], expected.scores[c]), 1e-12)
              << transform.name << ", normalize " << normalize << ", column " << c;
        }
      }
    }
  }
}

// The normalized score of y against y, and against y reversed, is 1; under
// "rank" so is that of any strictly decreasing function of y.
TEST(ReflectionMean, ResponseAgainstItselfAndItsReversalScoresOne) {
  for (int y_levels : {0, 7}) {
    const auto y = random_vector(83, 30 + y_levels, 0.5, 4.0, y_levels);
    Problem p{83, 0, {}, y};
    const auto add_column = [&p](const std::vector<double>& column) {
      p.x.insert(p.x.end(), column.begin(), column.end());
      ++p.n_pred;
    };
    add_column(y);
    add_column(negated(y));
    std::vector<double> reciprocal(y.size());
    for (std::size_t i = 0; i < y.size(); ++i) reciprocal[i] = 1 / y[i];
    add_column(reciprocal);
    for (const Transform& transform : kTransforms) {
      const ExtScores run = ext_scores(p, transform.code, 1);
      ASSERT_EQ(run.status, STATUS_OK);
      const int checked = transform.code == VELQOR_TRANSFORM_RANK ? 3 : 2;
      for (int c = 0; c < checked; ++c) {
        EXPECT_NEAR(run.scores[c], 1.0, 1e-13)
            << transform.name << ", y levels " << y_levels << ", column " << c;
      }
    }
  }
}

// kappa under the reflection mean is at least 0.16 (see score_engine.cpp),
// so taking its absolute value changes nothing, bit for bit, even where
// values crowd at the ends of the range.
TEST(ReflectionMean, AbsoluteKappaChangesNoScore) {
  Problem p = make_problem(41, 9, 31);
  for (int i = 0; i < p.n_obs; ++i) {
    p.x[1 * 41 + i] = i % 2;                   // two values
    p.x[2 * 41 + i] = i < 38 ? 0.0 : 1.0;      // nearly constant
    p.x[4 * 41 + i] = i % 2 ? 1e6 : -1e6 + i;  // a gap in the middle
    p.x[5 * 41 + i] = -p.y[i];
  }
  for (const Transform& transform : kTransforms) {
    for (int normalize = 0; normalize <= 1; ++normalize) {
      const ExtScores plain = ext_scores(p, transform.code, normalize, 0);
      const ExtScores absolute = ext_scores(p, transform.code, normalize, 1);
      ASSERT_EQ(plain.status, STATUS_OK);
      EXPECT_EQ(std::memcmp(plain.scores.data(), absolute.scores.data(),
                            plain.scores.size() * sizeof(double)),
                0)
          << transform.name << ", normalize " << normalize;
    }
  }
}
