/*
 * Computes the mean cross-entropy of a linear head, and its gradients, while holding one chunk of
 * logits at a time. The forward runs over the chunks twice: the first pass finds each row's
 * maximum, which must be final before the second can sum the shifted exponentials and pick up the
 * target's shifted logit. The backward calls the forward, remakes each chunk once more, turns it
 * into logit gradients and adds these into both the hidden and the weight gradients. Work is split
 * by row or by vocabulary entry so that no two tasks write the same element.
 */
#include "training/chunked_lm_head_gemm_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "core/uninit_list.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "training/checks/chunked_lm_head_oracle.hpp"
#include "training/checks/loss_contract.hpp"

namespace deruzo::training::chunked_lm_head_gemm_host {

namespace nm = deruzo::checks::numerics;
namespace lc = checks::loss_contract;
using i64 = std::int64_t;

namespace {

constexpr i64 kInt32Max = 2147483647;
inline std::size_t sz(i64 n) { return static_cast<std::size_t>(n > 0 ? n : 0); }
inline float qnan() { return std::bit_cast<float>(0x7fc00000u); }

// Chunk c's logits: scratch[i·n_c + j] = hidden row i · weight row c0 + j.
i64 chunk_logits(std::span<const float> hidden, std::span<const float> weight, i64 rows, i64 vocab, i64 width,
                 i64 c, float* scratch) {
  // With vocab 2500, chunk 2 starts at c0 = 2048 and has nc = 452. Its rows are then packed 452
  // apart in scratch, not 1024, so readers must index with the returned nc.
  const i64 c0 = c * BYTE_HEAD_CHUNK;
  const i64 nc = std::min(BYTE_HEAD_CHUNK, vocab - c0);
  gemm::host::gemm_host_rows_into(hidden.data(), weight.data() + c0 * width, scratch, 1, rows, nc, width, false, -1);
  return nc;
}

// The logit gradients of one chunk: g[i·n_c + j] for entry v = c0 + j of row i.
void chunk_factors(const float* z, std::span<const std::int32_t> targets, const ByteChunkedHeadResult& fw, i64 rows,
                   i64 c0, i64 nc, float N, float* g) {
  core::parallel_ranges(rows, [&](i64 r0, i64 r1) {
    for (i64 i = r0; i < r1; ++i) {
      // Softmax from the forward's stored maximum and denominator, less 1 at the target, over the
      // row count. For a single row with two equal logits, S = 2 and p = 0.5, so g is -0.5 at the
      // target and 0.5 at the other entry.
      const float m = flush(fw.maxima[sz(i)]), S = flush(fw.denominators[sz(i)]);
      for (i64 j = 0; j < nc; ++j) {
        const float e = nm::portable_expf(flush(flush(z[i * nc + j]) - m));
        const float p = flush(flush(e) / S);
        const float y = c0 + j == targets[sz(i)] ? 1.0f : 0.0f;
        g[i * nc + j] = flush(flush(p - y) / N);
      }
    }
  });
}

// acc[k] = fma(s, src[k], acc[k]) for k < n.
inline void axpy_fma(float s, const float* src, float* acc, i64 n) {
  const __m256 vs = _mm256_set1_ps(s);
  i64 k = 0;
  // Vector and tail steps both round once per element, so it does not matter to the bits which of
  // the two handles an element.
  for (; k + 8 <= n; k += 8)
    _mm256_storeu_ps(acc + k, _mm256_fmadd_ps(vs, _mm256_loadu_ps(src + k), _mm256_loadu_ps(acc + k)));
  for (; k < n; ++k) acc[k] = std::fma(s, src[k], acc[k]);
}

}  // namespace

ByteChunkedHeadResult byte_chunked_head_forward(std::span<const float> hidden, std::span<const float> weight,
                                                std::span<const std::int32_t> targets, std::int64_t rows,
                                                std::int64_t vocab, std::int64_t width) {
  if (rows <= 0 || vocab < 2 || width <= 0)
    throw Refusal("ByteLM chunked GEMM head requires positive rows/width and vocab >= 2");
  if (rows > kInt32Max || vocab > kInt32Max || width > kInt32Max)
    throw Refusal("ByteLM chunked GEMM head dimension exceeds Int32");
  const i64 C = std::min(vocab, BYTE_HEAD_CHUNK);
  // Each comparison holds exactly when the product exceeds kInt32Max. With rows = 3000000 and C =
  // 1024 the quotient is 715, so the call is refused.
  if (C > kInt32Max / rows || rows > kInt32Max / width || width > kInt32Max / vocab)
    throw Refusal("ByteLM chunked GEMM head span exceeds Int32");
  if (static_cast<i64>(targets.size()) != rows || static_cast<i64>(hidden.size()) != rows * width ||
      static_cast<i64>(weight.size()) != width * vocab)
    throw Refusal("ByteLM chunked GEMM head operand shape mismatch");
  lc::refuse_nonfinite("ByteLM chunked head hidden", hidden);
  lc::refuse_nonfinite("ByteLM chunked head weight", weight);
  // The second pass sets t[i] only when it meets the target's entry, so an id outside the
  // vocabulary would leave t[i] at 0 and yield a loss that ignores the target.
  for (i64 i = 0; i < rows; ++i)
    if (targets[sz(i)] < 0 || targets[sz(i)] >= vocab)
      throw Refusal("ByteLM chunked GEMM head target outside vocabulary");

  const i64 chunks = (vocab + BYTE_HEAD_CHUNK - 1) / BYTE_HEAD_CHUNK;
  core::FloatList scratch(sz(C * rows));
  ByteChunkedHeadResult res;
  res.maxima.assign(sz(rows), -std::numeric_limits<float>::infinity());
  for (i64 c = 0; c < chunks; ++c) {
    const i64 nc = chunk_logits(hidden, weight, rows, vocab, width, c, scratch.data());
    core::parallel_ranges(rows, [&](i64 r0, i64 r1) {
      for (i64 i = r0; i < r1; ++i) {
        float m = res.maxima[sz(i)];
        for (i64 j = 0; j < nc; ++j) {
          const float z = scratch[sz(i * nc + j)];
          // NaN has to be sticky: it compares false with everything, so without this branch a NaN
          // logit would be passed over and the check of the maxima at the end would not see it.
          if (std::isnan(m) || std::isnan(z)) {
            m = qnan();
            continue;
          }
          const float a = flush(z), b = flush(m);
          // The larger, +0 above −0; a tie keeps the current value.
          m = (a > b || (a == 0.0f && b == 0.0f && std::signbit(b) && !std::signbit(a))) ? a : b;
        }
        res.maxima[sz(i)] = m;
      }
    });
  }
  std::vector<float> S(sz(rows), 0.0f), t(sz(rows), 0.0f);
  for (i64 c = 0; c < chunks; ++c) {
    const i64 c0 = c * BYTE_HEAD_CHUNK;
    const i64 nc = chunk_logits(hidden, weight, rows, vocab, width, c, scratch.data());
    core::parallel_ranges(rows, [&](i64 r0, i64 r1) {
      for (i64 i = r0; i < r1; ++i) {
        const float m = flush(res.maxima[sz(i)]);
        float s = S[sz(i)];
        for (i64 j = 0; j < nc; ++j) {
          const float d = flush(flush(scratch[sz(i * nc + j)]) - m);
          s = flush(s + flush(nm::portable_expf(d)));
          // The target lies in exactly one chunk, so its shifted logit is caught here and needs no
          // pass of its own.
          if (c0 + j == targets[sz(i)]) t[sz(i)] = d;
        }
        S[sz(i)] = s;
      }
    });
  }
  std::vector<float> loss(sz(rows));
  for (i64 i = 0; i < rows; ++i) {
    const float lam = flush(nm::portable_logf(flush(S[sz(i)])));
    // For two equal logits t = 0 and S = 2, so the loss is ln 2, about 0.693.
    loss[sz(i)] = -flush(t[sz(i)] - lam);
  }
  res.denominators = std::move(S);
  res.loss = checks::chunked_lm_head_oracle::lm_head_v2_loss_fold(loss, rows);
  lc::refuse_nonfinite("ByteLM chunked head maxima", res.maxima);
  lc::refuse_nonfinite("ByteLM chunked head denominator", res.denominators);
  lc::refuse_nonfinite("ByteLM chunked head row loss", loss);
  return res;
}

ByteChunkedHeadResult byte_chunked_head_backward(std::span<const float> hidden, std::span<const float> weight,
                                                 std::span<const std::int32_t> targets, std::int64_t rows,
                                                 std::int64_t vocab, std::int64_t width) {
  ByteChunkedHeadResult res = byte_chunked_head_forward(hidden, weight, targets, rows, vocab, width);
  res.dHidden.assign(sz(rows * width), 0.0f);
  res.dWeight.assign(sz(vocab * width), 0.0f);
  const float N = flush(static_cast<float>(rows));
  const i64 C = std::min(vocab, BYTE_HEAD_CHUNK);
  const i64 chunks = (vocab + BYTE_HEAD_CHUNK - 1) / BYTE_HEAD_CHUNK;
  core::FloatList scratch(sz(C * rows)), g(sz(C * rows));
  for (i64 c = 0; c < chunks; ++c) {
    const i64 c0 = c * BYTE_HEAD_CHUNK;
    const i64 nc = chunk_logits(hidden, weight, rows, vocab, width, c, scratch.data());
    chunk_factors(scratch.data(), targets, res, rows, c0, nc, N, g.data());
    // dHidden row i continues its chain over v ascending; each row is one task's.
    core::parallel_work(rows, nc * width, [&](i64 r0, i64 r1) {
      for (i64 i = r0; i < r1; ++i)
        for (i64 j = 0; j < nc; ++j)
          axpy_fma(g[sz(i * nc + j)], weight.data() + (c0 + j) * width, res.dHidden.data() + i * width, width);
    });
    // dWeight row v: one chain over the rows ascending, flushed after the last.
    // Rows go in blocks that stay in cache; within an element the rows still ascend.
    core::parallel_work(nc, rows * width, [&](i64 j0, i64 j1) {
      // With 100 rows the blocks are 0..31, 32..63, 64..95 and 96..99. The row order matters
      // because each fma rounds the running sum.
      constexpr i64 kRowBlock = 32;
      for (i64 ib = 0; ib < rows; ib += kRowBlock)
        for (i64 j = j0; j < j1; ++j) {
          float* dw = res.dWeight.data() + (c0 + j) * width;
          for (i64 i = ib; i < std::min(ib + kRowBlock, rows); ++i)
            axpy_fma(g[sz(i * nc + j)], hidden.data() + i * width, dw, width);
        }
      // Comes after all blocks: a flush between them would cut subnormal partial sums out of the
      // chain. A vocabulary entry belongs to one chunk, so its row passes here once.
      for (i64 j = j0; j < j1; ++j) {
        float* dw = res.dWeight.data() + (c0 + j) * width;
        for (i64 k = 0; k < width; ++k) dw[k] = flush(dw[k]);
      }
    });
  }
  lc::refuse_nonfinite("ByteLM chunked head dHidden", res.dHidden);
  lc::refuse_nonfinite("ByteLM chunked head dWeight", res.dWeight);
  return res;
}

}  // namespace deruzo::training::chunked_lm_head_gemm_host
