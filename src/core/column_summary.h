/* Summaries of a column's values by which a screen sets the null of its
 * score: the runs of equal values, and moments of the values scaled to
 * [0, 1]. A plain C interface, so that the R binding calls it column by
 * column and may take an interrupt between two calls. Nothing here
 * allocates: the caller passes scratch space of n_rows values. */
#ifndef VELQOR_CORE_COLUMN_SUMMARY_H
#define VELQOR_CORE_COLUMN_SUMMARY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The values for velqor_column_value_features(): 8, and 11 with angles. */
#define VELQOR_VALUE_FEATURES 8
#define VELQOR_VALUE_FEATURES_ANGLES 11

/* Sorts x[rows[0]], ..., x[rows[n_rows - 1]] (0-based rows; x[0, n_rows)
 * when rows is NULL) into
 * sorted[0, n_rows) and writes the lengths of its runs of equal values, in
 * ascending order of value, to lengths (room for n_rows); returns their
 * number. NaN values sort last, each a run of its own. */
size_t velqor_column_tie_runs(const double* x, const int* rows, size_t n_rows, double* sorted,
                              int* lengths);

/* Features of the values x[rows[i]] (rows as for velqor_column_tie_runs();
 * n_rows >= 1, all finite), written to
 * features: 1; on the values scaled to u in [0, 1] (all 0.5 when they are
 * equal), the standard deviation of u, the share of tied pairs, |mean(u) -
 * 0.5|, |skewness of u|, the means of cos(u - 0.5) and of |u - 0.5|, and
 * 1 / the number of distinct values; with `angles`, also the means of cos
 * and sin of the values and the squared length of that mean. Moments are
 * over n_rows, not n_rows - 1. scratch and lengths need room for n_rows. */
void velqor_column_value_features(const double* x, const int* rows, size_t n_rows, int angles,
                                  double* scratch, int* lengths, double* features);

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_CORE_COLUMN_SUMMARY_H */
