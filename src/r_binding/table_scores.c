/* .Call entry point for the scores of tables of counts (see the core's
 * table_score.h), by which the p-value of two few-level variables comes
 * from tables drawn under their margins. The R code checks and coerces the
 * arguments; the core holds no R object and returns before any R error. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <string.h>

#include "table_draw.h"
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

/* The stream of one pattern pair: the run's seed (a whole number) with the
 * pair's key. */
static uint64_t pair_seed(SEXP run_seed, SEXP key) {
  const double seed = Rf_asReal(run_seed);
  const char* text = CHAR(key);
  return velqor_table_seed((uint64_t)(int64_t)seed, text, strlen(text));
}

/* `count` tables of margins row_counts by column_counts from the stream of
 * run_seed and key (a string): an integer vector, table after table, each
 * column-major. */
SEXP C_velqor_draw_tables(SEXP row_counts, SEXP column_counts, SEXP run_seed, SEXP key,
                          SEXP count) {
  if (!Rf_isInteger(row_counts) || !Rf_isInteger(column_counts)) {
    Rf_error("The margins of tables must be integer vectors.");
  }
  if (!Rf_isString(key) || XLENGTH(key) != 1) Rf_error("The key must be one string.");
  const double n_tables = Rf_asReal(count);
  const double size = (double)XLENGTH(row_counts) * (double)XLENGTH(column_counts);
  if (!(n_tables >= 0) || n_tables * size > R_XLEN_T_MAX) Rf_error("Too many tables.");
  SEXP cells = Rf_protect(Rf_allocVector(INTSXP, (R_xlen_t)(n_tables * size)));
  const velqor_status status =
      velqor_draw_tables_core(INTEGER(row_counts), (int)XLENGTH(row_counts), INTEGER(column_counts),
                              (int)XLENGTH(column_counts), pair_seed(run_seed, STRING_ELT(key, 0)),
                              (int64_t)n_tables, INTEGER(cells));
  Rf_unprotect(1);
  if (status != STATUS_OK) Rf_error("Velqor C error: %s.", velqor_error_message(status));
  return cells;
}

/* Pattern pairs tested on tables drawn under their margins (see the core's
 * velqor_table_tests_core()). levels: integer, two per pair; margins:
 * integer, each pair's x counts then its y counts; keys: one string per
 * pair, whose stream (with run_seed) its tables come from; first_column:
 * integer, n_pairs + 1 bounds of each pair's columns (0-based) in observed;
 * rule: c(max_tables, hits, tie_relative, tie_floor); keep: the scores kept
 * per pair (0: none). Returns list(p_values, used, scores: a matrix of keep
 * rows, one column per pair, or NULL). Interrupts are asked about every
 * 50 ms and resumed once the core has returned. */
SEXP C_velqor_table_tests(SEXP levels, SEXP margins, SEXP keys, SEXP run_seed, SEXP first_column,
                          SEXP observed, SEXP rule, SEXP threads, SEXP keep) {
  if (!Rf_isInteger(levels) || !Rf_isInteger(margins) || !Rf_isInteger(first_column) ||
      !Rf_isReal(observed) || !Rf_isReal(rule) || XLENGTH(rule) != 4 || !Rf_isString(keys)) {
    Rf_error("The pattern pairs of table tests are malformed.");
  }
  const R_xlen_t n_pairs = XLENGTH(keys);
  if (XLENGTH(levels) != 2 * n_pairs || XLENGTH(first_column) != n_pairs + 1) {
    Rf_error("The pattern pairs of table tests are malformed.");
  }
  const int* levels_in = INTEGER(levels);
  const int* first_in = INTEGER(first_column);
  R_xlen_t margin_total = 0;
  for (R_xlen_t p = 0; p < n_pairs; ++p) margin_total += levels_in[2 * p] + levels_in[2 * p + 1];
  if (margin_total != XLENGTH(margins) || first_in[n_pairs] != XLENGTH(observed)) {
    Rf_error("The pattern pairs of table tests are malformed.");
  }
  const int n_threads = Rf_asInteger(threads);
  const double kept = Rf_asReal(keep);

  /* Plain buffers from R_alloc, freed by R when the call returns. */
  uint64_t* seeds = (uint64_t*)R_alloc((size_t)n_pairs + 1, sizeof(uint64_t));
  int64_t* first = (int64_t*)R_alloc((size_t)n_pairs + 1, sizeof(int64_t));
  for (R_xlen_t p = 0; p < n_pairs; ++p) seeds[p] = pair_seed(run_seed, STRING_ELT(keys, p));
  for (R_xlen_t p = 0; p <= n_pairs; ++p) first[p] = first_in[p];
  const double* rule_in = REAL(rule);
  velqor_table_pairs pairs = {(int64_t)n_pairs, levels_in, INTEGER(margins), seeds, first,
                              REAL(observed)};
  velqor_table_rule stopping = {(int64_t)rule_in[0], (int32_t)rule_in[1], rule_in[2], rule_in[3]};

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 3));
  SEXP p_values = Rf_allocVector(REALSXP, XLENGTH(observed));
  SET_VECTOR_ELT(result, 0, p_values);
  SEXP used = Rf_allocVector(INTSXP, XLENGTH(observed));
  SET_VECTOR_ELT(result, 1, used);
  double* scores = NULL;
  if (kept > 0) {
    SEXP matrix = Rf_allocMatrix(REALSXP, (int)kept, (int)n_pairs);
    SET_VECTOR_ELT(result, 2, matrix);
    scores = REAL(matrix);
  }
  interrupt_poll poll;
  velqor_interrupt_poll_start(&poll, R_NilValue);
  int stopped = 0;
  const velqor_status status = velqor_table_tests_core(
      &pairs, &stopping, n_threads == NA_INTEGER ? 1 : n_threads, velqor_interrupt_pending, &poll,
      50, REAL(p_values), INTEGER(used), scores, kept > 0 ? (int64_t)kept : 0, &stopped);
  if (poll.jumped) R_ContinueUnwind(poll.token);
  Rf_unprotect(2);
  if (status != STATUS_OK) Rf_error("Velqor C error: %s.", velqor_error_message(status));
  if (stopped) Rf_error("The table tests were interrupted.");
  return result;
}
