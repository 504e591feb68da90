// Reference transcription of the straightforward sweep, kept only as the
// benchmark baseline: per anchor it sorts both distance arrays with qsort,
// counts balls with binary searches and sweeps four separate Fenwick trees.
// It is the method the package's kernel replaced, not used by the package.
//
// For every anchor j and every second observation i, the pair contributes
// w^2 * kappa, where w compares the joint distance ball around j (radii
// |x_i - x_j| and |y_i - y_j|) with the product of the two marginal balls, and
// kappa compares the mean of cos(x - y) in the joint ball with the product of
// the means of cos x and cos y there. The score is the sum over all n^2 pairs
// divided by n^2.
//
// Per anchor the distances are sorted once; the joint-ball sums then come
// from a sweep in increasing x-distance over Fenwick trees indexed by y-rank,
// so each anchor costs O(n log n) instead of O(n^2).
#include "baseline_kernel.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "buffer.h"  // from src/core

namespace velqor_bench {
namespace {

using velqor::Buffer;

struct InsertEntry {
  double x_dist;
  int32_t y_rank;
  int32_t index;
};

struct QueryEntry {
  double x_dist;
  double y_dist;
  int32_t index;
};

int three_way(double a, double b) { return a < b ? -1 : (a > b ? 1 : 0); }

int compare_doubles(const void* a, const void* b) {
  return three_way(*static_cast<const double*>(a), *static_cast<const double*>(b));
}

template <typename Entry>
int compare_by_x_dist(const void* a, const void* b) {
  return three_way(static_cast<const Entry*>(a)->x_dist, static_cast<const Entry*>(b)->x_dist);
}

// Number of leading elements of the ascending array[0, len) that are <= value.
std::size_t upper_bound(const double* array, std::size_t len, double value) {
  std::size_t lo = 0, hi = len;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (array[mid] <= value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// Number of leading elements of the ascending array[0, len) that are < value.
std::size_t lower_bound(const double* array, std::size_t len, double value) {
  std::size_t lo = 0, hi = len;
  while (lo < hi) {
    const std::size_t mid = lo + (hi - lo) / 2;
    if (array[mid] < value) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

void fenwick_add(double* tree, std::size_t capacity, std::size_t position, double value) {
  for (; position <= capacity; position += position & (~position + 1)) tree[position] += value;
}

double fenwick_prefix_sum(const double* tree, std::size_t position) {
  double sum = 0.0;
  for (; position > 0; position &= position - 1) sum += tree[position];
  return sum;
}

}  // namespace

velqor_status baseline_pair_score(const double* x, const double* y, int n_obs, int absolute_kappa,
                                  double* score_out) noexcept {
  const std::size_t n = static_cast<std::size_t>(n_obs);

  Buffer<double> cos_diff(n), cos_x(n), cos_y(n);
  Buffer<double> dist_x(n), dist_y(n), sorted_x(n), sorted_y(n), distinct_y(n);
  Buffer<int32_t> count_x(n), count_y(n);
  Buffer<InsertEntry> inserts(n);
  Buffer<QueryEntry> queries(n);
  Buffer<double> count_tree(n + 1), cos_diff_tree(n + 1), cos_x_tree(n + 1), cos_y_tree(n + 1);
  if (!(cos_diff.ok() && cos_x.ok() && cos_y.ok() && dist_x.ok() && dist_y.ok() && sorted_x.ok() &&
        sorted_y.ok() && distinct_y.ok() && count_x.ok() && count_y.ok() && inserts.ok() &&
        queries.ok() && count_tree.ok() && cos_diff_tree.ok() && cos_x_tree.ok() &&
        cos_y_tree.ok())) {
    return STATUS_NO_MEMORY;
  }

  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i]) || !std::isfinite(y[i])) return STATUS_NON_FINITE;
    cos_diff[i] = std::cos(x[i] - y[i]);
    cos_x[i] = std::cos(x[i]);
    cos_y[i] = std::cos(y[i]);
  }

  const double n_double = static_cast<double>(n);
  double total = 0.0;
  for (std::size_t j = 0; j < n; ++j) {
    for (std::size_t k = 0; k < n; ++k) {
      dist_x[k] = std::fabs(x[k] - x[j]);
      dist_y[k] = std::fabs(y[k] - y[j]);
    }
    std::memcpy(sorted_x.get(), dist_x.get(), n * sizeof(double));
    std::memcpy(sorted_y.get(), dist_y.get(), n * sizeof(double));
    std::qsort(sorted_x.get(), n, sizeof(double), compare_doubles);
    std::qsort(sorted_y.get(), n, sizeof(double), compare_doubles);

    for (std::size_t l = 0; l < n; ++l) {
      count_x[l] = static_cast<int32_t>(upper_bound(sorted_x.get(), n, dist_x[l]));
      count_y[l] = static_cast<int32_t>(upper_bound(sorted_y.get(), n, dist_y[l]));
    }

    std::size_t m = 1;
    distinct_y[0] = sorted_y[0];
    for (std::size_t r = 1; r < n; ++r) {
      if (sorted_y[r] != sorted_y[r - 1]) distinct_y[m++] = sorted_y[r];
    }

    for (std::size_t r = 0; r < n; ++r) {
      const auto rank = static_cast<int32_t>(1 + lower_bound(distinct_y.get(), m, dist_y[r]));
      inserts[r] = InsertEntry{dist_x[r], rank, static_cast<int32_t>(r)};
      queries[r] = QueryEntry{dist_x[r], dist_y[r], static_cast<int32_t>(r)};
    }
    std::qsort(inserts.get(), n, sizeof(InsertEntry), compare_by_x_dist<InsertEntry>);
    std::qsort(queries.get(), n, sizeof(QueryEntry), compare_by_x_dist<QueryEntry>);

    const std::size_t tree_bytes = (n + 1) * sizeof(double);
    std::memset(count_tree.get(), 0, tree_bytes);
    std::memset(cos_diff_tree.get(), 0, tree_bytes);
    std::memset(cos_x_tree.get(), 0, tree_bytes);
    std::memset(cos_y_tree.get(), 0, tree_bytes);

    std::size_t t = 0;
    for (std::size_t q = 0; q < n; ++q) {
      const QueryEntry& query = queries[q];
      for (; t < n && query.x_dist >= inserts[t].x_dist; ++t) {
        const auto position = static_cast<std::size_t>(inserts[t].y_rank);
        const auto index = static_cast<std::size_t>(inserts[t].index);
        fenwick_add(count_tree.get(), m, position, 1.0);
        fenwick_add(cos_diff_tree.get(), m, position, cos_diff[index]);
        fenwick_add(cos_x_tree.get(), m, position, cos_x[index]);
        fenwick_add(cos_y_tree.get(), m, position, cos_y[index]);
      }
      const std::size_t ball = upper_bound(distinct_y.get(), m, query.y_dist);
      const double joint = fenwick_prefix_sum(count_tree.get(), ball);
      const double sum_diff = fenwick_prefix_sum(cos_diff_tree.get(), ball);
      const double sum_x = fenwick_prefix_sum(cos_x_tree.get(), ball);
      const double sum_y = fenwick_prefix_sum(cos_y_tree.get(), ball);

      const auto index = static_cast<std::size_t>(query.index);
      const double w = joint / n_double - (count_x[index] / n_double) * (count_y[index] / n_double);
      double kappa = sum_diff / joint - (sum_y / joint) * (sum_x / joint);
      if (absolute_kappa) kappa = std::fabs(kappa);
      total += (w * w) * kappa;
    }
  }

  *score_out = total / (n_double * n_double);
  return STATUS_OK;
}

velqor_status baseline_scores(const double* x, const double* y, int n_obs, int n_pred,
                              int normalize, int absolute_kappa, double ridge,
                              double* scores_out) noexcept {
  const auto n = static_cast<std::size_t>(n_obs);
  Buffer<double> column_buffer(n);
  if (!column_buffer.ok()) return STATUS_NO_MEMORY;
  double y_self_score = 0.0;
  if (normalize) {
    const velqor_status status = baseline_pair_score(y, y, n_obs, absolute_kappa, &y_self_score);
    if (status != STATUS_OK) return status;
  }
  const double* column = x;
  for (int c = 0; c < n_pred; ++c, column += n_obs) {
    std::memcpy(column_buffer.get(), column, n * sizeof(double));
    double score = 0.0;
    velqor_status status =
        baseline_pair_score(column_buffer.get(), y, n_obs, absolute_kappa, &score);
    if (status != STATUS_OK) return status;
    if (normalize) {
      double self = 0.0;
      status = baseline_pair_score(column_buffer.get(), column_buffer.get(), n_obs, absolute_kappa,
                                   &self);
      if (status != STATUS_OK) return status;
      const double product = self * y_self_score;
      score = (std::isfinite(product) && product > ridge) ? score / std::sqrt(product) : 0.0;
    }
    scores_out[c] = score;
  }
  return STATUS_OK;
}

}  // namespace velqor_bench
