/* The default score (transform "rank", normalized, ridge 0) of two
 * variables with few levels, from their table of counts alone.
 *
 * Under the rank transform a tied variable's distance balls and angles
 * depend only on the midranks of its levels, so the score of x against y is
 * a function of their K_x by K_y table of counts. Permuting y with x fixed
 * draws tables with fixed margins, so scoring tables drawn under those
 * margins is a permutation test of the pair at a small fraction of the cost
 * of scoring permuted columns. A plain C interface for the R binding; no
 * allocation visible to the caller, results into caller-owned memory. */
#ifndef VELQOR_CORE_TABLE_SCORE_H
#define VELQOR_CORE_TABLE_SCORE_H

#include <stddef.h>
#include <stdint.h>

#include "velqor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The most levels either variable may have. */
#define VELQOR_TABLE_MAX_LEVELS 64

/* Scores n_tables tables of counts sharing the margins row_counts (x_levels
 * counts, the levels of x in ascending order of value) and column_counts
 * (y_levels counts, those of y), each stored column-major in
 * cells[t * x_levels * y_levels ...], and writes one score per table to
 * scores_out: the normalized default score of any x and y with that table
 * (absolute_kappa changes nothing under the rank transform). Tables are
 * shared out among up to `threads` threads, each score computed by itself,
 * so the scores are identical for every thread count.
 * @return : STATUS_OK; STATUS_INVALID_ARGUMENT for a null pointer, a level
 *           count outside 2..VELQOR_TABLE_MAX_LEVELS, a margin that is not
 *           positive, n_tables < 0, threads < 1 or a table whose margins
 *           are not the given ones; STATUS_NO_MEMORY when scratch memory
 *           cannot be had. After STATUS_INVALID_ARGUMENT nothing is
 *           written; after STATUS_NO_MEMORY some scores may be. */
velqor_status velqor_table_scores_core(const int32_t* row_counts, int x_levels,
                                       const int32_t* column_counts, int y_levels,
                                       const int32_t* cells, int64_t n_tables, int threads,
                                       double* scores_out);

/* Pattern pairs tested on tables drawn under their margins. Pair p has
 * levels[2p] levels of x and levels[2p + 1] of y, whose counts follow each
 * other in `margins`, pair after pair; its tables come from the stream of
 * seeds[p] (see velqor_table_seed()); its columns are first_column[p] up to
 * first_column[p + 1] (first_column[0] = 0), of observed scores observed[]. */
typedef struct velqor_table_pairs {
  int64_t n_pairs;
  const int32_t* levels;
  const int32_t* margins;
  const uint64_t* seeds;
  const int64_t* first_column;
  const double* observed;
} velqor_table_pairs;

/* When a column stops: a table reaches its observed score s when its score
 * is at least s - (tie_relative * |s| + tie_floor). At the table L at which
 * `hits` tables have reached it the column stops with p-value hits / L;
 * after max_tables tables with k reaching it, (1 + k) / (1 + max_tables). */
typedef struct velqor_table_rule {
  int64_t max_tables;
  int32_t hits;
  double tie_relative;
  double tie_floor;
} velqor_table_rule;

/* Draws and scores the tables of each pair, one table after the other from
 * its own stream, until the rule decides all its columns, and writes each
 * column's p-value and tables used. A pair's tables and results depend on
 * its margins, seed and observed scores alone: pairs are shared out among
 * up to `threads` threads, and a pair still open after 16 chunks of
 * VELQOR_TABLE_CHUNK tables has its next chunks drawn by all of them at
 * once, with identical results for every count. When
 * scores_out is not NULL, pair p's first scores (up to scores_capacity) go
 * to scores_out[p * scores_capacity ...]. stop, when not NULL, is asked
 * about every poll_milliseconds on the calling thread; when it asks to
 * stop, *stopped_out is set and the results are incomplete.
 * @return : STATUS_OK; STATUS_INVALID_ARGUMENT for a null pointer, level
 *           counts outside 2..VELQOR_TABLE_MAX_LEVELS, margins not positive
 *           or of different totals, column bounds out of order, a rule with
 *           max_tables or hits below 1, threads < 1 or poll_milliseconds < 1
 *           with a stop callback; STATUS_NO_MEMORY when scratch memory cannot
 *           be had. */
velqor_status velqor_table_tests_core(const velqor_table_pairs* pairs,
                                      const velqor_table_rule* rule, int threads,
                                      velqor_stop_callback stop, void* stop_context,
                                      int poll_milliseconds, double* p_values_out,
                                      int32_t* used_out, double* scores_out,
                                      int64_t scores_capacity, int* stopped_out);

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_CORE_TABLE_SCORE_H */
