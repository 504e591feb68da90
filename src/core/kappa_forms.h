// The two forms of kappa (values read as angles, and the mean over the four
// reflections) and the terms of one pair and of one self-score ball.
#ifndef VELQOR_CORE_KAPPA_FORMS_H
#define VELQOR_CORE_KAPPA_FORMS_H

#include <cmath>
#include <cstddef>

#include "score_engine.h"

namespace velqor {

// vers v = 1 - cos v, computed as 2 sin^2(v / 2): cos v rounds to 1 for
// |v| below about 1e-8, and 1 - cos v loses its digits long before that,
// while this form keeps them down to where v^2 underflows. Every kappa is
// taken from means of these (see the kappa forms), so values on a tiny
// scale score as they should under "none".
inline double versine(double v) {
  const double half_sine = std::sin(0.5 * v);
  return 2.0 * half_sine * half_sine;
}

// kappa of values read as angles (transform "none"). With V the ball means
// of vers x, vers y and vers(x - y) (the joint term),
// mean cos(x - y) - mean cos x * mean cos y
// = (1 - V_d) - (1 - V_x)(1 - V_y) = V_x + V_y - V_d - V_x V_y.
struct RawAngles {
  static VELQOR_ALWAYS_INLINE double joint_term(double x_value, double y_value, double, double) {
    return versine(x_value - y_value);
  }
  // For doubles, and for pairs of them (DoublePair), lane by lane.
  template <class T>
  static VELQOR_ALWAYS_INLINE T kappa(T mean_x, T mean_y, T mean_joint) {
    return (mean_x + mean_y - mean_joint) - mean_x * mean_y;
  }
  // The same for wider vectors, which no call passes by value.
  template <class T>
  static VELQOR_ALWAYS_INLINE void kappa_of(T& kappa, const T& mean_x, const T& mean_y,
                                            const T& mean_joint) {
    kappa = (mean_x + mean_y - mean_joint) - mean_x * mean_y;
  }
  // Against itself vers(x - x) = 0: kappa = 1 - (1 - V)^2 = V (2 - V).
  static VELQOR_ALWAYS_INLINE double self_kappa(double mean, double) { return mean * (2.0 - mean); }
};

// cos(1/2)^2 and sin(1/2)^2 = 1 - cos(1/2)^2, to the nearest double.
constexpr double kCos2Half = 0.77015115293406985870046830372148830;
constexpr double kSin2Half = 0.22984884706593014129953169627851170;

// The mean kappa over the four reflections (x, y), (1 - x, y), (x, 1 - y) and
// (1 - x, 1 - y) of values in [0, 1], from the centred angles a = x - 1/2 and
// b = y - 1/2, which a reflection only negates. Reflections keep every
// distance, so the balls (and w) are those of (x, y), and the score of this
// kappa is the mean of the four scores. Over the four,
// cos(x - y) averages to cos a cos b and cos x to cos(1/2) cos a, so
// mean kappa = M[cos a cos b] - cos(1/2)^2 M[cos a] M[cos b]
// for M the mean over the joint ball. In the ball means V_a, V_b of vers a,
// vers b and P of vers a * vers b (the joint term), with cos = 1 - vers,
// mean kappa = sin(1/2)^2 (1 - V_a - V_b) + (P - cos(1/2)^2 V_a V_b).
// This form has no cancellation: |a|, |b| <= 1/2 puts V_a, V_b in
// [0, 1 - cos(1/2)] = [0, 0.123], so the first term lies in [0.17, 0.23] and
// the second, a difference of two numbers below 0.016, is small beside it;
// the cosine form subtracts two numbers near 0.6 to 1. It also shows that
// kappa is never below 0.17 - 0.012 > 0, so |kappa| = kappa and
// absolute_kappa changes no score under this form.
struct ReflectionMean {
  static VELQOR_ALWAYS_INLINE double joint_term(double, double, double x_vers, double y_vers) {
    return x_vers * y_vers;
  }
  template <class T>
  static VELQOR_ALWAYS_INLINE T kappa(T mean_x, T mean_y, T mean_joint) {
    return kSin2Half * ((1.0 - mean_x) - mean_y) + (mean_joint - kCos2Half * mean_x * mean_y);
  }
  template <class T>
  static VELQOR_ALWAYS_INLINE void kappa_of(T& kappa, const T& mean_x, const T& mean_y,
                                            const T& mean_joint) {
    kappa = kSin2Half * ((1.0 - mean_x) - mean_y) + (mean_joint - kCos2Half * mean_x * mean_y);
  }
  // Against itself a = b, and P is the mean of vers a squared.
  static VELQOR_ALWAYS_INLINE double self_kappa(double mean, double mean_square) {
    return kSin2Half * (1.0 - 2.0 * mean) + (mean_square - kCos2Half * mean * mean);
  }
};

// w^2 * kappa for one pair, from its joint-ball sums and marginal ball sizes.
template <class Kappa>
double ScoreEngine::pair_term(const BallSums& ball, std::size_t x_ball, std::size_t y_ball,
                              int absolute_kappa) const {
  const double count = ball.count();
  // Through a signed integer, which converts in one instruction.
  const auto joint_ball = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count));
  const double inverse_count = reciprocal_[joint_ball];
  const double w = share_[joint_ball] - share_[x_ball] * share_[y_ball];
  const double mean_x = ball.vers_x() * inverse_count;
  const double mean_y = ball.vers_y() * inverse_count;
  double kappa = Kappa::kappa(mean_x, mean_y, ball.joint() * inverse_count);
  if (absolute_kappa) kappa = std::fabs(kappa);
  return (w * w) * kappa;
}

// w^2 * kappa of a ball of `size` observations (in x and in y alike) whose
// versines sum to vers_sums[0] and their squares to vers_sums[1].
template <class Kappa>
double ScoreEngine::self_term(std::size_t size, DoublePair vers_sums, int absolute_kappa) const {
  const double mean = vers_sums[0] * reciprocal_[size];
  double kappa = Kappa::self_kappa(mean, vers_sums[1] * reciprocal_[size]);
  if (absolute_kappa) kappa = std::fabs(kappa);
  return self_weight_[size] * kappa;
}

}  // namespace velqor

#endif  // VELQOR_CORE_KAPPA_FORMS_H
