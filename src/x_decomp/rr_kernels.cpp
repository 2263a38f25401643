// The eight-lane (AVX2) forms of the Jacobi round kernels.
#include "x_decomp/rr_kernels.hpp"

#include <utility>

#include "common/flush.hpp"
#include "core/vec_lanes.hpp"
#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels {

const Kernels kLanes8 = detail::kTable<core::Lanes8>;

namespace {

// The slot of index i in round r (0 <= r < m - 1) of the tournament over m indices (as
// rr_pair deals them).
std::int64_t slot_of(std::int64_t i, std::int64_t r, std::int64_t m) {
  const std::int64_t mod = m - 1;
  if (i == mod || i == r) return 0;
  const std::int64_t k = i >= r ? i - r : i - r + mod;
  return k < m / 2 ? k : mod - k;
}

// Slot k's pair (smaller, larger) as row_pair takes it: slot 0 is (r, m - 1).
std::pair<std::int64_t, std::int64_t> pair_of(std::int64_t r, std::int64_t k, std::int64_t m) {
  const std::int64_t mod = m - 1;
  if (k == 0) return {r, mod};
  const std::int64_t x = r + k >= mod ? r + k - mod : r + k, y = r >= k ? r - k : r - k + mod;
  return x < y ? std::pair{x, y} : std::pair{y, x};
}

template <bool Steps>
float block_element(float cR, float sR, float cM, float sM, bool m_below, float up, float uq, float wp, float wq,
                    int pick) {
  if (m_below)
    detail::block<detail::Scalar, true, Steps>(cR, sR, cM, sM, up, uq, wp, wq);
  else
    detail::block<detail::Scalar, false, Steps>(cR, sR, cM, sM, up, uq, wp, wq);
  const float out[4] = {up, uq, wp, wq};
  return out[pick];
}

}  // namespace

float element_after_round(const RoundView& rv, std::int64_t x, std::int64_t y) {
  const std::int64_t n = rv.n, m = 2 * rv.half, r = rv.r;
  const float* a = rv.a;
  const std::int64_t X = slot_of(x, r, m), Y = slot_of(y, r, m);
  const auto [u, w] = pair_of(r, X, m);
  const float cR = rv.c[X], sR = rv.s[X];
  if (X == Y) {
    if (x != y) return 0.0f;
    if (w >= n) return a[x * n + x];  // the phantom's slot: its diagonal is left as it is
    const float t = flush(flush(sR) / flush(cR));
    // Once, the element is current in the row of the slot's b index (m - 1 for slot 0).
    const std::int64_t b = X == 0 ? m - 1 : (r - X + m - 1) % (m - 1);
    const float d = flush(t * (rv.once ? a[b * n + (b == u ? w : u)] : a[u * n + w]));
    return x == u ? flush(a[u * n + u] - d) : flush(a[w * n + w] + d);
  }
  const auto [p, q] = pair_of(r, Y, m);
  // A phantom index (the larger of slot 0's pair, for odd n) reads as zero.
  const bool win = w < n, qin = q < n;
  // Element (i, j) from row i, or once with Y below X from row j.
  const auto at = [&](std::int64_t i, std::int64_t j) { return rv.once && Y < X ? a[j * n + i] : a[i * n + j]; };
  const float up = at(u, p), uq = qin ? at(u, q) : 0.0f;
  const float wp = win ? at(w, p) : 0.0f, wq = win && qin ? at(w, q) : 0.0f;
  const int pick = (x == u ? 0 : 2) + (y == p ? 0 : 1);
  return rv.flush_steps ? block_element<true>(cR, sR, rv.c[Y], rv.s[Y], Y < X, up, uq, wp, wq, pick)
                        : block_element<false>(cR, sR, rv.c[Y], rv.s[Y], Y < X, up, uq, wp, wq, pick);
}

}  // namespace deruzo::x_decomp::rr_kernels
