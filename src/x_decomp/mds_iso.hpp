#pragma once
// Disparities of non-metric scaling: the order of the non-zero dissimilarities above the
// diagonal (once per run) and their monotone least-squares fit to the current distances
// (every iteration), by pool-adjacent-violators in chunks of 256 tie groups merged pairwise,
// which fixes every float32 addition. Serial on the calling thread.
#include <cstdint>
#include <utility>
#include <vector>

namespace deruzo::x_decomp::mds_iso {

// Sorted pair lists of D (n × n): vals (float32), pos (int32, r·n + c), grp (int32, the
// 1-based tie group), each m long, starts (int32, g + 1: first sorted index of each group,
// then m), for the m non-zero D[r][c], r < c, ascending (stable, ties in row-major order).
// Refuses n < 1 or n·n > 2^31 - 1 ("x_decomp: mds setup size out of range") and a NaN
// ("x_decomp: a NaN has no order (refused)") before writing. Returns (m, g).
std::pair<std::int64_t, std::int64_t> mds_setup_host(const float* D, float* vals, std::int32_t* pos,
                                                     std::int32_t* grp, std::int32_t* starts, std::int64_t n);
// D is scanned into owned lists before the first list is stored.
inline constexpr bool mds_setup_host_reads_first = true;

// The eleven lists of a disparity fit, in slot order (sizes m, m, m, g + 1, then g each).
struct DispLists {
  const float* vals;
  const std::int32_t* pos;
  const std::int32_t* grp;
  const std::int32_t* starts;
  float* sums;
  std::int32_t* wts;
  std::int32_t* next;
  std::int32_t* prev;
  std::int32_t* tails;
  std::int32_t* alive;
  float* fitted;
};

// The checked indices (pos, grp, starts) as copied while they were checked.
struct HeldLists {
  std::vector<std::int32_t> pos, grp, starts;
};

// disp (n × n) = 0 except at the sorted pairs: their dissimilarities when first, else the
// fitted group means of dist (n × n) at pos. Lists as mds_setup_host made them; a pos,
// grp or starts entry outside what n, m and g allow is refused ("x_decomp: mds disp sizes
// out of range") before anything is written. hold: the indices are used from copies taken
// as they are checked (for a disp or a work list that shares memory with them); the same
// bits when nothing is laid over them. The work lists are the caller's to keep apart.
void mds_disp_host(const float* dist, float* disp, const DispLists& l, std::int64_t n, std::int64_t m,
                   std::int64_t g, bool first, bool hold = false);

}  // namespace deruzo::x_decomp::mds_iso
