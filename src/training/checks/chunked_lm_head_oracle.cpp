/*
 * Computes the mean softmax cross-entropy of a linear projection and, in the training variant, its
 * gradients for the hidden rows and the weight. The forward checks the inputs, packs the weight by
 * class chunk, then walks row blocks over the chunks twice, since the sums need each row's
 * finished maximum. The backward pass takes the saved maxima and sums, forms each chunk's logits
 * again through gradient_factors, and adds that chunk's share to both gradients before moving on.
 * Parallel tasks write disjoint rows or classes, and the folds keep a fixed order, so how the work
 * is split does not reach the bits.
 */
#include "training/checks/chunked_lm_head_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "training/checks/loss_contract.hpp"

namespace deruzo::training::checks::chunked_lm_head_oracle {

using deruzo::checks::numerics::portable_expf;
using deruzo::checks::numerics::portable_logf;

namespace {

// Serves both as the class tile width and as the block length of the loss fold, so another value
// would regroup the loss sums and could change their bits. logit_tile also relies on it being a
// multiple of 16.
constexpr std::int64_t C = LM_HEAD_CHUNK;

// With the sign bit masked off, infinity is 0x7f800000 and every NaN pattern lies above it.
bool is_nan(float x) { return (std::bit_cast<std::uint32_t>(x) & 0x7fffffffu) > 0x7f800000u; }

// Maps float bits to an unsigned integer that grows with the value: negatives are inverted, the
// others get the top bit. So -1 gives 0x407fffff, -0 gives 0x7fffffff, +0 gives 0x80000000 and +1
// gives 0xbf800000. Ranking +0 above -0 makes the maximum independent of the order of the classes.
// NaNs have no meaningful place here and must be filtered out first.
std::uint32_t order_key(float x) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Classes [v0, v0 + nv) of the weight, transposed to wt[c·C + j] so that eight classes
// share one vector load per column.
void pack_chunk(std::span<const float> weight, std::int64_t width, std::int64_t v0, std::int64_t nv,
                std::vector<float>& wt) {
  // The row stride stays C even when nv is smaller; the zeros left in columns nv and up let
  // logit_tile load whole vectors past the last class.
  wt.assign(static_cast<std::size_t>(width * C), 0.0f);
  for (std::int64_t j = 0; j < nv; ++j) {
    const float* w = weight.data() + (v0 + j) * width;
    for (std::int64_t c = 0; c < width; ++c) wt[static_cast<std::size_t>(c * C + j)] = w[c];
  }
}

// out[(r - r0)·C + j] = _logit(r, v0 + j) for rows [r0, r1) and j < nv: the same fma chain
// per element, eight classes to a vector.
void logit_tile(const float* hidden, const float* wt, std::int64_t width, std::int64_t r0, std::int64_t r1,
                std::int64_t nv, float* out) {
  // Rounded up to whole vectors: nv = 90 gives 12 groups, and columns 90 to 95 receive results of
  // the zero padding. Columns beyond the last group keep whatever out held before, so callers read
  // j < nv only.
  const std::int64_t groups = (nv + 7) / 8;
  std::int64_t r = r0;
  // Two rows share each weight load. Every lane still runs its own chain over c, so a row gets the
  // same bits here as in the single-row loop below.
  for (; r + 2 <= r1; r += 2) {
    const float* h0 = hidden + r * width;
    const float* h1 = h0 + width;
    for (std::int64_t g = 0; g < groups; g += 2) {
      // With an odd group count the last pass computes a second vector but does not store it. For
      // nv = 88 there are 11 groups, and g = 10 loads columns 80 to 95 but stores 80 to 87; the
      // load stays inside the packed row because C is a multiple of 16.
      const bool two = g + 1 < groups;
      __m256 a00 = _mm256_setzero_ps(), a01 = _mm256_setzero_ps();
      __m256 a10 = _mm256_setzero_ps(), a11 = _mm256_setzero_ps();
      const float* w = wt + g * 8;
      for (std::int64_t c = 0; c < width; ++c) {
        const __m256 w0 = _mm256_loadu_ps(w + c * C);
        const __m256 w1 = _mm256_loadu_ps(w + c * C + 8);
        const __m256 b0 = _mm256_broadcast_ss(h0 + c), b1 = _mm256_broadcast_ss(h1 + c);
        a00 = _mm256_fmadd_ps(b0, w0, a00);
        a01 = _mm256_fmadd_ps(b0, w1, a01);
        a10 = _mm256_fmadd_ps(b1, w0, a10);
        a11 = _mm256_fmadd_ps(b1, w1, a11);
      }
      float* o0 = out + (r - r0) * C + g * 8;
      float* o1 = o0 + C;
      _mm256_storeu_ps(o0, flush8(a00));
      _mm256_storeu_ps(o1, flush8(a10));
      if (two) {
        _mm256_storeu_ps(o0 + 8, flush8(a01));
        _mm256_storeu_ps(o1 + 8, flush8(a11));
      }
    }
  }
  // Takes the last row when r1 - r0 is odd.
  for (; r < r1; ++r) {
    const float* h0 = hidden + r * width;
    for (std::int64_t g = 0; g < groups; ++g) {
      __m256 a = _mm256_setzero_ps();
      for (std::int64_t c = 0; c < width; ++c)
        a = _mm256_fmadd_ps(_mm256_broadcast_ss(h0 + c), _mm256_loadu_ps(wt + g * 8 + c * C), a);
      _mm256_storeu_ps(out + (r - r0) * C + g * 8, flush8(a));
    }
  }
}

// Rows split for the workers: about 16 rows of a 256-class tile per task at least.
std::int64_t row_tasks(std::int64_t rows, std::int64_t width) {
  return core::host_work_task_count(rows, core::host_sat_mul(width, C * 2));
}

// The positive extents are checked before the products built from them. The target range matters
// later: a target inside it matches exactly one class, so the forward records one target score per
// row.
void check_inputs(std::span<const float> hidden, std::span<const float> weight, std::span<const std::int32_t> targets,
                  std::int64_t rows, std::int64_t vocab, std::int64_t width) {
  if (rows < 1 || vocab < 2 || width < 1)
    throw Refusal("chunked lm head v2: rows/width must be positive and vocab >= 2");
  if (static_cast<std::int64_t>(hidden.size()) != rows * width) throw Refusal("chunked lm head v2: hidden shape mismatch");
  if (static_cast<std::int64_t>(weight.size()) != vocab * width) throw Refusal("chunked lm head v2: weight shape mismatch");
  if (static_cast<std::int64_t>(targets.size()) != rows) throw Refusal("chunked lm head v2: target shape mismatch");
  loss_contract::refuse_nonfinite("chunked lm head hidden", hidden);
  loss_contract::refuse_nonfinite("chunked lm head weight", weight);
  for (std::int64_t r = 0; r < rows; ++r) {
    const std::int32_t t = targets[static_cast<std::size_t>(r)];
    if (t < 0 || t >= vocab) throw Refusal("chunked lm head v2: target outside [0, vocab) at row " + std::to_string(r));
  }
}

}  // namespace

// The scalar form of one lane of logit_tile: the accumulator is flushed once after the last
// column, not per step.
float _logit(std::span<const float> hidden, std::span<const float> weight, std::int64_t row, std::int64_t v,
             std::int64_t width) {
  float acc = 0.0f;
  for (std::int64_t c = 0; c < width; ++c)
    acc = std::fma(hidden[static_cast<std::size_t>(row * width + c)], weight[static_cast<std::size_t>(v * width + c)],
                   acc);
  return flush(acc);
}

float lm_head_v2_loss_fold(std::span<const float> values, std::int64_t n) {
  std::vector<float> level;
  for (std::int64_t b = 0; b < n; b += C) {
    float g = 0.0f;
    for (std::int64_t i = b; i < std::min(n, b + C); ++i) g = flush(g + values[static_cast<std::size_t>(i)]);
    level.push_back(g);
  }
  // For n = 600 the chunk sums cover 256, 256 and 88 values; the first pass adds the first two and
  // carries the third up, the second pass adds those, and the total is divided by 600.
  while (level.size() > 1) {
    std::vector<float> next;
    for (std::size_t j = 0; 2 * j < level.size(); ++j)
      next.push_back(2 * j + 1 < level.size() ? flush(flush(level[2 * j]) + flush(level[2 * j + 1])) : level[2 * j]);
    level.swap(next);
  }
  const float total = level.empty() ? 0.0f : level[0];
  // n = 0 gives 0 / 0, a NaN; the forward calls this with at least one row.
  return flush(flush(total) / flush(static_cast<float>(n)));
}

// row_max and row_sum must come from a forward over the same hidden and weight, and are indexed by
// absolute row, while g and the local tile count rows from r0. Each call packs the chunk and forms
// its logits again.
void gradient_factors(std::span<const float> hidden, std::span<const float> weight,
                      std::span<const std::int32_t> targets, std::span<const float> row_max,
                      std::span<const float> row_sum, std::int64_t rows, std::int64_t width, std::int64_t r0,
                      std::int64_t r1, std::int64_t v0, std::int64_t nv, std::span<float> g) {
  const float fr = flush(static_cast<float>(rows));
  std::vector<float> wt;
  pack_chunk(weight, width, v0, nv, wt);
  std::vector<float> tile(static_cast<std::size_t>((r1 - r0) * C));
  logit_tile(hidden.data(), wt.data(), width, r0, r1, nv, tile.data());
  for (std::int64_t r = r0; r < r1; ++r) {
    const float m = flush(row_max[static_cast<std::size_t>(r)]);
    const float S = flush(row_sum[static_cast<std::size_t>(r)]);
    const std::int64_t t = targets[static_cast<std::size_t>(r)];
    for (std::int64_t j = 0; j < nv; ++j) {
      const float s = flush(flush(tile[static_cast<std::size_t>((r - r0) * C + j)]) - m);
      const float p = flush(flush(portable_expf(s)) / S);
      // The target is a global class index, hence v0 + j. With 4 rows and p = 0.25, the target
      // class gets (0.25 - 1) / 4 = -0.1875 and another class 0.0625.
      const float delta = v0 + j == t ? 1.0f : 0.0f;
      g[static_cast<std::size_t>((r - r0) * nv + j)] = flush(flush(p - delta) / fr);
    }
  }
}

LmHeadV2Result chunked_lm_head_v2_oracle_forward(std::span<const float> hidden, std::span<const float> weight,
                                                 std::span<const std::int32_t> targets, std::int64_t rows,
                                                 std::int64_t vocab, std::int64_t width) {
  check_inputs(hidden, weight, targets, rows, vocab, width);
  LmHeadV2Result res;
  res.row_max.assign(static_cast<std::size_t>(rows), 0.0f);
  res.row_sum.assign(static_cast<std::size_t>(rows), 0.0f);
  std::vector<float> loss(static_cast<std::size_t>(rows));
  const std::int64_t chunks = (vocab + C - 1) / C;
  std::vector<std::vector<float>> packed(static_cast<std::size_t>(chunks));
  // Packed once and then only read, so all row tasks share these chunks; together they hold a full
  // copy of the weight, with the last chunk padded.
  core::parallel_ranges(chunks, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t k = b; k < e; ++k)
      pack_chunk(weight, width, k * C, std::min(C, vocab - k * C), packed[static_cast<std::size_t>(k)]);
  });
  // Two logit passes per row block: the maximum first, then the sums from it.
  core::parallel_split(rows, row_tasks(rows, width), [&](std::int64_t b, std::int64_t e) {
    constexpr std::int64_t kBlock = 16;
    std::vector<float> tile(static_cast<std::size_t>(kBlock * C));
    for (std::int64_t r0 = b; r0 < e; r0 += kBlock) {
      const std::int64_t r1 = std::min(e, r0 + kBlock);
      // Starts at minus infinity, whose order key is below that of every finite value, so the
      // first finite logit replaces it.
      std::vector<float> m(static_cast<std::size_t>(r1 - r0), std::bit_cast<float>(0xff800000u));
      for (std::int64_t k = 0; k < chunks; ++k) {
        const std::int64_t nv = std::min(C, vocab - k * C);
        logit_tile(hidden.data(), packed[static_cast<std::size_t>(k)].data(), width, r0, r1, nv, tile.data());
        for (std::int64_t r = r0; r < r1; ++r) {
          float& mr = m[static_cast<std::size_t>(r - r0)];
          for (std::int64_t j = 0; j < nv; ++j) {
            const float x = flush(tile[static_cast<std::size_t>((r - r0) * C + j)]);
            // Finite inputs can still overflow into infinities that cancel to NaN. Once seen, a
            // NaN sticks for the row as one fixed bit pattern, whichever class produced it.
            if (is_nan(mr) || is_nan(x)) {
              mr = std::bit_cast<float>(0x7fc00000u);
              continue;
            }
            if (order_key(x) > order_key(flush(mr))) mr = x;
          }
        }
      }
      // S is the running sum of exponentials, st the shifted score of the target class.
      std::vector<float> S(static_cast<std::size_t>(r1 - r0), 0.0f), st(static_cast<std::size_t>(r1 - r0), 0.0f);
      for (std::int64_t k = 0; k < chunks; ++k) {
        const std::int64_t nv = std::min(C, vocab - k * C);
        logit_tile(hidden.data(), packed[static_cast<std::size_t>(k)].data(), width, r0, r1, nv, tile.data());
        for (std::int64_t r = r0; r < r1; ++r) {
          const float mr = flush(m[static_cast<std::size_t>(r - r0)]);
          const std::int64_t t = targets[static_cast<std::size_t>(r)];
          float& Sr = S[static_cast<std::size_t>(r - r0)];
          for (std::int64_t j = 0; j < nv; ++j) {
            // Subtracting the row maximum keeps s at or below zero for finite logits, so the
            // exponentials cannot overflow and the largest logit contributes exp(0).
            const float s = flush(flush(tile[static_cast<std::size_t>((r - r0) * C + j)]) - mr);
            // One chain over all classes in ascending order, continuing across chunks; separate
            // sums per chunk would round differently.
            Sr = flush(flush(portable_expf(s)) + Sr);
            if (k * C + j == t) st[static_cast<std::size_t>(r - r0)] = s;
          }
        }
      }
      for (std::int64_t r = r0; r < r1; ++r) {
        const std::size_t i = static_cast<std::size_t>(r - r0);
        res.row_max[static_cast<std::size_t>(r)] = m[i];
        res.row_sum[static_cast<std::size_t>(r)] = S[i];
        const float L = flush(portable_logf(flush(S[i])));
        // The loss is log S minus the target's shifted score. Logits 2 and 0 with target 1 give
        // shifted scores 0 and -2, S about 1.1353, log S about 0.1269 and a loss of about 2.1269.
        loss[static_cast<std::size_t>(r)] = -flush(flush(st[i]) - flush(L));
      }
    }
  });
  // An infinite row maximum turns its own shifted score into infinity minus infinity, so
  // overflowed logits surface here as a NaN loss.
  loss_contract::refuse_nonfinite("chunked lm head row loss", loss);
  res.loss = lm_head_v2_loss_fold(loss, rows);
  return res;
}

LmHeadV2Result chunked_lm_head_v2_oracle(std::span<const float> hidden, std::span<const float> weight,
                                         std::span<const std::int32_t> targets, std::int64_t rows,
                                         std::int64_t vocab, std::int64_t width) {
  LmHeadV2Result res = chunked_lm_head_v2_oracle_forward(hidden, weight, targets, rows, vocab, width);
  res.d_hidden.assign(static_cast<std::size_t>(rows * width), 0.0f);  // unflushed chains until the end
  res.d_weight.assign(static_cast<std::size_t>(vocab * width), 0.0f);
  const std::int64_t chunks = (vocab + C - 1) / C;
  // Reused for each chunk, with rows packed at stride nv rather than C: for vocab = 600 the third
  // chunk has v0 = 512 and nv = 88, and row r starts at r * 88.
  std::vector<float> G(static_cast<std::size_t>(rows * C));
  for (std::int64_t k = 0; k < chunks; ++k) {
    const std::int64_t v0 = k * C, nv = std::min(C, vocab - v0);
    core::parallel_split(rows, row_tasks(rows, width), [&](std::int64_t b, std::int64_t e) {
      // Blocks of 64 rows bound the logit tile inside gradient_factors to 64 * 256 values.
      for (std::int64_t r0 = b; r0 < e; r0 += 64) {
        const std::int64_t r1 = std::min(e, r0 + 64);
        gradient_factors(hidden, weight, targets, res.row_max, res.row_sum, rows, width, r0, r1, v0, nv,
                         std::span<float>(G).subspan(static_cast<std::size_t>(r0 * nv),
                                                     static_cast<std::size_t>((r1 - r0) * nv)));
      }
      // d_hidden rows of this task: the chain over v continues across chunks.
      for (std::int64_t r = b; r < e; ++r) {
        float* acc = res.d_hidden.data() + r * width;
        for (std::int64_t j = 0; j < nv; ++j) {
          const __m256 gv = _mm256_set1_ps(G[static_cast<std::size_t>(r * nv + j)]);
          const float* w = weight.data() + (v0 + j) * width;
          std::int64_t c = 0;
          for (; c + 8 <= width; c += 8)
            _mm256_storeu_ps(acc + c, _mm256_fmadd_ps(gv, _mm256_loadu_ps(w + c), _mm256_loadu_ps(acc + c)));
          // std::fma rounds once, like the vector form, so columns left over when width is not a
          // multiple of 8 follow the same chain.
          for (; c < width; ++c) acc[c] = std::fma(G[static_cast<std::size_t>(r * nv + j)], w[c], acc[c]);
        }
      }
    });
    // Split by class instead of by row, so each task owns whole rows of d_weight. It reads G for
    // all rows, so the row split above must have finished.
    core::parallel_split(nv, core::host_work_task_count(nv, core::host_sat_mul(rows, width)),
                         [&](std::int64_t b, std::int64_t e) {
                           for (std::int64_t j = b; j < e; ++j) {
                             float* acc = res.d_weight.data() + (v0 + j) * width;
                             for (std::int64_t r = 0; r < rows; ++r) {
                               const float gf = G[static_cast<std::size_t>(r * nv + j)];
                               const __m256 gv = _mm256_set1_ps(gf);
                               const float* h = hidden.data() + r * width;
                               std::int64_t c = 0;
                               for (; c + 8 <= width; c += 8)
                                 _mm256_storeu_ps(acc + c, _mm256_fmadd_ps(gv, _mm256_loadu_ps(h + c),
                                                                           _mm256_loadu_ps(acc + c)));
                               for (; c < width; ++c) acc[c] = std::fma(gf, h[c], acc[c]);
                             }
                             // A class belongs to one chunk, so its chain over the rows is
                             // complete here and can be flushed at once.
                             for (std::int64_t c = 0; c < width; ++c) acc[c] = flush(acc[c]);
                           }
                         });
  }
  // Each d_hidden row collects terms from every chunk, so flushing is held back until the last
  // one; an earlier flush would cut into the chain.
  for (float& x : res.d_hidden) x = flush(x);
  loss_contract::refuse_nonfinite("chunked lm head d_hidden", res.d_hidden);
  loss_contract::refuse_nonfinite("chunked lm head d_weight", res.d_weight);
  return res;
}

}  // namespace deruzo::training::checks::chunked_lm_head_oracle
