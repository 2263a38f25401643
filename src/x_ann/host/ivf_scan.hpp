#pragma once
// Batch scoring of the quantised IVF searches: up to 16 rows of one list at a time, each
// row's sum kept in its own lane and accumulated in a fixed order, so the 8-lane and the
// 16-lane forms (chosen once per process, core::wide_kernels) give the same bits.
#include <cstdint>

namespace deruzo::x_ann::host {

// Rows scored per batch.
inline constexpr int kScanBatch = 16;

// out[i] for rows[i], i < nb (1..16):
// IVF-PQ: flush(acc + lut[s·n_codes + codes[r·pq_dim + s]]) over s = 0 .. pq_dim - 1 from +0;
// the codes are checked to lie in [0, n_codes).
void pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                    const float* lut, std::int64_t n_codes, float* out);
// IVF-SQ: t = flush(qr[j] - dec), acc = flush(fma(t, t, acc)) over j, where code c =
// codes[r·dim + j] decodes as flush(fma(c, dp[j], vp[j])) (the value a decode table of the
// codes 0..255 would hold, computed in place: the same bits without the lookup).
void sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                    const float* qr, const float* vp, const float* dp, float* out);
// IVF-RaBitQ: acc = flush(acc ± qr[i]) over i = 0 .. d_pad - 1, + where bit i of the row's
// words (codes[r·words ..]) is set.
void rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                        std::int64_t d_pad, const float* qr, float* out);

// IVF-PQ lookup tables of one (query, list), every code of sub-spaces s0 .. s1 - 1 at once:
// tab[s·stride + c] = acc over j = 0 .. len - 1 of t = flush(qr[s·len + j] - bt[(s·len + j)·stride
// + c]), acc = flush(fma(t, t, acc)) from +0 (+0 when len is 0). bt holds the flushed codebooks
// component-major per sub-space; stride is the code count rounded up to a multiple of 16.
// plain: every qr and bt value passes core::host_tile_flush_free, so no flush can fire and
// the steps run without them (the same bits).
void pq_tables(const float* qr, const float* bt, std::int64_t s0, std::int64_t s1, std::int64_t len,
               std::int64_t stride, float* tab, bool plain = false);

// A pq_tables table of pq_dim sub-spaces (from qr and bt, len components each) whose
// sub-spaces 0 .. ready - 1 are written; the packed scan writes the rest in groups as its
// blocks first reach them, since most blocks pass the k-th within the first few.
struct PqTable {
  const float* qr;
  const float* bt;
  std::int64_t pq_dim, len, stride;
  float* tab;
  std::int64_t ready;
  bool plain = false;  // as pq_tables takes it
  // An order of the pq_dim sub-spaces for the looks at the k-th, or null (sub-space order);
  // with one, `ready` counts the sub-spaces written in that order.
  const std::int32_t* order = nullptr;
};

// Above this many sub-spaces the packed scan takes its looks in an order of their own; at or
// below it, the scan in sub-space order sums every sub-space before it would look.
inline constexpr std::int64_t kPqOrderFrom = 16;

// An order for the looks of one table (pq_dim sub-spaces of len components from the residual
// qr; book_mass[s]: the mean squared codeword of sub-space s), into order (keys: pq_dim of
// room): heaviest first by the sub-space's squared residual plus book_mass, which estimates
// its mean table entry, so that the partial sums of the looks grow fastest. Only the set of
// the first kPqOrderHead and of the next kPqOrderStep is sorted out; the rest fall as they
// do. Any order gives the scan's results; this one its speed.
inline constexpr std::int64_t kPqOrderHead = 12, kPqOrderStep = 4;
void pq_look_order(const float* qr, const float* book_mass, std::int64_t pq_dim, std::int64_t len,
                   std::uint64_t* keys, std::int32_t* order);

// One list of an IVF-PQ index packed in blocks of 16 positions (uint8 code s of lane i at
// block·16·pq_dim + s·16 + i; admit: one 16-bit lane mask per block), size positions: each
// admitted position's sum flush(acc + table.tab[s·stride + code]) over s from +0 is counted and
// offered to the sorted top-k row (od, oi) with host_topk_insert, in list order. A value that
// cannot enter a full row (above its k-th distance, or NaN) is counted and not offered: the
// row comes out as if every value were offered. The table entries are ±0, positive normal,
// +inf or NaN (flushed squared distances, as pq_tables writes them), so a block whose admitted
// partial sums all pass the k-th is left part way. The table's sub-spaces are written as far
// as the furthest block reaches (table.ready says how far). With table.order the looks take
// the sub-spaces in that order (kPqOrderHead, then kPqOrderStep at a time) against the k-th
// grown by the largest factor the two orders' roundings can part the sums by, and a block
// that no look leaves is summed again in sub-space order for its offers: the same results.
// Scalar loads, but for the first sub-spaces of every block, which the 16-lane form takes
// from table rows held in registers (wide_pq_heads): the same adds in the same order either
// way.
void pq_scan_packed(const std::uint8_t* blocks, const std::uint16_t* admit, std::int64_t size, PqTable& table,
                    const std::int32_t* slot_ids, float* od, std::int32_t* oi, std::int64_t k, std::int64_t& count);

// The 16-lane forms (ivf_scan_wide.cpp), for hosts where core::wide_kernels() holds.
void wide_pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                         const float* lut, std::int64_t n_codes, float* out);
void wide_pq_tables(const float* qr, const float* bt, std::int64_t s0, std::int64_t s1, std::int64_t len,
                    std::int64_t stride, float* tab, bool plain);
void wide_sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                         const float* qr, const float* vp, const float* dp, float* out);
// The sums of the first head sub-spaces of n_blocks packed blocks (as pq_scan_packed reads
// them): sub-spaces subs[0 .. head), or 0 .. head - 1 for null subs. Lane i of block b at
// part[b·16 + i], each lane's adds from +0 in that order (the scalar chains' bits), the table
// rows held in registers; false (nothing written) for a stride it has no form for.
bool wide_pq_heads(const std::uint8_t* blocks, std::int64_t pq_dim, std::int64_t n_blocks, const float* tab,
                   std::int64_t stride, std::int64_t head, float* part, const std::int32_t* subs);
void wide_rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                             std::int64_t d_pad, const float* qr, float* out);

}  // namespace deruzo::x_ann::host
