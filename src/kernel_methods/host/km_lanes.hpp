#pragma once
// Internal to the kernel methods: the element-wise finishes of the rbf kernel and of the
// random Fourier feature map over rows, in 16 lanes on AVX-512 hosts, else 8, with a scalar
// tail; every lane computes its element's scalar rule, so the forms give the same bits.
#include <cstdint>

namespace deruzo::kernel_methods::host::lanes {

// The rbf entries of one row in place, j < count: g[j] becomes portable_expf(t) with
// s = flush(flush(na) + flush(nb[j])), t2 = flush(2·flush(g[j])), d2 = flush(s − t2) and
// t = flush(d2·ng).
void rbf_row(float* g, const float* nb, float na, float ng, std::int64_t count);
void rbf_row_wide(float* g, const float* nb, float na, float ng, std::int64_t count);

// The random Fourier features of one row in place, j < count: with v = flush(flush(p[j]) +
// flush(offset[j])), NaN (0x7FC00000) where v is not finite, else flush(scale·cos|v|) by
// the steps of _cephes_sincosf_core (its cosine and octant signs, scale applied once).
void feature_row(float* p, const float* offset, float scale, std::int64_t count);
void feature_row_wide(float* p, const float* offset, float scale, std::int64_t count);

// The scalar rules, for the tails.
float rbf_entry(float g, float nb, float na, float ng);
float feature_entry(float p, float offset, float scale);

}  // namespace deruzo::kernel_methods::host::lanes
