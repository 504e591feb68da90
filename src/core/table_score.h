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

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_CORE_TABLE_SCORE_H */
