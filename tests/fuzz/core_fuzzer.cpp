// libFuzzer target for the plain C interface of the scoring core.
//
// Each input is decoded into a small problem (n_obs, n_pred, flags, ridge and
// a matrix of raw doubles: ties, denormals, huge values, NaN and infinities).
// The target then calls velqor_single_score_core() and velqor_scores_core()
// and checks every promise of the header against an independent model:
// status codes and their order of precedence, NaN exactly when a difference
// x[i] - y[i] overflows, finite scores otherwise, agreement with a direct
// O(n^3) evaluation of the score, untouched outputs after a failing column and
// the progress callback after every 25th column only. velqor_scores_ext_core()
// runs on the same problem with decoded options (transform, 1 to 3 threads,
// now and then invalid ones) and must give the same bits for every thread
// count; under transform "none" velqor_scores_core()'s bits, under "rank" and
// "unit" a direct evaluation of their score on a model of the transform, and
// the same scores for the problem with x and y reversed. velqor_scores_run_core()
// under pairwise must score each column as it scores alone on its finite
// rows. Any broken promise prints what went wrong and aborts, so libFuzzer
// keeps the input.
#include <fuzzer/FuzzedDataProvider.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "velqor.h"

namespace {

constexpr int kMaxObs = 64;
constexpr int kMaxPred = 60;
constexpr int kProgressInterval = 25;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();
const double kMax = std::numeric_limits<double>::max();
const double kDenormMin = std::numeric_limits<double>::denorm_min();

// A NaN with a payload no arithmetic produces: marks an output the core must not touch.
constexpr uint64_t kSentinelBits = 0x7ff4dead0000beefULL;

uint64_t bits_of(double v) {
  uint64_t b;
  std::memcpy(&b, &v, sizeof b);
  return b;
}

double from_bits(uint64_t b) {
  double v;
  std::memcpy(&v, &b, sizeof v);
  return v;
}

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() &&
         (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool is_sentinel(double v) { return bits_of(v) == kSentinelBits; }

[[noreturn]] void fail(const char* what, double got, double expected) {
  std::fprintf(stderr, "contract broken: %s (got %.17g, expected %.17g)\n", what, got, expected);
  std::abort();
}

void require(bool ok, const char* what, double got = 0, double expected = 0) {
  if (!ok) fail(what, got, expected);
}

bool all_finite(const double* v, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(v[i])) return false;
  }
  return true;
}

// Reads bytes from the fuzz input while they last, then continues from a
// generator seeded by the input, so that short inputs still give full-size
// problems.
class Source {
 public:
  Source(FuzzedDataProvider& in, uint64_t seed) : in_(in), rng_(seed) {}

  template <typename T>
  T integral() {
    if (in_.remaining_bytes() >= sizeof(T)) return in_.ConsumeIntegral<T>();
    return static_cast<T>(rng_());
  }
  double unit() { return static_cast<double>(integral<uint32_t>()) / 4294967296.0; }
  bool from_input() const { return in_.remaining_bytes() > 0; }

 private:
  FuzzedDataProvider& in_;
  std::mt19937_64 rng_;
};

// How values are drawn once the input's own bytes are used up. Bytes from the
// input may pick any kind; the generator keeps to its profile so that long
// all-finite problems stay common.
enum Profile : uint8_t { kWellScaled, kTies, kExtremeFinite, kAnything, kProfileCount };

double next_value(Source& src, Profile profile, double scale, double previous) {
  uint8_t kind = src.integral<uint8_t>();
  if (!src.from_input()) {
    switch (profile) {
      case kWellScaled:
        kind = kind % 64;
        break;  // uniform only
      case kTies:
        kind = 64 + kind % 64;
        break;  // small integers, repeats
      case kExtremeFinite:
        kind = kind % 224;
        break;  // everything finite
      default:
        kind = (kind == 255 && src.unit() < 0.02) ? 255 : kind % 248;
        break;
    }
  }
  if (kind < 64) return scale * (2 * src.unit() - 1);
  if (kind < 112) return static_cast<double>(static_cast<int>(src.integral<uint8_t>() % 9) - 4);
  if (kind < 128) return previous;
  if (kind < 160) {  // denormals, signed zeros and tiny normals
    const uint64_t sign = static_cast<uint64_t>(src.integral<uint8_t>() & 1) << 63;
    switch (src.integral<uint8_t>() % 4) {
      case 0:
        return from_bits(sign | (src.integral<uint64_t>() & 0x000fffffffffffffULL));
      case 1:
        return from_bits(sign);
      case 2:
        return sign ? -kDenormMin : kDenormMin;
      default:
        return (sign ? -1 : 1) *
               std::ldexp(1.0 + src.unit(), -1022 + src.integral<uint8_t>() % 100);
    }
  }
  if (kind < 192) {  // huge finite values, some whose differences overflow
    const double sign = (src.integral<uint8_t>() & 1) ? -1.0 : 1.0;
    switch (src.integral<uint8_t>() % 4) {
      case 0:
        return sign * kMax;
      case 1:
        return sign * kMax * (0.5 + 0.5 * src.unit());
      case 2:
        return sign * std::ldexp(1.0 + src.unit(), 900 + src.integral<uint8_t>() % 123);
      default:
        return sign * std::ldexp(1.0 + src.unit(), 30 + src.integral<uint8_t>() % 100);
    }
  }
  if (kind < 224) return previous + (src.integral<uint8_t>() & 1 ? 1 : -1) * std::ldexp(1.0, -40);
  if (kind < 248) {  // any bit pattern that is finite
    const double v = from_bits(src.integral<uint64_t>());
    return std::isfinite(v) ? v : 0.5;
  }
  switch (kind % 4) {
    case 0:
      return kNaN;
    case 1:
      return kInf;
    case 2:
      return -kInf;
    default:
      return from_bits(src.integral<uint64_t>() | 0x7ff0000000000001ULL);  // NaN payload
  }
}

// The score straight from its definition, O(n^3), plus the sum of all squared
// ball weights, which bounds the rounding error of any faithful evaluation.
struct Direct {
  double score;
  double weight_sum;
};

Direct direct_score(const double* x, const double* y, int n, bool absolute_kappa) {
  std::vector<double> cos_diff(n), cos_x(n), cos_y(n);
  for (int k = 0; k < n; ++k) {
    cos_diff[k] = std::cos(x[k] - y[k]);
    cos_x[k] = std::cos(x[k]);
    cos_y[k] = std::cos(y[k]);
  }
  const double nd = n;
  long double total = 0, weights = 0;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double rx = std::fabs(x[i] - x[j]), ry = std::fabs(y[i] - y[j]);
      int bx = 0, by = 0, bxy = 0;
      double sd = 0, sx = 0, sy = 0;
      for (int k = 0; k < n; ++k) {
        const bool in_x = std::fabs(x[k] - x[j]) <= rx;
        const bool in_y = std::fabs(y[k] - y[j]) <= ry;
        bx += in_x;
        by += in_y;
        if (in_x && in_y) {
          bxy += 1;
          sd += cos_diff[k];
          sx += cos_x[k];
          sy += cos_y[k];
        }
      }
      const double w = bxy / nd - (bx / nd) * (by / nd);
      double kappa = sd / bxy - (sy / bxy) * (sx / bxy);
      if (absolute_kappa) kappa = std::fabs(kappa);
      total += w * w * kappa;
      weights += w * w;
    }
  }
  return {static_cast<double>(total / (nd * nd)), static_cast<double>(weights / (nd * nd))};
}

bool difference_overflows(const double* x, const double* y, int n) {
  for (int i = 0; i < n; ++i) {
    if (!std::isfinite(x[i] - y[i])) return true;
  }
  return false;
}

// Two evaluations of one score may add their terms in different orders. Terms
// have either sign and |kappa| <= 2, so the rounding error is bounded by a
// multiple of the weight sum, itself at most 1: hence an absolute floor.
constexpr double kScoreFloor = 1e-12;

bool same_score(double a, double b, double floor = kScoreFloor, double relative = 1e-12) {
  if (std::isnan(a) || std::isnan(b)) return std::isnan(a) && std::isnan(b);
  return std::fabs(a - b) <= relative * std::fmax(std::fabs(a), std::fabs(b)) + floor;
}

void check_single(const double* x, const double* y, int n, int absolute_kappa) {
  const double score = velqor_single_score_core(x, y, n, absolute_kappa);
  if (n <= 0) {
    require(std::isnan(score), "n_obs <= 0 must give NaN", score, kNaN);
    return;
  }
  if (!all_finite(x, n) || !all_finite(y, n)) {
    require(std::isnan(score), "non-finite input must give NaN", score, kNaN);
    return;
  }
  if (difference_overflows(x, y, n)) {
    require(std::isnan(score), "overflowing x - y must give NaN", score, kNaN);
    return;
  }
  require(std::isfinite(score), "finite input must give a finite score", score, 0);
  if (n == 1) require(score == 0, "one observation must score 0", score, 0);

  const Direct direct = direct_score(x, y, n, absolute_kappa != 0);
  const double tolerance = 1e-9 * direct.weight_sum + 1e-300;
  require(std::fabs(score - direct.score) <= tolerance, "score differs from its definition", score,
          direct.score);
  if (absolute_kappa) require(score >= 0, "score with |kappa| must be nonnegative", score, 0);

  const double swapped = velqor_single_score_core(y, x, n, absolute_kappa);
  require(std::fabs(score - swapped) <= tolerance, "score must be symmetric", swapped, score);

  bool constant = true;
  for (int i = 1; i < n; ++i) constant = constant && x[i] == x[0];
  if (constant) require(score == 0, "a constant x must score exactly 0", score, 0);
}

// What the progress callback saw: how many leading outputs were written each time.
struct ProgressLog {
  const double* scores = nullptr;
  int n_pred = 0;
  std::vector<int> written_at_call;
};
ProgressLog progress_log;

void record_progress() {
  int written = 0;
  while (written < progress_log.n_pred && !is_sentinel(progress_log.scores[written])) ++written;
  progress_log.written_at_call.push_back(written);
}

struct Problem {
  int n_obs = 0, n_pred = 0;
  int normalize = 0, absolute_kappa = 0;
  double ridge = 0;
  bool null_x = false, null_y = false, null_scores = false, with_progress = true;
  int transform = VELQOR_TRANSFORM_RANK;  // for velqor_scores_ext_core()
  int threads = 1;
  std::vector<double> x, y;
};

double decode_ridge(Source& src) {
  switch (src.integral<uint8_t>() % 12) {
    case 0:
      return -0.0;
    case 1:
      return -1e-300;
    case 2:
      return kNaN;
    case 3:
      return kInf;
    case 4:
      return -kInf;
    case 5:
      return kDenormMin;
    case 6:
      return 1e-12 * src.unit();
    case 7:
      return 1e300;
    case 8:
      return -src.unit();
    case 9:
      return from_bits(src.integral<uint64_t>());
    case 10:
      return std::ldexp(src.unit(), -(src.integral<uint8_t>() % 64));
    default:
      return 0.0;
  }
}

Problem decode(FuzzedDataProvider& in) {
  Problem p;
  const uint8_t shape = in.ConsumeIntegral<uint8_t>();
  // Mostly valid sizes, now and then zero or negative ones.
  p.n_obs = in.ConsumeIntegralInRange<int>(-2, kMaxObs);
  p.n_pred = in.ConsumeIntegralInRange<int>(-2, kMaxPred);
  p.normalize = shape & 1 ? (shape & 2 ? -7 : 1) : 0;  // any nonzero value means true
  p.absolute_kappa = shape & 4 ? 1 : 0;
  p.with_progress = (shape & 8) == 0;
  const uint8_t nulls = (shape >> 4) == 15 ? in.ConsumeIntegral<uint8_t>() : 0;
  p.null_x = nulls & 1;
  p.null_y = nulls & 2;
  p.null_scores = nulls & 4;
  Source src(in, in.ConsumeIntegral<uint64_t>());
  p.ridge = decode_ridge(src);
  const auto profile = static_cast<Profile>(src.integral<uint8_t>() % kProfileCount);
  const double scales[] = {1.0, 3.0, 10.0, 1e3, 1e-3, 1e8};
  const double scale = scales[src.integral<uint8_t>() % 6];

  const int n = p.n_obs > 0 ? p.n_obs : 0;
  const int cols = p.n_pred > 0 ? p.n_pred : 0;
  double previous = 0;
  for (int i = 0; i < n; ++i) p.y.push_back(previous = next_value(src, profile, scale, previous));
  for (int c = 0; c < cols; ++c) {
    const uint8_t column_kind = src.integral<uint8_t>() % 16;
    for (int i = 0; i < n; ++i) {
      double v;
      switch (column_kind) {
        case 0:
          v = p.y[i];
          break;  // a copy of y
        case 1:
          v = i == 0 ? next_value(src, profile, scale, 0) : p.x.back();
          break;  // constant
        case 2:
          v = c > 0 ? p.x[p.x.size() - n] : p.y[i];
          break;  // previous column again
        case 3:
          v = -p.y[i];
          break;
        default:
          v = previous = next_value(src, profile, scale, previous);
          break;
      }
      p.x.push_back(v);
    }
  }
  // Decoded last, so that older inputs still give the same matrix.
  const uint8_t transform = src.integral<uint8_t>();
  p.transform = transform < 252 ? transform % 3 : (transform < 254 ? 3 : -1);
  const uint8_t threads = src.integral<uint8_t>();
  p.threads = threads < 254 ? 1 + threads % 3 : 0;
  return p;
}

// The status the driver must return and how many columns it must write first.
struct Expected {
  velqor_status status;
  int written;
};

Expected expected_outcome(const Problem& p, bool with_options = false) {
  if (p.null_x || p.null_y || p.null_scores || p.n_obs <= 1 || p.n_pred <= 0) {
    return {STATUS_INVALID_ARGUMENT, 0};
  }
  if (with_options && (p.threads < 1 || p.transform < VELQOR_TRANSFORM_NONE ||
                       p.transform > VELQOR_TRANSFORM_UNIT)) {
    return {STATUS_INVALID_ARGUMENT, 0};
  }
  if (!std::isfinite(p.ridge) || p.ridge < 0) return {STATUS_BAD_RIDGE, 0};
  const bool y_finite = all_finite(p.y.data(), p.n_obs);
  if (p.normalize && !y_finite) return {STATUS_NON_FINITE, 0};
  for (int c = 0; c < p.n_pred; ++c) {
    if (!y_finite || !all_finite(p.x.data() + static_cast<size_t>(c) * p.n_obs, p.n_obs)) {
      return {STATUS_NON_FINITE, c};
    }
  }
  return {STATUS_OK, p.n_pred};
}

void check_driver(const Problem& p) {
  const std::vector<double> x_before = p.x, y_before = p.y;
  // One extra slot past the end: the driver must never reach it.
  std::vector<double> scores(static_cast<size_t>(p.n_pred > 0 ? p.n_pred : 0) + 1,
                             from_bits(kSentinelBits));
  progress_log = ProgressLog{scores.data(), p.n_pred, {}};

  const velqor_status status = velqor_scores_core(
      p.null_x ? nullptr : p.x.data(), p.null_y ? nullptr : p.y.data(), p.n_obs, p.n_pred,
      p.normalize, p.absolute_kappa, p.ridge, p.null_scores ? nullptr : scores.data(),
      p.with_progress ? record_progress : nullptr);

  require(status >= 0 && status <= 4, "status outside 0..4", status, 0);
  const char* message = velqor_error_message(status);
  require(message != nullptr && std::strcmp(message, "unknown error") != 0,
          "a returned status has no message", status, 0);

  const Expected expected = expected_outcome(p);
  require(status == expected.status, "wrong status", status, expected.status);
  require(same_bits(x_before, p.x) && same_bits(y_before, p.y), "inputs were modified");
  require(is_sentinel(scores.back()), "wrote past the last output");

  for (int c = 0; c < p.n_pred; ++c) {
    if (c >= expected.written) {
      require(is_sentinel(scores[c]), "output after the failing column was touched", c, 0);
    } else {
      require(!is_sentinel(scores[c]), "output before the failing column was not written", c, 0);
    }
  }

  // The callback runs after columns 25, 50, ... and only once they are written.
  const size_t calls =
      p.with_progress ? static_cast<size_t>(expected.written / kProgressInterval) : 0;
  require(progress_log.written_at_call.size() == calls, "wrong number of progress calls",
          progress_log.written_at_call.size(), calls);
  for (size_t k = 0; k < calls; ++k) {
    require(progress_log.written_at_call[k] == static_cast<int>((k + 1) * kProgressInterval),
            "progress called at the wrong column", progress_log.written_at_call[k],
            (k + 1) * kProgressInterval);
  }

  if (expected.written == 0) return;
  const double* y = p.y.data();
  const double y_self = p.normalize ? velqor_single_score_core(y, y, p.n_obs, p.absolute_kappa) : 0;
  for (int c = 0; c < expected.written; ++c) {
    const double* column = p.x.data() + static_cast<size_t>(c) * p.n_obs;
    // Recomputing every column would halve the fuzzer's speed; the first
    // columns, those on either side of a progress call, the last one and the
    // copies of y catch plumbing faults.
    // Every x-ball of a constant column holds all observations, so each ball
    // weight vanishes exactly: the score is exactly 0, normalized or not
    // (unless an overflowing x - y makes it NaN; normalizing then still gives
    // 0, as the column's self-score is 0).
    bool constant = true;
    for (int i = 1; i < p.n_obs; ++i) constant = constant && column[i] == column[0];
    if (constant && (p.normalize || !difference_overflows(column, y, p.n_obs))) {
      require(scores[c] == 0, "a constant column must score exactly 0", scores[c], 0);
    }

    const bool copy_of_y = std::memcmp(column, y, p.n_obs * sizeof(double)) == 0;
    const int in_run = c % kProgressInterval;
    if (!(c < 3 || in_run == 0 || in_run == kProgressInterval - 1 || c == expected.written - 1 ||
          copy_of_y)) {
      continue;
    }
    const double score = velqor_single_score_core(column, y, p.n_obs, p.absolute_kappa);
    if (!p.normalize) {
      require(same_score(scores[c], score), "column score differs from the pair score", scores[c],
              score);
      continue;
    }
    const double column_self = velqor_single_score_core(column, column, p.n_obs, p.absolute_kappa);
    const double product = column_self * y_self;
    const bool above = std::isfinite(product) && product > p.ridge;
    const bool near_ridge = std::fabs(product - p.ridge) <= 1e-9 * std::fabs(p.ridge);
    const double root = std::sqrt(product);
    // Self-scores are sums of nonnegative terms, so their rounding is relative.
    const bool matches_above = same_score(scores[c], score / root, kScoreFloor / root, 1e-10);
    if (near_ridge) {
      require(scores[c] == 0 || matches_above, "normalized score near the ridge", scores[c], 0);
    } else if (above) {
      require(matches_above, "normalized score differs from its definition", scores[c],
              score / root);
    } else {
      require(scores[c] == 0, "score at or below the ridge must be 0", scores[c], 0);
    }

    if (copy_of_y && p.ridge == 0 && product >= std::numeric_limits<double>::min()) {
      require(same_score(scores[c], 1, kScoreFloor / root, 1e-10), "a copy of y must score 1",
              scores[c], 1);
    }
    if (std::isfinite(score)) {
      require(std::isfinite(scores[c]), "normalized score of a finite score must be finite",
              scores[c], 0);
    }
  }
}

// A model of the transforms' geometry: where each value sits (the balls are
// taken on these positions) and its transformed value u in [0, 1]. Under
// "rank" the positions are 2r for the average rank r, exact whole numbers,
// and u = (r - 1/2) / n; under "unit" the raw values (halved when the range
// overflows) and u = (v - min) / (max - min), 1/2 for a constant vector.
struct Geometry {
  std::vector<double> position, value;
};

Geometry model_geometry(const double* v, int n, int transform) {
  Geometry g{std::vector<double>(n), std::vector<double>(n)};
  if (transform == VELQOR_TRANSFORM_RANK) {
    for (int i = 0; i < n; ++i) {
      int below = 0, equal = 0;
      for (int j = 0; j < n; ++j) {
        below += v[j] < v[i];
        equal += v[j] == v[i];
      }
      const double rank = below + 0.5 * (equal + 1);
      g.position[i] = 2 * rank;
      g.value[i] = (rank - 0.5) / n;
    }
    return g;
  }
  double low = v[0], high = v[0];
  for (int i = 1; i < n; ++i) {
    low = std::fmin(low, v[i]);
    high = std::fmax(high, v[i]);
  }
  const double scale = std::isfinite(high - low) ? 1.0 : 0.5;
  for (int i = 0; i < n; ++i) {
    g.position[i] = scale * v[i];
    g.value[i] = high > low ? (scale * v[i] - scale * low) / (scale * high - scale * low) : 0.5;
  }
  return g;
}

// The score under "rank" and "unit" straight from its definition: balls on
// the positions, and the mean kappa over the four reflections u -> 1 - u of
// x and y, M[cos a cos b] - cos(1/2)^2 M[cos a] M[cos b] for a = u_x - 1/2,
// b = u_y - 1/2 over the joint ball; O(n^3). Also the sum of the squared ball
// weights, which bounds the rounding error of any faithful evaluation.
Direct direct_reflection_score(const Geometry& x, const Geometry& y, int n, bool absolute_kappa) {
  std::vector<double> cos_a(n), cos_b(n);
  for (int k = 0; k < n; ++k) {
    cos_a[k] = std::cos(x.value[k] - 0.5);
    cos_b[k] = std::cos(y.value[k] - 0.5);
  }
  const double c2 = std::cos(0.5) * std::cos(0.5);
  const double nd = n;
  long double total = 0, weights = 0;
  for (int j = 0; j < n; ++j) {
    for (int i = 0; i < n; ++i) {
      const double rx = std::fabs(x.position[i] - x.position[j]);
      const double ry = std::fabs(y.position[i] - y.position[j]);
      int bx = 0, by = 0, bxy = 0;
      double sab = 0, sa = 0, sb = 0;
      for (int k = 0; k < n; ++k) {
        const bool in_x = std::fabs(x.position[k] - x.position[j]) <= rx;
        const bool in_y = std::fabs(y.position[k] - y.position[j]) <= ry;
        bx += in_x;
        by += in_y;
        if (in_x && in_y) {
          bxy += 1;
          sab += cos_a[k] * cos_b[k];
          sa += cos_a[k];
          sb += cos_b[k];
        }
      }
      const double w = bxy / nd - (bx / nd) * (by / nd);
      double kappa = sab / bxy - c2 * (sa / bxy) * (sb / bxy);
      if (absolute_kappa) kappa = std::fabs(kappa);
      total += w * w * kappa;
      weights += w * w;
    }
  }
  return {static_cast<double>(total / (nd * nd)), static_cast<double>(weights / (nd * nd))};
}

struct ExtRun {
  velqor_status status;
  std::vector<double> scores;  // one extra slot past the end
  std::vector<int> written_at_call;
};

ExtRun run_ext(const Problem& p, int threads) {
  velqor_options options;
  velqor_default_options(&options);
  options.normalize = p.normalize;
  options.absolute_kappa = p.absolute_kappa;
  options.ridge = p.ridge;
  options.transform = p.transform;
  options.threads = threads;
  options.min_thread_work = 0;  // the threads asked for, even on little work
  ExtRun run{STATUS_OK,
             std::vector<double>(static_cast<size_t>(p.n_pred > 0 ? p.n_pred : 0) + 1,
                                 from_bits(kSentinelBits)),
             {}};
  progress_log = ProgressLog{run.scores.data(), p.n_pred, {}};
  run.status = velqor_scores_ext_core(
      p.null_x ? nullptr : p.x.data(), p.null_y ? nullptr : p.y.data(), p.n_obs, p.n_pred, &options,
      p.null_scores ? nullptr : run.scores.data(), p.with_progress ? record_progress : nullptr);
  run.written_at_call = progress_log.written_at_call;
  return run;
}

void check_ext(const Problem& p) {
  const std::vector<double> x_before = p.x, y_before = p.y;
  const ExtRun run = run_ext(p, p.threads);
  const Expected expected = expected_outcome(p, true);
  require(run.status == expected.status, "ext: wrong status", run.status, expected.status);
  require(same_bits(x_before, p.x) && same_bits(y_before, p.y), "ext: inputs were modified");
  require(is_sentinel(run.scores.back()), "ext: wrote past the last output");
  for (int c = 0; c < p.n_pred; ++c) {
    require(is_sentinel(run.scores[c]) == (c >= expected.written),
            "ext: outputs written are not exactly those before the failing column", c,
            expected.written);
  }
  // The callback runs after every full round of 25 columns per thread.
  if (p.threads >= 1) {
    const int round = kProgressInterval * p.threads;
    const size_t calls = p.with_progress ? static_cast<size_t>(expected.written / round) : 0;
    require(run.written_at_call.size() == calls, "ext: wrong number of progress calls",
            run.written_at_call.size(), calls);
    for (size_t k = 0; k < calls; ++k) {
      require(run.written_at_call[k] == static_cast<int>((k + 1) * round),
              "ext: progress called at the wrong column", run.written_at_call[k], (k + 1) * round);
    }
  }
  if (run.status == STATUS_INVALID_ARGUMENT) return;

  // The same bits and the same status on another thread count: one thread
  // against the decoded count, or three against one.
  const int other_threads = p.threads == 1 ? 3 : 1;
  const ExtRun other = run_ext(p, other_threads);
  require(other.status == run.status, "ext: status depends on the thread count", other.status,
          run.status);
  require(same_bits(other.scores, run.scores), "ext: scores depend on the thread count",
          other_threads, p.threads);
  if (expected.written == 0) return;

  const int n = p.n_obs, written = expected.written;
  if (p.transform == VELQOR_TRANSFORM_NONE) {
    // velqor_scores_core() scores the raw values: the same bits.
    std::vector<double> reference(written);
    const velqor_status status =
        velqor_scores_core(p.x.data(), p.y.data(), n, written, p.normalize, p.absolute_kappa,
                           p.ridge, reference.data(), nullptr);
    require(status == STATUS_OK, "ext: the reference run failed", status, 0);
    for (int c = 0; c < written; ++c) {
      require(std::memcmp(&reference[c], &run.scores[c], sizeof(double)) == 0,
              "ext: score differs from velqor_scores_core() on the raw values", run.scores[c],
              reference[c]);
    }
    return;
  }

  // Reversing x and y (negating every value) changes no score.
  Problem reversed = p;
  for (double& v : reversed.x) v = -v;
  for (double& v : reversed.y) v = -v;
  const ExtRun mirror = run_ext(reversed, p.threads);
  require(mirror.status == run.status, "ext: reversal changes the status", mirror.status,
          run.status);

  // The first columns, the last one and the copies of y against the
  // definition (every column would slow the fuzzer down too much).
  const Geometry gy = model_geometry(p.y.data(), n, p.transform);
  const double y_self =
      p.normalize ? direct_reflection_score(gy, gy, n, p.absolute_kappa).score : 0.0;
  for (int c = 0; c < written; ++c) {
    const double* column = p.x.data() + static_cast<size_t>(c) * n;
    const bool copy_of_y = std::memcmp(column, p.y.data(), n * sizeof(double)) == 0;
    if (!(c < 3 || c == written - 1 || copy_of_y)) continue;
    const Geometry gx = model_geometry(column, n, p.transform);
    const Direct direct = direct_reflection_score(gx, gy, n, p.absolute_kappa);
    const double tolerance = 1e-9 * direct.weight_sum + 1e-300;
    if (!p.normalize) {
      require(std::fabs(run.scores[c] - direct.score) <= tolerance,
              "ext: score differs from its definition", run.scores[c], direct.score);
      require(std::fabs(mirror.scores[c] - direct.score) <= tolerance,
              "ext: reversal changes a score", mirror.scores[c], direct.score);
      continue;
    }
    const double product = direct_reflection_score(gx, gx, n, p.absolute_kappa).score * y_self;
    const bool above = product > p.ridge;
    const bool near_ridge = std::fabs(product - p.ridge) <= 1e-9 * std::fabs(p.ridge);
    const double root = std::sqrt(product);
    for (const ExtRun* scored : {&run, &mirror}) {
      const double got = scored->scores[c];
      const bool matches_above = same_score(got, direct.score / root, kScoreFloor / root, 1e-9);
      if (near_ridge) {
        require(got == 0 || matches_above, "ext: normalized score near the ridge", got, 0);
      } else if (above) {
        require(matches_above, "ext: normalized score differs from its definition", got,
                direct.score / root);
      } else {
        require(got == 0, "ext: score at or below the ridge must be 0", got, 0);
      }
      if (copy_of_y && p.ridge == 0 && product > 0) {
        require(same_score(got, 1, 1e-12, 1e-12), "ext: a copy of y must score 1", got, 1);
      }
    }
  }
}

}  // namespace

// velqor_scores_run_core() under pairwise, on every row or (for half the
// problems) on every other row from the last: each column must score as it
// does alone on its rows where it and y are finite (NaN with fewer than 2),
// on the decoded thread count.
void check_pairwise(const Problem& p) {
  if (p.null_x || p.null_y || p.null_scores || p.n_obs < 2 || p.n_pred < 1 || p.threads < 1 ||
      !(p.ridge >= 0) || !std::isfinite(p.ridge) || p.transform < VELQOR_TRANSFORM_NONE ||
      p.transform > VELQOR_TRANSFORM_UNIT) {
    return;
  }
  std::vector<int32_t> every_other;
  for (int r = p.n_obs - 1; r >= 0; r -= 2) every_other.push_back(r);
  {
    const bool all = (p.n_obs + p.n_pred) % 2 == 0 || every_other.size() < 2;
    velqor_options options;
    velqor_default_options(&options);
    options.normalize = p.normalize;
    options.absolute_kappa = p.absolute_kappa;
    options.ridge = p.ridge;
    options.transform = p.transform;
    options.threads = p.threads;
    options.min_thread_work = 0;
    options.pairwise = 1;
    if (!all) {
      options.rows = every_other.data();
      options.n_rows = static_cast<int>(every_other.size());
    }
    std::vector<double> scores(static_cast<size_t>(p.n_pred), from_bits(kSentinelBits));
    std::vector<int32_t> rows_used(static_cast<size_t>(p.n_pred), -1);
    velqor_run_report report;
    const velqor_status status =
        velqor_scores_run_core(p.x.data(), p.y.data(), p.n_obs, p.n_pred, &options, scores.data(),
                               rows_used.data(), &report);
    require(status == STATUS_OK, "pairwise: a valid run failed", status, 0);
    require(report.columns_done == p.n_pred && report.stopped == 0,
            "pairwise: the report does not say every column was scored",
            static_cast<double>(report.columns_done), p.n_pred);

    velqor_options alone = options;
    alone.pairwise = 0;
    alone.rows = nullptr;
    alone.threads = 1;
    for (int c = 0; c < p.n_pred; ++c) {
      std::vector<double> x, y;
      for (int k = 0; k < (all ? p.n_obs : options.n_rows); ++k) {
        const int r = all ? k : every_other[static_cast<size_t>(k)];
        const double value = p.x[static_cast<size_t>(c) * p.n_obs + r];
        if (std::isfinite(value) && std::isfinite(p.y[r])) {
          x.push_back(value);
          y.push_back(p.y[r]);
        }
      }
      const int m = static_cast<int>(x.size());
      require(rows_used[c] == m, "pairwise: wrong row count", rows_used[c], m);
      if (m < 2) {
        require(std::isnan(scores[c]), "pairwise: a column of fewer than 2 rows is not NaN",
                scores[c], kNaN);
        continue;
      }
      double expected = 0;
      require(
          velqor_scores_ext_core(x.data(), y.data(), m, 1, &alone, &expected, nullptr) == STATUS_OK,
          "pairwise: the column alone failed");
      require(std::memcmp(&expected, &scores[c], sizeof(double)) == 0,
              "pairwise: a column differs from its score on its own rows", scores[c], expected);
    }
  }
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const Problem p = decode(in);

  // Any code has a message; codes outside 0..4 share one.
  const int code = static_cast<int>(p.ridge == p.ridge ? p.n_obs * 37 + p.n_pred : -1);
  const char* message = velqor_error_message(code);
  require(message != nullptr, "no message for a status", code, 0);
  if (code < 0 || code > 4) {
    require(std::strcmp(message, "unknown error") == 0, "unknown code has a message", code, 0);
  }

  const int n = p.n_obs > 0 ? p.n_obs : 0;
  if (p.null_x) {
    const double score = velqor_single_score_core(nullptr, p.y.data(), p.n_obs, p.absolute_kappa);
    require(std::isnan(score), "a null pointer must give NaN", score, kNaN);
  }
  check_single(n ? p.y.data() : nullptr, n ? p.y.data() : nullptr, p.n_obs, p.absolute_kappa);
  if (p.n_pred > 0 && n > 0) check_single(p.x.data(), p.y.data(), p.n_obs, p.absolute_kappa);
  check_driver(p);
  check_ext(p);
  check_pairwise(p);
  return 0;
}
