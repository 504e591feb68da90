// Per-column cost by kind of column: tie-free, genotype, binary, Likert-5
// and Poisson(3) columns against a continuous y, through the C API with the
// default settings (transform "rank", normalized), on 1 and 2 threads.
// Prints wall milliseconds per column and nanoseconds per pair (n^2), the
// best of `rounds` calls. Uses the C API alone, so that it builds against
// any revision's core (see the header of bench/compare_peers.R).
//
// With rounds = 0 it scores each kind once on one thread, untimed, for
// callgrind: instructions per pair =
//   (Ir of velqor_scores_ext_core) / (columns * n^2), e.g.
//   valgrind --tool=callgrind --collect-atstart=no
//     --toggle-collect=velqor_scores_ext_core velqor_column_types 1000 4 0 genotype
//
// Usage: velqor_column_types n columns rounds [kind]
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "velqor.h"

namespace {

const char* const kKinds[] = {"tie-free", "genotype", "binary", "likert5", "poisson3"};

// Column-major columns of one kind, each drawn afresh.
std::vector<double> draw_columns(const char* kind, int n, int columns, std::mt19937_64& engine) {
  std::vector<double> x(static_cast<std::size_t>(n) * columns);
  std::uniform_real_distribution<double> uniform(0.0, 1.0);
  std::poisson_distribution<int> poisson(3.0);
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double u = uniform(engine);
    if (std::strcmp(kind, "tie-free") == 0) {
      x[i] = u;
    } else if (std::strcmp(kind, "genotype") == 0) {
      // Allele frequency 0.3, Hardy-Weinberg proportions.
      x[i] = u < 0.49 ? 0.0 : u < 0.91 ? 1.0 : 2.0;
    } else if (std::strcmp(kind, "binary") == 0) {
      x[i] = u < 0.5 ? 0.0 : 1.0;
    } else if (std::strcmp(kind, "likert5") == 0) {
      x[i] = std::floor(5.0 * u) + 1.0;
    } else {
      x[i] = poisson(engine);
    }
  }
  return x;
}

double seconds_of(const std::vector<double>& x, const std::vector<double>& y, int n, int columns,
                  int threads, std::vector<double>* scores) {
  velqor_options options;
  velqor_default_options(&options);
  options.threads = threads;
  const auto start = std::chrono::steady_clock::now();
  if (velqor_scores_ext_core(x.data(), y.data(), n, columns, &options, scores->data(), nullptr) !=
      STATUS_OK) {
    std::fprintf(stderr, "scoring failed\n");
    std::exit(1);
  }
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s n columns rounds [kind]\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int columns = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  std::mt19937_64 engine(11);
  std::normal_distribution<double> normal(0.0, 1.0);
  std::vector<double> y(n);
  for (double& v : y) v = normal(engine);
  std::vector<double> scores(columns);
  if (rounds > 0) {
    std::printf("%6s %8s %-9s | %10s %10s | %10s %10s\n", "n", "columns", "kind", "1t ms/col",
                "1t ns/pair", "2t ms/col", "2t ns/pair");
  }
  for (const char* kind : kKinds) {
    if (argc == 5 && std::strcmp(argv[4], kind) != 0) continue;
    const auto x = draw_columns(kind, n, columns, engine);
    if (rounds == 0) {
      seconds_of(x, y, n, columns, 1, &scores);
      continue;
    }
    double best[2] = {1e300, 1e300};
    for (int r = 0; r < rounds; ++r) {
      for (int t = 0; t < 2; ++t) {
        best[t] = std::min(best[t], seconds_of(x, y, n, columns, t + 1, &scores));
      }
    }
    const double pairs = static_cast<double>(n) * n * columns;
    std::printf("%6d %8d %-9s | %10.3f %10.2f | %10.3f %10.2f\n", n, columns, kind,
                1e3 * best[0] / columns, 1e9 * best[0] / pairs, 1e3 * best[1] / columns,
                1e9 * best[1] / pairs);
    std::fflush(stdout);
  }
  return 0;
}
