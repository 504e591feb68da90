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

#include <cmath>
#include <cstring>

#include "kappa_forms.h"
#include "outward_walk.h"
#include "score_engine.h"

namespace velqor {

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

// The tie group of the walked variable that the walk is in: the ranks of its
// members, answered once the group is complete.
double ScoreEngine::total_by_levels(bool raw, int absolute_kappa) {
  // The variable with fewer levels gives the ranks; the other is walked.
  const bool walk_y =
      x_levels_.levels != 0 && (y_levels_.levels == 0 || x_levels_.levels <= y_levels_.levels);
  const LevelTable& table = walk_y ? x_levels_ : y_levels_;
  const int32_t* term_level = x_level_.get();
  if (!walk_y) {
    for (std::size_t p = 0; p < n_; ++p) {
      term_level_[p] = y_level_[static_cast<std::size_t>(x_to_y_[p])];
    }
    term_level = term_level_.get();
  }
#if VELQOR_AVX_SWEEP
  if (avx_) {
    if (raw) {
      return walk_y ? sweep_by_levels_avx<RawAngles, true>(table, term_level, absolute_kappa)
                    : sweep_by_levels_avx<RawAngles, false>(table, term_level, absolute_kappa);
    }
    return walk_y ? sweep_by_levels_avx<ReflectionMean, true>(table, term_level, absolute_kappa)
                  : sweep_by_levels_avx<ReflectionMean, false>(table, term_level, absolute_kappa);
  }
#endif
  if (raw) {
    return walk_y ? sweep_by_levels<RawAngles, true>(table, term_level, absolute_kappa)
                  : sweep_by_levels<RawAngles, false>(table, term_level, absolute_kappa);
  }
  return walk_y ? sweep_by_levels<ReflectionMean, true>(table, term_level, absolute_kappa)
                : sweep_by_levels<ReflectionMean, false>(table, term_level, absolute_kappa);
}

#if VELQOR_AVX_SWEEP
template <class Kappa, bool kWalkY>
__attribute__((target("avx,bmi"))) double ScoreEngine::sweep_by_levels_avx(
    const LevelTable& table, const int32_t* term_level, int absolute_kappa) {
  return sweep_by_levels<Kappa, kWalkY>(table, term_level, absolute_kappa);
}
#endif

// Every anchor's terms: anchors in ascending x position, each walking the
// other variable (y when kWalkY) outward. Terms are indexed by x position;
// term_level gives each one's level in the variable that is not walked.
template <class Kappa, bool kWalkY>
double ScoreEngine::sweep_by_levels(const LevelTable& table, const int32_t* term_level,
                                    int absolute_kappa) {
  const double* sorted = kWalkY ? y_sorted() : x_sorted();
  const BallSums* terms = terms_.get();
  int32_t* pending = pending_.get();
  // Cumulative joint-ball sums by rank, 1 .. ranks (entry 0 unused).
  alignas(32) BallSums balls[kMaxLevels + 1];
  double total = 0.0;
  for (std::size_t anchor = 0; anchor < n_; ++anchor) {
    const auto level = static_cast<std::size_t>(term_level[anchor]);
    const int32_t* rank_of = table.rank[level];
    const int32_t* level_ball = table.ball[level];
    const auto ranks = static_cast<std::size_t>(table.ranks[level]);
    std::memset(static_cast<void*>(balls), 0, sizeof balls);
    const auto insert = [&](std::size_t term, std::size_t rank) {
      const BallSums& value = terms[term];
      for (std::size_t s = 1; s <= ranks; ++s) {
        const double keep = s >= rank ? 1.0 : 0.0;
        balls[s].count_joint += value.count_joint * keep;
        balls[s].vers_x_y += value.vers_x_y * keep;
      }
    };
    double anchor_total = 0.0;
    std::size_t group = 0;
    // The group's members each see the sums of their own rank; the walked
    // variable's ball holds the `walked` observations met so far.
    const auto answer = [&](std::size_t walked) {
      for (std::size_t u = 0; u < group; ++u) {
        const auto r = static_cast<std::size_t>(pending[u]);
        anchor_total += pair_term<Kappa>(balls[r], static_cast<std::size_t>(level_ball[r]), walked,
                                         absolute_kappa);
      }
      group = 0;
    };
    const std::size_t start = kWalkY ? static_cast<std::size_t>(x_to_y_[anchor]) : anchor;
    OutwardWalk walk = start_walk(sorted, start);
    insert(anchor, 1);
    pending[group++] = 1;
    double last_distance = 0.0;
    for (std::size_t t = 1; t < n_; ++t) {
      double distance;
      const std::size_t position = walk_step(sorted, walk, &distance);
      if (distance != last_distance) {
        answer(t);
        last_distance = distance;
      }
      const std::size_t term = kWalkY ? static_cast<std::size_t>(y_to_x_[position]) : position;
      const auto rank = static_cast<std::size_t>(rank_of[term_level[term]]);
      insert(term, rank);
      pending[group++] = static_cast<int32_t>(rank);
    }
    answer(n_);
    total += anchor_total;
  }
  return total;
}

}  // namespace velqor
