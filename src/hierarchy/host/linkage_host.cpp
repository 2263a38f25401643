#include "hierarchy/host/linkage_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <limits>
#include <type_traits>
#include <utility>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "common/flush.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "hierarchy/impl/sparse/op/sort.hpp"
#include "runtime/runtime.hpp"

namespace deruzo::hierarchy::host {
namespace {

constexpr std::uint64_t kNone = ~std::uint64_t{0};

std::uint64_t edge_key(float t, std::int64_t u, std::int64_t v) {
  const std::uint64_t hi = std::isnan(t) ? 0xFFFFFFFEu : (std::bit_cast<std::uint32_t>(t) | 0x80000000u);
  const auto a = static_cast<std::uint64_t>(std::min(u, v)), b = static_cast<std::uint64_t>(std::max(u, v));
  return hi << 32 | a << 16 | b;
}

struct Best {
  std::uint64_t key;
  std::int64_t row;
};

// Rows per segment: a segment of fewer rows costs less a step than the hand-over of the
// tasks between steps. (Segments of 1024 and 2048 rows measured slower on a busy 32-core
// host, up to four times at 32 workers; below 8192 rows the tree grows on the calling
// thread.)
constexpr std::int64_t kSegmentRows = 4096;
// How long a task waits (SpinWait ticks) before it scans segments of owners that have not
// reached the step, about 20 us, and of any owner, about 200 us: a step lasts a few
// microseconds, but an owner taken off its processor would hold the tree for a time slice.
constexpr core::StealAfter kSteal{52000, 520000};

// The least candidate t (before any root) that cannot beat a row whose best distance is
// best, not even by the tie break: every t >= the bound has a distance above best. best is
// flushed and not negative; +inf and NaN give NaN (every candidate may tie or win). With
// the root, t >= the bound >= next(best)^2 (the product exact in double) gives a correctly
// rounded root of at least next(best).
float root_bound(float best, bool take_sqrt) {
  if (!(best < std::numeric_limits<float>::infinity())) return std::numeric_limits<float>::quiet_NaN();
  if (best == 0.0f) return std::numeric_limits<float>::min();  // flushed candidates: only 0 ties
  const float up = std::bit_cast<float>(std::bit_cast<std::uint32_t>(best) + 1);
  if (!take_sqrt) return up;
  const double sq = static_cast<double>(up) * static_cast<double>(up);
  float b = static_cast<float>(sq);
  if (static_cast<double>(b) < sq) b = std::nextafter(b, std::numeric_limits<float>::infinity());
  return b;
}

// The steps of the tree for host_steps: one item per segment, its owner the task of the
// same number; the tail picks the step's edge.
template <class Run, class Tail>
struct PrimSteps {
  std::int64_t edges, parts;
  Run& run_segment;
  Tail& pick_edge;
  bool plan(std::int64_t s) const { return s < edges; }
  std::int64_t items(std::int64_t) const { return parts; }
  std::int64_t owner(std::int64_t, std::int64_t item) const { return item; }
  std::pair<std::int64_t, std::int64_t> own_items(std::int64_t, std::int64_t task) const { return {task, task + 1}; }
  void run(std::int64_t, std::int64_t item, std::int64_t) { run_segment(item); }
  void tail(std::int64_t) { pick_edge(); }
};

}  // namespace

PrimTree host_prim_mst(std::span<const float> X, std::int64_t n, std::int64_t d, bool take_sqrt) {
  PrimTree tree;
  if (n < 2) return tree;
  if (n > 46340 || d < 1 || !core::host_rows_fit(X.size(), n, d)) DERUZO_ABORT("host_prim_mst: bad shape");
  const auto un = static_cast<std::size_t>(n);
  const std::vector<float> norms_in = core::host_row_norms(X, n, d);
  // The rows are split into fixed segments, one per task for the whole tree. The rows of a
  // segment outside the tree are kept packed at its front (a row leaving the tree is
  // replaced by the segment's last live one), with their columns, norms and best
  // candidates. Candidate keys are distinct (they carry both endpoints), so the smallest
  // key over all live rows, whichever segment holds it, is the row that one scan over the
  // rows in row order would choose, and each row's arithmetic is the same wherever it sits.
  const std::int64_t segments = n < 2 * kSegmentRows ? 1 : core::host_task_count(n / kSegmentRows);
  std::vector<std::int64_t> seg_begin(static_cast<std::size_t>(segments) + 1), seg_live(static_cast<std::size_t>(segments));
  for (std::int64_t s = 0; s <= segments; ++s) {
    // Segment edges on 16 rows, so no two tasks write one cache line of the row state.
    const std::int64_t edge = s == segments ? n : core::task_range(s, (n + 15) / 16, segments).first * 16;
    seg_begin[static_cast<std::size_t>(s)] = std::min(edge, n);
  }
  for (std::int64_t s = 0; s < segments; ++s)
    seg_live[static_cast<std::size_t>(s)] = seg_begin[static_cast<std::size_t>(s) + 1] - seg_begin[static_cast<std::size_t>(s)];
  std::vector<float> cols(static_cast<std::size_t>(d) * un);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t k = 0; k < d; ++k) cols[static_cast<std::size_t>(k * n + i)] = flush(X[static_cast<std::size_t>(i * d + k)]);
  std::vector<float> norms(un);
  std::vector<std::int32_t> id(un);
  for (std::size_t i = 0; i < un; ++i) {
    norms[i] = flush(norms_in[i]);
    id[i] = static_cast<std::int32_t>(i);
  }
  std::vector<std::uint64_t> best_key(un, kNone);
  std::vector<float> best_dist(un, 0.0f);
  // A row's candidate t with t >= bound[row] (t before any root) cannot beat the row's best
  // key, not even by the tie break; NaN (no row has a best yet) lets every candidate through.
  // The software root is correctly rounded under round to nearest only, so only there does
  // its bound hold; the tasks run under the caller's control word, read here.
  const bool bounded = !take_sqrt || (_mm_getcsr() & 0x6000u) == 0;
  std::vector<float> bound(un, std::numeric_limits<float>::quiet_NaN());
  std::vector<float> c(static_cast<std::size_t>(d));
  std::vector<std::uint64_t> keys;
  keys.reserve(un - 1);
  tree.src.reserve(un - 1);
  tree.dst.reserve(un - 1);
  tree.weight.reserve(un - 1);
  float* const cp = cols.data();
  float* const np_ = norms.data();
  std::int32_t* const ip = id.data();
  std::uint64_t* const bk = best_key.data();
  float* const bd = best_dist.data();
  float* const bp = bound.data();
  const float* const cc = c.data();

  auto take_out = [&](std::int64_t pos, std::int64_t last) {
    for (std::int64_t k = 0; k < d; ++k) {
      c[static_cast<std::size_t>(k)] = cp[k * n + pos];
      cp[k * n + pos] = cp[k * n + last];
    }
    std::swap(np_[pos], np_[last]);
    std::swap(ip[pos], ip[last]);
    std::swap(bk[pos], bk[last]);
    std::swap(bd[pos], bd[last]);
    std::swap(bp[pos], bp[last]);
  };
  std::int64_t current = 0;
  float nc = 0.0f;
  auto finish = [&](std::int64_t pos, float t) {
    const std::uint64_t key = edge_key(t, current, ip[pos]);
    if (key < bk[pos]) {
      bk[pos] = key;
      bd[pos] = t;
      if (bounded) bp[pos] = root_bound(t, take_sqrt);
    }
  };
  // Updates positions [lo, hi) against the row added last; returns the smallest key there.
  // Lanes are rows. A lane whose candidate is at or above its row's bound is left as it is
  // (no root, no key).
  auto scan = [&](auto flushing, std::int64_t lo, std::int64_t hi) {
    constexpr bool kFlush = decltype(flushing)::value;
    auto fl8 = [](__m256 v) { return kFlush ? flush8(v) : v; };
    const __m256i sign = _mm256_set1_epi64x(static_cast<long long>(0x8000000000000000ull));
    __m256i min_lo = _mm256_set1_epi64x(-1), min_hi = min_lo, at_lo = _mm256_setzero_si256(), at_hi = at_lo;
    const __m256i four = _mm256_set1_epi64x(4);
    // The state the scan reads, held in locals so the loops keep it in registers.
    const float* const cv = cp;
    const float* const nv = np_;
    const float* const bv = bp;
    const std::uint64_t* const kv = bk;
    const float* const ccv = cc;
    const std::int64_t stride = n, dims = d;
    const __m256 ncv = _mm256_set1_ps(nc);
    auto group = [&](std::int64_t j, __m256 dot) __attribute__((always_inline)) {
      // distance() on eight lanes: the same operations lane by lane.
      const __m256 s = fl8(_mm256_add_ps(_mm256_loadu_ps(nv + j), ncv));
      __m256 t = fl8(_mm256_fmadd_ps(dot, _mm256_set1_ps(-2.0f), s));
      t = _mm256_andnot_ps(_mm256_cmp_ps(t, _mm256_setzero_ps(), _CMP_LE_OQ), t);
      auto open = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(t, _mm256_loadu_ps(bv + j), _CMP_NGE_UQ)));
      if (open != 0) {
        if (take_sqrt) t = flush8(checks::numerics::portable_sqrtf8(t));
        alignas(32) float lanes[8];
        _mm256_store_ps(lanes, t);
        for (; open != 0; open &= open - 1) {
          const int l = std::countr_zero(open);
          finish(j + l, lanes[l]);
        }
      }
      const __m256i k_lo = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kv + j));
      const __m256i k_hi = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(kv + j + 4));
      const __m256i lt_lo = _mm256_cmpgt_epi64(_mm256_xor_si256(min_lo, sign), _mm256_xor_si256(k_lo, sign));
      const __m256i lt_hi = _mm256_cmpgt_epi64(_mm256_xor_si256(min_hi, sign), _mm256_xor_si256(k_hi, sign));
      const __m256i pos_lo = _mm256_add_epi64(_mm256_set1_epi64x(j), _mm256_set_epi64x(3, 2, 1, 0));
      min_lo = _mm256_blendv_epi8(min_lo, k_lo, lt_lo);
      min_hi = _mm256_blendv_epi8(min_hi, k_hi, lt_hi);
      at_lo = _mm256_blendv_epi8(at_lo, pos_lo, lt_lo);
      at_hi = _mm256_blendv_epi8(at_hi, _mm256_add_epi64(pos_lo, four), lt_hi);
    };
    std::int64_t j = lo;
    // Four groups of eight rows in flight: four independent chains over the columns.
    for (; j + 32 <= hi; j += 32) {
      __m256 d0 = _mm256_setzero_ps(), d1 = d0, d2 = d0, d3 = d0;
      const float* col = cv + j;
      for (std::int64_t k = 0; k < dims; ++k, col += stride) {
        const __m256 ck = _mm256_broadcast_ss(ccv + k);
        d0 = fl8(_mm256_fmadd_ps(ck, _mm256_loadu_ps(col), d0));
        d1 = fl8(_mm256_fmadd_ps(ck, _mm256_loadu_ps(col + 8), d1));
        d2 = fl8(_mm256_fmadd_ps(ck, _mm256_loadu_ps(col + 16), d2));
        d3 = fl8(_mm256_fmadd_ps(ck, _mm256_loadu_ps(col + 24), d3));
      }
      group(j, d0);
      group(j + 8, d1);
      group(j + 16, d2);
      group(j + 24, d3);
    }
    for (; j + 8 <= hi; j += 8) {
      __m256 dot = _mm256_setzero_ps();
      const float* col = cv + j;
      for (std::int64_t k = 0; k < dims; ++k, col += stride)
        dot = fl8(_mm256_fmadd_ps(_mm256_broadcast_ss(ccv + k), _mm256_loadu_ps(col), dot));
      group(j, dot);
    }
    Best b{kNone, -1};
    alignas(32) std::uint64_t mk[8];
    alignas(32) std::int64_t mp[8];
    _mm256_store_si256(reinterpret_cast<__m256i*>(mk), min_lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(mk + 4), min_hi);
    _mm256_store_si256(reinterpret_cast<__m256i*>(mp), at_lo);
    _mm256_store_si256(reinterpret_cast<__m256i*>(mp + 4), at_hi);
    if (j > lo)
      for (int l = 0; l < 8; ++l)
        if (b.row < 0 || mk[l] < b.key) b = {mk[l], mp[l]};
    for (; j < hi; ++j) {
      float dot = 0.0f;
      for (std::int64_t k = 0; k < d; ++k) dot = flush(std::fma(cc[k], cp[k * n + j], dot));
      const float s = flush(np_[j] + nc);
      float t = flush(std::fma(dot, -2.0f, s));
      if (t <= 0.0f) t = 0.0f;
      if (!(t >= bp[j])) finish(j, take_sqrt ? flush(checks::numerics::portable_sqrtf(t)) : t);
      if (b.row < 0 || bk[j] < b.key) b = {bk[j], j};
    }
    return b;
  };
  // Every flush of the scans' products and sums is a no-op when each column value is 0 or
  // a multiple of 2^-63 (|x| >= 2^-40, or not finite): every product, norm and sum is then
  // a multiple of 2^-126, and a nonzero one is no subnormal.
  const bool coarse = std::all_of(cols.begin(), cols.end(), [](float v) {
    const std::uint32_t e = std::bit_cast<std::uint32_t>(v) & 0x7f800000u;
    return e == 0 ? (std::bit_cast<std::uint32_t>(v) & 0x7fffffffu) == 0 : e >= (87u << 23);
  });

  struct alignas(64) SegmentBest {
    Best best;
  };
  std::vector<SegmentBest> found(static_cast<std::size_t>(segments));
  auto run_segment = [&](std::int64_t s) {
    const std::int64_t lo = seg_begin[static_cast<std::size_t>(s)];
    const std::int64_t hi = lo + seg_live[static_cast<std::size_t>(s)];
    found[static_cast<std::size_t>(s)].best =
        coarse ? scan(std::false_type{}, lo, hi) : scan(std::true_type{}, lo, hi);
  };
  // Takes the row at pos of segment s into the tree: it becomes the row added last.
  auto enter = [&](std::int64_t s, std::int64_t pos) {
    current = ip[pos];
    nc = np_[pos];
    take_out(pos, seg_begin[static_cast<std::size_t>(s)] + --seg_live[static_cast<std::size_t>(s)]);
  };
  // The segments' smallest keys folded in segment order, the strictly smaller one kept.
  auto pick_edge = [&] {
    Best pick{kNone, -1};
    std::int64_t from = -1;
    for (std::int64_t s = 0; s < segments; ++s) {
      const Best& b = found[static_cast<std::size_t>(s)].best;
      if (b.row >= 0 && (pick.row < 0 || b.key < pick.key)) {
        pick = b;
        from = s;
      }
    }
    if (pick.row < 0) DERUZO_ABORT("host_prim_mst: no row left outside the tree");
    tree.src.push_back(static_cast<std::int32_t>((pick.key >> 16) & 0xFFFF));
    tree.dst.push_back(static_cast<std::int32_t>(pick.key & 0xFFFF));
    tree.weight.push_back(bd[pick.row]);
    keys.push_back(pick.key);
    enter(from, pick.row);
  };
  enter(0, 0);
  PrimSteps<decltype(run_segment), decltype(pick_edge)> steps{n - 1, segments, run_segment, pick_edge};
  core::host_steps(segments, segments, steps, kSteal);
  std::vector<std::int64_t> order(keys.size());
  for (std::size_t t = 0; t < order.size(); ++t) order[t] = static_cast<std::int64_t>(t);
  impl::sparse::op::merge_sort_u64_with_index_host(keys, order);
  PrimTree sorted;
  for (const std::int64_t t : order) {
    sorted.src.push_back(tree.src[static_cast<std::size_t>(t)]);
    sorted.dst.push_back(tree.dst[static_cast<std::size_t>(t)]);
    sorted.weight.push_back(tree.weight[static_cast<std::size_t>(t)]);
  }
  return sorted;
}

std::vector<std::int32_t> host_dendrogram_fast(std::span<const std::int32_t> src, std::span<const std::int32_t> dst,
                                               std::int64_t n) {
  const std::int64_t edges = n - 1;
  if (edges < 0 || src.size() < static_cast<std::size_t>(edges) || dst.size() < static_cast<std::size_t>(edges))
    DERUZO_ABORT("host_dendrogram_fast: fewer than n - 1 edges");
  std::vector<std::int64_t> parent(static_cast<std::size_t>(std::max<std::int64_t>(2 * n - 1, 1)), -1);
  auto root = [&](std::int64_t v) {
    if (v < 0 || v >= n) DERUZO_ABORT("host_dendrogram_fast: endpoint outside the rows");
    std::int64_t r = v;
    while (parent[static_cast<std::size_t>(r)] != -1) r = parent[static_cast<std::size_t>(r)];
    while (v != r) {
      const std::int64_t next = parent[static_cast<std::size_t>(v)];
      parent[static_cast<std::size_t>(v)] = r;
      v = next;
    }
    return r;
  };
  std::vector<std::int32_t> children;
  children.reserve(static_cast<std::size_t>(2 * edges));
  std::int64_t next_id = n;
  for (std::int64_t e = 0; e < edges; ++e) {
    const std::int64_t a = root(src[static_cast<std::size_t>(e)]);
    const std::int64_t b = root(dst[static_cast<std::size_t>(e)]);
    children.push_back(static_cast<std::int32_t>(a));
    children.push_back(static_cast<std::int32_t>(b));
    parent[static_cast<std::size_t>(a)] = next_id;
    parent[static_cast<std::size_t>(b)] = next_id;
    ++next_id;
  }
  return children;
}

}  // namespace deruzo::hierarchy::host
