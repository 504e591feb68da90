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
#include "score_engine.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace velqor {
namespace {

// Calls emit(position, distance) for every position of the ascending array
// sorted[0, n), in ascending distance from sorted[center], center first.
template <typename Emit>
inline void walk_outward(const double* sorted, std::size_t n, std::size_t center, Emit&& emit) {
  const double value = sorted[center];
  emit(center, 0.0);
  std::size_t left = center;  // next candidate on the left is left - 1
  std::size_t right = center + 1;
  while (left > 0 && right < n) {
    const double left_distance = value - sorted[left - 1];
    const double right_distance = sorted[right] - value;
    if (left_distance <= right_distance) {
      --left;
      emit(left, left_distance);
    } else {
      emit(right, right_distance);
      ++right;
    }
  }
  while (left > 0) {
    --left;
    emit(left, value - sorted[left]);
  }
  for (; right < n; ++right) emit(right, sorted[right] - value);
}

inline void fenwick_add(BallSums* tree, std::size_t capacity, std::size_t position,
                        const BallSums& value) {
  for (; position <= capacity; position += position & (~position + 1)) {
    BallSums& node = tree[position];
    node.count += value.count;
    node.cos_diff += value.cos_diff;
    node.cos_x += value.cos_x;
    node.cos_y += value.cos_y;
  }
}

inline BallSums fenwick_prefix(const BallSums* tree, std::size_t position) {
  BallSums sum{0.0, 0.0, 0.0, 0.0};
  for (; position > 0; position &= position - 1) {
    const BallSums& node = tree[position];
    sum.count += node.count;
    sum.cos_diff += node.cos_diff;
    sum.cos_x += node.cos_x;
    sum.cos_y += node.cos_y;
  }
  return sum;
}

// Fills origin with 0..n-1 ordered by ascending value (ties by index, so the
// order is reproducible) and sorted with the values in that order.
void sort_with_origin(const double* values, std::size_t n, int32_t* origin, double* sorted) {
  for (std::size_t i = 0; i < n; ++i) origin[i] = static_cast<int32_t>(i);
  std::sort(origin, origin + n, [values](int32_t a, int32_t b) {
    return values[a] < values[b] || (values[a] == values[b] && a < b);
  });
  for (std::size_t p = 0; p < n; ++p) sorted[p] = values[origin[p]];
}

bool all_finite(const double* values, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(values[i])) return false;
  }
  return true;
}

}  // namespace

ScoreEngine::ScoreEngine(int n_obs)
    : n_(static_cast<std::size_t>(n_obs)),
      x_sorted_(n_),
      x_origin_(n_),
      x_position_(n_),
      x_cos_sorted_(n_),
      terms_(n_),
      y_sorted_(n_),
      y_origin_(n_),
      y_cos_(n_),
      y_to_x_(n_),
      x_to_y_(n_),
      y_rank_(n_),
      y_ball_size_(n_ + 1),
      walk_(n_),
      tree_(n_ + 1) {}

bool ScoreEngine::ok() const {
  return x_sorted_.ok() && x_origin_.ok() && x_position_.ok() && x_cos_sorted_.ok() &&
         terms_.ok() && y_sorted_.ok() && y_origin_.ok() && y_cos_.ok() && y_to_x_.ok() &&
         x_to_y_.ok() && y_rank_.ok() && y_ball_size_.ok() && walk_.ok() && tree_.ok();
}

velqor_status ScoreEngine::prepare_response(const double* y) {
  if (!all_finite(y, n_)) return STATUS_NON_FINITE;
  sort_with_origin(y, n_, y_origin_.get(), y_sorted_.get());
  for (std::size_t i = 0; i < n_; ++i) y_cos_[i] = std::cos(y[i]);
  return STATUS_OK;
}

void ScoreEngine::sort_predictor(const double* x) {
  sort_with_origin(x, n_, x_origin_.get(), x_sorted_.get());
  for (std::size_t p = 0; p < n_; ++p) {
    x_position_[static_cast<std::size_t>(x_origin_[p])] = static_cast<int32_t>(p);
    x_cos_sorted_[p] = std::cos(x_sorted_[p]);
  }
}

velqor_status ScoreEngine::cross_score(const double* x, const double* y, int absolute_kappa,
                                       double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  sort_predictor(x);
  for (std::size_t p = 0; p < n_; ++p) {
    const auto i = static_cast<std::size_t>(x_origin_[p]);
    terms_[p] = BallSums{1.0, std::cos(x[i] - y[i]), x_cos_sorted_[p], y_cos_[i]};
  }
  for (std::size_t r = 0; r < n_; ++r) {
    const int32_t p = x_position_[static_cast<std::size_t>(y_origin_[r])];
    y_to_x_[r] = p;
    x_to_y_[static_cast<std::size_t>(p)] = static_cast<int32_t>(r);
  }

  const double n = static_cast<double>(n_);
  const double* x_sorted = x_sorted_.get();
  const BallSums* terms = terms_.get();
  const int32_t* y_to_x = y_to_x_.get();
  int32_t* y_rank = y_rank_.get();
  int32_t* y_ball_size = y_ball_size_.get();
  int32_t* walk = walk_.get();
  BallSums* tree = tree_.get();

  double total = 0.0;
  for (std::size_t anchor = 0; anchor < n_; ++anchor) {
    // Dense ranks of the y-distances, and the size of the y ball of each rank.
    int32_t rank = 0;
    int32_t seen = 0;
    double rank_distance = -1.0;
    walk_outward(y_sorted_.get(), n_, static_cast<std::size_t>(x_to_y_[anchor]),
                 [&](std::size_t r, double distance) {
                   if (distance != rank_distance) {
                     y_ball_size[rank] = seen;
                     ++rank;
                     rank_distance = distance;
                   }
                   y_rank[y_to_x[r]] = rank;
                   ++seen;
                 });
    y_ball_size[rank] = seen;
    const auto capacity = static_cast<std::size_t>(rank);
    std::memset(static_cast<void*>(tree), 0, (capacity + 1) * sizeof(BallSums));

    // Observations enter the tree in ascending x-distance; a tie group is
    // answered once all of it is in, so that ties share one ball.
    double anchor_total = 0.0;
    std::size_t group_start = 0;
    std::size_t inserted = 0;
    double group_distance = 0.0;
    auto answer_group = [&]() {
      const double x_ball = static_cast<double>(inserted) / n;
      for (std::size_t u = group_start; u < inserted; ++u) {
        const auto p = static_cast<std::size_t>(walk[u]);
        const auto r = static_cast<std::size_t>(y_rank[p]);
        const BallSums ball = fenwick_prefix(tree, r);
        const double w = ball.count / n - x_ball * (y_ball_size[r] / n);
        double kappa =
            ball.cos_diff / ball.count - (ball.cos_y / ball.count) * (ball.cos_x / ball.count);
        if (absolute_kappa) kappa = std::fabs(kappa);
        anchor_total += (w * w) * kappa;
      }
    };
    walk_outward(x_sorted, n_, anchor, [&](std::size_t p, double distance) {
      if (distance != group_distance) {
        answer_group();
        group_start = inserted;
        group_distance = distance;
      }
      fenwick_add(tree, capacity, static_cast<std::size_t>(y_rank[p]), terms[p]);
      walk[inserted++] = static_cast<int32_t>(p);
    });
    answer_group();
    total += anchor_total;
  }

  *score_out = total / (n * n);
  return STATUS_OK;
}

velqor_status ScoreEngine::self_score(const double* x, int absolute_kappa, double* score_out) {
  if (!all_finite(x, n_)) return STATUS_NON_FINITE;
  sort_predictor(x);
  *score_out = sweep_self(absolute_kappa);
  return STATUS_OK;
}

double ScoreEngine::self_score_of_last_x(int absolute_kappa) { return sweep_self(absolute_kappa); }

// Against itself the joint ball is the x ball: every sum is a running sum
// along the walk, and cos(x - x) = 1 makes the cos_diff sum the count.
double ScoreEngine::sweep_self(int absolute_kappa) const {
  const double n = static_cast<double>(n_);
  const double* x_cos = x_cos_sorted_.get();
  double total = 0.0;
  for (std::size_t anchor = 0; anchor < n_; ++anchor) {
    double anchor_total = 0.0;
    std::size_t group_start = 0;
    std::size_t inserted = 0;
    double group_distance = 0.0;
    double cos_sum = 0.0;
    auto answer_group = [&]() {
      const double ball = static_cast<double>(inserted);
      const double w = ball / n - (ball / n) * (ball / n);
      double kappa = ball / ball - (cos_sum / ball) * (cos_sum / ball);
      if (absolute_kappa) kappa = std::fabs(kappa);
      anchor_total += static_cast<double>(inserted - group_start) * ((w * w) * kappa);
    };
    walk_outward(x_sorted_.get(), n_, anchor, [&](std::size_t p, double distance) {
      if (distance != group_distance) {
        answer_group();
        group_start = inserted;
        group_distance = distance;
      }
      cos_sum += x_cos[p];
      ++inserted;
    });
    answer_group();
    total += anchor_total;
  }
  return total / (n * n);
}

}  // namespace velqor
