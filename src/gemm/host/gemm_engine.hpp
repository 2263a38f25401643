#pragma once
// The packed float32 GEMM engine that every reproducible product of the system runs on.
// C (m × n) = A (m × k) · B (k × n), each operand read through two strides, so transposed
// and strided operands need no copy by the caller. Every output element is computed in
// the order its policy fixes, whatever the tiling, the task split or the vector width:
//
//   - the depth positions 0 … k−1 fall into chains of `chain` consecutive positions (the
//     last may be shorter; chain <= 0 or >= k: one chain over all k);
//   - a chain starts from +0.0 (the first chain from flush(C) when accumulating) and takes,
//     for each position p in increasing order, z = flush(fma(flush(A(i, p)), flush(B(p, j)), z))
//     (fused steps), or z = flush(flush(flush(A(i, p)) · flush(B(p, j))) + z) (unfused steps:
//     the product rounded and flushed on its own, then the sum);
//   - one chain is the element; several are folded either in order (c = +0.0, then
//     c = flush(flush(c) + flush(z_q)) for q = 0, 1, …) or by the balanced pairwise tree of
//     the GEMM oracle (adjacent pairs, flush(x + y), an odd last value carried up);
//   - or every chain, one included, is taken from the output in order (c = flush(C), then
//     c = flush(c − flush(z_q)) for q = 0, 1, …), as a blocked elimination updates its
//     trailing matrix; `accumulate` plays no part there;
//   - the stored value is flushed; k <= 0 stores +0.0 (or flush(C) when accumulating or
//     subtracting).
//
// A chain longer than a cache block is computed in segments: the float32 running value is
// stored and reloaded between them, which keeps its bits. Tasks run under the caller's
// floating-point mode (rounding, FTZ, DAZ), and the bits are those of the rule computed
// under that mode; the caller's MXCSR, status flags included, is unchanged on return.
// The kernels take 16-lane AVX-512 forms where core::wide_kernels() holds, else 8-lane
// AVX2 forms; both give the same bits.
#include <cstdint>
#include <span>
#include <vector>

#include "core/float_buffer.hpp"

namespace deruzo::gemm::host {

enum class ChainFold { InOrder, Tree, Subtract };
enum class ChainStep { Fused, Unfused };

// The order of one product: chain length, fold of the chains, whether the first chain
// starts from the flushed output (accumulate), and the step of a chain.
struct ChainPolicy {
  std::int64_t chain = 0;
  ChainFold fold = ChainFold::InOrder;
  bool accumulate = false;
  ChainStep step = ChainStep::Fused;
};

// Element (r, c) of a matrix operand at p[r·rs + c·cs]; strides are non-negative (zero
// repeats a value, e.g. a vector of ones for column sums).
struct Operand {
  const float* p;
  std::int64_t rs, cs;
};
struct Output {
  float* p;
  std::int64_t rs, cs;
};

struct EngineOptions {
  // Positions at or past kread carry no data and are never read (kread < 0: all k). A chain
  // holding such a position has its partial replaced by flush(partial + 0.0); one lying
  // wholly past kread is +0.0.
  std::int64_t kread = -1;
  // Upper bound on the parallel tasks (1: the calling thread only).
  std::int64_t max_tasks = 1;
  // Multiply-adds per task, at least (max(k, 32)·m·n counted, and 16 for each packed operand
  // value: (m + n)·max(k, 1)·16).
  std::int64_t min_task_work = std::int64_t{1} << 20;
  // Forces the per-step-flushing computation; it never changes a bit.
  bool strict = false;
  // Takes A and B as read: the chain steps are z = flush(fma(A(i, p), B(p, j), z)) (unfused:
  // z = flush(flush(A(i, p) · B(p, j)) + z)), so a subnormal operand enters the product
  // (rules that flush only the running value).
  bool flush_operands = true;
};

// Computes C as the policy says. m, n, k >= 0 (m or n zero: nothing is written); every
// element A(i, p) with p < min(k, kread), B(p, j) likewise, and C(i, j) lie inside their
// buffers. Writes exactly the m·n elements of C and nothing else. Never refuses; callers
// check their shapes first.
//
// C may overlap A or B. Every path reads A and B (the positions below kread) in full, into
// its packed copies, before its first store to C: on one task, across the task grid and the
// claimed windows (the packing stage ends before any tile runs), and in the depth split
// (its parts write partials of their own, folded into C once every part has run). The
// result is then the product of A and B as they were on entry, the bits of the call with C
// apart, at every task count. With accumulate or Subtract, C's own entry values are the
// starts: each element is read, by the task that stores it, before it is stored.
void engine_gemm(const ChainPolicy& policy, std::int64_t m, std::int64_t n, std::int64_t k, Operand A,
                 Operand B, Output C, const EngineOptions& options);

// The left operand A (m × k) of many products by one policy and options, packed once: each
// multiply(n, B, C) stores the bits of engine_gemm(policy, m, n, k, A, B, C, options)
// without packing A again, on at most options.max_tasks tasks (fewer under the calling
// thread's core::TaskCap). A is read whole, on up to options.max_tasks tasks, by the
// constructor and never after, so every product is that of A as it was then; C may overlap
// B as in engine_gemm. m, k >= 0; never refuses.
class PackedLeft {
 public:
  PackedLeft(const ChainPolicy& policy, std::int64_t m, std::int64_t k, Operand A, const EngineOptions& options);
  // The left operands of several products, as PackedLeft(policy, m, k, A, options) each, all
  // packed in one launch on up to `tasks` tasks that claim pieces of them as they come free
  // (options.max_tasks then bounds each one's products alone).
  struct Spec {
    ChainPolicy policy;
    std::int64_t m, k;
    Operand A;
    EngineOptions options;
  };
  static std::vector<PackedLeft> pack_all(std::span<const Spec> specs, std::int64_t tasks);
  ~PackedLeft();
  PackedLeft(const PackedLeft&) = delete;
  PackedLeft& operator=(const PackedLeft&) = delete;
  PackedLeft(PackedLeft&&) noexcept = default;
  PackedLeft& operator=(PackedLeft&&) noexcept = default;

  void multiply(std::int64_t n, Operand B, Output C) const;

 private:
  // Room for the packed A, its pad zeroed; nothing packed yet.
  PackedLeft(const ChainPolicy& policy, std::int64_t m, std::int64_t k, const EngineOptions& options);
  // Blocks [b0, b1) of A packed into the room.
  void pack_blocks(Operand A, std::int64_t b0, std::int64_t b1);
  std::int64_t blocks() const;

  ChainPolicy policy_;
  EngineOptions options_;
  std::int64_t m_, k_;
  core::FloatBuffer packed_;
};

// The task count from the caller's worker request: DERUZO_CPU_THREADS when set, else the
// physical cores, clamped to [1, 1024].
std::int64_t engine_default_tasks();

}  // namespace deruzo::gemm::host
