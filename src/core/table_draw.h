/* Random tables of counts with given margins, each pattern pair on its own
 * stream of a small 64-bit generator, so that the tables a pair meets depend
 * on nothing but the run's seed and the pair's key. */
#ifndef VELQOR_CORE_TABLE_DRAW_H
#define VELQOR_CORE_TABLE_DRAW_H

#include <stddef.h>
#include <stdint.h>

#include "velqor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The seed of one pattern pair: the run's seed mixed with a 64-bit hash of
 * the pair's key (key_length bytes). */
uint64_t velqor_table_seed(uint64_t run_seed, const char* key, size_t key_length);

/* Tables of one stream come in chunks of this many, each from a generator
 * of its own seeded by the stream's seed and the chunk's index, so that
 * chunks can be drawn apart. */
#define VELQOR_TABLE_CHUNK 4096

/* Draws n_tables tables with row margins row_counts (x_levels counts) and
 * column margins column_counts (y_levels counts), each uniform over the
 * arrangements of the observations (the null of permuting one variable),
 * from the stream of `seed`, into cells_out column-major, one table after
 * the other. The k-th table does not depend on n_tables.
 * @return : STATUS_OK; STATUS_INVALID_ARGUMENT for a null pointer, a level
 *           count below 1, a margin that is negative, margins of different
 *           totals or n_tables < 0; STATUS_NO_MEMORY when scratch memory
 *           cannot be had. */
velqor_status velqor_draw_tables_core(const int32_t* row_counts, int x_levels,
                                      const int32_t* column_counts, int y_levels, uint64_t seed,
                                      int64_t n_tables, int32_t* cells_out);

#ifdef __cplusplus
}

#include <vector>

namespace velqor {

// One step of splitmix64: advances state and returns its mixed output.
uint64_t splitmix64(uint64_t& state);

// The seed of chunk `chunk` of the stream of `seed`.
uint64_t chunk_seed(uint64_t seed, int64_t chunk);

// xoshiro256** seeded through splitmix64: fast, 256 bits of state, and
// every seed gives its own stream.
class TableRandom {
 public:
  explicit TableRandom(uint64_t seed);
  uint64_t next();
  // Uniform on [0, 1) with 53 random bits.
  double uniform() { return static_cast<double>(next() >> 11) * 0x1.0p-53; }

 private:
  uint64_t state_[4];
};

// log(k!) for k = 0..n.
std::vector<double> log_factorials(int64_t n);

// Draws tables of fixed margins row by row: given the rows above, a row's
// counts are a multivariate hypergeometric draw of its total from what the
// columns have left, drawn cell by cell as univariate hypergeometrics.
class TableDrawer {
 public:
  // log_factorial covers 0..n, n the margins' total; it must outlive the
  // drawer.
  TableDrawer(const int32_t* row_counts, int x_levels, const int32_t* column_counts, int y_levels,
              const double* log_factorial);
  // One table into cells (column-major, x_levels by y_levels).
  void draw(TableRandom& random, int32_t* cells);

 private:
  // Successes among `draws` taken from `total` items of which `successes`
  // are successes, given the law's mode and its probability.
  int32_t hypergeometric(TableRandom& random, int32_t total, int32_t successes, int32_t draws,
                         int32_t mode, double p_mode) const;
  void mode_of(int32_t total, int32_t successes, int32_t draws, int32_t* mode,
               double* p_mode) const;

  std::vector<int32_t> rows_, columns_, left_;
  int x_levels_, y_levels_;
  const double* log_factorial_;
  // The first cell's law is the same for every table.
  int32_t first_mode_ = 0;
  double first_p_mode_ = 1;
};

}  // namespace velqor

#endif /* __cplusplus */

#endif /* VELQOR_CORE_TABLE_DRAW_H */
