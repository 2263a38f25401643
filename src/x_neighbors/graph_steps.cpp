/*
 * Computes single steps of graph methods on dense row-major matrices: normalised affinity,
 * component labels, label clamps and PageRank. Each operation hands its index range to _items, and
 * the callback works through the subrange it gets. Values shared by all items, such as degrees or
 * dangling mass, are formed before the items that use them.
 */
#include "x_neighbors/graph_steps.hpp"

#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/items.hpp"

namespace deruzo::x_neighbors::items {

// Walks down column k with stride n. Skipping the diagonal means a self-loop adds nothing, and a
// lone vertex gets 0.
float col_degree_item(std::int64_t k, const float* A, std::int64_t n) {
  float s = 0.0f;
  for (std::int64_t r = 0; r < n; ++r)
    if (r != k) s = flush(flush(s) + flush(A[r * n + k]));
  return s;
}

namespace {

// A zero degree maps to 1, so a vertex without edges does not cause a division by zero.
float factor(float S) { return S == 0.0f ? 1.0f : flush(checks::numerics::portable_sqrtf(S)); }

}  // namespace

void ls_laplacian_deg_item(std::int64_t t, const float* A, const float* d, float* L, std::int64_t n) {
  // With n = 4, cell t = 6 is row 1, column 2.
  const std::int64_t i = t / n, j = t % n;
  if (i == j) {
    L[t] = 0.0f;
    return;
  }
  // Dividing twice rounds twice, so the order of the factors is part of the result: A = 6, d[j] =
  // 4 and d[i] = 9 give 6 / 2 / 3 = 1.
  L[t] = flush(flush(flush(A[t]) / factor(d[j])) / factor(d[i]));
}

}  // namespace deruzo::x_neighbors::items

namespace deruzo::x_neighbors::host_ops {

void op_col_degree(const float* A, float* d, std::int64_t n) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k) d[k] = items::col_degree_item(k, A, n);
  });
}

void op_ls_laplacian_deg(const float* A, const float* d, float* L, std::int64_t n) {
  _items(n * n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) items::ls_laplacian_deg_item(t, A, d, L, n);
  });
}

void op_ls_laplacian(const float* A, float* L, std::int64_t n) {
  // Each cell's degrees are the column sums every cell would form: take them once.
  std::vector<float> d(static_cast<std::size_t>(n > 0 ? n : 1));
  // Must finish before any cell of L is stored, since L may lie exactly over A.
  op_col_degree(A, d.data(), n);
  op_ls_laplacian_deg(A, d.data(), L, n);
}

// Labels travel one edge per round: on the path 0-1-2, labels 0, 1, 2 become 0, 0, 1 and then 0,
// 0, 0. Testing both A[i,j] and A[j,i] ignores edge direction. Every row may read any label, so
// next must not overlap labels.
void op_cc_step(const float* A, const std::int32_t* labels, std::int32_t* next, std::int64_t n) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      std::int32_t m = labels[i];
      for (std::int64_t j = 0; j < n; ++j)
        if ((A[i * n + j] != 0.0f || A[j * n + i] != 0.0f) && labels[j] < m) m = labels[j];
      next[i] = m;
    }
  });
}

void op_lp_clamp(const float* P, const float* Y, const std::int32_t* mask, float* out, std::int64_t n,
                 std::int64_t c) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) items::lp_clamp_item(i, P, Y, mask, out, n, c);
  });
}

// Treats the matrices as one flat run of m cells, with no row structure.
void op_ls_clamp(const float* X, const float* Y, float* out, std::int64_t m, float alpha) {
  _items(m, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) items::ls_clamp_item(t, X, Y, out, alpha);
  });
}

void op_pagerank_step(const float* P, const float* x, const float* v, const float* w, const std::int32_t* mask,
                      float* out, std::int64_t n, float alpha) {
  // The dangling mass is the same for every vertex: formed once, in vertex order.
  float dm = 0.0f;
  // Stays outside the split because float addition depends on order.
  for (std::int64_t k = 0; k < n; ++k)
    if (mask[k] != 0) dm = flush(dm + flush(x[k]));
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) items::pagerank_step_item(i, P, x, v, w, out, n, alpha, dm);
  });
}

}  // namespace deruzo::x_neighbors::host_ops
