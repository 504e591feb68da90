// Score engine.
//
// For an anchor j and a second observation i, the joint ball holds the
// observations no farther from j than i is, in x and in y. Per anchor the
// engine lists the observations in ascending x-distance and inserts them, one
// tie group at a time, into a Fenwick tree indexed by the rank of their
// y-distance; a prefix query then yields the joint-ball sums of every member
// of the group.
//
// Both vectors are sorted once per call. Around an anchor, the observations
// in ascending distance are a merge of its left and right neighbours in
// sorted order, so a two-pointer walk lists them in O(n) without sorting per
// anchor. Floating-point subtraction is sign-symmetric, so the distances
// (and therefore the ties) are exactly those of |v_k - v_j|, and those of a
// negated vector are the same.
//
// The engine scores values as the transforms leave them (see transform.h),
// in one of two forms of kappa (see RawAngles and ReflectionMean below):
// under transform "none" the values are angles as they stand; under "rank"
// and "unit" the score is the mean over the four reflections of x and y,
// which no reversal of either variable changes, and the angles are centred:
// the rank transform's values divided by 2n, or the raw values scaled to
// [-1/2, 1/2] under "unit", whose balls stay those of the raw values.
//
// The rank transform turns a vector without ties into the whole numbers
// 1 - n, 3 - n, ..., n - 1, a "rank grid". Around any of its values the two
// neighbours at rank distance d lie at exactly the same distance, so they
// always tie: the walk, its ball sizes and the y-distance ranks follow from
// the ranks alone, and the self-score depends on n alone. When x is a grid
// the engine takes its walk in closed form and caches its self-score; when y
// is one too, its y-distance ranks as well, so that an anchor needs no set-up
// at all. Either way the results are the general paths', bit for bit.
#include "score_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "transform.h"
#include "values.h"

namespace velqor {
namespace {

// A walk over the ascending array sorted[0, n) in ascending distance from
// sorted[center]: a merge of the neighbours on the left and on the right.
// The array must hold a NaN at sorted[-1] and +infinity at sorted[n], so that
// a side that has run out never wins: a NaN distance on the left loses every
// comparison, an infinite one on the right loses to every left distance
// (finite inputs give distances that are never NaN). A step has no branch
// (the comparison is close to a coin flip and would mispredict), but it waits
// on the load that the previous step chose, so callers step two walks in one
// loop to overlap their chains. Walks are plain locals, so that they live in
// registers.
VELQOR_ALWAYS_INLINE OutwardWalk start_walk(const double* sorted, std::size_t center) {
  const auto c = static_cast<std::ptrdiff_t>(center);
  return OutwardWalk{sorted[c], c, c + 1};
}

// Position of the walk's next observation (after the centre itself, which
// comes first at distance 0); its distance goes to *distance. Ties take the
// left.
VELQOR_ALWAYS_INLINE std::size_t walk_step(const double* sorted, OutwardWalk& walk,
                                           double* distance) {
  const double left_distance = walk.value - sorted[walk.left - 1];
  const double right_distance = sorted[walk.right] - walk.value;
  const bool take_left = left_distance <= right_distance;
  // The smaller distance, or the right one when the left is NaN.
  *distance = left_distance < right_distance ? left_distance : right_distance;
  const std::ptrdiff_t position = take_left ? walk.left - 1 : walk.right;
  walk.left -= take_left;
  walk.right += !take_left;
  return static_cast<std::size_t>(position);
}

// How the four sums of a tree node are added. PairNodes uses two 16-byte
// SIMD pairs, which every target has (or emulates); QuadNodes one 32-byte
// vector, for code compiled for AVX. Both add the same doubles in the same
// order, so their results agree bit for bit.
struct PairNodes {
  typedef BallSums Sum;
  static VELQOR_ALWAYS_INLINE void add(Sum& sum, const BallSums& node) {
    sum.count_joint += node.count_joint;
    sum.vers_x_y += node.vers_x_y;
  }
  static VELQOR_ALWAYS_INLINE void add_to(BallSums& node, const BallSums& value) {
    node.count_joint += value.count_joint;
    node.vers_x_y += value.vers_x_y;
  }
  static VELQOR_ALWAYS_INLINE BallSums store(const Sum& sum) { return sum; }
};

#if VELQOR_AVX_SWEEP
// Four doubles, read from and written to BallSums (16-byte aligned) memory.
typedef double Quad __attribute__((vector_size(32), aligned(16)));

struct QuadNodes {
  typedef Quad Sum;
  static VELQOR_ALWAYS_INLINE void add(Sum& sum, const BallSums& node) {
    sum += *reinterpret_cast<const Quad*>(&node);
  }
  static VELQOR_ALWAYS_INLINE void add_to(BallSums& node, const BallSums& value) {
    *reinterpret_cast<Quad*>(&node) += *reinterpret_cast<const Quad*>(&value);
  }
  static VELQOR_ALWAYS_INLINE BallSums store(const Sum& sum) {
    BallSums result;
    *reinterpret_cast<Quad*>(&result) = sum;
    return result;
  }
};
#endif

inline std::size_t lowest_bit(std::size_t v) { return v & (~v + 1); }

// The tree loops step through byte offsets (position * node size) rather than
// positions: with a power-of-two node size the lowest set bit of an offset is
// the Fenwick step scaled alike, so no step needs a shift.
constexpr std::size_t node_bytes = sizeof(BallSums);
static_assert((node_bytes & (node_bytes - 1)) == 0, "tree nodes must be a power of two in size");

VELQOR_ALWAYS_INLINE BallSums& node_at(BallSums* tree, std::size_t offset) {
  return *reinterpret_cast<BallSums*>(reinterpret_cast<char*>(tree) + offset);
}
VELQOR_ALWAYS_INLINE const BallSums& node_at(const BallSums* tree, std::size_t offset) {
  return *reinterpret_cast<const BallSums*>(reinterpret_cast<const char*>(tree) + offset);
}

template <class Nodes>
VELQOR_ALWAYS_INLINE void fenwick_add(BallSums* tree, std::size_t capacity, std::size_t position,
                                      const BallSums& value) {
  const std::size_t end = (capacity + 1) * node_bytes;
  for (std::size_t offset = position * node_bytes; offset < end; offset += lowest_bit(offset)) {
    Nodes::add_to(node_at(tree, offset), value);
  }
}

template <class Nodes>
VELQOR_ALWAYS_INLINE BallSums fenwick_prefix(const BallSums* tree, std::size_t position) {
  typename Nodes::Sum sum{};
  for (std::size_t offset = position * node_bytes; offset > 0; offset &= offset - 1) {
    Nodes::add(sum, node_at(tree, offset));
  }
  return Nodes::store(sum);
}

// Two trees updated in one loop. The exit of a Fenwick loop depends on the
// position and mispredicts on nearly every call; sharing the loop halves
// that cost. The tree whose path ends first writes to its spare node
// (capacity + 1), which no query reads. Positions are 1 .. capacity, so both
// paths take at least one step; the loop goes on while either offset is
// below its spare node, which is when the sign bit of either difference is set.
template <class Nodes>
VELQOR_ALWAYS_INLINE void fenwick_add_pair(BallSums* tree_a, std::size_t capacity_a,
                                           std::size_t position_a, const BallSums& value_a,
                                           BallSums* tree_b, std::size_t capacity_b,
                                           std::size_t position_b, const BallSums& value_b) {
  const std::size_t spare_a = (capacity_a + 1) * node_bytes;
  const std::size_t spare_b = (capacity_b + 1) * node_bytes;
  std::size_t offset_a = position_a * node_bytes;
  std::size_t offset_b = position_b * node_bytes;
  do {
    Nodes::add_to(node_at(tree_a, offset_a < spare_a ? offset_a : spare_a), value_a);
    Nodes::add_to(node_at(tree_b, offset_b < spare_b ? offset_b : spare_b), value_b);
    offset_a += lowest_bit(offset_a);
    offset_b += lowest_bit(offset_b);
  } while (static_cast<std::ptrdiff_t>((offset_a - spare_a) | (offset_b - spare_b)) < 0);
}

// Two prefix queries in one loop; node 0 of each tree stays empty, so a query
// that has finished keeps adding zeros.
template <class Nodes>
VELQOR_ALWAYS_INLINE void fenwick_prefix_pair(const BallSums* tree_a, std::size_t position_a,
                                              BallSums* sum_a, const BallSums* tree_b,
                                              std::size_t position_b, BallSums* sum_b) {
  typename Nodes::Sum a{}, b{};
  std::size_t offset_a = position_a * node_bytes;
  std::size_t offset_b = position_b * node_bytes;
  do {
    Nodes::add(a, node_at(tree_a, offset_a));
    Nodes::add(b, node_at(tree_b, offset_b));
    offset_a &= offset_a - 1;
    offset_b &= offset_b - 1;
  } while ((offset_a | offset_b) != 0);
  *sum_a = Nodes::store(a);
  *sum_b = Nodes::store(b);
}

// Fills origin with 0..n-1 ordered by ascending value (ties by index, so the
// order is reproducible) and sorted with the values in that order.
// sorted has room for the walk's end markers on either side (see walk_step).
void sort_with_origin(const double* values, std::size_t n, int32_t* origin, double* sorted) {
  order_by_value(values, n, origin);
  for (std::size_t p = 0; p < n; ++p) sorted[p] = values[origin[p]];
  sorted[-1] = std::numeric_limits<double>::quiet_NaN();
  sorted[n] = std::numeric_limits<double>::infinity();
}

// vers v = 1 - cos v, computed as 2 sin^2(v / 2): cos v rounds to 1 for
// |v| below about 1e-8, and 1 - cos v loses its digits long before that,
// while this form keeps them down to where v^2 underflows. Every kappa is
// taken from means of these (see the kappa forms), so values on a tiny
// scale score as they should under "none".
inline double versine(double v) {
  const double half_sine = std::sin(0.5 * v);
  return 2.0 * half_sine * half_sine;
}

// True when the ascending array holds exactly 1 - n, 3 - n, ..., n - 1, as
// the rank transform writes a vector without ties.
bool is_rank_grid(const double* sorted, std::size_t n) {
  const double first = 1.0 - static_cast<double>(n);
  bool grid = true;
  for (std::size_t p = 0; p < n; ++p) grid &= sorted[p] == first + 2.0 * static_cast<double>(p);
  return grid;
}

// kappa of values read as angles (transform "none"). With V the ball means
// of vers x, vers y and vers(x - y) (the joint term),
// mean cos(x - y) - mean cos x * mean cos y
// = (1 - V_d) - (1 - V_x)(1 - V_y) = V_x + V_y - V_d - V_x V_y.
struct RawAngles {
  static VELQOR_ALWAYS_INLINE double joint_term(double x_value, double y_value, double, double) {
    return versine(x_value - y_value);
  }
  static VELQOR_ALWAYS_INLINE double kappa(double mean_x, double mean_y, double mean_joint) {
    return (mean_x + mean_y - mean_joint) - mean_x * mean_y;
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
  static VELQOR_ALWAYS_INLINE double kappa(double mean_x, double mean_y, double mean_joint) {
    return kSin2Half * ((1.0 - mean_x) - mean_y) + (mean_joint - kCos2Half * mean_x * mean_y);
  }
  // Against itself a = b, and P is the mean of vers a squared.
  static VELQOR_ALWAYS_INLINE double self_kappa(double mean, double mean_square) {
    return kSin2Half * (1.0 - 2.0 * mean) + (mean_square - kCos2Half * mean * mean);
  }
};

// Size of the ball around the value at grid position c that reaches rank
// distance d, on a grid whose last position is `last`.
VELQOR_ALWAYS_INLINE std::size_t grid_ball_size(std::size_t d, std::size_t c, std::size_t last) {
  return 1 + std::min(d, c) + std::min(d, last - c);
}

// The y-distance ranks around an anchor when y is a rank grid: the two
// observations at rank distance e from the anchor's y position tie, so the
// dense rank of their y-distance is e + 1.
struct GridYRanks {
  const int32_t* x_to_y;
  std::size_t center;  // the anchor's y position
  std::size_t last;    // n - 1

  // Rank of the observation at x position p.
  VELQOR_ALWAYS_INLINE std::size_t rank(std::size_t p) const {
    const auto q = static_cast<std::size_t>(x_to_y[p]);
    return (q > center ? q - center : center - q) + 1;
  }
  // Observations whose y-distance rank is at most `rank`.
  VELQOR_ALWAYS_INLINE std::size_t ball(std::size_t rank) const {
    return grid_ball_size(rank - 1, center, last);
  }
  std::size_t ranks() const { return std::max(center, last - center) + 1; }
};

// The y-distance ranks around an anchor as set_up_sweep() tabled them.
struct TabledYRanks {
  const int32_t* y_rank;
  const int32_t* y_ball_size;

  VELQOR_ALWAYS_INLINE std::size_t rank(std::size_t p) const {
    return static_cast<std::size_t>(y_rank[p]);
  }
  VELQOR_ALWAYS_INLINE std::size_t ball(std::size_t rank) const {
    return static_cast<std::size_t>(y_ball_size[rank]);
  }
};

// Dense ranks of the y-distances from one anchor, fed in ascending order of
// distance, and the size of each rank's y ball.
class YDistanceRanks {
 public:
  YDistanceRanks(AnchorSweep& sweep, const int32_t* y_to_x, std::size_t anchor)
      : y_rank_(sweep.y_rank), y_ball_size_(sweep.y_ball_size), y_to_x_(y_to_x) {
    y_rank_[anchor] = 1;
    y_ball_size_[1] = 1;
  }

  VELQOR_ALWAYS_INLINE void add(std::size_t t, std::size_t y_position, double y_distance) {
    // Equal distances share a rank; the last write for a rank is the end of
    // its tie group, so y_ball_size holds the size of its ball.
    rank_ += y_distance != last_y_distance_;
    last_y_distance_ = y_distance;
    y_rank_[y_to_x_[y_position]] = rank_;
    y_ball_size_[rank_] = static_cast<int32_t>(t + 1);
  }

  int32_t ranks() const { return rank_; }

 private:
  int32_t* y_rank_;
  int32_t* y_ball_size_;
  const int32_t* y_to_x_;
  int32_t rank_ = 1;
  double last_y_distance_ = 0.0;
};

// Prepares the sweep of the anchor at x position `anchor`: its y-distance
// ranks (y_rank, y_ball_size) and, when x_walk is set, its x walk (walk,
// walk_distance). Returns the number of distinct y-distances.
std::size_t set_up_sweep(AnchorSweep& sweep, const double* x_sorted, bool x_walk,
                         const double* y_sorted, const int32_t* y_to_x, std::size_t n,
                         std::size_t anchor, std::size_t y_center) {
  int32_t* walk = sweep.walk;
  double* walk_distance = sweep.walk_distance;
  walk[0] = static_cast<int32_t>(anchor);
  walk_distance[0] = 0.0;
  YDistanceRanks y_ranks(sweep, y_to_x, anchor);
  OutwardWalk y_walk = start_walk(y_sorted, y_center);
  if (x_walk) {
    // Both walks in one loop: each step waits on the load its walk chose
    // last, and the y walk's chain hides in the x walk's.
    OutwardWalk x = start_walk(x_sorted, anchor);
    for (std::size_t t = 1; t < n; ++t) {
      double y_distance;
      const std::size_t y_position = walk_step(y_sorted, y_walk, &y_distance);
      y_ranks.add(t, y_position, y_distance);
      walk[t] = static_cast<int32_t>(walk_step(x_sorted, x, &walk_distance[t]));
    }
  } else {
    for (std::size_t t = 1; t < n; ++t) {
      double y_distance;
      const std::size_t y_position = walk_step(y_sorted, y_walk, &y_distance);
      y_ranks.add(t, y_position, y_distance);
    }
  }
  return static_cast<std::size_t>(y_ranks.ranks());
}

}  // namespace

ScoreEngine::ScoreEngine(int n_obs, int transform, FastPaths paths)
    : n_(static_cast<std::size_t>(n_obs)),
      transform_(transform),
      x_sorted_(n_ + 2),
      x_origin_(n_),
      x_position_(n_),
      x_vers_sorted_(n_),
      terms_(n_),
      y_sorted_(n_ + 2),
      y_origin_(n_),
      y_vers_(n_),
      y_to_x_(n_),
      x_to_y_(n_),
      y_rank_(2 * n_),
      y_ball_size_(2 * (n_ + 1)),
      walk_(2 * n_),
      walk_distance_(2 * n_),
      reciprocal_(n_ + 1),
      share_(n_ + 1),
      self_weight_(n_ + 1),
      tree_(2 * (n_ + 2) + 1),
      paths_(paths) {
  grid_self_score_[0] = grid_self_score_[1] = std::numeric_limits<double>::quiet_NaN();
  if (!ok()) return;
  const double n = static_cast<double>(n_);
  for (std::size_t k = 1; k <= n_; ++k) {
    reciprocal_[k] = 1.0 / static_cast<double>(k);
    share_[k] = static_cast<double>(k) / n;
    const double w = share_[k] - share_[k] * share_[k];
    self_weight_[k] = w * w;
  }
  // Trees start on a 32-byte boundary, so that no node straddles two cache
  // lines (nodes are 32 bytes; the allocator promises only 16).
  auto* tree = tree_.get();
  if (reinterpret_cast<std::uintptr_t>(tree) % 32 != 0) {
    tree = reinterpret_cast<BallSums*>(reinterpret_cast<char*>(tree) + 16);
  }
#if VELQOR_AVX_SWEEP
  avx_ = paths_.vector_sweep && __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi");
#endif
  for (std::size_t i = 0; i < 2; ++i) {
    sweeps_[i] = AnchorSweep{y_rank_.get() + i * n_,
                             y_ball_size_.get() + i * (n_ + 1),
                             walk_.get() + i * n_,
                             walk_distance_.get() + i * n_,
                             tree + i * (n_ + 2),
                             0,
                             0,
                             0.0};
  }
}

bool ScoreEngine::ok() const {
  return x_sorted_.ok() && x_origin_.ok() && x_position_.ok() && x_vers_sorted_.ok() &&
         terms_.ok() && y_sorted_.ok() && y_origin_.ok() && y_vers_.ok() && y_to_x_.ok() &&
         x_to_y_.ok() && y_rank_.ok() && y_ball_size_.ok() && walk_.ok() && walk_distance_.ok() &&
         reciprocal_.ok() && share_.ok() && self_weight_.ok() && tree_.ok();
}

velqor_status ScoreEngine::prepare_response(const double* y) {
  if (!all_finite(y, n_)) return STATUS_NON_FINITE;
  sort_with_origin(y, n_, y_origin_.get(), y_sorted());
  // The angles in y order go through the walk distances, unused until a sweep.
  double* angles = walk_distance_.get();
  y_grid_ = place_sorted(y_sorted(), angles);
  for (std::size_t r = 0; r < n_; ++r) {
    y_vers_[static_cast<std::size_t>(y_origin_[r])] = versine(angles[r]);
  }
  return STATUS_OK;
}

void ScoreEngine::sort_predictor(const double* x) {
  sort_with_origin(x, n_, x_origin_.get(), x_sorted());
  x_grid_ = place_sorted(x_sorted(), x_vers_sorted_.get());
  for (std::size_t p = 0; p < n_; ++p) {
    x_position_[static_cast<std::size_t>(x_origin_[p])] = static_cast<int32_t>(p);
    x_vers_sorted_[p] = versine(x_vers_sorted_[p]);
  }
}

// The angles of the n ascending values `sorted` (see transform.h), which
// may halve them under "unit"; returns whether they are a rank grid.
bool ScoreEngine::place_sorted(double* sorted, double* angles) const {
  if (transform_ == VELQOR_TRANSFORM_UNIT) {
    place_unit_values(sorted, angles, n_);
    return false;
  }
  const double divisor = transform_ == VELQOR_TRANSFORM_RANK ? 2.0 * static_cast<double>(n_) : 1.0;
  for (std::size_t p = 0; p < n_; ++p) angles[p] = sorted[p] / divisor;
  return paths_.rank_grids && transform_ == VELQOR_TRANSFORM_RANK && is_rank_grid(sorted, n_);
}

// w^2 * kappa for one pair, from its joint-ball sums and marginal ball sizes.
template <class Kappa>
inline double ScoreEngine::pair_term(const BallSums& ball, std::size_t x_ball, std::size_t y_ball,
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

velqor_status ScoreEngine::cross_score(const double* x, const double* y, int absolute_kappa,
                                       double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  sort_predictor(x);
  const bool raw = transform_ == VELQOR_TRANSFORM_NONE;
  for (std::size_t p = 0; p < n_; ++p) {
    const auto i = static_cast<std::size_t>(x_origin_[p]);
    const double x_vers = x_vers_sorted_[p];
    const double y_vers = y_vers_[i];
    const double joint = raw ? RawAngles::joint_term(x[i], y[i], x_vers, y_vers)
                             : ReflectionMean::joint_term(x[i], y[i], x_vers, y_vers);
    terms_[p] = BallSums{{1.0, joint}, {x_vers, y_vers}};
  }
  for (std::size_t r = 0; r < n_; ++r) {
    const int32_t p = x_position_[static_cast<std::size_t>(y_origin_[r])];
    y_to_x_[r] = p;
    x_to_y_[static_cast<std::size_t>(p)] = static_cast<int32_t>(r);
  }
  const double total = raw ? total_of_anchors<RawAngles>(absolute_kappa)
                           : total_of_anchors<ReflectionMean>(absolute_kappa);
  const double n = static_cast<double>(n_);
  *score_out = total / (n * n);
  return STATUS_OK;
}

template <class Kappa>
double ScoreEngine::total_of_anchors(int absolute_kappa) {
#if VELQOR_AVX_SWEEP
  return avx_ ? sweep_anchors_avx<Kappa>(absolute_kappa)
              : sweep_anchors<PairNodes, Kappa>(absolute_kappa);
#else
  return sweep_anchors<PairNodes, Kappa>(absolute_kappa);
#endif
}

#if VELQOR_AVX_SWEEP
// The same sweep compiled for AVX and BMI1, taken when the processor has both.
template <class Kappa>
__attribute__((target("avx,bmi"))) double ScoreEngine::sweep_anchors_avx(int absolute_kappa) {
  return sweep_anchors<QuadNodes, Kappa>(absolute_kappa);
}
#endif

// The sum of the terms of every anchor. Anchors are swept two at a time, in
// lockstep (see fenwick_add_pair).
template <class Nodes, class Kappa>
double ScoreEngine::sweep_anchors(int absolute_kappa) {
  const std::size_t last = n_ - 1;
  const bool pairs = x_grid_ ? paths_.grid_pairs : paths_.paired_anchors;
  double total = 0.0;
  std::size_t anchor = 0;
  for (; pairs && anchor + 1 < n_; anchor += 2) {
    if (x_grid_ && y_grid_) {
      // Nothing to set up: walks and ranks follow from the grids.
      const GridYRanks y_a{x_to_y_.get(), static_cast<std::size_t>(x_to_y_[anchor]), last};
      const GridYRanks y_b{x_to_y_.get(), static_cast<std::size_t>(x_to_y_[anchor + 1]), last};
      finish_sweep(sweeps_[0], y_a.ranks());
      finish_sweep(sweeps_[1], y_b.ranks());
      AnchorSweep a = sweeps_[0];
      AnchorSweep b = sweeps_[1];
      sweep_grid_pair<Nodes, Kappa>(a, y_a, b, y_b, anchor, absolute_kappa);
      total += a.total;
      total += b.total;
      continue;
    }
    start_sweeps(anchor, 2);
    // Local copies, so that the running totals stay in registers.
    AnchorSweep a = sweeps_[0];
    AnchorSweep b = sweeps_[1];
    if (x_grid_) {
      sweep_grid_pair<Nodes, Kappa>(a, TabledYRanks{a.y_rank, a.y_ball_size}, b,
                                    TabledYRanks{b.y_rank, b.y_ball_size}, anchor, absolute_kappa);
      total += a.total;
      total += b.total;
      continue;
    }
    for (std::size_t t = 0; t < n_; ++t) {
      const auto p_a = static_cast<std::size_t>(a.walk[t]);
      const auto p_b = static_cast<std::size_t>(b.walk[t]);
      const auto r_a = static_cast<std::size_t>(a.y_rank[p_a]);
      const auto r_b = static_cast<std::size_t>(b.y_rank[p_b]);
      fenwick_add_pair<Nodes>(a.tree, a.capacity, r_a, terms_[p_a], b.tree, b.capacity, r_b,
                              terms_[p_b]);
      const bool a_ends = t + 1 == n_ || a.walk_distance[t + 1] != a.walk_distance[t];
      const bool b_ends = t + 1 == n_ || b.walk_distance[t + 1] != b.walk_distance[t];
      if (a_ends && b_ends && a.group_start == t && b.group_start == t) {
        // The common case without ties: both groups are this one observation.
        BallSums ball_a, ball_b;
        fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b);
        a.total += pair_term<Kappa>(ball_a, t + 1, static_cast<std::size_t>(a.y_ball_size[r_a]),
                                    absolute_kappa);
        b.total += pair_term<Kappa>(ball_b, t + 1, static_cast<std::size_t>(b.y_ball_size[r_b]),
                                    absolute_kappa);
        a.group_start = b.group_start = t + 1;
      } else if (a_ends && b_ends) {
        answer_groups<Nodes, Kappa>(a, b, t, absolute_kappa);
      } else {
        if (a_ends) answer_group<Nodes, Kappa>(a, t, absolute_kappa);
        if (b_ends) answer_group<Nodes, Kappa>(b, t, absolute_kappa);
      }
    }
    total += a.total;
    total += b.total;
  }
  // The anchor left over from the pairs, or every anchor one at a time.
  for (; anchor < n_; ++anchor) total += sweep_lone_anchor<Nodes, Kappa>(anchor, absolute_kappa);
  return total;
}

// sweep_anchor() in a function of its own, so that the paired loop above
// compiles as it would without it, and for the AVX sweep compiled for AVX.
template <class Nodes, class Kappa>
double ScoreEngine::sweep_lone_anchor(std::size_t anchor, int absolute_kappa) {
#if VELQOR_AVX_SWEEP
  if (std::is_same<Nodes, QuadNodes>::value) return sweep_anchor_avx<Kappa>(anchor, absolute_kappa);
#endif
  return sweep_anchor<PairNodes, Kappa>(anchor, absolute_kappa);
}

#if VELQOR_AVX_SWEEP
template <class Kappa>
__attribute__((target("avx,bmi"))) double ScoreEngine::sweep_anchor_avx(std::size_t anchor,
                                                                        int absolute_kappa) {
  return sweep_anchor<QuadNodes, Kappa>(anchor, absolute_kappa);
}
#endif

// The terms of one anchor, at x position `anchor`, swept alone.
template <class Nodes, class Kappa>
double ScoreEngine::sweep_anchor(std::size_t anchor, int absolute_kappa) {
  AnchorSweep& a = sweeps_[0];
  if (x_grid_ && y_grid_) {
    const GridYRanks y_a{x_to_y_.get(), static_cast<std::size_t>(x_to_y_[anchor]), n_ - 1};
    finish_sweep(a, y_a.ranks());
    sweep_grid_from<Nodes, Kappa>(a, y_a, anchor, 0, absolute_kappa);
  } else {
    start_sweeps(anchor, 1);
    if (x_grid_) {
      sweep_grid_from<Nodes, Kappa>(a, TabledYRanks{a.y_rank, a.y_ball_size}, anchor, 0,
                                    absolute_kappa);
    } else {
      for (std::size_t t = 0; t < n_; ++t) {
        const auto p = static_cast<std::size_t>(a.walk[t]);
        fenwick_add<Nodes>(a.tree, a.capacity, static_cast<std::size_t>(a.y_rank[p]), terms_[p]);
        if (t + 1 == n_ || a.walk_distance[t + 1] != a.walk_distance[t]) {
          answer_group<Nodes, Kappa>(a, t, absolute_kappa);
        }
      }
    }
  }
  return a.total;
}

void ScoreEngine::start_sweeps(std::size_t first_anchor, std::size_t count) {
  // One anchor at a time: its two walks in one loop keep all their state in
  // registers, which four walks would not.
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t anchor = first_anchor + k;
    const std::size_t ranks =
        set_up_sweep(sweeps_[k], x_sorted(), !x_grid_, y_sorted(), y_to_x_.get(), n_, anchor,
                     static_cast<std::size_t>(x_to_y_[anchor]));
    finish_sweep(sweeps_[k], ranks);
  }
}

void ScoreEngine::finish_sweep(AnchorSweep& sweep, std::size_t ranks) {
  sweep.capacity = ranks;
  std::memset(static_cast<void*>(sweep.tree), 0, (sweep.capacity + 2) * sizeof(BallSums));
  sweep.group_start = 0;
  sweep.total = 0.0;
}

// The terms of the tie group that ends at walk step `last` (its x ball holds
// the first last + 1 observations of the walk).
template <class Nodes, class Kappa>
void ScoreEngine::answer_group(AnchorSweep& sweep, std::size_t last, int absolute_kappa) {
  for (std::size_t u = sweep.group_start; u <= last; ++u) {
    const auto r = static_cast<std::size_t>(sweep.y_rank[sweep.walk[u]]);
    sweep.total += pair_term<Kappa>(fenwick_prefix<Nodes>(sweep.tree, r), last + 1,
                                    static_cast<std::size_t>(sweep.y_ball_size[r]), absolute_kappa);
  }
  sweep.group_start = last + 1;
}

// The tie groups of two sweeps that both end at walk step `last`, their
// queries paired as far as the smaller group goes. Each query and each
// anchor's order of addition are those of answer_group.
template <class Nodes, class Kappa>
void ScoreEngine::answer_groups(AnchorSweep& a, AnchorSweep& b, std::size_t last,
                                int absolute_kappa) {
  std::size_t u_a = a.group_start;
  std::size_t u_b = b.group_start;
  for (; u_a <= last && u_b <= last; ++u_a, ++u_b) {
    const auto r_a = static_cast<std::size_t>(a.y_rank[a.walk[u_a]]);
    const auto r_b = static_cast<std::size_t>(b.y_rank[b.walk[u_b]]);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b);
    a.total += pair_term<Kappa>(ball_a, last + 1, static_cast<std::size_t>(a.y_ball_size[r_a]),
                                absolute_kappa);
    b.total += pair_term<Kappa>(ball_b, last + 1, static_cast<std::size_t>(b.y_ball_size[r_b]),
                                absolute_kappa);
  }
  a.group_start = u_a;
  b.group_start = u_b;
  answer_group<Nodes, Kappa>(a, last, absolute_kappa);
  answer_group<Nodes, Kappa>(b, last, absolute_kappa);
}

// The sweeps of the anchors at x positions first_anchor and first_anchor + 1
// when x is a rank grid. The walk of the anchor at c takes first c itself,
// then for d = 1, 2, ... its neighbours c - d and c + d while both exist (a
// tie group of two, the left one first, as walk_step takes them), then the
// rest of the longer side one by one; its x ball at rank distance d holds
// grid_ball_size(d, c, n - 1) observations. The two walks go in lockstep
// through the anchors, the pairs they share and, after at most one more pair
// for one of them, their one-sided tails; what is left of either goes alone.
// Each anchor's insertions, queries and additions to its total are those the
// general loop makes on the same positions, in the same order.
template <class Nodes, class Kappa, class YRanks>
void ScoreEngine::sweep_grid_pair(AnchorSweep& a, const YRanks& y_a, AnchorSweep& b,
                                  const YRanks& y_b, std::size_t first_anchor, int absolute_kappa) {
  const std::size_t last = n_ - 1;
  const std::size_t c_a = first_anchor;
  const std::size_t c_b = first_anchor + 1;
  {
    // The anchors themselves: y rank 1, balls of one.
    fenwick_add_pair<Nodes>(a.tree, a.capacity, 1, terms_[c_a], b.tree, b.capacity, 1, terms_[c_b]);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, 1, &ball_a, b.tree, 1, &ball_b);
    a.total += pair_term<Kappa>(ball_a, 1, y_a.ball(1), absolute_kappa);
    b.total += pair_term<Kappa>(ball_b, 1, y_b.ball(1), absolute_kappa);
  }
  const std::size_t both_a = std::min(c_a, last - c_a);
  const std::size_t both_b = std::min(c_b, last - c_b);
  const std::size_t shared = std::min(both_a, both_b);
  for (std::size_t d = 1; d <= shared; ++d) {
    const std::size_t left_a = c_a - d, right_a = c_a + d;
    const std::size_t left_b = c_b - d, right_b = c_b + d;
    const std::size_t rank_left_a = y_a.rank(left_a), rank_right_a = y_a.rank(right_a);
    const std::size_t rank_left_b = y_b.rank(left_b), rank_right_b = y_b.rank(right_b);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, rank_left_a, terms_[left_a], b.tree, b.capacity,
                            rank_left_b, terms_[left_b]);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, rank_right_a, terms_[right_a], b.tree, b.capacity,
                            rank_right_b, terms_[right_b]);
    BallSums left_ball_a, left_ball_b, right_ball_a, right_ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, rank_left_a, &left_ball_a, b.tree, rank_left_b,
                               &left_ball_b);
    fenwick_prefix_pair<Nodes>(a.tree, rank_right_a, &right_ball_a, b.tree, rank_right_b,
                               &right_ball_b);
    const std::size_t x_ball = 2 * d + 1;
    a.total += pair_term<Kappa>(left_ball_a, x_ball, y_a.ball(rank_left_a), absolute_kappa);
    a.total += pair_term<Kappa>(right_ball_a, x_ball, y_a.ball(rank_right_a), absolute_kappa);
    b.total += pair_term<Kappa>(left_ball_b, x_ball, y_b.ball(rank_left_b), absolute_kappa);
    b.total += pair_term<Kappa>(right_ball_b, x_ball, y_b.ball(rank_right_b), absolute_kappa);
  }
  // The pair left to one anchor, if any, then the one-sided tails.
  std::size_t d_a = shared + 1;
  std::size_t d_b = shared + 1;
  if (both_a > shared) sweep_grid_from<Nodes, Kappa>(a, y_a, c_a, d_a++, absolute_kappa, 1);
  if (both_b > shared) sweep_grid_from<Nodes, Kappa>(b, y_b, c_b, d_b++, absolute_kappa, 1);
  const std::size_t far_a = std::max(c_a, last - c_a);
  const std::size_t far_b = std::max(c_b, last - c_b);
  const bool right_a = c_a < last - c_a;
  const bool right_b = c_b < last - c_b;
  for (; d_a <= far_a && d_b <= far_b; ++d_a, ++d_b) {
    const std::size_t p_a = right_a ? c_a + d_a : c_a - d_a;
    const std::size_t p_b = right_b ? c_b + d_b : c_b - d_b;
    const std::size_t r_a = y_a.rank(p_a), r_b = y_b.rank(p_b);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, r_a, terms_[p_a], b.tree, b.capacity, r_b,
                            terms_[p_b]);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b);
    a.total += pair_term<Kappa>(ball_a, 1 + both_a + d_a, y_a.ball(r_a), absolute_kappa);
    b.total += pair_term<Kappa>(ball_b, 1 + both_b + d_b, y_b.ball(r_b), absolute_kappa);
  }
  sweep_grid_from<Nodes, Kappa>(a, y_a, c_a, d_a, absolute_kappa);
  sweep_grid_from<Nodes, Kappa>(b, y_b, c_b, d_b, absolute_kappa);
}

// The walk of one anchor at x position c on a rank grid (see
// sweep_grid_pair), from rank distance `from` on, for at most `steps` rank
// distances.
template <class Nodes, class Kappa, class YRanks>
void ScoreEngine::sweep_grid_from(AnchorSweep& sweep, const YRanks& y_ranks, std::size_t c,
                                  std::size_t from, int absolute_kappa, std::size_t steps) {
  const std::size_t last = n_ - 1;
  const std::size_t both = std::min(c, last - c);
  const std::size_t far = std::max(c, last - c);
  const std::size_t end = from > far || far - from < steps ? far : from + steps - 1;
  for (std::size_t d = from; d <= end; ++d) {
    const std::size_t x_ball = grid_ball_size(d, c, last);
    if (d == 0) {
      fenwick_add<Nodes>(sweep.tree, sweep.capacity, 1, terms_[c]);
      sweep.total += pair_term<Kappa>(fenwick_prefix<Nodes>(sweep.tree, 1), x_ball, y_ranks.ball(1),
                                      absolute_kappa);
    } else if (d <= both) {
      const std::size_t rank_left = y_ranks.rank(c - d), rank_right = y_ranks.rank(c + d);
      fenwick_add<Nodes>(sweep.tree, sweep.capacity, rank_left, terms_[c - d]);
      fenwick_add<Nodes>(sweep.tree, sweep.capacity, rank_right, terms_[c + d]);
      sweep.total += pair_term<Kappa>(fenwick_prefix<Nodes>(sweep.tree, rank_left), x_ball,
                                      y_ranks.ball(rank_left), absolute_kappa);
      sweep.total += pair_term<Kappa>(fenwick_prefix<Nodes>(sweep.tree, rank_right), x_ball,
                                      y_ranks.ball(rank_right), absolute_kappa);
    } else {
      const std::size_t p = c < last - c ? c + d : c - d;
      const std::size_t rank = y_ranks.rank(p);
      fenwick_add<Nodes>(sweep.tree, sweep.capacity, rank, terms_[p]);
      sweep.total += pair_term<Kappa>(fenwick_prefix<Nodes>(sweep.tree, rank), x_ball,
                                      y_ranks.ball(rank), absolute_kappa);
    }
  }
}

velqor_status ScoreEngine::self_score(const double* x, int absolute_kappa, double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  sort_predictor(x);
  *score_out = self_score_of_last_x(absolute_kappa);
  return STATUS_OK;
}

double ScoreEngine::self_score_of_last_x(int absolute_kappa) {
  const bool raw = transform_ == VELQOR_TRANSFORM_NONE;
  const auto sweep = [this, raw, absolute_kappa] {
    return raw ? sweep_self_score<RawAngles>(absolute_kappa)
               : sweep_self_score<ReflectionMean>(absolute_kappa);
  };
  if (!x_grid_) return sweep();
  double& cached = grid_self_score_[absolute_kappa != 0];
  if (std::isnan(cached)) cached = sweep();
  return cached;
}

// Against itself the joint ball is the x ball: every sum is a running sum
// along the walk, {sum of vers x, sum of its squares} (the squares only
// matter to ReflectionMean). A tie group ends where the distance changes, so
// its terms are added one step later, when the next distance is known (or
// after the last step).
template <class Kappa>
class ScoreEngine::SelfSweep {
 public:
  SelfSweep(const double* sorted, const double* x_vers, std::size_t anchor)
      : walk_(start_walk(sorted, anchor)),
        vers_sums_{x_vers[anchor], x_vers[anchor] * x_vers[anchor]} {}

  VELQOR_ALWAYS_INLINE void step(const ScoreEngine& engine, const double* sorted,
                                 const double* x_vers, std::size_t t, int absolute_kappa) {
    double distance;
    const std::size_t position = walk_step(sorted, walk_, &distance);
    // Steps 0 .. t - 1 close a ball when the distance grows here.
    const std::size_t group_size = (distance != last_distance_) * (t - group_start_);
    total_ += static_cast<double>(static_cast<std::ptrdiff_t>(group_size)) *
              engine.self_term<Kappa>(t, vers_sums_, absolute_kappa);
    group_start_ += group_size;
    last_distance_ = distance;
    const double vers = x_vers[position];
    vers_sums_ += DoublePair{vers, vers * vers};
  }

  double finish(const ScoreEngine& engine, std::size_t n, int absolute_kappa) const {
    return total_ + static_cast<double>(n - group_start_) *
                        engine.self_term<Kappa>(n, vers_sums_, absolute_kappa);
  }

 private:
  OutwardWalk walk_;
  DoublePair vers_sums_;
  double last_distance_ = 0.0;
  double total_ = 0.0;
  std::size_t group_start_ = 0;
};

// Anchors go two at a time, their walks in one loop; their totals are added
// in ascending order of anchor.
template <class Kappa>
double ScoreEngine::sweep_self_score(int absolute_kappa) const {
  const double* sorted = x_sorted();
  const double* x_vers = x_vers_sorted_.get();
  const bool pairs = paths_.paired_anchors;
  double total = 0.0;
  std::size_t anchor = 0;
  for (; pairs && anchor + 1 < n_; anchor += 2) {
    SelfSweep<Kappa> a(sorted, x_vers, anchor);
    SelfSweep<Kappa> b(sorted, x_vers, anchor + 1);
    for (std::size_t t = 1; t < n_; ++t) {
      a.step(*this, sorted, x_vers, t, absolute_kappa);
      b.step(*this, sorted, x_vers, t, absolute_kappa);
    }
    total += a.finish(*this, n_, absolute_kappa);
    total += b.finish(*this, n_, absolute_kappa);
  }
  // The anchor left over from the pairs, or every anchor one at a time.
  const auto alone = [&](std::size_t anchor) __attribute__((noinline)) {
    SelfSweep<Kappa> a(sorted, x_vers, anchor);
    for (std::size_t t = 1; t < n_; ++t) a.step(*this, sorted, x_vers, t, absolute_kappa);
    return a.finish(*this, n_, absolute_kappa);
  };
  for (; anchor < n_; ++anchor) total += alone(anchor);
  const double dn = static_cast<double>(n_);
  return total / (dn * dn);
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
