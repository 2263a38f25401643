/*
 * Computes eigenvalues and eigenvectors of symmetric matrices, one matrix per item, by one of two
 * Jacobi solvers chosen by order and a record flag. Both write eigenvalues in descending order
 * with eigenvectors in the matching columns of V, and both turn each column so that its
 * largest-magnitude entry is not negative. Both also overwrite the input matrix, so its contents
 * can't be used afterwards.
 */
#include "x_prep/host/rr_eigh_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <numeric>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/rr.hpp"

namespace deruzo::x_prep::host::rr_eigh_host {

namespace {

using std::int64_t;

float sq(float x) { return flush(checks::numerics::portable_sqrtf(flush(x))); }

// Total order of float32 bits, -0 taken as +0: negative values below positive ones, a
// NaN with the sign clear above +inf and one with the sign set below -inf.
std::uint32_t total_key(float x) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(x);
  if (b == 0x80000000u) b = 0;
  // Inverting negative patterns reverses their order: -1 (0xBF800000) becomes 0x407FFFFF, below
  // the 0x80000000 of zero and the 0xBF800000 of +1.
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

void round_robin(float* A, float* w, float* V, int64_t n) {
  const int64_t nn = n * n;
  std::vector<float> m(A, A + nn);
  // The scale must be kept until the eigenvalues are read back, because it is undone on them
  // before they are sorted.
  const x_decomp::EsScale scale = x_decomp::host_es_scale(m, nn);
  x_decomp::EighResult res =
      x_decomp::host_eigh_rr(std::move(m), std::vector<float>(static_cast<size_t>(nn), 0.0f), n, 32, 1e-7f);
  std::vector<float>& v = res.v;
  for (int64_t c = 0; c < n; ++c) {
    int64_t best = 0;
    for (int64_t r = 1; r < n; ++r)
      if (std::fabs(v[r * n + c]) > std::fabs(v[best * n + c])) best = r;
    if (std::signbit(v[best * n + c]))
      for (int64_t r = 0; r < n; ++r) v[r * n + c] = -v[r * n + c];
  }
  std::vector<float> d(static_cast<size_t>(n));
  for (int64_t k = 0; k < n; ++k) d[k] = flush(res.a[k * n + k]);
  x_decomp::host_es_unscale(d, scale);
  std::vector<int64_t> order(static_cast<size_t>(n));
  std::iota(order.begin(), order.end(), int64_t{0});
  // The integer keys give a consistent order even with NaN, and stability keeps equal eigenvalues
  // in the solver's order.
  std::stable_sort(order.begin(), order.end(),
                   [&](int64_t x, int64_t y) { return total_key(d[x]) > total_key(d[y]); });
  for (int64_t t = 0; t < n; ++t) {
    w[t] = d[order[t]];
    for (int64_t r = 0; r < n; ++r) V[r * n + t] = flush(v[r * n + order[t]]);
  }
  std::fill(A, A + nn, 0.0f);
}

// Rotates columns I and J of row-major rows (stride n) by (c, s): x_I = c·a - s·b,
// x_J = s·a + c·b, products flushed first.
void rotate(float& x, float& y, float c, float s) {
  // Both inputs are copied first because x is overwritten before y is computed from the old pair.
  const float a = flush(x), b = flush(y);
  x = flush(flush(c * a) - flush(s * b));
  y = flush(flush(s * a) + flush(c * b));
}

void cyclic(float* A, float* w, float* V, int64_t n) {
  for (int64_t r = 0; r < n; ++r)
    for (int64_t c = 0; c < n; ++c) V[r * n + c] = r == c ? 1.0f : 0.0f;
  const auto at = [&](int64_t r, int64_t c) -> float& { return A[r * n + c]; };
  for (int sweep = 0; sweep < 64; ++sweep) {
    bool rotated = false;
    for (int64_t I = 0; I + 1 < n; ++I)
      for (int64_t J = I + 1; J < n; ++J) {
        const float x = flush(at(I, J));
        if (x == 0.0f) continue;
        const float diag = flush(std::fabs(flush(at(I, I))) + std::fabs(flush(at(J, J))));
        // An off-diagonal entry is negligible when even 64 times it vanishes in the float sum:
        // with diag 1, 1e-10 adds 6.4e-9 and leaves 1. It is zeroed without counting as a
        // rotation.
        if (flush(flush(64.0f * std::fabs(x)) + diag) == diag) {
          at(I, J) = at(J, I) = 0.0f;
          continue;
        }
        const float theta = flush(flush(flush(at(J, J)) - flush(at(I, I))) / flush(2.0f * x));
        float t;
        // For huge theta the tangent is close to 1 / (2 theta); this form avoids squaring theta,
        // which would overflow float for still larger values.
        if (std::fabs(theta) > 1e18f) {
          t = flush(0.5f / theta);
        } else {
          t = flush(1.0f / flush(std::fabs(theta) + sq(flush(flush(theta * theta) + 1.0f))));
          if (theta < 0.0f) t = flush(0.0f - t);
        }
        const float c = flush(1.0f / sq(flush(flush(t * t) + 1.0f)));
        const float s = flush(t * c);
        const float u = flush(t * x);
        // The 2x2 block is updated in closed form: for rows (2, 1) and (1, 2), theta is 0, t is 1
        // and u is 1, giving 1 and 3 on the diagonal.
        at(I, I) = flush(flush(at(I, I)) - u);
        at(J, J) = flush(flush(at(J, J)) + u);
        at(I, J) = at(J, I) = 0.0f;
        for (int64_t e = 0; e < n; ++e) {
          if (e == I || e == J) continue;
          float a_ = at(e, I), b_ = at(e, J);
          rotate(a_, b_, c, s);
          // Writes both mirrored cells, since later steps read either triangle and need the matrix
          // to stay symmetric.
          at(e, I) = at(I, e) = a_;
          at(e, J) = at(J, e) = b_;
        }
        for (int64_t r = 0; r < n; ++r) rotate(V[r * n + I], V[r * n + J], c, s);
        rotated = true;
      }
    // A sweep without a rotation leaves nothing above the threshold, so the remaining sweeps are
    // skipped.
    if (!rotated) break;
  }
  for (int64_t k = 0; k < n; ++k) w[k] = flush(at(k, k));
  for (int64_t k = 0; k < n; ++k) {
    int64_t best = k;
    for (int64_t l = k + 1; l < n; ++l)
      if (w[l] > w[best]) best = l;
    if (best == k) continue;
    // Eigenvalue and eigenvector column move together, or the pairs would no longer match.
    std::swap(w[k], w[best]);
    for (int64_t r = 0; r < n; ++r) std::swap(V[r * n + k], V[r * n + best]);
  }
  for (int64_t c = 0; c < n; ++c) {
    int64_t best = 0;
    for (int64_t r = 1; r < n; ++r)
      if (std::fabs(flush(V[r * n + c])) > std::fabs(flush(V[best * n + c]))) best = r;
    const float e = flush(V[best * n + c]);
    if (e < 0.0f)
      for (int64_t r = 0; r < n; ++r) V[r * n + c] = flush(0.0f - V[r * n + c]);
  }
}

}  // namespace

void eigh_rr_host_unit(int64_t i, float* a, const int32_t* p) {
  const auto rec = core::slots_of<EighRrSlots>(p);
  const int64_t n = rec.order;
  if (n < 1) return;
  float* A = a + int64_t{rec.x} + i * rec.stride;
  float* w = a + int64_t{rec.values} + i * n;
  float* V = a + int64_t{rec.vectors} + i * n * n;
  // Orders up to 23 take the cyclic solver; larger ones do so only when the record's flag is
  // nonzero.
  if (n > 23 && rec.cyclic == 0)
    round_robin(A, w, V, n);
  else
    cyclic(A, w, V, n);
}

}  // namespace deruzo::x_prep::host::rr_eigh_host
