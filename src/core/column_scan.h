/* Per-column reads of a column-major matrix of doubles for the checks made
 * before scoring: its non-finite values, the spread of its values, and
 * whether it repeats the response. A plain C interface, so that the R
 * binding calls it column by column and may take an interrupt between two
 * calls, when nothing of the core is alive. Nothing here allocates. */
#ifndef VELQOR_CORE_COLUMN_SCAN_H
#define VELQOR_CORE_COLUMN_SCAN_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* The number of non-finite values (NA, NaN, Inf, -Inf) of x[0, n). Clears
 * keep[i] where x[i] is not finite (keep may be NULL) and widens
 * [*low, *high] to take in the finite values. */
size_t velqor_scan_column(const double* x, size_t n, int* keep, double* low, double* high);

/* Writes the 1-based positions of the non-finite values of x[0, n) to
 * positions (room for as many as velqor_scan_column() counts); returns
 * their number. */
size_t velqor_nonfinite_positions(const double* x, size_t n, int* positions);

/* Over x[rows[0]], ..., x[rows[n_rows - 1]] (0-based; x[0, n_rows) when rows
 * is NULL), skipping NaN and NA and, with skip_infinite, infinities: the
 * mean absolute value (*size) and the mean absolute deviation from the mean
 * (*spread). Both NaN without values; *spread is exactly 0 when the values
 * are all equal. Never overflows on finite values. */
void velqor_column_spread(const double* x, const int* rows, size_t n_rows, int skip_infinite,
                          double* size, double* spread);

/* The largest absolute value among the finite x[rows[i]] (rows as for
 * velqor_column_spread()); 0 without any. */
double velqor_column_largest(const double* x, const int* rows, size_t n_rows);

/* 1 when x and y are equal at every row where neither is NaN or NA, and at
 * two rows at least; else 0. Rows as for velqor_column_spread(). */
int velqor_column_equals(const double* x, const double* y, const int* rows, size_t n_rows);

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_CORE_COLUMN_SCAN_H */
