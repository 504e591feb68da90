/* Entry points the registration table refers to. */
#ifndef VELQOR_BINDING_H
#define VELQOR_BINDING_H

#include <Rinternals.h>

SEXP C_velqor_scores(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa, SEXP ridge);
SEXP C_velqor_scores_ext(SEXP X, SEXP y, SEXP normalize, SEXP absolute_kappa, SEXP ridge,
                         SEXP transform, SEXP threads);
SEXP C_velqor_hold_interrupts(SEXP hold);

#endif /* VELQOR_BINDING_H */
