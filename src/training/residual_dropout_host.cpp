/*
 * Applies dropout with a residual, and its gradient, one element at a time. Both directions pass
 * the coordinates through admit for the scale and ask kept for each decision, so equal coordinates
 * drop the same elements in both. Results gather in a local vector and reach the caller only after
 * the last check.
 */
#include "training/residual_dropout_host.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "mamba/host/gen/philox_neural.hpp"
#include "training/residual_dropout_contract.hpp"

namespace deruzo::training::residual_dropout_host {

namespace pn = mamba::host::gen::philox_neural;

namespace {

float admit(const Coordinates& c) {
  return residual_dropout_contract::residual_dropout_admit(c.n, c.offset, c.p, c.seed_lo, c.seed_hi, c.stream);
}

bool kept(const Coordinates& c, std::int64_t i, float p_flushed) {
  // The position depends on offset + i alone, so a range split in two calls with matching offsets
  // draws the same values as one call. admit has ruled out overflow of the sum.
  const std::uint64_t m = static_cast<std::uint64_t>(c.offset) + static_cast<std::uint64_t>(i);
  const float u = pn::word_uniform(pn::position_word(m, static_cast<std::uint32_t>(c.seed_lo),
                                                     static_cast<std::uint32_t>(c.seed_hi),
                                                     static_cast<std::uint32_t>(c.stream)));
  return u >= p_flushed;
}

}  // namespace

void forward(float* out, const float* x, const float* residual, const Coordinates& c) {
  const float scale = admit(c);
  for (std::int64_t i = 0; i < c.n; ++i) {
    if (nonfinite(x[i])) throw Refusal("residual_dropout refuses nonfinite input");
    if (nonfinite(residual[i])) throw Refusal("residual_dropout refuses nonfinite residual");
  }
  const float p = flush(c.p);
  std::vector<float> y(static_cast<std::size_t>(c.n));
  for (std::int64_t i = 0; i < c.n; ++i) {
    // Scaling can overflow a finite input: with p 0.5 the scale is 2, and 2e38 becomes infinity,
    // which the check below refuses.
    const float k = kept(c, i, p) ? flush(scale * flush(x[i])) : 0.0f;
    const float v = flush(flush(residual[i]) + flush(k));
    if (nonfinite(v)) throw Refusal("residual_dropout produced a nonfinite output");
    y[static_cast<std::size_t>(i)] = v;
  }
  if (c.n > 0) std::memcpy(out, y.data(), y.size() * sizeof(float));
}

void backward(float* dx, float* dresidual, const float* g, const Coordinates& c) {
  const float scale = admit(c);
  for (std::int64_t i = 0; i < c.n; ++i)
    if (nonfinite(g[i])) throw Refusal("residual_dropout refuses nonfinite input");
  const float p = flush(c.p);
  std::vector<float> d(static_cast<std::size_t>(c.n));
  for (std::int64_t i = 0; i < c.n; ++i) {
    const float v = kept(c, i, p) ? flush(scale * flush(g[i])) : 0.0f;
    if (nonfinite(v)) throw Refusal("residual_dropout produced a nonfinite output");
    d[static_cast<std::size_t>(i)] = v;
  }
  // memcpy needs valid pointers even for zero bytes, and an empty vector may hold a null one.
  if (c.n > 0) {
    std::memcpy(dx, d.data(), d.size() * sizeof(float));
    // The residual path has slope one, so g is copied unflushed and its subnormals survive, unlike
    // in dx.
    std::memcpy(dresidual, g, d.size() * sizeof(float));
  }
}

}  // namespace deruzo::training::residual_dropout_host
