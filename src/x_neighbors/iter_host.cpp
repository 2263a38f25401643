/*
 * Fills blocks of kernel values between the rows of two matrices and multiplies such blocks by a
 * third matrix. A plan is built once for Y, then kernel_cells evaluates a run of cells from it,
 * choosing between vector tiles and single cells, and _kernel_rows spreads those runs over tasks.
 * op_kernel_matmul ties the steps together: for each block of rows it fills one scratch buffer,
 * then multiplies it into out. The plan borrows Y by pointer, so Y must outlive it, and the packed
 * copy goes stale when Y is written.
 */
#include "x_neighbors/iter_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <cmath>

#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "x_decomp/host_simd.hpp"
#include "x_neighbors/items.hpp"

namespace deruzo::x_neighbors::iter_host {

namespace {

constexpr std::int64_t kTileRows = 64;  // rows of one squared-distance pass (16 row tiles)

// v = flush(expf(flush(v · -gamma))) in place: items::kernel_exp, eight lanes at a time.
void exp_in_place(float* v, std::int64_t count, float gamma) {
  const __m256 neg = _mm256_set1_ps(-gamma);
  std::int64_t t = 0;
  for (; t + 8 <= count; t += 8) {
    const __m256 s = flush8(_mm256_mul_ps(_mm256_loadu_ps(v + t), neg));
    _mm256_storeu_ps(v + t, flush8(checks::numerics::portable_expf8(s)));
  }
  // The last count % 8 values take the scalar path: for count 20 the vector loop covers 0 to 15
  // and this one 16 to 19.
  for (; t < count; ++t) v[t] = items::kernel_exp(v[t], gamma);
}

// Dot chains of rows x (rows × d) against every row of Y, in order from +0, flushed per step.
void dot_rows(const KernelRows& p, const float* x, float* out, std::int64_t rows) {
  gemm::host::EngineOptions opt;
  // A single task, since this runs inside a range body that is already one share of a parallel
  // split.
  opt.max_tasks = 1;
  // The two numbers after each pointer are its row and column steps. Y has them swapped, so it is
  // read as its transpose without a copy, and out[r, j] is the dot of row r of x with row j of Y.
  gemm::host::engine_gemm({0, gemm::host::ChainFold::InOrder, false}, rows, p.m, p.d, {x, p.d, 1}, {p.y, 1, p.d},
                          {out, p.m, 1}, opt);
}

void whole_rows(const KernelRows& p, const float* x, float* out, std::int64_t r0, std::int64_t r1) {
  const std::int64_t m = p.m, d = p.d;
  switch (p.kind) {
    case 2:
      for (std::int64_t r = r0; r < r1; r += kTileRows) {
        const std::int64_t rows = std::min(kTileRows, r1 - r);
        // Reads p.packed, which is filled for kind 2 only when the plan is not plain; kernel_cells
        // handles plain plans before they get here. The tile count rounds up, so a last pass of 10
        // rows takes 3 tiles of 4.
        x_decomp::host_simd::sqdist_tiles(0, (rows + 3) / 4, x + r * d, p.packed.data(), out + r * m, rows, m, d);
        exp_in_place(out + r * m, rows * m, p.gamma);
      }
      return;
    case 0:
    case 1:
    case 3:
      for (std::int64_t r = r0; r < r1; r += kTileRows) {
        const std::int64_t rows = std::min(kTileRows, r1 - r);
        float* o = out + r * m;
        dot_rows(p, x + r * d, o, rows);
        // For kind 0 the dot is already the kernel value; kinds 1 and 3 still have to map it.
        if (p.kind != 0)
          for (std::int64_t t = 0; t < rows * m; ++t) o[t] = items::kernel_from_dot(o[t], p.kind, p.gamma, p.coef0, p.degree);
      }
      return;
    default:
      for (std::int64_t r = r0; r < r1; ++r)
        for (std::int64_t j = 0; j < m; ++j)
          out[r * m + j] = items::kernel_value(x + r * d, p.y + j * d, d, p.kind, p.gamma, p.coef0, p.degree);
  }
}

}  // namespace

std::int64_t _cells_tasks(std::int64_t count) { return count <= 1 ? 1 : core::host_task_count(count); }

KernelRows kernel_rows_plan(const float* Y, std::int64_t m, std::int64_t d, std::int64_t kind, std::int64_t degree,
                            float gamma, float coef0, bool plain) {
  KernelRows p;
  p.y = Y;
  p.m = m;
  p.d = d;
  p.kind = kind;
  p.degree = degree;
  p.gamma = gamma;
  p.coef0 = coef0;
  p.plain = plain;
  // A snapshot of Y: later writes to Y do not reach it, so the plan must be rebuilt after them.
  if (kind == 2 && m > 0 && !plain) p.packed = x_decomp::host_simd::sqdist_prepare(Y, m, d);
  return p;
}

void kernel_cells(const KernelRows& p, const float* x, float* out, std::int64_t begin, std::int64_t end) {
  const auto cell = [&](std::int64_t i, std::int64_t j) {
    out[i * p.m + j] = items::kernel_value(x + i * p.d, p.y + j * p.d, p.d, p.kind, p.gamma, p.coef0, p.degree);
  };
  if (p.plain) {
    // Keeps the division and remainder by p.m below from running with zero.
    if (p.m < 1) return;
    for (std::int64_t t = begin; t < end; ++t) cell(t / p.m, t % p.m);
    return;
  }
  // With m = 5, the range 3 to 17 gives cells 3 and 4 singly, rows 1 and 2 whole, then cells 15
  // and 16 singly.
  grid_range(begin, end, p.m, cell, [&](std::int64_t r0, std::int64_t r1) { whole_rows(p, x, out, r0, r1); });
}

void _kernel_rows(const KernelRows& plan, const float* x, float* out, std::int64_t rows) {
  _cells(rows * plan.m, [&](std::int64_t b, std::int64_t e) { kernel_cells(plan, x, out, b, e); });
}

void _matmul_cells(const float* a, const float* b, float* out, std::int64_t inner, std::int64_t cols,
                   std::int64_t begin, std::int64_t end) {
  for (std::int64_t t = begin; t < end; ++t) {
    const std::int64_t i = t / cols, j = t - i * cols;
    float acc = 0.0f;
    for (std::int64_t p = 0; p < inner; ++p)
      acc = flush(std::fma(flush(a[i * inner + p]), flush(b[p * cols + j]), acc));
    out[t] = acc;
  }
}

void _matmul_rows(const float* a, const float* b, float* out, std::int64_t rows, std::int64_t inner,
                  std::int64_t cols, bool plain) {
  if (rows < 1 || cols < 1) return;
  if (plain) {
    _matmul_cells(a, b, out, inner, cols, 0, rows * cols);
    return;
  }
  gemm::host::EngineOptions opt;
  opt.max_tasks = _cells_tasks(rows * cols);
  // A negative inner counts as 0, matching _matmul_cells, whose loop then does not run and leaves
  // +0.
  gemm::host::engine_gemm({0, gemm::host::ChainFold::InOrder, false}, rows, cols, inner < 0 ? 0 : inner,
                          {a, inner, 1}, {b, cols, 1}, {out, cols, 1}, opt);
}

void _scaled_rbf_rows(const float* in, float* out, std::int64_t rows, std::int64_t cols, float scale) {
  _cells(rows * cols, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) out[t] = flush(std::fma(flush(in[t]), scale, 0.0f));
  });
}

std::int64_t kernel_block_rows(std::int64_t n, std::int64_t m) {
  constexpr std::int64_t kBlockCells = std::int64_t{1} << 24;
  const std::int64_t w = std::max<std::int64_t>(m, 1);
  if (w > kBlockCells) return 1;
  // For m = 1000 and a large n this gives 16777 rows; n = 0 still gives 1, so a loop stepping by
  // the result advances.
  return std::max<std::int64_t>(1, std::min(n, kBlockCells / w));
}

void op_kernel_matmul(const float* X, const float* Y, const float* V, float* out, std::int64_t n, std::int64_t m,
                      std::int64_t d, std::int64_t c, std::int64_t kind, std::int64_t degree, float gamma,
                      float coef0, Form form) {
  if (n < 1 || c < 1) return;
  const bool plain = form == Form::plain;
  const std::int64_t R = kernel_block_rows(n, m);
  // Reused by every block. It holds at most 2^24 floats unless a single row is longer than that.
  std::vector<float> block(static_cast<std::size_t>(std::max<std::int64_t>(R * m, 1)), 0.0f);
  const in_order::Span y_span = in_order::span(Y, 0, m * d), v_span = in_order::span(V, 0, m * c);
  KernelRows plan;
  bool fresh = false;  // the plan's packed Y matches Y's bytes
  for (std::int64_t r0 = 0; r0 < n; r0 += R) {
    const std::int64_t b = std::min(R, n - r0);
    if (!fresh) plan = kernel_rows_plan(Y, m, d, kind, degree, gamma, coef0, plain);
    fresh = true;
    _kernel_rows(plan, X + r0 * d, block.data(), b);
    const in_order::Span stored = in_order::span(out, r0 * c, b * c);
    _matmul_rows(block.data(), V, out + r0 * c, b, m, c, plain || (form == Form::in_order && stored.meets(v_span)));
    // The block just written overlaps Y, so the packed copy no longer matches and the next block
    // builds a new plan. Form::fast skips this test and keeps its first plan, which relies on out
    // being apart from Y.
    if (form != Form::fast && stored.meets(y_span)) fresh = false;
  }
}

}  // namespace deruzo::x_neighbors::iter_host
