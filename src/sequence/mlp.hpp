#pragma once
// Perceptron kernels (the OP62 GEMM epilogue) and the sample orders shared by the
// recurrent and perceptron trainers.
#include <cstddef>
#include <cstdint>

#include "sequence/kernel.hpp"
#include "sequence/ops.hpp"

namespace deruzo::sequence::mlp {

// The key of epoch e: output e + 1 of SplitMix64 started at `seed`.
std::uint64_t epoch_key(std::uint64_t seed, std::int64_t e);

// The OP93 record (ops::KeyedSlots) writing the keyed permutation of 0..N−1 into `order`
// (N float32): the half-width h (2^(2h) >= N, h >= 1), the key's 16-bit pieces low first.
ops::Args mlp_perm_args(std::int64_t N, std::uint64_t key, float* order);

// The slots of the OP62 epilogue: the product record's (ops::GemmSlots) C, its columns and
// row stride, with the epilogue's own operand q, mode and activation after them.
struct EpiTailSlots {
  struct {
    const float* a;
    const float* b;
    float* c;
    const float* q;
  } p;
  struct {
    std::int64_t m;
    std::int64_t n;
    std::int64_t k;
    std::int64_t a_row;
    std::int64_t a_depth;
    std::int64_t b_depth;
    std::int64_t b_col;
    std::int64_t accumulate;
    std::int64_t c_ld;
    std::int64_t mode;
    std::int64_t activation;  // 1 logistic, 2 tanh, 3 rectifier, else none
  } i;
  struct {
    float scale;
    float divisor;
  } f;
};
// One record read both ways: C, its columns and its row stride sit where the product has them.
static_assert(offsetof(decltype(EpiTailSlots::p), c) == offsetof(decltype(ops::GemmSlots::p), c) &&
              offsetof(decltype(EpiTailSlots::i), n) == offsetof(decltype(ops::GemmSlots::i), n) &&
              offsetof(decltype(EpiTailSlots::i), c_ld) == offsetof(decltype(ops::GemmSlots::i), c_ld));

// OP62, item i. Mode 1: C (n columns, row stride c_ld) += bias q per column, then the
// activation. Mode 2: C[i] = (C[i] + scale·q[i]) / divisor. Mode 3: C[i] (upstream gradient)
// times the derivative of the activation at the output q[i]. Any other mode writes nothing.
inline void op_gemm_epi_tail(std::int64_t i, const ops::Args& a) {
  const auto s = ops::slots_of<EpiTailSlots>(a);
  float* C = s.p.c;
  const float* q = s.p.q;
  if (s.i.mode == 1) {
    const std::int64_t r = ops::qdiv(i, s.i.n), c = i - r * s.i.n;
    float& e = C[r * s.i.c_ld + c];
    e = flush(flush(e) + flush(q[c]));
    if (s.i.activation == 0) return;
    const float x = flush(e);
    float y = x;
    if (s.i.activation == 1) {
      if (x == x) y = flush(1.0f / flush(1.0f + checks::numerics::portable_expf(-x)));
    } else if (s.i.activation == 2) {
      y = checks::numerics::portable_tanhf(x);
    } else if (s.i.activation == 3) {
      y = x > 0.0f ? x : 0.0f;
    }
    e = flush(y);
  } else if (s.i.mode == 2) {
    C[i] = flush(flush(std::fma(s.f.scale, flush(q[i]), flush(C[i]))) / flush(s.f.divisor));
  } else if (s.i.mode == 3) {
    const float av = flush(q[i]), g = flush(C[i]);
    const float dt = flush(g * flush(1.0f - flush(av * av)));
    const float ds = flush(flush(1.0f - av) * flush(g * av));
    float r = g;
    if (s.i.activation == 1) r = ds;
    if (s.i.activation == 2) r = dt;
    if (s.i.activation == 3) r = av == 0.0f ? 0.0f : g;
    C[i] = flush(r);
  }
}

// OP62 over items [lo, hi): the same bits as op_gemm_epi_tail item by item, eight elements at
// a time where the mode and activation allow (logistic and tanh outputs go item by item).
void op_gemm_epi_tail_range(std::int64_t lo, std::int64_t hi, const ops::Args& a);

// The slots of OP26.
struct RowLossSlots {
  struct {
    const float* y;
    const float* t;
    float* grad;
    float* loss;
  } p;
  struct {
    std::int64_t kind;  // 0 squared error, 1 binary, else categorical cross-entropy
    std::int64_t outputs;
  } i;
};

// OP26, row i: grad = flush(y − t) over the outputs of y and t; loss[i] the row loss of the
// kind, probabilities clipped to [2^-23, 1 − 2^-23] and terms with a zero weight skipped.
inline void op_mlp_rowloss(std::int64_t i, const ops::Args& a) {
  const auto s = ops::slots_of<RowLossSlots>(a);
  const float* Y = s.p.y;
  const float* T = s.p.t;
  float* G = s.p.grad;
  const std::int64_t O = s.i.outputs;
  constexpr float lo = 1.1920929e-7f, hi = 0.99999988f;
  float acc = 0.0f;
  for (std::int64_t j = 0; j < O; ++j) {
    const std::int64_t idx = i * O + j;
    const float t = flush(T[idx]), y = flush(Y[idx]);
    G[idx] = flush(y - t);
    if (s.i.kind == 0) {
      const float d = flush(t - y);
      acc = flush(std::fma(d, d, acc));
      continue;
    }
    const float q = y < lo ? lo : (y > hi ? hi : y);
    if (t != 0.0f || t != t) acc = flush(std::fma(t, flush(checks::numerics::portable_logf(q)), acc));
    if (s.i.kind == 1) {
      const float u = flush(1.0f - t);
      if (u != 0.0f || u != u) {
        acc = flush(std::fma(u, flush(checks::numerics::portable_logf(flush(1.0f - q))), acc));
      }
    }
  }
  s.p.loss[i] = s.i.kind == 0 ? flush(acc) : flush(-acc);
}

// The slots of OP28.
struct BatchLossSlots {
  struct {
    const float* row_loss;
    const float* layer_sums;
    float* out;
    const float* block_sums;
  } p;
  struct {
    std::int64_t at;
    std::int64_t rows;
    std::int64_t outputs;
    std::int64_t layers;
    std::int64_t kind;  // 0: squared error, halved and divided by rows · outputs
    std::int64_t blocks;
  } i;
  struct {
    float alpha;
  } f;
};

// OP28: out[at] = the data loss of the batch's rows (the block sums, or the row losses when
// blocks <= 0) plus alpha · Σ layer_sums / rows.
inline void op_mlp_bloss(const ops::Args& a) {
  const auto b = ops::slots_of<BatchLossSlots>(a);
  const float c = flush(static_cast<float>(b.i.rows));
  float e = 0.0f;
  if (b.i.blocks >= 1) {
    for (std::int64_t k = 0; k < b.i.blocks; ++k) e = flush(e + flush(b.p.block_sums[k]));
  } else {
    for (std::int64_t k = 0; k < b.i.rows; ++k) e = flush(e + flush(b.p.row_loss[k]));
  }
  e = flush(e);
  float data = 0.0f;
  if (b.i.kind == 0) {
    const float g = flush(static_cast<float>(b.i.rows * b.i.outputs));
    data = flush(e / g) * 0.5f;
  } else {
    data = e / c;
  }
  float s = 0.0f;
  for (std::int64_t l = 0; l < b.i.layers; ++l) s = flush(s + flush(b.p.layer_sums[l]));
  float r = flush(b.f.alpha * s);
  r = r / c;
  b.p.out[b.i.at] = flush(flush(data) + flush(r));
}

// The slots of OP94.
struct EpochLossSlots {
  struct {
    const float* batch_loss;
    float* out;
  } p;
  struct {
    std::int64_t batches;
    std::int64_t batch;
    std::int64_t rows;
    std::int64_t at;
  } i;
};

// OP94: out[at] = the row-weighted mean of the batch losses of batches of `batch` rows over
// `rows` rows.
inline void op_mlp_epoch_loss(const ops::Args& a) {
  const auto s = ops::slots_of<EpochLossSlots>(a);
  float acc = 0.0f;
  for (std::int64_t k = 0; k < s.i.batches; ++k) {
    const std::int64_t end = (k + 1) * s.i.batch < s.i.rows ? (k + 1) * s.i.batch : s.i.rows;
    const float w = static_cast<float>(end - k * s.i.batch);
    acc = flush(std::fma(flush(s.p.batch_loss[k]), w, acc));
  }
  s.p.out[s.i.at] = flush(flush(acc) / flush(static_cast<float>(s.i.rows)));
}

// The slots of OP90 and OP91: up to four weight matrices in x, matrix m at offset off_m with
// count_m weights.
struct L2Slots {
  struct {
    const float* x;
    float* out;
  } p;
  struct {
    std::int64_t at;     // OP91 with matrices <= 0: the slot written
    std::int64_t block;  // OP90: weights per block; OP91: values folded per matrix
    std::int64_t matrices;
    std::int64_t unused;
    std::int64_t off0, count0, off1, count1, off2, count2, off3, count3;
  } i;
};

// Matrix m of the OP90/OP91 record: its offset and its weight count.
inline std::int64_t l2_off(const L2Slots& s, std::int64_t m) {
  const std::int64_t v[4] = {s.i.off0, s.i.off1, s.i.off2, s.i.off3};
  return v[m];
}
inline std::int64_t l2_count(const L2Slots& s, std::int64_t m) {
  const std::int64_t v[4] = {s.i.count0, s.i.count1, s.i.count2, s.i.count3};
  return v[m];
}

// OP90, block j over the (<= 4) matrices of x: partials out[j] = its flushed FMA sum of
// squares, blocks of `block` weights numbered matrix by matrix.
inline void op_mlp_l2part(std::int64_t j, const ops::Args& a) {
  const auto s = ops::slots_of<L2Slots>(a);
  std::int64_t rest = j;
  for (std::int64_t m = 0; m < s.i.matrices && m < 4; ++m) {
    const std::int64_t K = l2_count(s, m), nb = (K + s.i.block - 1) / s.i.block;
    if (rest < nb) {
      const float* x = s.p.x + l2_off(s, m);
      const std::int64_t lo = rest * s.i.block, hi = lo + s.i.block < K ? lo + s.i.block : K;
      float acc = 0.0f;
      for (std::int64_t k = lo; k < hi; ++k) {
        const float v = flush(x[k]);
        acc = flush(std::fma(v, v, acc));
      }
      s.p.out[j] = acc;
      return;
    }
    rest -= nb;
  }
}

// OP90 over blocks [lo, hi): blocks of the full length side by side in the lanes of one
// vector (each lane its block's chain in order, so the same bits), the rest item by item.
void op_mlp_l2part_range(std::int64_t lo, std::int64_t hi, const ops::Args& a);

// OP91. matrices >= 1: layer sums out[j] = the fold of matrix j's blocks in partials x;
// matrices <= 0: out[at] = the fold of the `block` values at x.
inline void op_mlp_l2fold(std::int64_t j, const ops::Args& a) {
  const auto s = ops::slots_of<L2Slots>(a);
  std::int64_t first = 0, count = s.i.block;
  std::int64_t slot = s.i.at;
  if (s.i.matrices >= 1) {
    for (std::int64_t m = 0; m < j; ++m) first += (l2_count(s, m) + s.i.block - 1) / s.i.block;
    count = (l2_count(s, j) + s.i.block - 1) / s.i.block;
    slot = j;
  }
  float acc = 0.0f;
  for (std::int64_t k = 0; k < count; ++k) acc = flush(acc + flush(s.p.x[first + k]));
  s.p.out[slot] = flush(acc);
}

}  // namespace deruzo::sequence::mlp

namespace deruzo::sequence::catalogue {

template <> struct Kernel<kernel::gemm_epi_tail> {
  static void item(std::int64_t i, const Args& a) { mlp::op_gemm_epi_tail(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { mlp::op_gemm_epi_tail_range(lo, hi, a); }
};
template <> struct Kernel<kernel::mlp_rowloss> {
  static void item(std::int64_t i, const Args& a) { mlp::op_mlp_rowloss(i, a); }
};
template <> struct Kernel<kernel::mlp_bloss> {
  static void item(std::int64_t, const Args& a) { mlp::op_mlp_bloss(a); }
};
template <> struct Kernel<kernel::mlp_l2part> {
  static void item(std::int64_t i, const Args& a) { mlp::op_mlp_l2part(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { mlp::op_mlp_l2part_range(lo, hi, a); }
};
template <> struct Kernel<kernel::mlp_l2fold> {
  static void item(std::int64_t i, const Args& a) { mlp::op_mlp_l2fold(i, a); }
};
template <> struct Kernel<kernel::mlp_epoch_loss> {
  static void item(std::int64_t, const Args& a) { mlp::op_mlp_epoch_loss(a); }
};

}  // namespace deruzo::sequence::catalogue
