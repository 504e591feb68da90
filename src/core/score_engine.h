// Score engine: the scratch memory and the per-anchor walks behind the pair
// score. One engine serves any number of vectors of the same length, so that
// a driver can prepare y once and score many columns against it.
#ifndef VELQOR_CORE_SCORE_ENGINE_H
#define VELQOR_CORE_SCORE_ENGINE_H

#include <cstddef>
#include <cstdint>

#include "buffer.h"
#include "few_levels.h"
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
// {count, joint term} and {sum of vers x, sum of vers y}, where vers v =
// 1 - cos v of the angles (see versine() in score_engine.cpp) and the joint
// term is vers(x - y) under transform "none", vers x * vers y otherwise (see
// the kappa forms there).
struct BallSums {
  DoublePair count_joint;
  DoublePair vers_x_y;

  double count() const { return count_joint[0]; }
  double joint() const { return count_joint[1]; }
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
  BallSums* tree;        // Fenwick tree over y ranks, plus spare nodes (kSpareNodes)
  std::size_t capacity;  // number of distinct y-distances
  std::size_t group_start;
  double total;
};

// The engine's fast paths. Each gives the results of the path it replaces,
// bit for bit; all are on unless the tests (which compare them) or
// bench/fast_paths.cpp (which records what each earns) switch one off.
struct FastPaths {
  // Rank vectors without ties take their walks, ranks and self-score in
  // closed form instead of walking the sorted values.
  bool rank_grids = true;
  // On rank grids, anchors are swept two at a time (sweep_grid_pair).
  bool grid_pairs = true;
  // Elsewhere, anchors are swept two at a time in lockstep, their tree loops
  // shared (and the self-score's walks likewise).
  bool paired_anchors = true;
  // The sweep compiled for AVX and BMI1, where the processor has both.
  bool vector_sweep = true;
  // Paired tree walks take a fixed number of passes per anchor pair (the
  // longer tree's bit width) instead of stopping where their paths end, so
  // that their loop exits predict; the extra passes touch spare and empty nodes.
  bool fixed_depth_trees = true;
  // When x or y has at most kMaxLevels distinct values, the other one is
  // walked and the joint balls are summed by level distance (few_levels.cpp).
  // Not bit for bit: the sums are added in another order.
  bool few_levels = true;
  // Self-scores from the distinct values and their counts, cached while the
  // sorted values stay the same (self_score.cpp). Not bit for bit either.
  bool level_self_score = true;
  // On the level paths' closed-form walks, more bins than fit in registers
  // go in a small Fenwick tree over the ranks. Not bit for bit.
  bool level_trees = true;
  // When x and y are both rank grids of at most kMaxTableObs observations,
  // every joint ball is read from a table of two-dimensional prefix sums,
  // four corners a ball, instead of walking a tree. Not bit for bit.
  bool grid_tables = true;
};

// The largest n whose rank grids are scored from a prefix-sum table: (n + 1)^2
// nodes of 32 bytes (11.6 MB at 600), which must stay in cache. Measured on
// one core: 1.9x faster than the tree at n = 600, 1.7x at 700, even at 800,
// 2x slower at 1000.
constexpr int kMaxTableObs = 600;

// Asked between the anchors of a long sweep whether to give up the score,
// and told how many anchors were swept since it was last asked; `give_up`
// null: never asked.
struct SweepCheck {
  bool (*give_up)(void* context, int64_t anchors_swept) = nullptr;
  void* context = nullptr;
};

// Sweeps of more observations than this ask their SweepCheck every
// kCheckAnchors anchors; shorter ones take too little time to be worth it.
constexpr std::size_t kCheckFromObs = 1024;
constexpr std::size_t kCheckAnchors = 32;

class ScoreEngine {
 public:
  // Every vector given to the engine has been through `transform`
  // (VELQOR_TRANSFORM_*, see transform.h). Under "none" the engine scores the
  // values read as angles; under "rank" and "unit" the mean score over the
  // four reflections of x and y (see score_engine.cpp).
  //
  // An engine given `table_owner` (one used on the same thread alone, and
  // alive as long as this one) scores from the owner's prefix-sum table where
  // it is large enough, instead of taking one of its own: engines made for
  // columns of fewer rows then cost no more memory than before the tables.
  explicit ScoreEngine(int n_obs, int transform = VELQOR_TRANSFORM_NONE,
                       FastPaths paths = FastPaths(), const ScoreEngine* table_owner = nullptr);
  ScoreEngine(const ScoreEngine&) = delete;
  ScoreEngine& operator=(const ScoreEngine&) = delete;

  // False when an allocation failed; no other member may then be used.
  bool ok() const;

  // Nodes of the prefix-sum table this engine scores from (0: none).
  std::size_t table_nodes() const { return table_nodes_; }

  // Sorts y for the following cross scores.
  // Returns STATUS_NON_FINITE (and prepares nothing) if y has NaN or infinity.
  velqor_status prepare_response(const double* y);

  // Score of x against the prepared y. `y` is the vector given to
  // prepare_response(), still readable (only "none" reads it again).
  velqor_status cross_score(const double* x, const double* y, int absolute_kappa,
                            double* score_out);

  // The pieces of the score over a subset of anchors: for each of the
  // `count` observations anchors[k] (indices into x and y), the sum of its
  // terms with every observation, against the prepared y into cross_out[k]
  // and against x itself into self_out[k]. The full score is the sum of all
  // n anchors' cross terms over n * n. The sweeps are those of
  // cross_score(), one anchor at a time (a table of balls pays off only over
  // every anchor). Asks the check after every anchor.
  velqor_status anchor_terms(const double* x, const double* y, int absolute_kappa,
                             const int32_t* anchors, std::size_t count, double* cross_out,
                             double* self_out);

  // The self terms alone, as anchor_terms() gives them, of v.
  velqor_status anchor_self_terms(const double* v, int absolute_kappa, const int32_t* anchors,
                                  std::size_t count, double* self_out);

  // The check long sweeps ask (see SweepCheck), and whether the last score
  // was given up on its say (then it means nothing; a self-score given up is
  // not cached).
  void set_check(SweepCheck check) { check_ = check; }
  bool gave_up() const { return gave_up_; }

  // Score of x against itself.
  velqor_status self_score(const double* x, int absolute_kappa, double* score_out);

  // Score of the last x passed to cross_score() against itself, reusing its sort.
  // The self-score of a rank vector without ties depends on n alone, so it is
  // computed once per engine (and absolute_kappa) and then only looked up.
  double self_score_of_last_x(int absolute_kappa);

 private:
  // Sorts x; x_grid_ says whether it is a rank grid.
  void sort_predictor(const double* x);
  // Sorts x and fills the per-position terms and the maps between x and y
  // positions, as every cross sweep needs them.
  void prepare_cross(const double* x, const double* y);
  // Whether the sweep should stop here, `swept` anchors after the last ask.
  bool check_now(int64_t swept) const {
    if (check_.give_up == nullptr || !check_.give_up(check_.context, swept)) return false;
    gave_up_ = true;
    return true;
  }
  template <class Kappa>
  void anchor_cross_terms(const int32_t* anchors, std::size_t count, int absolute_kappa,
                          double* cross_out);
  template <class Kappa>
  double self_anchor_total(std::size_t position, int absolute_kappa) const;
  template <class Kappa>
  void anchor_self_totals(const int32_t* anchors, std::size_t count, int absolute_kappa,
                          double* self_out) const;
  // The level paths' walked terms, levels and ranks; returns the table of
  // the variable that gives the ranks and sets walk_y_.
  const LevelTable& prepare_levels();
  bool place_sorted(double* sorted, double* angles) const;
  // Fills sweeps_[k] (k: 0 or 1) for the anchor at x position `anchor`: the
  // y-distance ranks, and the x walk unless x is a grid.
  void start_sweep(std::size_t k, std::size_t anchor);
  static void finish_sweep(AnchorSweep& sweep, std::size_t ranks);
  // Passes of the paired tree walks of a and b (0: to the end of each path).
  std::size_t pair_depth(const AnchorSweep& a, const AnchorSweep& b) const;

  // Sorted arrays carry a walk end marker on either side (see walk_step).
  double* x_sorted() const { return x_sorted_.get() + 1; }
  double* y_sorted() const { return y_sorted_.get() + 1; }

  template <class Kappa>
  class SelfSweep;
  template <class Kappa>
  double total_of_anchors(int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE double sweep_anchors(int absolute_kappa);
#if VELQOR_AVX_SWEEP
  template <class Kappa>
  double sweep_anchors_avx(int absolute_kappa);
  template <class Kappa>
  double sweep_anchor_avx(std::size_t anchor, int absolute_kappa);
#endif
  template <class Nodes, class Kappa>
  double sweep_lone_anchor(std::size_t anchor, int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE double sweep_anchor(std::size_t anchor, int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE void answer_group(AnchorSweep& sweep, std::size_t last, int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE void answer_groups(AnchorSweep& a, AnchorSweep& b, std::size_t last,
                                          int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE void sweep_anchor_pair(std::size_t c_a, std::size_t c_b, int absolute_kappa,
                                              double* total_a, double* total_b);
  template <class Nodes, class Kappa>
  void anchor_pairs(const int32_t* anchors, std::size_t count, int absolute_kappa,
                    double* cross_out);
#if VELQOR_AVX_SWEEP
  template <class Kappa>
  void anchor_pairs_avx(const int32_t* anchors, std::size_t count, int absolute_kappa,
                        double* cross_out);
#endif
  template <class Nodes, class Kappa, class YRanks>
  VELQOR_ALWAYS_INLINE void sweep_grid_pair(AnchorSweep& a, const YRanks& y_a, std::size_t c_a,
                                            AnchorSweep& b, const YRanks& y_b, std::size_t c_b,
                                            int absolute_kappa);
  template <class Nodes, class Kappa, class YRanks>
  VELQOR_ALWAYS_INLINE void sweep_grid_from(AnchorSweep& sweep, const YRanks& y_ranks,
                                            std::size_t anchor, std::size_t from_distance,
                                            int absolute_kappa, std::size_t steps = SIZE_MAX);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE double sweep_grid_table(int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE double table_terms(BallSums* balls, int32_t* x_balls, int32_t* y_balls,
                                          std::size_t count, int absolute_kappa) const;
  template <class Kappa>
  double sweep_self_score(int absolute_kappa) const;
  template <class Kappa>
  VELQOR_ALWAYS_INLINE double pair_term(const BallSums& ball, std::size_t x_ball,
                                        std::size_t y_ball, int absolute_kappa) const;
  template <class Kappa>
  double self_term(std::size_t size, DoublePair vers_sums, int absolute_kappa) const;
  template <class Kappa>
  double level_self_score(int absolute_kappa) const;
  // Per anchor, by the level paths: observations anchors[k] into totals[k].
  void anchor_terms_by_levels(bool raw, const int32_t* anchors, std::size_t count,
                              int absolute_kappa, double* totals);
  // The total of every anchor's terms by the level paths.
  double total_by_levels(bool raw, int absolute_kappa);
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE double sweep_by_levels(const LevelTable& table, const double* sorted,
                                              int absolute_kappa);
  // The terms of the anchors at walk positions anchors[0 .. count) (1 or 2),
  // whose distance ranks go up to `ranks`.
  template <class Nodes, class Kappa>
  VELQOR_ALWAYS_INLINE double level_anchors_of(const LevelTable& table, const double* sorted,
                                               const int32_t* anchors, std::size_t count,
                                               std::size_t ranks, int absolute_kappa);
  // Per anchor, by the level paths: observations anchors[k] into totals[k].
  template <class Nodes, class Kappa>
  void level_anchor_terms(const LevelTable& table, const double* sorted, const int32_t* anchors,
                          std::size_t count, int absolute_kappa, double* totals);
#if VELQOR_AVX_SWEEP
  template <class Kappa>
  double sweep_by_levels_avx(const LevelTable& table, const double* sorted, int absolute_kappa);
  template <class Kappa>
  void level_anchor_terms_avx(const LevelTable& table, const double* sorted, const int32_t* anchors,
                              std::size_t count, int absolute_kappa, double* totals);
#endif
  template <class Nodes, class Kappa, std::size_t kBins>
  class LevelWalk;
  template <class Nodes, class Kappa, std::size_t kBins>
  VELQOR_ALWAYS_INLINE double level_grid_anchor(const LevelTable& table, std::size_t c,
                                                int absolute_kappa);
  template <class Nodes, class Kappa, std::size_t kBins>
  VELQOR_ALWAYS_INLINE double level_tree_anchor(const LevelTable& table, std::size_t c,
                                                int absolute_kappa);
  template <class Nodes, class Kappa, std::size_t kBins>
  VELQOR_ALWAYS_INLINE double level_anchors(const LevelTable& table, const double* sorted,
                                            const int32_t* anchors, std::size_t count,
                                            int absolute_kappa);

  std::size_t n_;
  int transform_;
  // Predictor, in ascending order of x ("x positions").
  Buffer<double> x_sorted_;
  Buffer<int32_t> x_origin_;      // observation at each x position
  Buffer<int32_t> x_position_;    // x position of each observation
  Buffer<double> x_vers_sorted_;  // vers of the angle at each x position
  Buffer<BallSums> terms_;        // per x position: {1, joint term, vers x, vers y}
  // Response, in ascending order of y.
  Buffer<double> y_sorted_;
  Buffer<int32_t> y_origin_;  // observation at each y position
  Buffer<double> y_vers_;     // per observation: vers of its angle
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
  // Prefix sums of terms_ over x positions below a and y positions below b
  // at row a, column b (rows and columns 0 .. n), when grid_tables may be taken.
  Buffer<BallSums> table_;
  BallSums* table_memory_ = nullptr;  // table_, or the table owner's
  std::size_t table_nodes_ = 0;       // nodes at table_memory_
  bool use_table_ = false;
  // Per observation of one anchor on the table path: its x ball's size, and
  // (from n + 4 on) its y ball's; room for a count that is a multiple of 4.
  Buffer<int32_t> ball_sizes_;
  // The level paths: the levels of x (per x position) and of y (per y
  // position), and per position of the walked variable its level in the
  // other. They borrow the tree sweep's buffers, which they leave unused,
  // for the walked variable's terms by position, the distance rank of each
  // position by anchor level (kMaxLevels rows of n bytes), the ranks of two
  // walks' pending tie groups and the order of the anchors.
  Buffer<int32_t> x_level_;
  Buffer<int32_t> y_level_;
  Buffer<int32_t> walk_level_;
  LevelTable x_levels_;
  LevelTable y_levels_;
  bool walk_y_ = false;  // the level path walks y (x has the fewer levels)
  BallSums* walk_terms() const { return tree_.get(); }
  uint8_t* walk_ranks() const { return reinterpret_cast<uint8_t*>(walk_distance_.get()); }
  int32_t* pending() const { return y_rank_.get(); }
  int32_t* anchor_order() const { return y_ball_size_.get(); }
  // The level self-score's distinct values (with walk end markers), their
  // versines and counts; and the sorted values whose self-scores (by
  // absolute_kappa, NaN: not yet computed) are cached.
  Buffer<double> level_values_;
  Buffer<double> level_vers_;
  Buffer<int32_t> level_count_;
  Buffer<double> self_key_;
  bool self_key_set_ = false;
  double self_cached_[2];
  FastPaths paths_;
  // Whether the rank transform left x and y without ties: their values are
  // then the grid 1 - n, 3 - n, ..., n - 1, whose walks and ball sizes
  // follow from the rank alone ("rank grids").
  bool x_grid_ = false;
  bool y_grid_ = false;
  // Self-score of the rank grid, by absolute_kappa (NaN: not yet computed).
  double grid_self_score_[2];
  AnchorSweep sweeps_[2] = {};
  SweepCheck check_;
  mutable bool gave_up_ = false;  // set by check_now(), also from const sweeps
#if VELQOR_AVX_SWEEP
  bool avx_ = false;  // the processor runs the AVX and BMI1 sweep
#endif
};

}  // namespace velqor

#endif  // VELQOR_CORE_SCORE_ENGINE_H
