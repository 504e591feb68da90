/*
 * velqorAPI.h - the C API of velqor.h for other R packages.
 *
 * A package that scores from its own compiled code adds to its DESCRIPTION
 *
 *     LinkingTo: Velqor
 *     Imports: Velqor
 *
 * and `importFrom(Velqor, velqor_scores)` (or any other function) to its
 * NAMESPACE, so that R loads Velqor before it; then, in its C or C++ files,
 *
 *     #include <velqorAPI.h>
 *
 *     double out[2];
 *     velqor_options options;
 *     velqor_default_options(&options);
 *     options.threads = 2;
 *     if (velqor_version() < 300) Rf_error("Velqor 0.3.0 or later is needed.");
 *     velqor_status status = velqor_scores_ext_core(x, y, n, 2, &options, out, NULL);
 *
 * Include this header instead of velqor.h, never both: every function of
 * velqor.h is here a static wrapper of the same name and signature that
 * fetches the function Velqor's shared library registered
 * (R_GetCCallable("Velqor", name)) on its first call and calls it. Nothing
 * links against Velqor's library, and the functions work as velqor.h
 * describes. Each wrapper's first call must run on R's main thread (the
 * look-up uses R); later calls may run on any thread where velqor.h allows.
 * Compare velqor_version() with VELQOR_VERSION_NUMBER when a program needs
 * a newer library than the one R may have installed.
 */
#ifndef VELQOR_API_H
#define VELQOR_API_H

#if defined(VELQOR_H) && !defined(VELQOR_R_CALLABLE)
#error "velqorAPI.h declares the functions of velqor.h itself: include it instead of velqor.h"
#endif

#define VELQOR_R_CALLABLE
#include <R_ext/Rdynload.h>

#include "velqor.h"

#ifdef __cplusplus
extern "C" {
#endif

/* The function Velqor registered as `name`, of type `type`, looked up once
 * per wrapper. The casts pass through void (*)(void), the type that stands
 * for any function. */
#define VELQOR_CALLABLE_(type, name)                                         \
  static type velqor_callable_ = NULL;                                       \
  if (velqor_callable_ == NULL) {                                            \
    velqor_callable_ = (type)(void (*)(void))R_GetCCallable("Velqor", name); \
  }

static inline int velqor_version(void) {
  typedef int (*fn)(void);
  VELQOR_CALLABLE_(fn, "velqor_version")
  return velqor_callable_();
}

static inline const char* velqor_version_string(void) {
  typedef const char* (*fn)(void);
  VELQOR_CALLABLE_(fn, "velqor_version_string")
  return velqor_callable_();
}

static inline const char* velqor_error_message(velqor_status status) {
  typedef const char* (*fn)(velqor_status);
  VELQOR_CALLABLE_(fn, "velqor_error_message")
  return velqor_callable_(status);
}

static inline double velqor_single_score_core(const double* x, const double* y, int n_obs,
                                              int absolute_kappa) {
  typedef double (*fn)(const double*, const double*, int, int);
  VELQOR_CALLABLE_(fn, "velqor_single_score_core")
  return velqor_callable_(x, y, n_obs, absolute_kappa);
}

static inline velqor_status velqor_scores_core(const double* x, const double* y, int n_obs,
                                               int n_pred, int normalize, int absolute_kappa,
                                               double ridge, double* scores_out,
                                               progress_callback progress) {
  typedef velqor_status (*fn)(const double*, const double*, int, int, int, int, double, double*,
                              progress_callback);
  VELQOR_CALLABLE_(fn, "velqor_scores_core")
  return velqor_callable_(x, y, n_obs, n_pred, normalize, absolute_kappa, ridge, scores_out,
                          progress);
}

static inline velqor_status velqor_options_init(velqor_options* options, size_t struct_size) {
  typedef velqor_status (*fn)(velqor_options*, size_t);
  VELQOR_CALLABLE_(fn, "velqor_options_init")
  return velqor_callable_(options, struct_size);
}

static inline velqor_status velqor_scores_ext_core(const double* x, const double* y, int n_obs,
                                                   int n_pred, const velqor_options* options,
                                                   double* scores_out, progress_callback progress) {
  typedef velqor_status (*fn)(const double*, const double*, int, int, const velqor_options*,
                              double*, progress_callback);
  VELQOR_CALLABLE_(fn, "velqor_scores_ext_core")
  return velqor_callable_(x, y, n_obs, n_pred, options, scores_out, progress);
}

static inline velqor_status velqor_scores_run_core(const double* x, const double* y, int n_obs,
                                                   int n_pred, const velqor_options* options,
                                                   double* scores_out, int32_t* rows_used_out,
                                                   velqor_run_report* report) {
  typedef velqor_status (*fn)(const double*, const double*, int, int, const velqor_options*,
                              double*, int32_t*, velqor_run_report*);
  VELQOR_CALLABLE_(fn, "velqor_scores_run_core")
  return velqor_callable_(x, y, n_obs, n_pred, options, scores_out, rows_used_out, report);
}

#undef VELQOR_CALLABLE_

#ifdef __cplusplus
}
#endif

#endif /* VELQOR_API_H */
