// The level paths (columns or responses with few distinct values) and the
// level self-score against the general paths and the O(n^3) definition, and
// the self-score cache: the same bits wherever and in whatever order a tie
// pattern is met.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <random>
#include <string>
#include <vector>

#include "few_levels.h"
#include "oracle.h"
#include "score_engine.h"
#include "test_options.h"
#include "transform.h"
#include "velqor.h"

using velqor_test::Geometry;
using velqor_test::relative_difference;

namespace {

constexpr double kScoreFloor = 1e-6;

// Kinds of vectors, each drawn from its own seed.
enum class Kind {
  kContinuous,
  kBinaryBalanced,
  kBinaryRare,    // about 5% ones
  kGenotype,      // allele frequency 0.3
  kGenotypeRare,  // allele frequency 0.05: few or no 2s
  kLikert3,
  kLikert5,
  kLikert10,
  kPoisson3,
  kPoissonHalf,
  kFewTiedPairs,   // continuous, three values doubled: many levels
  kHugeTie,        // 85% zeros, the rest from five values
  kHugeTieSpread,  // 85% zeros, the rest continuous: many levels
  kSixteen,        // exactly kMaxLevels levels
  kSeventeen,      // one level too many
  kConstant
};

struct KindName {
  Kind kind;
  const char* name;
};
const KindName kKinds[] = {{Kind::kContinuous, "continuous"},
                           {Kind::kBinaryBalanced, "binary"},
                           {Kind::kBinaryRare, "binary rare"},
                           {Kind::kGenotype, "genotype"},
                           {Kind::kGenotypeRare, "genotype rare"},
                           {Kind::kLikert3, "Likert 3"},
                           {Kind::kLikert5, "Likert 5"},
                           {Kind::kLikert10, "Likert 10"},
                           {Kind::kPoisson3, "Poisson 3"},
                           {Kind::kPoissonHalf, "Poisson 0.5"},
                           {Kind::kFewTiedPairs, "few tied pairs"},
                           {Kind::kHugeTie, "huge tie, few levels"},
                           {Kind::kHugeTieSpread, "huge tie, spread"},
                           {Kind::kSixteen, "16 levels"},
                           {Kind::kSeventeen, "17 levels"},
                           {Kind::kConstant, "constant"}};

std::vector<double> draw(Kind kind, std::size_t n, uint64_t seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    const double u = uniform(engine);
    switch (kind) {
      case Kind::kContinuous:
        v[i] = 4.0 * u - 1.0;
        break;
      case Kind::kBinaryBalanced:
        v[i] = u < 0.5;
        break;
      case Kind::kBinaryRare:
        v[i] = u < 0.05;
        break;
      case Kind::kGenotype:
        v[i] = u < 0.49 ? 0 : u < 0.91 ? 1 : 2;
        break;
      case Kind::kGenotypeRare:
        v[i] = u < 0.9025 ? 0 : u < 0.9975 ? 1 : 2;
        break;
      case Kind::kLikert3:
        v[i] = std::floor(3 * u) + 1;
        break;
      case Kind::kLikert5:
        v[i] = std::floor(5 * u * u) + 1;
        break;
      case Kind::kLikert10:
        v[i] = std::floor(10 * u) + 1;
        break;
      case Kind::kPoisson3:
        v[i] = std::poisson_distribution<int>(3.0)(engine);
        break;
      case Kind::kPoissonHalf:
        v[i] = std::poisson_distribution<int>(0.5)(engine);
        break;
      case Kind::kFewTiedPairs:
        v[i] = i < 6 ? static_cast<double>(i / 2) : 3.0 * u;
        break;
      case Kind::kHugeTie:
        v[i] = u < 0.85 ? 0.0 : std::floor(5 * uniform(engine)) * 0.7 + 1;
        break;
      case Kind::kHugeTieSpread:
        v[i] = u < 0.85 ? 0.0 : 1.0 + u;
        break;
      case Kind::kSixteen:
        v[i] = static_cast<double>(i % 16) * 0.25;
        break;
      case Kind::kSeventeen:
        v[i] = static_cast<double>(i % 17) * 0.25;
        break;
      case Kind::kConstant:
        v[i] = 2.5;
        break;
    }
  }
  if (kind == Kind::kSixteen || kind == Kind::kSeventeen) std::shuffle(v.begin(), v.end(), engine);
  return v;
}

struct Transform {
  const char* name;
  int code;
};
const Transform kTransforms[] = {{"rank", VELQOR_TRANSFORM_RANK},
                                 {"unit", VELQOR_TRANSFORM_UNIT},
                                 {"none", VELQOR_TRANSFORM_NONE}};

std::vector<double> transformed(std::vector<double> values, int transform) {
  std::vector<int32_t> order(values.size());
  velqor::apply_transform(values.data(), values.size(), transform, order.data());
  return values;
}

// The definition's score of the raw vectors under `transform`.
double oracle(const std::vector<double>& x, const std::vector<double>& y, int transform,
              bool absolute_kappa) {
  if (transform == VELQOR_TRANSFORM_NONE) return velqor_test::oracle_score(x, y, absolute_kappa);
  const auto geometry =
      transform == VELQOR_TRANSFORM_RANK ? velqor_test::rank_geometry : velqor_test::unit_geometry;
  return velqor_test::oracle_reflection_score(geometry(x), geometry(y), absolute_kappa);
}

velqor::FastPaths general_paths() {
  velqor::FastPaths paths;
  paths.few_levels = false;
  paths.level_self_score = false;
  return paths;
}

// Cross score and self-score of x (transformed) in an engine with `paths`.
struct EngineScores {
  double cross, self;
};
EngineScores engine_scores(const std::vector<double>& x, const std::vector<double>& y,
                           int transform, int absolute_kappa, velqor::FastPaths paths) {
  velqor::ScoreEngine engine(static_cast<int>(x.size()), transform, paths);
  EXPECT_TRUE(engine.ok());
  EXPECT_EQ(engine.prepare_response(y.data()), STATUS_OK);
  EngineScores scores{-1, -1};
  EXPECT_EQ(engine.cross_score(x.data(), y.data(), absolute_kappa, &scores.cross), STATUS_OK);
  scores.self = engine.self_score_of_last_x(absolute_kappa);
  return scores;
}

}  // namespace

// Every kind of column against every kind of response that matters (the
// level path walks y when x has the fewer levels, x when y has), under each
// transform and both absolute_kappa settings: the level paths (with and
// without their trees over ranks) agree with the general paths and with the
// definition, cross score and self-score alike.
TEST(LevelPaths, AgreeWithTheGeneralPathsAndTheDefinition) {
  const Kind y_kinds[] = {Kind::kContinuous, Kind::kLikert3, Kind::kBinaryBalanced,
                          Kind::kPoisson3};
  const std::size_t sizes[] = {2, 5, 61};
  uint64_t seed = 5000;
  for (const Transform& transform : kTransforms) {
    for (std::size_t n : sizes) {
      for (Kind y_kind : y_kinds) {
        const auto raw_y = draw(y_kind, n, seed++);
        const auto y = transformed(raw_y, transform.code);
        for (const KindName& x_kind : kKinds) {
          auto raw_x = draw(x_kind.kind, n, seed++);
          // Some dependence, so that the scores are not all noise.
          for (std::size_t i = 0; i < n; i += 3) raw_x[i] = raw_x[(i + 1) % n];
          const auto x = transformed(raw_x, transform.code);
          for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
            const std::string what = std::string(transform.name) + ", n = " + std::to_string(n) +
                                     ", x " + x_kind.name + ", y kind " +
                                     std::to_string(static_cast<int>(y_kind)) +
                                     ", absolute_kappa " + std::to_string(absolute_kappa);
            const auto fast =
                engine_scores(x, y, transform.code, absolute_kappa, velqor::FastPaths());
            const auto general =
                engine_scores(x, y, transform.code, absolute_kappa, general_paths());
            EXPECT_LE(relative_difference(fast.cross, general.cross, kScoreFloor), 1e-12) << what;
            EXPECT_LE(relative_difference(fast.self, general.self, kScoreFloor), 1e-12) << what;
            // The bins in memory instead of the trees over ranks (many levels).
            velqor::FastPaths bins = velqor::FastPaths();
            bins.level_trees = false;
            const auto binned = engine_scores(x, y, transform.code, absolute_kappa, bins);
            EXPECT_LE(relative_difference(binned.cross, general.cross, kScoreFloor), 1e-12)
                << what << ", level trees off";
            const double expected = oracle(raw_x, raw_y, transform.code, absolute_kappa);
            EXPECT_LE(relative_difference(fast.cross, expected, kScoreFloor), 1e-12) << what;
            const double expected_self = oracle(raw_x, raw_x, transform.code, absolute_kappa);
            EXPECT_LE(relative_difference(fast.self, expected_self, kScoreFloor), 1e-12) << what;
          }
        }
      }
    }
  }
}

// Which variable is walked must not matter: x against y equals y against x
// when either or both have few levels (the score is symmetric).
TEST(LevelPaths, SwappingXAndYGivesTheSameScore) {
  const Kind kinds[] = {Kind::kGenotype, Kind::kBinaryRare, Kind::kLikert10, Kind::kContinuous};
  uint64_t seed = 7000;
  for (Kind a : kinds) {
    for (Kind b : kinds) {
      const auto x = transformed(draw(a, 200, seed++), VELQOR_TRANSFORM_RANK);
      const auto y = transformed(draw(b, 200, seed++), VELQOR_TRANSFORM_RANK);
      const double xy = engine_scores(x, y, VELQOR_TRANSFORM_RANK, 0, velqor::FastPaths()).cross;
      const double yx = engine_scores(y, x, VELQOR_TRANSFORM_RANK, 0, velqor::FastPaths()).cross;
      EXPECT_LE(relative_difference(xy, yx, kScoreFloor), 1e-13)
          << static_cast<int>(a) << " " << static_cast<int>(b);
    }
  }
}

// The level tables: distance ranks shared by levels at equal distance on
// either side, ball sizes from the counts, and no table past kMaxLevels.
TEST(LevelPaths, TablesRankEqualDistancesTogether) {
  // Genotypes 0, 1, 2 with counts 3, 2, 1; around 1 both others lie at 1.
  const std::vector<double> sorted{0, 0, 0, 1, 1, 2};
  std::vector<int32_t> level(sorted.size());
  velqor::LevelTable table;
  velqor::tabulate_levels(sorted.data(), sorted.size(), level.data(), &table);
  ASSERT_EQ(table.levels, 3u);
  EXPECT_EQ(level, (std::vector<int32_t>{0, 0, 0, 1, 1, 2}));
  EXPECT_EQ(table.ranks[0], 3);
  EXPECT_EQ(table.ranks[1], 2);
  EXPECT_EQ(table.rank[1][0], 2);
  EXPECT_EQ(table.rank[1][2], 2);
  EXPECT_EQ(table.ball[1][1], 2);
  EXPECT_EQ(table.ball[1][2], 6);
  EXPECT_EQ(table.ball[2][1], 1);
  EXPECT_EQ(table.ball[2][2], 3);
  EXPECT_EQ(table.ball[2][3], 6);
  std::vector<double> many(velqor::kMaxLevels + 1);
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = static_cast<double>(i);
  std::vector<int32_t> many_level(many.size());
  velqor::tabulate_levels(many.data(), many.size(), many_level.data(), &table);
  EXPECT_EQ(table.levels, 0u);
  velqor::tabulate_levels(many.data(), velqor::kMaxLevels, many_level.data(), &table);
  EXPECT_EQ(table.levels, velqor::kMaxLevels);
}

// The self-score cache: a pattern met again, after others, in a permuted
// copy or in a fresh engine, gives the same bits; normalized runs give the
// same bits on any number of threads and match the definition.
TEST(LevelPaths, SelfScoresAreTheSameBitsWhereverTheyAreComputed) {
  const std::size_t n = 120;
  const int transforms[] = {VELQOR_TRANSFORM_RANK, VELQOR_TRANSFORM_NONE};
  for (int transform : transforms) {
    const auto a = transformed(draw(Kind::kGenotype, n, 1), transform);
    const auto b = transformed(draw(Kind::kContinuous, n, 2), transform);
    auto a_permuted = a;
    std::reverse(a_permuted.begin(), a_permuted.end());
    velqor::ScoreEngine engine(static_cast<int>(n), transform);
    ASSERT_TRUE(engine.ok());
    double first = 0, between = 0, again = 0, permuted = 0, fresh = 0;
    ASSERT_EQ(engine.self_score(a.data(), 0, &first), STATUS_OK);
    ASSERT_EQ(engine.self_score(b.data(), 0, &between), STATUS_OK);
    ASSERT_EQ(engine.self_score(a.data(), 0, &again), STATUS_OK);
    ASSERT_EQ(engine.self_score(a_permuted.data(), 0, &permuted), STATUS_OK);
    velqor::ScoreEngine other(static_cast<int>(n), transform);
    ASSERT_EQ(other.self_score(a_permuted.data(), 0, &fresh), STATUS_OK);
    EXPECT_EQ(first, again);
    EXPECT_EQ(first, permuted);
    EXPECT_EQ(first, fresh);
    EXPECT_NE(first, between);
  }

  // A screen of tied columns, permuted copies among them, normalized.
  const int n_obs = 90, n_pred = 24;
  std::vector<double> x;
  const Kind column_kinds[] = {Kind::kGenotype, Kind::kBinaryRare, Kind::kLikert5,
                               Kind::kPoisson3, Kind::kContinuous, Kind::kHugeTie};
  for (int c = 0; c < n_pred; ++c) {
    auto column = draw(column_kinds[c % 6], n_obs, 100 + static_cast<uint64_t>(c % 12));
    if (c >= 12) std::reverse(column.begin(), column.end());
    x.insert(x.end(), column.begin(), column.end());
  }
  const auto y = draw(Kind::kContinuous, n_obs, 99);
  for (int transform : transforms) {
    for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
      std::vector<double> one(n_pred), four(n_pred);
      auto options = velqor_test::make_options(transform, 1, 1, absolute_kappa);
      ASSERT_EQ(
          velqor_scores_ext_core(x.data(), y.data(), n_obs, n_pred, &options, one.data(), nullptr),
          STATUS_OK);
      options.threads = 4;
      ASSERT_EQ(
          velqor_scores_ext_core(x.data(), y.data(), n_obs, n_pred, &options, four.data(), nullptr),
          STATUS_OK);
      EXPECT_EQ(one, four);
      for (int c = 0; c < n_pred; c += 5) {
        const std::vector<double> column(x.begin() + c * n_obs, x.begin() + (c + 1) * n_obs);
        const double self = oracle(column, column, transform, absolute_kappa);
        const double expected = oracle(column, y, transform, absolute_kappa) /
                                std::sqrt(self * oracle(y, y, transform, absolute_kappa));
        EXPECT_LE(relative_difference(one[c], expected, kScoreFloor), 1e-12)
            << "column " << c << ", transform " << transform;
      }
    }
  }
}
