#pragma once
// Elastic-net coordinate descent on a Gram matrix, with the duality gap as stopping test.
#include <cstdint>

namespace deruzo::x_linear {

struct CdResult {
  std::int64_t sweeps;
  float gap;
};

// buf holds, at the given offsets, the d x d Gram matrix G, q = X^T y, Gw = G w (kept
// current) and the coefficients w (the warm start on entry). Cyclic sweeps until the gap
// is within yy * tol or max_iter sweeps ran.
CdResult enet_gram_cd(float* buf, std::int64_t gram_offset, std::int64_t xty_offset, std::int64_t gw_offset,
                      std::int64_t w_offset, std::int64_t d, float yy, float l1_penalty, float l2_penalty,
                      std::int64_t max_iter, float tol, bool positive);

// The duality gap of the elastic-net problem at w.
float _gap(const float* buf, std::int64_t xty_offset, std::int64_t gw_offset, std::int64_t w_offset, std::int64_t d,
           float yy, float l1_penalty, float l2_penalty, bool positive);

}  // namespace deruzo::x_linear
