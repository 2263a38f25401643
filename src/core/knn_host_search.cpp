#include "core/knn_host_search.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <string>

#include "checks/numerics.hpp"
#include "checks/numerics_lanes.hpp"
#include "core/distance.hpp"
#include "common/flush.hpp"
#include "core/transpose8.hpp"
#include "core/host_top_k.hpp"
#include "core/isa.hpp"
#include "core/knn_host_tile_wide.hpp"
#include "core/large_floats.hpp"
#include "core/vec_lanes.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "common/text.hpp"
#include "neighbors/impl/distance/detail/distance_ops.hpp"
#include "runtime/runtime.hpp"

// Last: the tile body over the lane types above.
#include "core/knn_host_tile.hpp"

namespace deruzo::core {
namespace {

using checks::numerics::portable_sqrtf;

// Queries and packed blocks of one tile call.
constexpr int kSpanQueries = 8;
constexpr int kSpanBlocks = 4;
// Below this many values, norms and packing stay on the calling thread.
constexpr std::int64_t kParallelSetupWork = std::int64_t{1} << 18;

// Eight lanes, one packed block per vector (the block-lane type of knn_host_tile.hpp).
struct KnnLanes8 : Lanes8 {
  static constexpr int kBlocks = 1;
  static constexpr int kQueries = 4;
  static T blocks(const float* const* b, std::int64_t j) { return _mm256_loadu_ps(b[0] + j * 8); }
  static __m256 half(T v, int) { return v; }
  static T term(T w, float p) { return minkowski_term8(w, p); }
};

// Tile sums of one query against one block turned into that code's distances.
__m256 finish_lanes(std::int64_t mtr, __m256 raw, __m256 qn, __m256 xn, float rp) {
  switch (mtr) {
    case 0:
    case 1: {
      const __m256 s = flush8(_mm256_add_ps(qn, xn));
      __m256 e = flush8(_mm256_fmadd_ps(raw, _mm256_set1_ps(-2.0f), s));
      e = _mm256_and_ps(e, _mm256_cmp_ps(e, _mm256_setzero_ps(), _CMP_NLE_UQ));
      return mtr == 1 ? flush8(checks::numerics::portable_sqrtf8(e)) : e;
    }
    case 2: {
      const __m256 den = flush8(_mm256_mul_ps(qn, xn));
      const __m256 r = flush8(_mm256_div_ps(flush8(raw), den));
      return flush8(_mm256_sub_ps(_mm256_set1_ps(1.0f), r));
    }
    case 6:
      return flush8(_mm256_sub_ps(_mm256_setzero_ps(), raw));
    case 9:
      return minkowski_root8(raw, rp);
    default:
      return raw;
  }
}

// Final pass over one written row: (distance, row) pairs by insertion with IEEE compares.
void settle_row(float* od, std::uint32_t* oi, std::int64_t k) {
  for (std::int64_t s = 1; s < k; ++s) {
    const float dv = od[s];
    const std::uint32_t rv = oi[s];
    std::int64_t j = s;
    while (j > 0) {
      const float dn = od[j - 1];
      const std::uint32_t rn = oi[j - 1];
      if (dv > dn || (dv == dn && rn <= rv)) break;
      od[j] = dn;
      oi[j] = rn;
      --j;
    }
    od[j] = dv;
    oi[j] = rv;
  }
}

__m256 block_norms(std::span<const float> norms, std::int64_t row0, int nvalid) {
  alignas(32) float v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < nvalid; ++i) v[i] = norms[row0 + i];
  return flush8(_mm256_load_ps(v));
}

std::string minkowski_prefix() { return "deruzo distance: metric='minkowski' "; }

}  // namespace

float host_row_norm(std::span<const float> rows, std::int64_t row, std::int64_t d, bool take_sqrt) {
  __m256 acc[16];
  for (auto& a : acc) a = _mm256_setzero_ps();
  if (d > 0) {
    const float* r = rows.data() + row * d;
    for (std::int64_t base = 0; base < d; base += 128) {
      const std::int64_t len = std::min<std::int64_t>(128, d - base);
      const float* src = r + base;
      // Lanes without an element would add fma(0, 0, acc) = acc (an accumulator of squares
      // is never -0): the vectors past the chunk's end are left out, and the last partial
      // vector reads zeros in its empty lanes.
      const int vectors = static_cast<int>((len + 7) / 8);
      for (int v = 0; v < vectors; ++v) {
        const float* p = src + 8 * v;
        alignas(32) float tail[8];
        if (8 * v + 8 > len) {
          std::fill(tail, tail + 8, 0.0f);
          std::copy(p, src + len, tail);
          p = tail;
        }
        const __m256 x = flush8(_mm256_loadu_ps(p));
        acc[v] = flush8(_mm256_fmadd_ps(x, x, acc[v]));
      }
    }
  }
  for (int v = 0; v < 8; ++v) acc[v] = _mm256_add_ps(acc[v], acc[v + 8]);
  for (int v = 0; v < 4; ++v) acc[v] = _mm256_add_ps(acc[v], acc[v + 4]);
  for (int v = 0; v < 2; ++v) acc[v] = _mm256_add_ps(acc[v], acc[v + 2]);
  acc[0] = _mm256_add_ps(acc[0], acc[1]);
  alignas(32) float l[8];
  _mm256_store_ps(l, acc[0]);
  for (int i = 0; i < 4; ++i) l[i] = l[i] + l[i + 4];
  for (int i = 0; i < 2; ++i) l[i] = l[i] + l[i + 2];
  l[0] = l[0] + l[1];
  float q = flush(l[0]);
  if (take_sqrt) {
    if (q <= 0.0f) q = 0.0f;
    q = flush(portable_sqrtf(q));
  }
  return q;
}

std::vector<float> host_row_norms(std::span<const float> rows, std::int64_t n, std::int64_t d, bool take_sqrt) {
  if (n < 1) return {};
  if (d > 0 && !host_rows_fit(rows.size(), n, d)) DERUZO_ABORT("host_row_norms: rows exceed the buffer");
  std::vector<float> out(static_cast<std::size_t>(n));
  // Rows are independent, so splitting them over tasks keeps every bit; small inputs stay
  // on the calling thread.
  auto norms = [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) out[r] = host_row_norm(rows, r, d, take_sqrt);
  };
  if (n * std::max<std::int64_t>(d, 1) < kParallelSetupWork) {
    norms(0, n);
  } else {
    parallel_ranges(n, norms);
  }
  return out;
}

std::vector<float> host_cosine_row_norms(std::span<const float> rows, std::int64_t n, std::int64_t d) {
  return host_row_norms(rows, n, d, true);
}

std::vector<float> host_pack_index(std::span<const float> x, std::int64_t n, std::int64_t d) {
  if (n < 1 || d < 1) return {};
  // Fresh pages of a large index are first touched by parallel tasks.
  std::vector<float> out = large_zeros((n + 7) / 8 * d * 8);
  host_pack_index_into(x, n, d, out.data());
  return out;
}

void host_pack_index_into(std::span<const float> x, std::int64_t n, std::int64_t d, float* out) {
  if (n < 1 || d < 1) return;
  if (!host_rows_fit(x.size(), n, d)) DERUZO_ABORT("host_pack_index: rows exceed the buffer");
  const std::int64_t nblocks = (n + 7) / 8;
  // Blocks are independent; large indexes are packed by several tasks.
  auto pack = [&](std::int64_t b0, std::int64_t b1) {
    for (std::int64_t blk = b0; blk < b1; ++blk) {
      const std::int64_t r0 = blk * 8;
      const std::int64_t nvalid = std::min<std::int64_t>(8, n - r0);
      float* dst = out + blk * d * 8;
      std::int64_t j0 = 0;
      if (nvalid == 8) {
        // Full blocks move 8 x 8 squares at once: an in-register transpose.
        const float* src = x.data() + r0 * d;
        for (; j0 + 8 <= d; j0 += 8) {
          __m256 r[8];
          for (int i = 0; i < 8; ++i) r[i] = _mm256_loadu_ps(src + i * d + j0);
          transpose8x8(r);
          float* o = dst + j0 * 8;
          for (int i = 0; i < 8; ++i) _mm256_storeu_ps(o + 8 * i, flush8(r[i]));
        }
      }
      for (std::int64_t i = 0; i < nvalid; ++i) {
        const float* src = x.data() + (r0 + i) * d;
        for (std::int64_t j = j0; j < d; ++j) dst[j * 8 + i] = flush(src[j]);
      }
    }
  };
  if (n * d < kParallelSetupWork) {
    pack(0, nblocks);
  } else {
    parallel_ranges(nblocks, pack);
  }
}

void _host_block_tile_kind(std::span<const float> q, std::int64_t q0, std::int64_t nq,
                           std::span<const float> block, std::int64_t d, int kind, float p, HostTile& out) {
  const int nc = static_cast<int>(std::min<std::int64_t>(std::max<std::int64_t>(nq, 1), 4));
  if (d < 1 || q0 < 0 || !host_rows_fit(q.size(), q0 + nc, d) || !host_rows_fit(block.size(), 8, d)) {
    DERUZO_ABORT("_host_block_tile_kind: rows exceed the buffers");
  }
  // Flushed copies of the query rows; small ones stay on the stack (callers run this per block).
  constexpr std::int64_t kStackValues = 2048;
  float stack_rows[kStackValues];
  std::vector<float> heap_rows;
  float* rows = stack_rows;
  if (nc * d > kStackValues) {
    heap_rows.resize(static_cast<std::size_t>(nc * d));
    rows = heap_rows.data();
  }
  const float* qrow[4];
  for (int t = 0; t < nc; ++t) {
    for (std::int64_t j = 0; j < d; ++j) rows[t * d + j] = flush(q[(q0 + t) * d + j]);
    qrow[t] = rows + t * d;
  }
  __m256 span[8][4];
  _host_tile_span(kind, qrow, nc, block.data(), 1, d, p, span);
  for (int t = 0; t < 4; ++t) {
    if (t < nc) {
      _mm256_storeu_ps(out[t].data(), span[t][0]);
    } else {
      out[t].fill(0.0f);
    }
  }
}

namespace {

// The tile of any kind code, the internal plain codes included.
void tile_span_code(int k, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
                    __m256 (&out)[8][4]) {
  if (wide_kernels()) {
    wide_tile_span(k, qrow, nq, blk, nb, d, p, out);
    return;
  }
  knn_tile::tile_span<KnnLanes8>(k, qrow, nq, blk, nb, d, p, out);
}

// Packed blocks of one index chunk and queries of one query tile: each about a quarter of a
// core's L2, so a chunk comes from memory once per tile and from cache for every query group.
constexpr std::int64_t kCacheBytes = std::int64_t{256} << 10;
std::int64_t chunk_blocks(std::int64_t d) {
  return std::max<std::int64_t>(kSpanBlocks, kCacheBytes / (32 * d) / kSpanBlocks * kSpanBlocks);
}
std::int64_t query_tile(std::int64_t d) {
  return std::max<std::int64_t>(kSpanQueries, kCacheBytes / (4 * d) / kSpanQueries * kSpanQueries);
}

// True when every packed index value passes host_tile_flush_free (pieces over parallel
// tasks for large indexes; the verdict is a plain conjunction).
bool index_flush_free(std::span<const float> pan) {
  const auto n = static_cast<std::int64_t>(pan.size());
  if (n < kParallelSetupWork) return host_tile_flush_free(pan);
  constexpr std::int64_t kPiece = std::int64_t{1} << 16;
  std::atomic<bool> all{true};
  parallel_ranges((n + kPiece - 1) / kPiece, [&](std::int64_t b, std::int64_t e) {
    const std::int64_t lo = b * kPiece, hi = std::min(n, e * kPiece);
    if (!host_tile_flush_free(pan.subspan(static_cast<std::size_t>(lo), static_cast<std::size_t>(hi - lo)))) {
      all.store(false, std::memory_order_relaxed);
    }
  });
  return all.load();
}

// For codes 0 and 1, a bound b on v = fma(raw, -2, flush(qn + xn)) (the squared distance
// before its flush and clamp) above which a lane's distance exceeds w, the worst distance of
// a query's list, so the lane cannot enter it; NaN where there is none (w not finite, or
// negative). b is a normal float (at least 2^-126), so a lane with v > b has the squared
// distance e = v. Code 0: b = w where w is normal. Code 1: b is the square, rounded up, of w
// raised by four units in the last place, so e > b has a real root above that; the root is
// correctly rounded (so monotone, and the root of a normal e is never flushed), and the
// margin covers the rounding modes.
float entry_bound(std::int64_t mtr, float w) {
  const float nan = std::numeric_limits<float>::quiet_NaN(), tiny = std::numeric_limits<float>::min();
  if (!(w >= 0.0f && w <= std::numeric_limits<float>::max())) return nan;
  if (mtr == 0) return w >= tiny ? w : nan;
  const std::uint32_t ub = std::bit_cast<std::uint32_t>(w) + 4u;
  if (ub >= 0x7f800000u) return std::numeric_limits<float>::infinity();
  const double u = static_cast<double>(std::bit_cast<float>(ub));
  const double sq = u * u;  // exact: 48 significant bits, in double's range
  if (sq > static_cast<double>(std::numeric_limits<float>::max())) return std::numeric_limits<float>::infinity();
  float r = static_cast<float>(sq);
  // Up by one ulp where the conversion rounded down (r is finite and not negative).
  if (static_cast<double>(r) < sq) r = std::bit_cast<float>(std::bit_cast<std::uint32_t>(r) + 1u);
  return r < tiny ? tiny : r;
}

// The search of query rows r0..r1-1: query tiles of query_tile(d) rows
// outside, index chunks of chunk_blocks(d) blocks inside them, then groups of eight queries
// against runs of four blocks. Each (query, row) distance is the same chain in any order, and
// a top-k list ends with the k smallest of the distinct keys offered, in whatever order.
// plain_index: the packed index passes host_tile_flush_free, so the dot tile leaves its
// flushes out for a query tile that passes too.
void knn_rows(std::span<const float> pan, std::int64_t n_index, std::span<const float> qp, std::int64_t r0,
              std::int64_t r1, std::int64_t d, std::int64_t k, std::span<const float> inp,
              std::span<const float> qnp, std::int64_t mtr, float p, std::span<float> odp,
              std::span<std::uint32_t> oip, std::span<const float> ip, bool plain_index) {
  if (r0 >= r1) return;
  const std::int64_t nblocks = (n_index + 7) / 8;
  if (k < 1 || k > n_index || d < 1 || r0 < 0 || !host_rows_fit(qp.size(), r1, d) ||
      !host_rows_fit(odp.size(), r1, k) || !host_rows_fit(oip.size(), r1, k) ||
      !host_rows_fit(pan.size(), nblocks * 8, d) || !host_rows_fit(ip.size(), n_index, d) ||
      inp.size() < static_cast<std::size_t>(n_index) || qnp.size() < static_cast<std::size_t>(r1)) {
    DERUZO_ABORT("knn_rows: sizes outside the buffers");
  }
  const bool scalar = mtr == 8 || mtr == 10 || mtr == 14 || mtr == 15;
  // The inner product is the dot chain with the factors swapped, which an fma does not see.
  const int kind = (mtr == 3) ? 1 : (mtr == 7) ? 2 : (mtr == 9) ? 3 : 0;
  const bool with_norms = mtr == 0 || mtr == 1 || mtr == 2;
  const float rp = mtr == 9 ? flush(1.0f / flush(p)) : 0.0f;

  const std::int64_t qt = std::min(query_tile(d), r1 - r0);
  const std::int64_t cb = std::min(chunk_blocks(d), nblocks);
  std::vector<float> qtile(static_cast<std::size_t>(qt * d));
  std::vector<std::uint64_t> best(static_cast<std::size_t>(qt * k));
  std::vector<float> xn(static_cast<std::size_t>(cb * 8));  // flushed norms of the chunk's rows
  std::vector<int> nvalid(static_cast<std::size_t>(cb));
  // Codes 0 and 1: per query, the entry_bound of its list's worst distance and the image of
  // that distance.
  const bool bounded = mtr == 0 || mtr == 1;
  std::vector<float> bound(static_cast<std::size_t>(bounded ? qt : 0));
  std::vector<std::uint32_t> bound_of(bound.size());
  for (std::int64_t q0 = r0; q0 < r1; q0 += qt) {
    const std::int64_t nq = std::min(qt, r1 - q0);
    for (std::int64_t i = 0; i < nq * d; ++i) qtile[i] = flush(qp[q0 * d + i]);
    std::fill(best.begin(), best.begin() + nq * k, ~std::uint64_t{0});
    std::fill(bound.begin(), bound.end(), std::numeric_limits<float>::quiet_NaN());
    std::fill(bound_of.begin(), bound_of.end(), ~std::uint32_t{0});
    const bool plain = !scalar && kind == 0 && plain_index &&
                       host_tile_flush_free(std::span<const float>(qtile).first(static_cast<std::size_t>(nq * d)));
    for (std::int64_t c0 = 0; c0 < nblocks; c0 += cb) {
      const std::int64_t c1 = std::min(nblocks, c0 + cb);
      for (std::int64_t b = c0; b < c1; ++b) {
        nvalid[b - c0] = static_cast<int>(std::min<std::int64_t>(8, n_index - 8 * b));
        _mm256_storeu_ps(xn.data() + (b - c0) * 8,
                         with_norms ? block_norms(inp, 8 * b, nvalid[b - c0]) : _mm256_setzero_ps());
      }
      for (std::int64_t g = 0; g < nq; g += kSpanQueries) {
        const int ng = static_cast<int>(std::min<std::int64_t>(kSpanQueries, nq - g));
        const float* qrow[kSpanQueries];
        __m256 qn[kSpanQueries];
        for (int t = 0; t < ng; ++t) {
          qrow[t] = qtile.data() + (g + t) * d;
          qn[t] = with_norms ? _mm256_set1_ps(flush(qnp[q0 + g + t])) : _mm256_setzero_ps();
        }
        for (std::int64_t b = c0; b < c1;) {
          const int nb = static_cast<int>(std::min<std::int64_t>(kSpanBlocks, c1 - b));
          __m256 raw[8][4];
          if (scalar) {
            for (int t = 0; t < ng; ++t) {
              for (int bb = 0; bb < nb; ++bb) {
                alignas(32) float v[8] = {0, 0, 0, 0, 0, 0, 0, 0};
                for (int i = 0; i < nvalid[b - c0 + bb]; ++i) {
                  v[i] = pair_distance(mtr, qrow[t], ip.data() + (8 * (b + bb) + i) * d, d);
                }
                raw[t][bb] = _mm256_load_ps(v);
              }
            }
          } else {
            tile_span_code(plain ? kPlainDot : kind, qrow, ng, pan.data() + b * d * 8, nb, d, p, raw);
          }
          for (int t = 0; t < ng; ++t) {
            std::uint64_t* list = best.data() + (g + t) * k;
            // A block none of whose lanes can enter the list skips its finish and its offer.
            __m256 enter_bound = _mm256_setzero_ps();
            if (bounded) {
              const auto worst_of = static_cast<std::uint32_t>(list[k - 1] >> 32);
              if (worst_of != bound_of[g + t]) {
                bound_of[g + t] = worst_of;
                bound[g + t] = entry_bound(mtr, host_float_of_image(worst_of));
              }
              enter_bound = _mm256_set1_ps(bound[g + t]);
            }
            for (int bb = 0; bb < nb; ++bb) {
              const std::int64_t at = b - c0 + bb;
              const unsigned lanes = (1u << nvalid[at]) - 1u;
              const __m256 xnb = _mm256_loadu_ps(xn.data() + at * 8);
              if (bounded) {
                const __m256 sum = flush8(_mm256_add_ps(qn[t], xnb));
                const __m256 v = _mm256_fmadd_ps(raw[t][bb], _mm256_set1_ps(-2.0f), sum);
                const unsigned out = static_cast<unsigned>(_mm256_movemask_ps(_mm256_cmp_ps(v, enter_bound, _CMP_GT_OQ)));
                if ((~out & lanes) == 0) continue;
              }
              const __m256 dist = scalar ? raw[t][bb] : finish_lanes(mtr, raw[t][bb], qn[t], xnb, rp);
              const std::uint32_t row0 = static_cast<std::uint32_t>(8 * (b + bb));
              host_top_k_offer(dist, lanes, [row0](int i) { return row0 + static_cast<std::uint32_t>(i); }, list, k);
            }
          }
          b += nb;
        }
      }
    }
    for (std::int64_t u = 0; u < nq; ++u) {
      float* od = odp.data() + (q0 + u) * k;
      std::uint32_t* oi = oip.data() + (q0 + u) * k;
      const std::uint64_t* list = best.data() + u * k;
      for (std::int64_t s = 0; s < k; ++s) {
        oi[s] = static_cast<std::uint32_t>(list[s]);
        od[s] = host_float_of_image(static_cast<std::uint32_t>(list[s] >> 32));
      }
      if (k > 1) settle_row(od, oi, k);
    }
  }
}

}  // namespace

void _host_tile_span(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d, float p,
                     __m256 (&out)[8][4]) {
  if (nq < 1 || nq > 8 || nb < 1 || nb > 4 || d < 1) DERUZO_ABORT("_host_tile_span: tile shape out of range");
  tile_span_code((kind >= 0 && kind <= 5) ? kind : 3, qrow, nq, blk, nb, d, p, out);
}

void _host_tile_span_plain(int kind, const float* const* qrow, int nq, const float* blk, int nb, std::int64_t d,
                           __m256 (&out)[8][4]) {
  if (nq < 1 || nq > 8 || nb < 1 || nb > 4 || d < 1 || (kind != 0 && kind != 1 && kind != 4 && kind != 5)) {
    DERUZO_ABORT("_host_tile_span_plain: tile shape or kind out of range");
  }
  const int code = kind == 0 ? kPlainDot : kind == 1 ? kPlainAbs : kind == 4 ? kPlainSquared : kPlainSquaredSum;
  tile_span_code(code, qrow, nq, blk, nb, d, 0.0f, out);
}

bool host_tile_flush_free(std::span<const float> values) {
  // |v| - 1 (unsigned) is below the bits of 2^-40 minus one exactly for the nonzero values
  // under 2^-40; zeros wrap to the top and never count.
  constexpr std::uint32_t kLimit = (127u - 40u) << 23;
  const __m256i abs_mask = _mm256_set1_epi32(0x7fffffff), one = _mm256_set1_epi32(1);
  __m256i low = _mm256_set1_epi32(-1);
  const std::size_t n = values.size(), n8 = n / 8 * 8;
  for (std::size_t i = 0; i < n8; i += 8) {
    const __m256i b = _mm256_castps_si256(_mm256_loadu_ps(values.data() + i));
    low = _mm256_min_epu32(low, _mm256_sub_epi32(_mm256_and_si256(b, abs_mask), one));
  }
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), low);
  std::uint32_t m = *std::min_element(lanes, lanes + 8);
  for (std::size_t i = n8; i < n; ++i) m = std::min(m, (std::bit_cast<std::uint32_t>(values[i]) & 0x7fffffffu) - 1u);
  return m >= kLimit - 1u;
}

void host_knn_check_sizes(std::int64_t n_index, std::int64_t n_queries, std::int64_t n_features,
                          std::int64_t k) {
  if (n_index <= 0) throw Refusal("knn_search: n_index must be positive, got " + std::to_string(n_index));
  if (n_queries <= 0) throw Refusal("knn_search: n_queries must be positive, got " + std::to_string(n_queries));
  if (n_features <= 0) throw Refusal("knn_search: n_features must be positive, got " + std::to_string(n_features));
  if (k <= 0) throw Refusal("knn_search: k must be positive, got " + std::to_string(k));
  if (k > n_index) {
    throw Refusal("knn_search: k (" + std::to_string(k) + ") exceeds n_index (" + std::to_string(n_index) +
                  "); the upstream's short-index fill is not implemented");
  }
  if (n_index >= (std::int64_t{1} << 32)) {
    throw Refusal("knn_search: n_index must be below 2^32 (uint32 neighbour ids), got " + std::to_string(n_index));
  }
}

std::int64_t host_knn_admit_metric(std::int64_t metric, bool default_sqrt, float p,
                                   std::span<const float> index, std::int64_t n_index,
                                   std::span<const float> queries, std::int64_t n_queries, std::int64_t d) {
  switch (metric) {
    case -1: case 0: case 1: case 2: case 3: case 6: case 7: case 8: case 9: case 10: case 14: case 15:
      break;
    default:
      throw Refusal("knn host: no CPU implementation of cuVS DistanceType value " + std::to_string(metric) +
                    " yet; the host computes sqeuclidean (0), euclidean/l2 (1), cosine (2), manhattan (3), "
                    "chebyshev (7) and minkowski (9) only (core/knn_host_predict)");
  }
  const std::int64_t m = metric == -1 ? (default_sqrt ? 1 : 0) : metric;
  if (m == 2) {
    using neighbors::impl::distance::detail::cosine_zero_norm_row;
    const char* tail = " is all zeros; cosine distance divides by ||x|| and is undefined at the origin (DEVIATION 553)";
    const std::int64_t ri = cosine_zero_norm_row(index, n_index, d);
    if (ri >= 0) throw Refusal("knn_search: metric='cosine' but index row " + std::to_string(ri) + tail);
    const std::int64_t rq = cosine_zero_norm_row(queries, n_queries, d);
    if (rq >= 0) throw Refusal("knn_search: metric='cosine' but query row " + std::to_string(rq) + tail);
  }
  if (m == 9) {
    if (std::isnan(p)) {
      throw Refusal(minkowski_prefix() + "needs a finite positive p, got NaN (DEVIATION 552)");
    }
    if (p <= 0.0f) {
      throw Refusal(minkowski_prefix() + "needs p > 0, got " + fmt_f32(p) +
                    " (DEVIATION 552; p = 0 makes 1/p infinite and p < 0 is not a metric)");
    }
    if (std::isinf(p)) {
      throw Refusal(minkowski_prefix() +
                    "needs a finite p; p = infinity is Chebyshev, which is metric='chebyshev' (DEVIATION 552)");
    }
    if (p < std::numeric_limits<float>::min()) {
      throw Refusal(minkowski_prefix() + "p = " + fmt_f32(p) +
                    " is subnormal; the flush policy differs by vendor so this cannot be one arithmetic "
                    "(DEVIATION 552)");
    }
  }
  return m;
}

void host_knn_search(std::span<const float> index, std::int64_t n_index, std::span<const float> queries,
                     std::int64_t n_queries, std::int64_t n_features, std::int64_t k, std::int64_t metric,
                     bool default_sqrt, std::span<float> out_dist, std::span<std::uint32_t> out_idx,
                     float metric_arg) {
  host_knn_check_sizes(n_index, n_queries, n_features, k);
  if (!host_rows_fit(index.size(), n_index, n_features) || !host_rows_fit(queries.size(), n_queries, n_features) ||
      !host_rows_fit(out_dist.size(), n_queries, k) || !host_rows_fit(out_idx.size(), n_queries, k)) {
    DERUZO_ABORT("host_knn_search: sizes outside the buffers");
  }
  const std::int64_t m = host_knn_admit_metric(metric, default_sqrt, metric_arg, index, n_index, queries,
                                               n_queries, n_features);
  const bool l2_pair = m == 0 || m == 1;
  std::vector<float> inp;
  std::vector<float> qnp;
  if (l2_pair || m == 2) {
    inp = host_row_norms(index, n_index, n_features, m == 2);
    qnp = host_row_norms(queries, n_queries, n_features, m == 2);
  } else {
    inp.assign(static_cast<std::size_t>(n_index), 0.0f);
    qnp.assign(static_cast<std::size_t>(n_queries), 0.0f);
  }
  const std::vector<float> pan = host_pack_index(index, n_index, n_features);
  // Query rows in tasks of ceil(n_queries / tasks) rows; a single task runs on this thread.
  const bool plain_index = index_flush_free(pan);
  parallel_ranges(n_queries, [&](std::int64_t r0, std::int64_t r1) {
    knn_rows(pan, n_index, queries, r0, r1, n_features, k, inp, qnp, m, metric_arg, out_dist, out_idx, index,
             plain_index);
  });
}

}  // namespace deruzo::core
