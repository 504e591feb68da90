// Options for the extended entry points as the tests want them: every
// setting named, and threads for any amount of work, so that small problems
// run on several.
#ifndef VELQOR_TESTS_TEST_OPTIONS_H
#define VELQOR_TESTS_TEST_OPTIONS_H

#include "velqor.h"

namespace velqor_test {

inline velqor_options make_options(int transform, int threads, int normalize = 1,
                                   int absolute_kappa = 0, double ridge = 0.0) {
  velqor_options options;
  velqor_default_options(&options);
  options.transform = transform;
  options.threads = threads;
  options.normalize = normalize;
  options.absolute_kappa = absolute_kappa;
  options.ridge = ridge;
  options.min_thread_work = 0;
  return options;
}

}  // namespace velqor_test

#endif
