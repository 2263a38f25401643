/*
 * Provides forward and backward steps for embedding lookup, RMS normalization and a linear layer,
 * plus a pairwise sum of equally long parts. Nothing is kept between calls: the normalization
 * backward recomputes its row statistics from x. Shapes and non-finite inputs are refused before
 * any result is computed. Embedding and linear work goes to the embedding oracle and the host
 * GEMM, while the normalization runs here over whole rows, so the task count does not alter its
 * row results.
 */
#include "training/host/samba_ops_oracle.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/nonfinite_scan.hpp"
#include "core/parallel.hpp"
#include "embedding/checks/embedding_oracle.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"
#include "training/checks/optimizer_contract.hpp"

namespace deruzo::training::host::samba_ops_oracle {

namespace eo = embedding::checks::embedding_oracle;
using deruzo::checks::numerics::portable_sqrtf;

namespace {

// Callers run this before they multiply or cast dimensions, since a negative one cast to size_t
// would become a huge length.
void require_positive(std::initializer_list<std::int64_t> dims, const char* message) {
  for (const std::int64_t v : dims)
    if (v < 1) throw Refusal(message);
}

void refuse_eps(float eps) {
  // Decided on the bits: -0.0 passes; NaN, infinities and every negative value (negative
  // subnormals too, whatever the denormals-are-zero mode) do not.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(eps);
  if (nonfinite(eps) || ((b & 0x80000000u) && (b & 0x7fffffffu)))
    throw Refusal("deruzo samba ops: rms_norm eps must be finite and >= 0");
}

float rsqrt_row(float v) {
  // Both ends are settled without the square root. A row whose sum of squares overflowed, such as
  // one holding 1e20 (1e40 when squared), gets a scale of 0 and so a normalized output of zeros.
  if (v == 0.0f) return std::numeric_limits<float>::infinity();
  if (std::isinf(v)) return 0.0f;
  return flush(1.0f / portable_sqrtf(v));
}

}  // namespace

void host_samba_refuse_nonfinite(const std::string& name, std::span<const float> values) {
  // A negative index means every value is finite. The index is flat: with 8 columns, 19 is row 2,
  // column 3.
  const std::int64_t i = core::first_nonfinite(values);
  if (i >= 0) throw Refusal("deruzo samba ops: non-finite " + name + " at flat index " + std::to_string(i));
}

std::vector<float> host_samba_embedding_forward(std::span<const float> W, std::span<const std::int32_t> ids,
                                                std::int64_t T, std::int64_t V, std::int64_t d) {
  require_positive({T, V, d}, "deruzo samba ops: embedding shape must be positive");
  host_samba_refuse_nonfinite("embedding weight", W);
  return eo::emb_forward_oracle(W, ids, eo::EmbConfig{V, d, -1, false});
}

std::vector<float> host_samba_embedding_backward(std::span<const float> dY, std::span<const std::int32_t> ids,
                                                 std::int64_t T, std::int64_t V, std::int64_t d) {
  require_positive({T, V, d}, "deruzo samba ops: embedding shape must be positive");
  host_samba_refuse_nonfinite("embedding upstream gradient", dY);
  return eo::emb_backward_oracle(dY, ids, eo::EmbConfig{V, d, -1, false}, {});
}

std::int64_t rms_row_tasks(std::int64_t rows, std::int64_t cols) {
  // 64 rows of 256 make 16384 cells and stay in one task; 128 rows of 256 reach 32768 and are
  // split among at most min(128, workers) tasks. A row is the smallest unit, because cutting its
  // chain of rounded additions could change the bits.
  if (core::host_sat_mul(rows, cols) < 32768) return 1;
  const std::int64_t t = std::min(rows, runtime::worker_core_count());
  return t < 2 ? 1 : t;
}

std::vector<float> host_rms_row_sumsq(std::span<const float> x, std::int64_t rows, std::int64_t cols) {
  std::vector<float> s(static_cast<std::size_t>(rows), 0.0f);
  if (cols < 1) return s;
  core::parallel_split(rows, rms_row_tasks(rows, cols), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* row = x.data() + r * cols;
      float acc = 0.0f;
      for (std::int64_t j = 0; j < cols; ++j) {
        const float v = flush(row[j]);
        // For the row 3, 4 acc goes 0, 9, 25. Forward and backward both take their sums from here,
        // so they work from the same mean square.
        acc = flush(std::fma(v, v, acc));
      }
      s[static_cast<std::size_t>(r)] = acc;
    }
  });
  return s;
}

core::FloatList host_samba_rms_norm_forward(std::span<const float> x, std::span<const float> w,
                                            std::int64_t rows, std::int64_t cols, float eps) {
  require_positive({rows, cols}, "deruzo samba ops: rms_norm shape must be positive");
  core::FloatList y(static_cast<std::size_t>(rows * cols));
  host_samba_rms_norm_forward_into(x, w, rows, cols, eps, y);
  return y;
}

void host_samba_rms_norm_forward_into(std::span<const float> x, std::span<const float> w, std::int64_t rows,
                                      std::int64_t cols, float eps, std::span<float> y) {
  require_positive({rows, cols}, "deruzo samba ops: rms_norm shape must be positive");
  refuse_eps(eps);
  host_samba_refuse_nonfinite("rms_norm input", x);
  host_samba_refuse_nonfinite("rms_norm weight", w);
  // y must hold rows * cols values; nothing is written to it until the refusals above have passed.
  const std::vector<float> s = host_rms_row_sumsq(x, rows, cols);
  const float c = static_cast<float>(cols);
  core::parallel_split(rows, rms_row_tasks(rows, cols), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float ms = flush(flush(s[static_cast<std::size_t>(r)]) / c);
      // For the row 3, 4 with eps 0, ms = 25 / 2 = 12.5 and inv is about 0.2828, so with unit
      // weights the row becomes about 0.849 and 1.131.
      const float inv = rsqrt_row(flush(ms + eps));
      const float* xr = x.data() + r * cols;
      float* yr = y.data() + r * cols;
      for (std::int64_t j = 0; j < cols; ++j) yr[j] = flush(flush(w[static_cast<std::size_t>(j)]) * flush(inv * flush(xr[j])));
    }
  });
}

std::pair<core::FloatList, std::vector<float>> host_samba_rms_norm_backward(std::span<const float> dY,
                                                                               std::span<const float> x,
                                                                               std::span<const float> w,
                                                                               std::int64_t rows, std::int64_t cols,
                                                                               float eps) {
  require_positive({rows, cols}, "deruzo samba ops: rms_norm shape must be positive");
  core::FloatList dx(static_cast<std::size_t>(rows * cols));
  std::vector<float> dw = host_samba_rms_norm_backward_into(dY, x, w, rows, cols, eps, dx);
  return {std::move(dx), std::move(dw)};
}

std::vector<float> host_samba_rms_norm_backward_into(std::span<const float> dY, std::span<const float> x,
                                                     std::span<const float> w, std::int64_t rows, std::int64_t cols,
                                                     float eps, std::span<float> dx) {
  require_positive({rows, cols}, "deruzo samba ops: rms_norm shape must be positive");
  refuse_eps(eps);
  host_samba_refuse_nonfinite("rms_norm input", x);
  host_samba_refuse_nonfinite("rms_norm weight", w);
  host_samba_refuse_nonfinite("rms_norm upstream gradient", dY);
  const std::vector<float> s = host_rms_row_sumsq(x, rows, cols);
  const auto cells = static_cast<std::size_t>(rows * cols);
  // p keeps each row's share of the weight gradient apart, so tasks never write to a common sum;
  // the column totals are taken after the loop.
  core::FloatList p(cells);
  const float c = static_cast<float>(cols);
  core::parallel_split(rows, rms_row_tasks(rows, cols), [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> g(static_cast<std::size_t>(cols));
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* xr = x.data() + r * cols;
      const float* dyr = dY.data() + r * cols;
      float dot = 0.0f;
      for (std::int64_t j = 0; j < cols; ++j) {
        g[static_cast<std::size_t>(j)] = flush(flush(dyr[j]) * flush(w[static_cast<std::size_t>(j)]));
        dot = flush(std::fma(flush(xr[j]), g[static_cast<std::size_t>(j)], dot));
      }
      // Chain rule through the scale: inv = (ms + eps)^(-1/2) has the derivative -0.5 * inv^3 by
      // ms, and ms changes with x[j] by 2 * x[j] / cols. coef gathers everything but 2 * x[j], so
      // dot must be complete before this point.
      const float ms = flush(flush(s[static_cast<std::size_t>(r)]) / c);
      const float inv = rsqrt_row(flush(eps + ms));
      const float inv2 = flush(inv * inv);
      const float inv3 = flush(inv * inv2);
      const float t1 = flush(dot * inv3);
      const float t2 = flush(t1 * -0.5f);
      const float coef = flush(t2 / c);
      float* dxr = dx.data() + r * cols;
      float* pr = p.data() + r * cols;
      // Worked case: x = 3, 4, w = 1, 1, dY = 1, 0, eps = 0. Then dot = 3, inv is about 0.2828,
      // inv3 about 0.02263 and coef about -0.01697, so dx is about 0.2828 - 0.1018 = 0.181 and
      // -0.136.
      for (std::int64_t j = 0; j < cols; ++j) {
        const float xj = flush(xr[j]);
        const float twice = flush(xj + xj);
        // dx must not be the dY buffer: this write comes before dyr[j] is read for pr[j].
        dxr[j] = flush(flush(inv * g[static_cast<std::size_t>(j)]) + flush(coef * twice));
        pr[j] = flush(flush(dyr[j]) * flush(inv * xj));
      }
    }
  });
  // A 1 × rows line of ones times p gives the column sums of p, which are the weight gradient.
  const std::vector<float> ones(static_cast<std::size_t>(rows), 1.0f);
  return gemm::host::gemm_host_rows(ones, p, 0, 1, cols, rows, false);
}

std::vector<float> host_samba_linear_forward(std::span<const float> x, std::span<const float> W, std::int64_t M,
                                             std::int64_t N, std::int64_t K) {
  require_positive({M, N, K}, "deruzo samba ops: linear shape must be positive");
  host_samba_refuse_nonfinite("linear input", x);
  host_samba_refuse_nonfinite("linear weight", W);
  // Operation 1 multiplies by the transposed right operand: x is M × K, W is N × K and the result
  // is M × N.
  return gemm::host::gemm_host_rows(x, W, 1, M, N, K, false);
}

std::pair<std::vector<float>, std::vector<float>> host_samba_linear_backward(std::span<const float> dY,
                                                                             std::span<const float> x,
                                                                             std::span<const float> W, std::int64_t M,
                                                                             std::int64_t N, std::int64_t K) {
  require_positive({M, N, K}, "deruzo samba ops: linear shape must be positive");
  host_samba_refuse_nonfinite("linear input", x);
  host_samba_refuse_nonfinite("linear weight", W);
  host_samba_refuse_nonfinite("linear upstream gradient", dY);
  // dX is dY · W, M × K, summed over N. dW is dYᵀ · x, N × K, summed over M, so it has the layout
  // of W.
  std::vector<float> dX = gemm::host::gemm_host_rows(dY, W, 0, M, K, N, false);
  std::vector<float> dW = gemm::host::gemm_host_rows(dY, x, 2, N, K, M, false);
  return {std::move(dX), std::move(dW)};
}

std::vector<float> host_samba_accumulate(std::span<const float> parts, std::int64_t n, std::int64_t A,
                                         std::int64_t t_tokens) {
  if (n < 1) throw Refusal("deruzo samba ops: accumulate n must be at least 1");
  if (A < 1) throw Refusal("deruzo samba ops: accumulation_steps must be >= 1");
  // A power of two shares no bit with its predecessor: 8 & 7 is 0, while 6 & 5 is 4. The halving
  // rounds below rely on this, since an odd count above 1 would drop a part.
  if ((A & (A - 1)) != 0)
    throw Refusal(
        "deruzo samba ops: accumulation_steps must be a POWER OF TWO (optimizer contract clause 9.2 condition 4), "
        "got " +
        std::to_string(A));
  if (t_tokens < 1 && t_tokens != -1) throw Refusal("deruzo samba ops: t_tokens must be >= 1 or -1");
  if (t_tokens >= 1 && !checks::optimizer_contract::microbatch_split_is_identical(t_tokens, A))
    throw Refusal("deruzo samba ops: MISALIGNED microbatch split, T = " + std::to_string(t_tokens) +
                  " tokens at A = " + std::to_string(A) +
                  " does not satisfy optimizer contract clause 9.2 (leaf size, T mod L, A divides P, A a power of "
                  "two); this accumulation would be a different numerical experiment from the unsplit step");
  host_samba_refuse_nonfinite("accumulate parts", parts);
  // parts holds A blocks of n values, one after another. With A = 1 no round runs and the result
  // is the flushed block.
  std::vector<float> level(parts.begin(), parts.begin() + n * A);
  for (float& v : level) v = flush(v);
  // Each round adds part 2k and part 2k+1 into part k; elements are independent, so the
  // rounds run over element ranges in parallel without changing a bit.
  for (std::int64_t count = A; count > 1; count /= 2) {
    const std::int64_t half = count / 2;
    core::parallel_work(n, half, [&](std::int64_t b, std::int64_t e) {
      // k must ascend: slot k is overwritten only once the pair that reads it has been reached.
      // For A = 4 the rounds give p0 + p1 and p2 + p3, then the sum of those two.
      for (std::int64_t k = 0; k < half; ++k) {
        float* out = level.data() + k * n;
        const float* l = level.data() + 2 * k * n;
        const float* r = level.data() + (2 * k + 1) * n;
        for (std::int64_t i = b; i < e; ++i) out[i] = flush(flush(l[i]) + flush(r[i]));
      }
    });
  }
  // Block 0 now holds the total, a sum and not an average; the resize drops the leftovers behind
  // it.
  level.resize(static_cast<std::size_t>(n));
  return level;
}

}  // namespace deruzo::training::host::samba_ops_oracle
