/*
 * Computes a regression's log marginal likelihood together with its gradient in the logarithms of
 * the free kernel parameters. The postfix kernel is walked once with a stack that holds each
 * operand's matrix and the range of derivative slots below it, while the derivative matrices fill
 * one shared block D. The finished kernel matrix is factored, and the factor yields the weights
 * alpha, the likelihood and the inverse. Folding those with D gives the gradient. The checks must
 * come before the walk, because it pops its stack and indexes the length scales without testing
 * them.
 */
#include "gaussian_process/host/gpr_grad_oracle.hpp"

#include <immintrin.h>

#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "gaussian_process/gpc_items.hpp"

namespace deruzo::gaussian_process::host {
namespace {

using checks::numerics::portable_expf;
using checks::numerics::portable_sqrtf;
namespace chol = cholesky::host;

// A subexpression's matrix during the postfix walk. Its free slots are contiguous, [first, first +
// count), because slots are handed out in leaf order; a fixed leaf has count 0.
struct Operand {
  std::vector<float> value;  // n x n
  std::int64_t first = 0;    // first slot of its derivatives
  std::int64_t count = 0;    // number of slots
};

// D_first .. D_{first+count-1} of a free RBF or Matern leaf, every cell of the n x n matrix.
void scaled_distance_cells(std::span<const float> X, std::int64_t n, std::int64_t d, const GPHostKernelSpec& spec,
                           std::size_t node, std::span<const float> kleaf, std::span<float> D, std::int64_t first) {
  const std::int64_t len = spec.ls_len[node];
  // The selector returns 0 to 2 for the three Matern forms, so adding 1 leaves type 0 to RBF. An
  // unsupported nu throws here, before the workers start.
  const int type = spec.kinds[node] == GP_K_RBF ? 0 : 1 + _matern_selector(spec.kparams[node]);
  const std::vector<float> xs = _gpr_scaled(X, n, d, spec.ls, spec.ls_off[node], len);
  const std::int64_t nn = n * n;
  core::parallel_ranges(n, [&](std::int64_t a0, std::int64_t a1) {
    // Declared inside the task so that each row range has its own buffer.
    std::vector<float> diff(static_cast<std::size_t>(d));
    for (std::int64_t a = a0; a < a1; ++a)
      for (std::int64_t b = 0; b < n; ++b) {
        float r2 = 0.0f;
        // The whole distance has to be summed before any cell is formed, since every per-feature
        // derivative may need r2 too. The differences are kept for that second pass.
        for (std::int64_t k = 0; k < d; ++k) {
          diff[k] = flush(xs[a * d + k] - xs[b * d + k]);
          r2 = flush(std::fma(diff[k], diff[k], r2));
        }
        const float kval = flush(kleaf[a * n + b]);
        // A single length scale moves all features together, so the differentiated distance is the
        // full one and one slot is enough. Otherwise feature k fills slot first + k.
        if (len == 1) {
          D[first * nn + a * n + b] = _grad_cell(type, r2, r2, kval, kGradSqrt3, kGradSqrt5);
          continue;
        }
        for (std::int64_t k = 0; k < d; ++k) {
          const float d2 = flush(diff[k] * diff[k]);
          D[(first + k) * nn + a * n + b] = _grad_cell(type, d2, r2, kval, kGradSqrt3, kGradSqrt5);
        }
      }
  });
}

// dst = flush(flush(dst) * flush(other)) cell by cell.
void times_cells(std::span<float> dst, std::span<const float> other) {
  core::parallel_ranges(static_cast<std::int64_t>(dst.size()), [&](std::int64_t c0, std::int64_t c1) {
    for (std::int64_t c = c0; c < c1; ++c) dst[c] = flush(flush(dst[c]) * flush(other[c]));
  });
}

}  // namespace

std::int64_t gp_free_count(std::span<const std::int32_t> kinds, std::span<const std::int32_t> ls_len,
                           std::span<const std::int32_t> free) {
  if (free.size() != kinds.size()) {
    throw Refusal("gpr_lml_grad: the free-flag list holds " + std::to_string(free.size()) + " entries for a kernel of " +
                  std::to_string(kinds.size()) + " postfix nodes; one flag per node is required");
  }
  std::int64_t count = 0;
  for (std::size_t i = 0; i < kinds.size(); ++i) {
    // The cast turns a negative flag into a large number, so one comparison rejects everything
    // except 0 and 1.
    if (static_cast<std::uint32_t>(free[i]) > 1u) {
      throw Refusal("gpr_lml_grad: node " + std::to_string(i) + " has free flag " + std::to_string(free[i]) +
                    "; a flag is 0 (fixed) or 1 (free)");
    }
    if (free[i] == 0) continue;
    if (kinds[i] == GP_K_SUM || kinds[i] == GP_K_PROD) {
      throw Refusal("gpr_lml_grad: node " + std::to_string(i) +
                    " is a Sum or Product marked free; only leaves carry hyperparameters");
    }
    // A free constant times a free RBF with 3 length scales, plus a free white term, needs 1 + 3 +
    // 1 = 5 slots.
    count += kinds[i] == GP_K_RBF || kinds[i] == GP_K_MATERN ? ls_len[i] : 1;
  }
  return count;
}

float _grad_cell(int type, float d2, float r2, float kval, float s3, float s5) {
  d2 = flush(d2);
  kval = flush(kval);
  // These are derivatives in log(length scale). For RBF, e^(-r2/2) gives d2 times the kernel
  // value; Matern 0.5 gives d2 / r times it.
  if (type == 0) return flush(d2 * kval);
  const float r = flush(portable_sqrtf(flush(r2)));
  // Coincident points have r = 0, where d2 / r would be 0/0; the derivative there is set to 0.
  if (type == 1) return r > 0.0f ? flush(kval * flush(d2 / r)) : 0.0f;
  // Matern 1.5 and 2.5 differentiate to 3 d2 e^-(s3 r) and (5/3) d2 (1 + s5 r) e^-(s5 r). The
  // division by r cancels, so r = 0 needs no special case and kval is not used.
  if (type == 2) return flush(flush(3.0f * d2) * flush(portable_expf(-flush(s3 * r))));
  const float sr = flush(s5 * r);
  const float lead = flush(flush(flush(5.0f * d2) / 3.0f) * flush(1.0f + sr));
  return flush(lead * flush(portable_expf(-sr)));
}

std::vector<float> gp_lml_gradient_fold(std::span<const float> alpha, std::span<const float> kinv,
                                        std::span<const float> D, std::int64_t n, std::int64_t n_free) {
  std::vector<float> grad(static_cast<std::size_t>(n_free > 0 ? n_free : 0), 0.0f);
  if (n_free < 1 || n < 1) return grad;
  // tt[k, i] = t(i, k): the items of one k lie side by side, so eight items of one slot
  // (consecutive i) advance their chains together; each chain keeps its own k order.
  std::vector<float> tt(static_cast<std::size_t>(n * n));
  core::parallel_ranges(n, [&](std::int64_t k0, std::int64_t k1) {
    for (std::int64_t k = k0; k < k1; ++k) {
      const float ak = flush(alpha[k]);
      for (std::int64_t i = 0; i < n; ++i)
        tt[k * n + i] = flush(std::fma(flush(alpha[i]), ak, flush(-kinv[i * n + k])));
    }
  });
  std::vector<float> w(static_cast<std::size_t>(n_free * n));
  // Rounds up so that a short tail gets its own block: n = 20 gives 3 blocks, the last starting at
  // item 16 with 4 items. Splitting the work by blocks rather than items keeps a group of eight
  // within one worker.
  const std::int64_t nn = n * n, blocks = (n + 7) / 8;
  core::parallel_ranges(blocks, [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t p = 0; p < n_free; ++p) {
      const float* dp = D.data() + p * nn;
      for (std::int64_t blk = b0; blk < b1; ++blk) {
        const std::int64_t i0 = blk * 8;
        if (i0 + 8 <= n) {
          __m256 acc = _mm256_setzero_ps();
          for (std::int64_t k = 0; k < n; ++k) {
            const __m256 dv = flush8(_mm256_loadu_ps(dp + k * n + i0));
            acc = flush8(_mm256_fmadd_ps(dv, _mm256_loadu_ps(tt.data() + k * n + i0), acc));
          }
          _mm256_storeu_ps(w.data() + p * n + i0, acc);
          continue;
        }
        // The tail repeats the vector path's operations one item at a time in the same k order, so
        // an item's result does not depend on which path took it.
        for (std::int64_t i = i0; i < n; ++i) {
          float acc = 0.0f;
          for (std::int64_t k = 0; k < n; ++k) acc = flush(std::fma(flush(dp[k * n + i]), tt[k * n + i], acc));
          w[p * n + i] = acc;
        }
      }
    }
  });
  // The slot sums run after all workers are done and on the calling thread, so the way the blocks
  // were split cannot change the order of addition.
  for (std::int64_t p = 0; p < n_free; ++p) {
    float s = 0.0f;
    for (std::int64_t i = 0; i < n; ++i) s = flush(s + w[p * n + i]);
    grad[p] = flush(0.5f * s);
  }
  return grad;
}

GprLmlGrad gpr_host_lml_grad(std::span<const float> X, std::int64_t n, std::int64_t d, std::span<const float> y,
                             const GPHostKernelSpec& spec, std::span<const std::int32_t> free, float alpha) {
  gpr_host_validate_data(X, n, d, "X");
  gpr_host_validate_targets(y, n);
  gpr_host_validate_kernel(spec, d);
  gpr_host_validate_alpha(alpha);
  const std::int64_t n_free = gp_free_count(spec.kinds, spec.ls_len, free);
  std::int64_t cells = 0;
  // The bound covers n * n as well as the full size of D, so nn and the slot offsets below cannot
  // overflow.
  if (__builtin_mul_overflow(n, n, &cells) || __builtin_mul_overflow(cells, n_free, &cells)) {
    throw Refusal("gpr_lml_grad: size product overflows int64");
  }
  const std::int64_t nn = n * n;
  // Zero filling matters, since a white leaf writes only its diagonal. With no free slot D still
  // holds one element.
  std::vector<float> D(static_cast<std::size_t>(cells > 1 ? cells : 1), 0.0f);
  std::vector<Operand> stack;
  std::int64_t slot = 0;
  for (std::size_t j = 0; j < spec.kinds.size(); ++j) {
    const std::int32_t kind = spec.kinds[j];
    if (kind == GP_K_SUM || kind == GP_K_PROD) {
      // The right operand was pushed last and comes off first. The kernel check has already shown
      // that every operator finds two operands.
      Operand b = std::move(stack.back());
      stack.pop_back();
      Operand a = std::move(stack.back());
      stack.pop_back();
      // Product rule: a derivative of one factor is multiplied by the other factor's value. This
      // must happen before the loop below overwrites a.value. Under a sum the derivatives stay as
      // they are.
      if (kind == GP_K_PROD) {
        for (std::int64_t s = a.first; s < a.first + a.count; ++s) times_cells({D.data() + s * nn, size_t(nn)}, b.value);
        for (std::int64_t s = b.first; s < b.first + b.count; ++s) times_cells({D.data() + s * nn, size_t(nn)}, a.value);
      }
      for (std::int64_t c = 0; c < nn; ++c) {
        const float l = flush(a.value[c]), r = flush(b.value[c]);
        a.value[c] = flush(kind == GP_K_SUM ? l + r : l * r);
      }
      // The slots of b directly follow those of a, so widening the count covers both.
      a.count += b.count;
      stack.push_back(std::move(a));
      continue;
    }
    const std::span<const float> ls{spec.ls.data() + spec.ls_off[j], static_cast<std::size_t>(spec.ls_len[j])};
    // Each leaf is evaluated through a one-node kernel. Passing true for the same-points flag puts
    // a white leaf's parameter on the diagonal.
    Operand leaf{gpr_host_kernel_matrix(X, n, X, n, d, _leaf(kind, spec.kparams[j], ls), true), slot, 0};
    if (free[j] != 0) {
      const float param = flush(spec.kparams[j]);
      float* dp = D.data() + slot * nn;
      // A white or constant leaf is linear in its parameter, so its derivative in the parameter's
      // logarithm is the parameter itself, on the diagonal or in every cell.
      if (kind == GP_K_WHITE) {
        for (std::int64_t i = 0; i < n; ++i) dp[i * n + i] = param;
        leaf.count = 1;
      } else if (kind == GP_K_CONST) {
        std::fill(dp, dp + nn, param);
        leaf.count = 1;
      } else {
        scaled_distance_cells(X, n, d, spec, j, leaf.value, D, slot);
        leaf.count = spec.ls_len[j];
      }
    }
    slot += leaf.count;
    stack.push_back(std::move(leaf));
  }
  // After a well-formed expression one operand is left, and it holds the full kernel matrix.
  const std::vector<float>& K = stack.back().value;
  chol::chol_host_validate_matrix(K, n, "the matrix");
  chol::chol_host_validate_jitter(alpha);
  const chol::CholHostFactor f = chol::chol_host_factor_lower(K, n, alpha);
  GprLmlGrad out;
  out.info = f.info;
  // Set before the early return, so a failed factorisation still hands back n_free zeros.
  out.gradient.assign(static_cast<std::size_t>(n_free), 0.0f);
  if (f.info != 0) return out;
  const std::vector<float> alpha_vec = chol::chol_host_solve(f, y, 1);
  out.lml = gpr_host_lml(gpr_ydot_host(y.data(), alpha_vec.data(), n), f.logdet, n);
  // Solving against the identity with n right-hand sides gives the inverse that the fold needs in
  // full.
  std::vector<float> eye(static_cast<std::size_t>(nn), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) eye[i * n + i] = 1.0f;
  const std::vector<float> kinv = chol::chol_host_solve(f, eye, n);
  out.gradient = gp_lml_gradient_fold(alpha_vec, kinv, D, n, n_free);
  return out;
}

}  // namespace deruzo::gaussian_process::host
