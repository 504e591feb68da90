/* .Call entry points for the summaries of columns by which a screen sets
 * its nulls: tie runs and value features, read from X where it is, through
 * the core's column_summary.h. Done in R, reading columns out of a large X
 * leaves garbage in proportion to X, which R collects only once it has piled
 * up. An interrupt is taken between two columns, where no object of the
 * core is alive. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "column_summary.h"
#include "velqor_binding.h"

/* Values read between two looks for an interrupt: a few milliseconds. */
#define VALUES_PER_INTERRUPT_CHECK ((size_t)1 << 20)

/* Checks X, rows and columns (1-based integer vectors) and returns the rows
 * 0-based in memory R frees when the call returns. */
static const int* checked_selection(SEXP X, SEXP rows, SEXP columns, size_t* n_rows) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) Rf_error("X must be a double matrix.");
  if (TYPEOF(rows) != INTSXP || TYPEOF(columns) != INTSXP) {
    Rf_error("rows and columns must be integer vectors.");
  }
  const R_xlen_t n_obs = Rf_nrows(X);
  const R_xlen_t n_pred = Rf_ncols(X);
  const int* given = INTEGER(rows);
  *n_rows = (size_t)XLENGTH(rows);
  int* zero_based = (int*)R_alloc(*n_rows > 0 ? *n_rows : 1, sizeof(int));
  for (size_t i = 0; i < *n_rows; ++i) {
    if (given[i] == NA_INTEGER || given[i] < 1 || given[i] > n_obs) {
      Rf_error("rows must lie between 1 and nrow(X).");
    }
    zero_based[i] = given[i] - 1;
  }
  for (R_xlen_t j = 0; j < XLENGTH(columns); ++j) {
    const int column = INTEGER(columns)[j];
    if (column == NA_INTEGER || column < 1 || column > n_pred) {
      Rf_error("columns must lie between 1 and ncol(X).");
    }
  }
  return zero_based;
}

static const double* column_start(SEXP X, SEXP columns, R_xlen_t j) {
  return REAL(X) + (R_xlen_t)(INTEGER(columns)[j] - 1) * Rf_nrows(X);
}

static void pace_interrupts(size_t* values_read, size_t values) {
  *values_read += values;
  if (*values_read >= VALUES_PER_INTERRUPT_CHECK) {
    *values_read = 0;
    R_CheckUserInterrupt();
  }
}

/* For each of `columns` of X on `rows`: NULL when its values there are all
 * distinct, else the lengths of the runs of equal values in ascending order
 * of value. */
SEXP C_velqor_tie_runs(SEXP X, SEXP rows, SEXP columns) {
  size_t n_rows;
  const int* row_at = checked_selection(X, rows, columns, &n_rows);
  const R_xlen_t n_columns = XLENGTH(columns);
  double* sorted = (double*)R_alloc(n_rows > 0 ? n_rows : 1, sizeof(double));
  int* lengths = (int*)R_alloc(n_rows > 0 ? n_rows : 1, sizeof(int));
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, n_columns));
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    const size_t n_runs =
        velqor_column_tie_runs(column_start(X, columns, j), row_at, n_rows, sorted, lengths);
    if (n_runs < n_rows) {
      SEXP runs = Rf_allocVector(INTSXP, (R_xlen_t)n_runs);
      SET_VECTOR_ELT(result, j, runs);
      for (size_t r = 0; r < n_runs; ++r) INTEGER(runs)[r] = lengths[r];
    }
    pace_interrupts(&values_read, n_rows);
  }
  Rf_unprotect(1);
  return result;
}

/* The features of velqor_column_value_features() for each of `columns` of X
 * on `rows`: a matrix with a row per column, with the angle features when
 * `angles` is TRUE. */
SEXP C_velqor_value_features(SEXP X, SEXP rows, SEXP columns, SEXP angles) {
  size_t n_rows;
  const int* row_at = checked_selection(X, rows, columns, &n_rows);
  if (n_rows < 1) Rf_error("at least one row is needed.");
  const int with_angles = Rf_asLogical(angles) == TRUE;
  const int n_features = with_angles ? VELQOR_VALUE_FEATURES_ANGLES : VELQOR_VALUE_FEATURES;
  const R_xlen_t n_columns = XLENGTH(columns);
  double* scratch = (double*)R_alloc(n_rows, sizeof(double));
  int* lengths = (int*)R_alloc(n_rows, sizeof(int));
  SEXP result = Rf_protect(Rf_allocMatrix(REALSXP, (int)n_columns, n_features));
  double* features = REAL(result);
  double row[VELQOR_VALUE_FEATURES_ANGLES];
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    velqor_column_value_features(column_start(X, columns, j), row_at, n_rows, with_angles, scratch,
                                 lengths, row);
    for (int f = 0; f < n_features; ++f) features[j + (R_xlen_t)f * n_columns] = row[f];
    pace_interrupts(&values_read, n_rows);
  }
  Rf_unprotect(1);
  return result;
}
