#pragma once
// Perceptron kernels (the OP62 GEMM epilogue) and the sample orders shared by the
// recurrent and perceptron trainers.
#include <cstdint>

#include "sequence/catalogue.hpp"
#include "sequence/ops.hpp"

namespace deruzo::sequence::mlp {

// The key of epoch e: output e + 1 of SplitMix64 started at `seed`.
std::uint64_t epoch_key(std::uint64_t seed, std::int64_t e);

// The OP93 record writing the keyed permutation of 0..N−1 into `order` (N float32): i0 N,
// i1 the half-width h (2^(2h) >= N, h >= 1), i2..i5 the key's 16-bit pieces, low first.
ops::Args mlp_perm_args(std::int64_t N, std::uint64_t key, float* order);

// OP62, item i. Mode i9 = 1: C (p2, i1 columns, row stride i8) += bias p3 per column, then
// activation i10 (1 logistic, 2 tanh, 3 rectifier, else none). Mode 2: C[i] = (C[i] + f0·p3[i])
// / f1. Mode 3: C[i] (upstream gradient) times the derivative of activation i10 at the output
// p3[i]. Any other mode writes nothing.
inline void op_gemm_epi_tail(std::int64_t i, const ops::Args& a) {
  using ops::fp;
  float* C = fp(a.p2);
  const float* q = fp(a.p3);
  if (a.i9 == 1) {
    const std::int64_t r = ops::qdiv(i, a.i1), c = i - r * a.i1;
    float& e = C[r * a.i8 + c];
    e = flush(flush(e) + flush(q[c]));
    if (a.i10 == 0) return;
    const float x = flush(e);
    float y = x;
    if (a.i10 == 1) {
      if (x == x) y = flush(1.0f / flush(1.0f + checks::numerics::portable_expf(-x)));
    } else if (a.i10 == 2) {
      y = checks::numerics::portable_tanhf(x);
    } else if (a.i10 == 3) {
      y = x > 0.0f ? x : 0.0f;
    }
    e = flush(y);
  } else if (a.i9 == 2) {
    C[i] = flush(flush(std::fma(a.f0, flush(q[i]), flush(C[i]))) / flush(a.f1));
  } else if (a.i9 == 3) {
    const float av = flush(q[i]), g = flush(C[i]);
    const float dt = flush(g * flush(1.0f - flush(av * av)));
    const float ds = flush(flush(1.0f - av) * flush(g * av));
    float r = g;
    if (a.i10 == 1) r = ds;
    if (a.i10 == 2) r = dt;
    if (a.i10 == 3) r = av == 0.0f ? 0.0f : g;
    C[i] = flush(r);
  }
}

}  // namespace deruzo::sequence::mlp

namespace deruzo::sequence::catalogue {

template <> struct Kernel<62> {
  static void item(std::int64_t i, const Args& a) { mlp::op_gemm_epi_tail(i, a); }
};

}  // namespace deruzo::sequence::catalogue
