// Direct evaluation of the score's definition, O(n^3), in long double and in
// a form that keeps its digits on any scale: the reference the kernel is
// tested against.
#ifndef VELQOR_TESTS_ORACLE_H
#define VELQOR_TESTS_ORACLE_H

#include <cstdint>
#include <vector>

namespace velqor_test {

double oracle_score(const std::vector<double>& x, const std::vector<double>& y,
                    bool absolute_kappa);

// Reproducible test data: values drawn uniformly from [low, high), or, when
// levels > 0, from `levels` evenly spaced values in that range (heavy ties).
std::vector<double> random_vector(std::size_t n, uint64_t seed, double low, double high,
                                  int levels = 0);

// |a - b| relative to max(|a|, |b|, floor).
double relative_difference(double a, double b, double floor = 1e-300);

// A column-major matrix of n_pred columns on [0, 3): column c depends on y
// when c is even and has heavy ties when c is a multiple of three.
struct Problem {
  int n_obs, n_pred;
  std::vector<double> x, y;
};

Problem make_problem(int n_obs, int n_pred, uint64_t seed);

}  // namespace velqor_test

#endif  // VELQOR_TESTS_ORACLE_H
