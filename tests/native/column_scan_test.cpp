/*
 * Checks the column scans on small hand-worked vectors that mix finite values with NaN and
 * infinities. Expected results are literals, so each case can be redone by hand. Row lists passed
 * in count from 0, and a null list means the first n values.
 */
#include "column_scan.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// The range starts inverted at (inf, -inf), so the first finite value sets both ends. The
// positions written count from 1: the bad values at indexes 1, 3 and 5 come back as 2, 4 and 6.
TEST(ColumnScan, CountsNonFiniteValuesClearsTheirRowsAndWidensTheRange) {
  const std::vector<double> x = {2, kNaN, -3, kInf, 5, -kInf};
  std::vector<int> keep(x.size(), 1);
  double low = kInf;
  double high = -kInf;
  EXPECT_EQ(velqor_scan_column(x.data(), x.size(), keep.data(), &low, &high), 3u);
  EXPECT_EQ(keep, (std::vector<int>{1, 0, 1, 0, 1, 0}));
  EXPECT_EQ(low, -3);
  EXPECT_EQ(high, 5);
  std::vector<int> positions(3);
  EXPECT_EQ(velqor_nonfinite_positions(x.data(), x.size(), positions.data()), 3u);
  EXPECT_EQ(positions, (std::vector<int>{2, 4, 6}));
}

// The expected size matches the mean absolute value, the spread the mean absolute distance from
// the mean: 1, 2, 3, 6 give 3 and (2 + 1 + 0 + 3) / 4 = 1.5. In the huge case a plain sum of the
// first two values would already overflow.
TEST(ColumnScan, SpreadIsExactForConstantsAndNeverOverflows) {
  const double huge = 1.7e308;
  const struct {
    const char* name;
    std::vector<double> x;
    std::vector<int> rows;  // empty: all
    int skip_infinite;
    double size;
    double spread;
  } cases[] = {
      {"plain", {1, 2, 3, 6}, {}, 0, 3, 1.5},
      {"rows", {1, 2, 3, 6}, {3, 0}, 0, 3.5, 2.5},
      {"NaN skipped", {1, kNaN, 3}, {}, 0, 2, 1},
      {"pairwise skips Inf", {1, kInf, 3}, {}, 1, 2, 1},
      {"constant", {0.1, 0.1, 0.1}, {}, 0, 0.1, 0},
      {"huge", {huge, huge, -huge, -huge}, {}, 0, huge, huge},
      {"none", {kNaN, kInf}, {}, 1, kNaN, kNaN},
  };
  for (const auto& c : cases) {
    double size = 0;
    double spread = 0;
    const int* rows = c.rows.empty() ? nullptr : c.rows.data();
    const std::size_t n = c.rows.empty() ? c.x.size() : c.rows.size();
    velqor_column_spread(c.x.data(), rows, n, c.skip_infinite, &size, &spread);
    // NaN never equals itself, so the case with no usable value needs its own check.
    if (std::isnan(c.size)) {
      EXPECT_TRUE(std::isnan(size) && std::isnan(spread)) << c.name;
    } else {
      EXPECT_DOUBLE_EQ(size, c.size) << c.name;
      EXPECT_DOUBLE_EQ(spread, c.spread) << c.name;
    }
  }
}

// Largest is by magnitude: -7 gives 7 over the first three values, and a lone NaN gives 0.
TEST(ColumnScan, LargestTakesFiniteValuesOfTheRows) {
  const std::vector<double> x = {-7, kInf, 3, kNaN, 1e308};
  const std::vector<int> rows = {2, 1, 3};
  EXPECT_EQ(velqor_column_largest(x.data(), nullptr, x.size()), 1e308);
  EXPECT_EQ(velqor_column_largest(x.data(), nullptr, 3), 7);
  EXPECT_EQ(velqor_column_largest(x.data(), rows.data(), rows.size()), 3);
  EXPECT_EQ(velqor_column_largest(x.data() + 3, nullptr, 1), 0);
}

TEST(ColumnScan, EqualsNeedsTwoMatchesAndNoDifference) {
  const std::vector<double> y = {1, 2, kNaN, 4};
  const std::vector<int> first_two = {0, 1};
  const struct {
    std::vector<double> x;
    const int* rows;
    std::size_t n;
    int equal;
  } cases[] = {
      {{1, 2, 7, 4}, nullptr, 4, 1},          {{1, kNaN, 7, 5}, nullptr, 4, 0},
      {{1, kNaN, 7, 4}, nullptr, 4, 1},       {{1, kNaN, 7, 5}, first_two.data(), 2, 0},
      {{1, 2, 7, 5}, first_two.data(), 2, 1},
  };
  // Rows with NaN on either side are neither a match nor a difference; one match alone is not
  // enough.
  for (const auto& c : cases) {
    EXPECT_EQ(velqor_column_equals(c.x.data(), y.data(), c.rows, c.n), c.equal);
  }
}

}  // namespace
