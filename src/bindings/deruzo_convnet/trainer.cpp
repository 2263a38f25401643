// The epoch trainer: one call runs every minibatch of an epoch (gather, blocks, head, loss,
// backward, optimizer) on the caller's resident buffers with the interpreter lock released.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/footprint.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo_convnet {
namespace {

namespace oh = deruzo::x_cnn::host::ops_host;
namespace ops = deruzo::x_cnn::ops;
namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::Owned;
using deruzo::bindings::seq_length;
using deruzo::bindings::Unlocked;
using hp::checked_count;
using deruzo::core::PlacedScope;

using Record = std::vector<std::int32_t>;

// Plan tables of one plan: per block the two records and the pooling flag.
struct Plan {
  std::vector<Record> conv, pool;
  std::vector<bool> has_pool;
};

Owned key_item(PyObject* spec, const char* key) { return Owned(PyMapping_GetItemString(spec, key)); }

Plan _epoch_plan(PyObject* plan, std::size_t nb) {
  if (static_cast<std::size_t>(seq_length(plan)) != nb)
    throw Refusal("x_cnn fit epoch: one [conv, pool] plan per block");
  Plan out;
  for (std::size_t i = 0; i < nb; ++i) {
    const Py_ssize_t at = static_cast<Py_ssize_t>(i);
    Item e0(plan, at);
    Item conv(e0.get(), 0);
    Item e1(plan, at);
    Item pool(e1.get(), 1);
    BlockPrms bp = _block_prms(conv.get(), pool.get());
    out.conv.push_back(std::move(bp.conv));
    out.pool.push_back(std::move(bp.pool));
    out.has_pool.push_back(bp.has_pool);
  }
  return out;
}

// The nine buffers of a block, in the order of its list.
struct BlockBuffers {
  std::int64_t w, b, gw, gb, out, idx, gout, cols, conv_out;
};

// The four buffers of the dense head.
struct HeadBuffers {
  std::int64_t W, b, dW, db;
};

// The working buffers of a step: the gathered rows and labels, the logits, their gradient,
// the probabilities, and (without blocks only) the gradient of the head's input.
struct WorkBuffers {
  std::int64_t rows, labels, logits, logit_grad, probs, head_in_grad;
};

// Elements of a block's buffers as its records size them: the most that either plan has a
// kernel touch (the input read, the weights, the output and its gradient, the pooling
// indices when the block pools, the column matrix and the pre-activation).
struct BlockSizes {
  std::int64_t in, w, b, out, idx, cols, conv_out;
};

// From the block kernels' own footprints (the records were checked as they were read).
BlockSizes block_sizes(const Plan (&plans)[2], std::size_t i) {
  BlockSizes z{};
  for (const Plan& plan : plans) {
    const oh::BlockForwardFootprint f = oh::block_forward_footprint(plan.conv[i], plan.pool[i], plan.has_pool[i], true);
    const oh::BlockBackwardFootprint g =
        oh::block_backward_footprint(plan.conv[i], plan.pool[i], plan.has_pool[i], false, true);
    z.in = std::max(z.in, f.x.n);
    z.w = std::max(z.w, f.w.n);
    z.b = std::max(z.b, g.b.n);
    z.out = std::max(z.out, f.out.n);
    z.idx = std::max(z.idx, f.idx.n);
    z.cols = std::max(z.cols, f.cols.n);
    z.conv_out = std::max(z.conv_out, f.conv_out.n);
  }
  return z;
}

struct Extents {
  std::int64_t rows, batch, width, in_features, classes, steps, stride, max_row;
  bool adam;
};

// What an epoch's spec argument names: the addresses of the epoch's buffers, the
// optimizer's lists and the two plans.
struct EpochSpec {
  std::vector<BlockBuffers> blocks;
  HeadBuffers head{};
  WorkBuffers work{};
  std::int64_t data_x = 0, data_y = 0;  // the data rows and labels
  std::int64_t width = 0, in_features = 0, classes = 0;
  std::vector<std::int64_t> counts, pa, ga, sa;  // per optimizer entry: count, param, grad, state
  Plan plans[2];                                 // the full steps' and the short last step's
};

// The epoch's buffers as their listing returned them, the pointers its kernels are handed.
struct BlockPointers {
  const float *w, *b;
  float *gw, *gb, *out;
  std::int32_t* idx;
  float *gout, *cols, *conv_out;
};
struct HeadPointers {
  const float *W = nullptr, *b = nullptr;
  float *dW = nullptr, *db = nullptr;
};
struct WorkPointers {
  float* rows = nullptr;
  std::int32_t* labels = nullptr;
  float *logits = nullptr, *logit_grad = nullptr, *probs = nullptr;
  float* head_in_grad = nullptr;  // listed only without blocks
};
struct EpochPointers {
  std::vector<BlockPointers> blocks;
  HeadPointers head;
  WorkPointers work;
  const float* xs = nullptr;           // the data rows
  const std::int32_t* ys = nullptr;    // the data labels
  std::vector<float*> params, states;  // the optimizer's entries
  std::vector<const float*> grads;
};

// What the epoch does per kernel call, from where its buffers lie. A kernel call is placed
// when its own buffers meet: it then runs under the one-worker scope, in its one-worker order.
struct Route {
  bool gather_placed = false;  // the row gather: row after row, each order entry read as it is used
  // The head's bias step in element order (the logits meet the head's bias); the product
  // reads its inputs whole into a scratch first and keeps its workers.
  bool head_bias_placed = false, loss_placed = false, head_back_placed = false;
  std::vector<char> back_placed;  // per block: its backward
  // Per plan (the full steps, the short last one) and block: its forward on the steps that do
  // not store the column matrix [0] and on those that do [1].
  std::vector<char> fwd_placed[2][2];
  // Per optimizer entry: its step (SGD's without a momentum [0] and with one [1]; Adam's [0]).
  std::vector<char> opt_placed[2];
  // Per block: every step keeps the column matrix (the forward stores it, the backward reads
  // it). Otherwise the matrix is stored only on the steps whose matrices the caller is left
  // with and the backward reads the columns from the block's input again, which no buffer
  // of the call can then tell apart.
  std::vector<char> keep;
  // Every buffer apart: a block that pools 2 × 2 reads its ReLU's gate from its pooled output
  // (oh::pooled_gate), and stores its pre-activation only on the steps whose matrices the
  // caller is left with, as the column matrices.
  bool apart = false;
};

// The parameters and gradients an optimizer entry may name, with their counts, in the order
// [w, b, gw, gb] per block, then [W, b, dW, db] of the head; a parameter so named is written
// (a gradient is written anyway).
struct Named {
  std::int64_t at, n;
  bool param;
  float* written = nullptr;  // when listed as written
  const float* read = nullptr;
};

std::vector<Named> named_of(const EpochSpec& s, const std::vector<BlockSizes>& sizes) {
  std::vector<Named> named;
  named.reserve(4 * s.blocks.size() + 4);
  for (std::size_t i = 0; i < s.blocks.size(); ++i) {
    const BlockBuffers& b = s.blocks[i];
    named.insert(named.end(), {{b.w, sizes[i].w, true}, {b.b, sizes[i].b, true}, {b.gw, sizes[i].w, false},
                               {b.gb, sizes[i].b, false}});
  }
  const HeadBuffers& head = s.head;
  const std::int64_t weights = deruzo::core::host_sat_mul(s.classes, s.in_features);
  named.insert(named.end(), {{head.W, weights, true}, {head.b, s.classes, true}, {head.dW, weights, false},
                             {head.db, s.classes, false}});
  return named;
}

// Lists the optimizer's entries, then the parameters and gradients of `named` (written when
// an entry names them, else a parameter is read), and gives in `to` the entries' pointers:
// an entry that names one of `named` takes its pointer.
void list_optimizer(Buffers& call, const EpochSpec& s, std::vector<Named>& named, bool adam, EpochPointers& to) {
  const std::vector<std::int64_t>& counts = s.counts;
  std::vector<bool> updated(named.size(), false);
  const auto own = [&](std::int64_t address, std::int64_t n) -> std::ptrdiff_t {
    for (std::size_t k = 0; k < named.size(); ++k)
      if (named[k].at == address && named[k].n == n) return static_cast<std::ptrdiff_t>(k);
    return -1;
  };
  // An entry naming a buffer of its own takes that buffer's pointer once it is listed.
  std::vector<std::ptrdiff_t> own_param(counts.size()), own_grad(counts.size());
  to.params.assign(counts.size(), nullptr);
  to.grads.assign(counts.size(), nullptr);
  to.states.assign(counts.size(), nullptr);
  for (std::size_t j = 0; j < counts.size(); ++j) {
    own_param[j] = own(s.pa[j], counts[j]);
    if (own_param[j] < 0)
      to.params[j] = call.at<float>(As::write, s.pa[j], counts[j]);
    else
      updated[static_cast<std::size_t>(own_param[j])] = true;
    own_grad[j] = own(s.ga[j], counts[j]);
    if (own_grad[j] < 0) to.grads[j] = call.at<const float>(As::read, s.ga[j], counts[j]);
    to.states[j] = call.at<float>(As::write, s.sa[j], deruzo::core::host_sat_mul(counts[j], adam ? 2 : 1));
  }
  for (std::size_t k = 0; k < named.size(); ++k) {
    Named& u = named[k];
    if (u.param && !updated[k]) {  // a parameter no entry names is read by its layer only
      u.read = call.at<const float>(As::read, u.at, u.n);
    } else {
      u.written = call.at<float>(As::write, u.at, u.n);
      u.read = u.written;
    }
  }
  for (std::size_t j = 0; j < counts.size(); ++j) {
    if (own_param[j] >= 0) to.params[j] = named[static_cast<std::size_t>(own_param[j])].written;
    if (own_grad[j] >= 0) to.grads[j] = named[static_cast<std::size_t>(own_grad[j])].read;
  }
}

// Lists every buffer of the epoch in `call`, each once, with the most elements any step's
// kernels touch in it, and gives in `to` the pointers the listing returned. The optimizer
// lists are the exception: an entry that names exactly a block's or the head's own parameter
// or gradient (same address, same count) is that buffer, updated in place between steps, and
// is listed as it.
void list_epoch(Buffers& call, const EpochSpec& s, const std::vector<BlockSizes>& sizes, const Extents& e,
                EpochPointers& to) {
  using deruzo::core::host_sat_mul;
  const std::size_t nb = s.blocks.size();
  const std::int64_t m = std::min(e.batch, e.rows);  // the most rows of a step
  const std::int64_t head_in = host_sat_mul(m, e.in_features);
  std::vector<Named> named = named_of(s, sizes);
  list_optimizer(call, s, named, e.adam, to);
  to.blocks.resize(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockBuffers& b = s.blocks[i];
    const BlockSizes& z = sizes[i];
    BlockPointers& p = to.blocks[i];
    const Named* const own_four = &named[4 * i];  // w, b, gw, gb
    p.w = own_four[0].read;
    p.b = own_four[1].read;
    p.gw = own_four[2].written;
    p.gb = own_four[3].written;
    // The output is read as the next block's input (or the head's), and its gradient written
    // as that block's input gradient (or the head's): each as its reader's record sizes it.
    const std::int64_t next_in = i + 1 < nb ? sizes[i + 1].in : head_in;
    p.out = call.at<float>(As::write, b.out, std::max(z.out, next_in));
    p.idx = call.at<std::int32_t>(As::write, b.idx, z.idx);
    p.gout = call.at<float>(As::write, b.gout, std::max(z.out, next_in));
    p.cols = call.at<float>(As::write, b.cols, z.cols);
    p.conv_out = call.at<float>(As::write, b.conv_out, z.conv_out);
  }
  const Named* const head_four = &named[4 * nb];  // W, b, dW, db
  to.head = {head_four[0].read, head_four[1].read, head_four[2].written, head_four[3].written};
  // The gathered rows as the gather writes them and as block 0 (or the head) reads them.
  const WorkBuffers& w = s.work;
  const std::int64_t logits = host_sat_mul(m, e.classes);
  const std::int64_t rows = std::max(host_sat_mul(m, e.width), nb == 0 ? head_in : sizes[0].in);
  WorkPointers& wp = to.work;
  wp.rows = call.at<float>(As::write, w.rows, rows);
  wp.labels = call.at<std::int32_t>(As::write, w.labels, m);
  wp.logits = call.at<float>(As::write, w.logits, logits);
  wp.logit_grad = call.at<float>(As::write, w.logit_grad, logits);
  wp.probs = call.at<float>(As::write, w.probs, logits);
  if (nb == 0) wp.head_in_grad = call.at<float>(As::write, w.head_in_grad, head_in);
  to.xs = call.at<const float>(As::read, s.data_x, host_sat_mul(e.max_row + 1, e.width));
  to.ys = call.at<const std::int32_t>(As::read, s.data_y, e.max_row + 1);
}

[[noreturn]] void negative_entry(std::int64_t i, std::int32_t v) {
  throw Refusal("x_cnn fit epoch: order entry " + std::to_string(i) + " is negative (" + std::to_string(v) + ")");
}

// An order entry as a step reads it: a store of an earlier kernel may have changed it, so
// a row outside those the order named at the start (the data the call was handed) is
// refused where it would be used, before the data is read.
std::int32_t data_row(const std::int32_t* ord, std::int64_t start, std::int64_t r, std::int64_t max_row) {
  const std::int32_t row = ord[r];
  if (row < 0) negative_entry(start + r, row);
  if (row > max_row)
    throw Refusal("x_cnn fit epoch: order entry " + std::to_string(start + r) + " names a row past the data (" +
                  std::to_string(row) + ")");
  return row;
}

constexpr const char* kPrefix = "x_cnn fit epoch";

// The spec's buffers and plans, each refused in turn when malformed.
EpochSpec read_spec(PyObject* spec) {
  EpochSpec s;
  {
    Owned list = key_item(spec, "blocks");
    const Py_ssize_t nb = seq_length(list.get());
    for (Py_ssize_t i = 0; i < nb; ++i) {
      Item b(list.get(), i);
      Py_ssize_t len = 0;
      const std::vector<std::int64_t> v = _ints(b.get(), 9, &len);
      if (len != 9)
        throw Refusal("x_cnn fit epoch: a block is [w, b, gw, gb, out, idx, gout, cols, conv out]");
      s.blocks.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
    }
  }
  const std::size_t nb = s.blocks.size();
  const std::vector<std::int64_t> head = _ints(key_item(spec, "head").get(), 4);
  if (head.size() < 4) throw Refusal("x_cnn fit epoch: head is [W, b, dW, db]");
  s.head = {head[0], head[1], head[2], head[3]};
  const std::vector<std::int64_t> a = _ints(key_item(spec, "a").get(), 6);
  if (a.size() < (nb == 0 ? 6u : 5u))
    throw Refusal("x_cnn fit epoch: a holds 5 working buffers (6 without blocks), got " + std::to_string(a.size()));
  s.work = {a[0], a[1], a[2], a[3], a[4], nb == 0 ? a[5] : 0};
  const std::vector<std::int64_t> data = _ints(key_item(spec, "data").get(), 3);
  if (data.size() < 3) throw Refusal("x_cnn fit epoch: data is [rows, labels, width]");
  s.data_x = data[0];
  s.data_y = data[1];
  const std::vector<std::int64_t> dims = _ints(key_item(spec, "dims").get(), 2);
  if (dims.size() < 2) throw Refusal("x_cnn fit epoch: dims is [in_features, classes]");
  {
    Owned opt = key_item(spec, "opt");
    Item o0(opt.get(), 0), o1(opt.get(), 1), o2(opt.get(), 2), o3(opt.get(), 3);
    s.counts = _list_counts(o0.get(), o1.get(), o2.get(), o3.get());
    // Each list held one entry per count a moment ago; no more are read.
    const auto k = static_cast<Py_ssize_t>(s.counts.size());
    Item p0(opt.get(), 0);
    s.pa = _ints(p0.get(), k);
    Item p1(opt.get(), 1);
    s.ga = _ints(p1.get(), k);
    Item p2(opt.get(), 2);
    s.sa = _ints(p2.get(), k);
  }
  s.plans[0] = _epoch_plan(key_item(spec, "plan_full").get(), nb);
  s.plans[1] = _epoch_plan(key_item(spec, "plan_last").get(), nb);
  s.in_features = dims[0];
  s.classes = dims[1];
  s.width = data[2];
  if (s.in_features < 1 || s.classes < 1 || s.width < 0)
    throw Refusal("x_cnn fit epoch: positive in_features and classes and width >= 0 required");
  return s;
}

// Every other buffer the epoch writes or reads: refused when null instead of dereferenced.
void require_addresses(const EpochSpec& s) {
  const WorkBuffers& w = s.work;
  for (std::int64_t v : {w.rows, w.labels, s.data_x, s.data_y}) hp::require_address(v, "float32");
  for (std::size_t i = 0; i < s.blocks.size(); ++i) {
    const BlockBuffers& b = s.blocks[i];
    for (std::int64_t v : {b.w, b.b, b.gw, b.gb, b.out}) hp::require_address(v, "float32");
    if (s.plans[0].has_pool[i] || s.plans[1].has_pool[i]) hp::require_address(b.idx, "int32");
    for (std::int64_t v : {b.gout, b.cols, b.conv_out}) hp::require_address(v, "float32");
  }
  const HeadBuffers& h = s.head;
  for (std::int64_t v : {h.W, h.b, h.dW, h.db}) hp::require_address(v, "float32");
  for (std::int64_t v : {w.logits, w.logit_grad, w.probs}) hp::require_address(v, "float32");
  if (s.blocks.empty()) hp::require_address(w.head_in_grad, "float32");
  for (const auto* list : {&s.pa, &s.ga, &s.sa})
    for (std::int64_t v : *list) hp::require_address(v, "float32");
}

// What a run of the epoch needs: its extents, plans, optimizer counts, the pointers its
// kernels are handed and the route of each kernel call.
struct Epoch {
  Extents e{};
  Plan plans[2];
  std::vector<std::int64_t> counts;
  const std::int32_t* order = nullptr;  // the row order
  const double* table = nullptr;        // the optimizer's row per step
  double* losses = nullptr;             // the loss per step
  EpochPointers to;
  Route route;
};

// ---- Each kernel call's buffers, by the kernel's footprint ----------------------------------

using deruzo::core::Composed;
namespace dc = deruzo::core;

// Block i's input (the gathered rows for the first) and the gradient its backward writes
// there (none for the first); the head's input and its gradient.
const float* input_of(const EpochPointers& to, std::size_t i) { return i == 0 ? to.work.rows : to.blocks[i - 1].out; }
float* input_grad_of(const EpochPointers& to, std::size_t i) { return i == 0 ? nullptr : to.blocks[i - 1].gout; }
const float* head_input_of(const EpochPointers& to) { return to.blocks.empty() ? to.work.rows : to.blocks.back().out; }
float* head_input_grad_of(const EpochPointers& to) {
  return to.blocks.empty() ? to.work.head_in_grad : to.blocks.back().gout;
}

// One kind of step: its rows and its plan (the full steps; the short last one).
struct StepKind {
  std::int64_t m;
  const Plan* plan;
};

std::vector<StepKind> step_kinds(const Epoch& ep) {
  std::vector<StepKind> kinds;
  if (ep.e.rows >= ep.e.batch) kinds.push_back({ep.e.batch, &ep.plans[0]});
  if (ep.e.rows % ep.e.batch != 0) kinds.push_back({ep.e.rows % ep.e.batch, &ep.plans[1]});
  return kinds;
}

// The row gather: the gathered rows from the data rows the order names (the trainer's own
// loop, whose footprint is stated here).
void gather_call(Composed& c, const Epoch& ep, const StepKind& k) {
  using dc::host_sat_mul;
  c(ep.to.work.rows, dc::writes(host_sat_mul(k.m, ep.e.width)))(ep.order, dc::reads(ep.e.rows));
  c(ep.to.xs, dc::reads(host_sat_mul(ep.e.max_row + 1, ep.e.width)));
}
// The block forward, storing the column matrix unless `with_cols` is false.
void block_forward_call(Composed& c, const Epoch& ep, const StepKind& k, std::size_t i, bool with_cols = true) {
  const BlockPointers& b = ep.to.blocks[i];
  const Plan& p = *k.plan;
  const oh::BlockForwardFootprint f = oh::block_forward_footprint(p.conv[i], p.pool[i], p.has_pool[i], true);
  c(input_of(ep.to, i), f.x)(b.w, f.w)(b.b, f.b)(b.out, f.out)(b.idx, f.idx);
  if (with_cols) c(b.cols, f.cols);
  c(b.conv_out, f.conv_out);
}
void head_forward_call(Composed& c, const Epoch& ep, const StepKind& k) {
  const oh::LinearForwardFootprint f = oh::linear_forward_footprint(k.m, ep.e.in_features, ep.e.classes);
  c(head_input_of(ep.to), f.x)(ep.to.head.W, f.W)(ep.to.head.b, f.b)(ep.to.work.logits, f.y);
}
void loss_call(Composed& c, const Epoch& ep, const StepKind& k) {
  const WorkPointers& w = ep.to.work;
  const oh::SoftmaxXentFootprint f = oh::softmax_xent_footprint(k.m, ep.e.classes);
  c(w.logits, f.logits)(w.labels, f.labels)(w.logit_grad, f.grad)(w.probs, f.probs);
}
void head_backward_call(Composed& c, const Epoch& ep, const StepKind& k) {
  const HeadPointers& h = ep.to.head;
  const oh::LinearBackwardFootprint f = oh::linear_backward_footprint(k.m, ep.e.in_features, ep.e.classes);
  c(head_input_of(ep.to), f.x)(h.W, f.W)(ep.to.work.logit_grad, f.dy);
  c(head_input_grad_of(ep.to), f.dx)(h.dW, f.dW)(h.db, f.db);
}
void block_backward_call(Composed& c, const Epoch& ep, const StepKind& k, std::size_t i) {
  const BlockPointers& b = ep.to.blocks[i];
  const Plan& p = *k.plan;
  const oh::BlockBackwardFootprint f = oh::block_backward_footprint(p.conv[i], p.pool[i], p.has_pool[i], i > 0, true);
  c(input_of(ep.to, i), f.x)(b.w, f.w)(b.b, f.b)(b.gout, f.gout)(b.idx, f.idx)(b.cols, f.cols);
  c(b.conv_out, f.conv_out)(input_grad_of(ep.to, i), f.dx)(b.gw, f.dw)(b.gb, f.db);
}

// Optimizer entry j's step: Adam's, or SGD's with or without a momentum (its buffer is then
// updated, else only read).
void optimizer_call(Composed& c, const Epoch& ep, std::size_t j, bool momentum) {
  const std::int64_t n = ep.counts[j];
  float* const param = ep.to.params[j];
  float* const state = ep.to.states[j];
  if (ep.e.adam) {
    const oh::AdamFootprint f = oh::adam_footprint(n);
    c(param, f.param)(ep.to.grads[j], f.grad)(state, f.first)(state + n, f.second);
  } else {
    const oh::SgdFootprint f = oh::sgd_footprint(n, momentum ? 1.0f : 0.0f);
    c(param, f.param)(ep.to.grads[j], f.grad)(state, f.buf);
  }
}

// Whether the buffers of the kernel call that `fill` names meet on a step of any kind.
template <class Fill>
bool call_meets(const Epoch& ep, Fill&& fill) {
  for (const StepKind& k : step_kinds(ep)) {
    Composed c;
    fill(c, k);
    if (c.meets()) return true;
  }
  return false;
}

// Whether block i keeps its column matrix on every step (without all_keep).
bool keeps_matrix(const dc::Placement& all, const Epoch& ep, std::size_t i) {
  const std::size_t nb = ep.to.blocks.size();
  for (const StepKind& k : step_kinds(ep)) {
    const Plan& p = *k.plan;
    const oh::BlockForwardFootprint f = oh::block_forward_footprint(p.conv[i], p.pool[i], p.has_pool[i], true);
    // The matrix shares memory with another buffer of the call (its own listing is one).
    if (dc::sharing(all, dc::span(ep.to.blocks[i].cols, 0, f.cols.n)) > 1) return true;
    // The block's input stands, from its forward to its backward, as the columns were taken
    // from it: nothing the step writes in between lies over it (the forwards from this block
    // on, the head, the loss and its record, and the backwards down to this block's).
    Composed between;
    between(ep.losses, dc::writes(ep.e.steps));
    for (std::size_t j = i; j < nb; ++j) block_forward_call(between, ep, k, j);
    head_forward_call(between, ep, k);
    loss_call(between, ep, k);
    head_backward_call(between, ep, k);
    for (std::size_t j = i; j < nb; ++j) block_backward_call(between, ep, k, j);
    if (dc::writes_share(between.placement(), dc::span(input_of(ep.to, i), 0, f.x.n))) return true;
  }
  return false;
}

Route route_of(const dc::Placement& all, const Epoch& ep) {
  const std::size_t nb = ep.to.blocks.size();
  Route r;
  // An order entry that a step's stores can change may name a data row past those the order
  // named at the start, wherever it lies: the gather then runs row after row.
  const bool order_changes = dc::writes_share(all, dc::span(ep.order, 0, ep.e.rows));
  r.gather_placed = order_changes || call_meets(ep, [&](Composed& c, const StepKind& k) { gather_call(c, ep, k); });
  r.head_bias_placed = call_meets(ep, [&](Composed& c, const StepKind& k) { head_forward_call(c, ep, k); });
  r.loss_placed = call_meets(ep, [&](Composed& c, const StepKind& k) { loss_call(c, ep, k); });
  r.head_back_placed = call_meets(ep, [&](Composed& c, const StepKind& k) { head_backward_call(c, ep, k); });
  r.back_placed.resize(nb);
  for (std::size_t i = 0; i < nb; ++i)
    r.back_placed[i] = call_meets(ep, [&](Composed& c, const StepKind& k) { block_backward_call(c, ep, k, i); });
  // The forwards by the plan of each kind of step, as the step runs them.
  for (auto& by_cols : r.fwd_placed)
    for (std::vector<char>& placed : by_cols) placed.assign(nb, 0);
  for (const StepKind& k : step_kinds(ep)) {
    const std::size_t plan = k.plan == &ep.plans[1] ? 1 : 0;
    for (std::size_t cols = 0; cols < 2; ++cols)
      for (std::size_t i = 0; i < nb; ++i) {
        Composed c;
        block_forward_call(c, ep, k, i, cols != 0);
        r.fwd_placed[plan][cols][i] = c.meets() ? 1 : 0;
      }
  }
  for (std::size_t momentum = 0; momentum < 2; ++momentum) {
    r.opt_placed[momentum].assign(ep.counts.size(), 0);
    for (std::size_t j = 0; j < ep.counts.size(); ++j) {
      Composed c;
      optimizer_call(c, ep, j, momentum != 0);
      r.opt_placed[momentum][j] = c.meets() ? 1 : 0;
    }
  }
  // Every block keeps its matrix when an order entry or a label can change within the
  // epoch: a step may then stop at its gather or at a label, leaving the caller that step's
  // matrices (and the labels the forward leaves decide which steps keep them). The labels'
  // own listing is one of the buffers that share their bytes.
  const std::int64_t m = std::min(ep.e.batch, ep.e.rows);
  const bool all_keep = order_changes || dc::sharing(all, dc::span(ep.to.work.labels, 0, m)) > 1;
  r.keep.assign(nb, all_keep ? 1 : 0);
  for (std::size_t i = 0; i < nb && !all_keep; ++i) r.keep[i] = keeps_matrix(all, ep, i) ? 1 : 0;
  return r;
}

// Reads the epoch's arguments, checks them and lists its buffers in `call`.
Epoch read_epoch(Buffers& call, PyObject* spec, PyObject* order_obj, PyObject* hyper_obj, PyObject* losses_obj,
                 PyObject* params) {
  const std::int64_t rows = int_truncating_item(params, 0);
  const std::int64_t batch = int_truncating_item(params, 1);
  const std::int64_t selector = int_truncating_item(params, 2);
  if (rows < 1 || batch < 1) throw Refusal("x_cnn fit epoch: positive rows and batch required");
  const std::int64_t stride = selector != 0 ? 9 : 6;
  EpochSpec s = read_spec(spec);
  const std::size_t nb = s.blocks.size();
  const std::int64_t steps = (rows - 1) / batch + 1;
  checked_count(batch, s.width, kPrefix, 4);
  checked_count(batch, s.in_features, kPrefix, 4);
  checked_count(batch, s.classes, kPrefix, 4);
  // Every count is checked before the first address is read.
  const std::int64_t table_n = call.counted<double>(stride, steps);
  for (std::int64_t n : s.counts) checked_count(n, selector != 0 ? 2 : 1, kPrefix, 4);

  Epoch ep;
  ep.order = call.read<std::int32_t>(order_obj, kBuffers.i32, rows);
  ep.table = call.read<double>(hyper_obj, kBuffers.f64, table_n);
  ep.losses = call.write<double>(losses_obj, kBuffers.f64, steps);
  require_addresses(s);
  std::int64_t max_row = -1;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (ep.order[i] < 0) negative_entry(i, ep.order[i]);
    max_row = std::max<std::int64_t>(max_row, ep.order[i]);
  }

  std::vector<BlockSizes> sizes;
  sizes.reserve(nb);
  for (std::size_t i = 0; i < nb; ++i) sizes.push_back(block_sizes(s.plans, i));
  ep.e = {rows, batch, s.width, s.in_features, s.classes, steps, stride, max_row, selector != 0};
  list_epoch(call, s, sizes, ep.e, ep.to);
  ep.plans[0] = std::move(s.plans[0]);
  ep.plans[1] = std::move(s.plans[1]);
  ep.counts = std::move(s.counts);
  // With every buffer apart, every kernel runs as it is and the matrices are kept only where
  // the caller sees them. Otherwise each kernel call whose own buffers meet runs under the
  // one-worker scope, and the blocks whose matrices another buffer could tell keep them.
  if (!call.apart()) {
    ep.route = route_of(call.placement(), ep);
  } else {
    ep.route.apart = true;
    ep.route.back_placed.assign(nb, 0);
    ep.route.keep.assign(nb, 0);
    for (auto& by_cols : ep.route.fwd_placed)
      for (std::vector<char>& placed : by_cols) placed.assign(nb, 0);
    for (std::vector<char>& placed : ep.route.opt_placed) placed.assign(ep.counts.size(), 0);
  }
  return ep;
}

// The row gather of the step over order entries [start, start + m).
void gather_rows(const Epoch& ep, std::int64_t start, std::int64_t m) {
  const std::int64_t width = ep.e.width;
  float* const xb = ep.to.work.rows;
  const float* const xs = ep.to.xs;
  // Each order entry is read where the steps read it, in the row gather and again in the
  // label gather; only an output laid over the order can make one negative, or past the
  // data, after the check above, and such an entry is refused where it would be used.
  const std::int32_t* ord = ep.order + start;
  if (!ep.route.gather_placed) {
    // Nothing the gather writes lies over the order: the entries stand while it runs.
    std::int64_t good = 0;
    while (good < m && ord[good] >= 0) ++good;
    if (width > 0)
      deruzo::core::parallel_split(good, oh::stage_tasks(good, good * width), [&](std::int64_t r0, std::int64_t r1) {
        for (std::int64_t r = r0; r < r1; ++r)
          std::memcpy(xb + r * width, xs + static_cast<std::int64_t>(ord[r]) * width,
                      static_cast<std::size_t>(width) * 4);
      });
    if (good < m) negative_entry(start + good, ord[good]);
  } else {
    for (std::int64_t r = 0; r < m; ++r) {
      const std::int32_t row = data_row(ord, start, r, ep.e.max_row);
      if (width > 0)
        std::memmove(xb + r * width, xs + static_cast<std::int64_t>(row) * width, static_cast<std::size_t>(width) * 4);
    }
  }
  std::int32_t* const yb = ep.to.work.labels;
  for (std::int64_t r = 0; r < m; ++r) yb[r] = ep.to.ys[data_row(ord, start, r, ep.e.max_row)];
}

// How a block's backward runs.
struct BackwardOptions {
  bool has_pool = false;  // the block pools (its indices are read)
  bool need_dx = false;   // the input gradient is formed (every block but the first)
  bool saved = false;     // conv_out (and cols unless null) are the forward's kept buffers
  const float* cols = nullptr;  // the kept column matrix, or null to take the columns from x again
  const float* pooled = nullptr;  // the pooled output, to read the ReLU's gate from, or null
};

void block_backward(const float* x, const BlockPointers& b, const std::int32_t* idx, float* dx, const Plan& plan,
                    std::size_t i, const BackwardOptions& o) {
  oh::conv_block_backward_into(x, b.w, b.b, b.gout, idx, dx, b.gw, b.gb, plan.conv[i], plan.pool[i], o.has_pool,
                               o.need_dx, o.saved, o.cols, b.conv_out, o.pooled);
}

// Step s: the gather, the blocks and the head forward, the loss, the backward and the
// optimizer steps.
void run_step(const Epoch& ep, std::int64_t s, std::int32_t* spare_idx) {
  const Extents& e = ep.e;
  const EpochPointers& to = ep.to;
  const std::size_t nb = to.blocks.size();
  const std::int64_t start = s * e.batch;
  const std::int64_t m = std::min(e.batch, e.rows - start);
  const std::size_t plan_at = e.batch > e.rows - start ? 1 : 0;
  const Plan& plan = ep.plans[plan_at];
  gather_rows(ep, start, m);
  const std::int32_t* const yb = to.work.labels;
  // The column matrices of a block that does not keep them are written only by the steps
  // whose matrices the caller is left with: the last step, the one before it where the
  // last is short, or a step that ends the epoch on a label.
  const bool short_last = e.rows - (e.steps - 1) * e.batch < e.batch;
  const auto is_bad = [&](std::int32_t y) { return y >= e.classes; };
  const bool seen = std::any_of(yb, yb + m, is_bad) || s + 1 == e.steps || (s + 2 == e.steps && short_last);
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockPointers& b = to.blocks[i];
    std::int32_t* idx = plan.has_pool[i] ? b.idx : spare_idx;
    float* const cols = seen || ep.route.keep[i] ? b.cols : nullptr;
    const bool unkept_pre = ep.route.apart && !seen && oh::pooled_gate(plan.has_pool[i], plan.pool[i]);
    const PlacedScope scope(ep.route.fwd_placed[plan_at][cols != nullptr ? 1 : 0][i] != 0);
    oh::conv_block_forward_into(input_of(to, i), b.w, b.b, b.out, idx, plan.conv[i], plan.pool[i], plan.has_pool[i],
                                true, cols, unkept_pre ? nullptr : b.conv_out, scope.shared());
  }
  const float* h = head_input_of(to);
  const WorkPointers& w = to.work;
  oh::linear_forward_into(h, to.head.W, to.head.b, w.logits, m, e.in_features, e.classes, ep.route.head_bias_placed);
  // The labels as they stand after the forward pass.
  if (std::any_of(yb, yb + m, is_bad)) throw Refusal("x_cnn softmax: a label is not a class index");
  float loss = 0.0f;
  if (ep.route.loss_placed) {
    const PlacedScope scope(true);
    loss = oh::softmax_xent_in_order(w.logits, yb, w.logit_grad, w.probs, m, e.classes);
  } else {
    loss = oh::softmax_xent_into(w.logits, yb, w.logit_grad, w.probs, m, e.classes);
  }
  ep.losses[s] = static_cast<double>(loss);
  {
    const PlacedScope scope(ep.route.head_back_placed);
    oh::linear_backward_into(h, to.head.W, w.logit_grad, head_input_grad_of(to), to.head.dW, to.head.db, m,
                             e.in_features, e.classes);
  }
  for (std::size_t i = nb; i-- > 0;) {
    const BlockPointers& b = to.blocks[i];
    const std::int32_t* idx = plan.has_pool[i] ? b.idx : spare_idx;
    const PlacedScope scope(ep.route.back_placed[i] != 0);
    block_backward(input_of(to, i), b, idx, input_grad_of(to, i), plan, i,
                   {.has_pool = plan.has_pool[i],
                    .need_dx = i > 0,
                    .saved = true,
                    .cols = ep.route.keep[i] ? b.cols : nullptr,
                    .pooled = ep.route.apart ? b.out : nullptr});
  }
  std::vector<float> row(static_cast<std::size_t>(e.stride));
  for (std::int64_t j = 0; j < e.stride; ++j) row[j] = static_cast<float>(ep.table[s * e.stride + j]);
  const std::size_t momentum = !e.adam && row[1] != 0.0f ? 1 : 0;
  for (std::size_t j = 0; j < ep.counts.size(); ++j) {
    const PlacedScope scope(ep.route.opt_placed[momentum][j] != 0);
    if (e.adam)
      oh::adam_run(to.params[j], to.grads[j], to.states[j], row.data(), ep.counts[j], !scope.shared());
    else
      oh::sgd_run(to.params[j], to.grads[j], to.states[j], row.data(), ep.counts[j]);
  }
}

// Runs every step of the epoch; the interpreter lock is released by the caller.
void run_epoch(const Epoch& ep) {
  std::int32_t spare_idx[1] = {0};
  for (std::int64_t s = 0; s < ep.e.steps; ++s) run_step(ep, s, spare_idx);
}

}  // namespace

PyObject* fit_epoch_body(PyObject* spec, PyObject* order_obj, PyObject* hyper_obj, PyObject* losses_obj,
                         PyObject* params) {
  Buffers call(kArgs, kPrefix);
  const Epoch epoch = read_epoch(call, spec, order_obj, hyper_obj, losses_obj, params);
  {
    Unlocked nogil;
    run_epoch(epoch);
  }
  return PyLong_FromLongLong(epoch.e.steps);
}

PyObject* fit_epoch_r_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    return fit_epoch_body(args[0], args[1], args[2], args[3], args[4]);
  });
}

}  // namespace deruzo_convnet
