/* Registration of the package's native routines, and of the C API for other
 * packages (R_GetCCallable("Velqor", name), wrapped by velqorAPI.h). */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "velqor.h"
#include "velqor_binding.h"

/* The library's version string, which the R code compares with the
 * package's. */
attribute_visible SEXP C_velqor_version(void) { return Rf_mkString(velqor_version_string()); }

/* Every function pointer is cast through void (*)(void), the type that
 * stands for any function, so that no compiler takes the cast for a
 * mistake. */
static const R_CallMethodDef call_methods[] = {
    {"C_velqor_scores", (DL_FUNC)(void (*)(void)) & C_velqor_scores, 5},
    {"C_velqor_scores_ext", (DL_FUNC)(void (*)(void)) & C_velqor_scores_ext, 7},
    {"C_velqor_scores_run", (DL_FUNC)(void (*)(void)) & C_velqor_scores_run, 13},
    {"C_velqor_hold_interrupts", (DL_FUNC)(void (*)(void)) & C_velqor_hold_interrupts, 1},
    {"C_velqor_check_interrupt", (DL_FUNC)(void (*)(void)) & C_velqor_check_interrupt, 0},
    {"C_velqor_tie_runs", (DL_FUNC)(void (*)(void)) & C_velqor_tie_runs, 3},
    {"C_velqor_scan_nonfinite", (DL_FUNC)(void (*)(void)) & C_velqor_scan_nonfinite, 3},
    {"C_velqor_nonfinite_cells", (DL_FUNC)(void (*)(void)) & C_velqor_nonfinite_cells, 2},
    {"C_velqor_column_spreads", (DL_FUNC)(void (*)(void)) & C_velqor_column_spreads, 3},
    {"C_velqor_columns_equal", (DL_FUNC)(void (*)(void)) & C_velqor_columns_equal, 3},
    {"C_velqor_column_largest", (DL_FUNC)(void (*)(void)) & C_velqor_column_largest, 2},
    {"C_velqor_table_scores", (DL_FUNC)(void (*)(void)) & C_velqor_table_scores, 4},
    {"C_velqor_draw_tables", (DL_FUNC)(void (*)(void)) & C_velqor_draw_tables, 5},
    {"C_velqor_table_tests", (DL_FUNC)(void (*)(void)) & C_velqor_table_tests, 9},
    {"C_velqor_version", (DL_FUNC)(void (*)(void)) & C_velqor_version, 0},
    {"C_velqor_max_threads", (DL_FUNC)(void (*)(void)) & C_velqor_max_threads, 0},
    {NULL, NULL, 0},
};

/* Every function of velqor.h, under its own name. */
#define VELQOR_CALLABLE(name) R_RegisterCCallable("Velqor", #name, (DL_FUNC)(void (*)(void)) & name)

attribute_visible void R_init_Velqor(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
  VELQOR_CALLABLE(velqor_version);
  VELQOR_CALLABLE(velqor_version_string);
  VELQOR_CALLABLE(velqor_error_message);
  VELQOR_CALLABLE(velqor_single_score_core);
  VELQOR_CALLABLE(velqor_scores_core);
  VELQOR_CALLABLE(velqor_options_init);
  VELQOR_CALLABLE(velqor_scores_ext_core);
  VELQOR_CALLABLE(velqor_scores_run_core);
}
