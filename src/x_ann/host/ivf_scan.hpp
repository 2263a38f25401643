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

// The 16-lane forms (ivf_scan_wide.cpp), for hosts where core::wide_kernels() holds.
void wide_pq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t pq_dim,
                         const float* lut, std::int64_t n_codes, float* out);
void wide_sq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t dim,
                         const float* qr, const float* vp, const float* dp, float* out);
void wide_rabitq_score_batch(const std::int32_t* rows, int nb, const std::int32_t* codes, std::int64_t words,
                             std::int64_t d_pad, const float* qr, float* out);

}  // namespace deruzo::x_ann::host
