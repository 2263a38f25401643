#pragma once
// The host stand-in for a compute device on which the Mamba gradient code runs: float32
// buffers with views and copies, grid launches of cell kernels over the worker pool, and
// whole matrix products with the reference GEMM's bits.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/parallel.hpp"

namespace deruzo::mamba::host::device_shim {

// A float32 buffer. An owning buffer holds max(length, 1) elements, uninitialised (zero
// fills are the caller's step), and frees them when destroyed; a view made by
// create_sub_buffer points into its parent's storage, never frees, and must not outlive
// the parent. Move-only: exactly one record frees an owning buffer.
class DeviceBuffer {
 public:
  // Allocation failure is fatal (the binding layer aborts on bad_alloc).
  explicit DeviceBuffer(std::int64_t n);
  DeviceBuffer(DeviceBuffer&&) noexcept = default;
  DeviceBuffer& operator=(DeviceBuffer&&) noexcept = default;
  DeviceBuffer(const DeviceBuffer&) = delete;
  DeviceBuffer& operator=(const DeviceBuffer&) = delete;

  float* data() const { return data_; }
  std::int64_t length() const { return length_; }
  bool owned() const { return static_cast<bool>(storage_); }

  // Sets every one of the `length` elements to `value` (split over the workers when large).
  void fill(float value);

 private:
  friend DeviceBuffer create_sub_buffer(const DeviceBuffer& buffer, std::int64_t offset, std::int64_t size);
  DeviceBuffer(float* data, std::int64_t length) : data_(data), length_(length) {}

  struct FreeStorage {
    void operator()(float* p) const;
  };
  std::unique_ptr<float[], FreeStorage> storage_;
  float* data_ = nullptr;
  std::int64_t length_ = 0;
};

// A view of elements [offset, offset + size). Refuses offset < 0, size < 0 or an end past
// the parent's length: "mamba host: sub-buffer [<offset>, <offset + size>) outside a buffer
// of <length>". A size-0 view at offset == length is allowed.
DeviceBuffer create_sub_buffer(const DeviceBuffer& buffer, std::int64_t offset, std::int64_t size);

// Copy of the first n elements (empty for n <= 0). Refuses n > length: "mamba host: a GEMM
// operand of <n> values from a buffer of <length>" (its one caller reads GEMM operands).
std::vector<float> _read(const DeviceBuffer& buffer, std::int64_t n);

// The device context: no state; the operations that a device queue would run, done at once.
struct DeviceContext {
  // All of src's elements to the start of dst, bytes unchanged; the rest of dst is kept.
  // Refuses a dst shorter than src ("mamba host: copy into a shorter buffer") before
  // copying; an empty src or dst == src copies nothing.
  void enqueue_copy(const DeviceBuffer& dst, const DeviceBuffer& src) const;
  // dst.length() float32 values from caller memory at src into dst, bytes unchanged.
  void enqueue_copy(const DeviceBuffer& dst, const float* src) const;
  // All of src's values to caller memory at dst, bytes unchanged.
  void enqueue_copy(float* dst, const DeviceBuffer& src) const;
};

// Task t of a launch of n cells split into `tasks` contiguous ranges of ceil(n / tasks):
// cell(gid) for its gids in ascending order; nothing for an empty range.
template <class Cell>
void _range(const Cell& cell, std::int64_t t, std::int64_t n, std::int64_t tasks) {
  const auto [b, e] = core::task_range(t, n, tasks);
  for (std::int64_t gid = b; gid < e; ++gid) cell(gid);
}

// Runs cell(gid) for every gid in [0, n): nothing for n < 1; cell 0 inline for n = 1;
// otherwise T = min(workers, n, 1024) tasks (workers = DERUZO_CPU_THREADS or the physical
// core count), one inline ascending loop when T is 1, else T tasks of the parallel-for,
// each under the caller's floating-point mode. Cells write disjoint outputs; the result
// does not depend on the worker count.
template <class Cell>
void host_launch(const Cell& cell, std::int64_t n) {
  if (n < 1) return;
  if (n == 1) {
    cell(std::int64_t{0});
    return;
  }
  const std::int64_t tasks = core::host_task_count(n, 1024);
  if (tasks <= 1) {
    for (std::int64_t gid = 0; gid < n; ++gid) cell(gid);
    return;
  }
  core::host_parallelize([&](std::int64_t t) { _range(cell, t, n, tasks); }, tasks);
}

// The launch grid of `cells` work items in blocks of `block`: block·max(1, ceil(cells / block)).
inline std::int64_t grid_of(std::int64_t cells, std::int64_t block = 128) {
  const std::int64_t blocks = cells <= 0 ? 1 : cells / block + (cells % block != 0 ? 1 : 0);
  return block * blocks;
}

// C[0, m·n) = op(A)·op(B) with the bits of gemm_host_rows (op 0: A m×k, B k×n; 1: B stored
// n×k; 2: A stored k×m), the rest of C kept. Refuses, in order and before C is written:
// A shorter than m·k or B shorter than k·n ("mamba host: a GEMM operand of <count> values
// from a buffer of <length>"), C shorter than m·n ("mamba host: a GEMM output buffer
// shorter than m * n"). Operands are used in place unless C overlaps one of them.
void identical_gemm_into(const DeviceContext& ctx, const DeviceBuffer& C, const DeviceBuffer& A,
                         const DeviceBuffer& B, std::int64_t m, std::int64_t n, std::int64_t k, std::int64_t op);

}  // namespace deruzo::mamba::host::device_shim
