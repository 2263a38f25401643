// IVF-PQ on the host: product-quantiser training and encoding, the packed-list scan and the
// lookup-table search.
#include "x_ann/host/ivf_pq_host.hpp"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>

#include "checks/fixed_point.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "cluster/host/kmeans_trace.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/knn_host_search.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/ivf_list_search.hpp"
#include "x_ann/host/ivf_scan.hpp"

namespace deruzo::x_ann::host {

namespace km = deruzo::cluster::host;
using namespace ivf_list_search;

namespace {

std::string s(std::int64_t v) { return std::to_string(v); }

// The lookup-table generation counter restarts below this value.
constexpr std::int32_t kGenLimit = 0x7ffffff1;

// Packed lists shorter than this take their table entries on demand; longer ones, even
// below one row per code, the packed scan with its table written in groups, which offers
// only rows that can enter (at 100 rows a list about a fifth of the instructions).
constexpr std::int64_t kOnDemandRows = 32;

// Queries from which the search walks the lists rank by rank (walk_by_rank).
constexpr std::int64_t kRankQueries = 256;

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

// The codes of an index held per list for one call: uint8, list by list in blocks of 16
// positions, block b of list l at (start[l] + b) · 16 · pq_dim with code s of lane i at
// s · 16 + i (lanes past the list's end hold code 0), and per block the 16-bit mask of its
// admitted lanes. Scanning a list then reads its own contiguous bytes instead of each row's
// int32 codes and mask entry in row order.
struct PackedLists {
  std::vector<std::uint8_t, core::UninitAlloc<std::uint8_t>> codes;
  std::vector<std::uint16_t> admit;
  std::vector<std::int64_t> start;
  bool admitted(std::int64_t l, std::int64_t at) const { return (admit[sz(start[sz(l)] + at / 16)] >> (at % 16)) & 1u; }
};

PackedLists pack_lists(const std::int32_t* offsets, const std::int32_t* ids, const std::int32_t* codes,
                       const std::int32_t* row_mask, std::int64_t n_lists, std::int64_t pq_dim) {
  PackedLists pk;
  pk.start.assign(sz(n_lists + 1), 0);
  for (std::int64_t l = 0; l < n_lists; ++l) pk.start[sz(l + 1)] = pk.start[sz(l)] + (offsets[l + 1] - offsets[l] + 15) / 16;
  // The codes are left unset here and written list by list by the workers (padding lanes
  // included), so no serial pass touches their fresh pages first; large ones on huge pages.
  pk.codes = core::large_unset_of<std::uint8_t>(pk.start[sz(n_lists)] * 16 * pq_dim);
  pk.admit.resize(sz(pk.start[sz(n_lists)]));
  core::parallel_work(n_lists, std::max<std::int64_t>(1, 4 * pq_dim * (offsets[n_lists] / n_lists + 1)),
                      [&](std::int64_t l0, std::int64_t l1) {
    for (std::int64_t l = l0; l < l1; ++l) {
      std::uint8_t* base = pk.codes.data() + pk.start[sz(l)] * 16 * pq_dim;
      std::uint16_t* adm = pk.admit.data() + pk.start[sz(l)];
      const std::int64_t blocks = pk.start[sz(l + 1)] - pk.start[sz(l)];
      // Every lane of a full block is written below; the last block's tail lanes hold 0.
      if (blocks > 0) std::fill_n(base + (blocks - 1) * 16 * pq_dim, 16 * pq_dim, std::uint8_t{0});
      for (std::int64_t p = offsets[l]; p < offsets[l + 1]; ++p) {
        const std::int64_t at = p - offsets[l], r = ids[p];
        std::uint8_t* blk = base + (at / 16) * 16 * pq_dim + at % 16;
        for (std::int64_t sp = 0; sp < pq_dim; ++sp) blk[sp * 16] = static_cast<std::uint8_t>(codes[r * pq_dim + sp]);
        if (row_mask[r] != 0) adm[at / 16] = static_cast<std::uint16_t>(adm[at / 16] | (1u << (at % 16)));
      }
    }
  });
  return pk;
}

// The codebooks as pq_tables reads them: sub-space s, component j, code c at (s · len + j) ·
// stride + c, flushed; codes past n_codes +0.
std::vector<float> books_by_component(const float* codebooks, std::int64_t pq_dim, std::int64_t len,
                                      std::int64_t n_codes, std::int64_t stride) {
  std::vector<float> bt(sz(pq_dim * len * stride), 0.0f);
  for (std::int64_t s = 0; s < pq_dim; ++s)
    for (std::int64_t c = 0; c < n_codes; ++c)
      for (std::int64_t j = 0; j < len; ++j)
        bt[sz((s * len + j) * stride + c)] = flush(codebooks[(s * n_codes + c) * len + j]);
  return bt;
}

}  // namespace

void check_pq_params(std::int64_t pq_dim, std::int64_t pq_bits) {
  if (pq_dim < 0) throw Refusal("x_ann: pq_dim must be non-negative, got " + s(pq_dim));
  if (pq_bits < 1 || pq_bits > 8) throw Refusal("IVF-PQ: pq_bits must be in [1, 8]");
}

void check_pq_codes(std::int64_t n_rows, std::int64_t pq_dim, std::int64_t pq_bits, const std::int32_t* codes) {
  const std::uint32_t n_codes = 1u << pq_bits;
  const std::int64_t cells = n_rows * pq_dim;
  // Any code outside? Large arrays are scanned in pieces over the workers; the first one is
  // then found, from its piece on, and refused on this thread.
  constexpr std::int64_t kPiece = std::int64_t{1} << 16;
  const std::int64_t pieces = cells / kPiece + (cells % kPiece != 0 ? 1 : 0);
  std::int64_t from = 0;
  if (pieces > 1) {
    std::vector<std::uint8_t> hit(sz(pieces), 0);
    core::parallel_ranges(pieces, [&](std::int64_t b, std::int64_t e) {
      for (std::int64_t piece = b; piece < e; ++piece) {
        unsigned bad = 0;
        for (std::int64_t i = piece * kPiece; i < std::min(cells, (piece + 1) * kPiece); ++i)
          bad |= static_cast<std::uint32_t>(codes[i]) >= n_codes ? 1u : 0u;
        hit[sz(piece)] = static_cast<std::uint8_t>(bad);
      }
    });
    const auto first = std::find(hit.begin(), hit.end(), std::uint8_t{1});
    if (first == hit.end()) return;
    from = (first - hit.begin()) * kPiece;
  }
  for (std::int64_t i = from; i < cells; ++i) {
    if (static_cast<std::uint32_t>(codes[i]) >= n_codes) {
      throw Refusal("x_ann: code " + s(codes[i]) + " of row " + s(i / pq_dim) + ", sub-space " + s(i % pq_dim) +
                    " is outside [0, " + s(n_codes) + ")");
    }
  }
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
                        SearchOut out, bool plain) {
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const std::int64_t pq_len = pq_sub_len(d, pq_dim);
  const std::int64_t n_codes = std::int64_t{1} << pq_bits, n_lut = pq_dim * n_codes, rot = pq_dim * pq_len;
  // The step-by-step form reads the codebooks where each table entry needs them.
  const std::int64_t stride = (n_codes + 15) / 16 * 16;
  const std::vector<float> bt =
      plain ? std::vector<float>() : books_by_component(codebooks, pq_dim, pq_len, n_codes, stride);
  // Codebooks on which no flush of a table entry can fire, with a residual that passes too.
  const bool books_free = !plain && core::host_tile_flush_free(bt);
  // Packing reads every row's codes once; it pays when the probes visit about every list.
  const bool use_packed = !plain && pq_dim > 0 && host_sat_mul(n_queries, n_probes) >= n_lists;
  // The packed scan's looks in an order of their own, and each sub-space's mean squared
  // codeword for it (pq_look_order).
  const bool ordered = use_packed && pq_dim > kPqOrderFrom;
  std::vector<float> book_mass(ordered ? sz(pq_dim) : 0, 0.0f);
  if (ordered) {
    for (std::int64_t s = 0; s < pq_dim; ++s)
      for (std::int64_t j = 0; j < pq_len; ++j)
        for (std::int64_t c = 0; c < n_codes; ++c) {
          const float v = bt[sz((s * pq_len + j) * stride + c)];
          book_mass[sz(s)] += v * v / static_cast<float>(n_codes);
        }
  }
  PackedLists pk;
  if (use_packed) pk = pack_lists(offsets, ids, codes, row_mask, n_lists, pq_dim);
  auto make = [&] {
    struct Scorer {
      std::vector<float> qr, lut, tab;
      std::vector<std::int32_t> mark, order;
      std::vector<std::uint64_t> keys;
      std::int32_t gen = 0;
    };
    auto st = std::make_shared<Scorer>();
    st->qr.assign(sz(rot), 0.0f);
    st->lut.assign(sz(n_lut), 0.0f);
    st->mark.assign(sz(n_lut), -1);
    if (ordered) {
      st->order.assign(sz(pq_dim), 0);
      st->keys.assign(sz(pq_dim), 0);
    }
    if (!plain) st->tab.assign(sz(pq_dim * stride), 0.0f);
    return [&, st](const float* qf, std::int32_t l, const std::int32_t* slot_ids, std::int64_t size, float* od,
                   std::int32_t* oi, std::int64_t k_, std::int64_t& count) {
      Scorer& w = *st;
      // Without sub-spaces (pq_dim 0) no residual component is read.
      for (std::int64_t j = 0; j < std::min(d, rot); ++j) w.qr[sz(j)] = flush(qf[j] - flush(centres[l * dim + j]));
      auto tables_free = [&] { return books_free && core::host_tile_flush_free(w.qr); };
      const std::uint8_t* lcodes = use_packed ? pk.codes.data() + pk.start[sz(l)] * 16 * pq_dim : nullptr;
      // Code of sub-space sp for list position p, from the packed lists or the caller's codes.
      auto code = [&](std::int64_t p, std::int32_t r, std::int64_t sp) -> std::int64_t {
        return lcodes ? lcodes[(p / 16) * 16 * pq_dim + sp * 16 + p % 16] : codes[r * pq_dim + sp];
      };
      // Table entry e (sub-space sp): the residual against the entry's codeword.
      auto entry = [&](std::int64_t sp, std::int64_t e) {
        const float* b = codebooks + e * pq_len;
        float v = 0.0f;
        for (std::int64_t j = 0; j < pq_len; ++j) {
          const float t = flush(w.qr[sz(sp * pq_len + j)] - flush(b[j]));
          v = flush(std::fma(t, t, v));
        }
        return v;
      };
      if (size < n_codes && (!lcodes || size < kOnDemandRows)) {
        // A short list: table entries on demand, valid for this list by generation mark.
        if (w.gen + 1 >= kGenLimit) {
          w.gen = 1;
          std::fill(w.mark.begin(), w.mark.end(), -1);
        } else {
          ++w.gen;
        }
        for (std::int64_t p = 0; p < size; ++p) {
          const std::int32_t r = slot_ids[p];
          if (lcodes ? !pk.admitted(l, p) : row_mask[r] == 0) continue;
          float acc = 0.0f;
          for (std::int64_t sp = 0; sp < pq_dim; ++sp) {
            const std::int64_t e = sp * n_codes + code(p, r, sp);
            if (w.mark[sz(e)] != w.gen) {
              w.lut[sz(e)] = entry(sp, e);
              w.mark[sz(e)] = w.gen;
            }
            acc = flush(acc + w.lut[sz(e)]);
          }
          host_topk_insert(od, oi, k_, acc, r);
          ++count;
        }
        return;
      }
      if (plain) {
        for (std::int64_t sp = 0; sp < pq_dim; ++sp)
          for (std::int64_t c = 0; c < n_codes; ++c) w.lut[sz(sp * n_codes + c)] = entry(sp, sp * n_codes + c);
        scan_list(
            slot_ids, size, row_mask, od, oi, k_, count,
            [&](const std::int32_t* batch, int nb, float* val) {
              pq_score_batch(batch, nb, codes, pq_dim, w.lut.data(), n_codes, val);
            },
            true);
        return;
      }
      // The list's table in whole sub-spaces, each entry with the step-by-step entry's bits:
      // the packed scan writes the sub-spaces its blocks reach, the batch scan all at once.
      if (lcodes) {
        if (ordered) pq_look_order(w.qr.data(), book_mass.data(), pq_dim, pq_len, w.keys.data(), w.order.data());
        PqTable table{w.qr.data(), bt.data(), pq_dim, pq_len, stride, w.tab.data(), 0, tables_free(),
                      ordered ? w.order.data() : nullptr};
        pq_scan_packed(lcodes, pk.admit.data() + pk.start[sz(l)], size, table, slot_ids, od, oi, k_, count);
        return;
      }
      pq_tables(w.qr.data(), bt.data(), 0, pq_dim, pq_len, stride, w.tab.data(), tables_free());
      scan_list(slot_ids, size, row_mask, od, oi, k_, count, [&](const std::int32_t* batch, int nb, float* val) {
        pq_score_batch(batch, nb, codes, pq_dim, w.tab.data(), stride, val);
      });
    };
  };
  // Enough queries per list that grouping them by list saves reading the codes again.
  const bool by_rank = use_packed && n_queries >= kRankQueries && host_sat_mul(n_queries, n_probes) >= 4 * n_lists;
  search_queries(centres, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make, by_rank);
}

}  // namespace deruzo::x_ann::host
