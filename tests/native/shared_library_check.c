/* Loads the R package's shared library as any native caller would and calls
 * the exported core functions by their plain names. */
#include <dlfcn.h>
#include <math.h>
#include <stdio.h>
#include <string.h>

#include "velqor.h"

/* dlsym gives back a bare address, so the compiler can't compare these signatures with the
   library's functions. Each one has to follow its declaration in velqor.h by hand; a mismatch
   would compile and then be undefined behaviour at the call. */
typedef const char* (*error_message_fn)(velqor_status);
typedef double (*single_score_fn)(const double*, const double*, int, int);
typedef velqor_status (*scores_fn)(const double*, const double*, int, int, int, int, double,
                                   double*, progress_callback);
typedef velqor_status (*options_init_fn)(velqor_options*, size_t);
typedef int (*version_fn)(void);
typedef const char* (*version_string_fn)(void);
typedef velqor_status (*scores_ext_fn)(const double*, const double*, int, int,
                                       const velqor_options*, double*, progress_callback);
typedef velqor_status (*scores_run_fn)(const double*, const double*, int, int,
                                       const velqor_options*, double*, int32_t*,
                                       velqor_run_report*);

static int failures = 0;
static int checks = 0;

/* Records a failure and goes on, so one run can report several. Nothing stops here: code that
   depends on an earlier check has to look at failures itself, as main does after the lookups. */
static void check(int ok, const char* what) {
  ++checks;
  if (!ok) {
    ++failures;
    fprintf(stderr, "FAILED: %s\n", what);
  }
}

/* Exits with 2 for wrong usage, 1 when the library can't be loaded or a check fails, and 0
   otherwise. */
int main(int argc, char** argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s path/to/Velqor.so\n", argv[0]);
    return 2;
  }
  /* RTLD_NOW resolves undefined functions at load time, so a missing dependency shows up here and
     not at some later call. RTLD_LOCAL keeps the library's names out of the global scope; they are
     reached through this handle. */
  void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "cannot load %s: %s\n", argv[1], dlerror());
    return 1;
  }
  /* dlsym returns an object pointer; POSIX guarantees it converts to a
   * function pointer, which the memcpy spells out without a cast warning. */
  void* symbol;
  error_message_fn error_message;
  single_score_fn single_score;
  scores_fn scores;
  options_init_fn options_init;
  version_fn version;
  version_string_fn version_string;
  scores_ext_fn scores_ext;
  scores_run_fn scores_run;
  symbol = dlsym(library, "velqor_error_message");
  check(symbol != NULL, "velqor_error_message is exported");
  /* A failed lookup copies a null pointer, which does no harm until it is called; the return after
     the lookups prevents that. */
  memcpy(&error_message, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_single_score_core");
  check(symbol != NULL, "velqor_single_score_core is exported");
  memcpy(&single_score, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_scores_core");
  check(symbol != NULL, "velqor_scores_core is exported");
  memcpy(&scores, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_options_init");
  check(symbol != NULL, "velqor_options_init is exported");
  memcpy(&options_init, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_version");
  check(symbol != NULL, "velqor_version is exported");
  memcpy(&version, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_version_string");
  check(symbol != NULL, "velqor_version_string is exported");
  memcpy(&version_string, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_scores_ext_core");
  check(symbol != NULL, "velqor_scores_ext_core is exported");
  memcpy(&scores_ext, &symbol, sizeof symbol);
  symbol = dlsym(library, "velqor_scores_run_core");
  check(symbol != NULL, "velqor_scores_run_core is exported");
  memcpy(&scores_run, &symbol, sizeof symbol);
  /* dlsym matches raw symbol names, so a C++ function has to be given in its mangled form, which
     encodes the parameter types too. Here NULL is the passing result. */
  check(dlsym(library, "_ZN6velqor18compute_pair_scoreEPKdS1_iiPd") == NULL,
        "internal functions stay hidden");
  /* Going on would call through a null pointer if a lookup had failed. */
  if (failures > 0) return 1;

  /* The macro was compiled in from the header while the call asks the loaded binary, so a library
     built from a different header version is noticed. */
  check(version() == VELQOR_VERSION_NUMBER, "the library's version is the header's");
  check(strcmp(version_string(), VELQOR_VERSION_STRING) == 0, "and so is its version string");
  check(strcmp(error_message(STATUS_NON_FINITE), "input contains non-finite numeric values") == 0,
        "status 3 message");
  check(strcmp(error_message(-1), "unknown error") == 0, "unknown status message");

  {
    const double x[2] = {0.0, 1.0};
    /* About 0.70807 / 64 = 0.011064. Doubles of that size lie about 1.7e-18 apart, so the 1e-16
       tolerance allows for rounding and little else. */
    const double expected = sin(1.0) * sin(1.0) / 64.0;
    check(fabs(single_score(x, x, 2, 0) - expected) < 1e-16, "score of x = y = (0, 1)");
    check(isnan(single_score(x, x, 0, 0)), "no observations gives NaN");
  }
  {
    const double x[6] = {0.1, 0.7, 1.9, 2.5, 0.4, 0.4}; /* two columns of 3 */
    const double y[3] = {0.3, 1.1, 2.0};
    double out[2] = {-1.0, -1.0};
    check(scores(x, y, 3, 2, 0, 0, 0.0, out, NULL) == STATUS_OK, "driver succeeds");
    /* Columns lie one after another, so x + 3 starts the second. The comparison is exact: driver
       and single call must agree to the last digit, not just closely. */
    check(out[0] == single_score(x, y, 3, 0) && out[1] == single_score(x + 3, y, 3, 0),
          "driver scores each column");
    check(scores(x, y, 3, 2, 1, 0, -1.0, out, NULL) == STATUS_BAD_RIDGE, "bad ridge status");
  }
  {
    /* Two threads started inside the library from a plain C program. */
    double x[3 * 60], y[3] = {0.3, 1.1, 2.0}, one[60], two[60], plain[60];
    velqor_options options;
    int c;
    for (c = 0; c < 3 * 60; ++c) x[c] = sin(0.37 * c);
    check(options_init(&options, sizeof options) == STATUS_OK, "options filled");
    check(options.transform == VELQOR_TRANSFORM_RANK && options.threads == 1, "default options");
    options.min_thread_work = 0; /* threads even for this little work */
    check(scores_ext(x, y, 3, 60, &options, one, NULL) == STATUS_OK, "extended driver succeeds");
    options.threads = 2;
    check(scores_ext(x, y, 3, 60, &options, two, NULL) == STATUS_OK, "two threads succeed");
    /* memcmp compares bytes, which is stricter than == in that 0.0 and -0.0 would differ. */
    check(memcmp(one, two, sizeof one) == 0, "two threads give the scores of one");
    /* threads is still 2, so this also sets a threaded run against velqor_scores_core. */
    options.transform = VELQOR_TRANSFORM_NONE;
    check(scores_ext(x, y, 3, 60, &options, two, NULL) == STATUS_OK &&
              scores(x, y, 3, 60, 1, 0, 0.0, plain, NULL) == STATUS_OK &&
              memcmp(two, plain, sizeof plain) == 0,
          "no transform gives the scores of velqor_scores_core");
    options.threads = 0;
    check(scores_ext(x, y, 3, 60, &options, two, NULL) == STATUS_INVALID_ARGUMENT,
          "zero threads are rejected");
  }
  {
    /* Pairwise: the second column loses a row. */
    double x[8] = {0.1, 0.7, 1.9, 2.5, 0.4, NAN, 1.2, 0.9};
    const double y[4] = {0.3, 1.1, 2.0, 2.2};
    /* Rows 0, 2 and 3 of the second column and of y; row 1 goes because x holds NAN there, and y's
       1.1 goes with it. */
    const double x_part[3] = {0.4, 1.2, 0.9}, y_part[3] = {0.3, 2.0, 2.2};
    double out[2], part;
    int32_t rows_used[2];
    velqor_run_report report;
    velqor_options options;
    options_init(&options, sizeof options);
    options.pairwise = 1;
    check(scores_run(x, y, 4, 2, &options, out, rows_used, &report) == STATUS_OK,
          "pairwise run succeeds");
    check(rows_used[0] == 4 && rows_used[1] == 3 && report.columns_done == 2 && !report.stopped,
          "rows used and report");
    /* The transform is still the default, rank, so equality requires ranking after the row is
       dropped: y's 0.3, 2.0, 2.2 rank 1, 2, 3 here but 1, 3, 4 among all four rows. */
    check(scores_ext(x_part, y_part, 3, 1, &options, &part, NULL) == STATUS_OK && out[1] == part,
          "pairwise scores a column on its finite rows");
  }
  /* The function pointers must not be used after this, so it follows the last call. */
  dlclose(library);
  printf("%d passed, %d failed\n", checks - failures, failures);
  return failures == 0 ? 0 : 1;
}
