// Fenwick trees of BallSums over y-distance ranks: single and paired
// updates and prefix queries, in portable and AVX node arithmetic.
#ifndef VELQOR_CORE_FENWICK_TREE_H
#define VELQOR_CORE_FENWICK_TREE_H

#include <cstddef>

#include "score_engine.h"

namespace velqor {

// How the four sums of a tree node are added. PairNodes uses two 16-byte
// SIMD pairs, which every target has (or emulates); QuadNodes one 32-byte
// vector, for code compiled for AVX. Both add the same doubles in the same
// order, so their results agree bit for bit.
struct PairNodes {
  typedef BallSums Sum;
  static VELQOR_ALWAYS_INLINE void add(Sum& sum, const BallSums& node) {
    sum.count_joint += node.count_joint;
    sum.vers_x_y += node.vers_x_y;
  }
  static VELQOR_ALWAYS_INLINE void add_to(BallSums& node, const BallSums& value) {
    node.count_joint += value.count_joint;
    node.vers_x_y += value.vers_x_y;
  }
  static VELQOR_ALWAYS_INLINE BallSums store(const Sum& sum) { return sum; }
  static VELQOR_ALWAYS_INLINE void add_sum(Sum& sum, const Sum& other) { add(sum, other); }
  static VELQOR_ALWAYS_INLINE void load(Sum& sum, const BallSums& value) { sum = value; }
  static VELQOR_ALWAYS_INLINE void subtract(Sum& sum, const BallSums& node) {
    sum.count_joint -= node.count_joint;
    sum.vers_x_y -= node.vers_x_y;
  }
  static VELQOR_ALWAYS_INLINE void add_sum_to(BallSums& node, const Sum& value) {
    add_to(node, value);
  }
  // sum += value * keep, for keep 0 or 1 (the level paths' masked adds).
  static VELQOR_ALWAYS_INLINE void add_scaled(Sum& sum, const BallSums& value, double keep) {
    sum.count_joint += value.count_joint * keep;
    sum.vers_x_y += value.vers_x_y * keep;
  }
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
  static VELQOR_ALWAYS_INLINE void add_sum(Sum& sum, const Sum& other) { sum += other; }
  static VELQOR_ALWAYS_INLINE void load(Sum& sum, const BallSums& value) {
    sum = *reinterpret_cast<const Quad*>(&value);
  }
  static VELQOR_ALWAYS_INLINE void subtract(Sum& sum, const BallSums& node) {
    sum -= *reinterpret_cast<const Quad*>(&node);
  }
  static VELQOR_ALWAYS_INLINE void add_sum_to(BallSums& node, const Sum& value) {
    *reinterpret_cast<Quad*>(&node) += value;
  }
  static VELQOR_ALWAYS_INLINE void add_scaled(Sum& sum, const BallSums& value, double keep) {
    sum += *reinterpret_cast<const Quad*>(&value) * keep;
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

// Prefix sums add the nodes of odd and even passes in two sums, added at the
// end: two chains of additions half as long, which overlap. Every prefix
// query below splits its passes alike, so that all give the same bits.
template <class Nodes>
VELQOR_ALWAYS_INLINE BallSums fenwick_prefix(const BallSums* tree, std::size_t position) {
  typename Nodes::Sum even{}, odd{};
  std::size_t offset = position * node_bytes;
  while (offset > 0) {
    Nodes::add(even, node_at(tree, offset));
    offset &= offset - 1;
    if (offset == 0) break;
    Nodes::add(odd, node_at(tree, offset));
    offset &= offset - 1;
  }
  Nodes::add_sum(even, odd);
  return Nodes::store(even);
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
                                           std::size_t position_b, const BallSums& value_b,
                                           std::size_t depth = 0) {
  const std::size_t spare_a = (capacity_a + 1) * node_bytes;
  const std::size_t spare_b = (capacity_b + 1) * node_bytes;
  std::size_t offset_a = position_a * node_bytes;
  std::size_t offset_b = position_b * node_bytes;
  if (depth != 0) {
    // A fixed number of passes (see tree_depth): the same for every call of
    // an anchor pair, so the loop exit stops mispredicting. Pass k beyond a
    // path's end writes to spare node k: with one spare node for all of them
    // each such pass would wait for the last one's store.
    // The values are loaded once: the stores to the trees could alias them.
    typename Nodes::Sum add_a, add_b;
    Nodes::load(add_a, value_a);
    Nodes::load(add_b, value_b);
    const std::size_t end = depth * node_bytes;
    for (std::size_t junk = 0; junk != end; junk += node_bytes) {
      Nodes::add_sum_to(node_at(tree_a, offset_a < spare_a ? offset_a : spare_a + junk), add_a);
      Nodes::add_sum_to(node_at(tree_b, offset_b < spare_b ? offset_b : spare_b + junk), add_b);
      offset_a += lowest_bit(offset_a);
      offset_b += lowest_bit(offset_b);
    }
    return;
  }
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
                                              std::size_t position_b, BallSums* sum_b,
                                              std::size_t depth = 0) {
  typename Nodes::Sum a{}, b{}, a_odd{}, b_odd{};
  std::size_t offset_a = position_a * node_bytes;
  std::size_t offset_b = position_b * node_bytes;
  if (depth != 0) {
    // As in fenwick_add_pair: fixed passes, the finished query adding zeros.
    for (std::size_t k = 0; k + 1 < depth; k += 2) {
      Nodes::add(a, node_at(tree_a, offset_a));
      Nodes::add(b, node_at(tree_b, offset_b));
      offset_a &= offset_a - 1;
      offset_b &= offset_b - 1;
      Nodes::add(a_odd, node_at(tree_a, offset_a));
      Nodes::add(b_odd, node_at(tree_b, offset_b));
      offset_a &= offset_a - 1;
      offset_b &= offset_b - 1;
    }
    if (depth % 2 != 0) {
      Nodes::add(a, node_at(tree_a, offset_a));
      Nodes::add(b, node_at(tree_b, offset_b));
    }
  } else {
    for (;;) {
      Nodes::add(a, node_at(tree_a, offset_a));
      Nodes::add(b, node_at(tree_b, offset_b));
      offset_a &= offset_a - 1;
      offset_b &= offset_b - 1;
      if ((offset_a | offset_b) == 0) break;
      Nodes::add(a_odd, node_at(tree_a, offset_a));
      Nodes::add(b_odd, node_at(tree_b, offset_b));
      offset_a &= offset_a - 1;
      offset_b &= offset_b - 1;
      if ((offset_a | offset_b) == 0) break;
    }
  }
  Nodes::add_sum(a, a_odd);
  Nodes::add_sum(b, b_odd);
  *sum_a = Nodes::store(a);
  *sum_b = Nodes::store(b);
}

// Passes that reach the end of every path in trees of at most `capacity`
// positions: an update from position 1 visits 1, 2, 4, ... up to the highest
// power of two within capacity, and a prefix query at most as many nodes as
// its position has bits. That is the bit width of capacity.
constexpr std::size_t tree_depth(std::size_t capacity) {
  return capacity == 0 ? 0 : 1 + tree_depth(capacity >> 1);
}

// Spare nodes after position capacity of a tree that fixed-depth updates
// take: one per pass, and a depth is the bit width of a positive int.
constexpr std::size_t kSpareNodes = 32;

}  // namespace velqor

#endif  // VELQOR_CORE_FENWICK_TREE_H
