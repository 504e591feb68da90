/* Compiled as C99 to prove the public header is usable from C. */
#include "velqor.h"

const char* velqor_header_c_check(void) { return velqor_error_message(STATUS_OK); }
