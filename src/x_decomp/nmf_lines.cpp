#include "x_decomp/nmf_lines.hpp"

#include <algorithm>
#include <cstring>
#include <optional>
#include <vector>

#include "common/flush.hpp"

#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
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
  // Rows [r0, r1): each chain from +0.0, then the chains added in order with flushing.
  const auto rows = [&](i64 r0, i64 r1) {
    const gh::Output out{C.p + r0 * C.rs, C.rs, C.cs};
    if (nchains == 1) {
      parts[0]->multiply(*this, r0, r1, out);
      return;
    }
    const i64 cnt = (r1 - r0) * n;
    std::vector<float> acc(static_cast<std::size_t>(cnt), 0.0f), z(static_cast<std::size_t>(cnt));
    for (i64 q = 0; q < nchains; ++q) {
      parts[static_cast<std::size_t>(q)]->multiply(gh::OffsetPanels(*this, 0, q * chain), r0, r1, {z.data(), n, 1});
      for (i64 e = 0; e < cnt; ++e) acc[e] = flush(acc[e] + z[e]);
    }
    for (i64 i = 0; i < r1 - r0; ++i)
      for (i64 c = 0; c < n; ++c) out.p[i * out.rs + c * out.cs] = acc[static_cast<std::size_t>(i * n + c)];
  };
  const i64 units = ceil_div(lines_, kPieceLines);
  const i64 pieces = std::min(units, kPiecesPerTask * opt.max_tasks);
  if (pieces <= 1 || opt.max_tasks <= 1) {
    rows(0, lines_);
    return;
  }
  const i64 per = ceil_div(units, pieces) * kPieceLines;
  core::parallel_claimed(ceil_div(lines_, per), opt.max_tasks, [&](i64, i64 q) {
    const i64 r0 = q * per;
    rows(r0, std::min(r0 + per, lines_));
  });
}

}  // namespace deruzo::x_decomp::nmf
