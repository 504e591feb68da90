// Direct evaluation of the score's definition, O(n^3), in long double and in
// a form that keeps its digits on any scale: the reference the kernel is
// tested against.
#ifndef VELQOR_TESTS_ORACLE_H
#define VELQOR_TESTS_ORACLE_H

#include <cstdint>
#include <vector>

namespace velqor_test {

// The score of values read as angles (transform "none"), its balls taken on
// the same values.
double oracle_score(const std::vector<double>& x, const std::vector<double>& y,
                    bool absolute_kappa);

// Where a vector's values sit (positions: the balls are taken on them) and
// what the local cosine term reads (values: angles, or under the transforms
// values in [0, 1]).
struct Geometry {
  std::vector<double> position, value;
};

// The score of values read as angles, with balls taken on the positions.
double oracle_raw_score(const Geometry& x, const Geometry& y, bool absolute_kappa);

// The mean score over the four reflections v -> 1 - v of the values of x
// and y, straight from kappa = mean cos(a) cos(b) - cos(1/2)^2 mean cos(a)
// mean cos(b) for a = value - 1/2, b likewise, with balls on the positions.
double oracle_reflection_score(const Geometry& x, const Geometry& y, bool absolute_kappa);

// The geometry of the default transform: positions 2r for the average rank
// r (whole numbers, so distances are exact), values the midranks
// (r - 1/2) / n.
Geometry rank_geometry(const std::vector<double>& v);

// The geometry of the unit transform: positions as the transform places
// them for the balls (the raw values, or their codes when the values lie on
// a lattice; place_unit_values() has tests of its own), values
// (v - min) / (max - min), 1/2 for a constant vector. The range must be
// finite.
Geometry unit_geometry(const std::vector<double>& v);

// The same geometry with every value v replaced by 1 - v.
Geometry reflected(Geometry g);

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
