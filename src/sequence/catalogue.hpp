#pragma once
// The numbered kernels of the sequence executor: the kernel table (number, name, unit and
// item weight of every kernel) and the item bodies of the kernels of no other unit; the
// others' bodies sit in their unit's header, all included here. Kernel<OP> is resolved at
// compile time; a number outside the table, or one without a body, does not compile when
// launched.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <string_view>
#include <utility>

#include "core/op_table.hpp"
#include "core/vec_lanes.hpp"
#include "sequence/adafactor.hpp"
#include "sequence/croston.hpp"
#include "sequence/ets_team.hpp"
#include "sequence/garch.hpp"
#include "sequence/kernel.hpp"
#include "sequence/layernorm.hpp"
#include "sequence/mlp.hpp"
#include "sequence/moe.hpp"
#include "sequence/ops.hpp"
#include "sequence/prophet.hpp"
#include "sequence/stl.hpp"
#include "sequence/theta.hpp"
#include "sequence/vecar.hpp"

namespace deruzo::sequence::catalogue {

// Row-broadcast bias: out[r·out_ld + c] = x[r·x_ld + c] + bias[c], r and c from i over
// rows of `cols`.
struct BiasRowsSlots {
  struct {
    const float* x;
    const float* bias;
    float* out;
  } p;
  struct {
    std::int64_t rows;
    std::int64_t cols;
    std::int64_t x_ld;
    std::int64_t out_ld;
  } i;
};
template <> struct Kernel<kernel::bias_rows> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<BiasRowsSlots>(a);
    const std::int64_t r = qdiv(i, s.i.cols), c = i - r * s.i.cols;
    s.p.out[r * s.i.out_ld + c] = flush(flush(s.p.x[r * s.i.x_ld + c]) + flush(s.p.bias[c]));
  }
};

template <> struct Kernel<kernel::colsum> {
  static void item(std::int64_t i, const Args& a) { ops::op_colsum(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { ops::op_colsum_range(lo, hi, a); }
};

// Time-major gather of `batch` sequences (`steps` steps, `features` wide) through the
// order at order[start..].
struct SeqGatherSlots {
  struct {
    const float* src;
    const float* order;
    float* out;
  } p;
  struct {
    std::int64_t steps;
    std::int64_t batch;
    std::int64_t features;
    std::int64_t start;
  } i;
};
template <> struct Kernel<kernel::seq_gather> {
  static void item(std::int64_t i, const Args& a) {
    const auto r = ops::slots_of<SeqGatherSlots>(a);
    const std::int64_t d = r.i.batch * r.i.features;
    const std::int64_t t = qdiv(i, d), rest = i - t * d;
    const std::int64_t b = qdiv(rest, r.i.features), e = i - qdiv(i, r.i.features) * r.i.features;
    const auto s = static_cast<std::int64_t>(r.p.order[r.i.start + b]);
    r.p.out[i] = flush(r.p.src[(s * r.i.steps + t) * r.i.features + e]);
  }
};

// Gather of `rows` input rows `width` wide (then `rows` target rows `target_width` wide
// past them) through the order at order[start..].
struct RowGatherSlots {
  struct {
    const float* x;
    const float* order;
    float* x_out;
    const float* y;
    float* y_out;
  } p;
  struct {
    std::int64_t rows;
    std::int64_t width;
    std::int64_t start;
    std::int64_t target_width;
  } i;
};
template <> struct Kernel<kernel::row_gather> {
  static void item(std::int64_t i, const Args& a) {
    const auto r = ops::slots_of<RowGatherSlots>(a);
    const float* order = r.p.order;
    if (r.i.target_width > 0 && i >= r.i.rows * r.i.width) {
      const std::int64_t j = i - r.i.rows * r.i.width, q = j / r.i.target_width, e = j - q * r.i.target_width;
      const auto s = static_cast<std::int64_t>(order[r.i.start + q]);
      r.p.y_out[j] = flush(r.p.y[s * r.i.target_width + e]);
      return;
    }
    const std::int64_t q = qdiv(i, r.i.width), e = i - q * r.i.width;
    const auto s = static_cast<std::int64_t>(order[r.i.start + q]);
    r.p.x_out[i] = flush(r.p.x[s * r.i.width + e]);
  }
  // Row by row: one source row per order entry, its elements copied flushed.
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) {
    const auto r = ops::slots_of<RowGatherSlots>(a);
    if (r.i.width <= 0) {
      for (std::int64_t i = lo; i < hi; ++i) item(i, a);
      return;
    }
    const float* order = r.p.order;
    const std::int64_t split = r.i.target_width > 0 ? std::min(hi, r.i.rows * r.i.width) : hi;
    // The source rows lie anywhere: the rows a few entries ahead are fetched while this one
    // is copied.
    constexpr std::int64_t kAhead = 8;
    const std::int64_t last_row = r.i.start + r.i.rows - 1;
    auto rows = [&](std::int64_t b, std::int64_t e, std::int64_t w, const float* src, float* dst) {
      for (std::int64_t i = b; i < e;) {
        const std::int64_t q = i / w, c0 = i - q * w, c1 = std::min(w, c0 + (e - i));
        if (r.i.start + q + kAhead <= last_row) {
          const float* ahead = src + static_cast<std::int64_t>(order[r.i.start + q + kAhead]) * w;
          for (std::int64_t f = 0; f < w; f += 16) _mm_prefetch(reinterpret_cast<const char*>(ahead + f), _MM_HINT_T0);
        }
        ops::flush_copy(src + static_cast<std::int64_t>(order[r.i.start + q]) * w + c0, dst + i, c1 - c0);
        i += c1 - c0;
      }
    };
    if (lo < split) rows(lo, split, r.i.width, r.p.x, r.p.x_out);
    const std::int64_t t0 = std::max(lo, split);
    if (t0 < hi && r.i.target_width > 0) {
      const std::int64_t base = r.i.rows * r.i.width;
      rows(t0 - base, hi - base, r.i.target_width, r.p.y, r.p.y_out);
    }
  }
};

// Squared-error residual: grad = d·scale, sq = d·d with d = yhat − y.
struct SqResidualSlots {
  struct {
    const float* yhat;
    const float* y;
    float* grad;
    float* sq;
  } p;
  struct {
    float scale;
  } f;
};
template <> struct Kernel<kernel::sq_residual> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<SqResidualSlots>(a);
    const float d = flush(flush(s.p.yhat[i]) - flush(s.p.y[i]));
    s.p.grad[i] = flush(d * s.f.scale);
    s.p.sq[i] = flush(d * d);
  }
};

// One result: out[at] = (sum of x[0..n) in order) · scale.
struct ScaledSumSlots {
  struct {
    const float* x;
    float* out;
  } p;
  struct {
    std::int64_t at;
    std::int64_t n;
  } i;
  struct {
    float scale;
  } f;
};
template <> struct Kernel<kernel::scaled_sum> {
  static void item(std::int64_t, const Args& a) {
    const auto r = ops::slots_of<ScaledSumSlots>(a);
    float s = 0.0f;
    for (std::int64_t k = 0; k < r.i.n; ++k) s = flush(s + flush(r.p.x[k]));
    r.p.out[r.i.at] = flush(s * r.f.scale);
  }
};

// Recurrent cell forward and backward, cross-entropy and softmax rows.
template <> struct Kernel<kernel::cell_fwd> {
  static void item(std::int64_t i, const Args& a) { ops::op_cell_fwd(i, a); }
};
template <> struct Kernel<kernel::cell_bwd> {
  static void item(std::int64_t i, const Args& a) { ops::op_cell_bwd(i, a); }
};
template <> struct Kernel<kernel::cross_entropy> {
  static void item(std::int64_t i, const Args& a) { ops::op_ce(i, a); }
};
template <> struct Kernel<kernel::softmax> {
  static void item(std::int64_t i, const Args& a) { ops::op_softmax(i, a); }
};

// Optimizer element update (ops::op_opt).
template <> struct Kernel<kernel::opt_update> {
  static void item(std::int64_t i, const Args& a) { ops::op_opt(i, a); }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) { ops::op_opt_range(lo, hi, a); }
};

// Fill with `value`, stored as given. The range form stores the same values eight at a
// time: the compiler's cheap vectoriser leaves the item loop scalar.
struct FillSlots {
  struct {
    float* out;
  } p;
  struct {
    float value;
  } f;
};
template <> struct Kernel<kernel::fill> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<FillSlots>(a);
    s.p.out[i] = s.f.value;
  }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) {
    const auto s = ops::slots_of<FillSlots>(a);
    float* p = s.p.out;
    const core::Lanes8::T v = core::Lanes8::set1(s.f.value);
    std::int64_t i = lo;
    for (; i + 8 <= hi; i += 8) core::Lanes8::store(p + i, v);
    for (; i < hi; ++i) p[i] = s.f.value;
  }
};

// Bit copy (subnormals and NaN payloads kept).
struct BitCopySlots {
  struct {
    const float* src;
    float* dst;
  } p;
};
template <> struct Kernel<kernel::bit_copy> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<BitCopySlots>(a);
    std::memcpy(s.p.dst + i, s.p.src + i, sizeof(float));
  }
};

// Time-major (`steps` steps, `rows` rows, `width` wide) to sample-major rows starting at row
// `first`; bits kept.
struct TimeToSampleSlots {
  struct {
    const float* src;
    float* dst;
  } p;
  struct {
    std::int64_t steps;
    std::int64_t rows;
    std::int64_t width;
    std::int64_t first;
  } i;
};
template <> struct Kernel<kernel::time_to_sample> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<TimeToSampleSlots>(a);
    const std::int64_t d = s.i.steps * s.i.width;
    const std::int64_t b = qdiv(i, d), rest = i - b * d;
    const std::int64_t t = qdiv(rest, s.i.width), e = i - qdiv(i, s.i.width) * s.i.width;
    std::memcpy(s.p.dst + s.i.first * s.i.steps * s.i.width + i, s.p.src + (t * s.i.rows + b) * s.i.width + e,
                sizeof(float));
  }
};

// In place: x[i] ·= by[i div group] (by[0] when group = 0).
struct ScaleBySlots {
  struct {
    float* x;
    const float* by;
  } p;
  struct {
    std::int64_t n;
    std::int64_t group;
  } i;
};
template <> struct Kernel<kernel::scale_by> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<ScaleBySlots>(a);
    float* x = s.p.x;
    x[i] = flush(flush(x[i]) * flush(s.p.by[qdiv(i, s.i.group)]));
  }
};

// out[i] = x[i] − y[i].
struct SubtractSlots {
  struct {
    const float* x;
    const float* y;
    float* out;
  } p;
};
template <> struct Kernel<kernel::subtract> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<SubtractSlots>(a);
    s.p.out[i] = flush(flush(s.p.x[i]) - flush(s.p.y[i]));
  }
};

// In place: x[i] ·= scale.
struct ScaleSlots {
  struct {
    float* x;
  } p;
  struct {
    float scale;
  } f;
};
template <> struct Kernel<kernel::scale> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<ScaleSlots>(a);
    float* x = s.p.x;
    x[i] = flush(flush(x[i]) * s.f.scale);
  }
};

// One result: out[2] = max(mean of x[0..n), floor), floor when the mean is NaN.
struct MeanFloorSlots {
  struct {
    const float* x;
    float* out;
  } p;
  struct {
    std::int64_t n;
  } i;
  struct {
    float floor;
  } f;
};
template <> struct Kernel<kernel::mean_floor> {
  static void item(std::int64_t, const Args& a) {
    const auto m = ops::slots_of<MeanFloorSlots>(a);
    float s = 0.0f;
    for (std::int64_t t = 0; t < m.i.n; ++t) s = flush(s + flush(m.p.x[t]));
    const float q = flush(s / static_cast<float>(m.i.n));
    const float r = (std::isnan(q) || m.f.floor > q) ? m.f.floor : q;
    m.p.out[2] = flush(r);
  }
};

// In place: x[i] = fma(d[i], scalars[3], x[i]).
struct FmaUpdateSlots {
  struct {
    float* x;
    const float* d;
    const float* scalars;
  } p;
};
template <> struct Kernel<kernel::fma_update> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<FmaUpdateSlots>(a);
    float* x = s.p.x;
    x[i] = flush(std::fma(flush(s.p.d[i]), flush(s.p.scalars[3]), flush(x[i])));
  }
};

// Column sum (ops::ColsumSlots), then divided by `divisor`.
struct ColsumScaledSlots {
  decltype(ops::ColsumSlots::p) p;
  decltype(ops::ColsumSlots::i) i;
  struct {
    float divisor;
  } f;
};
template <> struct Kernel<kernel::colsum_scaled> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<ColsumScaledSlots>(a);
    ops::op_colsum(i, a);
    float* out = s.p.out;
    out[i] = flush(flush(out[i]) / flush(s.f.divisor));
  }
  static void range(std::int64_t lo, std::int64_t hi, const Args& a) {
    const auto s = ops::slots_of<ColsumScaledSlots>(a);
    ops::op_colsum_range(lo, hi, a);
    float* out = s.p.out;
    const float d = flush(s.f.divisor);
    for (std::int64_t i = lo; i < hi; ++i) out[i] = flush(flush(out[i]) / d);
  }
};

template <> struct Kernel<kernel::gemm_splitk> {
  static void item(std::int64_t i, const Args& a) { ops::op_gemm_splitk(i, a); }
};

// Int32 labels to rows of `classes`: one-hot, or the label itself when `as_value` = 1.
struct LabelsToRowsSlots {
  struct {
    const void* labels;  // int32
    float* out;
  } p;
  struct {
    std::int64_t classes;
    std::int64_t as_value;
  } i;
};
template <> struct Kernel<kernel::labels_to_rows> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<LabelsToRowsSlots>(a);
    const std::int64_t q = qdiv(i, s.i.classes), e = i - q * s.i.classes;
    std::int32_t label;
    std::memcpy(&label, static_cast<const char*>(s.p.labels) + q * 4, 4);
    s.p.out[i] = s.i.as_value == 1 ? static_cast<float>(label) : (e == label ? 1.0f : 0.0f);
  }
};

// (1 − p, p) per probability.
struct BinaryProbaSlots {
  struct {
    const float* proba;
    float* out;
  } p;
};
template <> struct Kernel<kernel::binary_proba> {
  static void item(std::int64_t i, const Args& a) {
    const auto s = ops::slots_of<BinaryProbaSlots>(a);
    const float p = s.p.proba[i / 2];
    s.p.out[i] = (i % 2 == 0) ? 1.0f - p : p;
  }
};

// Block i of x (ops::BlockSlots) summed in order into out[i].
template <> struct Kernel<kernel::block_sums> {
  static void item(std::int64_t i, const Args& a) {
    const auto r = ops::slots_of<ops::BlockSlots>(a);
    float s = 0.0f;
    if (r.i.block > 0) {
      const std::int64_t start = i * r.i.block;
      const std::int64_t end = start + r.i.block < r.i.n ? start + r.i.block : r.i.n;
      for (std::int64_t k = start; k < end; ++k) s = flush(s + flush(r.p.x[k]));
    }
    r.p.out[i] = flush(s);
  }
};

// out[i] = position i of the keyed permutation (ops::KeyedSlots).
template <> struct Kernel<kernel::keyed_position> {
  static void item(std::int64_t i, const Args& a) {
    ops::slots_of<ops::KeyedSlots>(a).p.out[i] = static_cast<float>(ops::keyed_position(i, a));
  }
};

// out[i] = i.
struct IotaSlots {
  struct {
    float* out;
  } p;
};
template <> struct Kernel<kernel::iota> {
  static void item(std::int64_t i, const Args& a) { ops::slots_of<IotaSlots>(a).p.out[i] = static_cast<float>(i); }
};

constexpr std::int64_t at_least_1(std::int64_t v) { return v < 1 ? 1 : v; }

// Cost of one item of a kernel in units of which 32768 make one worker's share.
using Weight = std::int64_t (*)(const Args& a);
template <std::int64_t W>
constexpr std::int64_t fixed(const Args&) { return W; }
inline std::int64_t colsum_size(const Args& a) { return at_least_1(ops::slots_of<ops::ColsumSlots>(a).i.rows); }
inline std::int64_t ln_bwd_w_size(const Args& a) {
  return at_least_1(ops::slots_of<layernorm::LnBwdWSlots>(a).i.cols);
}
inline std::int64_t block_size(const Args& a) { return at_least_1(ops::slots_of<ops::BlockSlots>(a).i.block); }
inline std::int64_t splitk_size(const Args& a) {
  const auto g = ops::slots_of<ops::GemmSlots>(a);
  return g.i.phase != 0 ? at_least_1(g.i.chunks) : at_least_1(g.i.chunk_depth);
}
inline std::int64_t lamb_blk_size(const Args& a) {
  const auto s = ops::slots_of<adafactor::LambBlkSlots>(a);
  return s.i.both != 0 ? 2 * at_least_1(s.i.block) : at_least_1(s.i.block);
}

// Runs items [lo, hi) of one launch record.
using Unit = void (*)(std::int64_t lo, std::int64_t hi, const Args& a);

// Items [lo, hi) of Kernel<OP>: its range body, or its item body item by item in order.
template <int OP>
void run(std::int64_t lo, std::int64_t hi, const Args& a) {
  if constexpr (requires { Kernel<OP>::range(lo, hi, a); }) {
    Kernel<OP>::range(lo, hi, a);
  } else {
    for (std::int64_t i = lo; i < hi; ++i) Kernel<OP>::item(i, a);
  }
}

// One row of the kernel table: the number, its name, the unit that runs its items, and the
// item weight that sizes a launch's split.
struct KernelRow {
  int code;
  std::string_view name;
  Unit unit;
  Weight weight;
};

// The kernels, sorted by number.
inline constexpr KernelRow kKernels[] = {
    {2, "bias_rows", &run<2>, fixed<2>},
    {3, "colsum", &run<3>, colsum_size},
    {4, "cell_fwd", &run<4>, fixed<32>},
    {5, "cell_bwd", &run<5>, fixed<32>},
    {6, "seq_gather", &run<6>, fixed<2>},
    {7, "row_gather", &run<7>, fixed<2>},
    {8, "sq_residual", &run<8>, fixed<2>},
    {9, "cross_entropy", &run<9>, fixed<256>},
    {10, "scaled_sum", &run<10>, fixed<2>},
    {11, "opt_update", &run<11>, fixed<2>},
    {12, "fill", &run<12>, fixed<2>},
    {13, "bit_copy", &run<13>, fixed<2>},
    {14, "time_to_sample", &run<14>, fixed<2>},
    {15, "softmax", &run<15>, fixed<256>},
    {16, "stl", &run<16>, fixed<32768>},
    {17, "var_design", &run<17>, fixed<2>},
    {18, "colscale", &run<18>, fixed<2>},
    {19, "cholsolve", &run<19>, fixed<32768>},
    {20, "scale_by", &run<20>, fixed<2>},
    {21, "var_forecast", &run<21>, fixed<32768>},
    {22, "subtract", &run<22>, fixed<2>},
    {23, "scale", &run<23>, fixed<2>},
    {26, "mlp_rowloss", &run<26>, fixed<256>},
    {28, "mlp_bloss", &run<28>, fixed<2>},
    {31, "af_alpha", &run<31>, fixed<2>},
    {32, "af_row", &run<32>, fixed<256>},
    {33, "af_col", &run<33>, fixed<256>},
    {34, "mean_floor", &run<34>, fixed<2>},
    {35, "af_update_mat", &run<35>, fixed<2>},
    {36, "af_vec", &run<36>, fixed<2>},
    {37, "af_denom", &run<37>, fixed<2>},
    {38, "fma_update", &run<38>, fixed<2>},
    {40, "lamb_upd", &run<40>, fixed<2>},
    {43, "ln_fwd", &run<43>, fixed<256>},
    {44, "ln_bwd_x", &run<44>, fixed<256>},
    {45, "ln_bwd_w", &run<45>, ln_bwd_w_size},
    {46, "theta", &run<46>, fixed<32768>},
    {47, "croston", &run<47>, fixed<32768>},
    {48, "ets_chunk", &run<48>, fixed<32768>},
    {49, "garch", &run<49>, fixed<32768>},
    {50, "prophet_features", &run<50>, fixed<256>},
    {51, "prophet_fit", &run<51>, fixed<32768>},
    {52, "prophet_predict", &run<52>, fixed<256>},
    {53, "moe_route", &run<53>, fixed<256>},
    {54, "moe_hidden", &run<54>, fixed<256>},
    {55, "moe_out", &run<55>, fixed<256>},
    {61, "colsum_scaled", &run<61>, colsum_size},
    {62, "gemm_epi_tail", &run<62>, fixed<2>},
    {64, "gemm_splitk", &run<64>, splitk_size},
    {67, "af_blk_sumsq", &run<67>, block_size},
    {68, "lamb_blk", &run<68>, lamb_blk_size},
    {69, "lamb_segfold", &run<69>, fixed<32768>},
    {71, "lamb_trust", &run<71>, fixed<32768>},
    {72, "lamb_apply_all", &run<72>, fixed<2>},
    {80, "labels_to_rows", &run<80>, fixed<2>},
    {81, "binary_proba", &run<81>, fixed<2>},
    {90, "mlp_l2part", &run<90>, fixed<4096>},
    {91, "mlp_l2fold", &run<91>, fixed<2>},
    {92, "block_sums", &run<92>, block_size},
    {93, "keyed_position", &run<93>, fixed<2>},
    {94, "mlp_epoch_loss", &run<94>, fixed<2>},
    {95, "iota", &run<95>, fixed<2>},
    {96, "prophet_prep", &run<96>, fixed<2>},
};

static_assert(core::codes_ascending(kKernels), "kernel numbers must be unique and ascending");
static_assert(core::names_unique(kKernels), "kernel names must be unique");

// The kernel numbers by name beside the names of the table: kernel::Code ties to the table
// row by row (count, order, numbers and names).
inline constexpr std::pair<kernel::Code, std::string_view> kCodeNames[] = {
    {kernel::bias_rows, "bias_rows"},
    {kernel::colsum, "colsum"},
    {kernel::cell_fwd, "cell_fwd"},
    {kernel::cell_bwd, "cell_bwd"},
    {kernel::seq_gather, "seq_gather"},
    {kernel::row_gather, "row_gather"},
    {kernel::sq_residual, "sq_residual"},
    {kernel::cross_entropy, "cross_entropy"},
    {kernel::scaled_sum, "scaled_sum"},
    {kernel::opt_update, "opt_update"},
    {kernel::fill, "fill"},
    {kernel::bit_copy, "bit_copy"},
    {kernel::time_to_sample, "time_to_sample"},
    {kernel::softmax, "softmax"},
    {kernel::stl, "stl"},
    {kernel::var_design, "var_design"},
    {kernel::colscale, "colscale"},
    {kernel::cholsolve, "cholsolve"},
    {kernel::scale_by, "scale_by"},
    {kernel::var_forecast, "var_forecast"},
    {kernel::subtract, "subtract"},
    {kernel::scale, "scale"},
    {kernel::mlp_rowloss, "mlp_rowloss"},
    {kernel::mlp_bloss, "mlp_bloss"},
    {kernel::af_alpha, "af_alpha"},
    {kernel::af_row, "af_row"},
    {kernel::af_col, "af_col"},
    {kernel::mean_floor, "mean_floor"},
    {kernel::af_update_mat, "af_update_mat"},
    {kernel::af_vec, "af_vec"},
    {kernel::af_denom, "af_denom"},
    {kernel::fma_update, "fma_update"},
    {kernel::lamb_upd, "lamb_upd"},
    {kernel::ln_fwd, "ln_fwd"},
    {kernel::ln_bwd_x, "ln_bwd_x"},
    {kernel::ln_bwd_w, "ln_bwd_w"},
    {kernel::theta, "theta"},
    {kernel::croston, "croston"},
    {kernel::ets_chunk, "ets_chunk"},
    {kernel::garch, "garch"},
    {kernel::prophet_features, "prophet_features"},
    {kernel::prophet_fit, "prophet_fit"},
    {kernel::prophet_predict, "prophet_predict"},
    {kernel::moe_route, "moe_route"},
    {kernel::moe_hidden, "moe_hidden"},
    {kernel::moe_out, "moe_out"},
    {kernel::colsum_scaled, "colsum_scaled"},
    {kernel::gemm_epi_tail, "gemm_epi_tail"},
    {kernel::gemm_splitk, "gemm_splitk"},
    {kernel::af_blk_sumsq, "af_blk_sumsq"},
    {kernel::lamb_blk, "lamb_blk"},
    {kernel::lamb_segfold, "lamb_segfold"},
    {kernel::lamb_trust, "lamb_trust"},
    {kernel::lamb_apply_all, "lamb_apply_all"},
    {kernel::labels_to_rows, "labels_to_rows"},
    {kernel::binary_proba, "binary_proba"},
    {kernel::mlp_l2part, "mlp_l2part"},
    {kernel::mlp_l2fold, "mlp_l2fold"},
    {kernel::block_sums, "block_sums"},
    {kernel::keyed_position, "keyed_position"},
    {kernel::mlp_epoch_loss, "mlp_epoch_loss"},
    {kernel::iota, "iota"},
    {kernel::prophet_prep, "prophet_prep"},
};
static_assert(core::lists_rows(kKernels, kCodeNames), "kernel::Code must list the kernel table in order");

// The position of a kernel number in the table, or the table's size. (An index, not a
// pointer: the sanitizer build cannot compare addresses in constant expressions.)
constexpr std::size_t kernel_index(int op) {
  for (std::size_t k = 0; k < std::size(kKernels); ++k)
    if (kKernels[k].code == op) return k;
  return std::size(kKernels);
}

// True for the kernel numbers in the table.
constexpr bool op_in_use(int op) { return kernel_index(op) < std::size(kKernels); }

}  // namespace deruzo::sequence::catalogue
