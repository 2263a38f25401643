#include "x_ann/host/ivf_pq_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "checks/fixed_point.hpp"
#include "checks/numerics.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "cluster/host/kmeans_trace.hpp"
#include "core/flush.hpp"
#include "core/knn_host_search.hpp"
#include "core/parallel.hpp"
#include "core/refusal.hpp"
#include "core/splitmix64.hpp"
#include "ivf/checks/list_layout.hpp"
#include "ivf/host/ivf_host.hpp"
#include "ivf/impl/neighbors/ivf_flat/ivf_flat_index.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/ivf_scan.hpp"

namespace deruzo::x_ann::host {

namespace km = deruzo::cluster::host;
using checks::numerics::portable_sqrtf;

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }
std::string s(std::int64_t v) { return std::to_string(v); }

using core::host_sat_add;
using core::host_sat_mul;
std::int64_t ceil8(std::int64_t v) { return (v + 7) / 8 * 8; }

constexpr float kInf = std::numeric_limits<float>::infinity();
// The lookup-table generation counter restarts below this value.
constexpr std::int32_t kGenLimit = 0x7ffffff1;

// Every sub-space's codebook packed for the tile: sub-space j at j · ceil8(n_codes) · len.
std::vector<float> pack_codebooks(const float* codebooks, std::int64_t m, std::int64_t len, std::int64_t n_codes) {
  const std::int64_t per = ceil8(n_codes) * len;
  std::vector<float> packed(sz(m * per));
  for (std::int64_t j = 0; j < m; ++j) {
    const std::vector<float> one =
        core::host_pack_index(std::span<const float>(codebooks + j * n_codes * len, sz(n_codes * len)), n_codes, len);
    std::copy(one.begin(), one.end(), packed.begin() + j * per);
  }
  return packed;
}

// The residual of row v against centre c, flushed on both sides, over dim components.
inline float residual(float v, float c) { return flush(flush(v) - flush(c)); }

}  // namespace

void check_build_rows(std::int64_t n_rows, std::int64_t dim) {
  if (n_rows < 1 || dim < 1) throw Refusal("IVF-PQ: positive dimensions required");
  if (n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw Refusal("IVF-PQ: n_rows = " + s(n_rows) + " does not fit int32 list offsets and ids (at most 2^31 - 1)");
  }
}

namespace {

// The SQ and RaBitQ builds' checks, and the IVF-PQ build's rows-per-code check (its n_lists
// check, which comes earlier there, passes again).
void check_build_lists(std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists, std::int64_t pq_bits) {
  check_build_rows(n_rows, dim);
  if (n_lists < 1 || n_lists > n_rows) throw Refusal("IVF-PQ: n_lists must be in [1, n_rows]");
  if (n_rows < (std::int64_t{1} << pq_bits)) throw Refusal("IVF-PQ: 2**pq_bits codes need at least that many rows");
}

// The coarse lists handed over to a built index.
template <class Index>
void take_lists(Index& index, CoarseLists& coarse) {
  index.centres = std::move(coarse.centres);
  index.offsets = std::move(coarse.offsets);
  index.ids = std::move(coarse.ids);
}

}  // namespace

void check_search_lists(std::int64_t n_rows, std::int64_t n_lists, std::int64_t dim, const std::int32_t* offsets,
                        const std::int32_t* ids) {
  if (n_rows < 1 || n_rows > std::numeric_limits<std::int32_t>::max()) {
    throw Refusal("x_ann: n_rows = " + s(n_rows) + " is outside [1, 2^31)");
  }
  if (offsets[0] != 0 || offsets[n_lists] != n_rows) {
    throw Refusal("x_ann: list offsets must run from 0 to n_rows = " + s(n_rows) + ", got " + s(offsets[0]) + " to " +
                  s(offsets[n_lists]));
  }
  for (std::int64_t l = 0; l < n_lists; ++l) {
    if (offsets[l + 1] < offsets[l]) {
      throw Refusal("x_ann: list offsets decrease at list " + s(l) + " (" + s(offsets[l]) + " then " +
                    s(offsets[l + 1]) + ")");
    }
  }
  for (std::int64_t slot = 0; slot < n_rows; ++slot) {
    if (ids[slot] < 0 || ids[slot] >= n_rows) {
      throw Refusal("x_ann: list slot " + s(slot) + " carries row id " + s(ids[slot]) + ", outside [0, " + s(n_rows) +
                    ")");
    }
  }
  if (dim < 0) throw Refusal("x_ann: dim must be non-negative, got " + s(dim));
}

void check_pq_params(std::int64_t pq_dim, std::int64_t pq_bits) {
  if (pq_dim < 0) throw Refusal("x_ann: pq_dim must be non-negative, got " + s(pq_dim));
  if (pq_bits < 1 || pq_bits > 8) throw Refusal("IVF-PQ: pq_bits must be in [1, 8]");
}

void check_pq_codes(std::int64_t n_rows, std::int64_t pq_dim, std::int64_t pq_bits, const std::int32_t* codes) {
  const std::uint32_t n_codes = 1u << pq_bits;
  const std::int64_t cells = n_rows * pq_dim;
  for (std::int64_t i = 0; i < cells; ++i) {
    if (static_cast<std::uint32_t>(codes[i]) >= n_codes) {
      throw Refusal("x_ann: code " + s(codes[i]) + " of row " + s(i / pq_dim) + ", sub-space " + s(i % pq_dim) +
                    " is outside [0, " + s(n_codes) + ")");
    }
  }
}

CoarseLists _coarse_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                         std::int64_t kmeans_n_iters, std::int64_t seed) {
  ivf::host::host_ivf_check_build_sizes(n_rows, dim, n_lists, kmeans_n_iters);
  ivf::impl::neighbors::ivf_flat::ivf_validate_data(x, n_rows, dim, "dataset");
  ivf::host::CoarseQuantizer q =
      ivf::host::host_ivf_quantize(x, n_rows, dim, n_lists, kmeans_n_iters, 0, static_cast<std::uint64_t>(seed));
  ivf::checks::ListLayout layout = ivf::checks::build_list_layout(q.labels, x, n_rows, dim, n_lists, false);
  CoarseLists out;
  out.centres = std::move(q.centers);
  out.offsets = std::move(layout.offsets);
  out.ids.assign(layout.ids.begin(), layout.ids.end());
  out.labels.assign(q.labels.begin(), q.labels.end());  // every row once, each label below n_lists
  return out;
}

void _assign_host(const float* vectors, const float* codebooks, std::int64_t n, std::int64_t m, std::int64_t stride,
                  std::int64_t sub_len, std::int64_t n_codes, std::int32_t* out) {
  if (n < 1 || m < 1) return;
  if (sub_len < 1) {
    std::fill_n(out, n * m, 0);
    return;
  }
  // Codebooks in 8-code blocks: one tile call scores eight codes for up to eight rows.
  const std::vector<float> packed = pack_codebooks(codebooks, m, sub_len, n_codes);
  const std::int64_t per = ceil8(n_codes) * sub_len, width = ceil8(n_codes);
  core::parallel_work(n, std::max<std::int64_t>(1, host_sat_mul(host_sat_mul(m, sub_len), n_codes)),
                      [&](std::int64_t r0, std::int64_t r1) {
                        std::vector<float> rows(sz(8 * sub_len));
                        std::vector<float> dist(sz(8 * width));
                        const float* qrow[8];
                        for (std::int64_t i0 = r0; i0 < r1; i0 += 8) {
                          const int nq = static_cast<int>(std::min<std::int64_t>(8, r1 - i0));
                          for (std::int64_t j = 0; j < m; ++j) {
                            for (int t = 0; t < nq; ++t) {
                              const float* v = vectors + (i0 + t) * stride + j * sub_len;
                              for (std::int64_t c = 0; c < sub_len; ++c) rows[sz(t * sub_len + c)] = flush(v[c]);
                              qrow[t] = rows.data() + t * sub_len;
                            }
                            tile_rows(qrow, nq, packed.data() + j * per, n_codes, sub_len, dist.data(), width);
                            for (int t = 0; t < nq; ++t) {
                              const float* dt = dist.data() + t * width;
                              std::int32_t best = 0;
                              float bd = dt[0];
                              for (std::int64_t c = 1; c < n_codes; ++c) {
                                if (bd > dt[c]) {
                                  bd = dt[c];
                                  best = static_cast<std::int32_t>(c);
                                }
                              }
                              out[(i0 + t) * m + j] = best;
                            }
                          }
                        }
                      });
}

std::vector<float> _centers_t(const float* centres, std::int64_t n_lists, std::int64_t dim) {
  if (dim < 1) return std::vector<float>(sz(ceil8(n_lists)), 0.0f);
  return core::host_pack_index(std::span<const float>(centres, sz(n_lists * dim)), n_lists, dim);
}

std::int64_t _query_probes(const float* query, std::span<const float> ctp, std::int64_t n_lists, std::int64_t dim,
                           std::int64_t n_probes, float* scratch, float* best, std::int32_t* probe_ids) {
  const float* qrow[1] = {query};
  tile_rows(qrow, 1, ctp.data(), n_lists, dim, scratch, 0);
  bool any_nan = false;
  for (std::int64_t l = 0; l < n_lists; ++l) any_nan |= std::isnan(scratch[l]);
  if (!any_nan) {
    std::int64_t held = 0;
    for (std::int64_t l = 0; l < n_lists; ++l) {
      const float d = scratch[l];
      std::int64_t j;
      if (held < n_probes) {
        j = held++;
      } else {
        const std::int64_t last = n_probes - 1;
        if (!(d < best[last] || (d == best[last] && l < probe_ids[last]))) continue;
        j = last;
      }
      while (j > 0 && (best[j - 1] > d || (best[j - 1] == d && probe_ids[j - 1] > l))) {
        best[j] = best[j - 1];
        probe_ids[j] = probe_ids[j - 1];
        --j;
      }
      best[j] = d;
      probe_ids[j] = static_cast<std::int32_t>(l);
    }
    return std::min(n_probes, n_lists);
  }
  // With a NaN among the distances: one pass per pick, each taking the smallest distance
  // above the previous pick (ties by index); comparisons with NaN are false.
  std::int64_t picks = 0;
  float prev_d = 0.0f;
  std::int64_t prev_l = -1;
  while (picks < n_probes) {
    std::int64_t choice = -1;
    for (std::int64_t l = 0; l < n_lists; ++l) {
      const float d = scratch[l];
      const bool lower = choice < 0 || d < scratch[choice];
      const bool after = picks == 0 || d > prev_d || (d == prev_d && l > prev_l);
      if (lower && after) choice = l;
    }
    if (choice < 0) break;
    probe_ids[picks++] = static_cast<std::int32_t>(choice);
    prev_d = scratch[choice];
    prev_l = choice;
  }
  return picks;
}

namespace {

// The shared query loop of the three quantised searches: per query the (+inf, -1) fill,
// the probes, then scorer(qf, list, slot ids, size, out rows, count) for each probed list
// in probe order. make() builds one scorer per task (its scratch lives for the task).
template <class MakeScorer>
void search_queries(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                    std::int64_t n_lists, std::int64_t dim, const float* queries, std::int64_t n_queries,
                    std::int64_t k, std::int64_t n_probes, SearchOut out, MakeScorer&& make) {
  const std::vector<float> ctp = _centers_t(centres, n_lists, dim);
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const std::int64_t cost = std::max<std::int64_t>(1, host_sat_mul(n_lists, host_sat_add(d, n_probes)));
  core::parallel_work(n_queries, cost, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> scratch(sz(ceil8(n_lists))), best(sz(n_probes)), qf(sz(d));
    std::vector<std::int32_t> probes(sz(n_probes));
    auto scorer = make();
    for (std::int64_t q = q0; q < q1; ++q) {
      float* od = out.dist + q * k;
      std::int32_t* oi = out.idx + q * k;
      std::fill_n(od, k, kInf);
      std::fill_n(oi, k, -1);
      for (std::int64_t j = 0; j < d; ++j) qf[sz(j)] = flush(queries[q * dim + j]);
      const std::int64_t np =
          _query_probes(qf.data(), ctp, n_lists, d, n_probes, scratch.data(), best.data(), probes.data());
      std::int64_t count = 0;
      for (std::int64_t p = 0; p < np; ++p) {
        const std::int32_t l = probes[sz(p)];
        scorer(qf.data(), l, ids + offsets[l], offsets[l + 1] - offsets[l], od, oi, k, count);
      }
      out.count[q] = static_cast<std::int32_t>(count);
    }
  });
}

// Up to kScanBatch admitted rows (row_mask != 0) of a list, in list order, gathered from
// position p on; returns the number gathered and advances p.
int gather_batch(const std::int32_t* slot_ids, std::int64_t size, std::int64_t& p, const std::int32_t* row_mask,
                 std::int32_t (&batch)[kScanBatch]) {
  int nb = 0;
  while (p < size && nb < kScanBatch) {
    const std::int32_t r = slot_ids[p++];
    if (row_mask[r] != 0) batch[nb++] = r;
  }
  return nb;
}

// Scores a list's admitted rows kScanBatch at a time with score(batch, nb, values) and
// offers them to the output row in list order, counting each.
template <class Score>
void scan_list(const std::int32_t* slot_ids, std::int64_t size, const std::int32_t* row_mask, float* od,
               std::int32_t* oi, std::int64_t k, std::int64_t& count, Score&& score) {
  std::int64_t p = 0;
  std::int32_t batch[kScanBatch];
  float val[kScanBatch];
  while (p < size) {
    const int nb = gather_batch(slot_ids, size, p, row_mask, batch);
    if (nb == 0) break;
    score(batch, nb, val);
    for (int i = 0; i < nb; ++i) host_topk_insert(od, oi, k, val[i], batch[i]);
    count += nb;
  }
}

// The codes of an index held per list for one call: uint8, list by list in blocks of 16
// positions, block b of list l at (start[l] + b) · 16 · pq_dim with code s of lane i at
// s · 16 + i (lanes past the list's end hold code 0), and the admission flag per position.
// Scanning a list then reads its own contiguous bytes instead of each row's int32 codes
// and mask entry in row order.
struct PackedLists {
  std::vector<std::uint8_t> codes, admit;
  std::vector<std::int64_t> start;
};

PackedLists pack_lists(const std::int32_t* offsets, const std::int32_t* ids, const std::int32_t* codes,
                       const std::int32_t* row_mask, std::int64_t n_lists, std::int64_t pq_dim) {
  PackedLists pk;
  pk.start.assign(sz(n_lists + 1), 0);
  for (std::int64_t l = 0; l < n_lists; ++l) pk.start[sz(l + 1)] = pk.start[sz(l)] + (offsets[l + 1] - offsets[l] + 15) / 16;
  pk.codes.assign(sz(pk.start[sz(n_lists)] * 16 * pq_dim), 0);
  pk.admit.assign(sz(offsets[n_lists]), 0);
  core::parallel_work(n_lists, std::max<std::int64_t>(1, 4 * pq_dim * (offsets[n_lists] / n_lists + 1)),
                      [&](std::int64_t l0, std::int64_t l1) {
    for (std::int64_t l = l0; l < l1; ++l) {
      std::uint8_t* base = pk.codes.data() + pk.start[sz(l)] * 16 * pq_dim;
      for (std::int64_t p = offsets[l]; p < offsets[l + 1]; ++p) {
        const std::int64_t at = p - offsets[l], r = ids[p];
        std::uint8_t* blk = base + (at / 16) * 16 * pq_dim + at % 16;
        for (std::int64_t sp = 0; sp < pq_dim; ++sp) blk[sp * 16] = static_cast<std::uint8_t>(codes[r * pq_dim + sp]);
        pk.admit[sz(p)] = row_mask[r] != 0;
      }
    }
  });
  return pk;
}

// The 16 lanes of one packed block: lane i = flush(acc + lut[s·n_codes + code]) over s from +0.
void pq_score_block(const std::uint8_t* blk, std::int64_t pq_dim, const float* lut, std::int64_t n_codes,
                    float* out) {
  __m256 lo = _mm256_setzero_ps(), hi = _mm256_setzero_ps();
  for (std::int64_t sp = 0; sp < pq_dim; ++sp) {
    const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(blk + sp * 16));
    const float* t = lut + sp * n_codes;
    lo = flush8(_mm256_add_ps(lo, _mm256_i32gather_ps(t, _mm256_cvtepu8_epi32(c), 4)));
    hi = flush8(_mm256_add_ps(hi, _mm256_i32gather_ps(t, _mm256_cvtepu8_epi32(_mm_srli_si128(c, 8)), 4)));
  }
  _mm256_storeu_ps(out, lo);
  _mm256_storeu_ps(out + 8, hi);
}

}  // namespace

IvfPqIndex ivf_pq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                             std::int64_t kmeans_n_iters, std::int64_t seed, std::int64_t pq_dim, std::int64_t pq_bits,
                             std::int64_t pq_kmeans_n_iters) {
  check_build_rows(n_rows, dim);
  if (n_lists < 1 || n_lists > n_rows) throw Refusal("IVF-PQ: n_lists must be in [1, n_rows]");
  if (pq_dim < 1 || pq_dim > dim) throw Refusal("IVF-PQ: pq_dim must be in [1, dim]");
  if (pq_bits < 1 || pq_bits > 8) throw Refusal("IVF-PQ: pq_bits must be in [1, 8]");
  const std::int64_t n_codes = std::int64_t{1} << pq_bits;
  check_build_lists(n_rows, dim, n_lists, pq_bits);
  if (pq_kmeans_n_iters < 1) throw Refusal("IVF-PQ: pq_kmeans_n_iters must be >= 1");
  CoarseLists coarse = _coarse_host(x, n_rows, dim, n_lists, kmeans_n_iters, seed);

  const std::int64_t pq_len = pq_sub_len(dim, pq_dim), rot = pq_dim * pq_len;
  std::vector<float> res(sz(n_rows * rot), 0.0f);
  core::parallel_work(n_rows, std::max<std::int64_t>(1, 4 * rot), [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* c = coarse.centres.data() + coarse.labels[sz(r)] * dim;
      for (std::int64_t j = 0; j < dim; ++j) res[sz(r * rot + j)] = residual(x[sz(r * dim + j)], c[j]);
    }
  });
  coarse.labels = {};

  std::vector<float> books(sz(pq_dim * n_codes * pq_len), 0.0f);
  if (pq_len <= 16) {
    const std::int64_t n_train = std::min(n_rows, 256 * n_codes);
    const std::uint64_t low = static_cast<std::uint64_t>(
        static_cast<std::int64_t>(static_cast<std::int32_t>(static_cast<std::uint32_t>(seed))));
    const std::int64_t step = std::max<std::int64_t>(1, n_train / n_codes);
    for (std::int64_t j = 0; j < pq_dim; ++j) {
      const std::uint64_t h =
          core::splitmix64_mix((static_cast<std::uint64_t>(j + 1) * core::kSplitMix64Gamma) ^ low);
      const std::int64_t o = static_cast<std::int64_t>(h % static_cast<std::uint64_t>(step));
      for (std::int64_t c = 0; c < n_codes; ++c) {
        const std::int64_t p = std::min(c * step + o, n_train - 1);
        const std::int64_t row = p * n_rows / n_train;
        for (std::int64_t t = 0; t < pq_len; ++t) {
          books[sz((j * n_codes + c) * pq_len + t)] = flush(res[sz(row * rot + j * pq_len + t)]);
        }
      }
    }
    std::vector<float> subset;
    if (n_train < n_rows) {
      subset.resize(sz(n_train * rot));
      for (std::int64_t t = 0; t < n_train; ++t) {
        const std::int64_t row = t * n_rows / n_train;
        std::memcpy(subset.data() + t * rot, res.data() + row * rot, sz(rot) * sizeof(float));
      }
    }
    const float* train = n_train < n_rows ? subset.data() : res.data();
    std::vector<std::int32_t> train_codes(sz(n_train * pq_dim));
    for (std::int64_t it = 0; it < pq_kmeans_n_iters; ++it) {
      _assign_host(train, books.data(), n_train, pq_dim, rot, pq_len, n_codes, train_codes.data());
      // Per sub-space, sums in blocks of 256 training rows folded in block order.
      core::parallel_work(pq_dim, std::max<std::int64_t>(1, host_sat_mul(pq_len, n_train)),
                          [&](std::int64_t j0, std::int64_t j1) {
                            std::vector<float> sums(sz(n_codes * pq_len)), bsum(sums.size());
                            std::vector<std::int64_t> counts(sz(n_codes)), bcount(sz(n_codes));
                            for (std::int64_t j = j0; j < j1; ++j) {
                              std::fill(sums.begin(), sums.end(), 0.0f);
                              std::fill(counts.begin(), counts.end(), 0);
                              for (std::int64_t b0 = 0; b0 < n_train; b0 += 256) {
                                std::fill(bsum.begin(), bsum.end(), 0.0f);
                                std::fill(bcount.begin(), bcount.end(), 0);
                                for (std::int64_t t = b0; t < std::min(b0 + 256, n_train); ++t) {
                                  const std::int64_t c = train_codes[sz(t * pq_dim + j)];
                                  const float* v = train + t * rot + j * pq_len;
                                  for (std::int64_t u = 0; u < pq_len; ++u) {
                                    float& a = bsum[sz(c * pq_len + u)];
                                    a = flush(flush(v[u]) + a);
                                  }
                                  ++bcount[sz(c)];
                                }
                                for (std::int64_t c = 0; c < n_codes; ++c) {
                                  counts[sz(c)] += bcount[sz(c)];
                                  for (std::int64_t u = 0; u < pq_len; ++u) {
                                    float& a = sums[sz(c * pq_len + u)];
                                    a = flush(a + bsum[sz(c * pq_len + u)]);
                                  }
                                }
                              }
                              for (std::int64_t c = 0; c < n_codes; ++c) {
                                if (counts[sz(c)] == 0) continue;
                                const float cnt = static_cast<float>(counts[sz(c)]);
                                for (std::int64_t u = 0; u < pq_len; ++u) {
                                  books[sz((j * n_codes + c) * pq_len + u)] =
                                      flush(flush(sums[sz(c * pq_len + u)]) / cnt);
                                }
                              }
                            }
                          });
    }
  } else {
    // Long sub-vectors: the shared k-means with its own seeding, one sub-space at a time.
    km::KMeansHostTrace trace = km::trace_from_env();
    std::vector<float> data(sz(n_rows * pq_len));
    const std::vector<float> weights(sz(n_rows), 1.0f);
    std::vector<std::uint32_t> labels(sz(n_rows), 0);
    const km::KMeansParams params{.max_iter = pq_kmeans_n_iters,
                                  .tol = 1e-4,
                                  .seed = static_cast<std::uint64_t>(seed),
                                  .n_init = 1,
                                  .init = km::INIT_KMEANS_PLUS_PLUS,
                                  .metric = 0,
                                  .oversampling_factor = 2.0,
                                  .sparse_shift_check = false};
    for (std::int64_t j = 0; j < pq_dim; ++j) {
      for (std::int64_t r = 0; r < n_rows; ++r) {
        std::memcpy(data.data() + r * pq_len, res.data() + r * rot + j * pq_len, sz(pq_len) * sizeof(float));
      }
      const float feature_scale = static_cast<float>(km::host_plan_sum_scale(data, n_rows, pq_len));
      const float weight_scale =
          static_cast<float>(deruzo::checks::fixed_point::choose_scale(static_cast<double>(n_rows), n_rows));
      km::FitMainResult fit = km::host_fit_main<true>(data, n_rows, pq_len, weights, n_codes,
                                                      std::vector<float>(sz(n_codes * pq_len), 0.0f), labels, params,
                                                      feature_scale, weight_scale, std::move(trace), "", 0);
      trace = std::move(fit.trace);
      std::copy(fit.centroids.begin(), fit.centroids.end(), books.begin() + j * n_codes * pq_len);
    }
  }
  IvfPqIndex index;
  index.codes.assign(sz(n_rows * pq_dim), 0);
  _assign_host(res.data(), books.data(), n_rows, pq_dim, rot, pq_len, n_codes, index.codes.data());
  take_lists(index, coarse);
  index.codebooks = std::move(books);
  return index;
}

void ivf_pq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                        const float* codebooks, const std::int32_t* codes, const std::int32_t* row_mask,
                        std::int64_t n_lists, std::int64_t dim, std::int64_t pq_dim, std::int64_t pq_bits,
                        const float* queries, std::int64_t n_queries, std::int64_t k, std::int64_t n_probes,
                        SearchOut out) {
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const std::int64_t pq_len = pq_sub_len(d, pq_dim);
  const std::int64_t n_codes = std::int64_t{1} << pq_bits, n_lut = pq_dim * n_codes, rot = pq_dim * pq_len;
  const std::vector<float> packed = pack_codebooks(codebooks, pq_dim, pq_len, n_codes);
  const std::int64_t per = ceil8(n_codes) * pq_len;
  // Packing reads every row's codes once; it pays when the probes visit about every list.
  const bool use_packed = pq_dim > 0 && host_sat_mul(n_queries, n_probes) >= n_lists;
  PackedLists pk;
  if (use_packed) pk = pack_lists(offsets, ids, codes, row_mask, n_lists, pq_dim);
  auto make = [&] {
    struct Scorer {
      std::vector<float> qr, lut, table_row;
      std::vector<std::int32_t> mark;
      std::int32_t gen = 0;
    };
    auto st = std::make_shared<Scorer>();
    st->qr.assign(sz(rot), 0.0f);
    st->lut.assign(sz(n_lut), 0.0f);
    st->mark.assign(sz(n_lut), -1);
    st->table_row.assign(sz(ceil8(n_codes)), 0.0f);
    return [&, st](const float* qf, std::int32_t l, const std::int32_t* slot_ids, std::int64_t size, float* od,
                   std::int32_t* oi, std::int64_t k_, std::int64_t& count) {
      Scorer& w = *st;
      // Without sub-spaces (pq_dim 0) no residual component is read.
      for (std::int64_t j = 0; j < std::min(d, rot); ++j) w.qr[sz(j)] = flush(qf[j] - flush(centres[l * dim + j]));
      const std::int64_t first = slot_ids - ids;
      const std::uint8_t* lcodes = use_packed ? pk.codes.data() + pk.start[sz(l)] * 16 * pq_dim : nullptr;
      // Code of sub-space sp for list position p, from the packed lists or the caller's codes.
      auto code = [&](std::int64_t p, std::int32_t r, std::int64_t sp) -> std::int64_t {
        return lcodes ? lcodes[(p / 16) * 16 * pq_dim + sp * 16 + p % 16] : codes[r * pq_dim + sp];
      };
      if (size < n_codes) {
        // A short list: table entries on demand, valid for this list by generation mark.
        if (w.gen + 1 >= kGenLimit) {
          w.gen = 1;
          std::fill(w.mark.begin(), w.mark.end(), -1);
        } else {
          ++w.gen;
        }
        for (std::int64_t p = 0; p < size; ++p) {
          const std::int32_t r = slot_ids[p];
          if (lcodes ? pk.admit[sz(first + p)] == 0 : row_mask[r] == 0) continue;
          float acc = 0.0f;
          for (std::int64_t sp = 0; sp < pq_dim; ++sp) {
            const std::int64_t e = sp * n_codes + code(p, r, sp);
            if (w.mark[sz(e)] != w.gen) {
              const float* b = codebooks + e * pq_len;
              float v = 0.0f;
              for (std::int64_t j = 0; j < pq_len; ++j) {
                const float t = flush(w.qr[sz(sp * pq_len + j)] - flush(b[j]));
                v = flush(std::fma(t, t, v));
              }
              w.lut[sz(e)] = v;
              w.mark[sz(e)] = w.gen;
            }
            acc = flush(acc + w.lut[sz(e)]);
          }
          host_topk_insert(od, oi, k_, acc, r);
          ++count;
        }
        return;
      }
      for (std::int64_t sp = 0; sp < pq_dim; ++sp) {
        const float* qrow[1] = {w.qr.data() + sp * pq_len};
        tile_rows(qrow, 1, packed.data() + sp * per, n_codes, pq_len, w.table_row.data(), 0);
        std::copy_n(w.table_row.begin(), n_codes, w.lut.begin() + sp * n_codes);
      }
      if (lcodes) {
        // Whole blocks of 16 positions; only the admitted ones are offered, in list order.
        alignas(32) float val[16];
        for (std::int64_t b0 = 0; b0 < size; b0 += 16) {
          const std::uint8_t* adm = pk.admit.data() + first + b0;
          const std::int64_t nb = std::min<std::int64_t>(16, size - b0);
          if (std::count(adm, adm + nb, std::uint8_t{0}) == nb) continue;
          pq_score_block(lcodes + (b0 / 16) * 16 * pq_dim, pq_dim, w.lut.data(), n_codes, val);
          for (std::int64_t i = 0; i < nb; ++i) {
            if (adm[i] == 0) continue;
            host_topk_insert(od, oi, k_, val[i], slot_ids[b0 + i]);
            ++count;
          }
        }
        return;
      }
      scan_list(slot_ids, size, row_mask, od, oi, k_, count, [&](const std::int32_t* batch, int nb, float* val) {
        pq_score_batch(batch, nb, codes, pq_dim, w.lut.data(), n_codes, val);
      });
    };
  };
  search_queries(centres, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make);
}

IvfSqIndex ivf_sq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim, std::int64_t n_lists,
                             std::int64_t kmeans_n_iters, std::int64_t seed) {
  check_build_lists(n_rows, dim, n_lists, 1);
  CoarseLists coarse = _coarse_host(x, n_rows, dim, n_lists, kmeans_n_iters, seed);
  std::vector<float> rp(sz(n_rows * dim));
  const std::int64_t row_cost = std::max<std::int64_t>(4 * dim, 1);
  core::parallel_work(n_rows, row_cost, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      const float* c = coarse.centres.data() + coarse.labels[sz(r)] * dim;
      for (std::int64_t j = 0; j < dim; ++j) rp[sz(r * dim + j)] = residual(x[sz(r * dim + j)], c[j]);
    }
  });
  // Range per dimension: the first row's value, then strict < and > in row order (a NaN
  // never replaces). Rows are cut into chunks whose ranges fold in chunk order by the same
  // strict rule, which keeps the serial result.
  const std::int64_t chunks = core::host_work_task_count(n_rows, row_cost);
  std::vector<float> mn(sz(chunks * dim)), mx(sz(chunks * dim));
  core::host_parallelize(
      [&](std::int64_t i) {
        auto [r0, r1] = core::task_range(i, n_rows, chunks);
        float* a = mn.data() + i * dim;
        float* b = mx.data() + i * dim;
        if (r0 >= r1) {
          std::fill_n(a, dim, std::numeric_limits<float>::quiet_NaN());
          std::fill_n(b, dim, std::numeric_limits<float>::quiet_NaN());
          return;
        }
        for (std::int64_t j = 0; j < dim; ++j) a[j] = b[j] = flush(rp[sz(r0 * dim + j)]);
        for (std::int64_t r = r0 + 1; r < r1; ++r) {
          for (std::int64_t j = 0; j < dim; ++j) {
            const float v = flush(rp[sz(r * dim + j)]);
            if (v < a[j]) a[j] = v;
            if (v > b[j]) b[j] = v;
          }
        }
      },
      chunks);
  IvfSqIndex index;
  index.vp.assign(sz(dim), 0.0f);
  index.dp.assign(sz(dim), 0.0f);
  for (std::int64_t j = 0; j < dim; ++j) {
    float lo = mn[sz(j)], hi = mx[sz(j)];
    for (std::int64_t i = 1; i < chunks; ++i) {
      if (mn[sz(i * dim + j)] < lo) lo = mn[sz(i * dim + j)];
      if (mx[sz(i * dim + j)] > hi) hi = mx[sz(i * dim + j)];
    }
    const float range = flush(hi - lo);
    const float margin = flush(range * 0.05f);
    index.dp[sz(j)] = range > 0.0f ? flush(flush(flush(margin + margin) + range) / 255.0f) : 1.0f;
    index.vp[sz(j)] = flush(lo - margin);
  }
  index.codes.assign(sz(n_rows * dim), 0);
  core::parallel_work(n_rows, row_cost, [&](std::int64_t r0, std::int64_t r1) {
    for (std::int64_t r = r0; r < r1; ++r) {
      for (std::int64_t j = 0; j < dim; ++j) {
        const float v = flush(flush(rp[sz(r * dim + j)]) - index.vp[sz(j)]);
        const float q = flush(flush(v) / flush(index.dp[sz(j)]));
        std::int32_t code = 0;
        if (q > 0.0f) {
          const float b = std::trunc(q);
          const float e = flush(q - b) >= 0.5f ? b + 1.0f : b;
          code = e >= 255.0f ? 255 : static_cast<std::int32_t>(e);
        }
        index.codes[sz(r * dim + j)] = code;
      }
    }
  });
  take_lists(index, coarse);
  return index;
}

void ivf_sq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids, const float* vp,
                        const float* dp, const std::int32_t* codes, const std::int32_t* row_mask, std::int64_t n_lists,
                        std::int64_t dim, const float* queries, std::int64_t n_queries, std::int64_t k,
                        std::int64_t n_probes, SearchOut out) {
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  auto make = [&] {
    auto qr = std::make_shared<std::vector<float>>(sz(d));
    return [&, qr](const float* qf, std::int32_t l, const std::int32_t* slot_ids, std::int64_t size, float* od,
                   std::int32_t* oi, std::int64_t k_, std::int64_t& count) {
      float* r = qr->data();
      for (std::int64_t j = 0; j < d; ++j) r[j] = flush(qf[j] - flush(centres[l * dim + j]));
      scan_list(slot_ids, size, row_mask, od, oi, k_, count, [&](const std::int32_t* batch, int nb, float* val) {
        sq_score_batch(batch, nb, codes, d, r, vp, dp, val);
      });
    };
  };
  search_queries(centres, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make);
}

RabitqShape rabitq_shape(std::int64_t dim) {
  std::int64_t d_pad = 1;
  while (d_pad < dim && d_pad <= std::numeric_limits<std::int64_t>::max() / 4) d_pad *= 2;
  const float root = flush(portable_sqrtf(static_cast<float>(d_pad)));
  return RabitqShape{d_pad, (d_pad + 31) / 32, flush(1.0f / root)};
}

namespace {

// Per component j < dim: true when the seed flips its sign.
std::vector<std::uint8_t> rabitq_signs(std::int64_t seed, std::int64_t dim) {
  std::vector<std::uint8_t> neg(sz(std::max<std::int64_t>(dim, 0)));
  for (std::int64_t j = 0; j < dim; ++j) {
    const std::uint64_t h =
        static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(j) * 0xbf58476d1ce4e5b9ull;
    std::uint32_t lo = static_cast<std::uint32_t>(h ^ (h >> 31));
    lo *= 0x133111ebu;
    neg[sz(j)] = static_cast<std::uint8_t>((lo ^ (lo >> 29)) & 1u);
  }
  return neg;
}

// The signed, zero-padded residual of v against c (dim components) rotated in place into u
// (d_pad components): sign flips, the fast Walsh-Hadamard transform, the scale.
void rabitq_rotate(const float* v, const float* c, std::int64_t dim, const std::vector<std::uint8_t>& neg,
                   const RabitqShape& shape, float* u) {
  for (std::int64_t j = 0; j < dim; ++j) {
    const float r = residual(v[j], c[j]);
    u[j] = neg[sz(j)] ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(r) ^ 0x80000000u) : r;
  }
  for (std::int64_t j = std::max<std::int64_t>(dim, 0); j < shape.d_pad; ++j) u[j] = 0.0f;
  for (std::int64_t h = 1; h < shape.d_pad; h *= 2) {
    for (std::int64_t b = 0; b < shape.d_pad; b += 2 * h) {
      for (std::int64_t i = b; i < b + h; ++i) {
        const float a = u[i], e = u[i + h];
        u[i] = flush(a + e);
        u[i + h] = flush(a - e);
      }
    }
  }
  for (std::int64_t i = 0; i < shape.d_pad; ++i) u[i] = flush(shape.scale * u[i]);
}

}  // namespace

IvfRabitqIndex ivf_rabitq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim,
                                     std::int64_t n_lists, std::int64_t kmeans_n_iters, std::int64_t seed) {
  check_build_lists(n_rows, dim, n_lists, 1);
  const RabitqShape shape = rabitq_shape(dim);
  CoarseLists coarse = _coarse_host(x, n_rows, dim, n_lists, kmeans_n_iters, seed);
  const std::vector<std::uint8_t> neg = rabitq_signs(seed, dim);
  IvfRabitqIndex index;
  index.codes.assign(sz(n_rows * shape.words), 0);
  index.np.assign(sz(n_rows), 0.0f);
  index.ipp.assign(sz(n_rows), 0.0f);
  core::parallel_work(n_rows, std::max<std::int64_t>(8 * shape.d_pad, 1), [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> u(sz(shape.d_pad));
    for (std::int64_t r = r0; r < r1; ++r) {
      rabitq_rotate(x.data() + r * dim, coarse.centres.data() + coarse.labels[sz(r)] * dim, dim, neg, shape, u.data());
      std::int32_t* words = index.codes.data() + r * shape.words;
      float a = 0.0f, s2 = 0.0f;
      for (std::int64_t j = 0; j < shape.d_pad; ++j) {
        if (u[sz(j)] > 0.0f) words[j / 32] = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[j / 32]) |
                                                                        (1u << (j % 32)));
        a = flush(a + std::fabs(u[sz(j)]));
        s2 = flush(std::fma(u[sz(j)], u[sz(j)], s2));
      }
      const float norm = flush(portable_sqrtf(s2));
      index.np[sz(r)] = norm;
      index.ipp[sz(r)] = norm > 0.0f ? flush(flush(shape.scale * a) / norm) : 0.0f;
    }
  });
  take_lists(index, coarse);
  return index;
}

void ivf_rabitq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                            const std::int32_t* codes, const float* np, const float* ipp, const std::int32_t* row_mask,
                            std::int64_t n_lists, std::int64_t dim, std::int64_t seed, const float* queries,
                            std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, SearchOut out) {
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const RabitqShape shape = rabitq_shape(d);
  const std::vector<std::uint8_t> neg = rabitq_signs(seed, d);
  auto make = [&] {
    auto u = std::make_shared<std::vector<float>>(sz(shape.d_pad));
    return [&, u](const float* qf, std::int32_t l, const std::int32_t* slot_ids, std::int64_t size, float* od,
                  std::int32_t* oi, std::int64_t k_, std::int64_t& count) {
      float* qr = u->data();
      // The query is flushed already; residual() flushes again, which changes nothing.
      rabitq_rotate(qf, centres + l * dim, d, neg, shape, qr);
      float qn2 = 0.0f;
      for (std::int64_t j = 0; j < shape.d_pad; ++j) qn2 = flush(std::fma(qr[j], qr[j], qn2));
      scan_list(slot_ids, size, row_mask, od, oi, k_, count, [&](const std::int32_t* batch, int nb, float* val) {
        rabitq_score_batch(batch, nb, codes, shape.words, shape.d_pad, qr, val);
        for (int i = 0; i < nb; ++i) {
          const std::int32_t r = batch[i];
          const float f = ipp[r];
          float est = qn2;
          if (f > 0.0f) {
            const float n = np[r];
            const float nn = flush(n * n);
            const float t = flush(flush(val[i] * shape.scale) / flush(f));
            const float ip = flush(n * t);
            est = flush(flush(qn2 + nn) - flush(ip + ip));
          }
          val[i] = est;
        }
      });
    };
  };
  search_queries(centres, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make);
}

void refine_host(const float* x, std::int64_t n, std::int64_t d, const float* queries, std::int64_t m,
                 const std::int32_t* candidates, std::int64_t n_candidates, std::int64_t k, float* out_dist,
                 std::int32_t* out_idx, bool take_sqrt) {
  const std::int64_t cost = std::max<std::int64_t>(1, host_sat_mul(n_candidates, host_sat_add(d, n_candidates)));
  core::parallel_work(m, cost, [&](std::int64_t q0, std::int64_t q1) {
    std::vector<float> qf(sz(d)), scratch(sz(kGatherRows * d));
    std::int32_t group[kGatherRows];
    float dist[kGatherRows];
    for (std::int64_t q = q0; q < q1; ++q) {
      float* od = out_dist + q * k;
      std::int32_t* oi = out_idx + q * k;
      std::fill_n(od, k, kInf);
      std::fill_n(oi, k, -1);
      for (std::int64_t j = 0; j < d; ++j) qf[sz(j)] = flush(queries[q * d + j]);
      const std::int32_t* cand = candidates + q * n_candidates;
      int held = 0;
      auto score = [&] {
        if (held == 0) return;
        gathered_distances(qf.data(), x, d, group, held, scratch.data(), dist);
        for (int i = 0; i < held; ++i) host_topk_insert(od, oi, k, dist[i], group[i]);
        held = 0;
      };
      for (std::int64_t p = 0; p < n_candidates; ++p) {
        const std::int32_t r = cand[p];
        if (r < 0 || r >= n) continue;
        bool repeat = false;
        for (std::int64_t i = 0; i < p && !repeat; ++i) repeat = cand[i] == r;
        if (repeat) continue;
        group[held++] = r;
        if (held == kGatherRows) score();
      }
      score();
      if (take_sqrt) {
        for (std::int64_t j = 0; j < k; ++j) od[j] = portable_sqrtf(od[j]);
      }
    }
  });
}

}  // namespace deruzo::x_ann::host
