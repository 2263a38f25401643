#pragma once
// Louvain community detection as a program of numbered graph kernels: the community
// kernels of the executor, the arena layout, the level program (colouring, sweeps of
// colour classes against exact fixed-point community totals, renumbering, aggregation)
// and the dense and CSR entries.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "x_neighbors/graph_par.hpp"

namespace deruzo::x_neighbors::graph_par {

// Item t of a community kernel (5, 12 to 42, 49); other kinds do nothing.
void lv_kernel(std::int64_t kind, std::int64_t t, const GA& ga);

// The colouring priority of a vertex (lowbias32; a bijection, so distinct vertices never tie).
inline std::uint32_t lowbias32(std::uint32_t x) {
  x ^= x >> 16;
  x *= 0x7feb352du;
  x ^= x >> 15;
  x *= 0x846ca68bu;
  x ^= x >> 16;
  return x;
}

// Flag I[20][7]: a weighted degree whose fixed-point value is not representable.
inline constexpr std::int64_t kLvDegreeFlag = 7;
inline constexpr const char* kLvDegree =
    "Louvain: a weighted degree is not finite or too large for the fixed-point totals";

// The 34-slot layout for n vertices and m stored entries.
inline Lay& _lv_layout(Lay& lay, std::int64_t n, std::int64_t m) {
  for (std::int64_t b : {0, 4, 8}) lay.i(b, n + 1).i(b + 1, m).i(b + 2, m).f(b + 3, m);
  lay.i(12, (std::max(n, m) + 255) / 256 + 1);
  for (std::int64_t s = 13; s <= 16; ++s) lay.i(s, n);
  lay.i(17, n + 1).i(18, m + 1).i(19, n + 18).i(20, 8).i(22, n).i(23, n).i(31, n).i(32, n).i(33, n);
  lay.f(21, n).f(24, n).f(25, (n + 2047) / 2048 + 1).f(26, 4);
  lay.l(27, std::max(n, m)).l(28, std::max(n, m)).l(29, m).l(30, n);
  return lay;
}

namespace lv_detail {

// Exclusive int32 prefix sum of I[slot][0..len) in blocks of 256; total at I[slot][len].
template <class E>
void prefix(E& ex, GA ga, std::int64_t slot, std::int64_t len) {
  const std::int64_t B = (len + 255) / 256;
  ex.run(0, B, launch(ga, {.a0 = len, .a1 = B, .a4 = slot, .a5 = 12}));
  ex.run(1, 1, launch(ga, {.a0 = len, .a1 = B, .a4 = slot, .a5 = 12}));
  ex.run(2, B, launch(ga, {.a0 = len, .a1 = B, .a4 = slot, .a5 = 12}));
}

// Two-step float sum of F[24][0..len) into F[26][at].
template <class E>
float fsum(E& ex, GA ga, std::int64_t len, std::int64_t at) {
  const std::int64_t B = (len + 2047) / 2048;
  ex.run(5, B, launch(ga, {.a0 = len, .a1 = B, .a4 = 24, .a5 = 25, .a6 = 26, .a7 = at}));
  ex.run(6, 1, launch(ga, {.a1 = B, .a5 = 25, .a6 = 26, .a7 = at}));
  return ex.get_f(26, at);
}

// Sorts L[27][0..len) (distinct keys); returns the slot holding the result.
template <class E>
std::int64_t sort_keys(E& ex, GA ga, std::int64_t len) {
  ex.run(3, (len + 15) / 16, launch(ga, {.a0 = len, .a4 = 27}));
  std::int64_t src = 27, dst = 28;
  for (std::int64_t w = 16; w < len; w *= 2) {
    ex.run(4, len, launch(ga, {.a0 = len, .a1 = w, .a4 = src, .a5 = dst}));
    std::swap(src, dst);
  }
  return src;
}

template <class E>
float quality(E& ex, GA ga, std::int64_t N, std::int64_t g, std::int64_t s, float gamma) {
  ex.run(28, N, launch(ga, {.a0 = N, .a3 = g, .a6 = s, .x = gamma}));
  return fsum(ex, ga, N, 1);
}

// Degrees and singleton communities; false when a degree is not representable.
template <class E>
bool degrees(E& ex, GA ga, std::int64_t N, std::int64_t g, std::int64_t s) {
  ex.run(16, N, launch(ga, {.a0 = N, .a1 = 1, .a3 = g, .a6 = s}));
  return ex.get_i(20, kLvDegreeFlag) == 0;
}

}  // namespace lv_detail

// The level program on group 0 (n vertices, m entries) with slot 16 the identity; writes
// labels (n) and stats [Q, levels]. Returns a refusal, with the outputs unwritten.
template <class E>
std::optional<std::string> _lv_run(E& ex, GA ga, std::int64_t n, std::int64_t m, std::int64_t max_levels,
                                   float resolution, float tol, std::int32_t* labels, float* stats) {
  using namespace lv_detail;
  ex.run(15, n, launch(ga, {.a0 = n, .a3 = 0}));
  const float mw = fsum(ex, ga, n, 0);
  std::int64_t s = 0;
  if (mw > 0.0f) {
    const std::int64_t E_ = (std::bit_cast<std::uint32_t>(mw) >> 23) & 0xFF;
    s = std::min<std::int64_t>(std::max<std::int64_t>(177 - E_, 0), 60);
  }
  std::int64_t g = 0, N = n, Ecount = m, levels = 0;
  float best_prev = 0.0f;
  for (std::int64_t level = 0;; ++level) {
    if (max_levels > 0 && level >= max_levels) break;
    if (!degrees(ex, ga, N, g, s)) return kLvDegree;
    const float Q0 = quality(ex, ga, N, g, s, resolution);
    const float level_start = level == 0 ? Q0 : best_prev;
    float best = Q0;
    // Colouring in batches of 16 passes until every vertex has a colour.
    ex.run(17, N, ga);
    std::int64_t C = 0;
    for (;;) {
      for (std::int64_t c = C; c < C + 16; ++c) ex.run(18, N, launch(ga, {.a0 = N, .a1 = c, .a3 = g}));
      C += 16;
      ex.run(19, 1, launch(ga, {.a1 = 1}));
      ex.run(20, N, ga);
      if (ex.get_i(20, 1) == 0) break;
    }
    ex.run(21, N, launch(ga, {.a0 = N}));
    const std::int64_t sorted = sort_keys(ex, ga, N);
    ex.run(22, C + 1, launch(ga, {.a0 = N, .a4 = sorted}));
    ex.run(23, N, launch(ga, {.a4 = sorted}));
    const std::vector<std::int32_t> bounds = ex.get_is(19, C + 1);
    bool improved = false;
    for (int sweep = 0; sweep < 100; ++sweep) {
      ex.run(24, N, ga);
      ex.run(19, 1, launch(ga, {.a1 = 0}));
      for (std::int64_t c = 0; c < C; ++c) {
        const std::int64_t b = bounds[c], size = bounds[c + 1] - bounds[c];
        if (size <= 0) continue;
        ex.run(25, size, launch(ga, {.a0 = N, .a1 = b, .a3 = g, .a6 = s, .x = resolution}));
        ex.run(26, size, launch(ga, {.a0 = N, .a1 = b, .a6 = s}));
      }
      ex.run(40, 1, ga);
      const float Qn = quality(ex, ga, N, g, s, resolution);
      if (ex.get_f(26, 2) == 0.0f) break;
      if (Qn > best) {
        improved = true;
        const bool more = flush(flush(Qn) - flush(best)) > tol;
        best = Qn;
        if (more) continue;
        break;
      }
      ex.run(29, N, ga);
      break;
    }
    if (level > 0 && !improved) break;
    // Renumber the communities densely, keeping their order; compose the input labels.
    ex.run(30, N + 1, ga);
    ex.run(31, N, ga);
    prefix(ex, ga, 17, N);
    const std::int64_t Cn = ex.get_i(17, N);
    ex.run(32, N, ga);
    ex.run(33, n, ga);
    levels = level + 1;
    best_prev = best;
    if (!(flush(flush(best) - flush(level_start)) > tol)) break;
    if (Cn > 0 && (std::int64_t{1} << 62) / std::max<std::int64_t>(Ecount, 1) < Cn * Cn + 1)
      return std::string("Louvain: the graph is too large for the aggregation keys");
    const std::int64_t g2 = (g == 0 || g == 8) ? 4 : 8;
    ex.run(34, Ecount, launch(ga, {.a0 = Ecount, .a1 = Cn, .a3 = g}));
    const std::int64_t keys = sort_keys(ex, ga, Ecount);
    ex.run(35, Ecount, launch(ga, {.a0 = Ecount, .a1 = Cn, .a4 = keys}));
    prefix(ex, ga, 18, Ecount);
    const std::int64_t E2 = ex.get_i(18, Ecount);
    ex.run(36, Ecount, launch(ga, {.a0 = Ecount, .a1 = Cn, .a3 = g, .a4 = keys, .a5 = g2}));
    ex.run(37, Cn + 1, launch(ga, {.a2 = E2, .a5 = g2}));
    g = g2, N = Cn, Ecount = E2;
  }
  if (!degrees(ex, ga, n, 0, s)) return kLvDegree;
  ex.run(38, n, ga);
  ex.run(27, n, ga);
  ex.run(39, n, launch(ga, {.a6 = s}));
  const float Q = quality(ex, ga, n, 0, s, resolution);
  ex.down_i(16, labels, n);
  stats[0] = Q;
  stats[1] = static_cast<float>(levels);
  return std::nullopt;
}

}  // namespace deruzo::x_neighbors::graph_par

namespace deruzo::x_neighbors::graph_host {

// Louvain on a dense n × n adjacency (an entry not 0 is an edge, NaN included; used as
// given). labels: n int32, stats: [Q, levels]. Refuses "Louvain: the graph is too large
// for int32 indices" (n or the edge count at least 2^31), the degree refusal and the
// aggregation-key refusal, with the outputs unwritten.
void op_louvain(const float* adjacency, std::int32_t* labels, float* stats, std::int64_t n,
                std::int64_t max_levels, float resolution, float tol);
// The adjacency is read into the program's graph before labels and stats are stored, last.
inline constexpr bool op_louvain_reads_first = true;

// Louvain on a symmetric CSR adjacency (weights read when weighted != 0, else 1.0).
// Refuses, in order: the int32 size, "Louvain: the CSR row pointers must run
// non-decreasing from 0 to nnz", a column outside [0, n), columns not strictly ascending,
// an asymmetric matrix, no edges; then as the dense form.
void op_louvain_csr(const std::int32_t* row_ptr, const std::int32_t* cols, const float* weights,
                    std::int32_t* labels, float* stats, std::int64_t n, std::int64_t nnz, std::int64_t weighted,
                    std::int64_t max_levels, float resolution, float tol);
// The lists are checked and uploaded to the program before labels and stats are stored,
// last.
inline constexpr bool op_louvain_csr_reads_first = true;

}  // namespace deruzo::x_neighbors::graph_host
