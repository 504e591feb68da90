// Kernel and driver benchmark against the baseline transcription, and the
// cost of the rank transform.
//
// Prints two tables. The first compares the package with the baseline and
// goes, as tab-separated values, to the path given as first argument, for
// bench/compare_energy.R to join with the R-level peer timings. The second
// compares, per column, the default run (transform "rank") with one on the
// raw values (transform "none"), both normalized, on one thread.
#include <malloc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <random>
#include <vector>

#include "baseline_kernel.h"
#include "pair_score.h"
#include "velqor.h"

// Live and peak heap bytes taken through calloc (the core's only allocator),
// counted while `tracking` is set. Linked with -Wl,--wrap=calloc,--wrap=free.
extern "C" void* __real_calloc(std::size_t count, std::size_t size);
extern "C" void __real_free(void* pointer);
namespace {
bool tracking = false;
std::size_t live_bytes = 0, peak_bytes = 0;
}  // namespace
extern "C" void* __wrap_calloc(std::size_t count, std::size_t size) {
  void* pointer = __real_calloc(count, size);
  if (tracking && pointer != nullptr) {
    live_bytes += malloc_usable_size(pointer);
    peak_bytes = std::max(peak_bytes, live_bytes);
  }
  return pointer;
}
extern "C" void __wrap_free(void* pointer) {
  if (tracking && pointer != nullptr) live_bytes -= malloc_usable_size(pointer);
  __real_free(pointer);
}

namespace {

// CPU time of this process: unlike wall time, it does not count the time
// other processes on a busy machine hold the cores.
double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// CPU seconds per call: the best of three batches, each at least min_seconds long.
double seconds_per_call(const std::function<void()>& call, double min_seconds) {
  double best = 1e300;
  for (int batch = 0; batch < 3; ++batch) {
    long calls = 0;
    const double start = cpu_seconds();
    double elapsed = 0;
    do {
      call();
      ++calls;
      elapsed = cpu_seconds() - start;
    } while (elapsed < min_seconds);
    best = std::min(best, elapsed / calls);
    if (elapsed > 4 * min_seconds) break;  // slow calls: one batch is enough
  }
  return best;
}

std::size_t peak_bytes_of(const std::function<void()>& call) {
  live_bytes = peak_bytes = 0;
  tracking = true;
  call();
  tracking = false;
  return peak_bytes;
}

double relative_difference(double a, double b) {
  const double scale = std::max({std::fabs(a), std::fabs(b), 1e-300});
  return std::fabs(a - b) / scale;
}

// Predictors uniform on [0, 3]; y depends on the even columns.
struct Data {
  int n_obs, n_pred;
  std::vector<double> x, y;
};

Data make_data(int n_obs, int n_pred, unsigned seed) {
  std::mt19937_64 engine(seed);
  std::uniform_real_distribution<double> uniform(0.0, 3.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  Data d{n_obs, n_pred, std::vector<double>(static_cast<std::size_t>(n_obs) * n_pred),
         std::vector<double>(n_obs)};
  for (double& v : d.x) v = uniform(engine);
  for (int i = 0; i < n_obs; ++i) d.y[i] = d.x[i] + std::sin(2 * d.x[n_obs + i]) + noise(engine);
  return d;
}

// CPU seconds per column of velqor_scores_ext_core with the rank transform
// and with none: the best of `rounds` rounds in which the two take turns.
struct TransformCost {
  double rank_seconds, none_seconds;
};

TransformCost transform_cost(const Data& d, int rounds) {
  std::vector<double> scores(d.n_pred);
  const auto run = [&](int transform) {
    velqor_options options;
    velqor_default_options(&options);
    options.transform = transform;
    options.normalize = 1;
    options.threads = 1;
    return seconds_per_call(
               [&] {
                 velqor_scores_ext_core(d.x.data(), d.y.data(), d.n_obs, d.n_pred, &options,
                                        scores.data(), nullptr);
               },
               0.3) /
           d.n_pred;
  };
  TransformCost cost{1e300, 1e300};
  for (int round = 0; round < rounds; ++round) {
    cost.rank_seconds = std::min(cost.rank_seconds, run(VELQOR_TRANSFORM_RANK));
    cost.none_seconds = std::min(cost.none_seconds, run(VELQOR_TRANSFORM_NONE));
  }
  return cost;
}

}  // namespace

// A positive whole number from the environment, or `fallback`.
int setting(const char* name, int fallback) {
  const char* value = std::getenv(name);
  const int number = value != nullptr ? std::atoi(value) : 0;
  return number > 0 ? number : fallback;
}

int main(int argc, char** argv) {
  // Rounds of timing for n up to 1000 (VELQOR_BENCH_ROUNDS) and above (one,
  // since a baseline round at n = 3000 takes minutes). VELQOR_BENCH_MAX_N
  // leaves out the larger sizes, for quick comparisons while tuning.
  const int rounds_small = setting("VELQOR_BENCH_ROUNDS", 3);
  const int rounds_large = 1;
  const int max_n = setting("VELQOR_BENCH_MAX_N", 3000);
  std::FILE* tsv = argc > 1 ? std::fopen(argv[1], "w") : nullptr;
  if (tsv != nullptr) {
    std::fprintf(tsv,
                 "n\tcolumns\tcross_seconds\tbaseline_cross_seconds\tdriver_seconds_per_column\t"
                 "baseline_driver_seconds_per_column\tpeak_bytes\tbaseline_peak_bytes\t"
                 "max_relative_difference\n");
  }
  std::printf("%6s %8s | %12s %10s %12s %8s | %14s %14s %8s | %10s %10s | %9s\n", "n", "columns",
              "cross ms", "ns/term", "baseline ms", "speedup", "driver ms/col", "baseline ms/col",
              "speedup", "peak KiB", "base KiB", "max rel");
  const struct { int n_obs, n_pred; } sizes[] = {{100, 20}, {300, 20}, {1000, 20}, {3000, 4}};
  // VELQOR_BENCH_TRANSFORMS_ONLY leaves out this first, slow table.
  const bool transforms_only = setting("VELQOR_BENCH_TRANSFORMS_ONLY", 0) > 0;
  for (const auto& size : sizes) {
    if (size.n_obs > max_n || transforms_only) continue;
    const Data d = make_data(size.n_obs, size.n_pred, 42);
    const double* x0 = d.x.data();
    const int n = d.n_obs;
    double sink = 0;

    // The package and the baseline take turns, round after round, and each
    // keeps its best time: on a machine shared with other jobs a slow spell
    // then hits both rather than one.
    std::vector<double> scores(d.n_pred), baseline_scores(d.n_pred);
    double cross = 1e300, baseline_cross = 1e300, driver = 1e300, baseline_driver = 1e300;
    const int rounds = n <= 1000 ? rounds_small : rounds_large;
    for (int round = 0; round < rounds; ++round) {
      cross = std::min(cross, seconds_per_call(
                                  [&] {
                                    double s = 0;
                                    velqor::compute_pair_score(x0, d.y.data(), n, 0, &s);
                                    sink += s;
                                  },
                                  0.3));
      baseline_cross = std::min(baseline_cross, seconds_per_call(
                                                    [&] {
                                                      double s = 0;
                                                      velqor_bench::baseline_pair_score(
                                                          x0, d.y.data(), n, 0, &s);
                                                      sink += s;
                                                    },
                                                    0.3));
      driver = std::min(driver, seconds_per_call(
                                    [&] {
                                      velqor_scores_core(x0, d.y.data(), n, d.n_pred, 1, 0, 0.0,
                                                         scores.data(), nullptr);
                                    },
                                    0.3) /
                                    d.n_pred);
      baseline_driver = std::min(baseline_driver, seconds_per_call(
                                                      [&] {
                                                        velqor_bench::baseline_scores(
                                                            x0, d.y.data(), n, d.n_pred, 1, 0, 0.0,
                                                            baseline_scores.data());
                                                      },
                                                      0.3) /
                                                      d.n_pred);
    }

    double max_difference = 0;
    for (int c = 0; c < d.n_pred; ++c) {
      max_difference = std::max(max_difference, relative_difference(scores[c], baseline_scores[c]));
      const double* column = x0 + static_cast<std::size_t>(c) * n;
      for (int absolute_kappa = 0; absolute_kappa <= 1; ++absolute_kappa) {
        double a = 0, b = 0;
        velqor::compute_pair_score(column, d.y.data(), n, absolute_kappa, &a);
        velqor_bench::baseline_pair_score(column, d.y.data(), n, absolute_kappa, &b);
        max_difference = std::max(max_difference, relative_difference(a, b));
      }
    }

    const std::size_t peak = peak_bytes_of([&] {
      double s = 0;
      velqor::compute_pair_score(x0, d.y.data(), n, 0, &s);
    });
    const std::size_t baseline_peak = peak_bytes_of([&] {
      double s = 0;
      velqor_bench::baseline_pair_score(x0, d.y.data(), n, 0, &s);
    });

    const double terms = static_cast<double>(n) * n;
    std::printf(
        "%6d %8d | %12.3f %10.2f %12.3f %7.1fx | %14.3f %14.3f %7.1fx | %10.1f %10.1f | %9.1e\n", n,
        d.n_pred, cross * 1e3, cross / terms * 1e9, baseline_cross * 1e3, baseline_cross / cross,
        driver * 1e3, baseline_driver * 1e3, baseline_driver / driver, peak / 1024.0,
        baseline_peak / 1024.0, max_difference);
    std::fflush(stdout);
    if (tsv != nullptr) {
      std::fprintf(tsv, "%d\t%d\t%.9g\t%.9g\t%.9g\t%.9g\t%zu\t%zu\t%.3g\n", n, d.n_pred, cross,
                   baseline_cross, driver, baseline_driver, peak, baseline_peak, max_difference);
    }
    if (sink == 12345.678) std::printf(" ");  // keeps the timed calls alive
  }
  if (tsv != nullptr) std::fclose(tsv);

  // The default transform against the raw values, per column.
  std::printf("\nPer column, normalized, one thread: transform \"rank\" against \"none\"\n");
  std::printf("%6s %8s | %13s %13s | %10s\n", "n", "columns", "rank ms/col", "none ms/col",
              "rank/none");
  const struct { int n_obs, n_pred; } transform_sizes[] = {{300, 40}, {1000, 24}, {3000, 6}};
  for (const auto& size : transform_sizes) {
    if (size.n_obs > max_n) continue;
    const Data d = make_data(size.n_obs, size.n_pred, 7);
    const TransformCost cost = transform_cost(d, size.n_obs <= 1000 ? rounds_small : rounds_large);
    std::printf("%6d %8d | %13.3f %13.3f | %10.3f\n", d.n_obs, d.n_pred, cost.rank_seconds * 1e3,
                cost.none_seconds * 1e3, cost.rank_seconds / cost.none_seconds);
    std::fflush(stdout);
  }
  return 0;
}
