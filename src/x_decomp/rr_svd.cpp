// HostExec::svd: scaled copy, R by the sliced QR, Hestenes rotations of the rows of B = Rᵀ
// in round-robin order.
#include "x_decomp/rr_svd.hpp"

#include <cmath>
#include <cstring>
#include <vector>

#include "checks/numerics.hpp"
#include "core/flush.hpp"
#include "core/refusal.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/rr.hpp"

namespace deruzo::x_decomp::rr_svd {

Lane4 _host_tree4(std::array<Lane4, 256>& records) {
  std::array<float, 256> a, b, c, zero{};
  for (int i = 0; i < 256; ++i) a[i] = records[i][0], b[i] = records[i][1], c[i] = records[i][2];
  // Each lane folds on its own, so the two-array halving of the eigen-solver serves here.
  _rr_tree(a, b);
  _rr_tree(c, zero);
  for (int i = 0; i < 256; ++i) records[i] = {a[i], b[i], c[i], 0.0f};
  return records[0];
}

}  // namespace deruzo::x_decomp::rr_svd

namespace deruzo::x_decomp::host {

namespace {

using checks::numerics::portable_sqrtf;
using rr_svd::Lane4;

constexpr int kSweeps = 60;

inline float psqrt(float x) { return flush(portable_sqrtf(x)); }

// 256-lane fused sums over k of row p (and q) of B: (Σ bp², Σ bq², Σ bq·bp).
Lane4 pair_stats(const float* bp, const float* bq, std::int64_t n) {
  std::array<Lane4, 256> rec{};
  for (std::int64_t k = 0; k < n; ++k) {
    Lane4& l = rec[k & 255];
    const float x = flush(bp[k]), y = flush(bq[k]);
    l[2] = flush(std::fma(y, x, l[2]));
    l[0] = flush(std::fma(x, x, l[0]));
    l[1] = flush(std::fma(y, y, l[1]));
  }
  return rr_svd::_host_tree4(rec);
}

// Rotates rows p and q of B and W when the pair is not yet orthogonal; true when it did.
bool rotate_pair(float* B, float* W, std::int64_t n, std::int64_t p, std::int64_t q) {
  const Lane4 st = pair_stats(B + p * n, B + q * n, n);
  const float al = st[0], be = st[1], ga = st[2];
  const float thr = flush(0x1p-20f * flush(psqrt(al) * psqrt(be)));
  if (!(std::fabs(ga) > thr)) return false;
  const float mn = al < be ? al : be, mx = al < be ? be : al;
  if (!(mn >= flush(0x1p-48f * mx))) return false;
  const float zeta = flush(flush(be - al) / flush(ga + ga));
  const float g = (zeta < 0.0f || std::isnan(zeta)) ? -1.0f : 1.0f;
  const float t = flush(g / flush(std::fabs(zeta) + psqrt(flush(std::fma(zeta, zeta, 1.0f)))));
  const float c = flush(1.0f / psqrt(flush(std::fma(t, t, 1.0f))));
  const float s = flush(t * c);
  for (float* M : {B, W}) {
    float* rp = M + p * n;
    float* rq = M + q * n;
    for (std::int64_t k = 0; k < n; ++k) {
      const float x = rp[k], y = rq[k];
      rp[k] = flush(std::fma(c, x, -flush(s * y)));
      rq[k] = flush(std::fma(s, x, flush(c * y)));
    }
  }
  return true;
}

}  // namespace

void HostExec::svd(const float* a, std::int64_t m, std::int64_t n, float* sv, float* v) {
  std::vector<float> A(a, a + (m > 0 && n > 0 ? m * n : 0));
  const EsScale scale = host_es_scale(A, static_cast<std::int64_t>(A.size()));
  const std::vector<float> R = _qr_r(A.data(), m, n);
  A = {};
  std::vector<float> B(static_cast<std::size_t>(n * n)), W(static_cast<std::size_t>(n * n), 0.0f);
  for (std::int64_t i = 0; i < n; ++i) {
    W[i * n + i] = 1.0f;
    for (std::int64_t j = 0; j < n; ++j) B[i * n + j] = R[j * n + i];
  }
  bool converged = true;
  if (n >= 2) {
    const std::int64_t m2 = n % 2 == 0 ? n : n + 1;
    const std::int64_t half = m2 / 2;
    // The pairs of one round touch disjoint rows and could run in tasks, but a round is
    // short (about 0.1 ms at n = 256) and tasks measured slower than the calling thread.
    converged = false;
    for (int sweep = 0; sweep < kSweeps && !converged; ++sweep) {
      bool rotated = false;
      for (std::int64_t r = 0; r + 1 < m2; ++r)
        for (std::int64_t k = 0; k < half; ++k) {
          const auto [p, q] = rr_pair(r, k, m2);
          if (q < n) rotated |= rotate_pair(B.data(), W.data(), n, p, q);
        }
      converged = !rotated;
    }
  }
  std::vector<float> s(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    std::array<Lane4, 256> rec{};
    for (std::int64_t k = 0; k < n; ++k) {
      const float b = flush(B[i * n + k]);
      rec[k & 255][0] = flush(std::fma(b, b, rec[k & 255][0]));
    }
    s[i] = psqrt(rr_svd::_host_tree4(rec)[0]);
  }
  if (!converged) throw Refusal("x_decomp svd: the round-robin one-sided Jacobi did not converge");
  host_es_unscale(s, scale);
  std::memcpy(sv, s.data(), sizeof(float) * n);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = W[j * n + i];
}

}  // namespace deruzo::x_decomp::host
