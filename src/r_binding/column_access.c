/* Checks of X, rows and columns, and the pace of interrupt checks, for the
 * entry points that read X a column at a time (see column_access.h). */
#define R_NO_REMAP
#include "column_access.h"

#include <R.h>
#include <Rinternals.h>

/* Values read between two looks for an interrupt: a few milliseconds. */
#define VALUES_PER_INTERRUPT_CHECK ((size_t)1 << 22)

void velqor_pace_interrupts(size_t* values_read, size_t values) {
  *values_read += values;
  if (*values_read >= VALUES_PER_INTERRUPT_CHECK) {
    *values_read = 0;
    R_CheckUserInterrupt();
  }
}

void velqor_read_dimensions(SEXP X, size_t* n_obs, R_xlen_t* n_columns) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) Rf_error("X must be a double matrix.");
  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  *n_obs = (size_t)INTEGER(dim)[0];
  *n_columns = INTEGER(dim)[1];
}

const int* velqor_zero_based_rows(SEXP rows, size_t n_obs, size_t* n_rows) {
  if (Rf_isNull(rows)) {
    *n_rows = n_obs;
    return NULL;
  }
  if (TYPEOF(rows) != INTSXP) Rf_error("rows must be NULL or an integer vector.");
  const R_xlen_t n = XLENGTH(rows);
  const int* given = INTEGER(rows);
  int* zero_based = (int*)R_alloc(n > 0 ? (size_t)n : 1, sizeof(int));
  for (R_xlen_t i = 0; i < n; ++i) {
    if (given[i] == NA_INTEGER || given[i] < 1 || (size_t)given[i] > n_obs) {
      Rf_error("rows must lie between 1 and nrow(X).");
    }
    zero_based[i] = given[i] - 1;
  }
  *n_rows = (size_t)n;
  return zero_based;
}

void velqor_check_columns(SEXP columns, R_xlen_t n_columns) {
  if (TYPEOF(columns) != INTSXP) Rf_error("columns must be an integer vector.");
  const int* given = INTEGER(columns);
  for (R_xlen_t k = 0; k < XLENGTH(columns); ++k) {
    if (given[k] == NA_INTEGER || given[k] < 1 || given[k] > n_columns) {
      Rf_error("columns must lie between 1 and ncol(X).");
    }
  }
}
