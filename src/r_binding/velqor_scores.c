/* .Call entry point: checks R arguments, runs the column driver on R's own
 * storage and turns a failure status into an R error. */
#define R_NO_REMAP
#include <R.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "velqor.h"
#include "velqor_binding.h"

/* May not return: R_CheckUserInterrupt() unwinds to the top level when the
 * user has interrupted. The drivers run it on this (R's) thread only, holding
 * no resource; the threaded one between rounds, once every thread of the
 * round has been joined, so an interrupt never leaves a thread running. */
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

/* The same with a transform code (VELQOR_TRANSFORM_*) and a thread count,
 * which the package's R code has validated. */
attribute_visible SEXP C_velqor_scores_ext(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa,
                                           SEXP ridge, SEXP transform, SEXP threads) {
  int n_obs, n_pred;
  check_shapes(X, y, &n_obs, &n_pred);

  velqor_options options;
  velqor_default_options(&options);
  options.normalize = Rf_asLogical(normalize);
  options.absolute_kappa = Rf_asLogical(absolute_kappa);
  options.ridge = Rf_asReal(ridge);
  options.transform = Rf_asInteger(transform);
  options.threads = Rf_asInteger(threads);
  if (options.normalize == R_NaInt) Rf_error("normalize must be TRUE or FALSE.");
  if (options.absolute_kappa == R_NaInt) Rf_error("absolute_kappa must be TRUE or FALSE.");
  if (options.transform < VELQOR_TRANSFORM_NONE || options.transform > VELQOR_TRANSFORM_UNIT) {
    Rf_error("transform must be 0 (none), 1 (rank) or 2 (unit).");
  }
  if (options.threads == R_NaInt || options.threads < 1) {
    Rf_error("threads must be a whole number of at least 1.");
  }

  SEXP result = Rf_protect(Rf_allocVector(REALSXP, (R_xlen_t)n_pred));
  const velqor_status status = velqor_scores_ext_core(REAL(X), REAL(y), n_obs, n_pred, &options,
                                                      REAL(result), check_interrupt_callback);
  Rf_unprotect(1);
  if (status != STATUS_OK) Rf_error("Velqor C error: %s.", velqor_error_message(status));
  return result;
}
