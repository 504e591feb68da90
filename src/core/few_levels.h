// Vectors with few distinct values (binary, genotypes, ratings, small
// counts): around an anchor their distances take at most as many values as
// the vector has levels, and which one depends only on the two levels.
#ifndef VELQOR_CORE_FEW_LEVELS_H
#define VELQOR_CORE_FEW_LEVELS_H

#include <cstddef>
#include <cstdint>

namespace velqor {

// Vectors with at most this many distinct values take the level paths.
constexpr std::size_t kMaxLevels = 16;

// The distance ranks between the levels of one vector.
struct LevelTable {
  std::size_t levels = 0;  // distinct values; 0 when there are more than kMaxLevels
  // ranks[a]: distinct distances from level a to the levels (rank 1 is 0).
  int32_t ranks[kMaxLevels];
  // rank[a][b]: dense rank, 1-based, of the distance between levels a and b
  // among the distances from level a.
  int32_t rank[kMaxLevels][kMaxLevels];
  // ball[a][r]: observations whose distance from level a has rank <= r.
  int32_t ball[kMaxLevels][kMaxLevels + 1];
};

// Tabulates the levels of n ascending values and writes each position's
// level (0-based, ascending) to level[p]. With more than kMaxLevels
// distinct values it sets table->levels to 0 and leaves level unspecified.
void tabulate_levels(const double* sorted, std::size_t n, int32_t* level, LevelTable* table);

}  // namespace velqor

#endif  // VELQOR_CORE_FEW_LEVELS_H
