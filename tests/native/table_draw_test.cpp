// Random tables of fixed margins: margins kept, the exact (multivariate)
// hypergeometric law, streams of their own; and the sequential tests of
// pattern pairs against the same rule applied by hand.
#include "table_draw.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "table_score.h"
#include "velqor.h"

namespace {

// Returns count tables end to end, each of rows × columns cells stored column by column: cell (a,
// b) of a table is at a + rows.size() * b. A bad status is reported but doesn't end the calling
// test.
std::vector<int32_t> draw(const std::vector<int32_t>& rows, const std::vector<int32_t>& columns,
                          uint64_t seed, int64_t count) {
  std::vector<int32_t> cells(rows.size() * columns.size() * static_cast<std::size_t>(count));
  EXPECT_EQ(velqor_draw_tables_core(rows.data(), static_cast<int>(rows.size()), columns.data(),
                                    static_cast<int>(columns.size()), seed, count, cells.data()),
            STATUS_OK);
  return cells;
}

// Log of the binomial coefficient, from lgamma(n + 1) = log(n!). Working in logs keeps the
// factorials from overflowing; callers must keep 0 <= k <= n.
double log_choose(int n, int k) {
  return std::lgamma(n + 1.0) - std::lgamma(k + 1.0) - std::lgamma(n - k + 1.0);
}

// Every cell count seen against its exact probability: within 5 standard
// errors of 1e5 draws, and no table outside the support.
void expect_law(const std::map<std::vector<int32_t>, double>& law, const std::vector<int32_t>& rows,
                const std::vector<int32_t>& columns) {
  // The seed passed below is fixed, so the sample, and with it the outcome, is the same on each
  // run.
  const int64_t draws = 100000;
  const std::vector<int32_t> cells = draw(rows, columns, 2024, draws);
  const std::size_t size = rows.size() * columns.size();
  std::map<std::vector<int32_t>, int64_t> seen;
  for (int64_t t = 0; t < draws; ++t) {
    const auto* table = cells.data() + static_cast<std::size_t>(t) * size;
    ++seen[std::vector<int32_t>(table, table + size)];
  }
  double total = 0;
  for (const auto& [table, probability] : law) {
    total += probability;
    const double expected = probability * draws;
    const double count = seen.count(table) ? static_cast<double>(seen.at(table)) : 0.0;
    // For the 2 by 2 table with k = 0 the probability is 6/792, so about 757.6 draws are expected
    // with a standard error of 27.4, and the count may be off by about 138. The added 1 keeps the
    // bound from shrinking to nothing for very rare tables.
    EXPECT_LE(std::fabs(count - expected), 5 * std::sqrt(expected * (1 - probability)) + 1)
        << "table starting " << table[0];
    // Removing each table the law knows leaves only impossible ones for the last check.
    seen.erase(table);
  }
  // Tests the law handed in, not the draws: a table forgotten by the caller would show up here as
  // a total below 1.
  EXPECT_NEAR(total, 1.0, 1e-12);
  EXPECT_TRUE(seen.empty()) << "tables outside the support";
}

TEST(TableDraw, TwoByTwoIsHypergeometric) {
  // Rows 5 and 7, columns 6 and 6: the first cell is hypergeometric.
  const std::vector<int32_t> rows = {5, 7}, columns = {6, 6};
  std::map<std::vector<int32_t>, double> law;
  for (int k = 0; k <= 5; ++k) {
    // Cells go column by column: k and 6 - k make up the first column, 5 - k and 1 + k the second,
    // so the rows sum to 5 and 7. For k = 2 the table is {2, 4, 3, 3} with probability 15 * 20 /
    // 792, about 0.379.
    law[{k, 6 - k, 5 - k, 1 + k}] =
        std::exp(log_choose(6, k) + log_choose(6, 5 - k) - log_choose(12, 5));
  }
  expect_law(law, rows, columns);
}

TEST(TableDraw, ThreeByTwoIsMultivariateHypergeometric) {
  // Column 1 takes 5 of the 12 observations, spread over rows of 3, 4, 5.
  const std::vector<int32_t> rows = {3, 4, 5}, columns = {5, 7};
  std::map<std::vector<int32_t>, double> law;
  for (int a = 0; a <= 3; ++a) {
    for (int b = 0; b <= 4; ++b) {
      const int c = 5 - a - b;
      // The first column's total fixes c once a and b are chosen. With a = 3 and b = 4 it would be
      // -2, which is no table.
      if (c < 0 || c > 5) continue;
      law[{a, b, c, 3 - a, 4 - b, 5 - c}] =
          std::exp(log_choose(3, a) + log_choose(4, b) + log_choose(5, c) - log_choose(12, 5));
    }
  }
  expect_law(law, rows, columns);
}

TEST(TableDraw, MarginsAreAlwaysKept) {
  std::mt19937 random(7);
  for (int round = 0; round < 200; ++round) {
    // One to six levels each way, so tables with a single row or column, where the margins leave
    // no freedom, occur as well.
    const int kx = 1 + static_cast<int>(random() % 6), ky = 1 + static_cast<int>(random() % 6);
    std::vector<int32_t> rows(kx), columns(ky, 0);
    int32_t total = 0;
    // Assigns the row count and adds it to the total in one expression. Counts run from 0 to 39,
    // so empty rows are covered too.
    for (int32_t& count : rows) total += count = static_cast<int32_t>(random() % 40);
    // Columns: the same total, split at random (zeros allowed).
    for (int32_t k = 0; k < total; ++k) ++columns[random() % ky];
    const std::vector<int32_t> cells = draw(rows, columns, round, 50);
    for (int t = 0; t < 50; ++t) {
      const int32_t* table = cells.data() + static_cast<std::size_t>(t) * kx * ky;
      for (int a = 0; a < kx; ++a) {
        int32_t sum = 0;
        for (int b = 0; b < ky; ++b) {
          // ASSERT, not EXPECT, ends the test at the first bad cell instead of repeating the
          // failure over thousands of tables.
          ASSERT_GE(table[a + kx * b], 0);
          sum += table[a + kx * b];
        }
        ASSERT_EQ(sum, rows[a]);
      }
      for (int b = 0; b < ky; ++b) {
        int32_t sum = 0;
        for (int a = 0; a < kx; ++a) sum += table[a + kx * b];
        ASSERT_EQ(sum, columns[b]);
      }
    }
  }
}

TEST(TableDraw, StreamsDependOnSeedAndKeyAlone) {
  const std::vector<int32_t> rows = {40, 35, 25}, columns = {50, 50};
  const std::vector<int32_t> long_run = draw(rows, columns, 11, 300);
  const std::vector<int32_t> short_run = draw(rows, columns, 11, 100);
  // The first 100 tables don't depend on how many are asked for. expect_rule relies on this when
  // it draws the full number of tables to check runs that may have stopped early.
  EXPECT_TRUE(std::equal(short_run.begin(), short_run.end(), long_run.begin()));
  EXPECT_NE(draw(rows, columns, 12, 100), short_run);
  const std::string key = "count table 100 a b";
  const uint64_t seed = velqor_table_seed(5, key.data(), key.size());
  EXPECT_EQ(seed, velqor_table_seed(5, key.data(), key.size()));
  EXPECT_NE(seed, velqor_table_seed(6, key.data(), key.size()));
  // Leaving off the last byte must change the seed: the key is taken by its length, not up to a
  // terminating zero.
  EXPECT_NE(seed, velqor_table_seed(5, key.data(), key.size() - 1));
  // Bad arguments.
  int32_t cells[6];
  // Sums to 99 against the rows' 100.
  const int32_t bad_columns[] = {50, 49};
  EXPECT_EQ(velqor_draw_tables_core(rows.data(), 3, bad_columns, 2, 1, 1, cells),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(velqor_draw_tables_core(rows.data(), 3, columns.data(), 2, 1, 1, nullptr),
            STATUS_INVALID_ARGUMENT);
  EXPECT_EQ(velqor_draw_tables_core(rows.data(), 0, columns.data(), 2, 1, 1, cells),
            STATUS_INVALID_ARGUMENT);
}

// Pattern pairs of a few shapes, with observed scores from null to far in
// the tail.
struct Pairs {
  // levels holds two entries per pair, rows then columns. margins holds the row counts and then
  // the column counts of each pair with no offsets stored, so a reader has to walk it by adding up
  // the levels.
  std::vector<int32_t> levels, margins;
  std::vector<uint64_t> seeds;
  // One entry more than there are pairs: pair p owns the observed scores from first_column[p] up
  // to, but not including, first_column[p + 1]. The leading 0 makes this hold for the first pair.
  std::vector<int64_t> first_column = {0};
  std::vector<double> observed;

  // Appends one pair to all the arrays together, which keeps them in step. After the four pairs of
  // example_pairs, first_column is {0, 4, 6, 8, 10}.
  void add(const std::vector<int32_t>& rows, const std::vector<int32_t>& columns, uint64_t seed,
           const std::vector<double>& scores) {
    levels.push_back(static_cast<int32_t>(rows.size()));
    levels.push_back(static_cast<int32_t>(columns.size()));
    margins.insert(margins.end(), rows.begin(), rows.end());
    margins.insert(margins.end(), columns.begin(), columns.end());
    seeds.push_back(seed);
    observed.insert(observed.end(), scores.begin(), scores.end());
    first_column.push_back(static_cast<int64_t>(observed.size()));
  }
  // Only borrows the vectors' storage: the Pairs must outlive the view, and a later add may
  // reallocate and leave it dangling. The values are given by position, so they have to follow the
  // field order of velqor_table_pairs.
  velqor_table_pairs view() const {
    return {static_cast<int64_t>(seeds.size()),
            levels.data(),
            margins.data(),
            seeds.data(),
            first_column.data(),
            observed.data()};
  }
};

// p_values and used have one entry per observed score, in the order of Pairs::observed; scores has
// a block of keep entries per pair.
struct Results {
  std::vector<double> p_values;
  std::vector<int32_t> used;
  std::vector<double> scores;
};

// With keep at 0 no table scores are asked for and a null pointer is passed instead of a buffer.
Results run(const Pairs& pairs, const velqor_table_rule& rule, int threads, int64_t keep = 0) {
  Results results{std::vector<double>(pairs.observed.size()),
                  std::vector<int32_t>(pairs.observed.size()),
                  std::vector<double>(static_cast<std::size_t>(keep) * pairs.seeds.size())};
  const velqor_table_pairs view = pairs.view();
  // Starts at 1 so that the check for 0 below proves the call wrote it.
  int stopped = 1;
  EXPECT_EQ(velqor_table_tests_core(&view, &rule, threads, nullptr, nullptr, 50,
                                    results.p_values.data(), results.used.data(),
                                    keep > 0 ? results.scores.data() : nullptr, keep, &stopped),
            STATUS_OK);
  EXPECT_EQ(stopped, 0);
  return results;
}

const velqor_table_rule kRule = {20000, 10, 1e-9, 1e-300};

// Tests refer to these scores by their overall position: 0 is the first pair's 0.0, 5 the second
// pair's 0.01, 7 the third pair's 10.0. Reordering or inserting scores means changing those
// indexes.
Pairs example_pairs() {
  Pairs pairs;
  pairs.add({250, 250}, {300, 150, 50}, 1, {0.0, 0.003, 0.02, 0.5});
  pairs.add({60, 40}, {10, 20, 30, 25, 15}, 2, {0.001, 0.01});
  pairs.add({90, 10}, {70, 30}, 3, {0.0005, 10.0});
  pairs.add({3, 4, 5}, {5, 7}, 4, {0.2, 1.0});
  return pairs;
}

// The rule by hand: draw each pair's tables, score them, count hits.
void expect_rule(const velqor_table_rule& kRule, int threads) {
  // In this function kRule is the parameter, which hides the constant of the same name, so the
  // longer rule is really applied when it is passed in.
  const Pairs pairs = example_pairs();
  const Results results = run(pairs, kRule, threads, kRule.max_tables);
  // Position in margins of the current pair's first row count; it moves on by kx + ky per pair.
  std::size_t at = 0;
  for (std::size_t p = 0; p < pairs.seeds.size(); ++p) {
    const int kx = pairs.levels[2 * p], ky = pairs.levels[2 * p + 1];
    const std::vector<int32_t> rows(pairs.margins.begin() + at, pairs.margins.begin() + at + kx);
    const std::vector<int32_t> columns(pairs.margins.begin() + at + kx,
                                       pairs.margins.begin() + at + kx + ky);
    at += kx + ky;
    const std::vector<int32_t> cells = draw(rows, columns, pairs.seeds[p], kRule.max_tables);
    std::vector<double> scores(static_cast<std::size_t>(kRule.max_tables));
    ASSERT_EQ(velqor_table_scores_core(rows.data(), kx, columns.data(), ky, cells.data(),
                                       kRule.max_tables, 1, scores.data()),
              STATUS_OK);
    int32_t most = 0;
    for (int64_t i = pairs.first_column[p]; i < pairs.first_column[p + 1]; ++i) {
      const double observed = pairs.observed[i];
      // Set slightly below the observed score so that a table with the same score counts as a hit
      // despite rounding. For 0.5 and a relative part of 1e-9 it is 0.5 - 5e-10; for 0 only the
      // floor is left, giving -1e-300.
      const double threshold =
          observed - (kRule.tie_relative * std::fabs(observed) + kRule.tie_floor);
      int hits = 0;
      int64_t stop = 0;
      // stop is the 1-based number of the table that brings the last hit needed, and 0 means it
      // never came, which is why 0 can serve as the loop's condition.
      for (int64_t t = 0; t < kRule.max_tables && stop == 0; ++t) {
        if (scores[t] >= threshold && ++hits == kRule.hits) stop = t + 1;
      }
      // If the tenth hit falls on table 40, p is 10 / 40 = 0.25. With no hit in 20000 tables it is
      // 1 / 20001, so p is never 0. The literal 10.0 stands for the hits of the rule, so a rule
      // with another number of hits needs it changed.
      const double expected = stop > 0 ? 10.0 / stop : (1.0 + hits) / (1.0 + kRule.max_tables);
      EXPECT_EQ(results.p_values[i], expected)
          << "pair " << p << " column " << i << ", " << threads << " threads";
      EXPECT_EQ(results.used[i], stop > 0 ? stop : kRule.max_tables);
      // The columns of a pair share its tables, so scores are compared only as far as the column
      // that ran longest; entries after that are not looked at.
      most = std::max(most, results.used[i]);
    }
    for (int32_t t = 0; t < most; ++t) {
      ASSERT_EQ(results.scores[p * kRule.max_tables + t], scores[t]);
    }
  }
  // An observed score of 0 stops at the 10th table, one far out takes all.
  EXPECT_EQ(results.used[0], 10);
  EXPECT_EQ(results.used[7], kRule.max_tables);
}

TEST(TableTests, FollowTheSequentialRuleOnTheDrawnTables) {
  expect_rule(kRule, 1);
  // Beyond 65,536 tables a pair's chunks are drawn by all threads at once.
  const velqor_table_rule long_rule = {200000, 10, 1e-9, 1e-300};
  expect_rule(long_rule, 1);
  expect_rule(long_rule, 3);
}

TEST(TableTests, BlindToThreadsAndToTheOtherPairs) {
  const Pairs pairs = example_pairs();
  const Results one = run(pairs, kRule, 1);
  // Eight threads are more than the four pairs, so the case of more threads than pairs is
  // included.
  for (int threads : {2, 3, 8}) {
    const Results many = run(pairs, kRule, threads);
    EXPECT_EQ(many.p_values, one.p_values) << threads;
    EXPECT_EQ(many.used, one.used) << threads;
  }
  // The second pair alone, and its columns one at a time.
  Pairs alone;
  alone.add({60, 40}, {10, 20, 30, 25, 15}, 2, {0.01});
  const Results by_itself = run(alone, kRule, 1);
  // The pair keeps its seed, 2, so being first here and second there must not matter. Index 5 is
  // its 0.01: four scores of the first pair and its own 0.001 come before.
  EXPECT_EQ(by_itself.p_values[0], one.p_values[5]);
  EXPECT_EQ(by_itself.used[0], one.used[5]);
}

// Progress callback that counts its calls through context and asks for a stop by returning a
// nonzero value.
int stop_at_once(void* context) {
  ++*static_cast<int*>(context);
  return 1;
}

TEST(TableTests, StopAndBadArguments) {
  Pairs pairs;
  pairs.add({90, 10}, {70, 30}, 3, {10.0});  // out of reach: would take every table
  const velqor_table_rule rule = {999999, 10, 1e-9, 1e-300};
  double p_value = 0;
  int32_t used = 0;
  int asked = 0, stopped = 0;
  const velqor_table_pairs view = pairs.view();
  // A stop requested by the callback is not an error: the status stays STATUS_OK and only stopped
  // tells it apart from a finished run.
  EXPECT_EQ(velqor_table_tests_core(&view, &rule, 2, stop_at_once, &asked, 1, &p_value, &used,
                                    nullptr, 0, &stopped),
            STATUS_OK);
  EXPECT_EQ(stopped, 1);
  // A lower bound only, since the test doesn't fix how often the callback is asked before two
  // threads come to a halt.
  EXPECT_GE(asked, 1);

  const velqor_table_rule no_hits = {100, 0, 1e-9, 1e-300};
  EXPECT_EQ(velqor_table_tests_core(&view, &no_hits, 1, nullptr, nullptr, 50, &p_value, &used,
                                    nullptr, 0, &stopped),
            STATUS_INVALID_ARGUMENT);
  Pairs uneven;
  // Row counts sum to 100, column counts to 101.
  uneven.add({90, 10}, {70, 31}, 3, {0.1});
  const velqor_table_pairs uneven_view = uneven.view();
  EXPECT_EQ(velqor_table_tests_core(&uneven_view, &kRule, 1, nullptr, nullptr, 50, &p_value, &used,
                                    nullptr, 0, &stopped),
            STATUS_INVALID_ARGUMENT);
  Pairs empty_level;
  // The margins agree here, but a level without observations is refused by the tests, although
  // velqor_draw_tables_core accepts zero counts, as MarginsAreAlwaysKept shows.
  empty_level.add({100, 0}, {70, 30}, 3, {0.1});
  const velqor_table_pairs empty_view = empty_level.view();
  EXPECT_EQ(velqor_table_tests_core(&empty_view, &kRule, 1, nullptr, nullptr, 50, &p_value, &used,
                                    nullptr, 0, &stopped),
            STATUS_INVALID_ARGUMENT);
  // The pairs and the rule are valid this time, so the thread count of 0 is the reason for the
  // rejection.
  EXPECT_EQ(velqor_table_tests_core(&view, &kRule, 0, nullptr, nullptr, 50, &p_value, &used,
                                    nullptr, 0, &stopped),
            STATUS_INVALID_ARGUMENT);
}

}  // namespace
