/* .Call entry point for the scores of tables of counts (see the core's
 * table_score.h), by which the p-value of two few-level variables comes
 * from tables drawn under their margins. The R code checks and coerces the
 * arguments; the core holds no R object and returns before any R error. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include "table_score.h"
#include "velqor_binding.h"

/* row_counts, column_counts: integer margins; cells: an integer vector of
 * length(row_counts) * length(column_counts) counts per table, each table
 * column-major; threads: the threads to share the tables among. */
SEXP C_velqor_table_scores(SEXP row_counts, SEXP column_counts, SEXP cells, SEXP threads) {
  if (!Rf_isInteger(row_counts) || !Rf_isInteger(column_counts) || !Rf_isInteger(cells)) {
    Rf_error("The margins and cells of tables must be integer vectors.");
  }
  const R_xlen_t table_size = XLENGTH(row_counts) * XLENGTH(column_counts);
  if (table_size == 0 || XLENGTH(cells) % table_size != 0) {
    Rf_error("The cells of tables must hold whole tables.");
  }
  const int n_threads = Rf_asInteger(threads);
  const R_xlen_t n_tables = XLENGTH(cells) / table_size;
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, n_tables));
  const velqor_status status = velqor_table_scores_core(
      INTEGER(row_counts), (int)XLENGTH(row_counts), INTEGER(column_counts),
      (int)XLENGTH(column_counts), INTEGER(cells), (int64_t)n_tables,
      n_threads == NA_INTEGER ? 1 : n_threads, REAL(result));
  Rf_unprotect(1);
  if (status != STATUS_OK) Rf_error("Velqor C error: %s.", velqor_error_message(status));
  return result;
}
