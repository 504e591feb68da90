// The score of a table of counts against the scorer on data with that
// table, its thread-count invariance and its argument checks.
#include "table_score.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "test_options.h"
#include "velqor.h"

namespace {

// Expands a column-major table into paired observations, shuffled (order
// must not matter), and scores them with the default settings.
double scorer_score(const std::vector<int32_t>& table, int kx, int ky, std::mt19937& random) {
  // Cell (a, b) sits at a + kx * b, so in the 2 x 2 table {30, 12, 9, 25} the 12 is a = 1, b = 0
  // and adds twelve identical pairs (2.5, 0.25). Empty cells add none.
  std::vector<double> x, y;
  for (int b = 0; b < ky; ++b) {
    for (int a = 0; a < kx; ++a) {
      for (int32_t k = 0; k < table[a + kx * b]; ++k) {
        // Level values need not be ranks: only their order counts.
        x.push_back(3.5 * a - 1);
        // b * b + 0.25 rises strictly for b >= 0 (0.25, 1.25, 4.25, ...), so distinct levels stay
        // distinct and in order despite uneven gaps.
        y.push_back(b * b + 0.25);
      }
    }
  }
  // One permutation is applied to both vectors, which changes the order of the observations but
  // keeps each x with its own y.
  std::vector<std::size_t> order(x.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::shuffle(order.begin(), order.end(), random);
  std::vector<double> xs(x.size()), ys(y.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    xs[i] = x[order[i]];
    ys[i] = y[order[i]];
  }
  const velqor_options options = velqor_test::make_options(VELQOR_TRANSFORM_RANK, 1);
  double score = NAN;
  // EXPECT rather than ASSERT, because a fatal assertion can't be used in a function that returns
  // a value. If the call fails without writing, the NaN goes back to the caller and its
  // EXPECT_NEAR fails too.
  EXPECT_EQ(velqor_scores_ext_core(xs.data(), ys.data(), static_cast<int>(xs.size()), 1, &options,
                                   &score, nullptr),
            STATUS_OK);
  return score;
}

struct Margins {
  std::vector<int32_t> rows, columns;
};

// Sums the table over b into rows and over a into columns. For {30, 12, 9, 25} that gives rows
// {39, 37} and columns {42, 34}, both totalling 76.
Margins margins_of(const std::vector<int32_t>& table, int kx, int ky) {
  Margins m{std::vector<int32_t>(kx, 0), std::vector<int32_t>(ky, 0)};
  for (int b = 0; b < ky; ++b) {
    for (int a = 0; a < kx; ++a) {
      m.rows[a] += table[a + kx * b];
      m.columns[b] += table[a + kx * b];
    }
  }
  return m;
}

// The table must hold kx * ky counts, since the loops here index it without a bounds check. The
// name only labels failures.
struct TableCase {
  std::string name;
  int kx, ky;
  std::vector<int32_t> table;  // column-major
};

// Scores each table twice, once from its counts and margins and once from the observations it
// expands to, and requires the two to agree.
TEST(TableScore, EqualsTheScorerOnDataWithThatTable) {
  const std::vector<TableCase> cases = {
      {"binary x binary", 2, 2, {30, 12, 9, 25}},
      {"genotype x binary", 3, 2, {120, 100, 30, 126, 98, 26}},
      {"Likert 5 x genotype", 5, 3, {4, 9, 12, 7, 3, 8, 11, 20, 9, 6, 1, 3, 5, 2, 0}},
      {"counts x Likert 4", 6, 4, {10, 6, 3, 1, 0, 1, 8, 7, 2, 2, 1, 0,
                                   5,  5, 4, 1, 1, 1, 2, 3, 3, 2, 0, 1}},
      {"a level with one observation", 3, 2, {1, 20, 14, 0, 17, 22}},
      {"margins of ones", 3, 3, {1, 0, 0, 0, 1, 0, 0, 0, 1}},
      {"an empty cell in every row", 2, 3, {0, 5, 5, 0, 3, 3}},
  };
  std::mt19937 random(11);
  for (const TableCase& c : cases) {
    const Margins m = margins_of(c.table, c.kx, c.ky);
    double score = NAN;
    ASSERT_EQ(velqor_table_scores_core(m.rows.data(), c.kx, m.columns.data(), c.ky, c.table.data(),
                                       1, 1, &score),
              STATUS_OK)
        << c.name;
    const double expected = scorer_score(c.table, c.kx, c.ky, random);
    // The relative term scales with the score; the small absolute one keeps the bound above zero
    // when the expected score is 0.
    EXPECT_NEAR(score, expected, 1e-12 * std::fabs(expected) + 1e-15) << c.name;
  }
}

// Random tables under one pair of margins: the scorer's scores, and the
// same bits on any number of threads.
TEST(TableScore, ManyTablesMatchTheScorerOnAnyThreadCount) {
  std::mt19937 random(5);
  const int kx = 3, ky = 4;
  const std::vector<int32_t> rows = {40, 25, 8}, columns = {20, 20, 18, 15};
  const int64_t n_tables = 5000;
  std::vector<int32_t> cells;
  // Tables with these margins: observations of x shuffled against y.
  std::vector<int> y_levels;
  // Each level b appears columns[b] times, 73 entries in all, which equals the sum of the row
  // margins.
  for (int b = 0; b < ky; ++b) y_levels.insert(y_levels.end(), columns[b], b);
  for (int64_t t = 0; t < n_tables; ++t) {
    std::shuffle(y_levels.begin(), y_levels.end(), random);
    std::vector<int32_t> table(kx * ky, 0);
    std::size_t i = 0;
    for (int a = 0; a < kx; ++a) {
      // The first 40 shuffled entries go to row 0, the next 25 to row 1 and the last 8 to row 2.
      // The row sums are therefore fixed by the loop bounds and the column sums by the contents of
      // y_levels, whatever the shuffle.
      for (int32_t k = 0; k < rows[a]; ++k) ++table[a + kx * y_levels[i++]];
    }
    // Tables lie end to end, so table t takes the 12 cells from 12 * t on; the slice taken below
    // relies on this.
    cells.insert(cells.end(), table.begin(), table.end());
  }
  std::vector<double> one(n_tables), several(n_tables);
  ASSERT_EQ(velqor_table_scores_core(rows.data(), kx, columns.data(), ky, cells.data(), n_tables, 1,
                                     one.data()),
            STATUS_OK);
  ASSERT_EQ(velqor_table_scores_core(rows.data(), kx, columns.data(), ky, cells.data(), n_tables, 4,
                                     several.data()),
            STATUS_OK);
  // Exact equality with no tolerance; a NaN in either vector would fail it as well.
  EXPECT_EQ(one, several);
  // Checks a sample of 11 tables, t = 0, 499, ..., 4990, against the slower route through expanded
  // observations.
  for (int64_t t = 0; t < n_tables; t += 499) {
    const std::vector<int32_t> table(cells.begin() + t * kx * ky,
                                     cells.begin() + (t + 1) * kx * ky);
    const double expected = scorer_score(table, kx, ky, random);
    EXPECT_NEAR(one[t], expected, 1e-12 * std::fabs(expected) + 1e-15) << "table " << t;
  }
}

TEST(TableScore, RefusesBadArgumentsWritingNothing) {
  const std::vector<int32_t> rows = {3, 2}, columns = {4, 1};
  const std::vector<int32_t> good = {2, 2, 1, 0};
  // Row sums are 3 and 2 as required, but the column sums are 3 and 2 instead of 4 and 1.
  const std::vector<int32_t> wrong_margins = {2, 1, 1, 1};
  // Both margins still match (4 - 1 = 3, 0 + 2 = 2; 4 + 0 = 4, -1 + 2 = 1), so only the sign of a
  // cell can give this table away.
  const std::vector<int32_t> negative = {4, 0, -1, 2};
  // Totals 5 like the rows, so the totals agree and the empty level is what is wrong with it.
  const std::vector<int32_t> zero_margin = {0, 5};
  // A sentinel shared by all the calls through the lambda's reference capture; a write by any of
  // them would show in the checks for 7.
  double score = 7;
  const auto call = [&](const int32_t* r, int kx, const int32_t* c, int ky, const int32_t* cells,
                        int64_t count, int threads) {
    return velqor_table_scores_core(r, kx, c, ky, cells, count, threads, &score);
  };
  EXPECT_EQ(call(nullptr, 2, columns.data(), 2, good.data(), 1, 1), STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(call(rows.data(), 1, columns.data(), 2, good.data(), 1, 1), STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(call(rows.data(), 2, zero_margin.data(), 2, good.data(), 1, 1),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(call(rows.data(), 2, columns.data(), 2, good.data(), -1, 1), STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(call(rows.data(), 2, columns.data(), 2, good.data(), 1, 0), STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(call(rows.data(), 2, columns.data(), 2, wrong_margins.data(), 1, 1),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(call(rows.data(), 2, columns.data(), 2, negative.data(), 1, 1),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(score, 7);
  // Margins whose totals differ.
  const std::vector<int32_t> other_columns = {4, 2};
  EXPECT_EQ(call(rows.data(), 2, other_columns.data(), 2, good.data(), 1, 1),
            STATUS_INVALID_ARGUMENT);
  // Zero tables is a valid request, unlike -1: it succeeds and leaves the score untouched.
  EXPECT_EQ(call(rows.data(), 2, columns.data(), 2, good.data(), 0, 1), STATUS_OK);
  EXPECT_EQ(score, 7);
}

}  // namespace
