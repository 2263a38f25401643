#pragma once
// The host executor of the sequence models: owns the float32 buffers of one call, copies
// caller data in and out, launches numbered kernels over workers and runs the executor GEMM.
#include <cstdint>
#include <vector>

#include "core/parallel.hpp"
#include "sequence/catalogue.hpp"
#include "sequence/ops.hpp"

namespace deruzo::sequence::exec {

using ops::Args;

// Worker count of a DERUZO_CPU_THREADS text (null when unset): an integer ≥ 1 as is, anything
// else the physical core count; clamped to [1, 1024]. 1 inside a one-worker scope.
std::int64_t executor_threads(const char* text);

// How a launch of n items of weight w splits over at most `threads` workers: workers =
// min(floor(n·w / 32768), threads, n) (the product saturating), chunk = ceil(n / workers).
// workers < 2 means the serial path (workers 0 when n ≤ 0).
struct LaunchPlan {
  std::int64_t workers;
  std::int64_t chunk;
};
LaunchPlan launch_plan(std::int64_t n, std::int64_t w, std::int64_t threads);

// Runs range(lo, hi) over the ranges of `plan`: [0, n) at once on the calling thread, or
// the contiguous ranges [c·chunk, min((c+1)·chunk, n)) over the parallel-for (every range
// under the caller's MXCSR; a range past n is skipped).
template <class Range>
void run_ranges(const LaunchPlan& plan, std::int64_t n, Range&& range) {
  if (n <= 0) return;
  if (plan.workers < 2) {
    range(std::int64_t{0}, n);
    return;
  }
  const std::int64_t chunk = plan.chunk;
  core::host_parallelize(
      [&](std::int64_t c) {
        const std::int64_t lo = c * chunk;
        const std::int64_t hi = lo + chunk < n ? lo + chunk : n;
        if (lo < hi) range(lo, hi);
      },
      plan.workers);
}

// Runs item(i) for i in [0, n) by `plan`: in order on the calling thread, or in contiguous
// ranges over the parallel-for (every range under the caller's MXCSR, a range past n empty).
template <class Item>
void run_items(const LaunchPlan& plan, std::int64_t n, Item&& item) {
  run_ranges(plan, n, [&item](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) item(i);
  });
}

// C (p2) = A·B (+ C) for the record of HostExec::_gemm, on at most `tasks` tasks: one
// flushed FMA chain per element over k in order.
void gemm_chain(const Args& args, std::int64_t tasks);

// The partial phase of OP64 launched over all S·M·N items (i11 = 0) as S products of the
// packed engine, each chunk's chain from +0; false (nothing done) for any other launch.
bool splitk_partials(const Args& args, std::int64_t items, std::int64_t tasks);

// The column sum of OP3 over `items` columns (i0 rows at row stride i2) as a one-row
// product with a row of ones, where the matrix is large enough to pay; false (nothing
// done) otherwise.
bool colsum_rows(const Args& args, std::int64_t items, std::int64_t tasks);

// Owns every buffer it hands out until destruction (also on refusals: plain RAII).
class HostExec {
 public:
  // Reads DERUZO_CPU_THREADS once.
  HostExec();
  explicit HostExec(std::int64_t threads);  // threads clamped to [1, 1024]
  ~HostExec();
  HostExec(const HostExec&) = delete;
  HostExec& operator=(const HostExec&) = delete;

  std::int64_t threads() const { return threads_; }
  std::int64_t scratch_cap() const { return scratch_cap_; }
  const float* scratch() const { return scratch_; }

  // A new zero-filled buffer of max(n, 1) floats, valid until destruction. A byte count past
  // the address space ends the process with the allocation-failure ABORT line.
  float* alloc(std::int64_t n);
  // Raw copies of n floats (nothing for n ≤ 0; download also nothing when dst == src),
  // spread over parallel tasks when large. Unchecked: the caller guarantees both ranges.
  void upload(float* dst, const float* src, std::int64_t n);
  void download(float* dst, const float* src, std::int64_t n);

  // Runs the unit of kernel OP (Kernel<OP>) for items 0..n-1 (serial below the weight
  // rule's threshold).
  template <int OP>
  void launch(Args args, std::int64_t n) {
    static_assert(catalogue::op_in_use(OP), "unknown kernel number");
    constexpr catalogue::Weight weight = catalogue::kKernels[catalogue::kernel_index(OP)].weight;
    constexpr catalogue::Unit unit = catalogue::kKernels[catalogue::kernel_index(OP)].unit;
    if (n <= 0) return;
    if constexpr (OP == kernel::gemm_splitk) {
      if (splitk_partials(args, n, threads_)) return;
    }
    if constexpr (OP == kernel::colsum || OP == kernel::colsum_scaled) {
      if (colsum_rows(args, n, threads_)) {
        if constexpr (OP == kernel::colsum_scaled) {
          const auto s = ops::slots_of<catalogue::ColsumScaledSlots>(args);
          float* out = s.p.out;
          const float d = flush(s.f.divisor);
          for (std::int64_t i = 0; i < n; ++i) out[i] = flush(flush(out[i]) / d);
        }
        return;
      }
    }
    const std::int64_t w = (n == 1 || threads_ < 2) ? 1 : weight(args);
    const LaunchPlan plan = (n == 1 || threads_ < 2) ? LaunchPlan{1, n} : launch_plan(n, w, threads_);
    // Each range reads its own copy of the record: stores through its float pointers then
    // cannot alias it, so the compiler keeps the fields in registers and vectorises the items.
    run_ranges(plan, n, [&args](std::int64_t lo, std::int64_t hi) {
      const Args own = args;
      unit(lo, hi, own);
    });
  }

  // C (p2, M = i0 rows at stride i8, N = i1) = A·B (+ C when i7): A element (r, k) at
  // p0[r·i3 + k·i4], B element (k, c) at p1[k·i5 + c·i6]; one flushed FMA chain per element
  // in k order. B with a column stride other than 1 is packed into the scratch (which grows).
  void _gemm(Args args);

 private:
  // A buffer of max(n, 1) floats, as read from the allocator, owned until destruction.
  float* keep(std::int64_t n);
  void grow_scratch(std::int64_t n);

  std::vector<float*> buffers_;
  std::int64_t threads_;
  float* scratch_ = nullptr;
  std::int64_t scratch_cap_ = 0;
};

}  // namespace deruzo::sequence::exec
