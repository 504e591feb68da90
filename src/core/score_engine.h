// Score engine: the scratch memory and the per-anchor walks behind the pair
// score. One engine serves any number of vectors of the same length, so that
// a driver can prepare y once and score many columns against it.
#ifndef VELQOR_CORE_SCORE_ENGINE_H
#define VELQOR_CORE_SCORE_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "velqor.h"

// Forces inlining where a call would move hot loop state out of registers.
#if defined(__GNUC__) || defined(__clang__)
#define VELQOR_ALWAYS_INLINE inline __attribute__((always_inline))
#else
#define VELQOR_ALWAYS_INLINE inline
#endif

// On x86-64 with GCC or Clang the tree sweep is also compiled for AVX and
// BMI1 (whose lowest-bit instructions step the tree loops) and chosen at run
// time when the processor has both. Defining VELQOR_AVX_SWEEP as 0 builds the
// portable sweep alone (the native tests check both).
#ifndef VELQOR_AVX_SWEEP
#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#define VELQOR_AVX_SWEEP 1
#else
#define VELQOR_AVX_SWEEP 0
#endif
#endif

namespace velqor {

// Two doubles added with one instruction where the target has SIMD (a GCC
// and Clang extension; elsewhere the compiler falls back to scalar code).
typedef double DoublePair __attribute__((vector_size(16)));

// The four sums the joint ball needs, kept together so that one Fenwick
// tree update or prefix query walks a single path through memory:
// {count, sum of vers(x - y)} and {sum of vers x, sum of vers y}, where
// vers v = 1 - cos v (see versine() in score_engine.cpp).
struct BallSums {
  DoublePair count_diff;
  DoublePair vers_x_y;

  double count() const { return count_diff[0]; }
  double vers_diff() const { return count_diff[1]; }
  double vers_x() const { return vers_x_y[0]; }
  double vers_y() const { return vers_x_y[1]; }
};

// A walk outward from one value of an ascending array (see score_engine.cpp).
struct OutwardWalk {
  double value;
  std::ptrdiff_t left;   // the next candidate on the left is left - 1
  std::ptrdiff_t right;  // the next candidate on the right
};

// Per-anchor state of a cross-score sweep (views into the engine's buffers).
struct AnchorSweep {
  int32_t* y_rank;       // per x position: dense rank of |y - y_anchor|, 1-based
  int32_t* y_ball_size;  // per rank: observations whose y-distance rank is <= it
  int32_t* walk;         // x positions in ascending x-distance from the anchor
  double* walk_distance;
  BallSums* tree;        // Fenwick tree over y ranks, plus one spare node
  std::size_t capacity;  // number of distinct y-distances
  std::size_t group_start;
  double total;
};

class ScoreEngine {
 public:
  // use_rank_grids false sends rank vectors down the general paths (the
  // tests compare the two).
  explicit ScoreEngine(int n_obs, bool use_rank_grids = true);
  ScoreEngine(const ScoreEngine&) = delete;
  ScoreEngine& operator=(const ScoreEngine&) = delete;

  // False when an allocation failed; no other member may then be used.
  bool ok() const;

  // Sorts y and takes its versines for the following cross scores.
  // Returns STATUS_NON_FINITE (and prepares nothing) if y has NaN or infinity.
  velqor_status prepare_response(const double* y);

  // Score of x against the prepared y (which must still be readable at y).
  velqor_status cross_score(const double* x, const double* y, int absolute_kappa,
                            double* score_out);

  // Score of x against itself.
  velqor_status self_score(const double* x, int absolute_kappa, double* score_out);

  // Score of the last x passed to cross_score() against itself, reusing its sort.
  // The self-score of a rank vector without ties depends on n alone, so it is
  // computed once per engine (and absolute_kappa) and then only looked up.
  double self_score_of_last_x(int absolute_kappa);

 private:
  void sort_predictor(const double* x);
  // Prepares sweeps_[0 .. count) for anchors first_anchor .. (count is 1 or 2).
  void start_sweeps(std::size_t first_anchor, std::size_t count);
  static void finish_sweep(AnchorSweep& sweep, int32_t ranks);
  double self_term(std::size_t size, double vers_sum, int absolute_kappa) const;

  // The self-score sums of one anchor along its walk.
  class SelfSweep {
   public:
    SelfSweep(const double* sorted, const double* x_vers, std::size_t anchor);
    void step(const ScoreEngine& engine, const double* sorted, const double* x_vers, std::size_t t,
              int absolute_kappa);
    double finish(const ScoreEngine& engine, std::size_t n, int absolute_kappa) const;

   private:
    OutwardWalk walk_;
    double vers_sum_;
    double last_distance_ = 0.0;
    double total_ = 0.0;
    std::size_t group_start_ = 0;
  };
  // Sorted arrays carry a walk end marker on either side (see walk_step).
  double* x_sorted() const { return x_sorted_.get() + 1; }
  double* y_sorted() const { return y_sorted_.get() + 1; }

  template <class Nodes>
  VELQOR_ALWAYS_INLINE double sweep_anchors(int absolute_kappa);
#if VELQOR_AVX_SWEEP
  double sweep_anchors_avx(int absolute_kappa);
#endif
  template <class Nodes>
  VELQOR_ALWAYS_INLINE void answer_group(AnchorSweep& sweep, std::size_t last, int absolute_kappa);
  template <class Nodes>
  VELQOR_ALWAYS_INLINE std::size_t sweep_grid_pairs(AnchorSweep& a, AnchorSweep& b,
                                                    std::size_t first_anchor, int absolute_kappa);
  template <class Nodes>
  VELQOR_ALWAYS_INLINE void answer_groups(AnchorSweep& a, AnchorSweep& b, std::size_t last,
                                          int absolute_kappa);
  double sweep_self_score(int absolute_kappa) const;
  double pair_term(const BallSums& ball, std::size_t x_ball, std::size_t y_ball,
                   int absolute_kappa) const;

  std::size_t n_;
  // Predictor, in ascending order of x ("x positions").
  Buffer<double> x_sorted_;
  Buffer<int32_t> x_origin_;    // observation at each x position
  Buffer<int32_t> x_position_;  // x position of each observation
  Buffer<double> x_vers_sorted_;
  Buffer<BallSums> terms_;  // per x position: {1, vers(x - y), vers x, vers y}
  // Response, in ascending order of y.
  Buffer<double> y_sorted_;
  Buffer<int32_t> y_origin_;  // observation at each y position
  Buffer<double> y_vers_;     // per observation
  Buffer<int32_t> y_to_x_;    // x position of the observation at each y position
  Buffer<int32_t> x_to_y_;    // y position of the observation at each x position
  // Per anchor, for two anchors at a time (see AnchorSweep).
  Buffer<int32_t> y_rank_;
  Buffer<int32_t> y_ball_size_;
  Buffer<int32_t> walk_;
  Buffer<double> walk_distance_;
  Buffer<double> reciprocal_;  // 1 / k for k = 1 .. n
  // k / n for k = 0 .. n, each a correctly rounded quotient: a ball holding
  // all n observations has share exactly 1, so the ball weight
  // joint/n - (x_ball/n) * (y_ball/n) of a constant vector is exactly 0 (and
  // normalizing never divides by a self-score made of rounding noise).
  Buffer<double> share_;
  // w^2 of a ball of k observations in x and in y alike: (k/n - (k/n)^2)^2.
  Buffer<double> self_weight_;
  Buffer<BallSums> tree_;  // one node more than the trees need, for alignment
  bool use_rank_grids_;
  // Whether the sorted x and y hold the doubles (p + 1) / n for p = 0 .. n - 1,
  // as the rank transform writes a vector without ties ("rank grids").
  bool x_grid_ = false;
  bool y_grid_ = false;
  // Self-score of the rank grid, by absolute_kappa (NaN: not yet computed).
  double grid_self_score_[2];
  AnchorSweep sweeps_[2] = {};
#if VELQOR_AVX_SWEEP
  bool avx_ = false;  // the processor runs the AVX and BMI1 sweep
#endif
};

}  // namespace velqor

#endif  // VELQOR_CORE_SCORE_ENGINE_H
