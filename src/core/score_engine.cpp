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
// at all. Either way the results are the general paths', bit for bit. Two
// grids of at most kMaxTableObs values skip the tree: each joint ball is a
// rectangle of positions, read from a table of prefix sums (its sums are
// added in another order, so only the last bits differ).
//
// Which sweep runs, decided by the data alone (never by threads or by other
// columns), and where it lives:
//
//   input                                  cross score                  file
//   x or y with <= kMaxLevels (16) values  walk the variable with more   few_levels.cpp
//                                          values, bins by the other's
//                                          level distance rank
//     ... and the walked one a rank grid   its walk in closed form,      few_levels.cpp
//                                          bins in registers, or a
//                                          fixed-depth tree over ranks
//   x and y rank grids, n <= kMaxTableObs  every joint ball from a       grid_sweep.h
//                                          prefix-sum table, O(1)
//   x and y rank grids                     no set-up per anchor          grid_sweep.h
//   x a rank grid                          closed-form x walk, y ranks   grid_sweep.h
//   otherwise                              x walk, Fenwick tree over     here
//                                          y ranks, anchors in pairs
//
//   self-score (normalize)                 from the distinct values and  self_score.cpp
//                                          counts, O(K^2), cached while
//                                          the sorted values repeat;
//                                          without ties the paired walk
//
// The score over a subset of anchors (anchor_terms(), for large n) takes
// the same sweeps, two anchors at a time whichever two they are, and keeps
// each anchor's total apart; the self terms come from the walks of
// self_score.cpp. Sweeps of long vectors ask their SweepCheck every
// kCheckAnchors anchors, so that a host can stop a run inside a column.
//
// The paired tree walks take a fixed number of passes per anchor pair
// (fenwick_tree.h): their exits, which depend on the rank, would otherwise
// mispredict about once per pair.
//
// Shared pieces: outward_walk.h (walks over sorted arrays), fenwick_tree.h
// (trees and node arithmetic, portable and AVX), kappa_forms.h (the two
// kappa forms and the pair and self terms).
#include "score_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "anchor_setup.h"
#include "fenwick_tree.h"
#include "grid_sweep.h"
#include "kappa_forms.h"
#include "outward_walk.h"
#include "transform.h"
#include "values.h"

namespace velqor {

namespace {

// Nodes of the prefix-sum table an engine's grids need (0: none).
std::size_t table_nodes_for(int n_obs, int transform, const FastPaths& paths) {
  if (!paths.grid_tables || !paths.rank_grids || transform != VELQOR_TRANSFORM_RANK ||
      n_obs > kMaxTableObs) {
    return 0;
  }
  const auto side = static_cast<std::size_t>(n_obs) + 1;
  return side * side;
}

// Whether an engine of these nodes borrows its table from `owner`.
bool borrows_table(std::size_t nodes, const ScoreEngine* owner) {
  return nodes != 0 && owner != nullptr && owner->table_nodes() >= nodes;
}

}  // namespace

ScoreEngine::ScoreEngine(int n_obs, int transform, FastPaths paths, const ScoreEngine* table_owner)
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
      tree_(2 * (n_ + 1 + kSpareNodes) + 1),
      table_(borrows_table(table_nodes_for(n_obs, transform, paths), table_owner)
                 ? 0
                 : table_nodes_for(n_obs, transform, paths)),
      ball_sizes_(2 * (n_ + 4)),
      x_level_(n_),
      y_level_(n_),
      walk_level_(n_),
      level_values_(n_ + 2),
      level_vers_(n_),
      level_count_(n_),
      self_key_(n_),
      paths_(paths) {
  grid_self_score_[0] = grid_self_score_[1] = std::numeric_limits<double>::quiet_NaN();
  self_cached_[0] = self_cached_[1] = std::numeric_limits<double>::quiet_NaN();
  if (!ok()) return;
  const std::size_t nodes = table_nodes_for(n_obs, transform, paths);
  use_table_ = nodes != 0;
  if (borrows_table(nodes, table_owner)) {
    table_memory_ = table_owner->table_memory_;
    table_nodes_ = table_owner->table_nodes_;
  } else if (use_table_) {
    table_memory_ = table_.get();
    table_nodes_ = nodes;
  }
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
                             tree + i * (n_ + 1 + kSpareNodes),
                             0,
                             0,
                             0.0};
  }
}

bool ScoreEngine::ok() const {
  return x_sorted_.ok() && x_origin_.ok() && x_position_.ok() && x_vers_sorted_.ok() &&
         terms_.ok() && y_sorted_.ok() && y_origin_.ok() && y_vers_.ok() && y_to_x_.ok() &&
         x_to_y_.ok() && y_rank_.ok() && y_ball_size_.ok() && walk_.ok() && walk_distance_.ok() &&
         reciprocal_.ok() && share_.ok() && self_weight_.ok() && tree_.ok() && table_.ok() &&
         ball_sizes_.ok() && x_level_.ok() && y_level_.ok() && walk_level_.ok() &&
         level_values_.ok() && level_vers_.ok() && level_count_.ok() && self_key_.ok();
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
  y_levels_.levels = 0;
  if (paths_.few_levels) tabulate_levels(y_sorted(), n_, y_level_.get(), &y_levels_);
  return STATUS_OK;
}

void ScoreEngine::sort_predictor(const double* x) {
  sort_with_origin(x, n_, x_origin_.get(), x_sorted());
  x_grid_ = place_sorted(x_sorted(), x_vers_sorted_.get());
  for (std::size_t p = 0; p < n_; ++p) {
    x_position_[static_cast<std::size_t>(x_origin_[p])] = static_cast<int32_t>(p);
    x_vers_sorted_[p] = versine(x_vers_sorted_[p]);
  }
  x_levels_.levels = 0;
  if (paths_.few_levels) tabulate_levels(x_sorted(), n_, x_level_.get(), &x_levels_);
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

velqor_status ScoreEngine::cross_score(const double* x, const double* y, int absolute_kappa,
                                       double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  gave_up_ = false;
  prepare_cross(x, y);
  const bool raw = transform_ == VELQOR_TRANSFORM_NONE;
  double total;
  if (x_levels_.levels != 0 || y_levels_.levels != 0) {
    total = total_by_levels(raw, absolute_kappa);
  } else {
    total = raw ? total_of_anchors<RawAngles>(absolute_kappa)
                : total_of_anchors<ReflectionMean>(absolute_kappa);
  }
  const double n = static_cast<double>(n_);
  *score_out = total / (n * n);
  return STATUS_OK;
}

velqor_status ScoreEngine::anchor_terms(const double* x, const double* y, int absolute_kappa,
                                        const int32_t* anchors, std::size_t count,
                                        double* cross_out, double* self_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  gave_up_ = false;
  prepare_cross(x, y);
  const bool raw = transform_ == VELQOR_TRANSFORM_NONE;
  if (x_levels_.levels != 0 || y_levels_.levels != 0) {
    anchor_terms_by_levels(raw, anchors, count, absolute_kappa, cross_out);
  } else if (raw) {
    anchor_cross_terms<RawAngles>(anchors, count, absolute_kappa, cross_out);
  } else {
    anchor_cross_terms<ReflectionMean>(anchors, count, absolute_kappa, cross_out);
  }
  if (gave_up_ || self_out == nullptr) return STATUS_OK;
  if (raw) {
    anchor_self_totals<RawAngles>(anchors, count, absolute_kappa, self_out);
  } else {
    anchor_self_totals<ReflectionMean>(anchors, count, absolute_kappa, self_out);
  }
  return STATUS_OK;
}

template <class Kappa>
void ScoreEngine::anchor_cross_terms(const int32_t* anchors, std::size_t count, int absolute_kappa,
                                     double* cross_out) {
#if VELQOR_AVX_SWEEP
  if (avx_) {
    anchor_pairs_avx<Kappa>(anchors, count, absolute_kappa, cross_out);
    return;
  }
#endif
  anchor_pairs<PairNodes, Kappa>(anchors, count, absolute_kappa, cross_out);
}

#if VELQOR_AVX_SWEEP
template <class Kappa>
__attribute__((target("avx,bmi"))) void ScoreEngine::anchor_pairs_avx(const int32_t* anchors,
                                                                      std::size_t count,
                                                                      int absolute_kappa,
                                                                      double* cross_out) {
  anchor_pairs<QuadNodes, Kappa>(anchors, count, absolute_kappa, cross_out);
}
#endif

// The anchors two at a time, as every anchor is swept for the full score.
template <class Nodes, class Kappa>
void ScoreEngine::anchor_pairs(const int32_t* anchors, std::size_t count, int absolute_kappa,
                               double* cross_out) {
  const auto position = [this, anchors](std::size_t k) {
    return static_cast<std::size_t>(x_position_[static_cast<std::size_t>(anchors[k])]);
  };
  const bool pairs = x_grid_ ? paths_.grid_pairs : paths_.paired_anchors;
  std::size_t k = 0;
  for (; pairs && k + 1 < count; k += 2) {
    sweep_anchor_pair<Nodes, Kappa>(position(k), position(k + 1), absolute_kappa, &cross_out[k],
                                    &cross_out[k + 1]);
    if (check_now(2)) return;
  }
  for (; k < count; ++k) {
    cross_out[k] = sweep_lone_anchor<Nodes, Kappa>(position(k), absolute_kappa);
    if (check_now(1)) return;
  }
}

void ScoreEngine::prepare_cross(const double* x, const double* y) {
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
  if (x_grid_ && y_grid_ && use_table_) return sweep_grid_table<Nodes, Kappa>(absolute_kappa);
  const bool pairs = x_grid_ ? paths_.grid_pairs : paths_.paired_anchors;
  double total = 0.0;
  std::size_t anchor = 0;
  const bool checked = check_.give_up != nullptr && n_ > kCheckFromObs;
  for (; pairs && anchor + 1 < n_; anchor += 2) {
    if (checked && anchor % kCheckAnchors == 0 && anchor > 0 && check_now(kCheckAnchors)) {
      return total;
    }
    double total_a, total_b;
    sweep_anchor_pair<Nodes, Kappa>(anchor, anchor + 1, absolute_kappa, &total_a, &total_b);
    total += total_a;
    total += total_b;
  }
  // The anchor left over from the pairs, or every anchor one at a time.
  for (; anchor < n_; ++anchor) {
    if (checked && anchor % kCheckAnchors == 0 && anchor > 0 && check_now(kCheckAnchors)) {
      return total;
    }
    total += sweep_lone_anchor<Nodes, Kappa>(anchor, absolute_kappa);
  }
  return total;
}

// The terms of the anchors at x positions c_a and c_b, swept in lockstep
// (see fenwick_add_pair).
template <class Nodes, class Kappa>
void ScoreEngine::sweep_anchor_pair(std::size_t c_a, std::size_t c_b, int absolute_kappa,
                                    double* total_a, double* total_b) {
  const std::size_t last = n_ - 1;
  if (x_grid_ && y_grid_) {
    // Nothing to set up: walks and ranks follow from the grids.
    const GridYRanks y_a{x_to_y_.get(), static_cast<std::size_t>(x_to_y_[c_a]), last};
    const GridYRanks y_b{x_to_y_.get(), static_cast<std::size_t>(x_to_y_[c_b]), last};
    finish_sweep(sweeps_[0], y_a.ranks());
    finish_sweep(sweeps_[1], y_b.ranks());
    AnchorSweep a = sweeps_[0];
    AnchorSweep b = sweeps_[1];
    sweep_grid_pair<Nodes, Kappa>(a, y_a, c_a, b, y_b, c_b, absolute_kappa);
    *total_a = a.total;
    *total_b = b.total;
    return;
  }
  start_sweep(0, c_a);
  start_sweep(1, c_b);
  // Local copies, so that the running totals stay in registers.
  AnchorSweep a = sweeps_[0];
  AnchorSweep b = sweeps_[1];
  if (x_grid_) {
    sweep_grid_pair<Nodes, Kappa>(a, TabledYRanks{a.y_rank, a.y_ball_size}, c_a, b,
                                  TabledYRanks{b.y_rank, b.y_ball_size}, c_b, absolute_kappa);
    *total_a = a.total;
    *total_b = b.total;
    return;
  }
  const std::size_t depth = pair_depth(a, b);
  for (std::size_t t = 0; t < n_; ++t) {
    const auto p_a = static_cast<std::size_t>(a.walk[t]);
    const auto p_b = static_cast<std::size_t>(b.walk[t]);
    const auto r_a = static_cast<std::size_t>(a.y_rank[p_a]);
    const auto r_b = static_cast<std::size_t>(b.y_rank[p_b]);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, r_a, terms_[p_a], b.tree, b.capacity, r_b,
                            terms_[p_b], depth);
    const bool a_ends = t + 1 == n_ || a.walk_distance[t + 1] != a.walk_distance[t];
    const bool b_ends = t + 1 == n_ || b.walk_distance[t + 1] != b.walk_distance[t];
    if (a_ends && b_ends && a.group_start == t && b.group_start == t) {
      // The common case without ties: both groups are this one observation.
      BallSums ball_a, ball_b;
      fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b, depth);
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
  *total_a = a.total;
  *total_b = b.total;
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
    start_sweep(0, anchor);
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

void ScoreEngine::start_sweep(std::size_t k, std::size_t anchor) {
  // One anchor at a time: its two walks in one loop keep all their state in
  // registers, which four walks would not.
  const std::size_t ranks =
      set_up_sweep(sweeps_[k], x_sorted(), !x_grid_, y_sorted(), y_to_x_.get(), n_, anchor,
                   static_cast<std::size_t>(x_to_y_[anchor]));
  finish_sweep(sweeps_[k], ranks);
}

std::size_t ScoreEngine::pair_depth(const AnchorSweep& a, const AnchorSweep& b) const {
  return paths_.fixed_depth_trees ? tree_depth(std::max(a.capacity, b.capacity)) : 0;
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

}  // namespace velqor
