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

// OP62 over items [lo, hi): the same bits as op_gemm_epi_tail item by item, eight elements at
// a time where the mode and activation allow (logistic and tanh outputs go item by item).
void op_gemm_epi_tail_range(std::int64_t lo, std::int64_t hi, const ops::Args& a);

// OP26, row i: G (p2) = flush(y − t) over the i1 outputs of Y (p0) and T (p1); R (p3)[i] the row
// loss of kind i0 (0 squared error, 1 binary, else categorical cross-entropy), probabilities
// clipped to [2^-23, 1 − 2^-23] and terms with a zero weight skipped.
inline void op_mlp_rowloss(std::int64_t i, const ops::Args& a) {
  using ops::fp;
  const float* Y = fp(a.p0);
  const float* T = fp(a.p1);
  float* G = fp(a.p2);
  const std::int64_t O = a.i1;
  constexpr float lo = 1.1920929e-7f, hi = 0.99999988f;
  float acc = 0.0f;
  for (std::int64_t j = 0; j < O; ++j) {
    const std::int64_t idx = i * O + j;
    const float t = flush(T[idx]), y = flush(Y[idx]);
    G[idx] = flush(y - t);
    if (a.i0 == 0) {
      const float d = flush(t - y);
      acc = flush(std::fma(d, d, acc));
      continue;
    }
    const float q = y < lo ? lo : (y > hi ? hi : y);
    if (t != 0.0f || t != t) acc = flush(std::fma(t, flush(checks::numerics::portable_logf(q)), acc));
    if (a.i0 == 1) {
      const float u = flush(1.0f - t);
      if (u != 0.0f || u != u) {
        acc = flush(std::fma(u, flush(checks::numerics::portable_logf(flush(1.0f - q))), acc));
      }
    }
  }
  fp(a.p3)[i] = a.i0 == 0 ? flush(acc) : flush(-acc);
}

// OP28: BL (p2)[i0] = the data loss of the bs = i1 rows (block sums p3, i5 of them, or the row
// losses p0 when i5 <= 0) plus f0 · Σ Q (p1, i3 layers) / bs.
inline void op_mlp_bloss(const ops::Args& a) {
  using ops::fp;
  const float c = flush(static_cast<float>(a.i1));
  float e = 0.0f;
  if (a.i5 >= 1) {
    for (std::int64_t k = 0; k < a.i5; ++k) e = flush(e + flush(fp(a.p3)[k]));
  } else {
    for (std::int64_t k = 0; k < a.i1; ++k) e = flush(e + flush(fp(a.p0)[k]));
  }
  e = flush(e);
  float data = 0.0f;
  if (a.i4 == 0) {
    const float g = flush(static_cast<float>(a.i1 * a.i2));
    data = flush(e / g) * 0.5f;
  } else {
    data = e / c;
  }
  float s = 0.0f;
  for (std::int64_t l = 0; l < a.i3; ++l) s = flush(s + flush(fp(a.p1)[l]));
  float r = flush(a.f0 * s);
  r = r / c;
  fp(a.p2)[a.i0] = flush(flush(data) + flush(r));
}

// OP94: E (p1)[i3] = the row-weighted mean of the i0 batch losses (p0) of batches of i1 rows
// over N = i2 rows.
inline void op_mlp_epoch_loss(const ops::Args& a) {
  using ops::fp;
  float acc = 0.0f;
  for (std::int64_t k = 0; k < a.i0; ++k) {
    const std::int64_t end = (k + 1) * a.i1 < a.i2 ? (k + 1) * a.i1 : a.i2;
    const float w = static_cast<float>(end - k * a.i1);
    acc = flush(std::fma(flush(fp(a.p0)[k]), w, acc));
  }
  fp(a.p1)[a.i3] = flush(flush(acc) / flush(static_cast<float>(a.i2)));
}

// Matrix m of the OP90/OP91 record: offset i4 + 2m, weight count i5 + 2m.
inline std::int64_t l2_off(const ops::Args& a, std::int64_t m) {
  const std::int64_t v[4] = {a.i4, a.i6, a.i8, a.i10};
  return v[m];
}
inline std::int64_t l2_count(const ops::Args& a, std::int64_t m) {
  const std::int64_t v[4] = {a.i5, a.i7, a.i9, a.i11};
  return v[m];
}

// OP90, block j over the i2 (<= 4) matrices of p0: partials (p1)[j] = its flushed FMA sum of
// squares, blocks of i1 weights numbered matrix by matrix.
inline void op_mlp_l2part(std::int64_t j, const ops::Args& a) {
  using ops::fp;
  std::int64_t rest = j;
  for (std::int64_t m = 0; m < a.i2 && m < 4; ++m) {
    const std::int64_t K = l2_count(a, m), nb = (K + a.i1 - 1) / a.i1;
    if (rest < nb) {
      const float* x = fp(a.p0) + l2_off(a, m);
      const std::int64_t lo = rest * a.i1, hi = lo + a.i1 < K ? lo + a.i1 : K;
      float acc = 0.0f;
      for (std::int64_t k = lo; k < hi; ++k) {
        const float v = flush(x[k]);
        acc = flush(std::fma(v, v, acc));
      }
      fp(a.p1)[j] = acc;
      return;
    }
    rest -= nb;
  }
}

// OP90 over blocks [lo, hi): blocks of the full length side by side in the lanes of one
// vector (each lane its block's chain in order, so the same bits), the rest item by item.
void op_mlp_l2part_range(std::int64_t lo, std::int64_t hi, const ops::Args& a);

// OP91. i2 >= 1: layer_sums (p1)[j] = the fold of matrix j's blocks in partials (p0); i2 <= 0:
// p1[i0] = the fold of the i1 values at p0.
inline void op_mlp_l2fold(std::int64_t j, const ops::Args& a) {
  using ops::fp;
  std::int64_t first = 0, count = a.i1;
  std::int64_t slot = a.i0;
  if (a.i2 >= 1) {
    for (std::int64_t m = 0; m < j; ++m) first += (l2_count(a, m) + a.i1 - 1) / a.i1;
    count = (l2_count(a, j) + a.i1 - 1) / a.i1;
    slot = j;
  }
  float acc = 0.0f;
  for (std::int64_t k = 0; k < count; ++k) acc = flush(acc + flush(fp(a.p0)[first + k]));
  fp(a.p1)[slot] = flush(acc);
}

}  // namespace deruzo::sequence::mlp

namespace deruzo::sequence::catalogue {

template <> struct Kernel<62> {
  static void item(std::int64_t i, const Args& a) { mlp::op_gemm_epi_tail(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { mlp::op_gemm_epi_tail_range(lo, hi, a); }
};
template <> struct Kernel<26> {
  static void item(std::int64_t i, const Args& a) { mlp::op_mlp_rowloss(i, a); }
};
template <> struct Kernel<28> {
  static void item(std::int64_t, const Args& a) { mlp::op_mlp_bloss(a); }
};
template <> struct Kernel<90> {
  static void item(std::int64_t i, const Args& a) { mlp::op_mlp_l2part(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { mlp::op_mlp_l2part_range(lo, hi, a); }
};
template <> struct Kernel<91> {
  static void item(std::int64_t i, const Args& a) { mlp::op_mlp_l2fold(i, a); }
};
template <> struct Kernel<94> {
  static void item(std::int64_t, const Args& a) { mlp::op_mlp_epoch_loss(a); }
};

}  // namespace deruzo::sequence::catalogue
