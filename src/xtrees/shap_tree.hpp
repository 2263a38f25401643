#pragma once
// The per-(row group, tree) step of the Tree SHAP values, written once over a lane type
// (core::Lanes8 for the AVX2 form, core::Lanes16 for the AVX-512 form): L::W chunk rows run
// side by side, one per lane. A path's features and zero fractions depend on the tree
// alone; only the one fractions, the skip test and the sums differ by row, so every lane
// performs exactly the float32 steps of its own row and the group width changes no bit.
// Not a public interface: shap_host.cpp and shap_host_wide.cpp include it.
#include <algorithm>
#include <array>
#include <cstdint>

#include <immintrin.h>

#include "common/flush.hpp"
#include "xtrees/shap_host.hpp"

namespace deruzo::xtrees::shap_host::detail {

// Shared state of one chunk of the value computation.
struct Chunk {
  const FlatForest& forest;
  _HostForest& host;
  const std::int32_t* cover;
  const float* ts;
  const float* xp;  // the chunk's first row
  float* bp;        // [tree][slot][output][chunk row]
  std::int64_t rc, sl, F, O;
};

static inline float fdiv1(float a, float b) { return flush(a / b); }

// The lanes whose bit is set in `bits`.
template <class L>
typename L::Mask lanes_from_bits(unsigned bits) {
  if constexpr (L::W == 16) {
    return static_cast<typename L::Mask>(bits);
  } else {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    return _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(bits)), bit), bit);
  }
}

// The float32 steps on lanes, each result flushed.
template <class L>
struct Flushed {
  using V = typename L::T;
  [[gnu::always_inline]] static inline V mul(V a, V b) { return L::flush(L::mul(a, b)); }
  [[gnu::always_inline]] static inline V div(V a, V b) { return L::flush(L::div(a, b)); }
  [[gnu::always_inline]] static inline V add(V a, V b) { return L::flush(L::add(a, b)); }
  [[gnu::always_inline]] static inline V sub(V a, V b) { return L::flush(L::sub(a, b)); }
};

// One (group of up to L::W chunk rows, tree) item: every leaf's path, EXTEND, then each
// element's UNWOUND-SUM share of the leaf value into the element's slot. W bounds the
// distinct features of a path (W - 1 plus the dummy element). A reason found on the tree's
// structure (2, 5) ends every row of the group; reason 6 ends the rows that reach it.
// xs (at least F * L::W floats) is the task's scratch for the group's rows.
template <class L, int W>
void tree_item(const Chunk& k, std::int64_t groups, std::int64_t m, float* xs) {
  using V = typename L::T;
  using M = typename L::Mask;
  constexpr std::int64_t LW = L::W;
  using F = Flushed<L>;

  const std::int64_t t = m / groups, r0 = (m - t * groups) * LW;
  const std::int64_t O = k.O, sl = k.sl, rc = k.rc;
  const int nl = static_cast<int>(std::min(LW, rc - r0));
  const unsigned valid = nl >= 32 ? ~0u : (1u << nl) - 1u;
  const M valid_mask = L::head(nl);
  float* bpt = k.bp + t * sl * O * rc + r0;
  for (std::int64_t so = 0; so < sl * O; ++so) L::store_mask(bpt + so * rc, valid_mask, L::zero());

  const FlatForest& fo = k.forest;
  const std::int32_t* parent = k.host.parent.data();
  const std::int32_t* slot = k.host.slot.data() + t * k.F;
  const std::int64_t start = fo.tree_offsets[t], end = fo.tree_offsets[t + 1], size = end - start;

  // The group's values of every feature the tree splits on, flushed as the compare reads
  // them. Lanes past the chunk's last row repeat the group's first row; they are never
  // stored. Only the caller's rows are read here, before any leaf, as the walk below would.
  for (std::int64_t f = 0; f < k.F; ++f) {
    const std::int32_t s = slot[f];
    if (s < 0) continue;
    float* dst = xs + s * LW;
    for (std::int64_t l = 0; l < LW; ++l) dst[l] = flush(k.xp[(r0 + (l < nl ? l : 0)) * k.F + f]);
  }

  std::array<std::int32_t, W> raw_f, ext_f;
  std::array<float, W> raw_z, ext_z, fracs;
  V raw_o[W], ext_o[W], pw[W];
  const V w = L::set1(flush(k.ts[t]));
  const V one = L::set1(1.0f), zero = L::zero();
  unsigned alive = valid;

  for (std::int64_t g = start; g < end && alive != 0; ++g) {
    if (fo.left_child[g] != -1) continue;
    std::int32_t p = parent[g];
    if (p == -1) continue;
    // Raw path, leaf upward; a repeated feature folds into its first element.
    int i = 0;
    bool full = false;
    std::int64_t c = g - start;
    std::int32_t child_cover = k.cover[g];
    std::int64_t hops = 0;
    for (;;) {
      if (++hops > size) {  // parent links that cycle never reach a root
        k.host.set_reason(kParentCycle);
        return;
      }
      const std::int64_t q = start + p;
      const std::int32_t qc = k.cover[q];
      const float z = qc != 0 ? fdiv1(static_cast<float>(child_cover), static_cast<float>(qc)) : 0.0f;
      const std::int32_t f = fo.feature[q];
      // threshold >= x goes left; an unordered compare (NaN) goes right.
      const M left = L::le(L::load(xs + slot[f] * LW), L::set1(flush(fo.threshold[q])));
      const V lv = L::select(left, one, zero);
      const V o = fo.left_child[q] == c ? lv : L::sub(one, lv);
      int j = 0;
      while (j < i && raw_f[j] != f) ++j;
      if (j < i) {
        raw_z[j] = flush(z * raw_z[j]);
        raw_o[j] = L::mul(raw_o[j], o);  // both are 0 or 1: the product is their AND
      } else {
        if (full) {
          k.host.set_reason(kPathFull);
          return;
        }
        raw_f[i] = f;
        raw_z[i] = z;
        raw_o[i] = o;
        ++i;
      }
      full = i >= W - 1;
      c = p;
      child_cover = qc;
      p = parent[q];
      if (p == -1) break;
    }
    unsigned skip = 0;
    for (int j = 0; j < i; ++j) {
      if (raw_z[j] == 0.0f) skip |= L::mask_bits(L::eq(raw_o[j], zero));
    }
    const unsigned live = alive & ~skip;
    if (live == 0) continue;

    const int n = i + 1;
    ext_f[0] = -1;
    ext_z[0] = 1.0f;
    ext_o[0] = one;
    for (int e = 1; e <= i; ++e) {
      ext_f[e] = raw_f[i - e];
      ext_z[e] = raw_z[i - e];
      ext_o[e] = raw_o[i - e];
    }
    // EXTEND.
    for (int d = 0; d < n; ++d) {
      const V z = L::set1(ext_z[d]), o = ext_o[d];
      const V dn = L::set1(static_cast<float>(d + 1));
      pw[d] = d == 0 ? one : zero;
      for (int q = d - 1; q >= 0; --q) {
        const V a = F::div(F::mul(F::mul(pw[q], o), L::set1(static_cast<float>(q + 1))), dn);
        const V b = F::div(F::mul(F::mul(pw[q], z), L::set1(static_cast<float>(d - q))), dn);
        pw[q + 1] = F::add(pw[q + 1], a);
        pw[q] = b;
      }
    }
    // UNWOUND-SUM per element: rows whose one fraction is nonzero take the first branch,
    // the others the second. Each branch's first quotient shares one division (each lane
    // divides its own branch's operands); the second branch's second quotient follows.
    const int D = n - 1;
    const float nf = static_cast<float>(n);
    const V nv = L::set1(nf);
    const float* leaf = fo.leaf_values + g * O;
    for (int q = 0; q < D; ++q) fracs[q] = fdiv1(static_cast<float>(D - q), nf);
    for (int e = 1; e < n; ++e) {
      const float zs = ext_z[e];
      const V z = L::set1(zs), o = ext_o[e];
      const M on = L::lt(zero, o);  // o is 0 or 1
      V next = pw[D];
      V total = zero;
      for (int q = D - 1; q >= 0; --q) {
        const V frac = L::set1(fracs[q]);
        // On: (next * n) / (o * (q + 1)) with o = 1; off: pw[q] / z.
        const V quot = F::div(L::select(on, F::mul(next, nv), pw[q]), L::select(on, L::set1(static_cast<float>(q + 1)), z));
        const V total_on = F::add(total, quot);
        const V next_on = F::sub(pw[q], F::mul(F::mul(quot, z), frac));
        const V total_off = zs != 0.0f ? F::add(total, F::div(quot, frac)) : total;
        total = L::select(on, total_on, total_off);
        next = L::select(on, next_on, next);
      }
      const V share = F::mul(F::mul(total, F::sub(o, z)), w);
      const std::int64_t s = slot[ext_f[e]];
      if (s < 0 || s >= sl) {
        k.host.set_reason(kNoSlot);
        alive &= ~live;
        break;
      }
      float* acc = bpt + s * O * rc;
      const M live_mask = lanes_from_bits<L>(live);
      for (std::int64_t oo = 0; oo < O; ++oo) {
        const V old = L::load_mask(acc + oo * rc, live_mask);
        L::store_mask(acc + oo * rc, live_mask, F::add(old, F::mul(share, L::set1(flush(leaf[oo])))));
      }
    }
  }
}

// The AVX-512 form's step for a path width (8, 16, ..., 256), from shap_host_wide.cpp; run
// only where core::wide_kernels() holds.
using WideTreeFn = void (*)(const Chunk&, std::int64_t, std::int64_t, float*);
WideTreeFn wide_tree_form(std::int64_t width);

}  // namespace deruzo::xtrees::shap_host::detail
