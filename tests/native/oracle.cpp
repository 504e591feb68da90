/*
 * Computes scores by visiting each anchor and second observation and recounting both balls from
 * scratch. A score function first reduces every observation to a few trigonometric terms, then
 * hands sum_over_pairs() a callable that turns the members of a joint ball into kappa. Positions
 * decide membership and values enter only kappa, so the two may follow different scales. The other
 * functions build such geometries, draw seeded data and compare results; no state is kept between
 * calls.
 */
#include "oracle.h"

#include <algorithm>
#include <cmath>
#include <random>

#include "transform.h"

namespace velqor_test {
namespace {

// Per observation, the long double values a kappa form needs.
struct KappaInputs {
  std::vector<long double> first, second, third;
};

// The sum over anchors j and second observations i of w^2 * kappa, with the
// balls on the positions and kappa(inputs, members) from the members of the
// joint ball.
template <class Kappa>
double sum_over_pairs(const Geometry& x, const Geometry& y, bool absolute_kappa, Kappa kappa_of) {
  const std::size_t n = x.position.size();
  const long double nd = static_cast<long double>(n);
  std::vector<std::size_t> members;
  long double total = 0.0L;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t i = 0; i < n; ++i) {
      const double radius_x = std::fabs(x.position[i] - x.position[j]);
      const double radius_y = std::fabs(y.position[i] - y.position[j]);
      long double ball_x = 0, ball_y = 0;
      members.clear();
      for (std::size_t k = 0; k < n; ++k) {
        // The comparison is closed and uses the same expression as the radius, so for finite
        // positions k = i and k = j both pass. The joint ball is thus never empty, and the
        // callables can divide by its size.
        const bool in_x = std::fabs(x.position[k] - x.position[j]) <= radius_x;
        const bool in_y = std::fabs(y.position[k] - y.position[j]) <= radius_y;
        ball_x += in_x;
        ball_y += in_y;
        if (in_x && in_y) members.push_back(k);
      }
      const long double ball_xy = static_cast<long double>(members.size());
      // For x = y = (0, 1, 3), j = 1 and i = 0, the radius is 1, both balls hold two of three
      // observations, and w = 2/3 - 4/9 = 2/9.
      const long double w = ball_xy / nd - (ball_x / nd) * (ball_y / nd);
      long double kappa = kappa_of(members);
      // Taken per pair, before weighting, so that negative terms cannot cancel positive ones.
      if (absolute_kappa) kappa = std::fabs(kappa);
      total += w * w * kappa;
    }
  }
  return static_cast<double>(total / (nd * nd));
}

}  // namespace

// kappa = mean cos(x - y) - mean cos x * mean cos y over the joint ball is
// evaluated as cov(cos x, cos y) + mean(sin x * sin y), with cos v = 1 - vers v
// and the covariance taken about the ball means of vers, in long double. No
// cosine near 1 is ever formed, so values on any scale keep their digits.
double oracle_raw_score(const Geometry& x, const Geometry& y, bool absolute_kappa) {
  const std::size_t n = x.value.size();
  std::vector<long double> vers_x(n), vers_y(n), sin_product(n);
  for (std::size_t k = 0; k < n; ++k) {
    const long double half_x = std::sin(0.5L * x.value[k]), half_y = std::sin(0.5L * y.value[k]);
    // For v = 1e-8 this gives 5e-17, which 1 - cos v in double would lose entirely.
    vers_x[k] = 2 * half_x * half_x;
    vers_y[k] = 2 * half_y * half_y;
    sin_product[k] = std::sin(static_cast<long double>(x.value[k])) *
                     std::sin(static_cast<long double>(y.value[k]));
  }
  return sum_over_pairs(x, y, absolute_kappa, [&](const std::vector<std::size_t>& members) {
    const long double size = static_cast<long double>(members.size());
    long double sum_x = 0, sum_y = 0, sum_sin = 0;
    for (std::size_t k : members) {
      sum_x += vers_x[k];
      sum_y += vers_y[k];
      sum_sin += sin_product[k];
    }
    const long double mean_x = sum_x / size, mean_y = sum_y / size;
    long double covariance = 0;
    // The constant 1 drops out of a covariance and the two minus signs cancel, so the versines
    // serve in place of the cosines.
    for (std::size_t k : members) covariance += (vers_x[k] - mean_x) * (vers_y[k] - mean_y);
    return covariance / size + sum_sin / size;
  });
}

double oracle_score(const std::vector<double>& x, const std::vector<double>& y,
                    bool absolute_kappa) {
  return oracle_raw_score(Geometry{x, x}, Geometry{y, y}, absolute_kappa);
}

// Reflection turns a into -a, which leaves cos(a) alone and flips sin(a), so averaging removes the
// sine terms and one pass covers all four cases. With absolute_kappa the magnitude is taken of the
// averaged kappa, not of each reflection's.
double oracle_reflection_score(const Geometry& x, const Geometry& y, bool absolute_kappa) {
  const std::size_t n = x.value.size();
  std::vector<long double> cos_a(n), cos_b(n);
  for (std::size_t k = 0; k < n; ++k) {
    cos_a[k] = std::cos(static_cast<long double>(x.value[k]) - 0.5L);
    cos_b[k] = std::cos(static_cast<long double>(y.value[k]) - 0.5L);
  }
  const long double c = std::cos(0.5L);
  return sum_over_pairs(x, y, absolute_kappa, [&](const std::vector<std::size_t>& members) {
    const long double size = static_cast<long double>(members.size());
    long double sum_ab = 0, sum_a = 0, sum_b = 0;
    for (std::size_t k : members) {
      sum_ab += cos_a[k] * cos_b[k];
      sum_a += cos_a[k];
      sum_b += cos_b[k];
    }
    return sum_ab / size - c * c * (sum_a / size) * (sum_b / size);
  });
}

Geometry rank_geometry(const std::vector<double>& v) {
  const std::size_t n = v.size();
  Geometry g{std::vector<double>(n), std::vector<double>(n)};
  for (std::size_t i = 0; i < n; ++i) {
    int below = 0, equal = 0;
    for (std::size_t j = 0; j < n; ++j) {
      below += v[j] < v[i];
      equal += v[j] == v[i];
    }
    // equal counts v[i] itself. In (3, 1, 3) each 3 has below = 1 and equal = 2, hence rank 2.5,
    // position 5 and value 2/3.
    const double rank = below + 0.5 * (equal + 1);
    g.position[i] = 2 * rank;
    g.value[i] = (rank - 0.5) / static_cast<double>(n);
  }
  return g;
}

Geometry unit_geometry(const std::vector<double>& v) {
  // v must not be empty, since the iterator is dereferenced.
  const double low = *std::min_element(v.begin(), v.end());
  const double high = *std::max_element(v.begin(), v.end());
  Geometry g{v, std::vector<double>(v.size())};
  for (std::size_t i = 0; i < v.size(); ++i) {
    g.value[i] = high > low ? (v[i] - low) / (high - low) : 0.5;
  }
  std::vector<std::size_t> order(v.size());
  for (std::size_t i = 0; i < v.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(),
                   [&v](std::size_t a, std::size_t b) { return v[a] < v[b]; });
  std::vector<double> sorted(v.size()), angles(v.size());
  for (std::size_t p = 0; p < v.size(); ++p) sorted[p] = v[order[p]];
  velqor::place_unit_values(sorted.data(), angles.data(), sorted.size());
  // order maps sorted places back to observations: for (5, 2, 9) it is (1, 0, 2), so sorted[0]
  // goes to position[1]. The angles are not used here.
  for (std::size_t p = 0; p < v.size(); ++p) g.position[order[p]] = sorted[p];
  return g;
}

Geometry reflected(Geometry g) {
  for (double& value : g.value) value = 1.0 - value;
  return g;
}

std::vector<double> random_vector(std::size_t n, uint64_t seed, double low, double high,
                                  int levels) {
  std::mt19937_64 engine(seed);
  std::vector<double> values(n);
  if (levels > 0) {
    std::uniform_int_distribution<int> pick(0, levels - 1);
    // Both ends are included: five levels on 0 to 3 are 0, 0.75, 1.5, 2.25 and 3. A single level
    // yields low throughout.
    const double step = levels > 1 ? (high - low) / (levels - 1) : 0.0;
    for (double& v : values) v = low + step * pick(engine);
  } else {
    std::uniform_real_distribution<double> uniform(low, high);
    for (double& v : values) v = uniform(engine);
  }
  return values;
}

double relative_difference(double a, double b, double floor) {
  // A positive floor avoids 0/0 when both are zero and softens the test near zero: 0 against 1e-20
  // with floor 1e-6 gives 1e-14.
  const double scale = std::max({std::fabs(a), std::fabs(b), floor});
  return std::fabs(a - b) / scale;
}

Problem make_problem(int n_obs, int n_pred, uint64_t seed) {
  Problem p{n_obs, n_pred, {}, random_vector(n_obs, seed, 0, 3)};
  for (int c = 0; c < n_pred; ++c) {
    // Each column has its own seed, distinct from that of y, so the dependence on y comes only
    // from the mixing below.
    auto column = random_vector(n_obs, seed + 1 + c, 0, 3, c % 3 == 0 ? 5 : 0);
    if (c % 2 == 0) {
      for (int i = 0; i < n_obs; ++i) column[i] = p.y[i] + 0.3 * column[i];
    }
    p.x.insert(p.x.end(), column.begin(), column.end());
  }
  return p;
}

}  // namespace velqor_test
