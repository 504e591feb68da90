/* Registration of the package's native routines. */
#include <R.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>
#include <Rinternals.h>

#include "velqor_binding.h"

static const R_CallMethodDef call_methods[] = {
    {"C_velqor_scores", (DL_FUNC)&C_velqor_scores, 5},
    {"C_velqor_scores_ext", (DL_FUNC)&C_velqor_scores_ext, 7},
    {"C_velqor_scores_run", (DL_FUNC)&C_velqor_scores_run, 11},
    {"C_velqor_hold_interrupts", (DL_FUNC)&C_velqor_hold_interrupts, 1},
    {"C_velqor_check_interrupt", (DL_FUNC)&C_velqor_check_interrupt, 0},
    {"C_velqor_tie_runs", (DL_FUNC)&C_velqor_tie_runs, 3},
    {"C_velqor_scan_nonfinite", (DL_FUNC)&C_velqor_scan_nonfinite, 3},
    {"C_velqor_nonfinite_cells", (DL_FUNC)&C_velqor_nonfinite_cells, 2},
    {"C_velqor_column_spreads", (DL_FUNC)&C_velqor_column_spreads, 3},
    {"C_velqor_columns_equal", (DL_FUNC)&C_velqor_columns_equal, 3},
    {"C_velqor_column_largest", (DL_FUNC)&C_velqor_column_largest, 2},
    {"C_velqor_max_threads", (DL_FUNC)&C_velqor_max_threads, 0},
    {NULL, NULL, 0},
};

attribute_visible void R_init_Velqor(DllInfo* dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  R_useDynamicSymbols(dll, FALSE);
}
