#pragma once
// The numbered kernels of the sequence executor: the kernel table (number, name, unit and
// item weight of every kernel) and the item bodies of the kernels whose unit is this one;
// the others' bodies sit in their unit's header. Kernel<OP> is resolved at compile time; a
// number outside the table, or one without a body, does not compile when launched.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>

#include "core/op_table.hpp"
#include "core/vec_lanes.hpp"
#include "sequence/ops.hpp"

namespace deruzo::sequence::catalogue {

using ops::Args;
using ops::fp;
using ops::qdiv;

constexpr std::int64_t at_least_1(std::int64_t v) { return v < 1 ? 1 : v; }

// Cost of one item of a kernel in units of which 32768 make one worker's share.
using Weight = std::int64_t (*)(const Args& a);
template <std::int64_t W>
constexpr std::int64_t fixed(const Args&) { return W; }
constexpr std::int64_t size_i0(const Args& a) { return at_least_1(a.i0); }
constexpr std::int64_t size_i1(const Args& a) { return at_least_1(a.i1); }
constexpr std::int64_t splitk_size(const Args& a) { return a.i11 != 0 ? at_least_1(a.i9) : at_least_1(a.i10); }
constexpr std::int64_t lamb_blk_size(const Args& a) { return a.i1 != 0 ? 2 * at_least_1(a.i2) : at_least_1(a.i2); }

// One row of the kernel table: the number, its name, the unit (sequence/<unit>.hpp) whose
// header holds Kernel<code>, and the item weight that sizes a launch's split.
struct KernelRow {
  int code;
  std::string_view name;
  std::string_view unit;
  Weight weight;
};

// The kernels, sorted by number.
inline constexpr KernelRow kKernels[] = {
    {2, "bias_rows", "catalogue", fixed<2>},
    {3, "colsum", "catalogue", size_i0},
    {4, "cell_fwd", "catalogue", fixed<32>},
    {5, "cell_bwd", "catalogue", fixed<32>},
    {6, "seq_gather", "catalogue", fixed<2>},
    {7, "row_gather", "catalogue", fixed<2>},
    {8, "sq_residual", "catalogue", fixed<2>},
    {9, "cross_entropy", "catalogue", fixed<256>},
    {10, "scaled_sum", "catalogue", fixed<2>},
    {11, "opt_update", "catalogue", fixed<2>},
    {12, "fill", "catalogue", fixed<2>},
    {13, "bit_copy", "catalogue", fixed<2>},
    {14, "time_to_sample", "catalogue", fixed<2>},
    {15, "softmax", "catalogue", fixed<256>},
    {16, "stl", "stl", fixed<32768>},
    {17, "var_design", "vecar", fixed<2>},
    {18, "colscale", "vecar", fixed<2>},
    {19, "cholsolve", "vecar", fixed<32768>},
    {20, "scale_by", "catalogue", fixed<2>},
    {21, "var_forecast", "vecar", fixed<32768>},
    {22, "subtract", "catalogue", fixed<2>},
    {23, "scale", "catalogue", fixed<2>},
    {26, "mlp_rowloss", "mlp", fixed<256>},
    {28, "mlp_bloss", "mlp", fixed<2>},
    {31, "af_alpha", "adafactor", fixed<2>},
    {32, "af_row", "adafactor", fixed<256>},
    {33, "af_col", "adafactor", fixed<256>},
    {34, "mean_floor", "catalogue", fixed<2>},
    {35, "af_update_mat", "adafactor", fixed<2>},
    {36, "af_vec", "adafactor", fixed<2>},
    {37, "af_denom", "adafactor", fixed<2>},
    {38, "fma_update", "catalogue", fixed<2>},
    {40, "lamb_upd", "adafactor", fixed<2>},
    {43, "ln_fwd", "layernorm", fixed<256>},
    {44, "ln_bwd_x", "layernorm", fixed<256>},
    {45, "ln_bwd_w", "layernorm", size_i0},
    {46, "theta", "theta", fixed<32768>},
    {47, "croston", "croston", fixed<32768>},
    {48, "ets_chunk", "ets_team", fixed<32768>},
    {49, "garch", "garch", fixed<32768>},
    {50, "prophet_features", "prophet", fixed<256>},
    {51, "prophet_fit", "prophet", fixed<32768>},
    {52, "prophet_predict", "prophet", fixed<256>},
    {53, "moe_route", "moe", fixed<256>},
    {54, "moe_hidden", "moe", fixed<256>},
    {55, "moe_out", "moe", fixed<256>},
    {61, "colsum_scaled", "catalogue", size_i0},
    {62, "gemm_epi_tail", "mlp", fixed<2>},
    {64, "gemm_splitk", "catalogue", splitk_size},
    {67, "af_blk_sumsq", "adafactor", size_i1},
    {68, "lamb_blk", "adafactor", lamb_blk_size},
    {69, "lamb_segfold", "adafactor", fixed<32768>},
    {71, "lamb_trust", "adafactor", fixed<32768>},
    {72, "lamb_apply_all", "adafactor", fixed<2>},
    {80, "labels_to_rows", "catalogue", fixed<2>},
    {81, "binary_proba", "catalogue", fixed<2>},
    {90, "mlp_l2part", "mlp", fixed<4096>},
    {91, "mlp_l2fold", "mlp", fixed<2>},
    {92, "block_sums", "catalogue", size_i1},
    {93, "keyed_position", "catalogue", fixed<2>},
    {94, "mlp_epoch_loss", "mlp", fixed<2>},
    {95, "iota", "catalogue", fixed<2>},
    {96, "prophet_prep", "prophet", fixed<2>},
};

static_assert(core::codes_ascending(kKernels), "kernel numbers must be unique and ascending");
static_assert(core::names_unique(kKernels), "kernel names must be unique");

// The position of a kernel number in the table, or the table's size. (An index, not a
// pointer: the sanitizer build cannot compare addresses in constant expressions.)
constexpr std::size_t kernel_index(int op) {
  for (std::size_t k = 0; k < std::size(kKernels); ++k)
    if (kKernels[k].code == op) return k;
  return std::size(kKernels);
}

// True for the kernel numbers in the table.
constexpr bool op_in_use(int op) { return kernel_index(op) < std::size(kKernels); }

// The item weight of a kernel in the table.
constexpr std::int64_t op_weight(int op, const Args& a) { return kKernels[kernel_index(op)].weight(a); }

template <int OP>
struct Kernel;  // item body: static void item(std::int64_t i, const Args& a); optionally a
                // range body range(lo, hi, a) that runs items lo..hi-1 with the same results

// Row-broadcast bias: p2[r·i3 + c] = p0[r·i2 + c] + p1[c], r and c from i over rows of i1.
template <> struct Kernel<2> {
  static void item(std::int64_t i, const Args& a) {
    const std::int64_t r = qdiv(i, a.i1), c = i - r * a.i1;
    fp(a.p2)[r * a.i3 + c] = flush(flush(fp(a.p0)[r * a.i2 + c]) + flush(fp(a.p1)[c]));
  }
};

template <> struct Kernel<3> {
  static void item(std::int64_t i, const Args& a) { ops::op_colsum(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { ops::op_colsum_range(lo, hi, a); }
};

// Time-major gather of i1 sequences (i0 steps, i2 features) through the order at p1[i3..].
template <> struct Kernel<6> {
  static void item(std::int64_t i, const Args& a) {
    const std::int64_t d = a.i1 * a.i2;
    const std::int64_t t = qdiv(i, d), rest = i - t * d;
    const std::int64_t b = qdiv(rest, a.i2), e = i - qdiv(i, a.i2) * a.i2;
    const auto s = static_cast<std::int64_t>(fp(a.p1)[a.i3 + b]);
    fp(a.p2)[i] = flush(fp(a.p0)[(s * a.i0 + t) * a.i2 + e]);
  }
};

// Gather of i0 input rows of width i1 (then i0 target rows of width i3 past them) through
// the order at p1[i2..].
template <> struct Kernel<7> {
  static void item(std::int64_t i, const Args& a) {
    const float* order = fp(a.p1);
    if (a.i3 > 0 && i >= a.i0 * a.i1) {
      const std::int64_t j = i - a.i0 * a.i1, q = j / a.i3, e = j - q * a.i3;
      const auto s = static_cast<std::int64_t>(order[a.i2 + q]);
      fp(a.p4)[j] = flush(fp(a.p3)[s * a.i3 + e]);
      return;
    }
    const std::int64_t q = qdiv(i, a.i1), e = i - q * a.i1;
    const auto s = static_cast<std::int64_t>(order[a.i2 + q]);
    fp(a.p2)[i] = flush(fp(a.p0)[s * a.i1 + e]);
  }
  // Row by row: one source row per order entry, its elements copied flushed.
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) {
    if (a.i1 <= 0) {
      for (std::int64_t i = lo; i < hi; ++i) item(i, a);
      return;
    }
    const float* order = fp(a.p1);
    const std::int64_t split = a.i3 > 0 ? std::min(hi, a.i0 * a.i1) : hi;
    auto rows = [&](std::int64_t b, std::int64_t e, std::int64_t w, const float* src, float* dst) {
      for (std::int64_t i = b; i < e;) {
        const std::int64_t q = i / w, c0 = i - q * w, c1 = std::min(w, c0 + (e - i));
        ops::flush_copy(src + static_cast<std::int64_t>(order[a.i2 + q]) * w + c0, dst + i, c1 - c0);
        i += c1 - c0;
      }
    };
    if (lo < split) rows(lo, split, a.i1, fp(a.p0), fp(a.p2));
    const std::int64_t t0 = std::max(lo, split);
    if (t0 < hi && a.i3 > 0) {
      const std::int64_t base = a.i0 * a.i1;
      rows(t0 - base, hi - base, a.i3, fp(a.p3), fp(a.p4));
    }
  }
};

// Squared-error residual: p2 = d·f0, p3 = d·d with d = p0 − p1.
template <> struct Kernel<8> {
  static void item(std::int64_t i, const Args& a) {
    const float d = flush(flush(fp(a.p0)[i]) - flush(fp(a.p1)[i]));
    fp(a.p2)[i] = flush(d * a.f0);
    fp(a.p3)[i] = flush(d * d);
  }
};

// One result: p1[i0] = (sum of p0[0..i1) in order) · f0.
template <> struct Kernel<10> {
  static void item(std::int64_t, const Args& a) {
    float s = 0.0f;
    for (std::int64_t k = 0; k < a.i1; ++k) s = flush(s + flush(fp(a.p0)[k]));
    fp(a.p1)[a.i0] = flush(s * a.f0);
  }
};

// Recurrent cell forward and backward, cross-entropy and softmax rows.
template <> struct Kernel<4> {
  static void item(std::int64_t i, const Args& a) { ops::op_cell_fwd(i, a); }
};
template <> struct Kernel<5> {
  static void item(std::int64_t i, const Args& a) { ops::op_cell_bwd(i, a); }
};
template <> struct Kernel<9> {
  static void item(std::int64_t i, const Args& a) { ops::op_ce(i, a); }
};
template <> struct Kernel<15> {
  static void item(std::int64_t i, const Args& a) { ops::op_softmax(i, a); }
};

// Optimizer element update (ops::op_opt).
template <> struct Kernel<11> {
  static void item(std::int64_t i, const Args& a) { ops::op_opt(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { ops::op_opt_range(lo, hi, a); }
};

// Fill with f0, stored as given. The range form stores the same values eight at a time:
// the compiler's cheap vectoriser leaves the item loop scalar.
template <> struct Kernel<12> {
  static void item(std::int64_t i, const Args& a) { fp(a.p0)[i] = a.f0; }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) {
    float* p = fp(a.p0);
    const core::Lanes8::T v = core::Lanes8::set1(a.f0);
    std::int64_t i = lo;
    for (; i + 8 <= hi; i += 8) core::Lanes8::store(p + i, v);
    for (; i < hi; ++i) p[i] = a.f0;
  }
};

// Bit copy (subnormals and NaN payloads kept).
template <> struct Kernel<13> {
  static void item(std::int64_t i, const Args& a) {
    std::memcpy(fp(a.p1) + i, fp(a.p0) + i, sizeof(float));
  }
};

// Time-major (i0 steps, i1 rows, i2 wide) to sample-major rows starting at row i3; bits kept.
template <> struct Kernel<14> {
  static void item(std::int64_t i, const Args& a) {
    const std::int64_t d = a.i0 * a.i2;
    const std::int64_t b = qdiv(i, d), rest = i - b * d;
    const std::int64_t t = qdiv(rest, a.i2), e = i - qdiv(i, a.i2) * a.i2;
    std::memcpy(fp(a.p1) + a.i3 * a.i0 * a.i2 + i, fp(a.p0) + (t * a.i1 + b) * a.i2 + e, sizeof(float));
  }
};

// In place: p0[i] ·= p1[i div i1] (p1[0] when i1 = 0).
template <> struct Kernel<20> {
  static void item(std::int64_t i, const Args& a) {
    float* x = fp(a.p0);
    x[i] = flush(flush(x[i]) * flush(fp(a.p1)[qdiv(i, a.i1)]));
  }
};

// p2[i] = p0[i] − p1[i].
template <> struct Kernel<22> {
  static void item(std::int64_t i, const Args& a) {
    fp(a.p2)[i] = flush(flush(fp(a.p0)[i]) - flush(fp(a.p1)[i]));
  }
};

// In place: p0[i] ·= f0.
template <> struct Kernel<23> {
  static void item(std::int64_t i, const Args& a) {
    float* x = fp(a.p0);
    x[i] = flush(flush(x[i]) * a.f0);
  }
};

// One result: p1[2] = max(mean of p0[0..i0), f0), f0 when the mean is NaN.
template <> struct Kernel<34> {
  static void item(std::int64_t, const Args& a) {
    float s = 0.0f;
    for (std::int64_t t = 0; t < a.i0; ++t) s = flush(s + flush(fp(a.p0)[t]));
    const float q = flush(s / static_cast<float>(a.i0));
    const float r = (std::isnan(q) || a.f0 > q) ? a.f0 : q;
    fp(a.p1)[2] = flush(r);
  }
};

// In place: p0[i] = fma(p1[i], p2[3], p0[i]).
template <> struct Kernel<38> {
  static void item(std::int64_t i, const Args& a) {
    float* x = fp(a.p0);
    x[i] = flush(std::fma(flush(fp(a.p1)[i]), flush(fp(a.p2)[3]), flush(x[i])));
  }
};

// Column sum, then divided by f0.
template <> struct Kernel<61> {
  static void item(std::int64_t i, const Args& a) {
    ops::op_colsum(i, a);
    float* out = fp(a.p1);
    out[i] = flush(flush(out[i]) / flush(a.f0));
  }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) {
    ops::op_colsum_range(lo, hi, a);
    float* out = fp(a.p1);
    const float d = flush(a.f0);
    for (std::int64_t i = lo; i < hi; ++i) out[i] = flush(flush(out[i]) / d);
  }
};

template <> struct Kernel<64> {
  static void item(std::int64_t i, const Args& a) { ops::op_gemm_splitk(i, a); }
};

// Int32 labels at p0 to rows of K = i0: one-hot, or the label itself when i1 = 1.
template <> struct Kernel<80> {
  static void item(std::int64_t i, const Args& a) {
    const std::int64_t q = qdiv(i, a.i0), e = i - q * a.i0;
    std::int32_t label;
    std::memcpy(&label, static_cast<const char*>(a.p0) + q * 4, 4);
    fp(a.p1)[i] = a.i1 == 1 ? static_cast<float>(label) : (e == label ? 1.0f : 0.0f);
  }
};

// (1 − p, p) per probability.
template <> struct Kernel<81> {
  static void item(std::int64_t i, const Args& a) {
    const float p = fp(a.p0)[i / 2];
    fp(a.p1)[i] = (i % 2 == 0) ? 1.0f - p : p;
  }
};

// Block i of i1 values of p0 (i0 long) summed in order into p1[i].
template <> struct Kernel<92> {
  static void item(std::int64_t i, const Args& a) {
    float s = 0.0f;
    if (a.i1 > 0) {
      const std::int64_t start = i * a.i1;
      const std::int64_t end = start + a.i1 < a.i0 ? start + a.i1 : a.i0;
      for (std::int64_t k = start; k < end; ++k) s = flush(s + flush(fp(a.p0)[k]));
    }
    fp(a.p1)[i] = flush(s);
  }
};

template <> struct Kernel<93> {
  static void item(std::int64_t i, const Args& a) {
    fp(a.p0)[i] = static_cast<float>(ops::keyed_position(i, a));
  }
};

template <> struct Kernel<95> {
  static void item(std::int64_t i, const Args& a) { fp(a.p0)[i] = static_cast<float>(i); }
};

}  // namespace deruzo::sequence::catalogue
