/* Compiled as C99 to prove the public header is usable from C. */
#include "velqor.h"

const char* velqor_header_c_check(void) { return velqor_error_message(STATUS_OK); }

int velqor_header_c_options_check(void) {
  velqor_options options;
  velqor_default_options(&options);
  options.transform = VELQOR_TRANSFORM_UNIT;
  return options.threads;
}
