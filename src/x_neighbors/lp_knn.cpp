/*
 * Builds k-NN affinity graphs and iterates label propagation or spreading over them or over a
 * dense matrix. Graph readers count a row's slots up to its first negative index, then use the
 * indices unchecked, so the entries check them beforehand. Both iteration entries wrap their
 * product in a lambda and pass it to one shared loop, which works on private buffers and copies
 * the labels back at the end. Fixed accumulation orders keep the results reproducible.
 */
#include "x_neighbors/lp_knn.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/items.hpp"
#include "x_neighbors/iter_host.hpp"

namespace deruzo::x_neighbors::lp_knn {

namespace {

// acc is not flushed here: callers start it at +0 and pass back results that are already flushed.
inline float acc_fma(float w, float y, float acc) { return flush(std::fma(flush(w), flush(y), acc)); }

bool all_finite(const float* v, std::int64_t count) {
  for (std::int64_t i = 0; i < count; ++i)
    if (!std::isfinite(v[i])) return false;
  return true;
}

// Slots of row i before its first negative index.
std::int64_t listed(const std::int32_t* idx, std::int64_t i, std::int64_t k) {
  // A row {2, 5, -1, 7} with k = 4 counts 2; the 7 after the gap is ignored.
  std::int64_t s = 0;
  while (s < k && idx[i * k + s] >= 0) ++s;
  return s;
}

// Only the upper bound needs testing, because a negative index ends the row. It runs ahead of the
// stores, so a refusal leaves the outputs untouched.
void check_listed(const std::int32_t* idx, std::int64_t n, std::int64_t k, std::int64_t rows, const char* msg) {
  if (k < 1) return;
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t m = listed(idx, i, k);
    for (std::int64_t s = 0; s < m; ++s)
      if (idx[i * k + s] >= rows) throw Refusal(msg);
  }
}

// out (n × C) = graph · Y (rows × C), finite or dense-order walk as op_lp_knn_product.
void knn_product(const std::int32_t* idx, const float* w, const float* Y, float* out, std::int64_t n,
                 std::int64_t rows, std::int64_t k, std::int64_t C) {
  if (C < 1) return;
  // Zero times infinity or NaN is NaN, so absent slots may be skipped only when all of Y is
  // finite.
  if (all_finite(Y, rows * C)) {
    for (std::int64_t i = 0; i < n; ++i) {
      const std::int64_t m = listed(idx, i, k);
      float* o = out + i * C;
      std::fill(o, o + C, 0.0f);
      for (std::int64_t s = 0; s < m; ++s) {
        const float ws = w[i * k + s];
        // A NaN weight compares unequal to zero and is kept.
        if (flush(ws) == 0.0f) continue;
        const float* y = Y + static_cast<std::int64_t>(idx[i * k + s]) * C;
        for (std::int64_t c = 0; c < C; ++c) o[c] = acc_fma(ws, y[c], o[c]);
      }
    }
    return;
  }
  for (std::int64_t i = 0; i < n; ++i) {
    float* o = out + i * C;
    std::fill(o, o + C, 0.0f);
    const std::int64_t m = listed(idx, i, k);
    // p only moves forward, so this merge relies on ascending indices. Slots {1, 3} over four rows
    // give the weights 0, w0, 0, w1; an index below one already passed would count as absent.
    std::int64_t p = 0;
    for (std::int64_t j = 0; j < rows; ++j) {
      while (p < m && idx[i * k + p] < j) ++p;
      const float ws = p < m && idx[i * k + p] == j ? w[i * k + p] : 0.0f;
      const float* y = Y + j * C;
      for (std::int64_t c = 0; c < C; ++c) o[c] = acc_fma(ws, y[c], o[c]);
    }
  }
}

// The iteration loop shared by the dense and the k-NN forms; product(prev, P) fills P.
template <class Product>
void iterate(Product&& product, float* F, const float* Y, const std::int32_t* mask, std::int32_t* stats,
             std::int64_t n, std::int64_t C, std::int64_t max_iter, bool spreading, std::int64_t tol_high,
             std::int64_t tol_low, float alpha) {
  const std::int64_t cells = n * C;
  const std::size_t len = static_cast<std::size_t>(std::max<std::int64_t>(cells, 1));
  std::vector<float> cur(F, F + cells), prev(len, 0.0f), P(len, 0.0f);
  // The halves are joined as unsigned bits: 0x3ff00000 and 0 make 1.0. tol_low must lie in [0,
  // 2^32), since a negative value would sign-extend over the high half.
  const double tol = std::bit_cast<double>((static_cast<std::uint64_t>(tol_high) << 32) |
                                           static_cast<std::uint64_t>(tol_low));
  // Without any pass allowed, F stays as it is and stats reads 1 pass, not converged.
  if (max_iter <= 0) {
    stats[0] = 1;
    stats[1] = 0;
    return;
  }
  float change = 0.0f;
  items::absdiff_sum_item(0, cur.data(), prev.data(), &change, cells);  // prev is all zero here
  // Against the zero prev, change is the sum of the absolute labels, so an F already below tol
  // stops with 0 passes. A NaN change compares false and the loop goes on.
  if (tol > static_cast<double>(change)) {
    stats[0] = 0;
    stats[1] = 1;
    return;
  }
  std::int32_t passes = 0, converged = 0;
  for (std::int64_t p = 1;; ++p) {
    // The swap keeps the last labels as prev without a copy; the clamp step then writes the new
    // ones into cur.
    prev.swap(cur);
    product(prev.data(), P.data());
    if (cells > 0) {
      if (spreading) {
        // Spreading mixes each cell on its own, while propagation goes row by row because its
        // normalisation needs the whole row.
        for (std::int64_t t = 0; t < cells; ++t) items::ls_clamp_item(t, P.data(), Y, cur.data(), alpha);
      } else {
        for (std::int64_t i = 0; i < n; ++i) items::lp_clamp_item(i, P.data(), Y, mask, cur.data(), n, C);
      }
    }
    // The last pass is not tested for convergence: with max_iter = 3, passes 1 and 2 can converge,
    // but reaching the third reports [3, 0].
    if (p == max_iter) {
      passes = static_cast<std::int32_t>(max_iter);
      break;
    }
    items::absdiff_sum_item(0, cur.data(), prev.data(), &change, cells);
    if (tol > static_cast<double>(change)) {
      passes = static_cast<std::int32_t>(p);
      converged = 1;
      break;
    }
  }
  if (cells > 0) std::memcpy(F, cur.data(), static_cast<std::size_t>(cells) * sizeof(float));
  stats[0] = passes;
  stats[1] = converged;
}

}  // namespace

// Works in two passes, because the symmetric weights need the final degrees, which are known only
// after every row's neighbours are sorted and counted.
void op_lp_knn_graph(const std::int32_t* nb, std::int32_t* out_idx, float* out_w, std::int64_t n, std::int64_t n_ref,
                     std::int64_t k, std::int64_t variant) {
  if (variant > 2 || (n != n_ref && variant != 2))
    throw Refusal("lp_knn_graph: invalid variant or non-square fit graph");
  if (k < 1) return;  // no slots to write
  // This bound also keeps the degree[j] updates below inside their n_ref entries.
  for (std::int64_t t = 0; t < n * k; ++t)
    if (nb[t] >= n_ref) throw Refusal("lp_knn_graph: neighbor outside reference rows");
  std::vector<float> degree(variant == 1 ? static_cast<std::size_t>(std::max<std::int64_t>(n_ref, 1)) : 1, 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    std::int32_t* row = out_idx + i * k;
    float* wr = out_w + i * k;
    std::fill(row, row + k, -1);
    std::fill(wr, wr + k, 0.0f);
    std::int64_t m = 0;
    for (std::int64_t s = 0; s < k; ++s) {
      const std::int32_t j = nb[i * k + s];
      if (j < 0) continue;
      // Sorted insertion without duplicates: {7, 3, 7, -1} becomes {3, 7, -1, -1}. m never exceeds
      // s, so the shift by one stays within the k slots.
      std::int32_t* pos = std::lower_bound(row, row + m, j);
      if (pos != row + m && *pos == j) continue;
      std::move_backward(pos, row + m, row + m + 1);
      *pos = j;
      ++m;
      // Counts the rows that list j, once per row and without self-loops, so it is the degree of
      // the column and not the length of row j.
      if (variant == 1 && j != i) degree[j] = flush(1.0f + degree[j]);
    }
  }
  for (std::int64_t i = 0; i < n; ++i) {
    const std::int64_t m = listed(out_idx, i, k);
    // An empty row keeps its -1 and 0 fill, and variant 0 never divides by a zero count.
    if (m == 0) continue;
    const std::int32_t* row = out_idx + i * k;
    float* wr = out_w + i * k;
    if (variant == 0) {
      float mf = 0.0f;
      for (std::int64_t s = 0; s < m; ++s) mf = flush(1.0f + mf);
      const float v = flush(1.0f / flush(mf));
      std::fill(wr, wr + m, v);
    } else if (variant == 1) {
      auto root = [&](std::int64_t x) {
        // A row that no other row lists has degree 0 even if it lists neighbours itself; a root of
        // 1 keeps the divisions defined.
        return degree[x] == 0.0f ? 1.0f : checks::numerics::portable_sqrtf(degree[x]);
      };
      const float ri = flush(root(i));
      for (std::int64_t s = 0; s < m; ++s) {
        const std::int32_t j = row[s];
        // Degrees 4 for j and 9 for i give 1 / 2 / 3, about 0.167. A self-loop keeps its slot with
        // weight 0, since removing its index would end the row early for the readers.
        wr[s] = j == i ? 0.0f : flush(flush(1.0f / flush(root(j))) / ri);
      }
    } else {
      std::fill(wr, wr + m, 1.0f);
    }
  }
}

void op_lp_knn_product(const std::int32_t* idx, const float* w, const float* Y, float* out, std::int64_t n,
                       std::int64_t n_ref, std::int64_t k, std::int64_t C) {
  check_listed(idx, n, k, n_ref, "lp_knn_product: neighbor outside reference rows");
  knn_product(idx, w, Y, out, n, n_ref, k, C);
}

void op_lp_iterate(const float* W, float* F, const float* Y, const std::int32_t* mask, std::int32_t* stats,
                   std::int64_t n, std::int64_t C, std::int64_t max_iter, std::int64_t spreading,
                   std::int64_t tol_high, std::int64_t tol_low, float alpha) {
  // One flushed fused chain per cell over j in order from +0: the GEMM engine's in-order
  // single-chain rule, so the engine's tiling and task split keep the bits.
  auto dense = [&](const float* prev, float* P) { iter_host::_matmul_rows(W, prev, P, n, n, C); };
  iterate(dense, F, Y, mask, stats, n, C, max_iter, (spreading & 1) != 0, tol_high, tol_low, alpha);
}

void op_lp_iterate_knn(const std::int32_t* idx, const float* w, float* F, const float* Y, const std::int32_t* mask,
                       std::int32_t* stats, std::int64_t n, std::int64_t k, std::int64_t C, std::int64_t max_iter,
                       std::int64_t spreading, std::int64_t tol_high, std::int64_t tol_low, float alpha) {
  // The bound is n because each pass feeds its n label rows back in as the next input.
  check_listed(idx, n, k, n, "lp_iterate_knn: neighbor outside the graph's rows");
  auto graph = [&](const float* prev, float* P) { knn_product(idx, w, prev, P, n, n, k, C); };
  // Any nonzero value selects spreading here, whereas op_lp_iterate looks at the lowest bit alone.
  iterate(graph, F, Y, mask, stats, n, C, max_iter, spreading != 0, tol_high, tol_low, alpha);
}

}  // namespace deruzo::x_neighbors::lp_knn
