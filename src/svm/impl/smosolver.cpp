/*
 * Picks a working set of rows and runs two-variable SMO steps on it, in float32. make_ws_state
 * sizes the state once; select_working_set then ranks the rows by f and fills st.idx, and
 * solve_working_set optimises the alphas of those rows on a kernel block K laid out in st.idx
 * order. The solve writes a.alpha but leaves a.f as it was, reporting the signed alpha changes in
 * change. st.idx_save carries one selection into the next.
 */
#include "svm/impl/smosolver.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <numeric>

#include "common/flush.hpp"

namespace deruzo::svm::impl {
namespace {

constexpr float kInf = std::numeric_limits<float>::infinity();
constexpr float kEtaFloor = 1e-12f;

// Upper set: alpha * s can still grow within the box [0, c]. in_lower is the mirror, where it can
// still shrink; a row strictly inside the box is in both, and s == 0 is in neither.
inline bool in_upper(float s, float a, float c) { return (s > 0.0f && a < c) || (s < 0.0f && a > 0.0f); }
inline bool in_lower(float s, float a, float c) { return (s > 0.0f && a > 0.0f) || (s < 0.0f && a < c); }

// Total order on float32 bits: -NaN payloads, -inf, negatives, -0, +0, positives, +inf, +NaN.
inline std::uint32_t orderable(float v) {
  const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
  return (b & 0x80000000u) ? ~b : (b | 0x80000000u);
}

// Zero or negative curvature, as from two identical rows, divides by 1e-12 instead. A NaN eta
// passes through, since the comparison is false.
inline float eta_floor(float eta) { return kEtaFloor > eta ? kEtaFloor : eta; }

}  // namespace

_WsState make_ws_state(std::int64_t n_train) {
  _WsState st;
  st.n_train = n_train;
  st.n_ws = std::min<std::int64_t>(n_train, 1024);
  st.idx.resize(static_cast<std::size_t>(st.n_ws));
  std::iota(st.idx.begin(), st.idx.end(), 0);
  st.idx_save = st.idx;
  return st;
}

// Places up to n_needed marked rows at st.idx[n_already...], keeping sorted order, and returns how
// many. Rows already placed are unmarked first, so st.idx gets no duplicates. With 5 kept and 2
// needed, copy_front takes ranks 0 and 1, otherwise ranks 3 and 4.
std::int64_t _gather_available(_WsState& st, std::span<const std::int32_t> sorted, std::span<std::uint8_t> available,
                               std::int64_t n_already, std::int64_t n_needed, bool copy_front) {
  for (std::int64_t p = 0; p < n_already; ++p) available[static_cast<std::size_t>(st.idx[p])] = 0;
  std::int64_t kept = 0;
  for (const std::int32_t e : sorted) kept += available[static_cast<std::size_t>(e)] ? 1 : 0;
  const std::int64_t m = std::max<std::int64_t>(0, std::min(kept, n_needed));
  // The kept entries to place are those with rank [first, first + m) among the kept.
  const std::int64_t first = copy_front ? 0 : kept - m;
  std::int64_t rank = 0, out = n_already;
  for (const std::int32_t e : sorted) {
    if (!available[static_cast<std::size_t>(e)]) continue;
    if (rank >= first && rank < first + m) st.idx[static_cast<std::size_t>(out++)] = e;
    ++rank;
  }
  return m;
}

void select_working_set(_WsState& st, const SmoArrays& a) {
  const std::int64_t n_ws = st.n_ws, n = st.n_train;
  const std::int64_t nc = n_ws / 4;
  std::int64_t n_already = 0;
  if (st.first_call) {
    // With fewer than 4 slots nc is 0, so every call selects from scratch.
    if (nc >= 1) st.first_call = false;
  } else {
    // Slots 2nc to 4nc of the last set move to the front: for 1024 slots, 512..1023 become 0..511,
    // leaving 256 for each side.
    for (std::int64_t p = 0; p < 2 * nc; ++p) st.idx[p] = st.idx_save[2 * nc + p];
    n_already = 2 * nc;
  }
  st.keys.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) {
    // The row number in the low half makes keys distinct, so equal f sort by row and the result
    // doesn't depend on the sort algorithm.
    st.keys[i] = (static_cast<std::uint64_t>(orderable(a.f[i])) << 32) + static_cast<std::uint64_t>(i);
  }
  std::sort(st.keys.begin(), st.keys.end());
  st.sorted.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) st.sorted[i] = static_cast<std::int32_t>(st.keys[i] & 0xffffffffu);
  st.available.resize(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) st.available[i] = in_upper(a.s[i], a.alpha[i], a.C[i]) ? 1 : 0;
  const std::int64_t n_up = _gather_available(st, st.sorted, st.available, n_already, (n_ws - n_already) / 2, true);
  for (std::int64_t i = 0; i < n; ++i) st.available[i] = in_lower(a.s[i], a.alpha[i], a.C[i]) ? 1 : 0;
  const std::int64_t n_low =
      _gather_available(st, st.sorted, st.available, n_already + n_up, n_ws - n_already - n_up, false);
  const std::int64_t placed = n_already + n_up + n_low;
  if (placed < n_ws) {
    // Any row not yet placed may fill the rest; n_ws <= n guarantees enough of them.
    std::fill(st.available.begin(), st.available.end(), std::uint8_t{1});
    _gather_available(st, st.sorted, st.available, placed, n_ws - placed, true);
  }
  st.idx_save = st.idx;
}

InnerResult solve_working_set(const _WsState& st, const SmoArrays& a, std::span<const float> K, std::int64_t cap,
                              float tol32, std::span<float> change) {
  const std::int64_t m = st.n_ws;
  std::vector<float> C(m), s(m), f(m), al(m), saved(m), Kd(m);
  for (std::int64_t p = 0; p < m; ++p) {
    const std::size_t e = static_cast<std::size_t>(st.idx[p]);
    C[p] = a.C[e];
    s[p] = a.s[e];
    f[p] = a.f[e];
    al[p] = a.alpha[e];
    Kd[p] = K[p * m + p];
  }
  saved = al;
  const std::int32_t* key = st.idx.data();
  InnerResult res;
  float level = 0.0f;
  std::int64_t t = 0;
  for (; t < cap; ++t) {
    // u: smallest f over the upper set (others count as +inf), ties to the smaller key.
    std::int64_t u = -1;
    float fu = kInf;
    for (std::int64_t i = 0; i < m; ++i) {
      const float v = in_upper(s[i], al[i], C[i]) ? f[i] : kInf;
      if (std::isnan(v)) continue;
      if (u < 0 || v < fu || (v == fu && key[i] < key[u])) {
        u = i;
        fu = v;
      }
    }
    // Reached when every candidate was NaN; fu = +inf then drives the gap to -inf.
    if (u < 0) {
      u = 0;
      fu = kInf;
    }
    float fmax = -kInf;
    for (std::int64_t i = 0; i < m; ++i) {
      if (in_lower(s[i], al[i], C[i]) && f[i] > fmax) fmax = f[i];
    }
    const float gap = flush(fmax - fu);
    if (t == 0) {
      res.gap0 = gap;
      const float tenth = flush(0.1f * gap);
      // The inner target is a tenth of the starting gap, but no less than tol32: a gap of 2 with
      // tol32 0.001 stops below 0.2.
      level = tol32 > tenth ? tol32 : tenth;
    }
    if (level > gap) break;
    // l: largest second-order gain over the lower slots above f_u, ties to the smaller key.
    const float* Ku = K.data() + u * m;
    std::int64_t l = -1;
    float best = -kInf;
    for (std::int64_t i = 0; i < m; ++i) {
      float gain = -kInf;
      if (fu < f[i] && in_lower(s[i], al[i], C[i])) {
        const float eta = flush(flush(Kd[u] + Kd[i]) - flush(Ku[i] + Ku[i]));
        const float diff = flush(fu - f[i]);
        gain = flush(flush(diff * diff) / eta_floor(eta));
      }
      if (std::isnan(gain)) continue;
      if (l < 0 || gain > best || (gain == best && key[i] < key[l])) {
        l = i;
        best = gain;
      }
    }
    if (l < 0) l = 0;
    const float tmp_u = s[u] > 0.0f ? C[u] - al[u] : al[u];
    float tmp_l = s[l] > 0.0f ? al[l] : C[l] - al[l];
    const float eta = flush(flush(Kd[u] + Kd[l]) - flush(Ku[l] + Ku[l]));
    // Unclipped step, then cut to the room left in both boxes. With fu = -1, f[l] = 1, unit
    // diagonals and Ku[l] = 0, eta is 2 and ql is 1; room of 0.5 cuts q to 0.5, and the f values
    // become -0.5 and 0.5.
    const float ql = flush(flush(f[l] - fu) / eta_floor(eta));
    tmp_l = ql < tmp_l ? ql : tmp_l;
    const float q = tmp_u < tmp_l ? tmp_u : tmp_l;
    // Opposite signs keep the sum of alpha * s unchanged, apart from rounding.
    al[u] = flush(std::fma(q, s[u], al[u]));
    al[l] = flush(std::fma(-q, s[l], al[l]));
    const float* Kl = K.data() + l * m;
    for (std::int64_t i = 0; i < m; ++i) f[i] = flush(std::fma(flush(Ku[i] - Kl[i]), q, f[i]));
    // A zero step would repeat itself until cap; this break leaves it out of res.steps.
    if (q == 0.0f) break;
  }
  res.steps = cap < 1 ? 0 : t;
  for (std::int64_t p = 0; p < m; ++p) {
    a.alpha[static_cast<std::size_t>(st.idx[p])] = al[p];
    change[p] = flush(flush(al[p] - saved[p]) * s[p]);
  }
  return res;
}

}  // namespace deruzo::svm::impl
