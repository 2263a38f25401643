/*
 * Runs PageRank as numbered kernels over one arena of float, int32 and int64 slots, reached
 * through the raw pointers and launch parameters of a GA. An entry point lays out the arena,
 * uploads or scans its graph, and launches kernels that build a list of incoming edges per
 * destination, each weight divided by its source's degree. GraphCpu::run chooses between one
 * thread and a split, and items holds the kernel bodies. Kernels read what earlier ones left in
 * the slots, so the launch order matters.
 */
#include "x_neighbors/graph_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "x_neighbors/graph_lv.hpp"

namespace deruzo::x_neighbors::graph_host {

using graph_par::GA;
using graph_par::Lay;

namespace {

constexpr std::int64_t kI32 = std::int64_t{1} << 31;
constexpr const char* kTooLarge = "PageRank: the graph is too large for int32 indices";

inline float fsum(float s, float v) { return flush(flush(s) + flush(v)); }
inline bool nonzero(float v) { return !(v == 0.0f); }
// Rounds toward minus infinity where C++ division truncates: -1 / 2 gives 0 with remainder -1, so
// d drops to -1. A zero divisor yields 0 instead of trapping.
inline std::int64_t fdiv(std::int64_t p, std::int64_t q) {
  if (q == 0) return 0;
  std::int64_t d = p / q;
  if ((p % q != 0) && ((p < 0) != (q < 0))) --d;
  return d;
}
inline std::int64_t fmod(std::int64_t p, std::int64_t q) { return q == 0 ? 0 : p - fdiv(p, q) * q; }
// Binary search over an ascending range: returns the first index whose value is not below key, or
// hi when there is none.
template <class T>
std::int64_t lower_bound(const T* A, std::int64_t lo, std::int64_t hi, std::int64_t key) {
  while (lo < hi) {
    const std::int64_t mid = fdiv(lo + hi, 2);
    if (A[mid] < key) lo = mid + 1;
    else hi = mid;
  }
  return lo;
}

[[noreturn]] void abort_index(const char* what) {
  std::fprintf(stderr, "ABORT: graph executor: %s outside the arena\n", what);
  std::abort();
}

// Typed views of the arena. off[s] counts elements within the region of the slot's own type, so a
// slot must be read through the accessor of the type it was laid out with.
struct K {
  const GA& g;
  float* F(std::int64_t s) const { return g.f + g.off[s]; }
  std::int32_t* I(std::int64_t s) const { return g.i + g.off[s]; }
  std::int64_t* L(std::int64_t s) const { return g.l + g.off[s]; }
};

// Blocks of `size` over `count` elements: [begin, end) of block t.
inline std::pair<std::int64_t, std::int64_t> block(std::int64_t t, std::int64_t size, std::int64_t count) {
  return {t * size, std::min((t + 1) * size, count)};
}

}  // namespace

GraphCpu::GraphCpu(const float* mat) : f_(1, 0.0f), i_(1, 0), l_(1, 0), off_(1, 0), mat_(mat) {}

// Invalidates any GA handed out before, since the vectors may move and their contents are reset to
// zero. Each region keeps at least one element, so an empty layout still gives pointers to real
// storage.
GA GraphCpu::alloc(const Lay& lay) {
  f_.assign(static_cast<std::size_t>(std::max<std::int64_t>(lay.nf, 1)), 0.0f);
  i_.assign(static_cast<std::size_t>(std::max<std::int64_t>(lay.ni, 1)), 0);
  l_.assign(static_cast<std::size_t>(std::max<std::int64_t>(lay.nl, 1)), 0);
  off_ = lay.off;
  GA ga;
  ga.f = f_.data();
  ga.i = i_.data();
  ga.l = l_.data();
  ga.off = off_.data();
  ga.mat = mat_ != nullptr ? mat_ : f_.data();
  return ga;
}

// Turns a slot and index into a position in a typed region, and aborts on a bad slot or range. The
// upper limit is the end of the whole region, not of the slot.
std::int64_t GraphCpu::at(std::int64_t slot, std::int64_t j, std::int64_t count, std::size_t region) const {
  if (slot < 0 || slot >= static_cast<std::int64_t>(off_.size())) abort_index("slot");
  const std::int64_t p = off_[static_cast<std::size_t>(slot)] + j;
  if (j < 0 || count < 0 || p + count > static_cast<std::int64_t>(region)) abort_index("element");
  return p;
}

std::int32_t GraphCpu::get_i(std::int64_t slot, std::int64_t j) { return i_[at(slot, j, 1, i_.size())]; }
float GraphCpu::get_f(std::int64_t slot, std::int64_t j) { return f_[at(slot, j, 1, f_.size())]; }

std::vector<std::int32_t> GraphCpu::get_is(std::int64_t slot, std::int64_t count) {
  std::vector<std::int32_t> v(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), 0);
  if (count > 0) std::memcpy(v.data(), &i_[at(slot, 0, count, i_.size())], count * sizeof(std::int32_t));
  return v;
}

std::vector<float> GraphCpu::get_fs(std::int64_t slot, std::int64_t count) {
  std::vector<float> v(static_cast<std::size_t>(std::max<std::int64_t>(count, 1)), 0.0f);
  if (count > 0) std::memcpy(v.data(), &f_[at(slot, 0, count, f_.size())], count * sizeof(float));
  return v;
}

void GraphCpu::up_f(std::int64_t slot, const float* src, std::int64_t count) {
  if (count > 0) std::memcpy(&f_[at(slot, 0, count, f_.size())], src, count * sizeof(float));
}

void GraphCpu::up_i(std::int64_t slot, const std::int32_t* src, std::int64_t count) {
  if (count > 0) std::memcpy(&i_[at(slot, 0, count, i_.size())], src, count * sizeof(std::int32_t));
}

void GraphCpu::down_i(std::int64_t slot, std::int32_t* dst, std::int64_t count) {
  if (count > 0) std::memcpy(dst, &i_[at(slot, 0, count, i_.size())], count * sizeof(std::int32_t));
}

namespace {

// Work units per item, for splitting a launch over workers; 0 keeps the launch on the
// calling thread (kernels of one item, and those whose items share an output).
std::int64_t item_cost(std::int64_t kind, const GA& ga) {
  switch (kind) {
    case 0: case 2: return 256;
    case 3: return 64;
    case 4: case 46: case 47: case 44: return 16;
    // These kinds scan a full matrix row or column per item, so their cost grows with n.
    case 7: case 8: case 9: return std::max<std::int64_t>(ga.a0, 1);
    case 10: case 48: return 2048;
    case 11: case 45: return 32;
    default: return 0;
  }
}

// Flags raised by many items at once: every writer stores the same value.
inline void raise(std::int32_t* flag) { __atomic_store_n(flag, 1, __ATOMIC_RELAXED); }

}  // namespace

void GraphCpu::run(std::int64_t kind, std::int64_t n, GA ga) {
  if (n < 1) return;
  if (kind < 0 || kind > 49) return;
  // Each item writes its own outputs (or the same flag value), so any split gives the same bits.
  const std::int64_t cost = item_cost(kind, ga);
  if (cost == 0) {
    items(kind, 0, n, ga);
    return;
  }
  core::parallel_work(n, cost, [&](std::int64_t b, std::int64_t e) { items(kind, b, e, ga); });
}

void GraphCpu::items(std::int64_t kind, std::int64_t begin, std::int64_t end, const GA& ga) const {
  const K k{ga};
  const float om = flush(1.0f - flush(ga.x));
  const float* M = ga.mat;
  for (std::int64_t t = begin; t < end; ++t) {
    switch (kind) {
      // Kinds 0, 1 and 2 form an exclusive prefix sum: block totals, a scan of those totals, then
      // a scan inside each block from its offset. Counts 3, 1, 2 become 0, 3, 4, with 6 stored at
      // [a0]. The sums use uint32 so that overflow wraps instead of being undefined.
      case 0: {
        auto [b, e] = block(t, 256, ga.a0);
        std::uint32_t s = 0;
        for (std::int64_t j = b; j < e; ++j) s += static_cast<std::uint32_t>(k.I(ga.a4)[j]);
        k.I(ga.a5)[t] = static_cast<std::int32_t>(s);
        break;
      }
      case 1: {
        std::uint32_t s = 0;
        std::int32_t* v = k.I(ga.a5);
        for (std::int64_t j = 0; j < ga.a1; ++j) {
          const std::uint32_t x = static_cast<std::uint32_t>(v[j]);
          v[j] = static_cast<std::int32_t>(s);
          s += x;
        }
        k.I(ga.a4)[ga.a0] = static_cast<std::int32_t>(s);
        break;
      }
      case 2: {
        auto [b, e] = block(t, 256, ga.a0);
        std::uint32_t s = static_cast<std::uint32_t>(k.I(ga.a5)[t]);
        std::int32_t* v = k.I(ga.a4);
        for (std::int64_t j = b; j < e; ++j) {
          const std::uint32_t x = static_cast<std::uint32_t>(v[j]);
          v[j] = static_cast<std::int32_t>(s);
          s += x;
        }
        break;
      }
      case 3: {
        auto [b, e] = block(t, 16, ga.a0);
        std::int64_t* v = k.L(ga.a4);
        for (std::int64_t j = b + 1; j < e; ++j) {
          const std::int64_t key = v[j];
          std::int64_t p = j;
          while (p > b && v[p - 1] > key) {
            v[p] = v[p - 1];
            --p;
          }
          v[p] = key;
        }
        break;
      }
      // One merge pass in which each key finds its own place: its rank in its run plus the number
      // of smaller keys in the partner run. With w = 16 and t = 20, the partner is [0, 16), and 5
      // smaller keys there give position 0 + 4 + 5 = 9. Keys must be distinct, since equal keys in
      // the two runs would land on the same position.
      case 4: {
        const std::int64_t* S = k.L(ga.a4);
        std::int64_t* D = k.L(ga.a5);
        const std::int64_t N = ga.a0, w = ga.a1, key = S[t];
        const std::int64_t q = w == 0 ? 0 : fdiv(t, w), o = q * w;
        std::int64_t ps, pe, pair;
        if (q % 2 != 0) {
          ps = o - w, pe = o, pair = o - w;
        } else {
          // Clipping to N leaves a short or empty partner at the end; a run with an empty partner
          // is copied to the same positions.
          ps = std::min(o + w, N), pe = std::min(o + 2 * w, N), pair = o;
        }
        const std::int64_t p = lower_bound(S, ps, pe, key);
        D[pair + (t - o) + (p - ps)] = key;
        break;
      }
      case 6: {
        float s = 0.0f;
        for (std::int64_t j = 0; j < ga.a1; ++j) s = fsum(s, k.F(ga.a5)[j]);
        k.F(ga.a6)[ga.a7] = s;
        break;
      }
      // The flag in slot 3 comes from the count of edges and not from their sum, so weights 1 and
      // -1 give degree 0 but flag 0.
      case 7: {
        const std::int64_t nn = ga.a0;
        float s = 0.0f;
        std::int64_t nz = 0;
        for (std::int64_t j = 0; j < nn; ++j) {
          const float v = M[t * nn + j];
          const float cand = ga.a1 != 0 ? flush(flush(s) + 1.0f) : fsum(s, v);
          if (nonzero(v)) s = cand, ++nz;
        }
        k.F(2)[t] = s;
        k.I(3)[t] = nz == 0 ? 1 : 0;
        break;
      }
      case 8: {
        const std::int64_t nn = ga.a0;
        std::int32_t c = 0;
        for (std::int64_t r = 0; r < nn; ++r) c += nonzero(M[r * nn + t]);
        k.I(0)[t] = c;
        break;
      }
      // Writes column t's edges from its start in slot 0, so the prefix sum and the degrees of
      // kind 7 must be in place. A degree of 0 divides by 1.
      case 9: {
        const std::int64_t nn = ga.a0;
        std::int64_t p = k.I(0)[t];
        for (std::int64_t r = 0; r < nn; ++r) {
          const float v = M[r * nn + t];
          if (!nonzero(v)) continue;
          const float w = ga.a1 != 0 ? 1.0f : v;
          const float d = k.F(2)[r];
          const float dd = d == 0.0f ? 1.0f : flush(d);
          k.I(4)[p] = static_cast<std::int32_t>(r);
          k.F(5)[p] = flush(flush(w) / dd);
          ++p;
        }
        break;
      }
      case 10: {
        auto [b, e] = block(t, 2048, ga.a0);
        float s = 0.0f;
        for (std::int64_t j = b; j < e; ++j)
          if (k.I(3)[j] != 0) s = fsum(s, k.F(ga.a4)[j]);
        k.F(10)[t] = s;
        break;
      }
      // Sums rank over the incoming edges of t, adds F[9][t] * F[11][0], scales by x and adds (1 -
      // x) * F[8][t]. An edge sum of 0.2, a product of 0.05, x = 0.85 and F[8][t] = 0.1 give 0.25
      // * 0.85 + 0.015 = 0.2275. fma rounds once, so a separate multiply and add could change the
      // bits.
      case 11: {
        const float* X = k.F(ga.a4);
        float acc = 0.0f;
        for (std::int64_t e = k.I(0)[t]; e < k.I(0)[t + 1]; ++e)
          acc = flush(std::fma(flush(X[k.I(4)[e]]), flush(k.F(5)[e]), acc));
        const float acc2 = flush(std::fma(flush(k.F(9)[t]), k.F(11)[0], acc));
        const float tele = flush(om * flush(k.F(8)[t]));
        k.F(ga.a5)[t] = flush(std::fma(acc2, ga.x, tele));
        break;
      }
      // Two sums in one launch; a2 is here the output index of the second sum, not a size.
      case 43: {
        float A = 0.0f, Bs = 0.0f;
        for (std::int64_t j = 0; j < ga.a1; ++j) {
          A = fsum(A, k.F(ga.a5)[j]);
          Bs = fsum(Bs, k.F(ga.a4)[j]);
        }
        k.F(ga.a6)[ga.a7] = A;
        k.F(ga.a6)[ga.a2] = Bs;
        break;
      }
      case 44:
        k.F(ga.a4)[t] = ga.x;
        break;
      // Checks row t, sums its degree and builds a sort key e + nnz * col per entry. With nnz =
      // 10, entry 7 in column 2 gets 27, which kind 47 splits back into 2 and 7. Keys are distinct
      // because e is, and stay below 2^62 as n and nnz are below 2^31.
      case 45: {
        const std::int32_t* rp = k.I(12);
        std::int64_t prev = -1;
        float deg = 0.0f;
        std::int64_t nz = 0;
        for (std::int64_t e = rp[t]; e < rp[t + 1]; ++e) {
          std::int64_t col = k.I(13)[e];
          // Column 0 replaces a bad index, which may also trip the order check below, so the
          // caller has to test flag 1 first.
          if (col < 0 || col >= ga.a0) raise(&k.I(19)[1]), col = 0;
          if (prev >= col) raise(&k.I(19)[0]);
          const float w = ga.a3 != 0 ? k.F(14)[e] : 1.0f;
          if (nonzero(w)) {
            deg = fsum(deg, ga.a1 != 0 ? 1.0f : w);
            ++nz;
          }
          k.I(15)[e] = static_cast<std::int32_t>(t);
          // A zero weight takes column n, one past the real ones, so it sorts behind the edges and
          // outside the column starts.
          k.L(16)[e] = e + ga.a2 * (nonzero(w) ? col : ga.a0);
          prev = col;
        }
        k.F(2)[t] = deg;
        k.I(3)[t] = nz == 0 ? 1 : 0;
        break;
      }
      // Column t starts at the first key not below t * nnz. Item n gives the number of nonzero
      // entries, so the launch needs n + 1 items.
      case 46:
        k.I(0)[t] = static_cast<std::int32_t>(lower_bound(k.L(ga.a4), 0, ga.a2, t * ga.a2));
        break;
      // Position t in key order is also the edge's place in the incoming list, because kind 46
      // took its starts from the same order.
      case 47: {
        const std::int64_t key = k.L(ga.a4)[t], col = fdiv(key, ga.a2);
        if (col < ga.a0) {
          const std::int64_t e = fmod(key, ga.a2);
          float w = ga.a3 != 0 ? k.F(14)[e] : 1.0f;
          if (ga.a1 != 0) w = 1.0f;
          const std::int32_t r = k.I(15)[e];
          const float d = k.F(2)[r];
          const float dd = d == 0.0f ? 1.0f : flush(d);
          k.I(4)[t] = r;
          k.F(5)[t] = flush(flush(w) / dd);
        }
        break;
      }
      case 48: {
        auto [b, e] = block(t, 2048, ga.a0);
        const float* X = k.F(ga.a4);
        const float* Y = k.F(ga.a5);
        float err = 0.0f, dm = 0.0f;
        for (std::int64_t j = b; j < e; ++j) {
          float diff = flush(flush(Y[j]) - flush(X[j]));
          if (diff == 0.0f) diff = 0.0f;
          err = flush(flush(err) + std::fabs(diff));
          if (k.I(3)[j] != 0) dm = fsum(dm, Y[j]);
        }
        k.F(10)[t] = err;
        k.F(18)[t] = dm;
        break;
      }
      // Kinds that get here have cost 0, so their items run in ascending order on the calling
      // thread.
      default:
        graph_par::lv_kernel(kind, t, ga);  // the community kernels
        break;
    }
  }
}

namespace {

// Sorts the nnz int64 keys of slot 16 ascending; returns the slot that holds them.
std::int64_t sort_keys(GraphCpu& ex, GA ga, std::int64_t nnz) {
  ex.run(3, (nnz + 15) / 16, graph_par::launch(ga, {.a0 = nnz, .a4 = 16}));
  std::int64_t src = 16, dst = 17;
  // The number of passes decides the final slot: 20 keys need one merge and end in 17, 40 keys
  // need two and end in 16.
  for (std::int64_t w = 16; w < nnz; w *= 2) {
    ex.run(4, nnz, graph_par::launch(ga, {.a0 = nnz, .a1 = w, .a4 = src, .a5 = dst}));
    std::swap(src, dst);
  }
  return src;
}

// Counts of slot 0 (n values) into column starts with the total at [n], block totals in 1.
void prefix_columns(GraphCpu& ex, GA ga, std::int64_t n) {
  const std::int64_t nb = (n + 255) / 256;
  const GA g = graph_par::launch(ga, {.a0 = n, .a1 = nb, .a4 = 0, .a5 = 1});
  ex.run(0, nb, g);
  ex.run(1, 1, g);
  ex.run(2, nb, g);
}

// Joins the two 32-bit halves of a double: hi = 0x3FF00000 and lo = 0 give 1.0. lo has to lie in
// [0, 2^32), or the addition disturbs the high half.
double tolerance(std::int64_t hi, std::int64_t lo) {
  return std::bit_cast<double>((static_cast<std::uint64_t>(hi) << 32) + static_cast<std::uint64_t>(lo));
}

}  // namespace

void op_pr_csr(const std::int32_t* row_ptr, const std::int32_t* cols, const float* weights, float* ranks,
               const float* pers, const float* dang, std::int32_t* info, std::int64_t n, std::int64_t nnz,
               std::int64_t weights_present, std::int64_t max_iter, std::int64_t tol_high, std::int64_t tol_low,
               std::int64_t unweighted, std::int64_t uniform_start, std::int64_t uniform_pers,
               std::int64_t uniform_dang, float alpha) {
  if (n >= kI32) throw Refusal(kTooLarge);
  // row_ptr must hold n + 1 entries even for n = 0. Fixed ends and no decrease keep the pointers
  // inside [0, nnz], which kind 45 relies on when it walks the rows.
  bool ok = row_ptr[0] == 0 && row_ptr[n] == nnz;
  for (std::int64_t r = 0; ok && r < n; ++r) ok = row_ptr[r] <= row_ptr[r + 1];
  if (!ok) throw Refusal("PageRank: the CSR row pointers must run non-decreasing from 0 to nnz");
  const std::int64_t B = (n + 2047) / 2048;
  Lay lay(20);
  lay.i(0, n + 1).i(3, n).i(4, nnz);
  lay.f(2, n).f(5, nnz).f(6, n).f(7, n).f(8, n).f(9, n).f(10, B).f(18, B).f(11, 2);
  lay.i(12, n + 1).i(13, nnz).f(14, weights_present != 0 ? nnz : 1).i(15, nnz).l(16, nnz).l(17, nnz).i(19, 4);
  GraphCpu ex;
  const GA ga = ex.alloc(lay);
  ex.up_i(12, row_ptr, n + 1);
  ex.up_i(13, cols, nnz);
  if (weights_present != 0) ex.up_f(14, weights, nnz);
  ex.run(45, n, graph_par::launch(ga, {.a0 = n, .a1 = unweighted, .a2 = nnz, .a3 = weights_present}));
  if (ex.get_i(19, 1) != 0) throw Refusal("PageRank: a column index of the CSR adjacency is outside [0, n)");
  if (ex.get_i(19, 0) != 0)
    throw Refusal(
        "PageRank: the CSR adjacency's columns must be strictly ascending within every row (scipy: "
        "A.sort_indices(), and no duplicate entries)");
  // With no entries there is nothing to sort; kind 46 then searches an empty range and sets each
  // start to 0.
  const std::int64_t keys = nnz >= 1 ? sort_keys(ex, ga, nnz) : 16;
  ex.run(46, n + 1, graph_par::launch(ga, {.a2 = nnz, .a4 = keys}));
  ex.run(47, nnz, graph_par::launch(ga, {.a0 = n, .a1 = unweighted, .a2 = nnz, .a3 = weights_present, .a4 = keys}));
  graph_par::_pr_vectors(ex, ga, n, ranks, pers, dang, uniform_start, uniform_pers, uniform_dang);
  graph_par::_pr_iterate(ex, ga, n, max_iter, tolerance(tol_high, tol_low), alpha, ranks, info);
}

void pr_iterate_cpu(const float* adjacency, float* ranks, const float* pers, const float* dang, std::int32_t* info,
                    std::int64_t n, std::int64_t max_iter, double tol, std::int64_t unweighted, float alpha) {
  if (n >= kI32) throw Refusal(kTooLarge);
  GraphCpu ex(adjacency);
  const std::int64_t nb = (n + 255) / 256, B = (n + 2047) / 2048;
  // A small arena comes first, because the edge list cannot be sized until the edges per column
  // are counted.
  Lay first(20);
  first.i(0, n + 1).i(1, nb + 1);
  GA ga = ex.alloc(first);
  ex.run(8, n, graph_par::launch(ga, {.a0 = n}));
  // The executor's prefix sums are int32: refuse graphs whose edge count would wrap.
  std::int64_t K = 0;
  for (const std::int32_t c : ex.get_is(0, n)) K += c;
  if (K >= kI32) throw Refusal(kTooLarge);
  Lay lay(20);
  lay.i(0, n + 1).i(1, nb + 1).i(3, n).i(4, K);
  lay.f(2, n).f(5, K).f(6, n).f(7, n).f(8, n).f(9, n).f(10, B).f(18, B).f(11, 2);
  // alloc has replaced and zeroed the arena, so the earlier GA is stale and the column counts are
  // computed again.
  ga = ex.alloc(lay);
  ex.run(8, n, graph_par::launch(ga, {.a0 = n}));
  prefix_columns(ex, ga, n);
  const GA g = graph_par::launch(ga, {.a0 = n, .a1 = unweighted});
  // Degrees come before edges, because kind 9 divides by them.
  ex.run(7, n, g);
  ex.run(9, n, g);
  graph_par::_pr_vectors(ex, ga, n, ranks, pers, dang, 0, 0, 0);
  graph_par::_pr_iterate(ex, ga, n, max_iter, tol, alpha, ranks, info);
}

}  // namespace deruzo::x_neighbors::graph_host
