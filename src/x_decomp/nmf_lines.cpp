#include "x_decomp/nmf_lines.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/host_simd.hpp"

namespace deruzo::x_decomp::nmf {

namespace {

using i64 = std::int64_t;
namespace gh = gemm::host;

constexpr i64 kBlockLines = 6;      // lines of a block: the engine's left-operand block
constexpr i64 kPieceLines = 12;     // a piece of a product is whole block pairs (the wide tile's)
constexpr i64 kPiecesPerTask = 8;   // enough for the claims to even out a slowed worker
constexpr i64 kRepackPositions = 512;  // positions of the right factor a repacking piece takes

i64 ceil_div(i64 a, i64 b) { return (a + b - 1) / b; }

}  // namespace

NmfLines::NmfLines(const float* src, i64 lines, i64 positions, i64 ls, i64 ps)
    : lines_(lines), positions_(positions),
      cells_(core::alloc_floats(ceil_div(lines, kBlockLines) * positions * kBlockLines)) {
  const gh::StridedPanels from(src, ls, ps);
  const i64 nblk = ceil_div(lines, kBlockLines);
  float* cells = cells_.get();
  core::parallel_claimed(nblk, gh::engine_default_tasks(), [&](i64, i64 b) {
    from.pack(cells + b * positions * kBlockLines, static_cast<int>(kBlockLines), b * kBlockLines,
              static_cast<int>(std::min(kBlockLines, lines - b * kBlockLines)), 0, positions, false);
  });
}

void NmfLines::pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool raw) const {
  // The cells are flushed already; products that take operands as read never come here.
  if (raw) DERUZO_ABORT("NmfLines::pack: operands as read");
  const float* cells = cells_.get();
  if (width == kBlockLines && line0 % kBlockLines == 0 && (lines == kBlockLines || line0 + lines == lines_)) {
    std::memcpy(dst, cells + (line0 / kBlockLines * positions_ + lo) * kBlockLines,
                static_cast<std::size_t>(len * kBlockLines) * sizeof(float));
    return;
  }
  for (i64 pp = 0; pp < len; ++pp)
    for (int r = 0; r < width; ++r) {
      const i64 l = line0 + r;
      dst[pp * width + r] =
          r < lines ? cells[(l / kBlockLines * positions_ + lo + pp) * kBlockLines + l % kBlockLines] : 0.0f;
    }
}

void NmfLines::times(gh::Operand B, i64 n, gh::Output C) {
  if (lines_ <= 0 || n <= 0) return;
  gh::EngineOptions opt;
  opt.max_tasks = gh::engine_default_tasks();
  const core::FloatModeScope restore;
  // One packing of the right factor per chain of positions: a chain's packed factor stays in
  // the core's cache while the pieces stream X past it. The packings are kept for the fit's
  // next product of the same width and packed again in place, in pieces over the workers.
  const i64 chain = host_simd::kBlock, nchains = ceil_div(positions_, chain);
  auto& parts = right_;
  if (right_n_ != n) {
    const gh::StridedPanels right(B.p, B.cs, B.rs);  // line j of the factor is its column j
    parts = std::vector<std::optional<gh::PackedRight>>(static_cast<std::size_t>(nchains));
    for (i64 q = 0; q < nchains; ++q) {
      const i64 lo = q * chain, len = std::min(chain, positions_ - lo);
      parts[static_cast<std::size_t>(q)].emplace(gh::ChainPolicy{chain, gh::ChainFold::InOrder, false}, n, len,
                                                 gh::OffsetPanels(right, 0, lo), opt);
    }
    right_n_ = n;
  } else {
    const i64 per_chain = ceil_div(chain, kRepackPositions);
    core::parallel_claimed(nchains * per_chain, opt.max_tasks, [&](i64, i64 item) {
      const i64 q = item / per_chain, lo = q * chain, len = std::min(chain, positions_ - lo);
      const i64 p0 = item % per_chain * kRepackPositions;
      if (p0 < len)
        parts[static_cast<std::size_t>(q)]->repack({B.p + lo * B.rs, B.rs, B.cs}, p0,
                                                   std::min(p0 + kRepackPositions, len), 0, n);
    });
  }
  const i64 tasks = opt.max_tasks, units = ceil_div(lines_, kPieceLines);
  const i64 per = ceil_div(units, std::min(units, kPiecesPerTask * tasks)) * kPieceLines;
  const i64 npieces = ceil_div(lines_, per);
  if (nchains == 1) {
    core::parallel_claimed(npieces, tasks, [&](i64, i64 p) {
      const i64 r0 = p * per, r1 = std::min(r0 + per, lines_);
      parts[0]->multiply(*this, r0, r1, {C.p + r0 * C.rs, C.rs, C.cs});
    });
    return;
  }
  // Several chains: a claim for each chain and piece, chain by chain, so a worker's next
  // claim mostly meets the packed chain already in its cache. Each chain's partial starts
  // from +0.0; the partials are then added in chain order with flushing.
  const i64 mn = lines_ * n;
  if (static_cast<i64>(partials_.size()) < nchains * mn) partials_.assign(static_cast<std::size_t>(nchains * mn), 0.0f);
  float* Z = partials_.data();
  core::parallel_claimed(nchains * npieces, tasks, [&](i64, i64 item) {
    const i64 q = item / npieces, r0 = item % npieces * per, r1 = std::min(r0 + per, lines_);
    parts[static_cast<std::size_t>(q)]->multiply(gh::OffsetPanels(*this, 0, q * chain), r0, r1,
                                                 {Z + q * mn + r0 * n, n, 1});
  });
  gh::engine_detail::fold_parts(Z, nchains, lines_, n, gh::ChainFold::InOrder, C, tasks);
}

}  // namespace deruzo::x_decomp::nmf
