#pragma once
// Products whose weight matrix is read from caller memory once: each range of W rows is
// copied, as the flushed column panels the engine's tile kernel reads, into storage the
// running thread keeps (core::KeptFloats), the copy is scanned for its first NaN or
// infinity, and the range is multiplied from it while it is still in cache. A step that
// would copy a large weight whole and then read the copy again reads it once. A single-row
// product multiplies each range where it lies instead, with no copy stored; a range whose
// results come out non-finite is then read again, into the copy, and its products and its
// scan both come from that second reading.
#include <cstdint>
#include <functional>
#include <span>

namespace deruzo::gemm::host {

// C = A·Wᵀ: A is m × k (the call's own list), W is n × k row-major (caller memory), C is
// m × n row-major. m, n, k >= 1. With `plus` set, also sum[i] = flush(flush(plus[i]) + C[i])
// for each of the m × n elements (a layer's residual), formed where C is, piece by piece.
// With `a_flushed`, every value of A is already a flush() result, as the products read it:
// A is read where it lies, with no flushed copy made first. With `form_a` set, A is not
// read: each thread that runs a piece of the product forms its own A first, once a call, by
// form_a(form_arg, room) storing the m × k flushed values at room, so a stage whose result
// every piece reads runs on each of their cores instead of alone before the launch.
struct ScannedProduct {
  const float* A;
  const float* W;
  float* C;
  std::int64_t m, n, k;
  const float* plus = nullptr;
  float* sum = nullptr;
  bool a_flushed = false;
  void (*form_a)(const void* arg, float* room) = nullptr;
  const void* form_arg = nullptr;
};

// n values from caller memory into the call's own list, scanned the same way; with dst
// null the values are only scanned. n >= 0. With rows > 1, rows runs of n values, run r at
// src + r · stride (stride >= n), into dst + r · n: the rows of a wider buffer, listed as
// one block rather than a block a row.
struct ScannedBlock {
  const float* src;
  float* dst;
  std::int64_t n;
  std::int64_t rows = 1;
  std::int64_t stride = 0;
};

// Runs every product and every block copy in one set of tasks (host_task_count of the
// pieces, and at most one per 16384 values read, each task claiming pieces until none is
// left) and returns when all are done.
// Every C element has exactly the bits of gemm_host_rows_into(A, W, C, 1, m, n, k, false,
// -1), whatever the worker count. first[i] receives the flat index of the first value of
// product i's W (then, after the products, of block i's source, counted from src) whose
// exponent bits are all ones, or -1; `first` holds products.size() + blocks.size()
// entries. Never refuses: a W with such values still gives the products of its copy.
//
// With hooks, each task of the run runs (*hooks.head)(t, tasks) before it takes a piece and,
// once every piece is done, (*hooks.tail)(t, tasks) (core::host_parts_around; one task:
// head, every piece, tail): a step's stage before the product (the head waiting on its
// parts, core::StageParts) and after it (the tail) in the product's launch. A product's A
// that a head forms is read flushed in place or formed (a_flushed, form_a): any other is
// packed before the launch. The run takes at least min_tasks tasks (a head's stage may
// want more than the product's values give), some then with no piece of their own.
struct ScannedHooks {
  const std::function<void(std::int64_t, std::int64_t)>* head = nullptr;
  const std::function<void(std::int64_t, std::int64_t)>* tail = nullptr;
  std::int64_t min_tasks = 0;
};
void scanned_weights_run(std::span<const ScannedProduct> products, std::span<const ScannedBlock> blocks,
                     std::span<std::int64_t> first, ScannedHooks hooks = {});

// The task count scanned_weights_run takes for these jobs (what a head's stage is cut for).
std::int64_t scanned_weights_tasks(std::span<const ScannedProduct> products, std::span<const ScannedBlock> blocks);

}  // namespace deruzo::gemm::host
