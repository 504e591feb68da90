/* R CMD check looks for source files only at the top of src/, but the
 * package keeps them in two folders: core/ (the scoring core, no R headers)
 * and r_binding/ (the .Call entry point and registration). Makevars lists
 * their objects explicitly, so this note is never compiled. */
