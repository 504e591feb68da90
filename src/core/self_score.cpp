// Self-scores: the score of a vector against itself, whose joint ball is its
// x ball, so that a walk with running sums replaces the tree.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>

#include "kappa_forms.h"
#include "outward_walk.h"
#include "score_engine.h"
#include "transform.h"
#include "values.h"

namespace velqor {

velqor_status ScoreEngine::self_score(const double* x, int absolute_kappa, double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  gave_up_ = false;
  sort_predictor(x);
  *score_out = self_score_of_last_x(absolute_kappa);
  return STATUS_OK;
}

// The level self-score is a function of the sorted values alone (the angles
// follow from them), always computed the same way: a cached one has the bits
// of a fresh one, whichever engine, thread or column order computed it.
// Permuted copies of a column, and columns of the same tie pattern under
// the rank transform, share their sorted values.
double ScoreEngine::self_score_of_last_x(int absolute_kappa) {
  const bool raw = transform_ == VELQOR_TRANSFORM_NONE;
  if (paths_.level_self_score) {
    const double* sorted = x_sorted();
    if (!self_key_set_ || !std::equal(sorted, sorted + n_, self_key_.get())) {
      std::copy(sorted, sorted + n_, self_key_.get());
      self_key_set_ = true;
      self_cached_[0] = self_cached_[1] = std::numeric_limits<double>::quiet_NaN();
    }
    double& cached = self_cached_[absolute_kappa != 0];
    if (std::isnan(cached)) {
      const double score = raw ? level_self_score<RawAngles>(absolute_kappa)
                               : level_self_score<ReflectionMean>(absolute_kappa);
      if (gave_up_) return score;
      cached = score;
    }
    return cached;
  }
  const auto sweep = [this, raw, absolute_kappa] {
    return raw ? sweep_self_score<RawAngles>(absolute_kappa)
               : sweep_self_score<ReflectionMean>(absolute_kappa);
  };
  if (!x_grid_) return sweep();
  double& cached = grid_self_score_[absolute_kappa != 0];
  if (std::isnan(cached)) {
    const double score = sweep();
    if (gave_up_) return score;
    cached = score;
  }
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

// The self terms of the one anchor at x position `position`.
template <class Kappa>
double ScoreEngine::self_anchor_total(std::size_t position, int absolute_kappa) const {
  const double* sorted = x_sorted();
  const double* x_vers = x_vers_sorted_.get();
  SelfSweep<Kappa> a(sorted, x_vers, position);
  for (std::size_t t = 1; t < n_; ++t) a.step(*this, sorted, x_vers, t, absolute_kappa);
  return a.finish(*this, n_, absolute_kappa);
}

template <class Kappa>
void ScoreEngine::anchor_self_totals(const int32_t* anchors, std::size_t count, int absolute_kappa,
                                     double* self_out) const {
  for (std::size_t k = 0; k < count; ++k) {
    const auto p = static_cast<std::size_t>(x_position_[static_cast<std::size_t>(anchors[k])]);
    self_out[k] = self_anchor_total<Kappa>(p, absolute_kappa);
    if (n_ > kCheckFromObs && check_now(1)) return;
  }
}

velqor_status ScoreEngine::anchor_self_terms(const double* v, int absolute_kappa,
                                             const int32_t* anchors, std::size_t count,
                                             double* self_out) {
  if (!all_finite(v, n_)) return STATUS_NON_FINITE;
  gave_up_ = false;
  sort_predictor(v);
  if (transform_ == VELQOR_TRANSFORM_NONE) {
    anchor_self_totals<RawAngles>(anchors, count, absolute_kappa, self_out);
  } else {
    anchor_self_totals<ReflectionMean>(anchors, count, absolute_kappa, self_out);
  }
  return STATUS_OK;
}

// Anchors go two at a time, their walks in one loop; their totals are added
// in ascending order of anchor.
template <class Kappa>
double ScoreEngine::sweep_self_score(int absolute_kappa) const {
  const double* sorted = x_sorted();
  const double* x_vers = x_vers_sorted_.get();
  const bool pairs = paths_.paired_anchors;
  double total = 0.0;
  std::size_t anchor = 0;
  const bool checked = check_.give_up != nullptr && n_ > kCheckFromObs;
  for (; pairs && anchor + 1 < n_; anchor += 2) {
    if (checked && anchor % kCheckAnchors == 0 && anchor > 0 && check_now(kCheckAnchors)) {
      return 0.0;
    }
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
  for (; anchor < n_; ++anchor) {
    if (checked && anchor % kCheckAnchors == 0 && anchor > 0 && check_now(kCheckAnchors)) {
      return 0.0;
    }
    total += alone(anchor);
  }
  const double dn = static_cast<double>(n_);
  return total / (dn * dn);
}

// The self-score from the K distinct values and their counts, in O(K^2):
// every observation of a level shares its anchor's walk, and every member of
// a distance group its ball. Per anchor level, a walk over the distinct
// values in ascending distance closes a ball wherever the distance grows;
// the ball's term counts once per member of the group, and the level's total
// once per observation of the level.
template <class Kappa>
double ScoreEngine::level_self_score(int absolute_kappa) const {
  const double* sorted = x_sorted();
  const double* x_vers = x_vers_sorted_.get();
  double* values = level_values_.get() + 1;
  double* vers = level_vers_.get();
  int32_t* count = level_count_.get();
  std::size_t levels = 0;
  for (std::size_t p = 0; p < n_; ++p) {
    if (p == 0 || sorted[p] != sorted[p - 1]) {
      values[levels] = sorted[p];
      vers[levels] = x_vers[p];
      count[levels] = 0;
      ++levels;
    }
    ++count[levels - 1];
  }
  // Without ties the walk over the observations is the same walk, with
  // less to load per step.
  if (levels == n_) return sweep_self_score<Kappa>(absolute_kappa);
  values[-1] = std::numeric_limits<double>::quiet_NaN();
  values[levels] = std::numeric_limits<double>::infinity();
  // Anchor levels two at a time, their walks in one loop (each step waits
  // on the load its walk chose last).
  const auto weight = [count](std::size_t level) { return static_cast<double>(count[level]); };
  struct LevelSweep {
    OutwardWalk walk;
    std::size_t ball, group;
    DoublePair sums;
    double last_distance, total;
  };
  const auto start = [&](std::size_t a) {
    return LevelSweep{start_walk(values, a),
                      static_cast<std::size_t>(count[a]),
                      static_cast<std::size_t>(count[a]),
                      DoublePair{vers[a], vers[a] * vers[a]} * weight(a),
                      0.0,
                      0.0};
  };
  const auto step = [&](LevelSweep& sweep) {
    double distance;
    const std::size_t b = walk_step(values, sweep.walk, &distance);
    if (distance != sweep.last_distance) {
      sweep.total += static_cast<double>(sweep.group) *
                     self_term<Kappa>(sweep.ball, sweep.sums, absolute_kappa);
      sweep.group = 0;
      sweep.last_distance = distance;
    }
    sweep.ball += static_cast<std::size_t>(count[b]);
    sweep.group += static_cast<std::size_t>(count[b]);
    sweep.sums += DoublePair{vers[b], vers[b] * vers[b]} * weight(b);
  };
  const auto finish = [&](const LevelSweep& sweep, std::size_t a) {
    return weight(a) * (sweep.total + static_cast<double>(sweep.group) *
                                          self_term<Kappa>(sweep.ball, sweep.sums, absolute_kappa));
  };
  double total = 0.0;
  std::size_t a = 0;
  const bool checked = check_.give_up != nullptr && levels > kCheckFromObs;
  for (; a + 1 < levels; a += 2) {
    if (checked && a % kCheckAnchors == 0 && a > 0 && check_now(kCheckAnchors)) return 0.0;
    LevelSweep first = start(a), second = start(a + 1);
    for (std::size_t s = 1; s < levels; ++s) {
      step(first);
      step(second);
    }
    total += finish(first, a);
    total += finish(second, a + 1);
  }
  if (a < levels) {
    LevelSweep last = start(a);
    for (std::size_t s = 1; s < levels; ++s) step(last);
    total += finish(last, a);
  }
  const double dn = static_cast<double>(n_);
  return total / (dn * dn);
}

// anchor_terms() (score_engine.cpp) takes the self terms from here.
template void ScoreEngine::anchor_self_totals<RawAngles>(const int32_t*, std::size_t, int,
                                                         double*) const;
template void ScoreEngine::anchor_self_totals<ReflectionMean>(const int32_t*, std::size_t, int,
                                                              double*) const;

}  // namespace velqor
