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
// anchor. Floating-point subtraction is sign-symmetric, so the distances (and
// therefore the ties) are exactly those of |v_k - v_j|.
//
// The rank transform turns a vector without ties into the doubles
// (p + 1) / n, a "rank grid". Its order is known, its walks need no merge,
// and its self-score depends on n alone; the engine notices such vectors
// after sorting them and takes shorter paths to the same results, bit for
// bit. Ties on a grid are ties of the rounded distances, as everywhere: the
// neighbours at rank distance d on either side of a value tie only when
// their rounded distances happen to be equal.
#include "score_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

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
    sum.count_diff += node.count_diff;
    sum.vers_x_y += node.vers_x_y;
  }
  static VELQOR_ALWAYS_INLINE void add_to(BallSums& node, const BallSums& value) {
    node.count_diff += value.count_diff;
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
  for (std::size_t i = 0; i < n; ++i) origin[i] = static_cast<int32_t>(i);
  std::sort(origin, origin + n, [values](int32_t a, int32_t b) {
    return values[a] < values[b] || (values[a] == values[b] && a < b);
  });
  for (std::size_t p = 0; p < n; ++p) sorted[p] = values[origin[p]];
  sorted[-1] = std::numeric_limits<double>::quiet_NaN();
  sorted[n] = std::numeric_limits<double>::infinity();
}

// vers v = 1 - cos v, computed as 2 sin^2(v / 2): cos v rounds to 1 for
// |v| below about 1e-8, and 1 - cos v loses its digits long before that,
// while this form keeps them down to where v^2 underflows. Every kappa is
// taken from means of these (see pair_term), so values on a tiny scale
// score as they should.
inline double versine(double v) {
  const double half_sine = std::sin(0.5 * v);
  return 2.0 * half_sine * half_sine;
}

bool all_finite(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

// True when the ascending array holds exactly the doubles (p + 1) / n, as
// the rank transform writes a vector without ties. Around any value of such
// a grid the observations at equal rank distance on either side are the
// only candidates for a tie, so a walk needs no merge (see visit_grid_walk).
bool is_rank_grid(const double* sorted, std::size_t n) {
  const double dn = static_cast<double>(n);
  bool grid = true;
  for (std::size_t p = 0; p < n; ++p) grid &= sorted[p] == static_cast<double>(p + 1) / dn;
  return grid;
}

// The walk of walk_step over a rank grid, step by step: visit(t, position,
// distance) for t = 1 .. n - 1. On the grid, rank distance d always comes
// before d + 1 (the rounding of the values is far below the spacing 1 / n),
// so steps 2d - 1 and 2d hold the neighbours at rank distance d, in the
// order walk_step takes them; the rounded distances decide that order and
// whether the two tie, exactly as they do in walk_step. Each step depends on
// no earlier one, so there is no chain of loads to wait on.
template <class Visit>
VELQOR_ALWAYS_INLINE void visit_grid_walk(const double* sorted, std::size_t n, std::size_t center,
                                          Visit visit) {
  const double value = sorted[center];
  const std::size_t both_sides = std::min(center, n - 1 - center);
  std::size_t t = 1;
  for (std::size_t d = 1; d <= both_sides; ++d, t += 2) {
    const double left = value - sorted[center - d];
    const double right = sorted[center + d] - value;
    const bool take_left = left <= right;
    visit(t, take_left ? center - d : center + d, take_left ? left : right);
    visit(t + 1, take_left ? center + d : center - d, take_left ? right : left);
  }
  for (std::size_t d = both_sides + 1; d <= center; ++d, ++t) {
    visit(t, center - d, value - sorted[center - d]);
  }
  for (std::size_t d = both_sides + 1; center + d < n; ++d, ++t) {
    visit(t, center + d, sorted[center + d] - value);
  }
}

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

// Prepares the sweep of an anchor: its x walk (walk, walk_distance) and its
// y-distance ranks. x_grid and y_grid say which vector is a rank grid.
int32_t set_up_sweep(AnchorSweep& sweep, const double* x_sorted, bool x_grid,
                     const double* y_sorted, bool y_grid, const int32_t* y_to_x, std::size_t n,
                     std::size_t anchor, std::size_t y_center) {
  int32_t* walk = sweep.walk;
  double* walk_distance = sweep.walk_distance;
  walk[0] = static_cast<int32_t>(anchor);
  walk_distance[0] = 0.0;
  YDistanceRanks y_ranks(sweep, y_to_x, anchor);
  const auto record_x = [walk, walk_distance](std::size_t t, std::size_t position,
                                              double distance) {
    walk[t] = static_cast<int32_t>(position);
    walk_distance[t] = distance;
  };
  const auto record_y = [&y_ranks](std::size_t t, std::size_t position, double distance) {
    y_ranks.add(t, position, distance);
  };
  if (x_grid) {
    visit_grid_walk(x_sorted, n, anchor, record_x);
    if (y_grid) {
      visit_grid_walk(y_sorted, n, y_center, record_y);
    } else {
      OutwardWalk y_walk = start_walk(y_sorted, y_center);
      for (std::size_t t = 1; t < n; ++t) {
        double y_distance;
        const std::size_t y_position = walk_step(y_sorted, y_walk, &y_distance);
        y_ranks.add(t, y_position, y_distance);
      }
    }
  } else {
    // Both walks in one loop, even when y is a grid: each step waits on the
    // load its walk chose last, and the y walk's chain hides in the x walk's.
    OutwardWalk x_walk = start_walk(x_sorted, anchor);
    OutwardWalk y_walk = start_walk(y_sorted, y_center);
    for (std::size_t t = 1; t < n; ++t) {
      double y_distance;
      const std::size_t y_position = walk_step(y_sorted, y_walk, &y_distance);
      y_ranks.add(t, y_position, y_distance);
      walk[t] = static_cast<int32_t>(walk_step(x_sorted, x_walk, &walk_distance[t]));
    }
  }
  return y_ranks.ranks();
}

}  // namespace

ScoreEngine::ScoreEngine(int n_obs, bool use_rank_grids)
    : n_(static_cast<std::size_t>(n_obs)),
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
      use_rank_grids_(use_rank_grids) {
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
  avx_ = __builtin_cpu_supports("avx") && __builtin_cpu_supports("bmi");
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
  y_grid_ = use_rank_grids_ && is_rank_grid(y_sorted(), n_);
  for (std::size_t i = 0; i < n_; ++i) y_vers_[i] = versine(y[i]);
  return STATUS_OK;
}

void ScoreEngine::sort_predictor(const double* x) {
  sort_with_origin(x, n_, x_origin_.get(), x_sorted());
  x_grid_ = use_rank_grids_ && is_rank_grid(x_sorted(), n_);
  for (std::size_t p = 0; p < n_; ++p) {
    x_position_[static_cast<std::size_t>(x_origin_[p])] = static_cast<int32_t>(p);
    x_vers_sorted_[p] = versine(x_sorted()[p]);
  }
}

// w^2 * kappa for one pair, from its joint-ball sums and marginal ball sizes.
// With V the ball means of vers, mean cos(x - y) - mean cos x * mean cos y
// = (1 - V_d) - (1 - V_x)(1 - V_y) = V_x + V_y - V_d - V_x V_y.
inline double ScoreEngine::pair_term(const BallSums& ball, std::size_t x_ball, std::size_t y_ball,
                                     int absolute_kappa) const {
  const double count = ball.count();
  // Through a signed integer, which converts in one instruction.
  const auto joint_ball = static_cast<std::size_t>(static_cast<std::ptrdiff_t>(count));
  const double inverse_count = reciprocal_[joint_ball];
  const double w = share_[joint_ball] - share_[x_ball] * share_[y_ball];
  const double mean_x = ball.vers_x() * inverse_count;
  const double mean_y = ball.vers_y() * inverse_count;
  double kappa = (mean_x + mean_y - ball.vers_diff() * inverse_count) - mean_x * mean_y;
  if (absolute_kappa) kappa = std::fabs(kappa);
  return (w * w) * kappa;
}

velqor_status ScoreEngine::cross_score(const double* x, const double* y, int absolute_kappa,
                                       double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  sort_predictor(x);
  for (std::size_t p = 0; p < n_; ++p) {
    const auto i = static_cast<std::size_t>(x_origin_[p]);
    terms_[p] = BallSums{{1.0, versine(x[i] - y[i])}, {x_vers_sorted_[p], y_vers_[i]}};
  }
  for (std::size_t r = 0; r < n_; ++r) {
    const int32_t p = x_position_[static_cast<std::size_t>(y_origin_[r])];
    y_to_x_[r] = p;
    x_to_y_[static_cast<std::size_t>(p)] = static_cast<int32_t>(r);
  }

#if VELQOR_AVX_SWEEP
  const double total =
      avx_ ? sweep_anchors_avx(absolute_kappa) : sweep_anchors<PairNodes>(absolute_kappa);
#else
  const double total = sweep_anchors<PairNodes>(absolute_kappa);
#endif
  const double n = static_cast<double>(n_);
  *score_out = total / (n * n);
  return STATUS_OK;
}

#if VELQOR_AVX_SWEEP
// The same sweep compiled for AVX and BMI1, taken when the processor has both.
__attribute__((target("avx,bmi"))) double ScoreEngine::sweep_anchors_avx(int absolute_kappa) {
  return sweep_anchors<QuadNodes>(absolute_kappa);
}
#endif

// The sum of the terms of every anchor. Anchors are swept two at a time, in
// lockstep (see fenwick_add_pair).
template <class Nodes>
double ScoreEngine::sweep_anchors(int absolute_kappa) {
  double total = 0.0;
  std::size_t anchor = 0;
  for (; anchor + 1 < n_; anchor += 2) {
    start_sweeps(anchor, 2);
    // Local copies, so that the running totals stay in registers.
    AnchorSweep a = sweeps_[0];
    AnchorSweep b = sweeps_[1];
    std::size_t t = x_grid_ ? sweep_grid_pairs<Nodes>(a, b, anchor, absolute_kappa) : 0;
    for (; t < n_; ++t) {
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
        a.total +=
            pair_term(ball_a, t + 1, static_cast<std::size_t>(a.y_ball_size[r_a]), absolute_kappa);
        b.total +=
            pair_term(ball_b, t + 1, static_cast<std::size_t>(b.y_ball_size[r_b]), absolute_kappa);
        a.group_start = b.group_start = t + 1;
      } else if (a_ends && b_ends) {
        answer_groups<Nodes>(a, b, t, absolute_kappa);
      } else {
        if (a_ends) answer_group<Nodes>(a, t, absolute_kappa);
        if (b_ends) answer_group<Nodes>(b, t, absolute_kappa);
      }
    }
    total += a.total;
    total += b.total;
  }
  if (anchor < n_) {
    AnchorSweep& a = sweeps_[0];
    start_sweeps(anchor, 1);
    for (std::size_t t = 0; t < n_; ++t) {
      const auto p = static_cast<std::size_t>(a.walk[t]);
      fenwick_add<Nodes>(a.tree, a.capacity, static_cast<std::size_t>(a.y_rank[p]), terms_[p]);
      if (t + 1 == n_ || a.walk_distance[t + 1] != a.walk_distance[t]) {
        answer_group<Nodes>(a, t, absolute_kappa);
      }
    }
    total += a.total;
  }
  return total;
}

void ScoreEngine::start_sweeps(std::size_t first_anchor, std::size_t count) {
  // One anchor at a time: its two walks in one loop keep all their state in
  // registers, which four walks would not.
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t anchor = first_anchor + k;
    const int32_t ranks =
        set_up_sweep(sweeps_[k], x_sorted(), x_grid_, y_sorted(), y_grid_, y_to_x_.get(), n_,
                     anchor, static_cast<std::size_t>(x_to_y_[anchor]));
    finish_sweep(sweeps_[k], ranks);
  }
}

ScoreEngine::SelfSweep::SelfSweep(const double* sorted, const double* x_vers, std::size_t anchor)
    : walk_(start_walk(sorted, anchor)), vers_sum_(x_vers[anchor]) {}

VELQOR_ALWAYS_INLINE void ScoreEngine::SelfSweep::step(const ScoreEngine& engine,
                                                       const double* sorted, const double* x_vers,
                                                       std::size_t t, int absolute_kappa) {
  double distance;
  const std::size_t position = walk_step(sorted, walk_, &distance);
  // Steps 0 .. t - 1 close a ball when the distance grows here.
  const std::size_t group_size = (distance != last_distance_) * (t - group_start_);
  total_ += static_cast<double>(static_cast<std::ptrdiff_t>(group_size)) *
            engine.self_term(t, vers_sum_, absolute_kappa);
  group_start_ += group_size;
  last_distance_ = distance;
  vers_sum_ += x_vers[position];
}

double ScoreEngine::SelfSweep::finish(const ScoreEngine& engine, std::size_t n,
                                      int absolute_kappa) const {
  return total_ +
         static_cast<double>(n - group_start_) * engine.self_term(n, vers_sum_, absolute_kappa);
}

void ScoreEngine::finish_sweep(AnchorSweep& sweep, int32_t ranks) {
  sweep.capacity = static_cast<std::size_t>(ranks);
  std::memset(static_cast<void*>(sweep.tree), 0, (sweep.capacity + 2) * sizeof(BallSums));
  sweep.group_start = 0;
  sweep.total = 0.0;
}

// The terms of the tie group that ends at walk step `last` (its x ball holds
// the first last + 1 observations of the walk).
template <class Nodes>
void ScoreEngine::answer_group(AnchorSweep& sweep, std::size_t last, int absolute_kappa) {
  for (std::size_t u = sweep.group_start; u <= last; ++u) {
    const auto r = static_cast<std::size_t>(sweep.y_rank[sweep.walk[u]]);
    sweep.total += pair_term(fenwick_prefix<Nodes>(sweep.tree, r), last + 1,
                             static_cast<std::size_t>(sweep.y_ball_size[r]), absolute_kappa);
  }
  sweep.group_start = last + 1;
}

// The start of the lockstep sweep of anchors first_anchor and first_anchor + 1
// when x is a rank grid, as long as both walks have neighbours on either
// side: walk steps 2d - 1 and 2d hold the two neighbours at rank distance d
// (see visit_grid_walk), a tie group of two or two groups of one. Taking
// them d by d leaves one branch per d where the step-by-step loop has
// several, each close to a coin flip. Every query, ball size and addition is
// the one the step-by-step loop would make: the first of two untied
// neighbours is answered before the second goes into the tree, and of two
// tied ones after it. The second leaves the first's query unchanged unless
// its y rank is no greater, so only then is a tied first asked again.
// Returns the walk step where the step-by-step loop takes over.
template <class Nodes>
std::size_t ScoreEngine::sweep_grid_pairs(AnchorSweep& a, AnchorSweep& b, std::size_t first_anchor,
                                          int absolute_kappa) {
  const std::size_t last = n_ - 1;
  const std::size_t pairs =
      std::min({first_anchor, last - first_anchor - 1, first_anchor + 1, last - first_anchor});
  // The anchors themselves: balls of one.
  {
    const auto r_a = static_cast<std::size_t>(a.y_rank[a.walk[0]]);
    const auto r_b = static_cast<std::size_t>(b.y_rank[b.walk[0]]);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, r_a, terms_[first_anchor], b.tree, b.capacity, r_b,
                            terms_[first_anchor + 1]);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b);
    a.total += pair_term(ball_a, 1, static_cast<std::size_t>(a.y_ball_size[r_a]), absolute_kappa);
    b.total += pair_term(ball_b, 1, static_cast<std::size_t>(b.y_ball_size[r_b]), absolute_kappa);
  }
  for (std::size_t t = 1; t < 2 * pairs; t += 2) {
    const auto first_a = static_cast<std::size_t>(a.walk[t]);
    const auto first_b = static_cast<std::size_t>(b.walk[t]);
    const auto second_a = static_cast<std::size_t>(a.walk[t + 1]);
    const auto second_b = static_cast<std::size_t>(b.walk[t + 1]);
    const auto rank_first_a = static_cast<std::size_t>(a.y_rank[first_a]);
    const auto rank_first_b = static_cast<std::size_t>(b.y_rank[first_b]);
    const auto rank_second_a = static_cast<std::size_t>(a.y_rank[second_a]);
    const auto rank_second_b = static_cast<std::size_t>(b.y_rank[second_b]);
    const bool tied_a = a.walk_distance[t] == a.walk_distance[t + 1];
    const bool tied_b = b.walk_distance[t] == b.walk_distance[t + 1];
    BallSums first_ball_a, first_ball_b, second_ball_a, second_ball_b;
    fenwick_add_pair<Nodes>(a.tree, a.capacity, rank_first_a, terms_[first_a], b.tree, b.capacity,
                            rank_first_b, terms_[first_b]);
    fenwick_prefix_pair<Nodes>(a.tree, rank_first_a, &first_ball_a, b.tree, rank_first_b,
                               &first_ball_b);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, rank_second_a, terms_[second_a], b.tree, b.capacity,
                            rank_second_b, terms_[second_b]);
    fenwick_prefix_pair<Nodes>(a.tree, rank_second_a, &second_ball_a, b.tree, rank_second_b,
                               &second_ball_b);
    const bool again_a = tied_a && rank_second_a <= rank_first_a;
    const bool again_b = tied_b && rank_second_b <= rank_first_b;
    if (again_a || again_b) {
      BallSums ball_a, ball_b;
      fenwick_prefix_pair<Nodes>(a.tree, rank_first_a, &ball_a, b.tree, rank_first_b, &ball_b);
      if (again_a) first_ball_a = ball_a;
      if (again_b) first_ball_b = ball_b;
    }
    a.total += pair_term(first_ball_a, t + 1 + tied_a,
                         static_cast<std::size_t>(a.y_ball_size[rank_first_a]), absolute_kappa);
    a.total += pair_term(second_ball_a, t + 2,
                         static_cast<std::size_t>(a.y_ball_size[rank_second_a]), absolute_kappa);
    b.total += pair_term(first_ball_b, t + 1 + tied_b,
                         static_cast<std::size_t>(b.y_ball_size[rank_first_b]), absolute_kappa);
    b.total += pair_term(second_ball_b, t + 2,
                         static_cast<std::size_t>(b.y_ball_size[rank_second_b]), absolute_kappa);
  }
  a.group_start = b.group_start = 2 * pairs + 1;
  return 2 * pairs + 1;
}

// The tie groups of two sweeps that both end at walk step `last`, their
// queries paired as far as the smaller group goes. Each query and each
// anchor's order of addition are those of answer_group.
template <class Nodes>
void ScoreEngine::answer_groups(AnchorSweep& a, AnchorSweep& b, std::size_t last,
                                int absolute_kappa) {
  std::size_t u_a = a.group_start;
  std::size_t u_b = b.group_start;
  for (; u_a <= last && u_b <= last; ++u_a, ++u_b) {
    const auto r_a = static_cast<std::size_t>(a.y_rank[a.walk[u_a]]);
    const auto r_b = static_cast<std::size_t>(b.y_rank[b.walk[u_b]]);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b);
    a.total +=
        pair_term(ball_a, last + 1, static_cast<std::size_t>(a.y_ball_size[r_a]), absolute_kappa);
    b.total +=
        pair_term(ball_b, last + 1, static_cast<std::size_t>(b.y_ball_size[r_b]), absolute_kappa);
  }
  a.group_start = u_a;
  b.group_start = u_b;
  answer_group<Nodes>(a, last, absolute_kappa);
  answer_group<Nodes>(b, last, absolute_kappa);
}

velqor_status ScoreEngine::self_score(const double* x, int absolute_kappa, double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  sort_predictor(x);
  *score_out = self_score_of_last_x(absolute_kappa);
  return STATUS_OK;
}

// Against itself the joint ball is the x ball: every sum is a running sum
// along the walk, and vers(x - x) = 0.
// A tie group ends where the distance changes, so its terms are added one
// step later, when the next distance is known (or after the last step).
// Anchors go two at a time, their walks in one loop; their totals are added
// in ascending order of anchor.
double ScoreEngine::self_score_of_last_x(int absolute_kappa) {
  if (!x_grid_) return sweep_self_score(absolute_kappa);
  double& cached = grid_self_score_[absolute_kappa != 0];
  if (std::isnan(cached)) cached = sweep_self_score(absolute_kappa);
  return cached;
}

double ScoreEngine::sweep_self_score(int absolute_kappa) const {
  const double* sorted = x_sorted();
  const double* x_vers = x_vers_sorted_.get();
  double total = 0.0;
  std::size_t anchor = 0;
  for (; anchor + 1 < n_; anchor += 2) {
    SelfSweep a(sorted, x_vers, anchor);
    SelfSweep b(sorted, x_vers, anchor + 1);
    for (std::size_t t = 1; t < n_; ++t) {
      a.step(*this, sorted, x_vers, t, absolute_kappa);
      b.step(*this, sorted, x_vers, t, absolute_kappa);
    }
    total += a.finish(*this, n_, absolute_kappa);
    total += b.finish(*this, n_, absolute_kappa);
  }
  if (anchor < n_) {
    SelfSweep a(sorted, x_vers, anchor);
    for (std::size_t t = 1; t < n_; ++t) a.step(*this, sorted, x_vers, t, absolute_kappa);
    total += a.finish(*this, n_, absolute_kappa);
  }
  const double dn = static_cast<double>(n_);
  return total / (dn * dn);
}

// w^2 * kappa of a ball of `size` observations (in x and in y alike) whose
// versines sum to vers_sum: 1 - (1 - V)^2 = V (2 - V) for their mean V.
double ScoreEngine::self_term(std::size_t size, double vers_sum, int absolute_kappa) const {
  const double mean = vers_sum * reciprocal_[size];
  double kappa = mean * (2.0 - mean);
  if (absolute_kappa) kappa = std::fabs(kappa);
  return self_weight_[size] * kappa;
}

}  // namespace velqor
