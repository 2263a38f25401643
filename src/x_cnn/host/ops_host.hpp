#pragma once
// Host layer kernels of the convolutional network layers: the element runner, the dense
// layer and loss, convolution through columns, max pooling, the fused convolution block
// and adaptive pooling. Kernels validate nothing (the entries build every record through
// x_cnn::ops and check every size first); they overwrite their outputs, never accumulate.
// Every result has the same bits for every worker count and floating-point mode.
//
// Tensors are float32, contiguous, NCHW. Records are the int32 lists of x_cnn/ops.hpp.
#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "core/footprint.hpp"
#include "core/parallel.hpp"

namespace deruzo::x_cnn::host::ops_host {

// Tasks of the element runner over N elements: 1 below 2 elements, else
// min(W, max(1, N / grain), 1024) with W the worker count (at least 1).
std::int64_t run_tasks(std::int64_t N, std::int64_t grain = 16384);

// Runs f(i, p0, p1, p2, p3, i0, i1) once for every i in [0, N), split into run_tasks(N)
// contiguous ranges of ceil(N / tasks). p0 and p1 may be const where f only reads them.
template <class F, class P0, class P1>
void run(F f, P0* p0, P1* p1, float* p2, float* p3, std::int32_t* i0, std::int32_t* i1, std::int64_t N) {
  if (N < 1) return;
  core::parallel_split(N, run_tasks(N), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i) f(i, p0, p1, p2, p3, i0, i1);
  });
}

// The footprint of an element op run over the element runner: element i of the output from
// element i of the inputs alone, so an output exactly over an input runs in place.
struct ElementwiseFootprint {
  core::ReadExtent in;
  core::WriteExtent out;
};
inline ElementwiseFootprint elementwise_footprint(std::int64_t n) {
  return {.in = core::lane_reads(n), .out = core::lane_writes(n)};
}

// Runs body(i) for every i in [0, n) over run_tasks(n) contiguous ranges.
template <class Body>
void run_items(std::int64_t n, Body&& body) {
  core::parallel_split(n, run_tasks(n), [&](std::int64_t lo, std::int64_t hi) {
    for (std::int64_t i = lo; i < hi; ++i) body(i);
  });
}

// Tasks of a stage over `items` items doing `work` units: 1 when work < 2, else
// min(1024, W, work, max(1, work / 16384)), at most max(1, items).
std::int64_t stage_tasks(std::int64_t items, std::int64_t work);

// ---- Dense layer and loss -----------------------------------------------------------------

// y (rows × out) = x (rows × in) · Wᵀ (W out × in) + b (out), NaN stored as 0x7FC00000.
// The product is formed in a scratch, reading x and W whole before the first store to y, so
// y may lie over either. The bias step then reads b[i mod out] as it stores y[i]: with
// `bias_in_order` (y meets b) it runs in element order on one worker, each element reading
// the bias word as the stores before it left it; otherwise it keeps its workers.
void linear_forward_into(const float* x, const float* W, const float* b, float* y, std::int64_t rows,
                         std::int64_t in, std::int64_t out, bool bias_in_order);
// Its footprint: x and W read first, b read as y is stored (bias_in_order is y meeting b).
struct LinearForwardFootprint {
  core::ReadExtent x, W, b;
  core::WriteExtent y;
};
inline LinearForwardFootprint linear_forward_footprint(std::int64_t rows, std::int64_t in, std::int64_t out) {
  return {.x = core::reads_first(core::host_sat_mul(rows, in)),
          .W = core::reads_first(core::host_sat_mul(out, in)),
          .b = core::reads(out),
          .y = core::writes(core::host_sat_mul(rows, out))};
}
// dW = dyᵀ·x, then db = dyᵀ·1, then dx = dy·W (all overwritten).
void linear_backward_into(const float* x, const float* W, const float* dy, float* dx, float* dW, float* db,
                          std::int64_t rows, std::int64_t in, std::int64_t out);
// Its footprint: x, W and dy read while dW, db and dx are stored.
struct LinearBackwardFootprint {
  core::ReadExtent x, W, dy;
  core::WriteExtent dx, dW, db;
};
inline LinearBackwardFootprint linear_backward_footprint(std::int64_t rows, std::int64_t in, std::int64_t out) {
  const std::int64_t xs = core::host_sat_mul(rows, in), ws = core::host_sat_mul(out, in);
  return {.x = core::reads(xs),
          .W = core::reads(ws),
          .dy = core::reads(core::host_sat_mul(rows, out)),
          .dx = core::writes(xs),
          .dW = core::writes(ws),
          .db = core::writes(out)};
}
// Softmax probabilities and the gradient of the mean cross-entropy for rows × classes
// logits; labels below 0 mark rows without a target (labels >= classes must not reach
// here). Returns the mean loss: row terms summed in blocks of 32, level by level. Each row
// is handled whole by one task, in one fixed order: row r of grad and probs depends on row
// r of logits and labels[r] alone, so either laid exactly over the logits gives the same
// bits at any worker count.
float softmax_xent_into(const float* logits, const std::int32_t* labels, float* grad, float* probs,
                        std::int64_t rows, std::int64_t classes);
// The same loss with the rows one after another, each reading labels[r] when it starts, as
// the rows run on one worker: the form for outputs that meet the labels or the logits. A
// label that an earlier row's stores made a class index no longer (>= classes) is refused
// there ("x_cnn softmax: a label is not a class index"), before it is used.
float softmax_xent_in_order(const float* logits, const std::int32_t* labels, float* grad, float* probs,
                            std::int64_t rows, std::int64_t classes);
// The footprint of both: row r of grad and probs from row r of the logits and labels[r] (the
// in-order form is the one for a call whose footprint meets).
struct SoftmaxXentFootprint {
  core::ReadExtent logits, labels;
  core::WriteExtent grad, probs;
};
inline SoftmaxXentFootprint softmax_xent_footprint(std::int64_t rows, std::int64_t classes) {
  return {.logits = core::row_reads(rows, classes),
          .labels = core::reads(rows),
          .grad = core::row_writes(rows, classes),
          .probs = core::row_writes(rows, classes)};
}
// The mean of the row terms by the fan-in-32 tree, divided by `rows`.
float mean_loss(std::vector<float> level, std::int64_t rows);

// ---- Convolution through columns (17-entry convolution record) ----------------------------

// cols (M × K, M = N·OH·OW, K = C_in·KH·KW) from x.
void im2col_host(const float* x, float* cols, const std::vector<std::int32_t>& rec);
// y (N × C_out × OH × OW): the columns read in place from x, or, with `shared` (the caller's
// buffers meet and the call runs under the one-worker scope, core/placement.hpp), taken into
// a scratch column matrix before y is stored.
void conv2d_forward_into(const float* x, const float* w, const float* b, float* y,
                         const std::vector<std::int32_t>& rec, bool shared);
// Fills cols (M·K floats, left filled), forms Y = cols·wᵀ in a scratch and writes y from it
// (conv_out_host); b is read only with has_bias.
void conv2d_forward_cols(const float* x, const float* w, const float* b, float* y,
                         const std::vector<std::int32_t>& rec, float* cols);
// y (planes n·C_out + co) from the product rows Y (M × C_out): flushed, plus flush(b[co])
// with has_bias, a NaN stored as 0x7FC00000.
void conv_out_host(const float* Y, const float* b, float* y, const std::vector<std::int32_t>& rec);
// The output gradient as product rows: drows (M × C_out) = flush(dout) by position.
void dout_rows_host(const float* dout, float* drows, const std::vector<std::int32_t>& rec);
// dx (N × C_in × H × W) gathered from the column gradient dcols (M × K): each cell's terms
// by kernel row in the record's order, then kernel column ascending, in flushed sums.
void col2im_host(const float* dcols, float* dx, const std::vector<std::int32_t>& rec);
// dw and db always, dx with need_dx, from x and dout: the columns read in place, or, with
// `over_input` (a gradient meets x, w or dout, under the one-worker scope), the column
// matrix and the gradient rows taken into scratches before any gradient is stored. Either
// way all of dw is stored, then db, then dx, with the same values, so gradients that meet
// only each other take the first form (under the scope).
void conv2d_backward_into(const float* x, const float* w, const float* dout, float* dx, float* dw, float* db,
                          const std::vector<std::int32_t>& rec, bool need_dx, bool over_input);
// From columns built from x with the same record: dw and db always, dx only with need_dx.
void conv2d_backward_cols(const float* cols, const float* w, const float* dout, float* dx, float* dw,
                          float* db, const std::vector<std::int32_t>& rec, bool need_dx);

// ---- Max pooling (18-entry pooling record) ------------------------------------------------

// The gradient of windows that tile the input (stride = kernel, no padding or dilation)
// takes a direct path; 2 × 2 windows go eight at a time both ways, other windows forward
// window by window; `general` forces the window-by-window form, which gives the same bits.
// Each of the N·C planes is handled whole by one task, in one fixed order: a plane of the
// outputs depends on the same plane of the inputs alone.
void maxpool_fwd_host(const float* x, float* y, std::int32_t* indices, const std::vector<std::int32_t>& rec,
                      bool general = false);
void maxpool_bwd_host(const float* dy, const std::int32_t* indices, float* dx, const std::vector<std::int32_t>& rec,
                      bool general = false);
// Their footprints: row lanes of the N·C planes, input planes of H·W values and output
// planes of OH·OW.
struct MaxpoolForwardFootprint {
  core::ReadExtent x;
  core::WriteExtent y, indices;
};
struct MaxpoolBackwardFootprint {
  core::ReadExtent dy, indices;
  core::WriteExtent dx;
};
// The N·C planes of a pooling record, and the values of an input and of an output plane.
struct PoolPlanes {
  std::int64_t planes, in, out;
};
inline PoolPlanes pool_planes(const std::vector<std::int32_t>& rec) {
  return {.planes = core::host_sat_mul(rec[0], rec[1]),
          .in = core::host_sat_mul(rec[2], rec[3]),
          .out = core::host_sat_mul(rec[12], rec[13])};
}
inline MaxpoolForwardFootprint maxpool_fwd_footprint(const std::vector<std::int32_t>& rec) {
  const PoolPlanes p = pool_planes(rec);
  return {.x = core::row_reads(p.planes, p.in),
          .y = core::row_writes(p.planes, p.out),
          .indices = core::row_writes(p.planes, p.out)};
}
inline MaxpoolBackwardFootprint maxpool_bwd_footprint(const std::vector<std::int32_t>& rec) {
  const PoolPlanes p = pool_planes(rec);
  return {.dy = core::row_reads(p.planes, p.out),
          .indices = core::row_reads(p.planes, p.out),
          .dx = core::row_writes(p.planes, p.in)};
}
// The same pooling of the ReLU of x (relu_fwd_at's values), without storing them.
void relu_maxpool_fwd_host(const float* x, float* y, std::int32_t* indices, const std::vector<std::int32_t>& rec,
                           bool general = false);
// maxpool_bwd_host's gradient through the ReLU of the pre-activation `pre` (N·C·H·W), as
// relu_bwd_at gives it.
void maxpool_relu_bwd_host(const float* dy, const std::int32_t* indices, const float* pre, float* dx,
                           const std::vector<std::int32_t>& rec, bool general = false);
// Average pooling over the element runner: output (input-gradient) elements.
void avgpool_fwd_host(const float* x, float* y, const std::vector<std::int32_t>& rec);
void avgpool_bwd_host(const float* dy, float* dx, const std::vector<std::int32_t>& rec);

// (N·C·H·W, N·C·OH·OW) of a pooling record.
std::pair<std::int64_t, std::int64_t> _pool_sizes(const std::vector<std::int32_t>& rec);

// ---- Fused block: convolution with bias, ReLU, optional max pooling -----------------------

// True where the block pools 2 × 2 windows that tile its output: each pooled value is then the
// ReLU of its recorded cell, so that the backward can read the ReLU's gate from the pooled
// output in place of the pre-activation, and the forward can leave the pre-activation unstored.
bool pooled_gate(bool has_pool, const std::vector<std::int32_t>& pool_rec);

// Writes out (and idx with pooling); with `save` also conv_out (the pre-activation
// convolution output, N·C_out·OH·OW; where pooled_gate holds, a null conv_out is not stored)
// and, when cols is not null, cols (M·K). With `shared` (the caller's buffers meet, under the
// one-worker scope) it runs stage by stage through the column matrix and full scratches,
// each stage reading what the one before stored.
void conv_block_forward_into(const float* x, const float* w, const float* b, float* out, std::int32_t* idx,
                             const std::vector<std::int32_t>& conv_rec, const std::vector<std::int32_t>& pool_rec,
                             bool has_pool, bool save, float* cols, float* conv_out, bool shared);
// The block forward's footprint: reads x, w and (with the record's bias) b; writes out, idx
// with pooling, and with `save` cols (when given) and conv_out. Its fused stages read x
// while they store.
struct BlockForwardFootprint {
  core::ReadExtent x, w, b;
  core::WriteExtent out, idx, cols, conv_out;
};
BlockForwardFootprint block_forward_footprint(const std::vector<std::int32_t>& conv_rec,
                                              const std::vector<std::int32_t>& pool_rec, bool has_pool, bool save);
// dw, db always; dx with need_dx. With `saved`, conv_out is the forward's kept buffer (b is
// then not read) and so is cols unless it is null, when the columns are read from x; without,
// both are recomputed with the same bits. Where pooled_gate holds and `pooled` is given (the
// block's pooled output as its forward stored it, with idx), the ReLU's gate is read from it
// and conv_out is not read.
// The pooled gradient is formed in a scratch first, but x (or cols), w and the scratch are
// read while dw, db and dx are stored: a gradient that meets any buffer of the call, or
// another gradient, runs the call under the one-worker scope (core/placement.hpp).
void conv_block_backward_into(const float* x, const float* w, const float* b, const float* gout,
                              const std::int32_t* idx, float* dx, float* dw, float* db,
                              const std::vector<std::int32_t>& conv_rec, const std::vector<std::int32_t>& pool_rec,
                              bool has_pool, bool need_dx, bool saved, const float* cols, const float* conv_out,
                              const float* pooled = nullptr);
// Its footprint: reads x, w, b, gout, idx with has_pool, and with `saved` cols (when given)
// and conv_out; writes dw, then db, then dx with need_dx (each overwritten whole). x and b
// stand as read on every route: the saved one reads cols and conv_out in their place.
struct BlockBackwardFootprint {
  core::ReadExtent x, w, b, gout, idx, cols, conv_out;
  core::WriteExtent dx, dw, db;
};
BlockBackwardFootprint block_backward_footprint(const std::vector<std::int32_t>& conv_rec,
                                                const std::vector<std::int32_t>& pool_rec, bool has_pool,
                                                bool need_dx, bool saved);

// ---- Optimizers -----------------------------------------------------------------------------

// One SGD step over n elements in place (hyper: six words); buf is touched only with a
// non-zero momentum. Element i reads and writes element i of each: the caller applies the
// placement rule by the footprint below.
void sgd_run(float* param, const float* grad, float* buf, const float* hyper, std::int64_t n);
// Its footprint: the parameter updated and the gradient read, lanes of n; buf updated with a
// momentum, else standing as read.
struct SgdFootprint {
  core::WriteExtent param;
  core::ReadExtent grad;
  core::WriteExtent buf;
};
inline SgdFootprint sgd_footprint(std::int64_t n, float momentum) {
  return {.param = core::updates(n),
          .grad = core::lane_reads(n),
          .buf = core::stored_when(momentum != 0.0f, core::updates(n), core::reads(n))};
}
// One Adam step over n elements in place (hyper: the nine-word row; state: 2n values, the
// first moments then the second). Eight elements at a time only with `lanes_apart` (element
// i reads nothing another element writes), else element by element; the same bits.
void adam_run(float* param, const float* grad, float* state, const float* hyper, std::int64_t n, bool lanes_apart);
// Its footprint: the parameter, the gradient and the two moment halves (state and state + n)
// are lanes of n, lanes_apart being the four apart.
struct AdamFootprint {
  core::WriteExtent param;
  core::ReadExtent grad;
  core::WriteExtent first, second;
};
inline AdamFootprint adam_footprint(std::int64_t n) {
  return {.param = core::updates(n), .grad = core::lane_reads(n), .first = core::updates(n), .second = core::updates(n)};
}

// ---- Adaptive pooling -------------------------------------------------------------------

// kind 0 average forward, 1 average backward, 2 max forward, other max backward; dims
// [N, C, H, W, OH, OW], all >= 1. Returns (output, indices): the output has N·C·OH·OW
// values (kinds 0, 2) or N·C·H·W (kinds 1, 3); the indices are kind 2's recorded
// positions, else `indices` unchanged.
std::pair<std::vector<float>, std::vector<std::int32_t>> adaptive_pool_host(
    std::vector<float> source, std::vector<std::int32_t> indices, std::vector<std::int32_t> dims,
    std::int64_t kind);

}  // namespace deruzo::x_cnn::host::ops_host
