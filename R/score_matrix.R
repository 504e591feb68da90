# Internal: scores every column of a validated double matrix against a double
# vector. The exported functions validate and coerce before calling this.
score_matrix <- function(X, y, normalize, absolute_kappa, ridge) {
  .Call(C_velqor_scores, X, y, normalize, absolute_kappa, ridge)
}
