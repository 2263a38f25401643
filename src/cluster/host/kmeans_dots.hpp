#pragma once
// Internal to the k-means units: the panel dot chains in eight lanes (kmeans_dots.cpp) and,
// with the candidates, in sixteen (kmeans_dots_wide.cpp, for hosts where
// core::wide_kernels() holds). Not a public interface.
#include <cstdint>

namespace deruzo::cluster::host {

// dots[r·kp + c] = the fma chain over the d features of flushed row r (row r at xf + r·d,
// r < rows <= 4) against panel column c (ct: d × kp, kp a multiple of 8), from +0 in feature
// order, flushed after every step when flush_steps. Both widths give the same bits.
void narrow_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                       float* dots);
void wide_panel_dots(const float* xf, int rows, std::int64_t d, const float* ct, std::int64_t kp, bool flush_steps,
                     float* dots);

// candidates_from_dots over all kp columns of one row (dots: its kp chains; norm: the
// panel's kp stored norms; xn: the row's stored norm; tiny_square: its threshold) into
// cand[0..kp).
void wide_candidates(const float* dots, float xn, const float* norm, std::int64_t kp, float tiny_square, float* cand);

// The panel as the row-vector kernels read it: ct (d × kp, flushed), the kp stored norms
// (the first k columns take part), the candidate threshold, the start of the serial choice
// (cap, none), and whether the panel's chains and norms allow the unflushed forms.
struct WidePanel {
  const float* ct;
  const float* norm;
  std::int64_t k;
  std::int64_t kp;
  float tiny_square;
  float cap;
  std::uint32_t none;
  bool safe;            // chain_safe over ct
  bool norms_signless;  // no stored norm has its sign bit set
};

// Rows in blocks of kWideBlockRows, flushed and transposed: block b holds d × 64 floats,
// element [t·64 + r] = flush(x[(64b + r)·d + t]) (+0 past row n up to the next multiple of
// 16; the lanes beyond are never written nor read).
inline constexpr std::int64_t kWideBlockRows = 64;

// Blocks [b0, b1) of x (n × d) into blocks (as above), safe[b] = chain_safe over block b;
// with `exact`, exact[b] = 1 when no value of block b is subnormal, so that its packed values
// are the bits of x; with `norms`, norms[i] = core::host_row_norm(x, i, d) for the blocks' rows.
void wide_pack_rows(const float* x, std::int64_t n, std::int64_t d, std::int64_t b0, std::int64_t b1, float* blocks,
                    std::uint8_t* safe, std::uint8_t* exact = nullptr, float* norms = nullptr);

// The fixed-point terms of host_accumulate folded into one task's buffer beside the
// assignment: f holds k·d feature sums then k weight sums (wrapping int32). A row whose
// label is not below k adds nothing; the first such row of the task lands in first_bad
// (left as it was when there is none). Packed blocks flagged in `exact` are read from the
// packed copy, every other row from x.
struct WideSums {
  const float* x;
  const std::uint8_t* exact;
  const float* weights;
  float s_f;
  float s_w;
  std::int32_t* f;
  std::int64_t first_bad;
};

// Rows [r0, r1) of x (row-major, d features; x_norm their stored norms) against the panel: for
// every row the label and best of candidates_from_dots and nearest() over the first k chains
// (the search starting from cap, none when no candidate reaches it), into labels[i] and
// best[i], without the dots ever leaving registers. Sixteen rows share a vector, so the choice runs across
// rows while each row still walks its centroids in order. With `blocks` (from
// wide_pack_rows, r0 a multiple of 64) the rows are read from there; otherwise each block
// is packed into xt (kWideBlockRows · d floats) on the way.
// With `sums`, every block's rows are also added to the sums once labelled.
void wide_nearest_rows(const float* x, const float* blocks, const std::uint8_t* block_safe, std::int64_t d,
                       std::int64_t r0, std::int64_t r1, const float* x_norm, const WidePanel& p,
                       float* xt, std::uint32_t* labels, float* best, WideSums* sums = nullptr);

}  // namespace deruzo::cluster::host
