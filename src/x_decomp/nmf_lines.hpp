#pragma once
// NMF's constant X in the GEMM engine's own left-operand layout, for the products of a fit
// with X (or Xᵀ) on the left. Each product packs its small right factor once and splits the
// rows of X into many fixed pieces that the workers claim as they come free, so a worker
// whose core is shared with another process takes fewer pieces instead of holding up every
// product. Every element keeps the chain and fold of HostExec::gemm (fused flushed chains
// in blocks of 4096, added in order): the bits of the plain product at every worker count.
#include <cstdint>
#include <optional>
#include <vector>

#include "core/float_buffer.hpp"
#include "gemm/host/gemm_engine_panels.hpp"

namespace deruzo::x_decomp::nmf {

// The `lines` × `positions` matrix element (l, p) = src[l·ls + p·ps], flushed, held in
// blocks of 6 lines, position-major (element (p, r) of block b at (b·positions + p)·6 + r,
// lines past the end zero). Packs as the engine's left operand with one copy a block; src
// is read whole by the constructor (on parallel tasks) and never after.
class NmfLines final : public gemm::host::PanelSource {
 public:
  NmfLines(const float* src, std::int64_t lines, std::int64_t positions, std::int64_t ls, std::int64_t ps);
  void pack(float* dst, int width, std::int64_t line0, int lines, std::int64_t lo, std::int64_t len,
            bool raw) const override;

  // C (lines × n) = this · B, B the n-line source over the same positions (element (p, j)
  // at B.p[p·B.rs + j·B.cs]), element (i, j) stored at C.p[i·C.rs + j·C.cs]: the bits of
  // HostExec::gemm for that product. n >= 1; C apart from B. Claimed pieces of rows. The
  // packed B is kept for the next call of the same n, which packs its own B over it.
  void times(gemm::host::Operand B, std::int64_t n, gemm::host::Output C);

  std::int64_t lines() const { return lines_; }
  std::int64_t positions() const { return positions_; }

 private:
  std::int64_t lines_, positions_;
  core::FloatBuffer cells_;
  std::vector<std::optional<gemm::host::PackedRight>> right_;  // one a chain of positions
  std::int64_t right_n_ = 0;
  std::vector<float> partials_;  // a product's chain partials, chain by chain
};

}  // namespace deruzo::x_decomp::nmf
