#pragma once
// Inverted dropout plus a residual on caller memory, and its gradients. The keep decision
// of element i is the neural generator's uniform draw at position offset + i compared with
// flush(p), so the backward call regenerates the forward mask and no mask is stored.
#include <cstdint>

namespace deruzo::training::residual_dropout_host {

struct Coordinates {
  std::int64_t n = 0, offset = 0;
  float p = 0.0f;
  std::int64_t seed_lo = 0, seed_hi = 0, stream = 0;
};

// x, residual, out: n float32 each (x and residual may coincide; out disjoint from both).
// Admits the coordinates again, then refuses "residual_dropout refuses nonfinite input" /
// "residual_dropout refuses nonfinite residual" at the first bad index (input tested first),
// and "residual_dropout produced a nonfinite output" after computing; out is written only
// when every check has passed. y = flush(flush(residual) + flush(kept)), kept =
// flush(scale · flush(x)) or +0.
void forward(float* out, const float* x, const float* residual, const Coordinates& c);

// g, dx, dresidual: n float32 each (outputs disjoint from g and each other). Refuses
// "residual_dropout refuses nonfinite input" at the first bad g, "residual_dropout produced
// a nonfinite output" when a dx overflows; both outputs are written only on success.
// dx = flush(scale · flush(g)) where kept, else +0; dresidual = g bit for bit.
void backward(float* dx, float* dresidual, const float* g, const Coordinates& c);

}  // namespace deruzo::training::residual_dropout_host
