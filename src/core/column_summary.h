/* The runs of equal values of a column, by which a screen finds the null of
 * its score. A plain C interface, so that the R binding calls it column by
 * column and may take an interrupt between two calls. Nothing here
 * allocates: the caller passes scratch space of n_rows values. */
#ifndef VELQOR_CORE_COLUMN_SUMMARY_H
#define VELQOR_CORE_COLUMN_SUMMARY_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Sorts x[rows[0]], ..., x[rows[n_rows - 1]] (0-based rows; x[0, n_rows)
 * when rows is NULL) into
 * sorted[0, n_rows) and writes the lengths of its runs of equal values, in
 * ascending order of value, to lengths (room for n_rows); returns their
 * number. NaN values sort last, each a run of its own. */
size_t velqor_column_tie_runs(const double* x, const int* rows, size_t n_rows, double* sorted,
                              int* lengths);

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_CORE_COLUMN_SUMMARY_H */
