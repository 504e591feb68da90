// Status messages of the scoring core: the one table every caller reads.
#include "velqor.h"

namespace {

const char* const kStatusMessages[] = {
    "no error",                                   // STATUS_OK
    "invalid dimensions or null pointer",         // STATUS_INVALID_ARGUMENT
    "memory allocation failed",                   // STATUS_NO_MEMORY
    "input contains non-finite numeric values",   // STATUS_NON_FINITE
    "ridge must be a finite nonnegative number",  // STATUS_BAD_RIDGE
};

const char kUnknownStatus[] = "unknown error";

}  // namespace

extern "C" const char* velqor_error_message(velqor_status status) {
  // Read as unsigned so that negative codes fall outside the table too.
  const auto code = static_cast<uint32_t>(status);
  const auto count = sizeof kStatusMessages / sizeof kStatusMessages[0];
  return code < count ? kStatusMessages[code] : kUnknownStatus;
}
