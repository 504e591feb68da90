// The library's own version, for callers that compiled against another
// header: the macros of velqor.h as this library was built with them.
#include "velqor.h"

extern "C" int velqor_version(void) { return VELQOR_VERSION_NUMBER; }

extern "C" const char* velqor_version_string(void) { return VELQOR_VERSION_STRING; }
