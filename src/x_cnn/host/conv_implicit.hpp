#pragma once
// Convolution through columns that are never materialised: the GEMM engine packs its
// operand panels straight from the NCHW image (the column matrix in its fixed order: row
// m = (n·OH + oh)·OW + ow, column (ci·KH + kh)·KW + kw, padding +0.0, values flushed) and
// from the NCHW output gradient; a forward of at most 16 columns at unit row stride reads
// them straight from the image. Every value equals the one the column path computes (the
// x_cnn GEMM's leaves folded by the balanced tree, the col2im gather's order), for every
// worker count and vector width.
#include <cstdint>
#include <functional>
#include <vector>

namespace deruzo::x_cnn::host::conv_implicit {

// The sizes of a 17-entry convolution record.
struct Conv {
  std::int64_t N, Ci, H, W, Co, KH, KW, SH, SW, PH, PW, DH, DW, OH, OW;
  bool bias, ascending;
  explicit Conv(const std::vector<std::int32_t>& r);
  std::int64_t M() const { return N * OH * OW; }
  std::int64_t K() const { return Ci * KH * KW; }
  std::int64_t Z() const { return N * Co * OH * OW; }
};

// Table of the backward gathers along one axis: entry k·X + x holds the output position
// whose window reaches input position x through kernel slot k, or -1. Slot k is kernel
// offset K-1-k when `reversed`, else k.
std::vector<std::int32_t> gather_table(std::int64_t K, std::int64_t X, std::int64_t P, std::int64_t D,
                                       std::int64_t S, std::int64_t O, bool reversed);

// y (N × C_out × OH × OW) from x and w: each value the product of the column row and the
// weight row, plus flush(b[co]) with has_bias, the stored-NaN rule applied. b is read only
// with has_bias.
void conv_forward(const float* x, const float* w, const float* b, float* y, const Conv& c);

// Output positions [q0, q1) of sample n, every channel: channel co's values lie at
// planes + co·stride, position q0 first.
struct Band {
  std::int64_t n, q0, q1;
  float* planes;
  std::int64_t stride;
};

// The same, with `band_done` called on the task that finished a band, right after it is
// stored; q0 is a multiple of `align`, and so is q1 unless it is OH·OW. With y null, each
// band is stored only in a scratch of its task, which band_done reads (every band is still
// computed once, as where y is given).
void conv_forward(const float* x, const float* w, const float* b, float* y, const Conv& c, std::int64_t align,
                  const std::function<void(const Band&)>& band_done);

// dw (C_out × K) and db always, dx (N × C_in × H × W) with need_dx, from the output gradient
// dout. The columns come from `cols` (M × K, built from x with the same record) when it is
// given, else from x; dx needs neither. Stores all of dw, then db, then dx, so that where
// they share memory the later one's values are left.
void conv_backward(const float* x, const float* cols, const float* w, const float* dout, float* dx, float* dw,
                   float* db, const Conv& c, bool need_dx);

// Rows of an output gradient that is never stored whole: fill(n, oh0, oh1, dst) stores rows
// [oh0, oh1) of every channel of sample n, row oh of channel co at dst + (co·(oh1 − oh0) +
// oh − oh0)·OW. Called from many tasks at once; writes nothing else.
class GradRows {
 public:
  virtual void fill(std::int64_t n, std::int64_t oh0, std::int64_t oh1, float* dst) const = 0;

 protected:
  ~GradRows() = default;
};

// dw and db, and with `rows` dx, from the gradient of a 2 × 2 max pooling that tiles the
// output (stride 2, no padding; gy the pooled gradient, ix its recorded cells, pooled_h ×
// pooled_w per plane) through the ReLU of the pre-activation output: the values conv_backward
// gives from that gradient as maxpool_relu_bwd_host writes it, which is never stored whole.
// The weight gradients read it from `gate`: the pre-activation, or with `pooled` the pooled
// output that the forward stored with ix; the input gradient takes its rows from `rows`.
// Stores all of dw, then db, then dx.
void conv_backward_pooled(const float* x, const float* cols, const float* w, const float* gy,
                          const std::int32_t* ix, const float* gate, bool pooled, const GradRows* rows, float* dx,
                          float* dw, float* db, const Conv& c, std::int64_t pooled_h, std::int64_t pooled_w);

}  // namespace deruzo::x_cnn::host::conv_implicit
