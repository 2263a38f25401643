/*
 * Computes graph layers by gathering: an item loops over its own CSR or feature row and writes
 * slots that no other item writes. Edge lists can first pass through gcn_loops_host;
 * csr_build_host then packs them, and its perm brings edge weights into the CSR order that
 * spmm_host and gcn_norm_host index by. graph_op_host works in forward and backward pairs, the
 * tail of a forward result being the c its backward reads.
 */
#include "x_cnn/host/graph_host.hpp"

#include <algorithm>
#include <bit>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "x_cnn/host/ops_host.hpp"

namespace deruzo::x_cnn::host::graph_host {
namespace {

// Floor for a row's norm. The backward pass recognises a clamped row by comparing its stored norm
// with this for equality, so both directions must use the same bits.
const float kL2Eps = std::bit_cast<float>(0x2B8CBCCCu);

}  // namespace

std::vector<float> spmm_host(const std::vector<float>& w, const std::vector<float>& x,
                             const std::vector<std::int32_t>& csr, std::int64_t n, std::int64_t F, std::int64_t mode) {
  std::vector<float> out(static_cast<std::size_t>(n * F));
  const std::int32_t* rowptr = csr.data();
  const std::int32_t* col = csr.data() + n + 1;
  ops_host::run_items(n * F, [&](std::int64_t u) {
    const std::int64_t r = u / F, j = u - r * F;
    const std::int64_t s = rowptr[r], t = rowptr[r + 1];
    const float cnt = static_cast<float>(t - s);
    // Mode 3 sums nothing: it scales the row's own feature by its edge count and reads neither w
    // nor col.
    if (mode == 3) {
      out[u] = t <= s ? 0.0f : flush(flush(x[u]) / cnt);
      return;
    }
    float acc = 0.0f;
    for (std::int64_t e = s; e < t; ++e) {
      const float v = flush(x[static_cast<std::int64_t>(col[e]) * F + j]);
      float term = v;
      if (mode == 0) term = flush(v * flush(w[e]));
      if (mode == 2) term = flush(v / flush(w[e]));
      acc = flush(acc + term);
    }
    // Without the t > s test an empty row in mode 1 would compute 0 / 0 and give NaN.
    out[u] = (mode == 1 && t > s) ? flush(acc / cnt) : acc;
  });
  return out;
}

// c is a by-value working copy: the forward kinds fill it, the backward kinds just read it, and
// either way it becomes the tail of the result.
std::vector<float> graph_op_host(const std::vector<float>& a, const std::vector<float>& b, std::vector<float> c,
                                 const std::vector<std::int32_t>& csr, std::int64_t n, std::int64_t F,
                                 std::int64_t kind) {
  const std::int64_t nf = n * F;
  std::vector<float> out(static_cast<std::size_t>(nf) + c.size());
  const std::int32_t* rowptr = csr.data();
  const std::int32_t* col = csr.data() + n + 1;
  if (kind == 0) {
    ops_host::run_items(nf, [&](std::int64_t u) {
      const std::int64_t r = u / F, j = u - r * F;
      const std::int64_t s = rowptr[r], t = rowptr[r + 1];
      float mx = 0.0f;
      std::int64_t count = 0;
      for (std::int64_t e = s; e < t; ++e) {
        const float v = flush(a[static_cast<std::int64_t>(col[e]) * F + j]);
        // The first edge seeds mx, so an all-negative row does not lose to the initial 0. A NaN
        // sticks, since later comparisons with it fail, and its count of 0 stops the backward pass
        // from sharing gradient. Values 2, 5, 5 give maximum 5 and count 2.
        if (e == s || v != v || mx < v) {
          mx = v;
          count = v != v ? 0 : 1;
        } else if (v == mx) {
          ++count;
        }
      }
      out[u] = mx;
      c[u] = mx;
      c[nf + u] = static_cast<float>(count);
    });
  } else if (kind == 1) {
    // Input node q collects from the output nodes in its CSR row, so csr must list here, for each
    // input node, the outputs that pooled it. Tied inputs split the gradient: with count 2 and b =
    // 6, each gets 3.
    ops_host::run_items(nf, [&](std::int64_t u) {
      const std::int64_t q = u / F, j = u - q * F;
      const float xv = flush(a[u]);
      float acc = 0.0f;
      for (std::int64_t e = rowptr[q]; e < rowptr[q + 1]; ++e) {
        const std::int64_t k = static_cast<std::int64_t>(col[e]) * F + j;
        const float m = c[nf + k];
        if (xv == c[k] && m > 0.0f) acc = flush(acc + flush(flush(b[k]) / flush(m)));
      }
      out[u] = acc;
    });
  } else if (kind == 2) {
    ops_host::run_items(n, [&](std::int64_t r) {
      const float* row = a.data() + r * F;
      float ss = 0.0f;
      for (std::int64_t k = 0; k < F; ++k) {
        const float v = flush(row[k]);
        ss = flush(ss + flush(v * v));
      }
      const float nrm = flush(checks::numerics::portable_sqrtf(ss));
      const float rr = nrm > kL2Eps ? nrm : kL2Eps;
      c[r] = rr;
      for (std::int64_t k = 0; k < F; ++k) out[r * F + k] = flush(flush(row[k]) / flush(rr));
    });
  } else {
    ops_host::run_items(n, [&](std::int64_t r) {
      const float rr = c[r];
      const float* y = a.data() + r * F;
      const float* g = b.data() + r * F;
      // A clamped norm is a constant, so the gradient is a plain division without the projection
      // term.
      if (rr == kL2Eps) {
        for (std::int64_t k = 0; k < F; ++k) out[r * F + k] = flush(flush(g[k]) / flush(rr));
        return;
      }
      // Removes the part of g along the unit row y, then divides by the norm. With y = (0.6, 0.8),
      // g = (1, 0) and norm 5, dot is 0.6 and the result about (0.128, -0.096).
      float dot = 0.0f;
      for (std::int64_t k = 0; k < F; ++k) dot = flush(dot + flush(flush(y[k]) * flush(g[k])));
      for (std::int64_t k = 0; k < F; ++k) {
        const float p = flush(flush(y[k]) * dot);
        out[r * F + k] = flush(flush(flush(g[k]) - p) / flush(rr));
      }
    });
  }
  std::copy(c.begin(), c.end(), out.begin() + nf);
  return out;
}

void csr_build_host(const std::int32_t* src, const std::int32_t* dst, std::int64_t nnz, std::int64_t n,
                    std::int32_t* out, std::int32_t* perm) {
  std::vector<std::int64_t> c(static_cast<std::size_t>(n + 1), 0);
  std::vector<std::int64_t> order(static_cast<std::size_t>(std::max<std::int64_t>(nnz, 1)), 0);
  // Counting one slot higher makes the prefix sum yield each id's start offset.
  for (std::int64_t e = 0; e < nnz; ++e) ++c[dst[e] + 1];
  for (std::int64_t k = 0; k < n; ++k) c[k + 1] += c[k];
  for (std::int64_t e = 0; e < nnz; ++e) order[c[dst[e]]++] = e;
  std::fill(c.begin(), c.end(), 0);
  for (std::int64_t e = 0; e < nnz; ++e) ++c[src[e] + 1];
  for (std::int64_t k = 0; k < n; ++k) c[k + 1] += c[k];
  // The offsets must be copied out before the placing loop, which advances c. Sources 1, 0, 1 with
  // destinations 2, 1, 0 and n = 3 give offsets 0, 1, 3, 3, columns 1, 0, 2 and perm 1, 2, 0.
  for (std::int64_t k = 0; k <= n; ++k) out[k] = static_cast<std::int32_t>(c[k]);
  for (std::int64_t p = 0; p < nnz; ++p) {
    const std::int64_t e = order[p];
    const std::int64_t q = c[src[e]]++;
    perm[q] = static_cast<std::int32_t>(e);
    out[n + 1 + q] = dst[e];
    out[n + 1 + nnz + q] = src[e];
  }
}

std::int64_t gcn_loops_host(const std::int32_t* src, const std::int32_t* dst, const float* w, std::int64_t nnz,
                            std::int64_t n, std::int32_t* src_out, float fill, std::int32_t* dst_out, float* w_out) {
  std::int64_t kept = 0;
  for (std::int64_t e = 0; e < nnz; ++e)
    if (src[e] != dst[e]) {
      src_out[kept] = src[e];
      dst_out[kept] = dst[e];
      w_out[kept] = w[e];
      ++kept;
    }
  for (std::int64_t j = 0; j < n; ++j) {
    src_out[kept + j] = static_cast<std::int32_t>(j);
    dst_out[kept + j] = static_cast<std::int32_t>(j);
    w_out[kept + j] = fill;
  }
  // Runs after the fill, which would otherwise overwrite these weights. It rereads src, dst and w,
  // so the outputs must not overlap them.
  for (std::int64_t e = 0; e < nnz; ++e)
    if (src[e] == dst[e]) w_out[kept + src[e]] = w[e];
  return kept;
}

std::vector<float> gcn_norm_host(const std::vector<float>& w, const std::vector<std::int32_t>& csr, std::int64_t n,
                                 std::int64_t nnz) {
  const std::int32_t* rowptr = csr.data();
  const std::int32_t* col = csr.data() + n + 1;
  const std::int32_t* row = csr.data() + n + 1 + nnz;
  std::vector<float> dinv(static_cast<std::size_t>(n), 0.0f);
  ops_host::run_items(n, [&](std::int64_t r) {
    float s = 0.0f;
    for (std::int64_t e = rowptr[r]; e < rowptr[r + 1]; ++e) s = flush(s + flush(w[e]));
    // The test is also false for a NaN sum, which therefore gives 0.
    dinv[r] = s > 0.0f ? flush(1.0f / checks::numerics::portable_sqrtf(s)) : 0.0f;
  });
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(nnz, 1)), 0.0f);
  // Reads dinv at arbitrary columns, so every degree must be finished first. Weight 1 between two
  // nodes of degree 4 becomes 0.5 · 0.5 = 0.25.
  ops_host::run_items(nnz, [&](std::int64_t e) {
    out[e] = flush(flush(flush(w[e]) * flush(dinv[col[e]])) * flush(dinv[row[e]]));
  });
  out.resize(static_cast<std::size_t>(nnz));
  return out;
}

}  // namespace deruzo::x_cnn::host::graph_host
