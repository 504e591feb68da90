// The set-up of one anchor's tree sweep: the dense ranks of its y-distances
// and its x walk, both listed by walks outward over the sorted values.
#ifndef VELQOR_CORE_ANCHOR_SETUP_H
#define VELQOR_CORE_ANCHOR_SETUP_H

#include <cstddef>
#include <cstdint>

#include "outward_walk.h"
#include "score_engine.h"

namespace velqor {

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
inline std::size_t set_up_sweep(AnchorSweep& sweep, const double* x_sorted, bool x_walk,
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

}  // namespace velqor

#endif  // VELQOR_CORE_ANCHOR_SETUP_H
