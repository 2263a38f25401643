#pragma once
// Products of the GEMM engine whose operands write their own packed panels, so that an
// operand that exists only implicitly (the columns of a convolution, read from the image)
// is never materialised: each task packs the slice it is about to multiply, in cache.
// Every element follows the policy exactly as engine_gemm computes it
// (gemm/host/gemm_engine.hpp): same chains, same fold, same flushing, same bits for every
// task split, worker count and vector width.
#include <cstdint>
#include <functional>
#include <memory>

#include "core/float_buffer.hpp"
#include "gemm/host/gemm_engine.hpp"

namespace deruzo::gemm::host {

// A matrix operand as `lines` × positions: the lines are the rows of a left operand A (m × k)
// or the columns of a right operand B (k × n); the positions run along the depth k.
class PanelSource {
 public:
  // For r < lines (1 <= lines <= width) and pp < len (len >= 1): dst[pp·width + r] = element
  // (line0 + r, lo + pp), flushed unless `raw`; dst[pp·width + r] = +0.0 for lines <= r < width.
  // Called from many tasks at once; writes nothing else.
  virtual void pack(float* dst, int width, std::int64_t line0, int lines, std::int64_t lo, std::int64_t len,
                    bool raw) const = 0;

 protected:
  ~PanelSource() = default;
};

// A strided matrix: element (line, position) at p[line·ls + position·ps] (strides >= 0).
class StridedPanels final : public PanelSource {
 public:
  StridedPanels(const float* p, std::int64_t ls, std::int64_t ps) : p_(p), ls_(ls), ps_(ps) {}
  void pack(float* dst, int width, std::int64_t line0, int lines, std::int64_t lo, std::int64_t len,
            bool raw) const override;

 private:
  const float* p_;
  std::int64_t ls_, ps_;
};

// Lines from `line0` and positions from `pos0` on of another source.
class OffsetPanels final : public PanelSource {
 public:
  OffsetPanels(const PanelSource& s, std::int64_t line0, std::int64_t pos0) : s_(s), line0_(line0), pos0_(pos0) {}
  void pack(float* dst, int width, std::int64_t line0, int lines, std::int64_t lo, std::int64_t len,
            bool raw) const override {
    s_.pack(dst, width, line0_ + line0, lines, pos0_ + lo, len, raw);
  }

 private:
  const PanelSource& s_;
  std::int64_t line0_, pos0_;
};

// The right operand B (k × n, lines = its n columns) packed once over all k positions, for
// any number of left operands multiplied against it, from any number of tasks at once.
class PackedRight {
 public:
  // Packs on up to options.max_tasks tasks. options.kread, strict and flush_operands hold for
  // every product with this B. `local`: packed and used on the calling thread only (kept in
  // the thread's reusable scratch).
  PackedRight(const ChainPolicy& policy, std::int64_t n, std::int64_t k, const PanelSource& B,
              const EngineOptions& options, bool local = false);
  // As above on the calling thread, packed into `room` (room_floats of it, 64-byte aligned,
  // outliving this packing): a caller that keeps its room from call to call takes no page
  // faults.
  PackedRight(const ChainPolicy& policy, std::int64_t n, std::int64_t k, const PanelSource& B,
              const EngineOptions& options, float* room);
  static std::int64_t room_floats(const ChainPolicy& policy, std::int64_t n, std::int64_t k,
                                  const EngineOptions& options);
  ~PackedRight();
  PackedRight(const PackedRight&) = delete;
  PackedRight& operator=(const PackedRight&) = delete;

  // C (r1 − r0 rows × columns [c0, c1) of B, c0 a multiple of 32) = lines r0 … r1 − 1 of A
  // times B, element (i, j) stored at C.p[(i − r0)·C.rs + (j − c0)·C.cs]; with an
  // accumulating policy the first chain starts from the flushed value found there. Runs on
  // the calling thread, packing A window by window; nothing else is written.
  void multiply(const PanelSource& A, std::int64_t r0, std::int64_t r1, Output C, std::int64_t c0,
                std::int64_t c1) const;
  void multiply(const PanelSource& A, std::int64_t r0, std::int64_t r1, Output C) const {
    multiply(A, r0, r1, C, 0, n_);
  }
  // As multiply, with up to 96 lines of A a packed window whatever the depth (the engine's
  // own windows hold at most 2^17 floats): a caller that keeps its lines few enough for the
  // core's cache reads B once for all of them. The same elements and bits as multiply.
  void multiply_wide_window(const PanelSource& A, std::int64_t r0, std::int64_t r1, Output C, std::int64_t c0,
                            std::int64_t c1) const;

  // Packs the elements B(p, c), p in [p0, p1) and c in [c0, c1), again from B (element (p, c)
  // at B.p[p·B.rs + c·B.cs]), on the calling thread: the products after it read them. Not for
  // a `local` packing. Calls whose ranges share no element may run at once, never beside a
  // product.
  void repack(Operand B, std::int64_t p0, std::int64_t p1, std::int64_t c0, std::int64_t c1);
  // As repack, from a block holding only those elements: (p, c) at
  // block.p[(p − p0)·block.rs + (c − c0)·block.cs] (0 <= c0).
  void repack_block(Operand block, std::int64_t p0, std::int64_t p1, std::int64_t c0, std::int64_t c1);

  std::int64_t n() const { return n_; }

 private:
  // repack with element (p, c) of B at B.p[(p − pb)·B.rs + (c − cb)·B.cs].
  void repack_from(Operand B, std::int64_t p0, std::int64_t p1, std::int64_t c0, std::int64_t c1, std::int64_t pb,
                   std::int64_t cb);
  void multiply_windows(const PanelSource& A, std::int64_t r0, std::int64_t r1, Output C, std::int64_t c0,
                        std::int64_t c1, std::int64_t window_floats) const;
  ChainPolicy policy_;
  EngineOptions options_;
  std::int64_t n_, k_;
  core::FloatBuffer own_;
  struct Local;
  std::unique_ptr<Local> local_;
  const float* packed_ = nullptr;
};

// Work run beside a product by its own tasks: item(task, i) for i < items, task below the
// product's max(options.max_tasks, 1). It reads nothing the product writes and writes nothing
// the product reads or writes.
struct Beside {
  std::int64_t items = 0;
  const std::function<void(std::int64_t, std::int64_t)>* item = nullptr;
};

// C (m × n) = A·B by the policy, both operands from sources; m, n, k >= 0 (m or n zero:
// nothing is written), exactly the m·n elements of C written, never refuses, as engine_gemm.
// Products with many chains and few output tiles run their chains in parts of their own
// (aligned runs of 2^h chains under the tree, so each part is a subtree) and fold the parts
// afterwards in the policy's order.
//
// What it reads before it stores differs from engine_gemm: B's source is packed whole before
// the first store to C, so C may overlap what B reads; A's source is packed slice by slice by
// the task about to multiply it, while other tasks store C, so C over what A reads has the
// bits of one worker only under the one-worker scope (core/placement.hpp), tasks in order.
//
// The items of `beside` are claimed after the product's parts where it splits into parts (so
// they fill the last round's idle tasks; they run before the parts' fold), else they run after
// the whole product. Which task runs an item changes nothing but its timing.
void engine_gemm_panels(const ChainPolicy& policy, std::int64_t m, std::int64_t n, std::int64_t k,
                        const PanelSource& A, const PanelSource& B, Output C, const EngineOptions& options,
                        const Beside& beside = {});

}  // namespace deruzo::gemm::host
