// Rank grids (tie-free ranks): their walks, ball sizes and y-distance ranks
// in closed form, and the sweeps of the engine that use them. Included by
// score_engine.cpp alone.
#ifndef VELQOR_CORE_GRID_SWEEP_H
#define VELQOR_CORE_GRID_SWEEP_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <type_traits>

#include "fenwick_tree.h"
#include "kappa_forms.h"
#include "score_engine.h"

namespace velqor {

// True when the ascending array holds exactly 1 - n, 3 - n, ..., n - 1, as
// the rank transform writes a vector without ties.
inline bool is_rank_grid(const double* sorted, std::size_t n) {
  const double first = 1.0 - static_cast<double>(n);
  bool grid = true;
  for (std::size_t p = 0; p < n; ++p) grid &= sorted[p] == first + 2.0 * static_cast<double>(p);
  return grid;
}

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

// The sweeps of the anchors at x positions c_a and c_b (any two) when x is
// a rank grid. The walk of the anchor at c takes first c itself,
// then for d = 1, 2, ... its neighbours c - d and c + d while both exist (a
// tie group of two, the left one first, as walk_step takes them), then the
// rest of the longer side one by one; its x ball at rank distance d holds
// grid_ball_size(d, c, n - 1) observations. The two walks go in lockstep
// through the anchors, the pairs they share and, after at most one more pair
// for one of them, their one-sided tails; what is left of either goes alone.
// Each anchor's insertions, queries and additions to its total are those the
// general loop makes on the same positions, in the same order.
template <class Nodes, class Kappa, class YRanks>
void ScoreEngine::sweep_grid_pair(AnchorSweep& a, const YRanks& y_a, std::size_t c_a,
                                  AnchorSweep& b, const YRanks& y_b, std::size_t c_b,
                                  int absolute_kappa) {
  const std::size_t last = n_ - 1;
  const std::size_t depth = pair_depth(a, b);
  {
    // The anchors themselves: y rank 1, balls of one.
    fenwick_add_pair<Nodes>(a.tree, a.capacity, 1, terms_[c_a], b.tree, b.capacity, 1, terms_[c_b],
                            depth);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, 1, &ball_a, b.tree, 1, &ball_b, depth);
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
                            rank_left_b, terms_[left_b], depth);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, rank_right_a, terms_[right_a], b.tree, b.capacity,
                            rank_right_b, terms_[right_b], depth);
    BallSums left_ball_a, left_ball_b, right_ball_a, right_ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, rank_left_a, &left_ball_a, b.tree, rank_left_b, &left_ball_b,
                               depth);
    fenwick_prefix_pair<Nodes>(a.tree, rank_right_a, &right_ball_a, b.tree, rank_right_b,
                               &right_ball_b, depth);
    const std::size_t x_ball = 2 * d + 1;
    a.total += pair_term<Kappa>(left_ball_a, x_ball, y_a.ball(rank_left_a), absolute_kappa);
    a.total += pair_term<Kappa>(right_ball_a, x_ball, y_a.ball(rank_right_a), absolute_kappa);
    b.total += pair_term<Kappa>(left_ball_b, x_ball, y_b.ball(rank_left_b), absolute_kappa);
    b.total += pair_term<Kappa>(right_ball_b, x_ball, y_b.ball(rank_right_b), absolute_kappa);
  }
  // The pairs left to one anchor (at most one for neighbouring anchors),
  // then the one-sided tails.
  std::size_t d_a = shared + 1;
  std::size_t d_b = shared + 1;
  if (both_a > shared) {
    sweep_grid_from<Nodes, Kappa>(a, y_a, c_a, d_a, absolute_kappa, both_a - shared);
    d_a = both_a + 1;
  }
  if (both_b > shared) {
    sweep_grid_from<Nodes, Kappa>(b, y_b, c_b, d_b, absolute_kappa, both_b - shared);
    d_b = both_b + 1;
  }
  const std::size_t far_a = std::max(c_a, last - c_a);
  const std::size_t far_b = std::max(c_b, last - c_b);
  const bool right_a = c_a < last - c_a;
  const bool right_b = c_b < last - c_b;
  for (; d_a <= far_a && d_b <= far_b; ++d_a, ++d_b) {
    const std::size_t p_a = right_a ? c_a + d_a : c_a - d_a;
    const std::size_t p_b = right_b ? c_b + d_b : c_b - d_b;
    const std::size_t r_a = y_a.rank(p_a), r_b = y_b.rank(p_b);
    fenwick_add_pair<Nodes>(a.tree, a.capacity, r_a, terms_[p_a], b.tree, b.capacity, r_b,
                            terms_[p_b], depth);
    BallSums ball_a, ball_b;
    fenwick_prefix_pair<Nodes>(a.tree, r_a, &ball_a, b.tree, r_b, &ball_b, depth);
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

// The terms of every anchor when x and y are rank grids, from a table of
// prefix sums: the joint ball of an anchor at x position c and y position q
// and an observation at rank distances d and e from it is the rectangle of x
// positions c - d .. c + d and y positions q - e .. q + e (clipped to the
// grid), whose sums are four corners of the table. The table costs O(n^2)
// once per column and every ball O(1). Counts are whole numbers and come out
// exact; the other sums lose no more than the rounding of the prefix sums,
// far below what the score's terms can tell.
template <class Nodes, class Kappa>
double ScoreEngine::sweep_grid_table(int absolute_kappa) {
  const std::size_t n = n_;
  const std::size_t stride = n + 1;
  BallSums* table = table_memory_;
  // Row 0 is zero (an engine sharing the table may have written there); row
  // a + 1 is row a plus the term at x position a in the columns above its y
  // position.
  std::memset(static_cast<void*>(table), 0, stride * sizeof(BallSums));
  for (std::size_t a = 0; a < n; ++a) {
    const BallSums* from = table + a * stride;
    BallSums* to = table + (a + 1) * stride;
    const auto y_position = static_cast<std::size_t>(x_to_y_[a]);
    typename Nodes::Sum term;
    Nodes::load(term, terms_[a]);
    std::memcpy(static_cast<void*>(to), from, (y_position + 1) * sizeof(BallSums));
    for (std::size_t b = y_position + 1; b <= n; ++b) {
      typename Nodes::Sum sum;
      Nodes::load(sum, from[b]);
      Nodes::add_sum(sum, term);
      to[b] = Nodes::store(sum);
    }
  }
  // The ball's first column and the one past it, by y position, for the
  // anchor at hand (in the tree sweep's rank buffer, unused here).
  int32_t* low_columns = y_rank_.get();
  int32_t* high_columns = low_columns + n;
  const auto last_column = static_cast<int32_t>(n);
  // Each anchor's joint balls (in the tree's memory) and ball sizes, summed
  // into terms once the anchor's balls are all read.
  BallSums* balls = tree_.get();
  int32_t* x_balls = ball_sizes_.get();
  int32_t* y_balls = x_balls + n + 4;
  double total = 0.0;
  for (std::size_t c = 0; c < n; ++c) {
    const auto q = static_cast<std::size_t>(x_to_y_[c]);
    const auto q_int = static_cast<int32_t>(q);
    for (int32_t y = 0; y < q_int; ++y) {
      low_columns[y] = y;
      high_columns[y] = std::min(last_column, 2 * q_int - y + 1);
    }
    for (int32_t y = q_int; y < last_column; ++y) {
      low_columns[y] = std::max(0, 2 * q_int - y);
      high_columns[y] = y + 1;
    }
    // The observations at x positions first .. end - 1, whose balls run over
    // the rows low .. high - 1, each bound moving by its step per position.
    const auto run = [&](std::size_t first, std::size_t end, std::size_t low,
                         std::ptrdiff_t low_step, std::size_t high, std::ptrdiff_t high_step) {
      const BallSums* low_row = table + low * stride;
      const BallSums* high_row = table + high * stride;
      const std::ptrdiff_t low_move = low_step * static_cast<std::ptrdiff_t>(stride);
      const std::ptrdiff_t high_move = high_step * static_cast<std::ptrdiff_t>(stride);
      std::size_t x_ball = high - low;
      const std::size_t x_ball_step = static_cast<std::size_t>(high_step - low_step);
      for (std::size_t p = first; p < end; ++p) {
        const auto s = static_cast<std::size_t>(x_to_y_[p]);
        const auto low_column = static_cast<std::size_t>(low_columns[s]);
        const auto high_column = static_cast<std::size_t>(high_columns[s]);
        typename Nodes::Sum ball;
        Nodes::load(ball, high_row[high_column]);
        Nodes::add(ball, low_row[low_column]);
        Nodes::subtract(ball, low_row[high_column]);
        Nodes::subtract(ball, high_row[low_column]);
        balls[p] = Nodes::store(ball);
        x_balls[p] = static_cast<int32_t>(x_ball);
        y_balls[p] = static_cast<int32_t>(high_column - low_column);
        low_row += low_move;
        high_row += high_move;
        x_ball += x_ball_step;
      }
    };
    // Left of the anchor the ball runs from the observation's row to its
    // mirror's (clipped to the grid), right of it from the mirror's; the
    // observations in order of x position, as everywhere on this path.
    const std::size_t clipped = 2 * c + 1 > n ? 2 * c + 1 - n : 0;
    run(0, clipped, 0, 1, n, 0);
    run(clipped, c, clipped, 1, 2 * c + 1 - clipped, -1);
    const std::size_t unclipped = std::min(n, 2 * c + 1);
    run(c, unclipped, c, -1, c + 1, 1);
    run(unclipped, n, 0, 0, unclipped + 1, 1);
    total += table_terms<Nodes, Kappa>(balls, x_balls, y_balls, n, absolute_kappa);
  }
  return total;
}

// The sum of the terms of `count` joint balls with their x and y ball sizes,
// four balls at a time in the lanes of a QuadLanes, or of two DoublePairs (the
// arrays have room for three more: the count is padded with balls whose term
// is 0). Lane j sums the balls at j, j + 4, ...; the lanes are added as
// (0 + 2) + (1 + 3) either way, so both give the same bits. The weight comes
// as (joint * n - x_ball * y_ball) / n^2, whose numerator is a whole number
// computed exactly.
#if VELQOR_AVX_SWEEP
// Four doubles in registers (Quad, for node memory, is aligned as nodes are).
typedef double QuadLanes __attribute__((vector_size(32)));
#endif

template <class Nodes, class Kappa>
double ScoreEngine::table_terms(BallSums* balls, int32_t* x_balls, int32_t* y_balls,
                                std::size_t count, int absolute_kappa) const {
  const auto n = static_cast<double>(n_);
  for (; count % 4 != 0; ++count) {
    // One observation, in x and y balls of n and 1: w = 0.
    balls[count] = BallSums{{1.0, 0.0}, {0.0, 0.0}};
    x_balls[count] = static_cast<int32_t>(n_);
    y_balls[count] = 1;
  }
  const double inverse_square = 1.0 / (n * n);
#if VELQOR_AVX_SWEEP
  if constexpr (std::is_same<Nodes, QuadNodes>::value) {
    QuadLanes sum = {0.0, 0.0, 0.0, 0.0};
    for (std::size_t k = 0; k < count; k += 4) {
      const BallSums* b = balls + k;
      const QuadLanes joint_ball = {b[0].count(), b[1].count(), b[2].count(), b[3].count()};
      const QuadLanes inverse = 1.0 / joint_ball;
      const QuadLanes x_ball = {
          static_cast<double>(x_balls[k]), static_cast<double>(x_balls[k + 1]),
          static_cast<double>(x_balls[k + 2]), static_cast<double>(x_balls[k + 3])};
      const QuadLanes y_ball = {
          static_cast<double>(y_balls[k]), static_cast<double>(y_balls[k + 1]),
          static_cast<double>(y_balls[k + 2]), static_cast<double>(y_balls[k + 3])};
      const QuadLanes w = (joint_ball * n - x_ball * y_ball) * inverse_square;
      const QuadLanes mean_x =
          QuadLanes{b[0].vers_x(), b[1].vers_x(), b[2].vers_x(), b[3].vers_x()} * inverse;
      const QuadLanes mean_y =
          QuadLanes{b[0].vers_y(), b[1].vers_y(), b[2].vers_y(), b[3].vers_y()} * inverse;
      const QuadLanes mean_joint =
          QuadLanes{b[0].joint(), b[1].joint(), b[2].joint(), b[3].joint()} * inverse;
      QuadLanes kappa;
      Kappa::kappa_of(kappa, mean_x, mean_y, mean_joint);
      if (absolute_kappa) {
        kappa = QuadLanes{std::fabs(kappa[0]), std::fabs(kappa[1]), std::fabs(kappa[2]),
                          std::fabs(kappa[3])};
      }
      sum += (w * w) * kappa;
    }
    return (sum[0] + sum[2]) + (sum[1] + sum[3]);
  }
#endif
  DoublePair sums[2] = {{0.0, 0.0}, {0.0, 0.0}};
  for (std::size_t k = 0; k < count; k += 2) {
    const BallSums& a = balls[k];
    const BallSums& b = balls[k + 1];
    const DoublePair joint_ball = {a.count(), b.count()};
    const DoublePair inverse = 1.0 / joint_ball;
    const DoublePair x_ball = {static_cast<double>(x_balls[k]),
                               static_cast<double>(x_balls[k + 1])};
    const DoublePair y_ball = {static_cast<double>(y_balls[k]),
                               static_cast<double>(y_balls[k + 1])};
    const DoublePair w = (joint_ball * n - x_ball * y_ball) * inverse_square;
    const DoublePair mean_x = DoublePair{a.vers_x(), b.vers_x()} * inverse;
    const DoublePair mean_y = DoublePair{a.vers_y(), b.vers_y()} * inverse;
    const DoublePair mean_joint = DoublePair{a.joint(), b.joint()} * inverse;
    DoublePair kappa = Kappa::kappa(mean_x, mean_y, mean_joint);
    if (absolute_kappa) kappa = DoublePair{std::fabs(kappa[0]), std::fabs(kappa[1])};
    sums[(k / 2) % 2] += (w * w) * kappa;
  }
  const DoublePair sum = sums[0] + sums[1];
  return sum[0] + sum[1];
}

}  // namespace velqor

#endif  // VELQOR_CORE_GRID_SWEEP_H
