// What the rank-grid paths of the score engine earn: the default score
// (transform "rank", normalized) per column, with the grid paths and with
// the general paths alone, on tie-free data and with ties in x or in y.
// Prints CPU milliseconds per column, the best of `rounds` runs. With
// rounds = 0 it runs each configuration once, untimed, for callgrind, e.g.
// for the data of kind 0 (no ties; 1: ties in y, 2: ties in x):
//   valgrind --tool=callgrind --callgrind-out-file=fast.out
//     build/bench/velqor_fast_paths 1000 4 0 0
//   callgrind_annotate --inclusive=yes fast.out | grep columns_
// whose two lines count the instructions of the grid and the general paths.
//
// Usage: velqor_fast_paths n columns rounds [kind]
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

#include "score_engine.h"
#include "transform.h"

namespace {

double cpu_seconds() {
  timespec now;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Scores every column against y as a round of the driver does: y ranked
// and prepared once, each column ranked, scored and normalized by its
// self-score.
double run_columns(const std::vector<double>& x, const std::vector<double>& raw_y, int n,
                   int columns, bool use_rank_grids) {
  velqor::ScoreEngine engine(n, VELQOR_TRANSFORM_RANK, use_rank_grids);
  std::vector<int32_t> order(n);
  std::vector<double> y(raw_y), column(n);
  velqor::rank_transform(y.data(), y.size(), order.data());
  double y_self = 0, sum = 0;
  engine.self_score(y.data(), 0, &y_self);
  engine.prepare_response(y.data());
  for (int c = 0; c < columns; ++c) {
    const double* source = x.data() + static_cast<std::size_t>(c) * n;
    column.assign(source, source + n);
    velqor::rank_transform(column.data(), column.size(), order.data());
    double score = 0;
    engine.cross_score(column.data(), y.data(), 0, &score);
    sum += score / std::sqrt(engine.self_score_of_last_x(0) * y_self);
  }
  return sum;
}

__attribute__((noinline)) double columns_on_grids(const std::vector<double>& x,
                                                  const std::vector<double>& y, int n,
                                                  int columns) {
  return run_columns(x, y, n, columns, true);
}

__attribute__((noinline)) double columns_on_general_paths(const std::vector<double>& x,
                                                          const std::vector<double>& y, int n,
                                                          int columns) {
  return run_columns(x, y, n, columns, false);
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
  const int only_kind = argc == 5 ? std::atoi(argv[4]) : -1;
  std::mt19937_64 engine(7);
  std::uniform_real_distribution<double> uniform(0.0, 3.0);
  std::normal_distribution<double> noise(0.0, 0.3);
  std::vector<double> x(static_cast<std::size_t>(n) * columns), y(n);
  for (double& v : x) v = uniform(engine);
  for (int i = 0; i < n; ++i) y[i] = x[i] + std::sin(2 * x[n + i]) + noise(engine);
  // Five levels: heavy ties, as in a count or a rating.
  std::vector<double> x_tied(x), y_tied(y);
  for (double& v : x_tied) v = std::floor(v * 5 / 3);
  for (double& v : y_tied) v = std::floor(v);

  const struct {
    const char* name;
    const std::vector<double>& x;
    const std::vector<double>& y;
  } kinds[] = {{"no ties", x, y}, {"ties in y", x, y_tied}, {"ties in x", x_tied, y}};
  std::printf("%6s %8s %-10s | %14s %14s | %8s\n", "n", "columns", "data", "grids ms/col",
              "general ms/col", "general/grids");
  for (int k = 0; k < 3; ++k) {
    if (only_kind >= 0 && k != only_kind) continue;
    const auto& kind = kinds[k];
    double best[2] = {1e300, 1e300};
    double check[2] = {0, 0};
    for (int round = 0; round < std::max(rounds, 1); ++round) {
      for (int general = 0; general <= 1; ++general) {
        const double start = cpu_seconds();
        check[general] = general ? columns_on_general_paths(kind.x, kind.y, n, columns)
                                 : columns_on_grids(kind.x, kind.y, n, columns);
        best[general] = std::min(best[general], (cpu_seconds() - start) / columns);
      }
    }
    if (check[0] != check[1])
      std::printf("(the two paths disagree: %.17g, %.17g)\n", check[0], check[1]);
    if (rounds == 0) continue;
    std::printf("%6d %8d %-10s | %14.3f %14.3f | %8.2f\n", n, columns, kind.name, 1e3 * best[0],
                1e3 * best[1], best[1] / best[0]);
  }
  return 0;
}
