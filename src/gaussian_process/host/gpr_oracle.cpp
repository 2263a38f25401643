/*
 * Evaluates composed Gaussian-process kernels and holds the input checks used around them. A
 * kernel is a postfix list of leaves and operators whose length scales sit in one shared table
 * addressed by offset and length. The structural check walks that list first, and the matrix and
 * diagonal evaluations then replay it with a stack they pop without testing. Distance leaves
 * divide both point sets by the length scales, pack the second set into groups of eight and fill
 * the rows in parallel. The closing functions check data, targets and alpha, and assemble the log
 * marginal likelihood.
 */
#include "gaussian_process/host/gpr_oracle.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "cholesky/host/chol_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::gaussian_process::host {
namespace {

using cholesky::host::chol_host_hex32_bits;
using std::to_string;

constexpr std::int64_t kLanes = 8;
// Panels whose accumulator chains are interleaved in one pass over the features.
constexpr std::int64_t kPanelBlock = 4;

bool is_leaf_with_scales(std::int32_t k) { return k == GP_K_RBF || k == GP_K_MATERN; }

// The kernel value of eight lanes of summed squared scaled differences.
__m256 kernel_value8(__m256 s, std::int32_t kind, int nu_sel) {
  const __m256 one = _mm256_set1_ps(1.0f);
  const __m256 sign = _mm256_set1_ps(-0.0f);
  if (kind == GP_K_RBF) {
    // RBF is e^(-s/2) of the squared distance, so it needs no square root.
    const __m256 v = flush8(_mm256_mul_ps(s, _mm256_set1_ps(-0.5f)));
    return flush8(checks::numerics::portable_expf8(v));
  }
  const __m256 r = flush8(checks::numerics::portable_sqrtf8(s));
  // Flipping the sign bit negates all lanes, so this is e^-r, the form for nu 0.5.
  if (nu_sel == 0) return flush8(checks::numerics::portable_expf8(_mm256_xor_ps(r, sign)));
  // With a = sqrt(2 nu) r, nu 1.5 gives (1 + a) e^-a and nu 2.5 gives (1 + a + a^2/3) e^-a. The
  // multiplier is therefore sqrt 3 or sqrt 5, written as bits to fix the exact float.
  const float root = nu_sel == 1 ? std::bit_cast<float>(0x3fddb3d7u) : std::bit_cast<float>(0x400f1bbdu);
  const __m256 a = flush8(_mm256_mul_ps(r, _mm256_set1_ps(root)));
  const __m256 e = flush8(checks::numerics::portable_expf8(_mm256_xor_ps(a, sign)));
  __m256 q = flush8(_mm256_add_ps(one, a));
  if (nu_sel == 2) {
    const __m256 b = flush8(_mm256_div_ps(flush8(_mm256_mul_ps(a, a)), _mm256_set1_ps(3.0f)));
    q = flush8(_mm256_add_ps(q, b));
  }
  return flush8(_mm256_mul_ps(q, e));
}

// Rows [r0, r1) of one RBF or Matern leaf: xsp m x d, yspp nbj panels of d x 8.
void leaf_rows(const float* xsp, const float* yspp, float* out, std::int64_t r0, std::int64_t r1, std::int64_t n,
               std::int64_t d, std::int32_t kind, int nu_sel) {
  // Rounds up to whole panels: n = 20 makes 3 panels, the last with 4 real columns.
  const std::int64_t nbj = (n + kLanes - 1) / kLanes;
  alignas(32) float vals[kLanes];
  for (std::int64_t i = r0; i < r1; ++i) {
    const float* xi = xsp + i * d;
    float* oi = out + i * n;
    for (std::int64_t p0 = 0; p0 < nbj; p0 += kPanelBlock) {
      // The last group may hold fewer than four panels, and only the first np accumulators are set
      // and used.
      const std::int64_t np = std::min(kPanelBlock, nbj - p0);
      __m256 acc[kPanelBlock];
      for (std::int64_t b = 0; b < np; ++b) acc[b] = _mm256_setzero_ps();
      for (std::int64_t k = 0; k < d; ++k) {
        const __m256 xv = _mm256_set1_ps(xi[k]);
        for (std::int64_t b = 0; b < np; ++b) {
          // A panel stores its features one after another, eight columns to a feature, so one load
          // brings feature k of eight points. The accumulators stay apart, and each adds its
          // features in ascending order however the panels are grouped.
          const __m256 yv = _mm256_loadu_ps(yspp + ((p0 + b) * d + k) * kLanes);
          const __m256 t = flush8(_mm256_sub_ps(xv, yv));
          acc[b] = flush8(_mm256_fmadd_ps(t, t, acc[b]));
        }
      }
      for (std::int64_t b = 0; b < np; ++b) {
        const __m256 v = flush8(kernel_value8(flush8(acc[b]), kind, nu_sel));
        const std::int64_t j0 = (p0 + b) * kLanes;
        if (j0 + kLanes <= n) {
          _mm256_storeu_ps(oi + j0, v);
        } else {
          // The spare lanes of the last panel hold values computed from padding. Going through
          // vals copies only the real columns; a full store would run into the next row, or past
          // the matrix on the last one.
          _mm256_store_ps(vals, v);
          for (std::int64_t l = 0; j0 + l < n; ++l) oi[j0 + l] = vals[l];
        }
      }
    }
  }
}

void fill_leaf(std::vector<float>& slot, std::span<const float> X, std::int64_t m, std::span<const float> Y,
               std::int64_t n, std::int64_t d, const GPHostKernelSpec& spec, std::size_t i) {
  const std::int64_t off = spec.ls_off.at(i), len = spec.ls_len.at(i);
  const std::vector<float> xsp = _gpr_scaled(X, m, d, spec.ls, off, len);
  const std::int64_t nbj = (n + kLanes - 1) / kLanes;
  // Zero filling gives the unused lanes of the last panel defined values.
  std::vector<float> yspp(static_cast<std::size_t>(nbj * d * kLanes), 0.0f);
  {
    const std::vector<float> ys = _gpr_scaled(Y, n, d, spec.ls, off, len);
    // Point j goes to lane j % 8 of panel j / 8. With d = 3, feature 1 of point 10 lands at (1 * 3
    // + 1) * 8 + 2 = 34, which is the layout leaf_rows reads.
    for (std::int64_t j = 0; j < n; ++j)
      for (std::int64_t k = 0; k < d; ++k) yspp[((j / kLanes) * d + k) * kLanes + j % kLanes] = ys[j * d + k];
  }
  const std::int32_t kind = spec.kinds[i];
  // Resolved once here, so an unsupported nu is refused before the parallel rows begin.
  const int nu_sel = kind == GP_K_MATERN ? _matern_selector(spec.kparams.at(i)) : 0;
  // The workers share the two packed inputs read-only and write separate rows of slot.
  core::parallel_ranges(m, [&](std::int64_t r0, std::int64_t r1) {
    leaf_rows(xsp.data(), yspp.data(), slot.data(), r0, r1, n, d, kind, nu_sel);
  });
}

}  // namespace

// Wraps a single leaf as a complete kernel with its own copy of the length scales, starting at
// offset 0, so that it can be combined or evaluated alone.
GPHostKernelSpec _leaf(std::int32_t kind, float param, std::span<const float> ls) {
  GPHostKernelSpec s;
  s.kinds = {kind};
  s.kparams = {param};
  s.ls_off = {0};
  s.ls_len = {static_cast<std::int32_t>(ls.size())};
  s.ls.assign(ls.begin(), ls.end());
  return s;
}

void _validate_length_scale(std::span<const float> ls, const std::string& who) {
  if (ls.empty()) {
    throw Refusal(who + ": length_scale must have at least one entry (one for an isotropic kernel, n_features for ARD)");
  }
  for (std::size_t i = 0; i < ls.size(); ++i) {
    const float v = ls[i];
    const std::string at = who + ": length_scale[" + to_string(i) + "]";
    // NaN has to be tested first: it also fails the positivity test below and would get the wrong
    // message. Minus infinity is caught by that test, which leaves only plus infinity for the last
    // one.
    if (std::isnan(v)) throw Refusal(at + " is NaN; refused by name (DEVIATION 1768)");
    if (!(v > 0.0f)) {
      throw Refusal(at + " must be strictly positive, got bits 0x" + chol_host_hex32_bits(v) +
                    ". A zero or negative length scale divides every coordinate by it, and sklearn's own "
                    "length_scale_bounds refuse the same range");
    }
    if (std::isinf(v)) throw Refusal(at + " is infinite; refused by name");
  }
}

// Joins two expressions in postfix order: the nodes of a, the nodes of b, then the operator. The
// operator's parameter and length-scale entries are placeholders that keep the node lists equally
// long.
GPHostKernelSpec _combine(const GPHostKernelSpec& a, const GPHostKernelSpec& b, std::int32_t op) {
  GPHostKernelSpec s;
  s.ls = a.ls;
  s.ls.insert(s.ls.end(), b.ls.begin(), b.ls.end());
  s.kinds = a.kinds;
  s.kparams = a.kparams;
  s.ls_off = a.ls_off;
  s.ls_len = a.ls_len;
  // The table of b is appended after that of a, so its offsets move up by the size of a's table.
  // If a holds 3 length scales, offset 0 in b becomes 3.
  const auto shift = static_cast<std::uint32_t>(a.ls.size());
  for (std::size_t i = 0; i < b.kinds.size(); ++i) {
    s.kinds.push_back(b.kinds[i]);
    s.kparams.push_back(b.kparams.at(i));
    s.ls_off.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(b.ls_off.at(i)) + shift));
    s.ls_len.push_back(b.ls_len.at(i));
  }
  s.kinds.push_back(op);
  s.kparams.push_back(0.0f);
  s.ls_off.push_back(0);
  s.ls_len.push_back(0);
  const std::size_t count = s.kinds.size();
  // The count includes the new operator: joining 7 and 7 nodes gives 15 and passes, while 7 and 9
  // gives 17 and is refused.
  if (count >= 17) {
    throw Refusal("gp_kernel: the composed expression has " + to_string(count) + " postfix nodes and GP_MAX_NODES is " +
                  to_string(GP_MAX_NODES) +
                  ". That is a pinned CAPACITY, not a numerical parameter (no bit depends on it), and it is refused "
                  "rather than grown silently because the device operand stack is allocated from it. DEVIATION 1756");
  }
  return s;
}

// Simulates the evaluation with a counter instead of matrices, which proves the later pops valid.
// For constant, RBF, product, white, sum the depth runs 1, 2, 1, 2, 1 and the result is 2.
std::int64_t gpr_host_kernel_stack_depth(const GPHostKernelSpec& spec) {
  const std::size_t n = spec.kinds.size();
  if (n == 0) throw Refusal("gp_kernel: the expression has no nodes");
  if (n > static_cast<std::size_t>(GP_MAX_NODES)) {
    throw Refusal("gp_kernel: the expression has " + to_string(n) + " nodes and GP_MAX_NODES is " +
                  to_string(GP_MAX_NODES));
  }
  std::int64_t depth = 0, deepest = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const std::int32_t k = spec.kinds[i];
    if (k == GP_K_SUM || k == GP_K_PROD) {
      if (depth < 2) {
        throw Refusal("gp_kernel: the postfix node at index " + to_string(i) + " is an operator with " +
                      to_string(depth) + " operand(s) on the stack. The expression is ill-formed");
      }
      // An operator takes two operands and leaves one, a net change of minus one that cannot set a
      // new maximum.
      --depth;
    } else if (k < 0 || k > 5) {
      throw Refusal("gp_kernel: the postfix node at index " + to_string(i) + " has kind " + to_string(k) +
                    ", which is not one of the 6 GP_K_* values");
    } else {
      ++depth;
      deepest = std::max(deepest, depth);
    }
  }
  if (depth != 1) {
    throw Refusal("gp_kernel: the postfix expression leaves " + to_string(depth) +
                  " matrices on the stack; a well-formed one leaves exactly 1");
  }
  // Nesting on the right costs depth: five leaves followed by four operators reach 5 and are
  // refused, while combining after each new leaf stays at 2.
  if (deepest >= 5) {
    throw Refusal("gp_kernel: the expression needs an operand stack " + to_string(deepest) + " deep and GP_MAX_STACK is " +
                  to_string(GP_MAX_STACK) +
                  ". That is a pinned CAPACITY (DEVIATION 1756). Refused rather than grown silently");
  }
  return deepest;
}

void gpr_host_validate_kernel(const GPHostKernelSpec& spec, std::int64_t n_features) {
  // The structure is checked first, since everything below and in the evaluators assumes a
  // well-formed list.
  gpr_host_kernel_stack_depth(spec);
  if (n_features < 1) throw Refusal("gp_validate_kernel: n_features must be positive, got " + to_string(n_features));
  for (std::size_t i = 0; i < spec.kinds.size(); ++i) {
    if (!is_leaf_with_scales(spec.kinds[i])) continue;
    const std::int64_t len = spec.ls_len.at(i), off = spec.ls_off.at(i);
    // One entry serves all features, and otherwise there must be one per feature, because
    // _gpr_scaled reads the entry at off + k for each feature k.
    if (len != 1 && len != n_features) {
      throw Refusal("gp_validate_kernel: node " + to_string(i) + " has a length scale of " + to_string(len) +
                    " entries; scikit-learn's _check_length_scale (kernels.py:34-48) accepts 1 (isotropic) or "
                    "n_features=" +
                    to_string(n_features) + " (ARD) and nothing between");
    }
    // Bounds the slice inside the shared table, so later reads of it need no test.
    if (off < 0 || off + len > static_cast<std::int64_t>(spec.ls.size())) {
      throw Refusal("gp_validate_kernel: node " + to_string(i) + " addresses length scales [" + to_string(off) + ", " +
                    to_string(off + len) + ") of a table holding " + to_string(spec.ls.size()));
    }
  }
}

// Gives the kernel value of a point with itself without building a matrix. Distance leaves are 1
// at distance 0 and white counts in full, so 2 * RBF + white 0.5 gives 2.5.
float gpr_host_kernel_diag(const GPHostKernelSpec& spec) {
  gpr_host_kernel_stack_depth(spec);
  std::vector<float> stack;
  for (std::size_t i = 0; i < spec.kinds.size(); ++i) {
    const std::int32_t k = spec.kinds[i];
    if (k == GP_K_CONST || k == GP_K_WHITE) {
      stack.push_back(flush(spec.kparams.at(i)));
    } else if (is_leaf_with_scales(k)) {
      stack.push_back(1.0f);
    } else {
      // The top operand is removed and the one below is replaced by the result, so the stack
      // shrinks by one.
      const float t = stack.back();
      stack.pop_back();
      const float u = stack.back();
      stack.back() = flush(k == GP_K_SUM ? t + u : t * u);
    }
  }
  return stack.back();
}

// Matches nu by its bits, so only the exact floats 0.5, 1.5 and 2.5 are accepted and the nearest
// neighbour of 1.5 is refused. NaN falls to the refusal as well.
int _matern_selector(float nu) {
  switch (std::bit_cast<std::uint32_t>(nu)) {
    case 0x3f000000u: return 0;
    case 0x3fc00000u: return 1;
    case 0x40200000u: return 2;
    default:
      throw Refusal("gp_matern_nu_selector: nu bits 0x" + chol_host_hex32_bits(nu) +
                    " is not one of the three closed forms. DEVIATION 1765");
  }
}

std::vector<float> _gpr_scaled(std::span<const float> X, std::int64_t rows, std::int64_t d, std::span<const float> ls,
                               std::int64_t off, std::int64_t len) {
  std::vector<float> out(static_cast<std::size_t>(rows * d));
  for (std::int64_t k = 0; k < d; ++k) {
    // A single length scale is reused for every feature. With one per feature, feature k takes its
    // own entry.
    const float s = flush(ls[static_cast<std::size_t>(len == 1 ? off : off + k)]);
    // Each coordinate is divided by the scale; multiplying by a reciprocal would round twice and
    // could change the result.
    for (std::int64_t i = 0; i < rows; ++i) out[i * d + k] = flush(flush(X[i * d + k]) / s);
  }
  return out;
}

std::vector<float> gpr_host_kernel_matrix(std::span<const float> X, std::int64_t m, std::span<const float> Y,
                                          std::int64_t n, std::int64_t d, const GPHostKernelSpec& spec, bool same) {
  if (m < 1 || n < 1 || d < 1) {
    throw Refusal("gp_kernel_matrix: m, n and d must all be positive, got " + to_string(m) + ", " + to_string(n) +
                  ", " + to_string(d));
  }
  // This also limits the operand stack to four m x n matrices.
  gpr_host_validate_kernel(spec, d);
  const std::size_t mn = static_cast<std::size_t>(m * n);
  std::vector<std::vector<float>> stack;
  for (std::size_t i = 0; i < spec.kinds.size(); ++i) {
    const std::int32_t k = spec.kinds[i];
    if (k == GP_K_SUM || k == GP_K_PROD) {
      // b is moved out before the pop, and the reference to a is taken after it. The result then
      // overwrites a in place, so an operator allocates no new matrix.
      std::vector<float> b = std::move(stack.back());
      stack.pop_back();
      std::vector<float>& a = stack.back();
      for (std::size_t e = 0; e < mn; ++e) {
        a[e] = k == GP_K_SUM ? flush(flush(a[e]) + flush(b[e])) : flush(flush(a[e]) * flush(b[e]));
      }
      continue;
    }
    std::vector<float> slot(mn, 0.0f);
    if (k == GP_K_CONST) {
      std::fill(slot.begin(), slot.end(), flush(spec.kparams.at(i)));
    } else if (k == GP_K_WHITE) {
      // White noise counts only when both sets are the same points, and then only where row and
      // column match. Between different sets the leaf stays all zero.
      if (same) {
        for (std::int64_t r = 0; r < std::min(m, n); ++r) slot[r * n + r] = flush(spec.kparams.at(i));
      }
    } else {
      fill_leaf(slot, X, m, Y, n, d, spec, i);
    }
    stack.push_back(std::move(slot));
  }
  // The move avoids copying the matrix, as returning an element of the vector would otherwise do.
  return std::move(stack.back());
}

void gpr_host_validate_data(std::span<const float> X, std::int64_t rows, std::int64_t cols, const std::string& name) {
  const std::string who = "gpr: " + name;
  if (rows < 1) throw Refusal(who + " must have at least one row, got " + to_string(rows));
  if (cols < 1) throw Refusal(who + " must have at least one feature, got " + to_string(cols));
  std::int64_t need = 0;
  // The overflow test runs first, so a wrapped product cannot pass by happening to equal the size.
  if (__builtin_mul_overflow(rows, cols, &need) || static_cast<std::int64_t>(X.size()) != need) {
    throw Refusal(who + " holds " + to_string(X.size()) + " floats, " + to_string(rows) + " x " + to_string(cols) +
                  " needs " + to_string(need));
  }
  for (std::size_t t = 0; t < X.size(); ++t) {
    const float v = X[t];
    if (!std::isfinite(v)) {
      // The flat index is turned back into a position: t = 7 with 3 features is row 2, feature 1.
      const std::string at = " at row " + to_string(t / cols) + ", feature " + to_string(t % cols);
      if (std::isnan(v)) {
        throw Refusal(who + " contains NaN" + at +
                      "; refused by name before any launch, because a NaN carries the VENDOR's payload and every "
                      "stage here is a certified card stage (IDENTITY_PATHS row 39)");
      }
      throw Refusal(who + " contains infinity" + at + " (bits 0x" + chol_host_hex32_bits(v) +
                    "); refused by name. An infinite coordinate reaches exp and returns a zero or a NaN rather than "
                    "an error");
    }
  }
}

// The length is compared before any value is read. The scan then stops at the first NaN or
// infinity, so the message names the lowest bad index.
void gpr_host_validate_targets(std::span<const float> y, std::int64_t n_train) {
  if (static_cast<std::int64_t>(y.size()) != n_train) {
    throw Refusal("gpr_fit_host: y holds " + to_string(y.size()) + " values for " + to_string(n_train) +
                  " training rows. **MULTI-OUTPUT IS NOT IMPLEMENTED** (gaussian_process/NOT_IMPLEMENTED.tsv, "
                  "DEVIATION 1763)");
  }
  for (std::size_t i = 0; i < y.size(); ++i) {
    if (std::isnan(y[i])) {
      throw Refusal("gpr_fit_host: y contains NaN at index " + to_string(i) + "; refused by name (DEVIATION 1768)");
    }
    if (std::isinf(y[i])) {
      throw Refusal("gpr_fit_host: y contains infinity at index " + to_string(i) + "; refused by name (DEVIATION 1768)");
    }
  }
}

void gpr_host_validate_alpha(float alpha) {
  if (std::isnan(alpha)) throw Refusal("gpr_fit_host: alpha is NaN; refused by name (DEVIATION 1768)");
  if (alpha < 0.0f) {
    throw Refusal("gpr_fit_host: alpha must be non-negative, got bits 0x" + chol_host_hex32_bits(alpha) +
                  ". alpha is a RIDGE added to the diagonal of the kernel matrix (scikit-learn _gpr.py:350); a "
                  "negative one subtracts from the diagonal and turns a positive-definite kernel matrix indefinite");
  }
  if (std::isinf(alpha)) throw Refusal("gpr_fit_host: alpha is +inf; refused by name");
  // The comparison is on bits, so only +0 and 2^-20 pass. Minus zero gets through the sign test
  // above but is refused here.
  const std::uint32_t b = std::bit_cast<std::uint32_t>(alpha);
  if (b != 0u && b != 0x35800000u) {
    throw Refusal("gpr_fit_host: NUMERIC_IDENTICAL refuses the unpinned alpha 0x" + chol_host_hex32_bits(alpha) +
                  ". The ridge is part of profile deruzo.identical.gp.fp32.v1, which CONTAINS "
                  "deruzo.identical.cholesky.fp32.v1, and alpha IS that profile's jitter passed through unchanged "
                  "(DEVIATION 1751). The two pinned values are 0x00000000 (no ridge) and 0x" +
                  chol_host_hex32_bits(cholesky::host::kCholPinnedJitter) +
                  " (2^-20). scikit-learn's default alpha=1e-10 is a NO-OP on a unit float32 diagonal (DEVIATION "
                  "1752). DEVIATION 1637");
  }
}

// Adds -fit/2, -logdet/2 and -(n/2) log(2 pi). For a fit of 4, logdet 2 and n = 2 that is -2 - 1 -
// 1.8379 = -4.8379. The first two are summed before the constant joins, and a different order
// could round differently.
float gpr_host_lml(float data_fit, float logdet, std::int64_t n) {
  const float a = flush(-0.5f * flush(data_fit));
  const float b = flush(-0.5f * flush(logdet));
  const float s = flush(a + b);
  const float l2pi = std::bit_cast<float>(0x3feb3f8eu);
  const float c = flush(flush(-0.5f * static_cast<float>(n)) * l2pi);
  return flush(c + s);
}

}  // namespace deruzo::gaussian_process::host
