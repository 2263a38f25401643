#include "x_neighbors/host_ops.hpp"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "sequence/exec.hpp"
#include "x_decomp/cells.hpp"
#include "x_decomp/host_simd.hpp"
#include "x_neighbors/items.hpp"
#include "x_neighbors/iter_host.hpp"

namespace deruzo::x_neighbors::host_ops {

namespace {

// Query rows per squared-distance pass of the k-NN search: enough to reuse each packed
// reference block, few enough that the pass's distances stay near 4 MiB.
std::int64_t knn_pass_rows(std::int64_t m) {
  const std::int64_t r = (std::int64_t{1} << 20) / std::max<std::int64_t>(m, 1);
  return std::clamp<std::int64_t>(r / 4 * 4, 4, 64);
}

// Rows [b, e) of the k-NN search: distances of a pass of rows into `buf`, then each row's
// selection; the bits of items::knn_sq_item.
void knn_sq_rows(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m,
                 std::int64_t d, std::int64_t k, bool exclude, std::int64_t b, std::int64_t e,
                 std::vector<float>& buf) {
  const std::int64_t pass = knn_pass_rows(m);
  if (m > 0) buf.resize(static_cast<std::size_t>(pass * m));
  for (std::int64_t r = b; r < e; r += pass) {
    const std::int64_t rows = std::min(pass, e - r);
    if (m > 0) x_decomp::host_simd::sqdist_tiles(0, (rows + 3) / 4, Q + r * d, packed, buf.data(), rows, m, d);
    for (std::int64_t i = 0; i < rows; ++i)
      x_decomp::cells::knn_select_slots(buf.data() + i * m, dist + (r + i) * k, idx + (r + i) * k, m, k,
                                        exclude ? r + i : -1);
  }
}

}  // namespace

bool _xn_host_serial() {
  const char* v = std::getenv("DERUZO_XN_HOST_SERIAL");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

std::int64_t _items_tasks(std::int64_t count) {
  if (count <= 1) return 1;
  const std::int64_t tasks = core::host_task_count(count);
  return tasks < 2 || _xn_host_serial() ? 1 : tasks;
}

void op_sqdist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d,
               bool plain) {
  if (n < 1 || m < 1) return;
  if (plain) {
    for (std::int64_t t = 0; t < n * m; ++t) {
      const std::int64_t i = t / m, j = t - i * m;
      out[t] = items::sqdist_cell(X + i * d, Y + j * d, d);
    }
    return;
  }
  const std::vector<float> packed = x_decomp::host_simd::sqdist_prepare(Y, m, d);
  _items(n * m, [&](std::int64_t b, std::int64_t e) {
    iter_host::grid_range(
        b, e, m, [&](std::int64_t i, std::int64_t j) { out[i * m + j] = items::sqdist_cell(X + i * d, Y + j * d, d); },
        [&](std::int64_t r0, std::int64_t r1) {
          for (std::int64_t r = r0; r < r1; r += 64) {
            const std::int64_t rows = std::min<std::int64_t>(64, r1 - r);
            x_decomp::host_simd::sqdist_tiles(0, (rows + 3) / 4, X + r * d, packed.data(), out + r * m, rows, m, d);
          }
        });
  });
}

void op_nan_sqdist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d) {
  if (m < 1) return;
  _items(n * m, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) items::nan_sqdist_item(t, X, Y, out, m, d);
  });
}

void op_l1dist(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d) {
  if (m < 1) return;
  _items(n * m, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) items::l1dist_item(t, X, Y, out, m, d);
  });
}

void op_matmul(const float* A, const float* B, float* C, std::int64_t n, std::int64_t k, std::int64_t m,
               bool plain) {
  if (n < 1 || m < 1) return;
  if (plain) {
    iter_host::_matmul_cells(A, B, C, k, m, 0, n * m);
    return;
  }
  const sequence::ops::GemmSlots g{
      .p = {.a = const_cast<float*>(A), .b = const_cast<float*>(B), .c = C, .partials = nullptr},
      .i = {.m = n, .n = m, .k = k, .a_row = k, .a_depth = 1, .b_depth = m, .b_col = 1, .accumulate = 0, .c_ld = m,
            .chunks = 0, .chunk_depth = 0, .phase = 0}};
  sequence::exec::gemm_chain(sequence::ops::record_of(g), _items_tasks(n * m));
}

void op_absdiff_sum(const float* a, const float* b, float* out, std::int64_t N) {
  items::absdiff_sum_item(0, a, b, out, N);
}

void op_kernel(const float* X, const float* Y, float* out, std::int64_t n, std::int64_t m, std::int64_t d,
               std::int64_t kind, float gamma, float coef0, std::int64_t degree, bool plain) {
  if (n < 1 || m < 1) return;
  const iter_host::KernelRows plan = iter_host::kernel_rows_plan(Y, m, d, kind, degree, gamma, coef0, plain);
  _items(n * m, [&](std::int64_t b, std::int64_t e) { iter_host::kernel_cells(plan, X, out, b, e); });
}

void op_unary(const float* in, float* out, std::int64_t n, std::int64_t code, float a, float b) {
  _items(n, [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) items::unary_item(i, in, out, code, a, b);
  });
}

void op_knn_select(const float* D, float* dist, std::int32_t* idx, std::int64_t n, std::int64_t m,
                   std::int64_t k, bool exclude) {
  if (k < 1) return;
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) items::knn_select_item(i, D, dist, idx, m, k, exclude);
  });
}

void op_knn_sq(const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t n, std::int64_t m,
               std::int64_t d, std::int64_t k, bool exclude, bool plain) {
  if (k < 1 || n < 1) return;
  if (plain) {
    for (std::int64_t i = 0; i < n; ++i) items::knn_sq_item(i, Q, R, dist, idx, m, d, k, exclude);
    return;
  }
  const std::vector<float> packed = x_decomp::host_simd::sqdist_prepare(R, m, d);
  _items(n, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> buf;
    knn_sq_rows(Q, packed.data(), dist, idx, m, d, k, exclude, b, e, buf);
  });
}

void op_knn_sq_tiled(const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t n,
                     std::int64_t m, std::int64_t d, std::int64_t k, bool exclude, bool plain) {
  if (k < 1 || n < 1) return;
  if (plain) {
    op_knn_sq(Q, R, dist, idx, n, m, d, k, exclude, true);
    return;
  }
  const std::vector<float> packed = x_decomp::host_simd::sqdist_prepare(R, m, d);
  std::vector<float> buf;
  knn_sq_rows(Q, packed.data(), dist, idx, m, d, k, exclude, 0, n, buf);
}

void op_knn_graph(const std::int32_t* idx, float* conn, std::int64_t n, std::int64_t m, std::int64_t k) {
  if (m < 1) return;  // no cell to write, and no index can be listed
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) {
      float* row = conn + i * m;
      std::fill(row, row + m, 0.0f);
      for (std::int64_t s = 0; s < k; ++s) {
        const std::int32_t j = idx[i * k + s];
        if (j >= 0) row[j] = 1.0f;
      }
    }
  });
}

void op_lof_lrd(const float* dist, const std::int32_t* idx, const float* ref_dist, float* lrd, std::int64_t k,
                std::int64_t n) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) items::lof_lrd_item(i, dist, idx, ref_dist, lrd, k);
  });
}

void op_lof_score(const std::int32_t* idx, const float* ref_lrd, const float* lrd, float* score, std::int64_t k,
                  std::int64_t n) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) items::lof_score_item(i, idx, ref_lrd, lrd, score, k);
  });
}

void op_knn_impute(const float* X, const float* F, float* out, std::int64_t n, std::int64_t m, std::int64_t d,
                   std::int64_t k, std::int64_t weights) {
  _items(n * d, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> slot_d(static_cast<std::size_t>(std::max<std::int64_t>(k, 1)));
    std::vector<std::int64_t> slot_i(slot_d.size());
    for (std::int64_t t = b; t < e; ++t)
      items::knn_impute_item(t, X, F, slot_d.data(), slot_i.data(), out, m, d, k, weights);
  });
}

void op_knn_impute_cells(const std::int32_t* cells, const float* X, const float* F, float* out, std::int64_t,
                         std::int64_t m, std::int64_t d, std::int64_t k, std::int64_t weights, std::int64_t count) {
  _items(count, [&](std::int64_t b, std::int64_t e) {
    std::vector<float> slot_d(static_cast<std::size_t>(std::max<std::int64_t>(k, 1)));
    std::vector<std::int64_t> slot_i(slot_d.size());
    for (std::int64_t q = b; q < e; ++q)
      items::knn_impute_item(cells[q], X, F, slot_d.data(), slot_i.data(), out, m, d, k, weights);
  });
}

}  // namespace deruzo::x_neighbors::host_ops
