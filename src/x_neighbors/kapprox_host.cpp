/*
 * Computes three families of kernel feature maps on rows of floats. op_achi2 expands each element
 * into a root and cosine and sine pairs; op_skew_weights makes weights that op_skew_transform
 * projects rows onto before a cosine. The count sketch hashes a row once per degree and joins the
 * sketches by circular convolution. It runs whole through op_pcs or op_pcs_resident, or in stages:
 * op_pcs_sketch, then op_pcs_copy0, then op_pcs_conv for k = 1 to K - 1, each fed the previous
 * output as P.
 */
#include "x_neighbors/kapprox_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_neighbors/host_ops.hpp"

namespace deruzo::x_neighbors::kapprox_host {

namespace {

namespace nm = checks::numerics;
using host_ops::_items;

const float kPi = std::bit_cast<float>(0x40490FDBu);
const float kInvPi = std::bit_cast<float>(0x3EA2F983u);
const float kSqrt2 = std::bit_cast<float>(0x3FB504F3u);
// The guards for non-finite input return this one pattern, so their result does not carry the sign
// or payload of the input.
const float kNaN = std::bit_cast<float>(0x7FC00000u);

// acc[e] = flush(fma(pj, q[e], acc[e])) for e < len, eight lanes at a time.
void fma_run(float pj, const float* q, float* acc, std::int64_t len) {
  const __m256 p = _mm256_set1_ps(pj);
  std::int64_t e = 0;
  for (; e + 8 <= len; e += 8)
    _mm256_storeu_ps(acc + e, flush8(_mm256_fmadd_ps(p, _mm256_loadu_ps(q + e), _mm256_loadu_ps(acc + e))));
  // std::fma rounds once, as the vector instruction does, so an entry gets the same bits in a lane
  // or in this tail. That lets callers cut the entry range anywhere.
  for (; e < len; ++e) acc[e] = flush(std::fma(pj, q[e], acc[e]));
}

// Entries [e0, e1) of the circular convolution of P and Q (D values each) into out, each
// entry the chain over j = 0 .. D-1 in order from +0. The loop runs j outside so that the
// entries, which are independent, share vector lanes; each entry's chain keeps its order.
void conv_entries(const float* P, const float* Q, float* out, std::int64_t D, std::int64_t e0, std::int64_t e1) {
  // out is cleared and accumulated while P and Q are still being read, so it must share no memory
  // with either.
  std::fill(out + e0, out + e1, 0.0f);
  for (std::int64_t j = 0; j < D; ++j) {
    // e >= j reads Q[e - j]; e < j reads Q[e - j + D].
    const std::int64_t lo_end = std::min(e1, j);
    // With D = 4 and j = 1 over all entries, entry 0 wraps round to Q[3] here, and entries 1 to 3
    // read Q[0] to Q[2] in the second run.
    if (e0 < lo_end) fma_run(P[j], Q + (e0 - j + D), out + e0, lo_end - e0);
    const std::int64_t hi_start = std::max(e0, j);
    if (hi_start < e1) fma_run(P[j], Q + (hi_start - j), out + hi_start, e1 - hi_start);
  }
}

// Borrows its three arrays, which must outlive it. a and b are the flushed square roots of gamma
// and coef0, taken once per call rather than per row.
struct Hash {
  const float* X;
  const std::int32_t* H;
  const std::int32_t* S;
  std::int64_t d, f;
  float a, b;
};

Hash make_hash(const float* X, const std::int32_t* H, const std::int32_t* S, std::int64_t d, std::int64_t f,
               float gamma, float coef0) {
  return {X, H, S, d, f, flush(nm::portable_sqrtf(gamma)), flush(nm::portable_sqrtf(coef0))};
}

// sketch (D values) = the degree-k sketch of row r.
void sketch_into(const Hash& h, std::int64_t r, std::int64_t k, float* sketch, std::int64_t D) {
  std::fill(sketch, sketch + D, 0.0f);
  const float* x = h.X + r * h.d;
  for (std::int64_t col = 0; col < h.f; ++col) {
    const std::int64_t i = k * h.f + col;
    // Columns from d on have no input element and take b instead: with f = d + 1 the last column
    // adds the constant term.
    float v = col < h.d ? flush(h.a * flush(x[col])) : h.b;
    if (h.S[i] < 0) v = -v;
    // Several columns may share a bucket; they are added in ascending column order, which fixes
    // the rounding.
    float& slot = sketch[h.H[i]];
    slot = flush(flush(slot) + flush(v));
  }
}

// Row r of the full map into out_row; scratch holds 3·D values (product, sketch, entries).
void pcs_row(const Hash& h, std::int64_t r, float* out_row, std::int64_t D, std::int64_t K, float* scratch) {
  float* P = scratch;
  float* Q = scratch + D;
  float* acc = scratch + 2 * D;
  if (K < 1) {
    std::fill(out_row, out_row + D, 0.0f);
    return;
  }
  sketch_into(h, r, 0, P, D);
  // After step k, P holds the convolution of sketches 0 to k. The result goes through acc because
  // every entry needs the whole old P. With K = 1 the loop is skipped and the first sketch is the
  // output.
  for (std::int64_t k = 1; k < K; ++k) {
    sketch_into(h, r, k, Q, D);
    conv_entries(P, Q, acc, D, 0, D);
    std::memcpy(P, acc, sizeof(float) * D);
  }
  std::memcpy(out_row, P, sizeof(float) * D);
}

}  // namespace

float kf_cos(float theta) {
  if (!std::isfinite(theta)) return kNaN;
  // Cosine is even, so the sign of theta can be dropped.
  return nm::_cephes_sincosf_core(std::fabs(theta), 1.0f, true);
}

float kf_sin(float theta) {
  if (!std::isfinite(theta)) return kNaN;
  const float s = nm::_cephes_sincosf_core(std::fabs(theta), 1.0f, false);
  // Sine is odd, so the sign comes back here; signbit also catches -0, which a comparison with
  // zero would miss.
  return std::signbit(theta) ? -s : s;
}

void op_achi2(const float* X, float* out, std::int64_t n, std::int64_t d, std::int64_t s, float L) {
  // One root feature plus a pair for each j from 1 to s - 1: s = 3 and d = 2 give 5 features per
  // element and a width of 10.
  const std::int64_t width = d * (2 * s - 1);
  _items(n * d, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      const std::int64_t r = t / d, c = t - r * d;
      float* o = out + r * width + c;
      const float x = flush(X[t]);
      // Also taken by subnormals, which flush has turned into zero. The logarithm below has no
      // finite value at zero, and kf_cos and kf_sin would turn that into NaN.
      if (x == 0.0f) {
        for (std::int64_t k = 0; k < 2 * s - 1; ++k) o[k * d] = 0.0f;
        continue;
      }
      const float z = flush(flush(x + x) * L);
      o[0] = flush(nm::portable_sqrtf(flush(x * L)));
      const float g = flush(flush(nm::portable_logf(x)) * L);
      for (std::int64_t j = 1; j < s; ++j) {
        const float fj = static_cast<float>(j);
        const float tau = flush(flush(fj * kPi) * L);
        // The hyperbolic cosine of tau, as the mean of its two exponentials.
        const float hc = flush(flush(flush(nm::portable_expf(tau)) + flush(nm::portable_expf(-tau))) * 0.5f);
        const float fv = flush(nm::portable_sqrtf(flush(z / hc)));
        const float th = flush(fj * g);
        // Pair j fills blocks 2j - 1 and 2j, so j = 1 writes blocks 1 and 2, and j = 2 writes 3
        // and 4; block 0 holds the root.
        o[(2 * j - 1) * d] = flush(fv * flush(kf_cos(th)));
        o[2 * j * d] = flush(fv * flush(kf_sin(th)));
      }
    }
  });
}

void skew_weights_item(std::int64_t i, const float* U, float* W) {
  const float u = flush(U[i]);
  if (!std::isfinite(u)) {
    W[i] = kNaN;
    return;
  }
  // The tangent of u; the weight is its logarithm over pi, so u near pi/4 gives a weight near 0.
  const float q = flush(flush(kf_sin(u)) / flush(kf_cos(u)));
  W[i] = flush(flush(nm::portable_logf(q)) * kInvPi);
}

void op_skew_weights(const float* U, float* W, std::int64_t n) {
  _items(n, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) skew_weights_item(i, U, W);
  });
}

void op_skew_transform(const float* X, const float* W, const float* offsets, float* out, std::int64_t n,
                       std::int64_t d, std::int64_t m) {
  // Must precede the scale below, which divides by the square root of m.
  if (m < 1) return;
  const float a = flush(kSqrt2 / flush(nm::portable_sqrtf(static_cast<float>(m))));
  _items(n * m, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      const std::int64_t r = t / m, j = t - r * m;
      const float* x = X + r * d;
      float acc = 0.0f;
      // W is d × m, so the weights of output column j lie m floats apart.
      for (std::int64_t k = 0; k < d; ++k) acc = flush(std::fma(flush(x[k]), flush(W[k * m + j]), acc));
      const float tau = flush(acc + flush(offsets[j]));
      out[t] = flush(a * flush(kf_cos(tau)));
    }
  });
}

void op_pcs(const float* X, const std::int32_t* H, const std::int32_t* S, float* out, std::int64_t n,
            std::int64_t d, std::int64_t f, std::int64_t D, std::int64_t K, float gamma, float coef0) {
  const Hash h = make_hash(X, H, S, d, f, gamma, coef0);
  _items(n, [&](std::int64_t b, std::int64_t e) {
    // Allocated inside the range body so that concurrent ranges never share scratch; one buffer
    // then serves all rows of the range.
    std::vector<float> scratch(static_cast<std::size_t>(std::max<std::int64_t>(3 * D, 1)));
    for (std::int64_t r = b; r < e; ++r) pcs_row(h, r, out + r * D, D, K, scratch.data());
  });
}

void op_pcs_resident(const float* X, const std::int32_t* H, const std::int32_t* S, float* out, std::int64_t n,
                     std::int64_t d, std::int64_t f, std::int64_t D, std::int64_t K, float gamma, float coef0) {
  const Hash h = make_hash(X, H, S, d, f, gamma, coef0);
  std::vector<float> scratch(static_cast<std::size_t>(std::max<std::int64_t>(3 * D, 1)));
  for (std::int64_t r = 0; r < n; ++r) pcs_row(h, r, out + r * D, D, K, scratch.data());
}

void op_pcs_sketch(const float* X, const std::int32_t* H, const std::int32_t* S, float* sketches, std::int64_t n,
                   std::int64_t d, std::int64_t f, std::int64_t D, std::int64_t K, float gamma, float coef0) {
  const Hash h = make_hash(X, H, S, d, f, gamma, coef0);
  _items(n * K, [&](std::int64_t b, std::int64_t e) {
    // One item per row and degree: with K = 3, item 7 is degree 1 of row 2 and lands at offset
    // 7·D.
    for (std::int64_t t = b; t < e; ++t) sketch_into(h, t / K, t % K, sketches + t * D, D);
  });
}

void op_pcs_copy0(const float* sketches, float* P, std::int64_t n, std::int64_t D, std::int64_t K) {
  _items(n * D, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t t = b; t < e; ++t) {
      const std::int64_t r = t / D;
      std::memcpy(P + t, sketches + r * K * D + (t - r * D), sizeof(float));
    }
  });
}

void op_pcs_conv(const float* P, const float* sketches, float* out, std::int64_t n, std::int64_t D, std::int64_t K,
                 std::int64_t k, Form form) {
  const auto plain_row = [&](std::int64_t r) {
    const float* p = P + r * D;
    const float* q = sketches + (r * K + k) * D;
    for (std::int64_t e = 0; e < D; ++e) {
      float acc = 0.0f;
      for (std::int64_t j = 0; j < D; ++j) acc = flush(std::fma(p[j], q[e >= j ? e - j : e - j + D], acc));
      out[r * D + e] = acc;
    }
  };
  // Both of these forms stay on the calling thread, since overlapping rows must see earlier stores
  // in row order.
  if (form != Form::fast) {
    using in_order::span;
    for (std::int64_t r = 0; r < n; ++r) {
      const in_order::Span row = span(out, r * D, D);
      if (form == Form::plain || row.meets(span(P, r * D, D)) || row.meets(span(sketches, (r * K + k) * D, D)))
        plain_row(r);
      else
        conv_entries(P + r * D, sketches + (r * K + k) * D, out + r * D, D, 0, D);
    }
    return;
  }
  _items(n * D, [&](std::int64_t b, std::int64_t e) {
    // The range's entries, row by row: each row's run shares its vector lanes.
    for (std::int64_t t = b; t < e;) {
      // A range may start and stop inside a row: with D = 4, entries 2 to 8 become 2 and 3 of row
      // 0, all of row 1 and entry 0 of row 2.
      const std::int64_t r = t / D, e0 = t - r * D, e1 = std::min(D, e - r * D);
      conv_entries(P + r * D, sketches + (r * K + k) * D, out + r * D, D, e0, e1);
      t = r * D + e1;
    }
  });
}

}  // namespace deruzo::x_neighbors::kapprox_host
