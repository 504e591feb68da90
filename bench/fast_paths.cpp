// What each fast path of the score engine earns: the score per column
// (normalized, y prepared once, each column transformed, scored and divided
// by the root of the self-scores, as a round of the driver does), with every
// path on and with one path off, on data where that path is taken. The two
// runs must give the same bits (within 1e-12 relative for the level paths,
// which add in another order); a line says so when they do not.
//
// Prints CPU milliseconds per column, the best of `rounds` runs. With
// rounds = 0 it runs the case once each way, untimed, for callgrind:
//   valgrind --tool=callgrind --callgrind-out-file=fast.out
//     build/bench/velqor_fast_paths 1000 4 0 4
//   callgrind_annotate --inclusive=yes fast.out | grep columns_
// whose two lines count the instructions with every path on and with the
// case's path off.
//
// Usage: velqor_fast_paths n columns rounds [case]   (case: 0 .. 17, see below)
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

double run_columns(const std::vector<double>& x, const std::vector<double>& raw_y, int n,
                   int columns, int transform, velqor::FastPaths paths) {
  velqor::ScoreEngine engine(n, transform, paths);
  std::vector<int32_t> order(n);
  std::vector<double> y(raw_y), column(n);
  velqor::apply_transform(y.data(), y.size(), transform, order.data());
  double y_self = 0, sum = 0;
  engine.self_score(y.data(), 0, &y_self);
  engine.prepare_response(y.data());
  for (int c = 0; c < columns; ++c) {
    const double* source = x.data() + static_cast<std::size_t>(c) * n;
    column.assign(source, source + n);
    velqor::apply_transform(column.data(), column.size(), transform, order.data());
    double score = 0;
    engine.cross_score(column.data(), y.data(), 0, &score);
    sum += score / std::sqrt(engine.self_score_of_last_x(0) * y_self);
  }
  return sum;
}

__attribute__((noinline)) double columns_with_every_path(const std::vector<double>& x,
                                                         const std::vector<double>& y, int n,
                                                         int columns, int transform) {
  return run_columns(x, y, n, columns, transform, velqor::FastPaths());
}

__attribute__((noinline)) double columns_with_one_path_off(const std::vector<double>& x,
                                                           const std::vector<double>& y, int n,
                                                           int columns, int transform,
                                                           bool velqor::FastPaths::*path) {
  velqor::FastPaths paths;
  paths.*path = false;
  return run_columns(x, y, n, columns, transform, paths);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fprintf(stderr, "usage: %s n columns rounds [case]\n", argv[0]);
    return 2;
  }
  const int n = std::atoi(argv[1]);
  const int columns = std::atoi(argv[2]);
  const int rounds = std::atoi(argv[3]);
  const int only_case = argc == 5 ? std::atoi(argv[4]) : -1;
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
  // Genotypes (three levels) and a binary response.
  std::vector<double> x_genotype(x), y_binary(y);
  for (double& v : x_genotype) v = v < 1.47 ? 0 : v < 2.73 ? 1 : 2;
  for (double& v : y_binary) v = v > 1.5;
  // Poisson(3) counts: 12 to 16 levels, more bins than registers hold.
  std::vector<double> x_poisson(x);
  std::poisson_distribution<int> poisson(3.0);
  for (double& v : x_poisson) v = poisson(engine);

  struct Case {
    const char* path;
    bool velqor::FastPaths::*off;
    const char* data;
    const std::vector<double>& x;
    const std::vector<double>& y;
    int transform;
    bool exact;  // bit for bit
  };
  using FP = velqor::FastPaths;
  const int rank = VELQOR_TRANSFORM_RANK, none = VELQOR_TRANSFORM_NONE;
  // Rank grids are tie-free ranks; with ties in y only x is one. Grid pairs
  // need x on a grid; paired anchors need it off one (raw values, or ties).
  // Two grids of at most kMaxTableObs take the grid tables, which add in
  // another order than the tree sweeps they replace.
  const bool trees = n > velqor::kMaxTableObs;
  const Case cases[] = {
      {"rank grids", &FP::rank_grids, "no ties", x, y, rank, trees},
      {"rank grids", &FP::rank_grids, "ties in y", x, y_tied, rank, true},
      {"grid pairs", &FP::grid_pairs, "no ties", x, y, rank, trees},
      {"grid pairs", &FP::grid_pairs, "ties in y", x, y_tied, rank, true},
      {"paired anchors", &FP::paired_anchors, "no ties", x, y, none, true},
      {"paired anchors", &FP::paired_anchors, "ties in x", x_tied, y, rank, true},
      {"vector sweep", &FP::vector_sweep, "no ties", x, y, rank, trees},
      {"vector sweep", &FP::vector_sweep, "no ties", x, y, none, true},
      {"vector sweep", &FP::vector_sweep, "ties in x", x_tied, y, rank, true},
      {"fixed depth", &FP::fixed_depth_trees, "no ties", x, y, rank, trees},
      {"fixed depth", &FP::fixed_depth_trees, "no ties", x, y, none, true},
      {"few levels", &FP::few_levels, "ties in x", x_tied, y, rank, false},
      {"few levels", &FP::few_levels, "genotypes", x_genotype, y, rank, false},
      {"few levels", &FP::few_levels, "binary y", x, y_binary, rank, false},
      {"level self", &FP::level_self_score, "genotypes", x_genotype, y, rank, false},
      {"level trees", &FP::level_trees, "Poisson(3)", x_poisson, y, rank, false},
      {"level self", &FP::level_self_score, "no ties", x, y, none, false},
      {"grid tables", &FP::grid_tables, "no ties", x, y, rank, trees},
  };
  if (rounds > 0) {
    std::printf("%6s %8s | %-14s %-10s %-9s | %11s %11s | %7s\n", "n", "columns", "path", "data",
                "transform", "on ms/col", "off ms/col", "off/on");
  }
  for (int k = 0; k < static_cast<int>(sizeof cases / sizeof cases[0]); ++k) {
    if (only_case >= 0 && k != only_case) continue;
    const Case& c = cases[k];
    double best[2] = {1e300, 1e300};
    double check[2] = {0, 0};
    for (int round = 0; round < std::max(rounds, 1); ++round) {
      for (int off = 0; off <= 1; ++off) {
        const double start = cpu_seconds();
        check[off] = off ? columns_with_one_path_off(c.x, c.y, n, columns, c.transform, c.off)
                         : columns_with_every_path(c.x, c.y, n, columns, c.transform);
        best[off] = std::min(best[off], (cpu_seconds() - start) / columns);
      }
    }
    const double difference = std::fabs(check[0] - check[1]) / std::fabs(check[1]);
    if (c.exact ? check[0] != check[1] : !(difference <= 1e-12)) {
      std::printf("(%s, %s: the two runs disagree: %.17g, %.17g)\n", c.path, c.data, check[0],
                  check[1]);
    }
    if (rounds == 0) continue;
    std::printf("%6d %8d | %-14s %-10s %-9s | %11.3f %11.3f | %7.2f\n", n, columns, c.path, c.data,
                c.transform == rank ? "rank" : "none", 1e3 * best[0], 1e3 * best[1],
                best[1] / best[0]);
    std::fflush(stdout);
  }
  return 0;
}
