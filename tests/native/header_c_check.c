/* Compiled as C99 to prove the public header is usable from C. */
#include "velqor.h"

#if VELQOR_VERSION_NUMBER < 300
#error "VELQOR_VERSION_NUMBER must be usable in #if"
#endif

const char* velqor_header_c_check(void) { return velqor_error_message(STATUS_OK); }

/* Compares the number compiled in from the header with the one the linked library reports; on a
   mismatch the library's own string is returned. */
const char* velqor_header_c_version(void) {
  return velqor_version() == VELQOR_VERSION_NUMBER ? VELQOR_VERSION_STRING
                                                   : velqor_version_string();
}

static int never_stop(void* context) {
  (void)context;
  return 0;
}

/* Returns -1 if either initializer fails. The fields are set only after both calls, and the local
   rows array is not used beyond this function. */
int velqor_header_c_options_check(void) {
  const int32_t rows[2] = {0, 1};
  velqor_options options;
  velqor_run_report report;
  if (velqor_default_options(&options) != STATUS_OK) return -1;
  if (velqor_options_init(&options, VELQOR_OPTIONS_MIN_SIZE) != STATUS_OK) return -1;
  options.transform = VELQOR_TRANSFORM_UNIT;
  options.rows = rows;
  options.n_rows = 2;
  options.stop = never_stop;
  report.columns_done = VELQOR_MIN_THREAD_WORK + VELQOR_MAX_THREADS;
  return options.threads + (int)report.columns_done;
}
