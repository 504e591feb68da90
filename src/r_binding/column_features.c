/* .Call entry points that summarize columns of X, read in place: the tie
 * patterns and value features by which a screen's p-values are set. Done
 * in R, reading columns out of a large X leaves garbage in proportion to X,
 * which R collects only once it has piled up. */
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Utils.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>
#include <math.h>

#include "velqor_binding.h"

/* Interrupts are checked after this many values read. */
#define CHECK_EVERY_VALUES (1 << 20)

/* Checks X, rows and columns (1-based) and reads their sizes. */
static void check_selection(SEXP X, SEXP rows, SEXP columns, R_xlen_t* n_obs) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) Rf_error("X must be a double matrix.");
  if (!Rf_isInteger(rows) || !Rf_isInteger(columns)) {
    Rf_error("rows and columns must be integer vectors.");
  }
  *n_obs = Rf_nrows(X);
  const R_xlen_t n_pred = Rf_ncols(X);
  const int* row_at = INTEGER(rows);
  const int* column_at = INTEGER(columns);
  for (R_xlen_t i = 0; i < XLENGTH(rows); ++i) {
    if (row_at[i] < 1 || row_at[i] > *n_obs) Rf_error("rows out of range.");
  }
  for (R_xlen_t j = 0; j < XLENGTH(columns); ++j) {
    if (column_at[j] < 1 || column_at[j] > n_pred) Rf_error("columns out of range.");
  }
}

/* Copies column `column` (1-based) of X on `rows` into `out`. */
static void read_column(const double* values, R_xlen_t n_obs, int column, const int* row_at,
                        R_xlen_t n_rows, double* out) {
  const double* start = values + (R_xlen_t)(column - 1) * n_obs;
  for (R_xlen_t i = 0; i < n_rows; ++i) out[i] = start[row_at[i] - 1];
}

/* The lengths of the runs of equal values in sorted[0..n), written to
 * lengths; returns their number. */
static R_xlen_t count_runs(const double* sorted, R_xlen_t n, int* lengths) {
  R_xlen_t n_runs = 0;
  for (R_xlen_t i = 0; i < n; ++i) {
    if (i > 0 && sorted[i] == sorted[i - 1]) {
      ++lengths[n_runs - 1];
    } else {
      lengths[n_runs++] = 1;
    }
  }
  return n_runs;
}

/* For each of `columns` (1-based) of the double matrix X, on its `rows`
 * (1-based): NULL when its values there are all distinct, else the lengths
 * of the runs of equal values in ascending order of value. Holds no
 * resource R does not own, so an interrupt may unwind from here. */
attribute_visible SEXP C_velqor_tie_runs(SEXP X, SEXP rows, SEXP columns) {
  R_xlen_t n_obs;
  check_selection(X, rows, columns, &n_obs);
  const R_xlen_t n_rows = XLENGTH(rows);
  const R_xlen_t n_columns = XLENGTH(columns);
  double* sorted = (double*)R_alloc(n_rows > 0 ? (size_t)n_rows : 1, sizeof(double));
  int* lengths = (int*)R_alloc(n_rows > 0 ? (size_t)n_rows : 1, sizeof(int));
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, n_columns));
  double since_check = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    read_column(REAL(X), n_obs, INTEGER(columns)[j], INTEGER(rows), n_rows, sorted);
    R_rsort(sorted, (int)n_rows);
    const R_xlen_t n_runs = count_runs(sorted, n_rows, lengths);
    if (n_runs < n_rows) {
      SEXP runs = Rf_allocVector(INTSXP, n_runs);
      SET_VECTOR_ELT(result, j, runs);
      for (R_xlen_t r = 0; r < n_runs; ++r) INTEGER(runs)[r] = lengths[r];
    }
    since_check += (double)n_rows;
    if (since_check >= CHECK_EVERY_VALUES) {
      since_check = 0;
      R_CheckUserInterrupt();
    }
  }
  Rf_unprotect(1);
  return result;
}

/* For each of `columns` of X on `rows`, a row of features of its values
 * (a count x 8 matrix, or count x 11 with `angles`): 1; on the values
 * scaled to u in [0, 1] (all 0.5 for a constant column), their standard
 * deviation, the share of tied pairs, |mean - 0.5|, |skewness|, the mean of
 * cos(u - 0.5) and of |u - 0.5|, and 1 / the number of distinct values;
 * with `angles`, the means of cos and sin of the raw values and the squared
 * length of their mean. Moments are over n, not n - 1. */
attribute_visible SEXP C_velqor_value_features(SEXP X, SEXP rows, SEXP columns, SEXP angles) {
  R_xlen_t n_obs;
  check_selection(X, rows, columns, &n_obs);
  const R_xlen_t n = XLENGTH(rows);
  if (n < 1) Rf_error("at least one row is needed.");
  const R_xlen_t n_columns = XLENGTH(columns);
  const int with_angles = Rf_asLogical(angles) == TRUE;
  const int n_features = with_angles ? 11 : 8;
  double* column = (double*)R_alloc((size_t)n, sizeof(double));
  double* sorted = (double*)R_alloc((size_t)n, sizeof(double));
  int* lengths = (int*)R_alloc((size_t)n, sizeof(int));
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)n_columns, n_features));
  double* features = REAL(result);
  double since_check = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    read_column(REAL(X), n_obs, INTEGER(columns)[j], INTEGER(rows), n, column);
    for (R_xlen_t i = 0; i < n; ++i) sorted[i] = column[i];
    R_rsort(sorted, (int)n);
    const R_xlen_t n_runs = count_runs(sorted, n, lengths);
    double tied = 0;
    for (R_xlen_t r = 0; r < n_runs; ++r) {
      const double share = (double)lengths[r] / (double)n;
      tied += share * share;
    }
    const double low = sorted[0];
    const double spread = sorted[n - 1] - low;
    double centre = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      column[i] = spread > 0 ? (column[i] - low) / spread : 0.5;
      centre += column[i];
    }
    centre /= (double)n;
    double second = 0, third = 0, cosine = 0, distance = 0;
    for (R_xlen_t i = 0; i < n; ++i) {
      const double d = column[i] - centre;
      second += d * d;
      third += d * d * d;
      cosine += cos(column[i] - 0.5);
      distance += fabs(column[i] - 0.5);
    }
    const double deviation = sqrt(second / (double)n);
    const double skewness = deviation > 0 ? third / (double)n / pow(deviation, 3) : 0;
    double row[11] = {1,
                      deviation,
                      tied,
                      fabs(centre - 0.5),
                      fabs(skewness),
                      cosine / (double)n,
                      distance / (double)n,
                      1.0 / (double)n_runs,
                      0,
                      0,
                      0};
    if (with_angles) {
      double mean_cos = 0, mean_sin = 0;
      for (R_xlen_t i = 0; i < n; ++i) {
        mean_cos += cos(sorted[i]);
        mean_sin += sin(sorted[i]);
      }
      mean_cos /= (double)n;
      mean_sin /= (double)n;
      row[8] = mean_cos;
      row[9] = mean_sin;
      row[10] = mean_cos * mean_cos + mean_sin * mean_sin;
    }
    for (int f = 0; f < n_features; ++f) features[j + (R_xlen_t)f * n_columns] = row[f];
    since_check += (double)n;
    if (since_check >= CHECK_EVERY_VALUES) {
      since_check = 0;
      R_CheckUserInterrupt();
    }
  }
  Rf_unprotect(1);
  return result;
}
