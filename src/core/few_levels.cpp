// The level paths: a cross score when x or y has at most kMaxLevels
// distinct values.
//
// The score is symmetric in x and y, so the sweep may walk either variable
// and index the sums by the distance ranks of the other. Around an anchor of
// level a, an observation of level b lies at the distance rank
// rank[a][b] <= levels, so the walk over the other variable (y, say) needs
// no tree: a plain array of cumulative sums by rank holds the joint ball of
// every rank at once. Each observation the walk meets is added to the ranks
// at and above its own (a fixed count of masked adds, so that no loop exit
// depends on the data), and once its tie group in the walked variable is
// complete its joint ball is the entry of its own rank. Ball sizes follow
// from the level counts (LevelTable::ball) and from the walk's position.
//
// The per-anchor cost is one walk step, `ranks` vector adds and one pair
// term, whatever n; which variable is walked, and whether this path runs at
// all, depends only on the two vectors' levels.
#include "few_levels.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <type_traits>
#include <utility>

#include "fenwick_tree.h"
#include "kappa_forms.h"
#include "outward_walk.h"
#include "score_engine.h"

namespace velqor {

static_assert(kMaxLevels <= 2 * sizeof(double),
              "the distance ranks by level fill the walk distances' bytes");

void tabulate_levels(const double* sorted, std::size_t n, int32_t* level, LevelTable* table) {
  table->levels = 0;
  double value[kMaxLevels];
  int32_t count[kMaxLevels];
  std::size_t levels = 0;
  for (std::size_t p = 0; p < n; ++p) {
    if (p == 0 || sorted[p] != sorted[p - 1]) {
      if (levels == kMaxLevels) return;
      value[levels] = sorted[p];
      count[levels] = 0;
      ++levels;
    }
    level[p] = static_cast<int32_t>(levels - 1);
    ++count[levels - 1];
  }
  for (std::size_t a = 0; a < levels; ++a) {
    // The distances as a walk computes them (subtraction is sign-symmetric).
    double distance[kMaxLevels], distinct[kMaxLevels];
    std::size_t ranks = 0;
    for (std::size_t b = 0; b < levels; ++b) {
      distance[b] = b < a ? value[a] - value[b] : value[b] - value[a];
      // Insertion into the ascending distinct distances.
      std::size_t at = 0;
      while (at < ranks && distinct[at] < distance[b]) ++at;
      if (at < ranks && distinct[at] == distance[b]) continue;
      for (std::size_t k = ranks; k > at; --k) distinct[k] = distinct[k - 1];
      distinct[at] = distance[b];
      ++ranks;
    }
    table->ranks[a] = static_cast<int32_t>(ranks);
    for (std::size_t r = 0; r <= kMaxLevels; ++r) table->ball[a][r] = 0;
    for (std::size_t b = 0; b < levels; ++b) {
      std::size_t at = 0;
      while (distinct[at] < distance[b]) ++at;
      table->rank[a][b] = static_cast<int32_t>(at + 1);
      table->ball[a][at + 1] += count[b];
    }
    for (std::size_t r = 1; r <= ranks; ++r) table->ball[a][r] += table->ball[a][r - 1];
  }
  table->levels = levels;
}

namespace {

// keep[r][s]: whether an observation of distance rank r counts in bin s.
struct KeepTable {
  double keep[kMaxLevels + 1][kMaxLevels + 1];
};
constexpr KeepTable make_keep_table() {
  KeepTable table{};
  for (std::size_t r = 0; r <= kMaxLevels; ++r) {
    for (std::size_t s = 0; s <= kMaxLevels; ++s) table.keep[r][s] = s >= r ? 1.0 : 0.0;
  }
  return table;
}
constexpr KeepTable kKeep = make_keep_table();

// Bins 1 .. kBins, unrolled, so that the sums stay in registers.
template <class Nodes, std::size_t... S>
VELQOR_ALWAYS_INLINE void add_to_bins(typename Nodes::Sum* sums, const BallSums& value,
                                      const double* keep, std::index_sequence<S...>) {
  (Nodes::add_scaled(sums[S + 1], value, keep[S + 1]), ...);
}
template <class Nodes, std::size_t... S>
VELQOR_ALWAYS_INLINE void copy_bins(BallSums* ball, const typename Nodes::Sum* sums,
                                    std::index_sequence<S...>) {
  ((ball[S + 1] = Nodes::store(sums[S + 1])), ...);
}

// The most bins whose sums fit in registers: two halves each in 16 SIMD
// registers, or one 32-byte vector each under AVX.
template <class Nodes>
constexpr std::size_t kGridBins = std::is_same<Nodes, PairNodes>::value ? 4 : 8;

}  // namespace

const LevelTable& ScoreEngine::prepare_levels() {
  // The variable with fewer levels gives the ranks; the other is walked.
  walk_y_ =
      x_levels_.levels != 0 && (y_levels_.levels == 0 || x_levels_.levels <= y_levels_.levels);
  const bool walk_y = walk_y_;
  const LevelTable& table = walk_y ? x_levels_ : y_levels_;
  // Per position of the walked variable: its term, its level in the other
  // variable and, by anchor level, its distance rank.
  for (std::size_t q = 0; q < n_; ++q) {
    const auto p = walk_y ? static_cast<std::size_t>(y_to_x_[q]) : q;
    walk_terms()[q] = terms_[p];
    walk_level_[q] = walk_y ? x_level_[p] : y_level_[static_cast<std::size_t>(x_to_y_[p])];
  }
  for (std::size_t a = 0; a < table.levels; ++a) {
    uint8_t* row = walk_ranks() + a * n_;
    for (std::size_t q = 0; q < n_; ++q) {
      row[q] = static_cast<uint8_t>(table.rank[a][walk_level_[q]]);
    }
  }
  return table;
}

double ScoreEngine::total_by_levels(bool raw, int absolute_kappa) {
  const LevelTable& table = prepare_levels();
  const bool walk_y = walk_y_;
  const double* sorted = walk_y ? y_sorted() : x_sorted();
#if VELQOR_AVX_SWEEP
  if (avx_) {
    return raw ? sweep_by_levels_avx<RawAngles>(table, sorted, absolute_kappa)
               : sweep_by_levels_avx<ReflectionMean>(table, sorted, absolute_kappa);
  }
#endif
  return raw ? sweep_by_levels<PairNodes, RawAngles>(table, sorted, absolute_kappa)
             : sweep_by_levels<PairNodes, ReflectionMean>(table, sorted, absolute_kappa);
}

#if VELQOR_AVX_SWEEP
template <class Kappa>
__attribute__((target("avx,bmi"))) double ScoreEngine::sweep_by_levels_avx(const LevelTable& table,
                                                                           const double* sorted,
                                                                           int absolute_kappa) {
  return sweep_by_levels<QuadNodes, Kappa>(table, sorted, absolute_kappa);
}
#endif

// Every anchor's terms, two anchors at a time: each step of a walk waits on
// the load the last one chose, and each add on the last add to the same bin,
// so two walks in one loop overlap their chains. Anchors go by level, so the
// two of a pair mostly share their level; their bins are as many as the
// larger of their levels' distance ranks, rounded up to one of a few sizes,
// so that the adds unroll. Bins above an anchor's ranks take sums that no
// query reads.
template <class Nodes, class Kappa>
double ScoreEngine::sweep_by_levels(const LevelTable& table, const double* sorted,
                                    int absolute_kappa) {
  // Anchors by level (then by position), so that the two of a pair share
  // their ranks.
  int32_t* order = anchor_order();
  std::size_t start[kMaxLevels + 1] = {};
  for (std::size_t q = 0; q < n_; ++q) ++start[static_cast<std::size_t>(walk_level_[q]) + 1];
  for (std::size_t a = 1; a <= table.levels; ++a) start[a] += start[a - 1];
  for (std::size_t q = 0; q < n_; ++q) {
    order[start[static_cast<std::size_t>(walk_level_[q])]++] = static_cast<int32_t>(q);
  }
  double total = 0.0;
  for (std::size_t k = 0; k < n_; k += 2) {
    const std::size_t count = k + 1 < n_ ? 2 : 1;
    std::size_t ranks = 0;
    for (std::size_t u = 0; u < count; ++u) {
      const auto level =
          static_cast<std::size_t>(walk_level_[static_cast<std::size_t>(order[k + u])]);
      ranks = std::max(ranks, static_cast<std::size_t>(table.ranks[level]));
    }
    if (check_.give_up != nullptr && n_ > kCheckFromObs && k % kCheckAnchors == 0 && k > 0 &&
        check_now(kCheckAnchors)) {
      return total;
    }
    const double pair_total =
        level_anchors_of<Nodes, Kappa>(table, sorted, order + k, count, ranks, absolute_kappa);
    total += pair_total;
  }
  return total;
}

template <class Nodes, class Kappa>
double ScoreEngine::level_anchors_of(const LevelTable& table, const double* sorted,
                                     const int32_t* anchors, std::size_t count, std::size_t ranks,
                                     int absolute_kappa) {
  if (ranks <= 2) {
    return level_anchors<Nodes, Kappa, 2>(table, sorted, anchors, count, absolute_kappa);
  } else if (ranks <= 3) {
    return level_anchors<Nodes, Kappa, 3>(table, sorted, anchors, count, absolute_kappa);
  } else if (ranks <= 4) {
    return level_anchors<Nodes, Kappa, 4>(table, sorted, anchors, count, absolute_kappa);
  } else if (ranks <= 6) {
    return level_anchors<Nodes, Kappa, 6>(table, sorted, anchors, count, absolute_kappa);
  } else if (ranks <= 8) {
    return level_anchors<Nodes, Kappa, 8>(table, sorted, anchors, count, absolute_kappa);
  } else if (ranks <= 12) {
    return level_anchors<Nodes, Kappa, 12>(table, sorted, anchors, count, absolute_kappa);
  }
  return level_anchors<Nodes, Kappa, kMaxLevels>(table, sorted, anchors, count, absolute_kappa);
}

template <class Nodes, class Kappa>
void ScoreEngine::level_anchor_terms(const LevelTable& table, const double* sorted,
                                     const int32_t* anchors, std::size_t count, int absolute_kappa,
                                     double* totals) {
  for (std::size_t k = 0; k < count; ++k) {
    const auto level = static_cast<std::size_t>(walk_level_[static_cast<std::size_t>(anchors[k])]);
    totals[k] = level_anchors_of<Nodes, Kappa>(table, sorted, anchors + k, 1,
                                               static_cast<std::size_t>(table.ranks[level]),
                                               absolute_kappa);
  }
}

#if VELQOR_AVX_SWEEP
template <class Kappa>
__attribute__((target("avx,bmi"))) void ScoreEngine::level_anchor_terms_avx(
    const LevelTable& table, const double* sorted, const int32_t* anchors, std::size_t count,
    int absolute_kappa, double* totals) {
  level_anchor_terms<QuadNodes, Kappa>(table, sorted, anchors, count, absolute_kappa, totals);
}
#endif

// The walk of one anchor at walk position `anchor` and its cumulative
// joint-ball sums by rank, 1 .. kBins (entry 0 unused). Each observation the
// walk meets is added to the bins at and above its rank (masked adds, so
// that no loop exit depends on the data); once its tie group in the walked
// variable is complete, its joint ball is the bin of its rank.
template <class Nodes, class Kappa, std::size_t kBins>
class ScoreEngine::LevelWalk {
 public:
  LevelWalk(const ScoreEngine& engine, const LevelTable& table, const double* sorted,
            std::size_t anchor, int32_t* pending)
      : walk_(start_walk(sorted, anchor)), pending_(pending) {
    const auto level = static_cast<std::size_t>(engine.walk_level_[anchor]);
    rank_of_ = engine.walk_ranks() + level * engine.n_;
    level_ball_ = table.ball[level];
    for (auto& ball : balls_) ball = typename Nodes::Sum{};
    insert(engine.walk_terms()[anchor], 1);
  }

  VELQOR_ALWAYS_INLINE void step(const ScoreEngine& engine, const double* sorted, std::size_t t,
                                 int absolute_kappa) {
    double distance;
    const std::size_t position = walk_step(sorted, walk_, &distance);
    if (distance != last_distance_) {
      answer(engine, t, absolute_kappa);
      last_distance_ = distance;
    }
    insert(engine.walk_terms()[position], rank_of_[position]);
  }

  double finish(const ScoreEngine& engine, int absolute_kappa) {
    answer(engine, engine.n_, absolute_kappa);
    return total_;
  }

 private:
  VELQOR_ALWAYS_INLINE void insert(const BallSums& value, std::size_t rank) {
    add_to_bins<Nodes>(balls_, value, kKeep.keep[rank], std::make_index_sequence<kBins>());
    pending_[group_++] = static_cast<int32_t>(rank);
  }

  // The pending group's members each see the sums of their own rank; the
  // walked variable's ball holds the `walked` observations met so far.
  VELQOR_ALWAYS_INLINE void answer(const ScoreEngine& engine, std::size_t walked,
                                   int absolute_kappa) {
    for (std::size_t u = 0; u < group_; ++u) {
      const auto r = static_cast<std::size_t>(pending_[u]);
      total_ +=
          engine.pair_term<Kappa>(Nodes::store(balls_[r]), static_cast<std::size_t>(level_ball_[r]),
                                  walked, absolute_kappa);
    }
    group_ = 0;
  }

  typename Nodes::Sum balls_[kBins + 1];
  OutwardWalk walk_;
  int32_t* pending_;
  const uint8_t* rank_of_;
  const int32_t* level_ball_;
  std::size_t group_ = 0;
  double last_distance_ = 0.0;
  double total_ = 0.0;
};

// The terms of the `count` (1 or 2) anchors at walk positions anchors[0 ..].
// Where the walked variable is a rank grid and the bins fit in registers,
// the walks take their closed form.
template <class Nodes, class Kappa, std::size_t kBins>
double ScoreEngine::level_anchors(const LevelTable& table, const double* sorted,
                                  const int32_t* anchors, std::size_t count, int absolute_kappa) {
  const auto first = static_cast<std::size_t>(anchors[0]);
  if (walk_y_ ? y_grid_ : x_grid_) {
    const double total = level_grid_anchor<Nodes, Kappa, kBins>(table, first, absolute_kappa);
    if (count == 1) return total;
    return total + level_grid_anchor<Nodes, Kappa, kBins>(
                       table, static_cast<std::size_t>(anchors[1]), absolute_kappa);
  }
  LevelWalk<Nodes, Kappa, kBins> a(*this, table, sorted, first, pending());
  if (count == 1) {
    for (std::size_t t = 1; t < n_; ++t) a.step(*this, sorted, t, absolute_kappa);
    return a.finish(*this, absolute_kappa);
  }
  LevelWalk<Nodes, Kappa, kBins> b(*this, table, sorted, static_cast<std::size_t>(anchors[1]),
                                   pending() + n_);
  for (std::size_t t = 1; t < n_; ++t) {
    a.step(*this, sorted, t, absolute_kappa);
    b.step(*this, sorted, t, absolute_kappa);
  }
  const double total = a.finish(*this, absolute_kappa);
  return total + b.finish(*this, absolute_kappa);
}

// The terms of the anchor at position c when the walked variable is a rank
// grid: its walk is c itself, then c - d and c + d (a tie group of two, the
// left first) while both exist, then the rest of the longer side (see
// grid_sweep.h). The adds, queries and additions to the total are those of
// LevelWalk on the same walk, in the same order, so the results agree bit
// for bit; but no step waits on a load, and the sums stay in registers
// (`sums`, read only at fixed indices), copied to memory (`ball`, read by
// rank) when a group is complete.
template <class Nodes, class Kappa, std::size_t kBins>
double ScoreEngine::level_grid_anchor(const LevelTable& table, std::size_t c, int absolute_kappa) {
  if (kBins > kGridBins<Nodes> && paths_.level_trees) {
    return level_tree_anchor<Nodes, Kappa, kBins>(table, c, absolute_kappa);
  }
  const BallSums* terms = walk_terms();
  const auto level = static_cast<std::size_t>(walk_level_[c]);
  const uint8_t* rank_of = walk_ranks() + level * n_;
  const int32_t* level_ball = table.ball[level];
  typename Nodes::Sum sums[kBins + 1] = {};
  alignas(32) BallSums ball[kBins + 1];
  const auto insert = [&](std::size_t position) {
    const std::size_t rank = rank_of[position];
    add_to_bins<Nodes>(sums, terms[position], kKeep.keep[rank], std::make_index_sequence<kBins>());
    return rank;
  };
  // Past kGridBins the sums would not stay in registers anyway: they are
  // read where they are.
  constexpr bool in_registers = kBins <= kGridBins<Nodes>;
  const auto publish = [&] {
    if (in_registers) copy_bins<Nodes>(ball, sums, std::make_index_sequence<kBins>());
  };
  const auto term = [&](std::size_t rank, std::size_t walked) {
    return pair_term<Kappa>(in_registers ? ball[rank] : Nodes::store(sums[rank]),
                            static_cast<std::size_t>(level_ball[rank]), walked, absolute_kappa);
  };
  const std::size_t last = n_ - 1;
  const std::size_t both = std::min(c, last - c);
  const std::size_t far = std::max(c, last - c);
  double total = 0.0;
  const std::size_t own = insert(c);
  publish();
  total += term(own, 1);
  for (std::size_t d = 1; d <= both; ++d) {
    const std::size_t left = insert(c - d);
    const std::size_t right = insert(c + d);
    publish();
    total += term(left, 2 * d + 1);
    total += term(right, 2 * d + 1);
  }
  const bool rightward = c < last - c;
  for (std::size_t d = both + 1; d <= far; ++d) {
    const std::size_t rank = insert(rightward ? c + d : c - d);
    publish();
    total += term(rank, 1 + both + d);
  }
  return total;
}

// level_grid_anchor for more bins than fit in registers: the sums by rank in
// a Fenwick tree over the ranks instead, walked to a fixed depth (the bit
// width of kBins), so that an insertion costs a few node updates rather than
// one masked add per bin. Not bit for bit: the sums are added in another order.
template <class Nodes, class Kappa, std::size_t kBins>
double ScoreEngine::level_tree_anchor(const LevelTable& table, std::size_t c, int absolute_kappa) {
  const BallSums* terms = walk_terms();
  const auto level = static_cast<std::size_t>(walk_level_[c]);
  const uint8_t* rank_of = walk_ranks() + level * n_;
  const int32_t* level_ball = table.ball[level];
  // Node 0 stays empty (finished queries read it); node kBins + 1 is the spare.
  alignas(32) BallSums tree[kBins + 2] = {};
  constexpr std::size_t depth = tree_depth(kBins);
  constexpr std::size_t spare = (kBins + 1) * node_bytes;
  const auto insert = [&](std::size_t position) {
    const std::size_t rank = rank_of[position];
    std::size_t offset = rank * node_bytes;
    for (std::size_t k = 0; k < depth; ++k) {
      Nodes::add_to(node_at(tree, offset < spare ? offset : spare), terms[position]);
      offset += lowest_bit(offset);
    }
    return rank;
  };
  const auto term = [&](std::size_t rank, std::size_t walked) {
    typename Nodes::Sum sum{};
    std::size_t offset = rank * node_bytes;
    for (std::size_t k = 0; k < depth; ++k) {
      Nodes::add(sum, node_at(tree, offset));
      offset &= offset - 1;
    }
    return pair_term<Kappa>(Nodes::store(sum), static_cast<std::size_t>(level_ball[rank]), walked,
                            absolute_kappa);
  };
  const std::size_t last = n_ - 1;
  const std::size_t both = std::min(c, last - c);
  const std::size_t far = std::max(c, last - c);
  double total = 0.0;
  total += term(insert(c), 1);
  for (std::size_t d = 1; d <= both; ++d) {
    const std::size_t left = insert(c - d);
    const std::size_t right = insert(c + d);
    total += term(left, 2 * d + 1);
    total += term(right, 2 * d + 1);
  }
  const bool rightward = c < last - c;
  for (std::size_t d = both + 1; d <= far; ++d) {
    total += term(insert(rightward ? c + d : c - d), 1 + both + d);
  }
  return total;
}

}  // namespace velqor

namespace velqor {

void ScoreEngine::anchor_terms_by_levels(bool raw, const int32_t* anchors, std::size_t count,
                                         int absolute_kappa, double* totals) {
  const LevelTable& table = prepare_levels();
  const double* sorted = walk_y_ ? y_sorted() : x_sorted();
  for (std::size_t k = 0; k < count; ++k) {
    // The level sweeps go by positions of the walked variable.
    const auto p = static_cast<std::size_t>(x_position_[static_cast<std::size_t>(anchors[k])]);
    const int32_t walked = walk_y_ ? x_to_y_[p] : static_cast<int32_t>(p);
#if VELQOR_AVX_SWEEP
    if (avx_) {
      if (raw) {
        level_anchor_terms_avx<RawAngles>(table, sorted, &walked, 1, absolute_kappa, totals + k);
      } else {
        level_anchor_terms_avx<ReflectionMean>(table, sorted, &walked, 1, absolute_kappa,
                                               totals + k);
      }
      if (check_now(1)) return;
      continue;
    }
#endif
    if (raw) {
      level_anchor_terms<PairNodes, RawAngles>(table, sorted, &walked, 1, absolute_kappa,
                                               totals + k);
    } else {
      level_anchor_terms<PairNodes, ReflectionMean>(table, sorted, &walked, 1, absolute_kappa,
                                                    totals + k);
    }
    if (check_now(1)) return;
  }
}

}  // namespace velqor
