#pragma once
// The row-cell driver of the blocked kernel products and its three row-cell steps: kernel
// rows, a row block of a matrix product, a scaled copy of a row block. The kernel product
// K(X, Y)·V runs on them block by block without ever holding the whole kernel matrix.
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"
#include "x_neighbors/in_order.hpp"

namespace deruzo::x_neighbors::iter_host {

// Runs range(begin, end) over [0, count) in the chunks of core::parallel_ranges (the
// requested worker count, at most 1024 tasks); count 1 and one worker run inline. Unlike
// host_ops::_items it ignores DERUZO_XN_HOST_SERIAL.
template <class Range>
void _cells(std::int64_t count, Range&& range) {
  if (count < 1) return;
  core::parallel_split(count, count == 1 ? 1 : core::host_task_count(count), range);
}

// The task count _cells would use for `count` cells.
std::int64_t _cells_tasks(std::int64_t count);

// A kernel against the rows of Y (m × d): kind, degree, gamma, coef0 (items::kernel_value),
// plus what every block shares (Y flushed and packed for the squared-distance tiles). plain:
// every cell on its own, reading Y as the cell runs (no packed copy, no tiles): the form
// for a call whose caller buffers share memory.
struct KernelRows {
  const float* y = nullptr;
  std::int64_t m = 0, d = 0, kind = 0, degree = 0;
  float gamma = 0.0f, coef0 = 0.0f;
  bool plain = false;
  std::vector<float> packed;
};
KernelRows kernel_rows_plan(const float* Y, std::int64_t m, std::int64_t d, std::int64_t kind, std::int64_t degree,
                            float gamma, float coef0, bool plain = false);

// Cells [begin, end) of the kernel block out (· × m) of the rows x (· × d) against the plan's
// Y: cell t is kernel(x[t div m], Y[t mod m]), the bits of items::kernel_value. Whole rows
// run as vectorised tiles (squared distances, or the GEMM engine's dot chains), partial rows
// and every cell of a plain plan cell by cell, in order. Serial; the range body of
// op_kernel and _kernel_rows.
void kernel_cells(const KernelRows& plan, const float* x, float* out, std::int64_t begin, std::int64_t end);

// out (rows × m) = the kernel of the rows x (rows × d) against the plan's Y, on _cells.
void _kernel_rows(const KernelRows& plan, const float* x, float* out, std::int64_t rows);
// out (rows × cols) = a (rows × inner) · b (inner × cols): per cell the flushed fused chain
// over inner in order from +0 (+0 for inner = 0), on the GEMM engine with _cells' task count;
// plain: cell by cell in order on the calling thread, each cell reading a and b as it runs.
void _matmul_rows(const float* a, const float* b, float* out, std::int64_t rows, std::int64_t inner,
                  std::int64_t cols, bool plain = false);
// Cells [begin, end) of that product one after another (the plain form's body).
void _matmul_cells(const float* a, const float* b, float* out, std::int64_t inner, std::int64_t cols,
                   std::int64_t begin, std::int64_t end);
// out[t] = flush(fma(flush(in[t]), scale, +0)) for t < rows·cols (a -0 product stored as +0),
// on _cells.
void _scaled_rbf_rows(const float* in, float* out, std::int64_t rows, std::int64_t cols, float scale);

// Rows per block of a blocked kernel product with m columns: max(1, min(n, 2^24 div m)), 1
// when m passes 2^24.
std::int64_t kernel_block_rows(std::int64_t n, std::int64_t m);

// out (n × c) = K(X, Y) · V for X (n × d), Y (m × d), V (m × c), block of rows by block of
// rows (_kernel_rows then _matmul_rows): the bits of op_kernel followed by op_matmul.
// Form::plain: both steps in their plain forms. Form::in_order: a block's kernel rows store
// only into scratch, so they run fast (Y packed again after a block stored over it); its
// product runs cell by cell only when the block's output reaches V.
void op_kernel_matmul(const float* X, const float* Y, const float* V, float* out, std::int64_t n, std::int64_t m,
                      std::int64_t d, std::int64_t c, std::int64_t kind, std::int64_t degree, float gamma,
                      float coef0, Form form = Form::fast);

// Calls cell(i, j) for the cells of [begin, end) of a grid with `cols` columns that lie in
// partial rows, and rows(r0, r1) once for the whole rows in between, all in cell order.
template <class Cell, class Rows>
void grid_range(std::int64_t begin, std::int64_t end, std::int64_t cols, Cell&& cell, Rows&& rows) {
  if (begin >= end || cols < 1) return;
  std::int64_t r0 = begin / cols;
  if (begin != r0 * cols) {
    const std::int64_t stop = end - r0 * cols < cols ? end : (r0 + 1) * cols;
    for (std::int64_t t = begin; t < stop; ++t) cell(r0, t - r0 * cols);
    begin = stop;
    ++r0;
    if (begin >= end) return;
  }
  const std::int64_t r1 = end / cols;
  if (r1 > r0) rows(r0, r1);
  for (std::int64_t t = r1 > r0 ? r1 * cols : begin; t < end; ++t) cell(r1, t - r1 * cols);
}

}  // namespace deruzo::x_neighbors::iter_host
