/* What the entry points that read X a column at a time share: checks of X
 * and of the rows and columns asked for, and the pace of interrupt checks. */
#ifndef VELQOR_COLUMN_ACCESS_H
#define VELQOR_COLUMN_ACCESS_H

#include <Rinternals.h>
#include <stddef.h>

/* Raises an R error unless X is a double matrix; reads its dimensions. */
void velqor_read_dimensions(SEXP X, size_t* n_obs, R_xlen_t* n_columns);

/* `rows` (NULL for all, else 1-based integer positions) as 0-based rows in
 * memory R frees when the call returns; NULL for all. */
const int* velqor_zero_based_rows(SEXP rows, size_t n_obs, size_t* n_rows);

/* Raises an R error unless `columns` holds 1-based positions of columns. */
void velqor_check_columns(SEXP columns, R_xlen_t n_columns);

/* Counts values read and takes a pending interrupt every few milliseconds'
 * worth of them. May not return: call it only where nothing of the core is
 * alive. */
void velqor_pace_interrupts(size_t* values_read, size_t values);

#endif /* VELQOR_COLUMN_ACCESS_H */
