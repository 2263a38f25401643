#include "xtrees/shap_host.hpp"

#include <algorithm>
#include <array>

#include <immintrin.h>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/forest_host_predict.hpp"
#include "runtime/one_worker.hpp"

namespace deruzo::xtrees::shap_host {

namespace {

inline float fmul(float a, float b) { return flush(a * b); }
inline float fdiv(float a, float b) { return flush(a / b); }
inline float fadd(float a, float b) { return flush(a + b); }

void atomic_max(std::int32_t& slot, std::int32_t v) {
  std::atomic_ref<std::int32_t> a(slot);
  std::int32_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

void atomic_max64(std::atomic<std::int64_t>& a, std::int64_t v) {
  std::int64_t cur = a.load(std::memory_order_relaxed);
  while (cur < v && !a.compare_exchange_weak(cur, v, std::memory_order_relaxed)) {
  }
}

// The tree of every node, from the checked offsets (a node's tree is the last one whose
// start is at or below it).
struct Spans {
  const std::int32_t* offsets;
  std::int64_t start(std::int64_t t) const { return offsets[t]; }
  std::int64_t size(std::int64_t t) const { return std::int64_t{offsets[t + 1]} - offsets[t]; }
  std::int64_t tree_of(std::int64_t g, std::int64_t n_trees) const {
    const std::int32_t* first = offsets;
    const std::int32_t* last = offsets + n_trees;
    return (std::upper_bound(first + 1, last, static_cast<std::int32_t>(g)) - first) - 1;
  }
};

}  // namespace

void raise_malformed(std::int32_t code) {
  throw Refusal("x_trees tree_shap: malformed tree (reason " + std::to_string(code) + ")");
}

void check_offsets(const std::int32_t* offsets, std::int64_t n_trees, std::int64_t n_nodes) {
  core::check_offset_ends("x_trees tree_shap", offsets, n_trees, n_nodes);
  for (std::int64_t t = 0; t < n_trees; ++t) core::_tree_span(offsets, t, n_nodes);
}

_HostForest::_HostForest(const FlatForest& forest, std::int64_t n_features, std::int64_t n_trees,
                         std::int64_t n_nodes)
    : parent(static_cast<std::size_t>(std::max<std::int64_t>(n_nodes, 1)), -1),
      slot(static_cast<std::size_t>(std::max<std::int64_t>(n_trees * n_features, 1)), 0),
      meta(3, 0) {
  const Spans spans{forest.offsets};
  const std::int64_t F = n_features;
  for (std::int64_t t = 0; t < n_trees; ++t) {
    const std::int64_t start = spans.start(t), size = spans.size(t);
    for (std::int64_t g = start; g < start + size; ++g) {
      const std::int64_t L = forest.left[g];
      if (L == -1) continue;
      const std::int64_t c = forest.colid[g];
      if (L > 0 && L + 1 < size && c >= 0 && c < F) {
        parent[static_cast<std::size_t>(start + L)] = static_cast<std::int32_t>(g - start);
        parent[static_cast<std::size_t>(start + L + 1)] = static_cast<std::int32_t>(g - start);
        slot[static_cast<std::size_t>(t * F + c)] = 1;
      } else {
        meta[2] = kBadSplit;
      }
    }
  }
  for (std::int64_t t = 0; t < n_trees; ++t) {
    std::int32_t used = 0;
    for (std::int64_t f = 0; f < F; ++f) {
      std::int32_t& s = slot[static_cast<std::size_t>(t * F + f)];
      s = s != 0 ? used++ : -1;
    }
    atomic_max(meta[0], used);
  }
}

std::int32_t _HostForest::reason() const {
  return std::atomic_ref<const std::int32_t>(meta[2]).load(std::memory_order_relaxed);
}

void _HostForest::set_reason(std::int32_t code) {
  std::atomic_ref<std::int32_t>(meta[2]).store(code, std::memory_order_relaxed);
}

std::int64_t _task_count(std::int64_t items, std::int64_t cost) {
  const std::int64_t work = core::host_sat_mul(items, cost);
  if (items < 2 || work < (std::int64_t{1} << 17)) return 1;
  std::int64_t workers = core::host_predict_threads_requested();
  if (workers == 0) workers = runtime::worker_core_count();
  return std::max<std::int64_t>(
      1, std::min({std::max<std::int64_t>(workers, 1), items, work / 65536, std::int64_t{1024}}));
}

void shap_prepare(const FlatForest& forest, const float* ts, const float* background, std::int32_t* cover,
                  float* expected, std::int32_t* meta_out, std::int64_t n_rows, std::int64_t n_features,
                  std::int64_t n_trees, std::int64_t n_outputs, std::int64_t n_nodes) {
  check_offsets(forest.offsets, n_trees, n_nodes);
  _HostForest host(forest, n_features, n_trees, n_nodes);
  const Spans spans{forest.offsets};
  const std::int64_t F = n_features, T = n_trees, O = n_outputs, N = n_nodes;
  const std::int64_t mean_nodes = std::max<std::int64_t>(1, N / T);

  // Depth pass: every node walks to its root, bounded by its tree's size (a cycle of
  // parent links records reason 2 instead of looping).
  std::fill(cover, cover + N, 0);
  core::parallel_work(N, 8, [&](std::int64_t b, std::int64_t e) {
    std::int32_t deepest = 0;
    for (std::int64_t g = b; g < e; ++g) {
      const std::int64_t t = spans.tree_of(g, T);
      const std::int64_t start = spans.start(t), size = spans.size(t);
      std::int64_t depth = 0;
      std::int32_t p = host.parent[static_cast<std::size_t>(g)];
      bool cycle = false;
      while (p != -1) {
        if (depth >= size) {
          cycle = true;
          break;
        }
        ++depth;
        p = host.parent[static_cast<std::size_t>(start + p)];
      }
      if (cycle) {
        host.set_reason(kParentCycle);
      } else {
        deepest = std::max(deepest, static_cast<std::int32_t>(depth));
      }
    }
    atomic_max(host.meta[1], deepest);
  });

  // Cover pass over (tree, row) items, trees outer. Covers are integer counts, so the
  // order of the increments does not matter; the reason kept is that of the last item in
  // item order that found one (item * 8 + code under an atomic maximum).
  std::atomic<std::int64_t> last_route_fault{-1};
  core::parallel_work(core::host_sat_mul(n_rows, T), mean_nodes, [&](std::int64_t b, std::int64_t e) {
    std::int64_t fault = -1;
    for (std::int64_t u = b; u < e; ++u) {
      const std::int64_t t = u / n_rows, r = u - t * n_rows;
      const std::int64_t start = spans.start(t), size = spans.size(t);
      const float* x = background + r * F;
      std::int64_t node = 0, descents = 0;
      for (;;) {
        const std::int64_t g = start + node;
        std::atomic_ref<std::int32_t>(cover[g]).fetch_add(1, std::memory_order_relaxed);
        const std::int64_t L = forest.left[g];
        if (L == -1) break;
        const std::int64_t c = forest.colid[g];
        if (L <= 0 || c < 0 || c >= F || L + 1 >= size) {
          fault = u * 8 + kRouteBadSplit;
          break;
        }
        node = flush(forest.quesval[g]) >= flush(x[c]) ? L : L + 1;
        if (++descents > size) {
          fault = u * 8 + kRouteTooLong;
          break;
        }
      }
    }
    if (fault >= 0) atomic_max64(last_route_fault, fault);
  });
  if (last_route_fault.load() >= 0) host.set_reason(static_cast<std::int32_t>(last_route_fault.load() % 8));

  // Expected value per (tree, output): ts x the cover-weighted mean of the leaf values.
  std::vector<float> E(static_cast<std::size_t>(std::max<std::int64_t>(T * O, 1)), 0.0f);
  core::parallel_work(T * O, mean_nodes, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t c = b; c < e; ++c) {
      const std::int64_t t = c / O, o = c - t * O;
      const std::int64_t start = spans.start(t), end = start + spans.size(t);
      const std::int32_t root = cover[start];
      float acc = 0.0f;
      if (root != 0) {
        const float w = flush(ts[t]);
        for (std::int64_t i = start; i < end; ++i) {
          if (forest.left[i] != -1) continue;
          const float frac = fdiv(static_cast<float>(cover[i]), static_cast<float>(root));
          acc = fadd(acc, fmul(w, fmul(flush(forest.leaves[i * O + o]), frac)));
        }
      }
      E[static_cast<std::size_t>(c)] = acc;
    }
  });
  for (std::int64_t o = 0; o < O; ++o) {
    float v = flush(expected[o]);
    for (std::int64_t t = 0; t < T; ++t) v = fadd(v, E[static_cast<std::size_t>(t * O + o)]);
    expected[o] = v;
  }

  if (host.reason() != 0) raise_malformed(host.reason());
  meta_out[0] = host.meta[0];
  meta_out[1] = host.meta[1];
  meta_out[2] = host.meta[2];
}

namespace {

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

// Eight chunk rows run side by side, one per lane: a path's features and zero fractions
// depend on the tree alone, only the one fractions, the skip test and the sums differ by
// row, so every lane performs exactly the float32 steps of its own row.
constexpr std::int64_t kLanes = 8;

inline __m256 vmul(__m256 a, __m256 b) { return flush8(_mm256_mul_ps(a, b)); }
inline __m256 vdiv(__m256 a, __m256 b) { return flush8(_mm256_div_ps(a, b)); }
inline __m256 vadd(__m256 a, __m256 b) { return flush8(_mm256_add_ps(a, b)); }
inline __m256 vsub(__m256 a, __m256 b) { return flush8(_mm256_sub_ps(a, b)); }
inline __m256 vset(float x) { return _mm256_set1_ps(x); }
inline int lanes_of(__m256 mask) { return _mm256_movemask_ps(mask); }
inline __m256 mask_of(int bits) {
  const __m256i bit = _mm256_setr_epi32(1, 2, 4, 8, 16, 32, 64, 128);
  const __m256i set = _mm256_and_si256(_mm256_set1_epi32(bits), bit);
  return _mm256_castsi256_ps(_mm256_cmpeq_epi32(set, bit));
}

// One (group of up to eight chunk rows, tree) item: every leaf's path, EXTEND, then each
// element's UNWOUND-SUM share of the leaf value into the element's slot. W bounds the
// distinct features of a path (W - 1 plus the dummy element). A reason found on the tree's
// structure (2, 5) ends every row of the group; reason 6 ends the rows that reach it.
template <int W>
void _tree(const Chunk& k, std::int64_t groups, std::int64_t m) {
  const std::int64_t t = m / groups, r0 = (m - t * groups) * kLanes;
  const std::int64_t O = k.O, sl = k.sl, rc = k.rc;
  const std::int64_t nl = std::min(kLanes, rc - r0);
  const int valid = (1 << nl) - 1;
  const __m256i store_mask = _mm256_castps_si256(mask_of(valid));
  float* bpt = k.bp + t * sl * O * rc + r0;
  for (std::int64_t so = 0; so < sl * O; ++so) _mm256_maskstore_ps(bpt + so * rc, store_mask, _mm256_setzero_ps());

  std::array<std::int32_t, W> raw_f, ext_f;
  std::array<float, W> raw_z, ext_z;
  __m256 raw_o[W], ext_o[W], pw[W];
  const FlatForest& fo = k.forest;
  const std::int32_t* parent = k.host.parent.data();
  const std::int32_t* slot = k.host.slot.data() + t * k.F;
  const __m256 w = vset(flush(k.ts[t]));
  const std::int64_t start = fo.offsets[t], end = fo.offsets[t + 1], size = end - start;
  // Lanes past the chunk's last row repeat its first row; they are never stored.
  const float* xr[kLanes];
  for (std::int64_t l = 0; l < kLanes; ++l) xr[l] = k.xp + (r0 + (l < nl ? l : 0)) * k.F;
  const __m256 one = vset(1.0f), zero = _mm256_setzero_ps();
  int alive = valid;

  for (std::int64_t g = start; g < end && alive != 0; ++g) {
    if (fo.left[g] != -1) continue;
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
      const float z = qc != 0 ? fdiv(static_cast<float>(child_cover), static_cast<float>(qc)) : 0.0f;
      const std::int32_t f = fo.colid[q];
      alignas(32) float xv[kLanes];
      for (std::int64_t l = 0; l < kLanes; ++l) xv[l] = xr[l][f];
      // threshold >= x goes left; an unordered compare (NaN) goes right.
      const __m256 left = _mm256_cmp_ps(vset(flush(fo.quesval[q])), flush8(_mm256_load_ps(xv)), _CMP_GE_OQ);
      const __m256 taken = fo.left[q] == c ? left : _mm256_andnot_ps(left, _mm256_castsi256_ps(_mm256_set1_epi32(-1)));
      const __m256 o = _mm256_and_ps(taken, one);
      int j = 0;
      while (j < i && raw_f[j] != f) ++j;
      if (j < i) {
        raw_z[j] = fmul(z, raw_z[j]);
        raw_o[j] = _mm256_and_ps(raw_o[j], taken);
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
    int skip = 0;
    for (int j = 0; j < i; ++j) {
      if (raw_z[j] == 0.0f) skip |= lanes_of(_mm256_cmp_ps(raw_o[j], zero, _CMP_EQ_OQ));
    }
    const int live = alive & ~skip;
    if (live == 0) continue;
    const __m256 live_mask = mask_of(live);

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
      const __m256 z = vset(ext_z[d]), o = ext_o[d];
      const __m256 dn = vset(static_cast<float>(d + 1));
      pw[d] = d == 0 ? one : zero;
      for (int q = d - 1; q >= 0; --q) {
        const __m256 a = vdiv(vmul(vmul(pw[q], o), vset(static_cast<float>(q + 1))), dn);
        const __m256 b = vdiv(vmul(vmul(pw[q], z), vset(static_cast<float>(d - q))), dn);
        pw[q + 1] = vadd(pw[q + 1], a);
        pw[q] = b;
      }
    }
    // UNWOUND-SUM per element: rows whose one fraction is nonzero take the first branch.
    const int D = n - 1;
    const float nf = static_cast<float>(n);
    const float* leaf = fo.leaves + g * O;
    for (int e = 1; e < n; ++e) {
      const float zs = ext_z[e];
      const __m256 z = vset(zs), o = ext_o[e];
      const __m256 on = _mm256_cmp_ps(o, zero, _CMP_NEQ_UQ);
      __m256 next = pw[D];
      __m256 total = zero;
      for (int q = D - 1; q >= 0; --q) {
        const __m256 frac = vset(fdiv(static_cast<float>(D - q), nf));
        const __m256 tmp = vdiv(vmul(next, vset(nf)), vmul(o, vset(static_cast<float>(q + 1))));
        const __m256 total_on = vadd(total, tmp);
        const __m256 next_on = vsub(pw[q], vmul(vmul(tmp, z), frac));
        const __m256 total_off = zs != 0.0f ? vadd(total, vdiv(vdiv(pw[q], z), frac)) : total;
        total = _mm256_blendv_ps(total_off, total_on, on);
        next = _mm256_blendv_ps(next, next_on, on);
      }
      const __m256 share = vmul(vmul(total, vsub(o, z)), w);
      const std::int64_t s = slot[ext_f[e]];
      if (s < 0 || s >= sl) {
        k.host.set_reason(kNoSlot);
        alive &= ~live;
        break;
      }
      float* acc = bpt + s * O * rc;
      for (std::int64_t oo = 0; oo < O; ++oo) {
        const __m256 old = _mm256_maskload_ps(acc + oo * rc, store_mask);
        const __m256 sum = vadd(old, vmul(share, vset(flush(leaf[oo]))));
        _mm256_maskstore_ps(acc + oo * rc, store_mask, _mm256_blendv_ps(old, sum, live_mask));
      }
    }
  }
}

using TreeFn = void (*)(const Chunk&, std::int64_t, std::int64_t);

TreeFn tree_form(std::int64_t width) {
  switch (width) {
    case 8: return &_tree<8>;
    case 16: return &_tree<16>;
    case 32: return &_tree<32>;
    case 64: return &_tree<64>;
    case 128: return &_tree<128>;
    default: return &_tree<256>;
  }
}

}  // namespace

std::int32_t _tree_shap_values_on(_HostForest& host, const FlatForest& forest, const float* ts,
                                  const std::int32_t* cover, const float* rows, float* out, std::int64_t n_rows,
                                  std::int64_t n_features, std::int64_t n_trees, std::int64_t n_outputs,
                                  std::int64_t sl, std::int64_t width) {
  const std::int64_t F = n_features, T = n_trees, O = n_outputs;
  // No slot reaches F, so a larger count changes nothing but the scratch size.
  sl = std::min(std::max<std::int64_t>(sl, 1), F);
  const std::int64_t per_row = T * O * sl;
  const std::int64_t C = std::max<std::int64_t>(1, std::min(n_rows, (std::int64_t{1} << 25) / per_row));
  std::vector<float> bp(static_cast<std::size_t>(per_row * C), 0.0f);
  const TreeFn tree = tree_form(width);
  const std::int64_t tree_cost = 64 * std::max<std::int64_t>(1, std::int64_t{forest.offsets[T]} / T);
  const std::int32_t* slot = host.slot.data();

  for (std::int64_t r0 = 0; r0 < n_rows; r0 += C) {
    const std::int64_t rc = std::min(C, n_rows - r0);
    const Chunk k{forest, host, cover, ts, rows + r0 * F, bp.data(), rc, sl, F, O};
    // Tasks as for rc x T items; each runs whole groups of eight rows of one tree.
    const std::int64_t groups = (rc + kLanes - 1) / kLanes;
    const std::int64_t items = groups * T;
    core::parallel_split(items, std::min(_task_count(rc * T, tree_cost), items), [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t m = b; m < e; ++m) tree(k, groups, m);
    });
    _tasks_over(
        [&](std::int64_t u) {
          const std::int64_t r = u % rc, o = (u / rc) % O, j = (u / rc) / O;
          float acc = 0.0f;
          for (std::int64_t t = 0; t < T; ++t) {
            const std::int64_t s = slot[t * F + j];
            if (s >= 0 && s < sl) acc = fadd(acc, bp[static_cast<std::size_t>(((t * sl + s) * O + o) * rc + r)]);
          }
          out[((r0 + r) * F + j) * O + o] = acc;
        },
        rc * F * O, std::max<std::int64_t>(T, 1));
  }
  return host.reason();
}

void tree_shap_values(const FlatForest& forest, const float* ts, const std::int32_t* cover, const float* rows,
                      float* out, std::int64_t n_rows, std::int64_t n_features, std::int64_t n_trees,
                      std::int64_t n_outputs, std::int64_t n_nodes, std::int64_t sl, std::int64_t width) {
  check_offsets(forest.offsets, n_trees, n_nodes);
  _HostForest host(forest, n_features, n_trees, n_nodes);
  const std::int32_t code =
      _tree_shap_values_on(host, forest, ts, cover, rows, out, n_rows, n_features, n_trees, n_outputs, sl, width);
  if (code != 0) raise_malformed(code);
}

std::int32_t _CachedHostShap::values(const float* rows, float* out, std::int64_t n_rows, std::int64_t sl,
                                     std::int64_t width) {
  host.set_reason(built_reason);
  const FlatForest forest{offsets.data(), colid.data(), quesval.data(), left.data(), leaves.data()};
  return _tree_shap_values_on(host, forest, ts.data(), cover.data(), rows, out, n_rows, n_features, n_trees,
                              n_outputs, sl, width);
}

_HostShapCache& shap_cache() { return named_global<_HostShapCache>("DizuTreesT44HostCache"); }

}  // namespace deruzo::xtrees::shap_host
