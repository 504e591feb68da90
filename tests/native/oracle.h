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

}  // namespace velqor_test

#endif  // VELQOR_TESTS_ORACLE_H
