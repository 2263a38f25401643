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
#include <vector>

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

// EXTEND of the n path elements (the dummy first) into pw[0, n).
template <class L>
[[gnu::always_inline]] inline void extend_path(int n, const float* ext_z, const typename L::T* ext_o,
                                               typename L::T* pw) {
  using V = typename L::T;
  using F = Flushed<L>;
  const V one = L::set1(1.0f), zero = L::zero();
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
}

// fracs[q] = (n - 1 - q) / n for the n - 1 real elements.
inline void unwound_fracs(int n, float* fracs) {
  const float nf = static_cast<float>(n);
  for (int q = 0; q < n - 1; ++q) fracs[q] = fdiv1(static_cast<float>(n - 1 - q), nf);
}

// One element's share (before the leaf value) from the extended weights pw[0, n): its
// UNWOUND-SUM times (o - z) times the tree scale w. Rows whose one fraction is nonzero
// take the first branch, the others the second. Each branch's first quotient shares one
// division (each lane divides its own branch's operands); the second branch's second
// quotient follows.
template <class L>
[[gnu::always_inline]] inline typename L::T unwound_share(int n, const typename L::T* pw, const float* fracs, float zs,
                                                          typename L::T o, typename L::T w) {
  using V = typename L::T;
  using M = typename L::Mask;
  using F = Flushed<L>;
  const int D = n - 1;
  const V nv = L::set1(static_cast<float>(n));
  const V zero = L::zero();
  const V z = L::set1(zs);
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
  return F::mul(F::mul(total, F::sub(o, z)), w);
}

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
    extend_path<L>(n, ext_z.data(), ext_o, pw);
    // UNWOUND-SUM per element.
    const float* leaf = fo.leaf_values + g * O;
    unwound_fracs(n, fracs.data());
    for (int e = 1; e < n; ++e) {
      const V share = unwound_share<L>(n, pw, fracs.data(), ext_z[e], ext_o[e], w);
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

// The tables form. A path's features, zero fractions and hops depend on the tree alone,
// and a row enters a leaf's sums only through its one fractions: a pattern of n_el bits.
// Each leaf's shares are computed once per pattern, lanes running patterns instead of rows
// (every lane performs the float32 steps of tree_item's lane of a row with that pattern),
// and each row then adds its pattern's entries in tree_item's order.
inline constexpr int kTableElements = 12;

struct PlanHop {
  std::int32_t split;  // into TreePlan::split_col / split_thr
  std::uint32_t flip;  // 0 where the path takes the split's left child, else all ones
  std::uint32_t fresh; // all ones on the first hop (leaf upward) of its element, else 0
  std::int32_t bit;    // its element's pattern bit
};

struct PlanLeaf {
  std::int64_t g;             // the leaf's node
  std::int32_t n_el;          // distinct features on its path; 2^n_el patterns
  PlanHop first;              // the hop from the leaf to its parent
  std::int32_t twin;          // the right child of the previous leaf's parent: the same other hops
  std::int32_t hop0, n_hops;  // the other hops, into TreePlan::hops
  std::int32_t el0;           // into TreePlan::el_z / el_slot, root side first (bit e - 1)
  std::uint32_t zero_bits;    // bits of the elements whose zero fraction is 0
  std::int64_t table_at;      // first float of its table [element][pattern][output]
};

struct TreePlan {
  std::vector<PlanLeaf> leaves;
  std::vector<PlanHop> hops;
  std::vector<float> el_z;
  std::vector<std::int32_t> el_slot;
  std::vector<std::int32_t> split_col;
  std::vector<float> split_thr;  // flushed as the compare reads it
  std::int64_t table_floats = 0;
  bool usable = true;  // no cycle, full path, missing slot or over-long pattern
};

// The table of one leaf of a tree with flushed scale ws.
template <class L>
void leaf_table(const TreePlan& tp, const PlanLeaf& lf, const float* leaf_values, std::int64_t O, float ws,
                float* tab) {
  using V = typename L::T;
  using F = Flushed<L>;
  constexpr std::int64_t LW = L::W;
  const int D = lf.n_el, n = D + 1;
  const std::int64_t P = std::int64_t{1} << D;
  float ext_z[kTableElements + 1], fracs[kTableElements];
  V ext_o[kTableElements + 1], pw[kTableElements + 1];
  alignas(64) float lanes[LW];
  ext_z[0] = 1.0f;
  for (int e = 1; e <= D; ++e) ext_z[e] = tp.el_z[static_cast<std::size_t>(lf.el0 + e - 1)];
  unwound_fracs(n, fracs);
  const V w = L::set1(ws), one = L::set1(1.0f), zero = L::zero();
  for (std::int64_t p0 = 0; p0 < P; p0 += LW) {
    ext_o[0] = one;
    for (int e = 1; e <= D; ++e) {
      unsigned bits = 0;
      for (std::int64_t l = 0; l < LW; ++l) bits |= static_cast<unsigned>(((p0 + l) >> (e - 1)) & 1) << l;
      ext_o[e] = L::select(lanes_from_bits<L>(bits), one, zero);
    }
    extend_path<L>(n, ext_z, ext_o, pw);
    const std::int64_t nl = std::min(LW, P - p0);
    for (int e = 1; e <= D; ++e) {
      const V share = unwound_share<L>(n, pw, fracs, ext_z[e], ext_o[e], w);
      for (std::int64_t oo = 0; oo < O; ++oo) {
        L::store(lanes, F::mul(share, L::set1(flush(leaf_values[lf.g * O + oo]))));
        float* dst = tab + ((e - 1) * P + p0) * O + oo;
        for (std::int64_t l = 0; l < nl; ++l) dst[l * O] = lanes[l];
      }
    }
  }
}

// Integer lanes for the patterns, by lane count.
template <int LW>
struct PatternLanes;

template <>
struct PatternLanes<8> {
  using I = __m256i;
  [[gnu::always_inline]] static inline I zero() { return _mm256_setzero_si256(); }
  // v with bit b set in the lanes of `lanes`.
  [[gnu::always_inline]] static inline I set_bit(I v, unsigned lanes, int b) {
    const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
    const __m256i in = _mm256_cmpeq_epi32(_mm256_and_si256(_mm256_set1_epi32(static_cast<int>(lanes)), bit), bit);
    return _mm256_or_si256(v, _mm256_and_si256(in, _mm256_set1_epi32(1 << b)));
  }
  [[gnu::always_inline]] static inline I times(I v, std::int32_t k) {
    return _mm256_mullo_epi32(v, _mm256_set1_epi32(k));
  }
  [[gnu::always_inline]] static inline __m256 gather(const float* base, I idx) {
    return _mm256_mask_i32gather_ps(_mm256_setzero_ps(), base, idx, _mm256_castsi256_ps(_mm256_set1_epi32(-1)), 4);
  }
  // base[idx] for idx < n; a table of up to 8 entries sits in one register (it may read
  // to base + 8).
  [[gnu::always_inline]] static inline __m256 lookup(const float* base, std::int64_t n, I idx) {
    if (n <= 8) return _mm256_permutevar8x32_ps(_mm256_loadu_ps(base), idx);
    return gather(base, idx);
  }
};

template <>
struct PatternLanes<16> {
  using I = __m512i;
  [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline I zero() { return _mm512_setzero_si512(); }
  [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline I set_bit(I v, unsigned lanes, int b) {
    return _mm512_mask_or_epi32(v, static_cast<__mmask16>(lanes), v, _mm512_set1_epi32(1 << b));
  }
  [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline I times(I v, std::int32_t k) {
    return _mm512_mullo_epi32(v, _mm512_set1_epi32(k));
  }
  [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline __m512 gather(const float* base, I idx) {
    return _mm512_mask_i32gather_ps(_mm512_setzero_ps(), static_cast<__mmask16>(0xFFFF), idx, base, 4);
  }
  // Tables of up to 32 entries sit in one or two registers (read to base + 32).
  [[gnu::target("avx512f,avx512dq"), gnu::always_inline]] static inline __m512 lookup(const float* base,
                                                                                     std::int64_t n, I idx) {
    const __m512 lo = _mm512_loadu_ps(base);
    if (n <= 16) return _mm512_mask_permutexvar_ps(_mm512_setzero_ps(), static_cast<__mmask16>(0xFFFF), idx, lo);
    if (n <= 32) return _mm512_permutex2var_ps(lo, idx, _mm512_loadu_ps(base + 16));
    return gather(base, idx);
  }
};

// What the row pass of the tables form reads.
struct TableRows {
  const std::vector<TreePlan>& plans;
  const std::int32_t* slot;  // [tree][feature]
  const float* tables;  // kTablePad floats past the last table, readable
  const float* rows;
  float* outacc;  // [group][feature][output][lane], summed over trees in order
  std::int64_t n_rows, F, O, sl, max_splits;
};

inline constexpr std::int64_t kBlockGroups = 4;
inline constexpr std::int64_t kTablePad = 32;

// Trees [t0, t1) for the groups [g0, g1) of L::W rows: each tree's slot sums as tree_item
// forms them, then folded into outacc as the chunk's final pass folds them.
template <class L>
void table_rows(const TableRows& a, std::int64_t t0, std::int64_t t1, std::int64_t g0, std::int64_t g1) {
  using V = typename L::T;
  using F = Flushed<L>;
  using PL = PatternLanes<L::W>;
  constexpr std::int64_t LW = L::W;
  const std::int64_t Fn = a.F, O = a.O, sl = a.sl;
  std::vector<float> xt(static_cast<std::size_t>(kBlockGroups * Fn * LW));
  std::vector<float> acc(static_cast<std::size_t>(kBlockGroups * sl * O * LW));
  std::vector<unsigned> masks(static_cast<std::size_t>(kBlockGroups * std::max<std::int64_t>(a.max_splits, 1)));
  unsigned valid[kBlockGroups];
  unsigned agrees[kBlockGroups][kTableElements] = {};
  unsigned above[kBlockGroups] = {};  // the first hop's element before that hop
  for (std::int64_t gb = g0; gb < g1; gb += kBlockGroups) {
    const std::int64_t G = std::min(kBlockGroups, g1 - gb);
    // The group's rows, flushed as the compare reads them; lanes past the last row repeat
    // the group's first row and are never stored.
    for (std::int64_t gi = 0; gi < G; ++gi) {
      const std::int64_t r0 = (gb + gi) * LW, nl = std::min(LW, a.n_rows - r0);
      valid[gi] = nl >= 32 ? ~0u : (1u << nl) - 1u;
      for (std::int64_t l = 0; l < LW; ++l) {
        const float* x = a.rows + (r0 + (l < nl ? l : 0)) * Fn;
        for (std::int64_t f = 0; f < Fn; ++f) xt[static_cast<std::size_t>((gi * Fn + f) * LW + l)] = flush(x[f]);
      }
    }
    for (std::int64_t t = t0; t < t1; ++t) {
      const TreePlan& tp = a.plans[static_cast<std::size_t>(t)];
      const std::int64_t ns = static_cast<std::int64_t>(tp.split_col.size());
      for (std::int64_t gi = 0; gi < G; ++gi) {
        const float* xg = xt.data() + gi * Fn * LW;
        unsigned* mg = masks.data() + gi * ns;
        // threshold >= x goes left; an unordered compare (NaN) goes right.
        for (std::int64_t d = 0; d < ns; ++d) {
          mg[d] = L::mask_bits(L::le(L::load(xg + tp.split_col[static_cast<std::size_t>(d)] * LW),
                                     L::set1(tp.split_thr[static_cast<std::size_t>(d)])));
        }
      }
      std::fill(acc.begin(), acc.begin() + G * sl * O * LW, 0.0f);
      for (const PlanLeaf& lf : tp.leaves) {
        const std::int64_t P = std::int64_t{1} << lf.n_el;
        const float* tab = a.tables + lf.table_at;
        const PlanHop* hops = tp.hops.data() + lf.hop0;
        const std::int32_t* el_slot = tp.el_slot.data() + lf.el0;
        const int b0 = lf.first.bit;
        for (std::int64_t gi = 0; gi < G; ++gi) {
          const unsigned* mg = masks.data() + gi * ns;
          unsigned* agree = agrees[gi];
          // The lanes whose one fraction of each element is 1; a twin's other hops are
          // its sibling's.
          if (lf.twin == 0) {
            agree[b0] = ~0u;
            for (int h = 0; h < lf.n_hops; ++h) {
              const PlanHop& hp = hops[h];
              agree[hp.bit] = (agree[hp.bit] | hp.fresh) & (mg[hp.split] ^ hp.flip);
            }
            above[gi] = agree[b0];
          }
          agree[b0] = above[gi] & (mg[lf.first.split] ^ lf.first.flip);
          unsigned skip = 0;
          if (lf.zero_bits != 0) {
            for (int e = 0; e < lf.n_el; ++e) {
              if ((lf.zero_bits >> e) & 1u) skip |= ~agree[e];
            }
          }
          const unsigned live = valid[gi] & ~skip;
          if (live == 0) continue;
          typename PL::I pat = PL::zero();
          for (int e = 0; e < lf.n_el; ++e) pat = PL::set_bit(pat, agree[e], e);
          const typename L::Mask live_mask = lanes_from_bits<L>(live);
          float* acg = acc.data() + gi * sl * O * LW;
          if (O == 1) {
            for (int e = 0; e < lf.n_el; ++e) {
              float* ac = acg + el_slot[e] * LW;
              const V old = L::load(ac);
              L::store(ac, L::select(live_mask, F::add(old, PL::lookup(tab + e * P, P, pat)), old));
            }
            continue;
          }
          pat = PL::times(pat, static_cast<std::int32_t>(O));
          for (int e = 0; e < lf.n_el; ++e) {
            float* ac = acg + el_slot[e] * O * LW;
            const float* te = tab + e * P * O;
            for (std::int64_t oo = 0; oo < O; ++oo) {
              const V old = L::load(ac + oo * LW);
              L::store(ac + oo * LW, L::select(live_mask, F::add(old, PL::gather(te + oo, pat)), old));
            }
          }
        }
      }
      const std::int32_t* slot = a.slot + t * Fn;
      for (std::int64_t gi = 0; gi < G; ++gi) {
        for (std::int64_t j = 0; j < Fn; ++j) {
          const std::int64_t s = slot[j];
          if (s < 0 || s >= sl) continue;
          for (std::int64_t oo = 0; oo < O; ++oo) {
            float* oa = a.outacc + (((gb + gi) * Fn + j) * O + oo) * LW;
            L::store(oa, F::add(L::load(oa), L::load(acc.data() + ((gi * sl + s) * O + oo) * LW)));
          }
        }
      }
    }
  }
}

// The AVX-512 forms of the tables form, from shap_host_wide.cpp.
void wide_leaf_table(const TreePlan& tp, const PlanLeaf& lf, const float* leaf_values, std::int64_t O, float ws,
                     float* tab);
void wide_table_rows(const TableRows& a, std::int64_t t0, std::int64_t t1, std::int64_t g0, std::int64_t g1);

// The AVX-512 form's step for a path width (8, 16, ..., 256), from shap_host_wide.cpp; run
// only where core::wide_kernels() holds.
using WideTreeFn = void (*)(const Chunk&, std::int64_t, std::int64_t, float*);
WideTreeFn wide_tree_form(std::int64_t width);

}  // namespace deruzo::xtrees::shap_host::detail
