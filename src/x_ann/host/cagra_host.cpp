#include "x_ann/host/cagra_host.hpp"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <limits>
#include <span>

#include "common/flush.hpp"
#include "core/knn_host_search.hpp"
#include "core/large_floats.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "core/prefetch.hpp"
#include "core/splitmix64.hpp"
#include "x_ann/host/distance_tile.hpp"
#include "x_ann/host/least_keys.hpp"
#include "x_ann/host/row_groups.hpp"
#include "x_ann/host/ivf_pq_host.hpp"

namespace deruzo::x_ann::host {

namespace {

std::size_t sz(std::int64_t v) { return static_cast<std::size_t>(v); }

using core::host_sat_add;
using core::host_sat_mul;

constexpr std::int64_t kTaken = 65535;

}  // namespace

void knn_rows_host(const float* x, std::int64_t n, std::int64_t d, std::int64_t k, float* out_dist,
                   std::int32_t* out_idx) {
  const std::vector<float> packed = core::host_pack_index(std::span<const float>(x, sz(n * d)), n, d);
  const std::int64_t n_pad = (n + 7) / 8 * 8, groups = (n + 7) / 8;
  core::parallel_work(groups, std::max<std::int64_t>(1, host_sat_mul(8 * n, d)), [&](std::int64_t g0, std::int64_t g1) {
    std::vector<float> rows(sz(8 * d)), tile(sz(8 * n_pad));
    const float* qrow[8];
    for (std::int64_t g = g0; g < g1; ++g) {
      const int nq = static_cast<int>(std::min<std::int64_t>(8, n - g * 8));
      for (int t = 0; t < nq; ++t) {
        for (std::int64_t j = 0; j < d; ++j) rows[sz(t * d + j)] = flush(x[(g * 8 + t) * d + j]);
        qrow[t] = rows.data() + t * d;
      }
      tile_rows(qrow, nq, packed.data(), n, d, tile.data(), n_pad);
      for (int t = 0; t < nq; ++t) {
        const std::int64_t v = g * 8 + t;
        float* od = out_dist + v * k;
        std::int32_t* oi = out_idx + v * k;
        std::fill_n(oi, k, -1);
        const float* dt = tile.data() + t * n_pad;
        for (std::int64_t c = 0; c < n; ++c) {
          if (c != v) host_topk_insert(od, oi, k, dt[c], static_cast<std::int32_t>(c));
        }
      }
    }
  });
}

std::vector<std::int32_t> cagra_prune(std::int64_t n, std::int64_t k, const std::vector<std::int32_t>& knn,
                                      std::int64_t graph_degree) {
  std::vector<std::int32_t> out(sz(n * graph_degree), 0), is_short(sz(n), 0);
  core::parallel_work(n, std::max<std::int64_t>(1, host_sat_mul(k, k)), [&](std::int64_t v0, std::int64_t v1) {
    std::vector<std::int64_t> count(sz(k));
    std::vector<std::int32_t> pos(sz(n), 0), mark(sz(n), -1);
    for (std::int64_t v = v0; v < v1; ++v) {
      const std::int32_t* list = knn.data() + v * k;
      for (std::int64_t p = 0; p < k; ++p) count[sz(p)] = list[p] == v ? k : 0;
      std::int64_t marked = 0;
      while (marked < k && list[marked] >= 0 && list[marked] < n && mark[sz(list[marked])] != v) {
        mark[sz(list[marked])] = static_cast<std::int32_t>(v);
        pos[sz(list[marked])] = static_cast<std::int32_t>(marked);
        ++marked;
      }
      if (marked == k) {
        for (std::int64_t i = 0; i + 1 < k; ++i) {
          const std::int32_t* hop = knn.data() + static_cast<std::int64_t>(list[i]) * k;
          for (std::int64_t j = 0; j < k; ++j) {
            const std::int32_t s = hop[j];
            if (s >= 0 && s < n && mark[sz(s)] == v && pos[sz(s)] > i) ++count[sz(pos[sz(s)])];
          }
        }
      } else {
        // A repeated or out-of-range entry: search the list instead of trusting the marks.
        for (std::int64_t p = 0; p < k; ++p) {
          if (list[p] >= 0 && list[p] < n) mark[sz(list[p])] = -1;
        }
        for (std::int64_t i = 0; i + 1 < k; ++i) {
          if (list[i] < 0 || list[i] >= n) continue;
          const std::int32_t* hop = knn.data() + static_cast<std::int64_t>(list[i]) * k;
          for (std::int64_t j = 0; j < k; ++j) {
            for (std::int64_t p = i + 1; p < k; ++p) {
              if (list[p] == hop[j]) {
                ++count[sz(p)];
                break;
              }
            }
          }
        }
      }
      for (std::int64_t g = 0; g < graph_degree; ++g) {
        std::int64_t best = -1;
        for (std::int64_t p = 0; p < k; ++p) {
          if (count[sz(p)] < kTaken && (best < 0 || count[sz(p)] < count[sz(best)])) best = p;
        }
        if (best < 0) {
          is_short[sz(v)] = 1;
          break;
        }
        const std::int32_t chosen = list[best];
        for (std::int64_t p = 0; p < k; ++p) {
          if (list[p] == chosen) count[sz(p)] = kTaken;
        }
        out[sz(v * graph_degree + g)] = chosen;
      }
    }
  });
  if (std::find(is_short.begin(), is_short.end(), 1) != is_short.end()) {
    throw Refusal("CAGRA: the k-NN graph has too few distinct neighbors for graph_degree");
  }
  return out;
}

std::vector<std::int32_t> cagra_reverse_merge(std::int64_t n, std::int64_t graph_degree,
                                              const std::vector<std::int32_t>& out) {
  std::vector<std::int32_t> rev(sz(n * graph_degree), -1);
  std::vector<std::int64_t> rcount(sz(n), 0);
  for (std::int64_t j = 0; j < graph_degree; ++j) {
    for (std::int64_t u = 0; u < n; ++u) {
      const std::int32_t v = out[sz(u * graph_degree + j)];
      if (rcount[sz(v)] < graph_degree) rev[sz(v * graph_degree + rcount[sz(v)])] = static_cast<std::int32_t>(u);
      ++rcount[sz(v)];
    }
  }
  std::vector<std::int32_t> graph = out;
  const std::int64_t kept = graph_degree / 2;
  if (kept == graph_degree) return graph;
  core::parallel_work(n, std::max<std::int64_t>(1, host_sat_mul(graph_degree, graph_degree)),
                      [&](std::int64_t u0, std::int64_t u1) {
                        for (std::int64_t u = u0; u < u1; ++u) {
                          std::int32_t* row = graph.data() + u * graph_degree;
                          for (std::int64_t i = std::min(rcount[sz(u)], graph_degree); i >= 1; --i) {
                            const std::int32_t b = rev[sz(u * graph_degree + i - 1)];
                            if (b < 0) continue;
                            const std::int64_t found = std::find(row, row + graph_degree, b) - row;
                            if (found < kept) continue;
                            const std::int64_t e = found < graph_degree ? found : graph_degree - 1;
                            for (std::int64_t t = e; t > kept; --t) row[t] = row[t - 1];
                            row[kept] = b;
                          }
                        }
                      });
  return graph;
}

std::vector<std::int32_t> cagra_build_host(const float* x, std::int64_t n, std::int64_t d,
                                           std::int64_t intermediate_graph_degree, std::int64_t graph_degree) {
  const std::int64_t k = intermediate_graph_degree;
  std::vector<float> knn_dist(sz(n * k), 0.0f);
  std::vector<std::int32_t> knn(sz(n * k), 0);
  knn_rows_host(x, n, d, k, knn_dist.data(), knn.data());
  knn_dist = {};
  const std::vector<std::int32_t> pruned = cagra_prune(n, k, knn, graph_degree);
  knn = {};
  return cagra_reverse_merge(n, graph_degree, pruned);
}

namespace {

// Rows a walk evaluates as one batch (larger parents and seed lists take several).
constexpr int kBatch = 64;
// Walks one task runs side by side, so their distance chains overlap and their rows and graph
// rows arrive from memory while the other walks work; fewer when their visited sets and
// lists would outgrow kWalkBytes together.
constexpr int kWalks = 8;
constexpr std::int64_t kWalkBytes = std::int64_t{1} << 20;
// Queries ordered by their nearest of the first kKeySeeds seeds (a tie to the earlier seed, a
// NaN distance never nearest), those of one seed in index order: queries that start from the
// same seed walk through much the same rows, so a worker that runs them close together finds
// those rows in its caches. Only the timing depends on the order; each walk's result is its
// own.
constexpr std::int64_t kKeySeeds = 256;
static_assert(kKeySeeds <= least_keys::kMostKeys && kBatch <= least_keys::kMostKept);
// Merges of at most this many entries sort them by insertion.
constexpr int kShortMerge = 12;

// Starts loading the cache lines of `bytes` bytes at p into the first-level cache (on this
// host faster than asking the second level only, though a walk asks for many rows at once).
// Each line once, by core::prefetch_t0: with the builtins g++ dropped every prefetch here.
inline void prefetch_line(std::uintptr_t a) { core::prefetch_t0(reinterpret_cast<const void*>(a)); }

inline void prefetch_bytes(const void* p, std::int64_t bytes) {
  if (bytes <= 0) return;
  std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p) & ~std::uintptr_t{63};
  const std::uintptr_t last = (reinterpret_cast<std::uintptr_t>(p) + static_cast<std::uintptr_t>(bytes) - 1) & ~std::uintptr_t{63};
  for (; last - a >= 512; a += 512) {
    for (int l = 0; l < 8; ++l) prefetch_line(a + 64 * static_cast<unsigned>(l));
  }
  // The last one to eight lines without a loop: a row's count is the same from call to call.
  switch ((last - a) / 64) {
    case 7: prefetch_line(a + 448); [[fallthrough]];
    case 6: prefetch_line(a + 384); [[fallthrough]];
    case 5: prefetch_line(a + 320); [[fallthrough]];
    case 4: prefetch_line(a + 256); [[fallthrough]];
    case 3: prefetch_line(a + 192); [[fallthrough]];
    case 2: prefetch_line(a + 128); [[fallthrough]];
    case 1: prefetch_line(a + 64); [[fallthrough]];
    default: prefetch_line(a);
  }
}

// The rows rows[from .. to - 1] of x (row stride `stride` bytes, each row within L lines from
// its first line's start, as when the stride is a multiple of 64 bytes): L prefetches a row,
// with no per-row count of lines. The row's start plus 64 l bytes lies in its l-th line, the
// start being less than a line past its first line's start.
template <int L>
void prefetch_rows_of(const float* x, std::uint64_t stride, const std::int32_t* rows, int from, int to) {
  const std::uintptr_t base = reinterpret_cast<std::uintptr_t>(x);
  for (int i = from; i < to; ++i) {
    const std::uintptr_t a = base + static_cast<std::uint32_t>(rows[i]) * stride;
#pragma GCC unroll 16
    for (int l = 0; l < L; ++l) prefetch_line(a + 64 * static_cast<unsigned>(l));
  }
}

// Moves a[j .. last - 1] up by one slot, from the top down, eight 4-byte slots at a time.
template <class T>
inline void shift_up(T* a, std::int64_t j, std::int64_t last) {
  static_assert(sizeof(T) == 4);
  std::int64_t t = last;
  for (; t - 8 >= j; t -= 8) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(a + t - 7), _mm256_loadu_si256(reinterpret_cast<const __m256i*>(a + t - 8)));
  }
  for (; t > j; --t) a[t] = a[t - 1];
}

// An entry's place in (distance, index) order as one unsigned key, for distances that are
// not NaN: they are never negative (chains of squares from +0), so their bits order them.
inline std::uint64_t entry_key(float d, std::int32_t id) {
  return (static_cast<std::uint64_t>(std::bit_cast<std::uint32_t>(d)) << 32) | static_cast<std::uint32_t>(id);
}

// An empty list slot: its index bits read -1, and its key follows every entry not NaN.
constexpr std::uint64_t kEmptyKey = 0x7FFFFFFFFFFFFFFFull;

inline float key_dist(std::uint64_t key) { return std::bit_cast<float>(static_cast<std::uint32_t>(key >> 32)); }
inline std::int32_t key_id(std::uint64_t key) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(key)); }

// host_topk_insert with flags over a list of keys whose distances may be NaN: the entry passes
// slot t exactly when that slot is empty, holds a greater distance, or an equal distance and
// a larger index, and it stops after the last slot before k - 1 that it cannot pass (NaN
// entries included, as in the one-by-one walk). Returns the slot, or -1 when it does not
// enter.
std::int64_t candidate_insert(std::uint64_t* key, std::int32_t* flags, std::int64_t k, float value, std::int32_t id) {
  const auto passes = [&](std::int64_t t) {
    const float d = key_dist(key[t]);
    const std::int32_t i = key_id(key[t]);
    return i < 0 || value < d || (value == d && id < i);
  };
  const std::int64_t last = k - 1;
  if (!passes(last)) return -1;
  std::int64_t j = last;
  while (j > 0 && passes(j - 1)) --j;
  std::copy_backward(key + j, key + last, key + last + 1);
  shift_up(flags, j, last);
  key[j] = entry_key(value, id);
  flags[j] = 0;
  return j;
}

// True when some value's bits, read unsigned, exceed those of +inf (a NaN, or a negative value).
inline bool any_nan_bits(const float* v, std::int64_t count) {
  const __m256i flip = _mm256_set1_epi32(static_cast<std::int32_t>(0x80000000u));
  const __m256i inf = _mm256_set1_epi32(static_cast<std::int32_t>(0x7f800000u ^ 0x80000000u));
  __m256i over = _mm256_setzero_si256();
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i b = _mm256_xor_si256(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i)), flip);
    over = _mm256_or_si256(over, _mm256_cmpgt_epi32(b, inf));
  }
  bool any = _mm256_testz_si256(over, over) == 0;
  for (; i < count; ++i) any = any || std::bit_cast<std::uint32_t>(v[i]) > 0x7f800000u;
  return any;
}

struct SearchShape {
  const float* x;
  std::int64_t n, d;
  const std::int32_t* graph;
  std::int64_t degree, itopk, width, max_iterations, n_seeds;
  std::uint64_t rs;
  const std::int64_t* seed_at = nullptr;  // every seed's row, when taken once for the call
  // The distances of the first known_seeds seeds to each query (query q's at known + q *
  // known_seeds), when the walk order has taken them; a walk reuses them for its seeds.
  const float* known = nullptr;
  std::int64_t known_seeds = 0;
  // Where every seed's distance is known: the visited words with every seed's row set, and
  // the distinct seed rows (each seed's number and row at its first appearance, in seed order).
  const std::uint32_t* seed_bits = nullptr;
  const std::int64_t* first_seed = nullptr;
  const std::int32_t* first_row = nullptr;
  std::int64_t distinct_seeds = 0;
  bool prefetch = false;  // rows and graph rows are asked for ahead (not where they fit in cache)
  // Lines of every row of x from its first line's start where that count is the same for all
  // rows and at most 9 (the row stride a multiple of 64 bytes); 0 otherwise.
  int row_lines = 0;
};

std::int64_t seed_row(const SearchShape& s, std::int64_t i) {
  if (s.seed_at != nullptr) return s.seed_at[i];
  if (s.rs == 0) return i * s.n / s.n_seeds;
  const std::uint64_t h = s.rs * core::kSplitMix64Gamma + static_cast<std::uint64_t>(i + 1) * 0xB4D75D91C671DC92ull;
  return static_cast<std::int64_t>(core::splitmix64_mix(h) % static_cast<std::uint64_t>(s.n));
}

// One query's walk, stepped batch by batch. The walk's order is that of a single query run
// alone: seeds in order, then iterations that scan the live list from its front for up to
// `width` unexpanded entries, each parent's neighbours evaluated in graph order. A batch's
// distances are computed together and then inserted in evaluation order, which is what
// evaluating them one by one does, since a distance depends only on the query and the row.
class Walk {
 public:
  Walk(const SearchShape& s, std::int64_t words)
      : s_(s), qf_(sz(s.d)), key_(sz(s.itopk)), flags_(sz(s.itopk)), visited_(sz(words)) {}

  void start(std::int64_t q, const float* query, bool x_plain) {
    q_ = q;
    known_ = s_.known != nullptr ? s_.known + q * s_.known_seeds : nullptr;
    batch_known_ = known_ != nullptr;
    std::fill(key_.begin(), key_.end(), kEmptyKey);
    std::fill(flags_.begin(), flags_.end(), 0);
    // Known seed distances without NaN enter at once, their rows already visited.
    const bool seeds_known = s_.seed_bits != nullptr && known_ != nullptr && !any_nan_bits(known_, s_.n_seeds);
    if (seeds_known) {
      std::copy_n(s_.seed_bits, visited_.size(), visited_.begin());
    } else {
      std::fill(visited_.begin(), visited_.end(), 0u);
    }
    for (std::int64_t j = 0; j < s_.d; ++j) qf_[sz(j)] = flush(query[j]);
    plain_ = x_plain && core::host_tile_flush_free(qf_);
    state_ = kSeeds;
    seed_ = 0;
    iter_ = 0;
    first_ = 0;
    held_ = 0;
    filled_ = 0;
    nan_ = false;
    if (seeds_known) {
      enter_known_seeds();
      seed_ = s_.n_seeds;
      batch_known_ = false;
      if (s_.degree > 0 && s_.prefetch) prefetch_bytes(s_.graph + static_cast<std::int64_t>(key_id(key_[0])) * s_.degree, s_.degree * 4);
    }
  }

  bool plain() const { return plain_; }
  // The batch's distances are the walk order's, to be taken by fill_known.
  bool known() const { return batch_known_; }
  int held() const { return held_; }
  const std::int32_t* batch() const { return rows_; }
  const float* qf() const { return qf_.data(); }

  // Advances to the next batch to evaluate; false when the walk has ended.
  bool collect() {
    for (;;) {
      switch (state_) {
        case kSeeds:
          for (; seed_ < s_.n_seeds; ++seed_) {
            if (held_ == kBatch) return true;
            // The seeds with known distances end a batch of their own.
            if (seed_ == s_.known_seeds && held_ > 0 && batch_known_) return true;
            visit(seed_);
          }
          state_ = kIterate;
          if (held_ > 0) return true;
          // The seeds ended on a full batch: the batches to come are evaluated.
          batch_known_ = false;
          break;
        case kIterate:
          if (iter_ == s_.max_iterations) return false;
          ++iter_;
          // Every slot before first_ is filled and expanded, so the scan may start there.
          while (first_ < s_.itopk && key_id(key_[sz(first_)]) >= 0 && flags_[sz(first_)]) ++first_;
          pos_ = first_;
          parents_ = 0;
          state_ = kScan;
          break;
        case kScan:
          while (pos_ < s_.itopk && parents_ < s_.width && (key_id(key_[sz(pos_)]) < 0 || flags_[sz(pos_)])) ++pos_;
          if (pos_ == s_.itopk || parents_ == s_.width) {
            if (parents_ == 0) return false;
            state_ = kIterate;
            break;
          }
          flags_[sz(pos_)] = 1;
          ++parents_;
          parent_ = s_.graph + static_cast<std::int64_t>(key_id(key_[sz(pos_)])) * s_.degree;
          ++pos_;
          next_ = 0;
          state_ = kNeighbours;
          break;
        case kNeighbours: {
          // Locals, so the visited words' stores (32-bit, like the rows') cannot be taken to
          // change them.
          const std::int32_t* parent = parent_;
          std::uint32_t* visited = visited_.data();
          std::int64_t next = next_;
          int held = held_;
          while (next < s_.degree) {
            if (held == kBatch) {
              next_ = next;
              held_ = held;
              return true;
            }
            const std::int64_t end = std::min<std::int64_t>(s_.degree, next + (kBatch - held));
            const int from = held;
            // Without branches: a neighbour seen before is written and then overwritten. One
            // bts tests and sets the row's bit (the register form takes the bit number mod 32),
            // and sbb of -1 adds 1 unless the bit was set.
            std::int64_t h = held;
            for (; next < end; ++next) {
              const std::uint32_t r = static_cast<std::uint32_t>(parent[next]);
              std::uint32_t* w = visited + r / 32;
              std::uint32_t v = *w;
              rows_[h] = static_cast<std::int32_t>(r);
              asm("btsl %[r], %[v]\n\tsbbq $-1, %[h]" : [v] "+r"(v), [h] "+r"(h) : [r] "r"(r) : "cc");
              *w = v;
            }
            held = static_cast<int>(h);
            if (s_.prefetch) prefetch_rows(from, held);
          }
          next_ = next;
          held_ = held;
          state_ = kScan;
          if (held_ > 0) return true;
          break;
        }
      }
    }
  }

  // Enters the batch's distances as inserting them one by one in evaluation order would (all
  // at once by merge() where no NaN is about, else one by one), then starts loading the
  // graph row of the parent the walk will most likely expand next.
  // `dist` holds the batch's distances rounded up to a multiple of 8 (the extra ones unread).
  void fill_known(float* dist) const {
    int i = 0;
    for (; i < held_; ++i) dist[i] = known_[seedof_[i]];
    for (; i % 8 != 0; ++i) dist[i] = 0.0f;
  }

  void insert(const float* dist) {
    const std::int64_t last = s_.itopk - 1;
    float pd[kBatch];  // the entries that may enter, in evaluation order
    std::int32_t pi[kBatch];
    int np = 0;
    bool nan = false;
    for (int b = 0; b < held_; b += 8) {
      // Eight entries at once against the last slot: an entry that cannot pass it now cannot
      // pass it later in the batch, as every entry that enters leaves a last slot no later
      // in the list's order (or one that nothing passes).
      unsigned may = 0xFFu;
      if (key_id(key_[sz(last)]) >= 0) {
        const __m256 v = _mm256_loadu_ps(dist + b), dl = _mm256_set1_ps(key_dist(key_[sz(last)]));
        const __m256i ids = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows_ + b));
        const __m256 before = _mm256_cmp_ps(v, dl, _CMP_LT_OQ);
        const __m256 tie = _mm256_and_ps(
            _mm256_cmp_ps(v, dl, _CMP_EQ_OQ),
            _mm256_castsi256_ps(_mm256_cmpgt_epi32(_mm256_set1_epi32(key_id(key_[sz(last)])), ids)));
        may = static_cast<unsigned>(_mm256_movemask_ps(_mm256_or_ps(before, tie)));
      }
      if (held_ - b < 8) may &= (1u << (held_ - b)) - 1u;
      for (; may != 0; may &= may - 1) {
        const int i = b + std::countr_zero(may);
        pd[np] = dist[i];
        pi[np] = rows_[i];
        nan = nan || dist[i] != dist[i];
        ++np;
      }
    }
    if (np == 1 && !nan && !nan_) {
      insert_one(entry_key(pd[0], pi[0]));
    } else if (np > 1 && !nan && !nan_) {
      merge(pd, pi, np);
    } else {
      for (int i = 0; i < np; ++i) {
        const std::int64_t at = candidate_insert(key_.data(), flags_.data(), s_.itopk, pd[i], pi[i]);
        if (at < 0) continue;
        if (at < first_) first_ = at;
        filled_ = std::min(filled_ + 1, s_.itopk);
        nan_ = nan_ || pd[i] != pd[i];
      }
    }
    held_ = 0;
    batch_known_ = known_ != nullptr && state_ == kSeeds;
    if (s_.degree > 0 && s_.prefetch && state_ != kNeighbours) {
      std::int64_t p = state_ == kScan && parents_ < s_.width ? pos_ : first_;
      while (p < s_.itopk && key_id(key_[sz(p)]) >= 0 && flags_[sz(p)]) ++p;
      if (p < s_.itopk && key_id(key_[sz(p)]) >= 0) {
        prefetch_bytes(s_.graph + static_cast<std::int64_t>(key_id(key_[sz(p)])) * s_.degree, s_.degree * 4);
      }
    }
  }

  void write(float* out_dist, std::int32_t* out_idx, std::int64_t k) const {
    // An empty slot reads distance 0 and index -1.
    for (std::int64_t t = 0; t < k; ++t) {
      const std::uint64_t e = key_[sz(t)];
      const bool empty = key_id(e) < 0;
      out_dist[q_ * k + t] = empty ? 0.0f : key_dist(e);
      out_idx[q_ * k + t] = key_id(e);
    }
  }

 private:
  enum State { kSeeds, kIterate, kScan, kNeighbours };

  // Starts loading the rows of rows_[from .. to - 1].
  void prefetch_rows(int from, int to) const {
    const std::uint64_t stride = static_cast<std::uint64_t>(s_.d) * 4;
    switch (s_.row_lines) {
      case 1: return prefetch_rows_of<1>(s_.x, stride, rows_, from, to);
      case 2: return prefetch_rows_of<2>(s_.x, stride, rows_, from, to);
      case 3: return prefetch_rows_of<3>(s_.x, stride, rows_, from, to);
      case 4: return prefetch_rows_of<4>(s_.x, stride, rows_, from, to);
      case 5: return prefetch_rows_of<5>(s_.x, stride, rows_, from, to);
      case 6: return prefetch_rows_of<6>(s_.x, stride, rows_, from, to);
      case 7: return prefetch_rows_of<7>(s_.x, stride, rows_, from, to);
      case 8: return prefetch_rows_of<8>(s_.x, stride, rows_, from, to);
      case 9: return prefetch_rows_of<9>(s_.x, stride, rows_, from, to);
      default:
        for (int i = from; i < to; ++i) prefetch_bytes(s_.x + static_cast<std::int64_t>(rows_[i]) * s_.d, s_.d * 4);
    }
  }

  // Enters one entry, not NaN, into a list without NaN that it passes at its last slot: at
  // its place in key order, as the one-by-one insertion leaves it.
  void insert_one(std::uint64_t e) {
    std::uint64_t* key = key_.data();
    const std::int64_t j = std::lower_bound(key, key + filled_, e) - key;
    const std::int64_t top = std::min(filled_, s_.itopk - 1);
    std::copy_backward(key + j, key + top, key + top + 1);
    shift_up(flags_.data(), j, top);
    key[j] = e;
    flags_[sz(j)] = 0;
    if (j < first_) first_ = j;
    filled_ = std::min(filled_ + 1, s_.itopk);
  }

  // Enters np entries at once when neither they nor the list hold a NaN. Inserted one by one
  // they would leave the first itopk of the list and the entries together in (distance,
  // index) order (no two alike, the rows being distinct), so they are sorted and merged in
  // from the back, each moved slot written once; first_ drops to the first slot given an
  // entry. Both orders are that of entry_key.
  void merge(const float* pd, const std::int32_t* pi, int np) {
    std::uint64_t e[kBatch];
    for (int a = 0; a < np; ++a) e[a] = entry_key(pd[a], pi[a]);
    if (np > kShortMerge) {
      std::uint64_t keys[kBatch];
      std::copy_n(e, np, keys);
      least_keys::place_by_rank(keys, np, np, e);
    } else {
      // A few entries (the usual expansion's): by insertion, without the sort's call.
      for (int a = 1; a < np; ++a) {
        const std::uint64_t v = e[a];
        int b = a;
        for (; b > 0 && v < e[b - 1]; --b) e[b] = e[b - 1];
        e[b] = v;
      }
    }
    std::uint64_t* key = key_.data();
    std::int32_t* flags = flags_.data();
    std::int64_t i = filled_ - 1, o = filled_ + np - 1;
    for (int p = np - 1; p >= 0; --o) {
      const bool old = i >= 0 && key[i] > e[p];
      if (o < s_.itopk) {
        key[o] = old ? key[i] : e[p];
        flags[o] = old ? flags[i] : 0;
        if (!old && o < first_) first_ = o;
      }
      if (old) {
        --i;
      } else {
        --p;
      }
    }
    filled_ = std::min(filled_ + np, s_.itopk);
  }

  // Every seed's distance known and none NaN: the batches of seeds, inserted, would leave the
  // first itopk of the distinct seed rows in (distance, index) order, unexpanded. Taken here
  // at once, by their keys.
  void enter_known_seeds() {
    std::uint64_t keys[kKeySeeds];
    const std::int64_t c = s_.distinct_seeds;
    for (std::int64_t j = 0; j < c; ++j) keys[j] = entry_key(known_[s_.first_seed[j]], s_.first_row[j]);
    const std::int64_t keep = std::min(c, s_.itopk);
    if (keep <= least_keys::kMostKept) {
      least_keys::least_sorted(keys, static_cast<int>(c), static_cast<int>(keep), key_.data());
    } else {
      if (keep < c) std::nth_element(keys, keys + keep, keys + c);
      std::sort(keys, keys + keep);
      std::copy_n(keys, keep, key_.begin());
    }
    filled_ = keep;
  }

  // Seed i enters the batch unless its row was visited before.
  void visit(std::int64_t i) {
    const std::int64_t r = seed_row(s_, i);
    std::uint32_t& w = visited_[sz(r / 32)];
    const std::uint32_t bit = 1u << (r % 32);
    if (w & bit) return;
    w |= bit;
    if (i >= s_.known_seeds) batch_known_ = false;
    seedof_[held_] = static_cast<std::int32_t>(i);
    rows_[held_++] = static_cast<std::int32_t>(r);
    if (!batch_known_ && s_.prefetch) prefetch_bytes(s_.x + r * s_.d, s_.d * 4);
  }

  const SearchShape& s_;
  std::vector<float> qf_;
  // The list as entry keys, sorted in (distance, index) order while no NaN has entered;
  // empty slots (kEmptyKey) after the filled ones.
  std::vector<std::uint64_t> key_;
  std::vector<std::int32_t> flags_;  // expanded: 1
  std::vector<std::uint32_t> visited_;
  std::int64_t q_ = -1;
  bool plain_ = false;
  State state_ = kSeeds;
  std::int64_t seed_ = 0, iter_ = 0, first_ = 0, pos_ = 0, parents_ = 0, next_ = 0;
  std::int64_t filled_ = 0;  // the list's filled slots, all before its empty ones
  bool nan_ = false;         // a NaN distance has entered the list: it inserts one by one
  const std::int32_t* parent_ = nullptr;
  const float* known_ = nullptr;  // this query's known seed distances
  bool batch_known_ = false;
  int held_ = 0;
  std::int32_t rows_[kBatch] = {};  // read eight at a time, past the batch's end too
  std::int32_t seedof_[kBatch];  // a seed batch's seed numbers
};

// Rows and graph entries (4 bytes each) from which the walk prefetches: past 1 MiB.
constexpr std::int64_t kCachedWords = std::int64_t{1} << 18;
// Calls with at most this many seeds, and at least this many seeds over all queries, take
// the seeds' rows once.
constexpr std::int64_t kSeedTable = 4096;
// From this many queries the walk order packs the seeds' rows for the tile kernel.
constexpr std::int64_t kPackedOrder = 64;
// The key's seed distances are kept for the walks (their seeds' first batches) up to this
// many in all.
constexpr std::int64_t kKnownFloats = std::int64_t{1} << 23;

// Every element written by the walk order's tasks: huge pages, faulted in over the workers.
using KnownList = std::vector<float, core::UninitAlloc<float>>;

// The first of the count distances (never negative) at their least, a NaN never least; 0
// when all are NaN. Their bits, NaN read as all ones, order them as their values do.
std::int64_t nearest_seed(const float* dist, std::int64_t count) {
  const __m256i flip = _mm256_set1_epi32(static_cast<std::int32_t>(0x80000000u));
  const __m256i inf = _mm256_set1_epi32(static_cast<std::int32_t>(0x7f800000u ^ 0x80000000u));
  const auto keys = [&](std::int64_t i) {
    const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(dist + i));
    return _mm256_or_si256(b, _mm256_cmpgt_epi32(_mm256_xor_si256(b, flip), inf));
  };
  const auto key = [&](std::int64_t i) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(dist[i]);
    return b > 0x7f800000u ? ~0u : b;
  };
  __m256i least = _mm256_set1_epi32(-1);
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) least = _mm256_min_epu32(least, keys(i));
  alignas(32) std::uint32_t lanes[8];
  _mm256_store_si256(reinterpret_cast<__m256i*>(lanes), least);
  std::uint32_t m = *std::min_element(lanes, lanes + 8);
  for (; i < count; ++i) m = std::min(m, key(i));
  const __m256i mv = _mm256_set1_epi32(static_cast<std::int32_t>(m));
  for (i = 0; i + 8 <= count; i += 8) {
    const unsigned hit = static_cast<unsigned>(_mm256_movemask_ps(_mm256_castsi256_ps(_mm256_cmpeq_epi32(keys(i), mv))));
    if (hit != 0) return i + std::countr_zero(hit);
  }
  for (; i < count; ++i) {
    if (key(i) == m) return i;
  }
  return 0;
}

// Also leaves in `known` the key seeds' distances to each query (ns of them, query-major)
// where they fit in kKnownFloats, else nothing; returns ns or 0.
std::int64_t walk_order(const SearchShape& s, const float* queries, std::int64_t m, bool x_plain,
                        std::vector<std::int64_t>& order, KnownList& known) {
  order.resize(sz(m));
  const std::int64_t ns = std::min(s.n_seeds, kKeySeeds);
  if (m <= kWalks || ns < 2 || s.d < 1) {
    for (std::int64_t q = 0; q < m; ++q) order[sz(q)] = q;
    return 0;
  }
  const bool keep = host_sat_mul(m, ns) <= kKnownFloats;
  if (keep) known = core::large_unset_of<float>(m * ns);
  std::vector<std::int32_t> key(sz(m));
  // Query q's key from its distances to the ns seeds, which are kept when they fit.
  const auto take = [&](std::int64_t q, const float* dist) {
    key[sz(q)] = static_cast<std::int32_t>(nearest_seed(dist, ns));
    if (keep) std::copy_n(dist, ns, known.data() + q * ns);
  };
  if (m < kPackedOrder) {
    // A few queries: the seeds' rows gathered into lanes for each.
    const std::int64_t ng = (ns + 7) / 8;
    std::vector<const float*> seed(sz(ng * 8));
    for (std::int64_t i = 0; i < ns; ++i) seed[sz(i)] = s.x + seed_row(s, i) * s.d;
    for (std::int64_t i = ns; i < static_cast<std::int64_t>(seed.size()); ++i) seed[sz(i)] = seed[0];
    core::parallel_work(m, host_sat_mul(ns, s.d), [&](std::int64_t q0, std::int64_t q1) {
      std::vector<float> qf(sz(s.d)), dist(sz(ng * 8));
      std::vector<RowGroup> groups(sz(ng));
      for (std::int64_t g = 0; g < ng; ++g) {
        groups[sz(g)].query = qf.data();
        std::copy_n(seed.data() + g * 8, 8, groups[sz(g)].rows);
        groups[sz(g)].out = dist.data() + g * 8;
      }
      for (std::int64_t q = q0; q < q1; ++q) {
        for (std::int64_t j = 0; j < s.d; ++j) qf[sz(j)] = flush(queries[q * s.d + j]);
        row_group_distances(groups.data(), ng, s.d, x_plain && core::host_tile_flush_free(qf));
        take(q, dist.data());
      }
    });
  } else {
    // Many queries: the seeds' rows packed once, so eight queries at a time take their
    // distances on the tile kernel, whose chains are the walk's, without moving rows into
    // lanes per query.
    const std::int64_t stride = (ns + 7) / 8 * 8;
    std::vector<float> seed_rows(sz(ns * s.d));
    for (std::int64_t i = 0; i < ns; ++i) std::copy_n(s.x + seed_row(s, i) * s.d, s.d, seed_rows.data() + i * s.d);
    const std::vector<float> packed = core::host_pack_index(seed_rows, ns, s.d);
    core::parallel_work(m, host_sat_mul(ns, s.d), [&](std::int64_t q0, std::int64_t q1) {
      std::vector<float> qf(sz(8 * s.d)), tile(sz(8 * stride));
      const float* qrow[8];
      for (std::int64_t c = q0; c < q1; c += 8) {
        const int nq = static_cast<int>(std::min<std::int64_t>(8, q1 - c));
        bool plain = x_plain;
        for (int t = 0; t < nq; ++t) {
          float* f = qf.data() + t * s.d;
          for (std::int64_t j = 0; j < s.d; ++j) f[j] = flush(queries[(c + t) * s.d + j]);
          qrow[t] = f;
          plain = plain && core::host_tile_flush_free(std::span<const float>(f, sz(s.d)));
        }
        tile_rows(qrow, nq, packed.data(), ns, s.d, tile.data(), stride, plain);
        for (int t = 0; t < nq; ++t) take(c + t, tile.data() + t * stride);
      }
    });
  }
  std::vector<std::int64_t> start(sz(ns + 1), 0);
  for (const std::int32_t k : key) ++start[sz(k + 1)];
  for (std::int64_t i = 0; i < ns; ++i) start[sz(i + 1)] += start[sz(i)];
  for (std::int64_t q = 0; q < m; ++q) order[sz(start[sz(key[sz(q)])]++)] = q;
  return keep ? ns : 0;
}

// True when pred(begin, end) holds for every part of [0, items) split over `tasks` tasks.
template <class Pred>
bool all_parts(std::int64_t items, std::int64_t tasks, Pred&& pred) {
  std::vector<std::uint8_t> ok(sz(tasks), 1);
  core::host_parallelize(
      [&](std::int64_t t) {
        const auto [b, e] = core::task_range(t, items, tasks);
        if (b < e) ok[sz(t)] = pred(b, e);
      },
      tasks);
  return std::all_of(ok.begin(), ok.end(), [](std::uint8_t v) { return v != 0; });
}

// rows[l] of a group's 8 rows (rows[0] again past `held`), each a row number in range, as the
// row addresses x + rows[l] * len, len * 4 below 2^31: the eight products at once.
inline void group_rows(const std::int32_t* rows, int held, const float* x, std::int64_t len, const float** out) {
  __m256i r = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(rows));
  if (held < 8) {
    const __m256i in = _mm256_cmpgt_epi32(_mm256_set1_epi32(held), _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7));
    r = _mm256_blendv_epi8(_mm256_set1_epi32(rows[0]), r, in);
  }
  const __m256i bytes = _mm256_set1_epi64x(len * 4);
  const __m256i base = _mm256_set1_epi64x(static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(x)));
  const __m256i lo = _mm256_cvtepu32_epi64(_mm256_castsi256_si128(r));
  const __m256i hi = _mm256_cvtepu32_epi64(_mm256_extracti128_si256(r, 1));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), _mm256_add_epi64(base, _mm256_mul_epu32(lo, bytes)));
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 4), _mm256_add_epi64(base, _mm256_mul_epu32(hi, bytes)));
}

bool rows_in_range(const std::int32_t* v, std::int64_t count, std::int64_t n) {
  const __m256i top = _mm256_set1_epi32(static_cast<std::int32_t>(n - 1)), zero = _mm256_setzero_si256();
  __m256i bad = zero;
  std::int64_t i = 0;
  for (; i + 8 <= count; i += 8) {
    const __m256i e = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(v + i));
    bad = _mm256_or_si256(bad, _mm256_or_si256(_mm256_cmpgt_epi32(e, top), _mm256_cmpgt_epi32(zero, e)));
  }
  bool ok = _mm256_testz_si256(bad, bad) != 0;
  for (; i < count; ++i) ok = ok && v[i] >= 0 && v[i] < n;
  return ok;
}

}  // namespace

bool cagra_graph_in_range(const std::int32_t* graph, std::int64_t entries, std::int64_t n) {
  if (entries < 1) return true;
  return all_parts(entries, core::host_span_task_count(entries, entries),
                   [&](std::int64_t b, std::int64_t e) { return rows_in_range(graph + b, e - b, n); });
}

void cagra_search_host(const float* x, std::int64_t n, std::int64_t d, const std::int32_t* graph,
                       std::int64_t graph_degree, const float* queries, std::int64_t m, std::int64_t k,
                       std::int64_t itopk_size, std::int64_t search_width, std::int64_t max_iterations,
                       std::int64_t n_seeds, float* out_dist, std::int32_t* out_idx, std::uint64_t rs,
                       bool plain) {
  const std::int64_t len = std::max<std::int64_t>(d, 0), degree = std::max<std::int64_t>(graph_degree, 0);
  const std::int64_t walk = host_sat_mul(host_sat_mul(search_width, degree), max_iterations);
  const std::int64_t cost = std::max<std::int64_t>(1, host_sat_mul(len, host_sat_add(walk, n_seeds)));
  SearchShape shape{x, n, len, graph, degree, itopk_size, search_width, max_iterations, n_seeds, rs};
  // Rows and graph that fit a worker's second-level cache arrive soon enough without asking.
  shape.prefetch = host_sat_add(host_sat_mul(n, len), host_sat_mul(n, degree)) > kCachedWords;
  if (len > 0 && len % 16 == 0 && len <= 16 * 8) {
    const std::int64_t offset = static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(x) % 64);
    shape.row_lines = static_cast<int>((offset + len * 4 - 1) / 64 + 1);
  }
  // The seeds' rows are the same for every query: taken once where they are few.
  std::vector<std::int64_t> seed_at;
  if (n_seeds <= kSeedTable && host_sat_mul(m, n_seeds) >= kSeedTable) {
    seed_at.resize(sz(std::max<std::int64_t>(n_seeds, 0)));
    for (std::int64_t i = 0; i < n_seeds; ++i) seed_at[sz(i)] = seed_row(shape, i);
    shape.seed_at = seed_at.data();
  }
  // The rows are scanned for values a flush could change only when the scan costs less than
  // the seeds alone; otherwise every chain keeps its flushes.
  bool x_plain = false;
  if (!plain && len > 0 && host_sat_mul(m, n_seeds) >= n) {
    x_plain = all_parts(n, core::host_work_task_count(n, len), [&](std::int64_t r0, std::int64_t r1) {
      return core::host_tile_flush_free(std::span<const float>(x + r0 * len, sz((r1 - r0) * len)));
    });
  }
  std::vector<std::int64_t> order;
  KnownList known;
  if (plain) {
    order.resize(sz(m));
    for (std::int64_t q = 0; q < m; ++q) order[sz(q)] = q;
  } else {
    shape.known_seeds = walk_order(shape, queries, m, x_plain, order, known);
    if (shape.known_seeds > 0) shape.known = known.data();
  }
  std::vector<std::uint32_t> seed_bits;
  std::vector<std::int64_t> first_seed;
  std::vector<std::int32_t> first_row;
  if (shape.known != nullptr && shape.known_seeds == n_seeds) {
    seed_bits.assign(sz((n + 31) / 32), 0u);
    for (std::int64_t i = 0; i < n_seeds; ++i) {
      const std::int64_t r = seed_row(shape, i);
      std::uint32_t& w = seed_bits[sz(r / 32)];
      const std::uint32_t bit = 1u << (r % 32);
      if (w & bit) continue;
      w |= bit;
      first_seed.push_back(i);
      first_row.push_back(static_cast<std::int32_t>(r));
    }
    shape.seed_bits = seed_bits.data();
    shape.first_seed = first_seed.data();
    shape.first_row = first_row.data();
    shape.distinct_seeds = static_cast<std::int64_t>(first_seed.size());
  }
  // The tasks claim runs of the ordered queries as they come free, each an eighth of a task's
  // share of the queries still unclaimed (at most 64): the runs shrink to single queries at
  // the end, so no worker is left with a long last run while the others wait.
  const std::int64_t tasks = core::host_work_task_count(m, cost);
  std::atomic<std::int64_t> claimed{0};
  const std::int64_t words = (n + 31) / 32;
  const bool narrow = host_sat_mul(len, 4) <= std::numeric_limits<std::int32_t>::max();
  core::host_parallelize([&](std::int64_t) {
    std::int64_t at = 0, end = 0;
    auto next_query = [&](std::int64_t& q) {
      if (at == end) {
        const std::int64_t left = m - claimed.load(std::memory_order_relaxed);
        const std::int64_t run = std::clamp<std::int64_t>(left / (tasks * 8), 1, 64);
        at = claimed.fetch_add(run, std::memory_order_relaxed);
        if (at >= m) {
          at = end = m;
          return false;
        }
        end = std::min(at + run, m);
      }
      q = order[sz(at++)];
      return true;
    };
    std::vector<Walk> walks;
    const std::int64_t footprint = host_sat_add(host_sat_mul(words, 4), host_sat_mul(itopk_size, 12));
    const std::int64_t share = (m + tasks - 1) / tasks;
    const int nw =
        plain ? 1 : static_cast<int>(std::clamp<std::int64_t>(std::min(kWalkBytes / footprint, share), 1, kWalks));
    walks.reserve(sz(nw));
    for (int w = 0; w < nw; ++w) walks.emplace_back(shape, words);
    std::vector<RowGroup> groups, singles;
    groups.reserve(sz(nw * (kBatch / 8)));
    singles.reserve(sz(nw));
    std::vector<float> dist(sz(nw * kBatch));
    bool live[kWalks] = {};
    for (int w = 0; w < nw; ++w) {
      std::int64_t q = 0;
      live[w] = next_query(q);
      if (live[w]) walks[sz(w)].start(q, queries + q * len, x_plain);
    }
    // Rounds of: every walk to its next batch (its rows start loading), the distances of all
    // batches, the insertions (the next parents' graph rows start loading). Each load has the
    // other walks' work of the round to arrive in.
    for (;;) {
      bool any = false;
      for (int w = 0; w < nw; ++w) {
        while (live[w] && !walks[sz(w)].collect()) {
          walks[sz(w)].write(out_dist, out_idx, k);
          std::int64_t q = 0;
          live[w] = next_query(q);
          if (live[w]) walks[sz(w)].start(q, queries + q * len, x_plain);
        }
        any = any || live[w];
      }
      if (!any) break;
      for (const bool plain : {true, false}) {
        // Each walk's groups two by two, the odd last ones after all of them: the 16-lane
        // form then pairs groups of one query wherever it can.
        groups.clear();
        singles.clear();
        for (int w = 0; w < nw; ++w) {
          const Walk& wk = walks[sz(w)];
          if (!live[w] || wk.plain() != plain || wk.known()) continue;
          const std::int32_t* rows = wk.batch();
          const int held = wk.held();
          for (int g = 0; g < held; g += 8) {
            RowGroup rg{wk.qf(), {}, dist.data() + w * kBatch + g};
            if (narrow) {
              group_rows(rows + g, held - g, x, len, rg.rows);
            } else {
              for (int l = 0; l < 8; ++l) rg.rows[l] = x + static_cast<std::int64_t>(rows[g + l < held ? g + l : g]) * len;
            }
            (g + 8 >= held && (g / 8) % 2 == 0 ? singles : groups).push_back(rg);
          }
        }
        groups.insert(groups.end(), singles.begin(), singles.end());
        if (!groups.empty()) row_group_distances(groups.data(), static_cast<std::int64_t>(groups.size()), len, plain);
      }
      for (int w = 0; w < nw; ++w) {
        if (!live[w]) continue;
        if (walks[sz(w)].known()) walks[sz(w)].fill_known(dist.data() + w * kBatch);
        walks[sz(w)].insert(dist.data() + w * kBatch);
      }
    }
  }, tasks);
}

}  // namespace deruzo::x_ann::host
