/* .Call entry points of the checks made before scoring. They read X where it
 * is, a column at a time through the core's column_scan.h, and look for an
 * interrupt between two columns, where no object of the core is alive. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "column_access.h"
#include "column_scan.h"
#include "velqor_binding.h"

/* One pass over X: list(keep, range, first_column, first_count, counts).
 * keep (NULL without y) marks the rows where y and every column are finite;
 * range is that of X's finite values (Inf, -Inf without any); first_column
 * is the first column holding a non-finite value (NA without one) and
 * first_count their number in it; counts (NULL unless `counts` is TRUE)
 * holds every column's number. */
SEXP C_velqor_scan_nonfinite(SEXP X, SEXP y, SEXP counts) {
  size_t n_obs;
  R_xlen_t n_columns;
  velqor_read_dimensions(X, &n_obs, &n_columns);
  const int counts_wanted = Rf_asLogical(counts);
  if (counts_wanted == NA_LOGICAL) Rf_error("counts must be TRUE or FALSE.");
  if (!Rf_isNull(y) && (!Rf_isReal(y) || (size_t)XLENGTH(y) != n_obs)) {
    Rf_error("y must be NULL or a double vector with one value per row of X.");
  }
  const char* names[] = {"keep", "range", "first_column", "first_count", "counts", ""};
  SEXP result = Rf_protect(Rf_mkNamed(VECSXP, names));
  int* keep = NULL;
  if (!Rf_isNull(y)) {
    SET_VECTOR_ELT(result, 0, Rf_allocVector(LGLSXP, (R_xlen_t)n_obs));
    keep = LOGICAL(VECTOR_ELT(result, 0));
    for (size_t i = 0; i < n_obs; ++i) keep[i] = R_FINITE(REAL(y)[i]);
  }
  int* column_counts = NULL;
  if (counts_wanted) {
    SET_VECTOR_ELT(result, 4, Rf_allocVector(INTSXP, n_columns));
    column_counts = INTEGER(VECTOR_ELT(result, 4));
  }
  int first_column = NA_INTEGER;
  int first_count = 0;
  double low = R_PosInf;
  double high = R_NegInf;
  const double* values = REAL(X);
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    const int count = (int)velqor_scan_column(values + (size_t)j * n_obs, n_obs, keep, &low, &high);
    if (column_counts != NULL) column_counts[j] = count;
    if (count > 0 && first_column == NA_INTEGER) {
      first_column = (int)j + 1;
      first_count = count;
    }
    velqor_pace_interrupts(&values_read, n_obs);
  }
  SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, 2));
  REAL(VECTOR_ELT(result, 1))[0] = low;
  REAL(VECTOR_ELT(result, 1))[1] = high;
  SET_VECTOR_ELT(result, 2, Rf_ScalarInteger(first_column));
  SET_VECTOR_ELT(result, 3, Rf_ScalarInteger(first_count));
  Rf_unprotect(1);
  return result;
}

/* The non-finite cells of the given columns (1-based) of X, column by
 * column: list(row, column), 1-based. */
SEXP C_velqor_nonfinite_cells(SEXP X, SEXP columns) {
  size_t n_obs;
  R_xlen_t n_columns;
  velqor_read_dimensions(X, &n_obs, &n_columns);
  velqor_check_columns(columns, n_columns);
  const R_xlen_t n_given = XLENGTH(columns);
  const int* given = INTEGER(columns);
  const double* values = REAL(X);
  size_t total = 0;
  size_t values_read = 0;
  for (R_xlen_t k = 0; k < n_given; ++k) {
    double low = R_PosInf;
    double high = R_NegInf;
    total += velqor_scan_column(values + (size_t)(given[k] - 1) * n_obs, n_obs, NULL, &low, &high);
    velqor_pace_interrupts(&values_read, n_obs);
  }
  const char* names[] = {"row", "column", ""};
  SEXP result = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, Rf_allocVector(INTSXP, (R_xlen_t)total));
  SET_VECTOR_ELT(result, 1, Rf_allocVector(INTSXP, (R_xlen_t)total));
  int* rows = INTEGER(VECTOR_ELT(result, 0));
  int* cell_columns = INTEGER(VECTOR_ELT(result, 1));
  size_t found = 0;
  for (R_xlen_t k = 0; k < n_given; ++k) {
    const size_t in_column =
        velqor_nonfinite_positions(values + (size_t)(given[k] - 1) * n_obs, n_obs, rows + found);
    for (size_t i = 0; i < in_column; ++i) cell_columns[found + i] = given[k];
    found += in_column;
    velqor_pace_interrupts(&values_read, n_obs);
  }
  Rf_unprotect(1);
  return result;
}

/* Per column of X, over `rows` (NULL: all) and, with `pairwise`, over its
 * finite values only: list(size, spread), its mean absolute value and mean
 * absolute deviation (see velqor_column_spread()). */
SEXP C_velqor_column_spreads(SEXP X, SEXP rows, SEXP pairwise) {
  size_t n_obs;
  R_xlen_t n_columns;
  velqor_read_dimensions(X, &n_obs, &n_columns);
  const int skip_infinite = Rf_asLogical(pairwise);
  if (skip_infinite == NA_LOGICAL) Rf_error("pairwise must be TRUE or FALSE.");
  size_t n_rows;
  const int* chosen = velqor_zero_based_rows(rows, n_obs, &n_rows);
  const char* names[] = {"size", "spread", ""};
  SEXP result = Rf_protect(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(result, 0, Rf_allocVector(REALSXP, n_columns));
  SET_VECTOR_ELT(result, 1, Rf_allocVector(REALSXP, n_columns));
  double* size = REAL(VECTOR_ELT(result, 0));
  double* spread = REAL(VECTOR_ELT(result, 1));
  const double* values = REAL(X);
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    velqor_column_spread(values + (size_t)j * n_obs, chosen, n_rows, skip_infinite, size + j,
                         spread + j);
    velqor_pace_interrupts(&values_read, n_rows);
  }
  Rf_unprotect(1);
  return result;
}

/* Per column of X, the largest absolute value among its finite values on
 * `rows` (NULL: all); 0 without any. */
SEXP C_velqor_column_largest(SEXP X, SEXP rows) {
  size_t n_obs;
  R_xlen_t n_columns;
  velqor_read_dimensions(X, &n_obs, &n_columns);
  size_t n_rows;
  const int* chosen = velqor_zero_based_rows(rows, n_obs, &n_rows);
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n_columns));
  double* largest = REAL(result);
  const double* values = REAL(X);
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    largest[j] = velqor_column_largest(values + (size_t)j * n_obs, chosen, n_rows);
    velqor_pace_interrupts(&values_read, n_rows);
  }
  Rf_unprotect(1);
  return result;
}

/* Per column of X, whether it equals y on `rows` (NULL: all); see
 * velqor_column_equals(). */
SEXP C_velqor_columns_equal(SEXP X, SEXP y, SEXP rows) {
  size_t n_obs;
  R_xlen_t n_columns;
  velqor_read_dimensions(X, &n_obs, &n_columns);
  if (!Rf_isReal(y) || (size_t)XLENGTH(y) != n_obs) Rf_error("y must be double, one per row.");
  size_t n_rows;
  const int* chosen = velqor_zero_based_rows(rows, n_obs, &n_rows);
  SEXP result = Rf_protect(Rf_allocVector(LGLSXP, n_columns));
  int* equal = LOGICAL(result);
  const double* values = REAL(X);
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    equal[j] = velqor_column_equals(values + (size_t)j * n_obs, REAL(y), chosen, n_rows);
    /* Most columns differ at the first row; count what was read at most. */
    velqor_pace_interrupts(&values_read, equal[j] ? n_rows : 1);
  }
  Rf_unprotect(1);
  return result;
}
