/* .Call entry point: checks R arguments, runs the column driver on R's own
 * storage and turns a failure status into an R error. */
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "velqor.h"
#include "velqor_binding.h"

/* May not return: R_CheckUserInterrupt() unwinds to the top level when the
 * user has interrupted. velqor_scores_core() runs it after every 25th
 * column, on this (R's) thread, holding no resource. The threaded entry
 * points poll with velqor_interrupt_pending() instead. */
static void check_interrupt_callback(void) { R_CheckUserInterrupt(); }

/* Checks the types and shapes of X and y, in this order, raising the first
 * failure as an R error, and reads the dimensions of X. */
static void check_shapes(SEXP X, SEXP y, int* n_obs, int* n_pred) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) {
    Rf_error("X must be a numeric matrix with storage mode double.");
  }
  if (!Rf_isReal(y)) Rf_error("y must be a numeric vector with storage mode double.");

  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (LENGTH(dim) != 2) Rf_error("X must be a two-dimensional numeric matrix.");
  *n_obs = INTEGER(dim)[0];
  *n_pred = INTEGER(dim)[1];

  if (XLENGTH(y) != (R_xlen_t)*n_obs) Rf_error("nrow(X) must be equal to length(y).");
  if (*n_obs < 2) Rf_error("At least two observations are required.");
  if (*n_pred < 1) Rf_error("X must contain at least one predictor column.");
}

attribute_visible SEXP C_velqor_scores(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa,
                                       SEXP ridge) {
  int n_obs, n_pred;
  check_shapes(X, y, &n_obs, &n_pred);

  const int normalize_flag = Rf_asLogical(normalize);
  const int absolute_kappa_flag = Rf_asLogical(absolute_kappa);
  const double ridge_value = Rf_asReal(ridge);
  if (normalize_flag == R_NaInt) Rf_error("normalize must be TRUE or FALSE.");
  if (absolute_kappa_flag == R_NaInt) Rf_error("absolute_kappa must be TRUE or FALSE.");

  SEXP result = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)n_pred));
  const velqor_status status =
      velqor_scores_core(REAL(X), REAL(y), n_obs, n_pred, normalize_flag, absolute_kappa_flag,
                         ridge_value, REAL(result), check_interrupt_callback);
  Rf_unprotect(1);
  if (status != STATUS_OK) Rf_error("Velqor C error: %s.", velqor_error_message(status));
  return result;
}

/* Reads the settings of the extended entry points into `options`; the
 * package's R code has validated them. */
static void read_options(SEXP normalize, SEXP absolute_kappa, SEXP ridge, SEXP transform,
                         SEXP threads, velqor_options* options) {
  velqor_default_options(options);
  options->normalize = Rf_asLogical(normalize);
  options->absolute_kappa = Rf_asLogical(absolute_kappa);
  options->ridge = Rf_asReal(ridge);
  options->transform = Rf_asInteger(transform);
  options->threads = Rf_asInteger(threads);
  if (options->normalize == R_NaInt) Rf_error("normalize must be TRUE or FALSE.");
  if (options->absolute_kappa == R_NaInt) Rf_error("absolute_kappa must be TRUE or FALSE.");
  if (options->transform < VELQOR_TRANSFORM_NONE || options->transform > VELQOR_TRANSFORM_UNIT) {
    Rf_error("transform must be 0 (none), 1 (rank) or 2 (unit).");
  }
  if (options->threads == R_NaInt || options->threads < 1) {
    Rf_error("threads must be a whole number of at least 1.");
  }
}

/* Scores n_columns columns of X from first_column (0-based) with `options`,
 * asking R about interrupts every 50 ms on this thread while other threads
 * score. An interrupt stops the run; once the core has returned, with its
 * threads joined and its memory freed, R's jump resumes from here, so the
 * interrupt reaches the caller's handlers as usual. Under pairwise the
 * result carries the rows each column was scored on, as attribute
 * "rows_used". */
static SEXP run_scores(SEXP X, SEXP y, int n_obs, int first_column, int n_columns,
                       velqor_options* options, SEXP tick) {
  interrupt_poll poll;
  velqor_interrupt_poll_start(&poll, tick);
  options->stop = velqor_interrupt_pending;
  options->stop_context = &poll;
  options->poll_milliseconds = 50;
  options->columns_done_out = &poll.columns_done;

  SEXP result = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)n_columns));
  SEXP rows_used = R_NilValue;
  if (options->pairwise) {
    rows_used = Rf_allocVector(INTSXP, (R_xlen_t)n_columns);
    Rf_setAttrib(result, Rf_install("rows_used"), rows_used);
  }
  if (options->n_anchors > 0) {
    SEXP errors = Rf_allocVector(REALSXP, (R_xlen_t)n_columns);
    Rf_setAttrib(result, Rf_install("standard_errors"), errors);
    options->standard_errors_out = REAL(errors);
  }
  const double* x = REAL(X) + (R_xlen_t)first_column * (R_xlen_t)n_obs;
  const velqor_status status =
      velqor_scores_run_core(x, REAL(y), n_obs, n_columns, options, REAL(result),
                             options->pairwise ? INTEGER(rows_used) : NULL, NULL);
  if (poll.jumped) R_ContinueUnwind(poll.token);
  Rf_unprotect(2);
  if (status != STATUS_OK) Rf_error("Velqor C error: %s.", velqor_error_message(status));
  return result;
}

/* The same with a transform code (VELQOR_TRANSFORM_*) and a thread count,
 * which the package's R code has validated. */
attribute_visible SEXP C_velqor_scores_ext(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa,
                                           SEXP ridge, SEXP transform, SEXP threads) {
  int n_obs, n_pred;
  check_shapes(X, y, &n_obs, &n_pred);
  velqor_options options;
  read_options(normalize, absolute_kappa, ridge, transform, threads, &options);
  return run_scores(X, y, n_obs, 0, n_pred, &options, R_NilValue);
}

/* The runner's entry point: columns first_column .. first_column +
 * n_columns - 1 of X (1-based, as R counts), on the rows `rows` (1-based
 * indices, or NULL for all), each column on its own finite rows when
 * `pairwise` is TRUE. `anchors` (1-based positions among the rows scored,
 * or NULL for all) asks for the incomplete score, whose standard errors
 * come back as attribute "standard_errors". `tick` (a function or NULL) is
 * called with the columns done so far at every interrupt poll. */
attribute_visible SEXP C_velqor_scores_run(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa,
                                           SEXP ridge, SEXP transform, SEXP threads, SEXP rows,
                                           SEXP first_column, SEXP n_columns, SEXP pairwise,
                                           SEXP anchors, SEXP tick) {
  int n_obs, n_pred;
  check_shapes(X, y, &n_obs, &n_pred);
  velqor_options options;
  read_options(normalize, absolute_kappa, ridge, transform, threads, &options);
  const int first = Rf_asInteger(first_column);
  const int count = Rf_asInteger(n_columns);
  if (first == R_NaInt || count == R_NaInt || first < 1 || count < 1 ||
      count > n_pred - first + 1) {
    Rf_error("The columns to score must lie within X.");
  }
  options.pairwise = Rf_asLogical(pairwise);
  if (options.pairwise == R_NaInt) Rf_error("pairwise must be TRUE or FALSE.");

  SEXP zero_based = R_NilValue;
  if (!Rf_isNull(rows)) {
    if (TYPEOF(rows) != INTSXP) Rf_error("rows must be NULL or an integer vector.");
    const R_xlen_t n_rows = XLENGTH(rows);
    zero_based = Rf_protect(Rf_allocVector(INTSXP, n_rows));
    for (R_xlen_t r = 0; r < n_rows; ++r) {
      const int row = INTEGER(rows)[r];
      if (row == R_NaInt || row < 1 || row > n_obs) Rf_error("rows must lie within X.");
      INTEGER(zero_based)[r] = row - 1;
    }
    if (n_rows < 2) Rf_error("At least two observations are required.");
    options.rows = INTEGER(zero_based);
    options.n_rows = (int)n_rows;
  }
  int protected_count = Rf_isNull(zero_based) ? 0 : 1;
  if (!Rf_isNull(anchors)) {
    if (TYPEOF(anchors) != INTSXP) Rf_error("anchors must be NULL or an integer vector.");
    const R_xlen_t n_anchors = XLENGTH(anchors);
    const R_xlen_t scored = Rf_isNull(rows) ? (R_xlen_t)n_obs : XLENGTH(rows);
    SEXP anchors_zero = Rf_protect(Rf_allocVector(INTSXP, n_anchors));
    ++protected_count;
    for (R_xlen_t k = 0; k < n_anchors; ++k) {
      const int at = INTEGER(anchors)[k];
      if (at == R_NaInt || at < 1 || at > scored)
        Rf_error("anchors must lie within the rows scored.");
      INTEGER(anchors_zero)[k] = at - 1;
    }
    if (n_anchors < 2) Rf_error("At least two anchors are required.");
    options.anchors = INTEGER(anchors_zero);
    options.n_anchors = (int)n_anchors;
  }
  if (!Rf_isNull(tick) && !Rf_isFunction(tick)) Rf_error("tick must be NULL or a function.");
  SEXP result = run_scores(X, y, n_obs, first - 1, count, &options, tick);
  Rf_unprotect(protected_count);
  return result;
}

/* The most threads the compiled scorer starts, for velqor_threads(): the
 * header's limit, so that R does not keep a copy of it. */
SEXP C_velqor_max_threads(void) { return Rf_ScalarInteger(VELQOR_MAX_THREADS); }
