// Scores `columns` columns of n observations against y through the C API,
// normalized, on one thread, and prints the CPU milliseconds per column (the
// best of `rounds` calls). Built against any revision's sources by
// bench/compare-revision.sh, and run under callgrind there, so that the
// default path of two revisions can be compared on equal data.
//
// Usage: velqor_column_cost n columns rounds transform ties
//   transform: none, rank or unit; or core for velqor_scores_core() (the raw
//   values, as none); ties: 0 (continuous data) or k > 0 (x and y drawn from
//   k levels).
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <vector>

#include "velqor.h"

namespace {

double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s n columns rounds none|rank|unit|core ties\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int columns = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const char* name = argv[4];
  const int levels = std::atoi(argv[5]);
  const bool core = std::strcmp(name, "core") == 0;
  const int transform = std::strcmp(name, "none") == 0 || core ? VELQOR_TRANSFORM_NONE
                        : std::strcmp(name, "unit") == 0       ? VELQOR_TRANSFORM_UNIT
                                                               : VELQOR_TRANSFORM_RANK;
  // The kernel benchmark's data: predictors on [0, 3), y depends on two.
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> uniform(0.0, 3.0);
  std::uniform_int_distribution<int> level(0, levels > 0 ? levels - 1 : 0);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> x(static_cast<std::size_t>(n) * columns), y(n), scores(columns);
  for (double& v : x) v = levels > 0 ? level(engine) : uniform(engine);
  for (int i = 0; i < n; ++i) y[i] = x[i] + std::sin(2 * x[n + i]) + noise(engine);
  if (levels > 0) {
    for (double& v : y) v = static_cast<double>(static_cast<int>(v * levels / 5.0));
  }

  velqor_options options;
  velqor_default_options(&options);
  options.transform = transform;
  options.threads = 1;
  double best = 1e300;
  for (int r = 0; r < rounds; ++r) {
    const double start = cpu_seconds();
    const velqor_status status =
        core ? velqor_scores_core(x.data(), y.data(), n, columns, 1, 0, 0.0, scores.data(), nullptr)
             : velqor_scores_ext_core(x.data(), y.data(), n, columns, &options, scores.data(),
                                      nullptr);
    if (status != STATUS_OK) return 1;
    best = std::min(best, cpu_seconds() - start);
  }
  double sum = 0;
  for (double s : scores) sum += s;
  std::printf("%d\t%d\t%s\t%d\t%.4f\t%.17g\n", n, columns, name, levels, 1e3 * best / columns, sum);
  return 0;
}
