/* .Call entry point: checks R arguments, runs the column driver on R's own
 * storage and turns a failure status into an R error. */
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#include "velqor.h"
#include "velqor_binding.h"

/* May not return: R_CheckUserInterrupt() unwinds to the top level when the
 * user has interrupted. The driver holds no resource while it runs this. */
static void check_interrupt_callback(void) { R_CheckUserInterrupt(); }

attribute_visible SEXP C_velqor_scores(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa,
                                       SEXP ridge) {
  if (!Rf_isReal(X) || !Rf_isMatrix(X)) {
    Rf_error("X must be a numeric matrix with storage mode double.");
  }
  if (!Rf_isReal(y)) Rf_error("y must be a numeric vector with storage mode double.");

  SEXP dim = Rf_getAttrib(X, R_DimSymbol);
  if (LENGTH(dim) != 2) Rf_error("X must be a two-dimensional numeric matrix.");
  const int n_obs = INTEGER(dim)[0];
  const int n_pred = INTEGER(dim)[1];

  if (XLENGTH(y) != (R_xlen_t)n_obs) Rf_error("nrow(X) must be equal to length(y).");
  if (n_obs < 2) Rf_error("At least two observations are required.");
  if (n_pred < 1) Rf_error("X must contain at least one predictor column.");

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
