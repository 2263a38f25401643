/*
 * Runs one index t of a numbered kernel for community detection in the Louvain manner, with all
 * state held in arena slots. Kinds 13 and 14 build a sparse graph from a dense matrix, while 41
 * and 42 check one given as rows. Kinds 16 to 23 set degrees and colour the vertices, 25 and 26
 * choose moves and then update community totals, and 28 scores the result. Kinds 30 to 37 renumber
 * communities and contract the graph. Kernels pass data only through slots, so the order of
 * launches matters: several read what an earlier kind left, after sorting or summing.
 */
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include "common/flush.hpp"
#include "x_neighbors/graph_lv.hpp"

namespace deruzo::x_neighbors::graph_par {

namespace {

using std::int32_t;
using std::int64_t;

inline float fsum(float s, float v) { return flush(flush(s) + flush(v)); }
inline float fmul(float a, float b) { return flush(flush(a) * flush(b)); }
// NaN counts as nonzero, since its comparison with 0 is false; -0 counts as zero.
inline bool nonzero(float v) { return !(v == 0.0f); }
// Rounds down where C++ division truncates: fdiv(-1, 4) is -1 and fmod(-1, 4) is 3. A zero divisor
// gives 0 in both.
inline int64_t fdiv(int64_t p, int64_t q) {
  if (q == 0) return 0;
  int64_t d = p / q;
  if ((p % q != 0) && ((p < 0) != (q < 0))) --d;
  return d;
}
inline int64_t fmod(int64_t p, int64_t q) { return q == 0 ? 0 : p - fdiv(p, q) * q; }
// First index in [lo, hi) whose value is not below key, or hi if there is none. The range must be
// ascending.
template <class T>
int64_t lower_bound(const T* A, int64_t lo, int64_t hi, int64_t key) {
  while (lo < hi) {
    const int64_t mid = fdiv(lo + hi, 2);
    if (A[mid] < key)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// Typed views of a slot. An offset counts elements within one region, so a slot must be read
// through the accessor of the region it was laid out in.
struct A {
  const GA& g;
  float* F(int64_t s) const { return g.f + g.off[s]; }
  int32_t* I(int64_t s) const { return g.i + g.off[s]; }
  int64_t* L(int64_t s) const { return g.l + g.off[s]; }
};

// 2^s and 2^-s as float32 (0 <= s <= 60).
inline float pow2(int64_t e) { return std::bit_cast<float>(static_cast<std::uint32_t>(127 + e) << 23); }

// q(k) = trunc(2^s · flush(k)); false (q = 0) when the product is not below 2^63 in
// magnitude (NaN and infinities included).
inline bool fixed(float k, int64_t s, int64_t& q) {
  const float v = pow2(s) * flush(k);
  if (!(std::fabs(v) < 9223372036854775808.0f)) {
    q = 0;
    return false;
  }
  // The range test above must come first: converting an out-of-range float to int64 is undefined.
  q = static_cast<int64_t>(v);
  return true;
}

// Degree sum of community c, joined from its high word (slot 23) and low word (slot 22) as a
// signed 64-bit count of 2^-s units.
inline float total(const A& a, int64_t c, int64_t s) {
  const int64_t T = static_cast<int64_t>(static_cast<std::uint64_t>(static_cast<std::uint32_t>(a.I(23)[c])) << 32 |
                                         static_cast<std::uint32_t>(a.I(22)[c]));
  return flush(static_cast<float>(static_cast<double>(T)) * pow2(-s));
}

// Two-word fixed-point addition: a 32-bit fetch-and-add on the low word, its carry and the
// high 32 bits of q added to the high word.
inline void add_total(const A& a, int64_t c, int64_t q) {
  const std::uint32_t lo = static_cast<std::uint32_t>(q);
  const std::uint32_t old = __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(&a.I(22)[c]), lo, __ATOMIC_RELAXED);
  // A wrapped low word is smaller than before. Adding q = -1 to 5 gives low word 4 and carry 1,
  // which cancels the high word 0xFFFFFFFF of q, leaving 4.
  const std::uint32_t carry = static_cast<std::uint32_t>(old + lo) < old ? 1u : 0u;
  __atomic_fetch_add(reinterpret_cast<std::uint32_t*>(&a.I(23)[c]),
                     static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) >> 32) + carry, __ATOMIC_RELAXED);
}

inline void raise(int32_t* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELAXED); }

// Moves vertex v to the neighbouring community with the largest modularity gain. Vertices launched
// together must not be neighbours, since each reads its neighbours' labels in slot 13 and may
// store its own. Totals stay untouched here; kind 26 applies the change from slots 33 and 13.
void move_decision(const A& a, const GA& ga, int64_t t) {
  const int64_t N = ga.a0, g = ga.a3, s = ga.a6;
  const int64_t v = fmod(a.L(30)[ga.a1 + t], N);
  const int32_t c_a = a.I(13)[v];
  // Stored before the early returns, so kind 26 finds equal labels for a vertex with nothing to
  // weigh and skips it.
  a.I(33)[v] = c_a;
  const int64_t b = a.I(g)[v], d = a.I(g)[v + 1] - b;
  if (d <= 0) return;
  // Scratch is the vertex's own edge range, so vertices do not share it.
  int64_t* keys = a.L(29) + b;
  int64_t K = 0;
  for (int64_t j = 0; j < d; ++j) {
    const int64_t u = a.I(g + 2)[b + j];
    // One integer carries community and edge position: with d = 3, community 2 and j = 1 give 7,
    // and fdiv and fmod by 3 return 2 and 1. Sorting thus groups communities and keeps edge order
    // inside each, which fixes the rounding of the sums.
    if (u != v && nonzero(a.F(g + 3)[b + j])) keys[K++] = int64_t{a.I(13)[u]} * d + j;
  }
  if (K == 0) return;
  std::sort(keys, keys + K);  // distinct keys: the order of any correct sort
  const float m = a.F(26)[0];
  const float k = a.F(21)[v];
  const float D = flush(fmul(m, m) + fmul(m, m));
  // The total of v's own community includes v, so its degree is taken out before comparing.
  const float Sa = flush(flush(total(a, c_a, s)) - flush(k));
  const float* w = a.F(g + 3) + b;
  float kin_a = 0.0f;
  for (int64_t q = 0; q < K; ++q)
    if (fdiv(keys[q], d) == c_a) kin_a = fsum(kin_a, flush(w[fmod(keys[q], d)]));
  const float Pa = fmul(k, Sa);
  const float Ga = flush(Pa * ga.x);
  const float mz = flush(m), Dz = flush(D);
  const float A0 = flush(kin_a / mz);
  const float B0 = flush(Ga / Dz);
  // Change from leaving the current community; each candidate adds its own joining gain to it.
  const float base = flush(flush(B0) - flush(A0));
  int64_t best = c_a;
  float bestgain = 0.0f;
  for (int64_t q = 0; q < K;) {
    const int64_t c = fdiv(keys[q], d);
    float kin = 0.0f;
    // Consumes the whole group even when its sum is zero, so the continue below still advances.
    for (; q < K && fdiv(keys[q], d) == c; ++q) kin = fsum(kin, w[fmod(keys[q], d)]);
    if (kin == 0.0f) continue;
    const float P = c == c_a ? Pa : fmul(k, total(a, c, s));
    const float G = flush(P * ga.x);
    const float Ac = flush(kin / mz);
    const float Bc = flush(G / Dz);
    const float gain = flush(flush(flush(base) + flush(Ac)) - flush(Bc));
    // Strict comparison over ascending communities: the lowest label wins a tie, and v stays put
    // unless the gain is positive.
    if (gain > bestgain) best = c, bestgain = gain;
  }
  if (best != c_a) {
    a.I(13)[v] = static_cast<int32_t>(best);
    raise(&a.I(20)[0]);
  }
}

// The edge part belongs to vertex c and the degree part to community c, so a single term has no
// meaning alone; the sum over all c is the modularity.
void quality_term(const A& a, const GA& ga, int64_t c) {
  const int64_t g = ga.a3, s = ga.a6;
  const float m = a.F(26)[0];
  float in = 0.0f;
  for (int64_t e = a.I(g)[c]; e < a.I(g)[c + 1]; ++e) {
    const int64_t u = a.I(g + 2)[e];
    // Taking only u >= c counts each undirected edge once, self-loops included.
    if (u == c || (u > c && a.I(13)[u] == a.I(13)[c])) in = fsum(in, a.F(g + 3)[e]);
  }
  const float Aq = flush(flush(in) / flush(m));
  const float r = flush(flush(total(a, c, s)) / flush(m + m));
  a.F(24)[c] = flush(flush(Aq) - flush(ga.x * flush(r * r)));
}

}  // namespace

void lv_kernel(int64_t kind, int64_t t, const GA& ga) {
  const A a{ga};
  switch (kind) {
    case 5: {
      // Fixed blocks of 2048 set the order of additions: with 5000 elements, t = 2 covers 4096 to
      // 4999.
      const int64_t b = t * 2048, e = std::min(b + 2048, ga.a0);
      float s = 0.0f;
      for (int64_t j = b; j < e; ++j) s = fsum(s, a.F(ga.a4)[j]);
      a.F(ga.a5)[t] = s;
      break;
    }
    case 12: {
      const int64_t b = t * 2048, e = std::min(b + 2048, ga.a0);
      float s = 0.0f;
      for (int64_t j = b; j < e; ++j) s = fsum(s, std::fabs(flush(flush(a.F(ga.a5)[j]) - flush(a.F(ga.a4)[j]))));
      a.F(10)[t] = s;
      break;
    }
    case 13: {
      const int64_t n = ga.a0;
      int32_t cnt = 0;
      for (int64_t j = 0; j < n; ++j) cnt += nonzero(ga.mat[t * n + j]) ? 1 : 0;
      a.I(0)[t] = cnt;
      a.I(16)[t] = static_cast<int32_t>(t);
      break;
    }
    case 14: {
      const int64_t n = ga.a0;
      // Slot 0 must hold row starts by now, not the counts kind 13 stored.
      int64_t p = a.I(0)[t];
      for (int64_t j = 0; j < n; ++j) {
        const float v = ga.mat[t * n + j];
        if (!nonzero(v)) continue;
        a.I(1)[p] = static_cast<int32_t>(t);
        a.I(2)[p] = static_cast<int32_t>(j);
        std::memcpy(&a.F(3)[p], &v, 4);
        ++p;
      }
      break;
    }
    case 15: {
      const int64_t g = ga.a3;
      float s = 0.0f;
      for (int64_t e = a.I(g)[t]; e < a.I(g)[t + 1]; ++e)
        if (a.I(g + 2)[e] >= t) s = fsum(s, a.F(g + 3)[e]);
      a.F(24)[t] = s;
      break;
    }
    case 16: {
      const int64_t g = ga.a3;
      float sum = 0.0f, self = 0.0f;
      for (int64_t e = a.I(g)[t]; e < a.I(g)[t + 1]; ++e) {
        sum = fsum(sum, a.F(g + 3)[e]);
        if (a.I(g + 2)[e] == t) self = a.F(g + 3)[e];
      }
      // A self-loop is stored once but counts twice in the degree: weights 2, 3 and self 4 give
      // 13.
      const float k = flush(flush(sum) + flush(self));
      a.F(21)[t] = k;
      if (ga.a1 != 0) {
        a.I(13)[t] = static_cast<int32_t>(t);
        int64_t q = 0;
        // A degree too large for fixed point enters the totals as 0 and raises the flag.
        if (!fixed(k, ga.a6, q)) raise(&a.I(20)[kLvDegreeFlag]);
        a.I(22)[t] = static_cast<int32_t>(static_cast<std::uint32_t>(q));
        a.I(23)[t] = static_cast<int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(q) >> 32));
      }
      break;
    }
    case 17: a.I(15)[t] = -1; break;
    case 18: {
      const int64_t g = ga.a3, c = ga.a1;
      if (a.I(15)[t] != -1) break;
      const std::uint32_t hv = lowbias32(static_cast<std::uint32_t>(t));
      bool stop = false;
      for (int64_t e = a.I(g)[t]; e < a.I(g)[t + 1] && !stop; ++e) {
        const int64_t u = a.I(g + 2)[e];
        if (u == t) continue;
        const int32_t cu = a.I(15)[u];
        // A neighbour given colour c earlier in this same round still competes, so the outcome
        // does not hang on which vertex ran first.
        if (cu != -1 && cu != c) continue;
        const std::uint32_t hu = lowbias32(static_cast<std::uint32_t>(u));
        // The larger hash wins, then the larger index.
        stop = hu > hv || (hu == hv && t < u);
      }
      if (!stop) a.I(15)[t] = static_cast<int32_t>(c);
      break;
    }
    case 19: a.I(20)[ga.a1] = 0; break;
    case 20:
      if (a.I(15)[t] == -1) raise(&a.I(20)[1]);
      break;
    // Sorting these keys orders vertices by colour, then index. Kind 22 finds where colour t
    // starts, and fmod by the vertex count recovers the vertex.
    case 21: a.L(27)[t] = t + ga.a0 * a.I(15)[t]; break;
    case 22: a.I(19)[t] = static_cast<int32_t>(lower_bound(a.L(ga.a4), 0, ga.a0, t * ga.a0)); break;
    case 23: a.L(30)[t] = a.L(ga.a4)[t]; break;
    case 24:
      a.I(14)[t] = a.I(13)[t];
      a.I(31)[t] = a.I(22)[t];
      a.I(32)[t] = a.I(23)[t];
      break;
    case 25: move_decision(a, ga, t); break;
    case 26: {
      const int64_t v = fmod(a.L(30)[ga.a1 + t], ga.a0);
      const int64_t c = a.I(13)[v], o = a.I(33)[v];
      if (c == o) break;
      int64_t q = 0;
      // Gives the same integer that kind 16 or 39 added for the same scale, so the subtraction
      // cancels exactly.
      fixed(a.F(21)[v], ga.a6, q);
      add_total(a, c, q);
      add_total(a, o, -q);
      break;
    }
    case 27:
      a.I(22)[t] = 0;
      a.I(23)[t] = 0;
      break;
    case 28: quality_term(a, ga, t); break;
    case 29:
      a.I(13)[t] = a.I(14)[t];
      a.I(22)[t] = a.I(31)[t];
      a.I(23)[t] = a.I(32)[t];
      break;
    case 30: a.I(17)[t] = 0; break;
    case 31: a.I(17)[a.I(13)[t]] = 1; break;
    // Slot 17 must hold new labels here, not the 0/1 marks of kind 31.
    case 32: a.I(13)[t] = a.I(17)[a.I(13)[t]]; break;
    case 33: a.I(16)[t] = a.I(13)[a.I(16)[t]]; break;
    case 34: {
      const int64_t g = ga.a3, E = ga.a0, C = ga.a1;
      const int64_t sv = a.I(g + 1)[t], dv = a.I(g + 2)[t];
      const int64_t A_ = a.I(13)[sv], B_ = a.I(13)[dv];
      // An edge inside a community appears in both directions; dropping one keeps the merged
      // self-loop from counting twice.
      const bool drop = (sv > dv && A_ == B_) || a.F(g + 3)[t] == 0.0f;
      // With C = 3, E = 10 and t = 4, the pair (1, 2) gives (1 * 3 + 2) * 10 + 4 = 54. Dropped
      // edges use C * C, which sorts after every real pair.
      a.L(27)[t] = (drop ? C * C : A_ * C + B_) * E + t;
      break;
    }
    case 35:
    case 36: {
      const int64_t E = ga.a0, C = ga.a1;
      const int64_t* keys = a.L(ga.a4);
      const int64_t p = fdiv(keys[t], E);
      const bool head = p < C * C && (t == 0 || fdiv(keys[t - 1], E) != p);
      if (kind == 35) {
        a.I(18)[t] = head ? 1 : 0;
        break;
      }
      if (!head) break;
      float s = 0.0f;
      for (int64_t j = t; j < E && fdiv(keys[j], E) == p; ++j) s = fsum(s, a.F(ga.a3 + 3)[fmod(keys[j], E)]);
      // Slot 18 must by now hold output positions rather than the head flags of kind 35.
      const int64_t o = a.I(18)[t], g2 = ga.a5;
      a.I(g2 + 1)[o] = static_cast<int32_t>(fdiv(p, C));
      a.I(g2 + 2)[o] = static_cast<int32_t>(fmod(p, C));
      a.F(g2 + 3)[o] = s;
      break;
    }
    // A vertex without edges gets the start of the next row, making its own row empty.
    case 37: a.I(ga.a5)[t] = static_cast<int32_t>(lower_bound(a.I(ga.a5 + 1), 0, ga.a2, t)); break;
    case 38: a.I(13)[t] = a.I(16)[t]; break;
    case 39: {
      int64_t q = 0;
      fixed(a.F(21)[t], ga.a6, q);
      // Adds to what is there, so kind 27 must clear the totals first.
      add_total(a, a.I(13)[t], q);
      break;
    }
    case 40: a.F(26)[2] = a.I(20)[0] != 0 ? 1.0f : 0.0f; break;
    case 41: {
      const int64_t n = ga.a0;
      for (int64_t e = a.I(0)[t]; e < a.I(0)[t + 1]; ++e) {
        const int64_t col = a.I(2)[e];
        if (col < 0 || col >= n) {
          raise(&a.I(20)[3]);
          // Replaced by 0 so that kind 42 can index slot 0 with it.
          a.I(2)[e] = 0;
        }
        a.I(1)[e] = static_cast<int32_t>(t);
        if (ga.a1 != 0) a.F(3)[e] = 1.0f;
      }
      a.I(16)[t] = static_cast<int32_t>(t);
      break;
    }
    case 42: {
      int64_t prev = -1;
      for (int64_t e = a.I(0)[t]; e < a.I(0)[t + 1]; ++e) {
        const int64_t col = a.I(2)[e];
        const float w = a.F(3)[e];
        // Columns must strictly ascend, so duplicates raise this too; the search for the reverse
        // edge relies on that order.
        if (prev >= col) raise(&a.I(20)[4]);
        if (nonzero(w)) raise(&a.I(20)[6]);
        const int64_t lo = a.I(0)[col], hi = a.I(0)[col + 1];
        const int64_t p = lower_bound(a.I(2), lo, hi, t);
        // Raised when the reverse edge is absent or its weight differs; a NaN weight also fails.
        if (p == hi || a.I(2)[p] != t || !(a.F(3)[p] == w)) raise(&a.I(20)[5]);
        prev = col;
      }
      break;
    }
    case 49: a.I(ga.a4)[t] = 0; break;
    default: break;
  }
}

}  // namespace deruzo::x_neighbors::graph_par
