/* .Call entry point for the tie runs of columns, by which a screen finds
 * their nulls, read from X where it is through the core's column_summary.h.
 * Done in R, reading columns out of a large X leaves garbage in proportion
 * to X, which R collects only once it has piled up. An interrupt is taken between two columns,
 * where no object of the core is alive. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "column_access.h"
#include "column_summary.h"
#include "velqor_binding.h"

/* For each of `columns` (1-based) of X on `rows` (NULL: all): NULL when its
 * values there are all distinct, else the lengths of the runs of equal
 * values in ascending order of value. */
SEXP C_velqor_tie_runs(SEXP X, SEXP rows, SEXP columns) {
  size_t n_obs;
  R_xlen_t n_pred;
  velqor_read_dimensions(X, &n_obs, &n_pred);
  size_t n_rows;
  const int* chosen = velqor_zero_based_rows(rows, n_obs, &n_rows);
  velqor_check_columns(columns, n_pred);
  const R_xlen_t n_columns = XLENGTH(columns);
  double* sorted = (double*)R_alloc(n_rows > 0 ? n_rows : 1, sizeof(double));
  int* lengths = (int*)R_alloc(n_rows > 0 ? n_rows : 1, sizeof(int));
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, n_columns));
  size_t values_read = 0;
  for (R_xlen_t j = 0; j < n_columns; ++j) {
    const double* column = REAL(X) + (size_t)(INTEGER(columns)[j] - 1) * n_obs;
    const size_t n_runs = velqor_column_tie_runs(column, chosen, n_rows, sorted, lengths);
    if (n_runs < n_rows) {
      SEXP runs = Rf_allocVector(INTSXP, (R_xlen_t)n_runs);
      SET_VECTOR_ELT(result, j, runs);
      for (size_t r = 0; r < n_runs; ++r) INTEGER(runs)[r] = lengths[r];
    }
    velqor_pace_interrupts(&values_read, n_rows);
  }
  Rf_unprotect(1);
  return result;
}
