// Random tables of fixed margins (see table_draw.h).
//
// The conditional law of the table is built up one cell at a time: given
// the rows above, row a takes its total from the observations the columns
// have left, as a draw without replacement; the count of its cell in column
// b, given the cells before it in the row, is hypergeometric. Each such
// count is drawn by inversion, from its mode outwards, stepping the
// probabilities by their ratios, so a draw costs about a standard deviation
// of steps.
#include "table_draw.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace velqor {

uint64_t splitmix64(uint64_t& state) {
  uint64_t z = (state += 0x9e3779b97f4a7c15ULL);
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
  return z ^ (z >> 31);
}

uint64_t chunk_seed(uint64_t seed, int64_t chunk) {
  uint64_t state = seed ^ (static_cast<uint64_t>(chunk) * 0xd1b54a32d192ed03ULL);
  return splitmix64(state);
}

namespace {

uint64_t rotate_left(uint64_t value, int bits) { return (value << bits) | (value >> (64 - bits)); }

}  // namespace

TableRandom::TableRandom(uint64_t seed) {
  uint64_t state = seed;
  for (uint64_t& word : state_) word = splitmix64(state);
}

uint64_t TableRandom::next() {
  const uint64_t result = rotate_left(state_[1] * 5, 7) * 9;
  const uint64_t shifted = state_[1] << 17;
  state_[2] ^= state_[0];
  state_[3] ^= state_[1];
  state_[1] ^= state_[2];
  state_[0] ^= state_[3];
  state_[2] ^= shifted;
  state_[3] = rotate_left(state_[3], 45);
  return result;
}

std::vector<double> log_factorials(int64_t n) {
  std::vector<double> values(static_cast<std::size_t>(n) + 1);
  for (int64_t k = 0; k <= n; ++k) values[static_cast<std::size_t>(k)] = std::lgamma(k + 1.0);
  return values;
}

TableDrawer::TableDrawer(const int32_t* row_counts, int x_levels, const int32_t* column_counts,
                         int y_levels, const double* log_factorial)
    : rows_(row_counts, row_counts + x_levels),
      columns_(column_counts, column_counts + y_levels),
      left_(static_cast<std::size_t>(y_levels)),
      x_levels_(x_levels),
      y_levels_(y_levels),
      log_factorial_(log_factorial) {
  if (x_levels > 1 && y_levels > 1) {
    int32_t total = 0;
    for (int b = 0; b < y_levels; ++b) total += columns_[b];
    mode_of(total, columns_[0], rows_[0], &first_mode_, &first_p_mode_);
  }
}

void TableDrawer::mode_of(int32_t total, int32_t successes, int32_t draws, int32_t* mode,
                          double* p_mode) const {
  const int32_t failures = total - successes;
  const int32_t low = draws > failures ? draws - failures : 0;
  const int32_t high = draws < successes ? draws : successes;
  int32_t at = static_cast<int32_t>((static_cast<int64_t>(draws) + 1) *
                                    (static_cast<int64_t>(successes) + 1) / (total + 2LL));
  if (at < low) at = low;
  if (at > high) at = high;
  const double* lf = log_factorial_;
  *mode = at;
  *p_mode = std::exp(lf[successes] - lf[at] - lf[successes - at] + lf[failures] - lf[draws - at] -
                     lf[failures - draws + at] - lf[total] + lf[draws] + lf[total - draws]);
}

int32_t TableDrawer::hypergeometric(TableRandom& random, int32_t total, int32_t successes,
                                    int32_t draws, int32_t mode, double p_mode) const {
  const int32_t failures = total - successes;
  const int32_t low = draws > failures ? draws - failures : 0;
  const int32_t high = draws < successes ? draws : successes;
  if (low >= high) return low;
  double u = random.uniform() - p_mode;
  if (u <= 0) return mode;
  // Outwards from the mode, one step up then one down, while either side
  // has values left; p(k + 1) / p(k) = (K - k)(m - k) / ((k + 1)(N - K - m + k + 1)).
  int32_t up = mode, down = mode;
  double p_up = p_mode, p_down = p_mode;
  while (up < high || down > low) {
    if (up < high) {
      p_up *= static_cast<double>(successes - up) * (draws - up) /
              (static_cast<double>(up + 1) * (failures - draws + up + 1));
      ++up;
      u -= p_up;
      if (u <= 0) return up;
    }
    if (down > low) {
      p_down *= static_cast<double>(down) * (failures - draws + down) /
                (static_cast<double>(successes - down + 1) * (draws - down + 1));
      --down;
      u -= p_down;
      if (u <= 0) return down;
    }
  }
  // Only rounding leaves mass over: the mode stands for it.
  return mode;
}

void TableDrawer::draw(TableRandom& random, int32_t* cells) {
  const int kx = x_levels_, ky = y_levels_;
  int32_t remaining = 0;
  for (int b = 0; b < ky; ++b) {
    left_[b] = columns_[b];
    remaining += columns_[b];
  }
  for (int a = 0; a + 1 < kx; ++a) {
    int32_t row_left = rows_[a];
    // What columns b.. still hold, of `remaining` in all.
    int32_t pool = remaining;
    for (int b = 0; b + 1 < ky; ++b) {
      int32_t count = 0;
      if (a == 0 && b == 0) {
        count = hypergeometric(random, pool, left_[b], row_left, first_mode_, first_p_mode_);
      } else if (row_left > 0) {
        int32_t mode;
        double p_mode;
        mode_of(pool, left_[b], row_left, &mode, &p_mode);
        count = hypergeometric(random, pool, left_[b], row_left, mode, p_mode);
      }
      cells[a + static_cast<std::size_t>(kx) * b] = count;
      pool -= left_[b];
      left_[b] -= count;
      row_left -= count;
    }
    cells[a + static_cast<std::size_t>(kx) * (ky - 1)] = row_left;
    left_[ky - 1] -= row_left;
    remaining -= rows_[a];
  }
  for (int b = 0; b < ky; ++b) cells[(kx - 1) + static_cast<std::size_t>(kx) * b] = left_[b];
}

}  // namespace velqor

uint64_t velqor_table_seed(uint64_t run_seed, const char* key, size_t key_length) {
  // FNV-1a over the key's bytes, mixed with the seed through two rounds of
  // splitmix64 so that nearby seeds and keys give unrelated streams.
  uint64_t hash = 0xcbf29ce484222325ULL;
  for (size_t i = 0; i < key_length; ++i) {
    hash ^= static_cast<unsigned char>(key[i]);
    hash *= 0x100000001b3ULL;
  }
  uint64_t state = run_seed;
  const uint64_t mixed_seed = velqor::splitmix64(state);
  state = hash ^ mixed_seed;
  return velqor::splitmix64(state);
}

velqor_status velqor_draw_tables_core(const int32_t* row_counts, int x_levels,
                                      const int32_t* column_counts, int y_levels, uint64_t seed,
                                      int64_t n_tables, int32_t* cells_out) {
  if (row_counts == nullptr || column_counts == nullptr || x_levels < 1 || y_levels < 1 ||
      n_tables < 0 || (n_tables > 0 && cells_out == nullptr)) {
    return STATUS_INVALID_ARGUMENT;
  }
  int64_t rows_total = 0, columns_total = 0;
  for (int a = 0; a < x_levels; ++a) {
    if (row_counts[a] < 0) return STATUS_INVALID_ARGUMENT;
    rows_total += row_counts[a];
  }
  for (int b = 0; b < y_levels; ++b) {
    if (column_counts[b] < 0) return STATUS_INVALID_ARGUMENT;
    columns_total += column_counts[b];
  }
  if (rows_total != columns_total || rows_total > INT32_MAX - 2) return STATUS_INVALID_ARGUMENT;
  try {
    const std::vector<double> log_factorial = velqor::log_factorials(rows_total);
    velqor::TableDrawer drawer(row_counts, x_levels, column_counts, y_levels, log_factorial.data());
    const auto size = static_cast<std::size_t>(x_levels) * static_cast<std::size_t>(y_levels);
    for (int64_t first = 0; first < n_tables; first += VELQOR_TABLE_CHUNK) {
      velqor::TableRandom random(velqor::chunk_seed(seed, first / VELQOR_TABLE_CHUNK));
      const int64_t last = std::min<int64_t>(n_tables, first + VELQOR_TABLE_CHUNK);
      for (int64_t t = first; t < last; ++t) {
        drawer.draw(random, cells_out + static_cast<std::size_t>(t) * size);
      }
    }
    return STATUS_OK;
  } catch (...) {
    return STATUS_NO_MEMORY;
  }
}
