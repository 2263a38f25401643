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
#include "x_neighbors/knn_tiles.hpp"

namespace deruzo::x_neighbors::host_ops {

namespace {

// Query rows per squared-distance pass of the k-NN search: enough to reuse each packed
// reference block, few enough that the pass's distances stay near 4 MiB.
std::int64_t knn_pass_rows(std::int64_t m) {
  const std::int64_t r = (std::int64_t{1} << 20) / std::max<std::int64_t>(m, 1);
  return std::clamp<std::int64_t>(r / 4 * 4, 4, 64);
}

// Rows [b, e) of a run of the in-order k-NN search: distances of a pass of rows into `buf`,
// then each row's selection; the bits of items::knn_sq_item. The fast form searches with the
// tiles of knn_tiles::knn_sq_rows instead; this pass form is kept for the in-order runs,
// whose outputs may share memory with each other and see each row's stores in the plain
// item's order.
void knn_sq_in_order_passes(const float* Q, const float* packed, float* dist, std::int32_t* idx, std::int64_t m,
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

// Rows per run of the in-order grid forms: their cells go to scratch first (at most 2^20
// floats), then to the output in cell order.
std::int64_t grid_run_rows(std::int64_t m) {
  return std::clamp<std::int64_t>((std::int64_t{1} << 20) / std::max<std::int64_t>(m, 1), 1, 64);
}

// The in-order form of a grid out (n × m) whose row i reads row i of `rows` (n × width) and
// the whole of `shared` (every row reads it): a row whose stores reach its own reads, or
// `shared`, runs by plain(i); the runs between by fast(b, e, scratch) into scratch, copied
// out in cell order. `fresh` is set false after a plain row stored over `shared` (a packed
// copy of it is then stale).
template <class Fast, class Plain>
void grid_in_order(const float* rows, std::int64_t width, in_order::Span shared, float* out, std::int64_t n,
                   std::int64_t m, bool& fresh, Fast&& fast, Plain&& plain) {
  using in_order::span;
  const auto reads = [&](std::int64_t i) { return span(rows, i * width, width); };
  const auto stores = [&](std::int64_t b, std::int64_t e) { return span(out, b * m, (e - b) * m); };
  const std::int64_t most = grid_run_rows(m);
  std::vector<float> scratch(static_cast<std::size_t>(most * m));
  in_order::run(
      n, most,
      [&](std::int64_t i) {
        const in_order::Span st = stores(i, i + 1);
        return st.meets(shared) || st.meets(reads(i));
      },
      [&](std::int64_t b, std::int64_t t) { return !stores(b, t).meets(reads(t)); },
      [&](std::int64_t b, std::int64_t e) {
        fast(b, e, scratch.data());
        std::memcpy(out + b * m, scratch.data(), static_cast<std::size_t>((e - b) * m) * sizeof(float));
      },
      [&](std::int64_t i) {
        plain(i);
        if (stores(i, i + 1).meets(shared)) fresh = false;
      });
}

// The in-order k-NN search: a query row whose distances or indices land on its own row or
// on R runs as knn_sq_item; runs of rows that no earlier store of the run reaches run as one
// pass of knn_sq_in_order_passes, R packed again after a plain row stored over it.
void knn_sq_in_order(const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t n, std::int64_t m,
                     std::int64_t d, std::int64_t k, bool exclude) {
  using in_order::span;
  using in_order::Span;
  const Span shared = span(R, 0, m * d);
  const auto reads = [&](std::int64_t i) { return m > 0 ? span(Q, i * d, d) : Span{}; };
  const auto meets = [&](std::int64_t b, std::int64_t e, const Span& s) {
    return span(dist, b * k, (e - b) * k).meets(s) || span(idx, b * k, (e - b) * k).meets(s);
  };
  std::vector<float> packed, buf;
  bool fresh = false;
  in_order::run(
      n, knn_pass_rows(m), [&](std::int64_t i) { return meets(i, i + 1, shared) || meets(i, i + 1, reads(i)); },
      [&](std::int64_t b, std::int64_t t) { return !meets(b, t, reads(t)); },
      [&](std::int64_t b, std::int64_t e) {
        if (!fresh && m > 0) packed = x_decomp::host_simd::sqdist_prepare(R, m, d);
        fresh = true;
        knn_sq_in_order_passes(Q, packed.data(), dist, idx, m, d, k, exclude, b, e, buf);
      },
      [&](std::int64_t i) {
        items::knn_sq_item(i, Q, R, dist, idx, m, d, k, exclude);
        if (meets(i, i + 1, shared)) fresh = false;
      });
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
               Form form) {
  if (n < 1 || m < 1) return;
  const auto plain_row = [&](std::int64_t i) {
    for (std::int64_t j = 0; j < m; ++j) out[i * m + j] = items::sqdist_cell(X + i * d, Y + j * d, d);
  };
  if (form == Form::plain) {
    for (std::int64_t i = 0; i < n; ++i) plain_row(i);
    return;
  }
  if (form == Form::in_order) {
    std::vector<float> packed;
    bool fresh = false;
    grid_in_order(
        X, d, in_order::span(Y, 0, m * d), out, n, m, fresh,
        [&](std::int64_t b, std::int64_t e, float* scratch) {
          if (!fresh) packed = x_decomp::host_simd::sqdist_prepare(Y, m, d);
          fresh = true;
          x_decomp::host_simd::sqdist_tiles(0, (e - b + 3) / 4, X + b * d, packed.data(), scratch, e - b, m, d);
        },
        plain_row);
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
               Form form) {
  if (n < 1 || m < 1) return;
  if (form == Form::plain) {
    iter_host::_matmul_cells(A, B, C, k, m, 0, n * m);
    return;
  }
  if (form == Form::in_order) {
    bool fresh = true;  // nothing is packed: the product reads B as it runs
    grid_in_order(
        A, k, in_order::span(B, 0, k * m), C, n, m, fresh,
        [&](std::int64_t b, std::int64_t e, float* scratch) {
          iter_host::_matmul_rows(A + b * k, B, scratch, e - b, k, m);
        },
        [&](std::int64_t i) { iter_host::_matmul_cells(A, B, C, k, m, i * m, (i + 1) * m); });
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
               std::int64_t kind, float gamma, float coef0, std::int64_t degree, Form form) {
  if (n < 1 || m < 1) return;
  // Kinds past the squared distance and the dot products have no fast rows: cell by cell.
  const bool tiled = kind >= 0 && kind <= 3;
  if (form == Form::in_order && tiled) {
    iter_host::KernelRows plan;
    bool fresh = false;
    grid_in_order(
        X, d, in_order::span(Y, 0, m * d), out, n, m, fresh,
        [&](std::int64_t b, std::int64_t e, float* scratch) {
          if (!fresh) plan = iter_host::kernel_rows_plan(Y, m, d, kind, degree, gamma, coef0);
          fresh = true;
          iter_host::kernel_cells(plan, X + b * d, scratch, 0, (e - b) * m);
        },
        [&](std::int64_t i) {
          for (std::int64_t j = 0; j < m; ++j)
            out[i * m + j] = items::kernel_value(X + i * d, Y + j * d, d, kind, gamma, coef0, degree);
        });
    return;
  }
  const iter_host::KernelRows plan =
      iter_host::kernel_rows_plan(Y, m, d, kind, degree, gamma, coef0, form != Form::fast);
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
               std::int64_t d, std::int64_t k, bool exclude, Form form) {
  if (k < 1 || n < 1) return;
  if (form == Form::plain) {
    for (std::int64_t i = 0; i < n; ++i) items::knn_sq_item(i, Q, R, dist, idx, m, d, k, exclude);
    return;
  }
  if (form == Form::in_order) {
    knn_sq_in_order(Q, R, dist, idx, n, m, d, k, exclude);
    return;
  }
  const std::vector<float> packed = x_decomp::host_simd::sqdist_prepare(R, m, d);
  // Each row's list is its own, whichever task runs it.
  core::parallel_claimed((n + knn_tiles::kClaimRows - 1) / knn_tiles::kClaimRows, _items_tasks(n),
                         [&](std::int64_t, std::int64_t u) {
                           const std::int64_t b = u * knn_tiles::kClaimRows;
                           knn_tiles::knn_sq_rows(Q, packed.data(), dist, idx, m, d, k, exclude, b,
                                                  std::min(n, b + knn_tiles::kClaimRows));
                         });
}

void op_knn_sq_tiled(const float* Q, const float* R, float* dist, std::int32_t* idx, std::int64_t n,
                     std::int64_t m, std::int64_t d, std::int64_t k, bool exclude, Form form) {
  if (k < 1 || n < 1) return;
  if (form != Form::fast) {
    op_knn_sq(Q, R, dist, idx, n, m, d, k, exclude, form);
    return;
  }
  const std::vector<float> packed = x_decomp::host_simd::sqdist_prepare(R, m, d);
  knn_tiles::knn_sq_rows(Q, packed.data(), dist, idx, m, d, k, exclude, 0, n);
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
