/* Entry points the registration table refers to, and the interrupt poll
 * they share. */
#ifndef VELQOR_BINDING_H
#define VELQOR_BINDING_H

#include <Rinternals.h>
#include <setjmp.h>

SEXP C_velqor_scores(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa, SEXP ridge);
SEXP C_velqor_scores_ext(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa, SEXP ridge,
                         SEXP transform, SEXP threads);
SEXP C_velqor_scores_run(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa, SEXP ridge,
                         SEXP transform, SEXP threads, SEXP rows, SEXP first_column, SEXP n_columns,
                         SEXP pairwise, SEXP anchors, SEXP tick);
SEXP C_velqor_hold_interrupts(SEXP hold);
SEXP C_velqor_check_interrupt(void);
SEXP C_velqor_tie_runs(SEXP X, SEXP rows, SEXP columns);
SEXP C_velqor_scan_nonfinite(SEXP X, SEXP y, SEXP counts);
SEXP C_velqor_nonfinite_cells(SEXP X, SEXP columns);
SEXP C_velqor_column_spreads(SEXP X, SEXP rows, SEXP pairwise);
SEXP C_velqor_columns_equal(SEXP X, SEXP y, SEXP rows);
SEXP C_velqor_column_largest(SEXP X, SEXP rows);
SEXP C_velqor_table_scores(SEXP row_counts, SEXP column_counts, SEXP cells, SEXP threads);
SEXP C_velqor_draw_tables(SEXP row_counts, SEXP column_counts, SEXP run_seed, SEXP key, SEXP count);
SEXP C_velqor_table_tests(SEXP levels, SEXP margins, SEXP keys, SEXP run_seed, SEXP first_column,
                          SEXP observed, SEXP rule, SEXP threads, SEXP keep);
SEXP C_velqor_version(void);
SEXP C_velqor_max_threads(void);

/* The state of velqor_interrupt_pending() for one call of the core. */
typedef struct interrupt_poll {
  SEXP token; /* from R_MakeUnwindCont(), protected by the caller */
  int jumped; /* R started a jump, held in token until R_ContinueUnwind() */
  jmp_buf return_point;
  /* An R function called with the columns done so far at every poll (the
   * core writes them to columns_done), or R_NilValue. */
  SEXP tick;
  double columns_done;
} interrupt_poll;

/* Starts `poll` for one call of the core, with `tick` (a function, or
 * R_NilValue for none). Protects the unwind token it makes: the caller
 * unprotects it, with its own, once the core has returned. */
void velqor_interrupt_poll_start(interrupt_poll* poll, SEXP tick);

/* A velqor_stop_callback for a context pointing to an interrupt_poll: asks R
 * whether the user has interrupted, without unwinding; nonzero when so. */
int velqor_interrupt_pending(void* context);

#endif /* VELQOR_BINDING_H */
