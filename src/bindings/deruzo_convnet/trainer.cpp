// The epoch trainer: one call runs every minibatch of an epoch (gather, blocks, head, loss,
// backward, optimizer) on the caller's resident buffers with the interpreter lock released.
#include <algorithm>
#include <array>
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
#include "core/placement.hpp"
#include "core/parallel.hpp"
#include "x_cnn/host/conv_implicit.hpp"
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
using deruzo::core::Use;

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

// Elements of a block's buffers as its records size them: the most that either plan has a
// kernel touch (the input read, the weights, the output and its gradient, the pooling
// indices when the block pools, the column matrix and the pre-activation).
struct BlockSizes {
  std::int64_t in, w, b, out, idx, cols, conv_out;
};

BlockSizes block_sizes(const Plan (&plans)[2], std::size_t i) {
  using deruzo::core::host_sat_mul;
  BlockSizes z{};
  for (const Plan& plan : plans) {
    const deruzo::x_cnn::host::conv_implicit::Conv c(plan.conv[i]);
    const std::int64_t K = host_sat_mul(c.Ci, host_sat_mul(c.KH, c.KW));
    const std::int64_t M = host_sat_mul(c.N, host_sat_mul(c.OH, c.OW));
    const std::int64_t Z = host_sat_mul(M, c.Co);
    const std::int64_t outs = plan.has_pool[i] ? oh::_pool_sizes(plan.pool[i]).second : Z;
    z.in = std::max(z.in, host_sat_mul(host_sat_mul(c.N, c.Ci), host_sat_mul(c.H, c.W)));
    z.w = std::max(z.w, host_sat_mul(c.Co, K));
    z.b = std::max(z.b, c.Co);
    z.out = std::max(z.out, outs);
    z.idx = std::max(z.idx, plan.has_pool[i] ? outs : 0);
    z.cols = std::max(z.cols, host_sat_mul(M, K));
    z.conv_out = std::max(z.conv_out, Z);
  }
  return z;
}

struct Extents {
  std::int64_t rows, batch, width, in_features, classes, steps, stride, max_row;
  bool adam;
};

// The epoch's buffers as their listing returned them, the pointers its kernels are handed.
struct BlockPointers {
  const float *w, *b;
  float *gw, *gb, *out;
  std::int32_t* idx;
  float *gout, *cols, *conv_out;
};
struct EpochPointers {
  std::vector<BlockPointers> blocks;
  const float *W = nullptr, *b = nullptr;  // the head's parameters
  float *dW = nullptr, *db = nullptr;
  float* xb = nullptr;                 // a[0]
  std::int32_t* yb = nullptr;          // a[1]
  float* work[4] = {};                 // a[2 .. 5] (a[5] only without blocks)
  const float* xs = nullptr;           // the data rows
  const std::int32_t* ys = nullptr;    // the data labels
  std::vector<float*> params, states;  // the optimizer's entries
  std::vector<const float*> grads;
};

// Where the epoch's buffers stand in the call's list (-1: not listed, no elements).
struct Listed {
  int order = -1, losses = -1, data_x = -1, data_y = -1;
  int a[6] = {-1, -1, -1, -1, -1, -1};
  int head[4] = {-1, -1, -1, -1};
  std::vector<std::array<int, 9>> blocks;  // per block, in the order of its list
};

// What the epoch does per kernel call, from where its buffers lie. A kernel call is placed
// when its own buffers meet: it then runs under the one-worker scope, in its one-worker order.
// The fused block forward and the optimizer steps judge their own buffers.
struct Route {
  bool gather_placed = false;  // the row gather: row after row, each order entry read as it is used
  // The head's bias step in element order (the logits meet the head's bias); the product
  // reads its inputs whole into a scratch first and keeps its workers.
  bool head_bias_placed = false, loss_placed = false, head_back_placed = false;
  std::vector<char> back_placed;  // per block: its backward
  // Per block: every step keeps the column matrix (the forward stores it, the backward reads
  // it). Otherwise the matrix is stored only on the steps whose matrices the caller is left
  // with and the backward reads the columns from the block's input again, which no buffer
  // of the call can then tell apart.
  std::vector<char> keep;
};

// Lists every buffer of the epoch in `call`, each once, with the most elements any step's
// kernels touch in it, and gives in `to` the pointers the listing returned. The optimizer
// lists are the exception: an entry that names exactly a block's or the head's own parameter
// or gradient (same address, same count) is that buffer, updated in place between steps, and
// is listed as it.
Listed list_epoch(Buffers& call, const std::vector<BlockBuffers>& blocks, const std::vector<BlockSizes>& sizes,
                  const HeadBuffers& head, const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& data,
                  const std::vector<std::int64_t>& pa, const std::vector<std::int64_t>& ga,
                  const std::vector<std::int64_t>& sa, const std::vector<std::int64_t>& counts, const Extents& e,
                  EpochPointers& to) {
  using deruzo::core::host_sat_mul;
  const std::size_t nb = blocks.size();
  const std::int64_t m = std::min(e.batch, e.rows);  // the most rows of a step
  const std::int64_t head_in = host_sat_mul(m, e.in_features);
  // The buffer's place in the list (-1: not listed), its pointer in p.
  const auto list = [&]<class T>(As as, std::int64_t address, std::int64_t n, T*& p) -> int {
    const std::size_t before = call.placement().size();
    p = call.at<T>(as, address, n);
    return call.placement().size() > before ? static_cast<int>(before) : -1;
  };

  // The parameters and gradients an optimizer entry may name, with their counts; a
  // parameter so named is written (a gradient is written anyway).
  struct Named {
    std::int64_t at, n;
    bool param;
    float* written = nullptr;  // when listed as written
    const float* read = nullptr;
  };
  std::vector<Named> named;
  named.reserve(4 * nb + 4);
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockBuffers& b = blocks[i];
    named.insert(named.end(), {{b.w, sizes[i].w, true}, {b.b, sizes[i].b, true}, {b.gw, sizes[i].w, false},
                               {b.gb, sizes[i].b, false}});
  }
  const std::int64_t weights = host_sat_mul(e.classes, e.in_features);
  named.insert(named.end(), {{head.W, weights, true}, {head.b, e.classes, true}, {head.dW, weights, false},
                             {head.db, e.classes, false}});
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
    own_param[j] = own(pa[j], counts[j]);
    if (own_param[j] < 0)
      list(As::write, pa[j], counts[j], to.params[j]);
    else
      updated[static_cast<std::size_t>(own_param[j])] = true;
    own_grad[j] = own(ga[j], counts[j]);
    if (own_grad[j] < 0) list(As::read, ga[j], counts[j], to.grads[j]);
    list(As::write, sa[j], host_sat_mul(counts[j], e.adam ? 2 : 1), to.states[j]);
  }
  Listed at;
  std::vector<int> named_at(named.size());
  for (std::size_t k = 0; k < named.size(); ++k) {
    Named& u = named[k];
    if (u.param && !updated[k]) {  // a parameter no entry names is read by its layer only
      named_at[k] = list(As::read, u.at, u.n, u.read);
    } else {
      named_at[k] = list(As::write, u.at, u.n, u.written);
      u.read = u.written;
    }
  }
  for (std::size_t j = 0; j < counts.size(); ++j) {
    if (own_param[j] >= 0) to.params[j] = named[static_cast<std::size_t>(own_param[j])].written;
    if (own_grad[j] >= 0) to.grads[j] = named[static_cast<std::size_t>(own_grad[j])].read;
  }
  at.blocks.resize(nb);
  to.blocks.resize(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockBuffers& b = blocks[i];
    const BlockSizes& z = sizes[i];
    std::array<int, 9>& ix = at.blocks[i];
    BlockPointers& p = to.blocks[i];
    for (int k = 0; k < 4; ++k) ix[static_cast<std::size_t>(k)] = named_at[4 * i + static_cast<std::size_t>(k)];
    p.w = named[4 * i].read;
    p.b = named[4 * i + 1].read;
    p.gw = named[4 * i + 2].written;
    p.gb = named[4 * i + 3].written;
    // The output is read as the next block's input (or the head's), and its gradient written
    // as that block's input gradient (or the head's): each as its reader's record sizes it.
    const std::int64_t next_in = i + 1 < nb ? sizes[i + 1].in : head_in;
    ix[4] = list(As::write, b.out, std::max(z.out, next_in), p.out);
    ix[5] = list(As::write, b.idx, z.idx, p.idx);
    ix[6] = list(As::write, b.gout, std::max(z.out, next_in), p.gout);
    ix[7] = list(As::write, b.cols, z.cols, p.cols);
    ix[8] = list(As::write, b.conv_out, z.conv_out, p.conv_out);
  }
  for (int k = 0; k < 4; ++k) at.head[k] = named_at[4 * nb + static_cast<std::size_t>(k)];
  to.W = named[4 * nb].read;
  to.b = named[4 * nb + 1].read;
  to.dW = named[4 * nb + 2].written;
  to.db = named[4 * nb + 3].written;
  // The gathered rows as the gather writes them and as block 0 (or the head) reads them.
  const std::int64_t logits = host_sat_mul(m, e.classes);
  at.a[0] = list(As::write, a[0], std::max(host_sat_mul(m, e.width), nb == 0 ? head_in : sizes[0].in), to.xb);
  at.a[1] = list(As::write, a[1], m, to.yb);
  for (int k = 2; k < 5; ++k) at.a[k] = list(As::write, a[static_cast<std::size_t>(k)], logits, to.work[k - 2]);
  if (nb == 0) at.a[5] = list(As::write, a[5], head_in, to.work[3]);
  at.data_x = list(As::read, data[0], host_sat_mul(e.max_row + 1, e.width), to.xs);
  at.data_y = list(As::read, data[1], e.max_row + 1, to.ys);
  return at;
}

// Whether the buffers a kernel call is handed meet, each with the use that call makes of it.
bool kernel_meets(const deruzo::core::Placement& all, std::initializer_list<std::pair<int, Use>> own) {
  deruzo::core::Placement placed;
  for (const auto& [k, use] : own)
    if (k >= 0) {
      const deruzo::core::PlacedBuffer& b = all[static_cast<std::size_t>(k)];
      placed.list(reinterpret_cast<const void*>(b.at), static_cast<std::int64_t>(b.bytes), 1,
                  deruzo::core::is_read(use) ? As::read : As::write);
    }
  return !placed.apart();
}

// Whether listed buffers j and k share a byte.
bool share(const deruzo::core::Placement& all, int j, int k) {
  if (j < 0 || k < 0 || j == k) return false;
  return deruzo::core::buffers_share(all[static_cast<std::size_t>(j)], all[static_cast<std::size_t>(k)]);
}

Route route_of(const deruzo::core::Placement& all, const Listed& at, std::size_t nb) {
  constexpr Use R = Use::read, W = Use::write;
  const auto& B = at.blocks;
  Route r;
  // An order entry that a step's stores can change may name a data row past those the order
  // named at the start, wherever it lies: the gather then runs row after row.
  bool order_changes = false;
  for (std::size_t k = 0; k < all.size() && !order_changes; ++k)
    order_changes = !deruzo::core::is_read(all[k].use) && share(all, at.order, static_cast<int>(k));
  r.gather_placed = order_changes || kernel_meets(all, {{at.a[0], W}, {at.order, R}, {at.data_x, R}});
  const int h = nb == 0 ? at.a[0] : B[nb - 1][4];
  const int g = nb == 0 ? at.a[5] : B[nb - 1][6];
  r.head_bias_placed = kernel_meets(all, {{at.head[1], R}, {at.a[2], W}});
  r.loss_placed = kernel_meets(all, {{at.a[2], R}, {at.a[1], R}, {at.a[3], W}, {at.a[4], W}});
  r.head_back_placed =
      kernel_meets(all, {{h, R}, {at.head[0], R}, {at.a[3], R}, {g, W}, {at.head[2], W}, {at.head[3], W}});
  r.back_placed.resize(nb);
  for (std::size_t i = 0; i < nb; ++i) {
    const auto& b = B[i];
    const int x = i == 0 ? at.a[0] : B[i - 1][4];
    const int dx = i == 0 ? -1 : B[i - 1][6];
    r.back_placed[i] = kernel_meets(all, {{x, R}, {b[0], R}, {b[1], R}, {b[6], R}, {b[5], R}, {b[7], R}, {b[8], R},
                                          {dx, W}, {b[2], W}, {b[3], W}});
  }
  // Every block keeps its matrix when an order entry or a label can change within the
  // epoch: a step may then stop at its gather or at a label, leaving the caller that step's
  // matrices (and the labels the forward leaves decide which steps keep them).
  bool all_keep = order_changes;
  for (std::size_t k = 0; k < all.size() && !all_keep; ++k) all_keep = share(all, at.a[1], static_cast<int>(k));
  r.keep.assign(nb, all_keep ? 1 : 0);
  for (std::size_t i = 0; i < nb && !all_keep; ++i) {
    // The matrix shares memory with no other buffer of the call.
    for (std::size_t k = 0; k < all.size() && !r.keep[i]; ++k)
      if (share(all, B[i][7], static_cast<int>(k))) r.keep[i] = 1;
    // The block's input stands, from its forward to its backward, as the columns were taken
    // from it: nothing the step writes in between lies over it.
    std::vector<int> written = {at.a[2], at.a[3], at.a[4], at.losses, at.head[2], at.head[3], B[nb - 1][6]};
    for (std::size_t j = i; j < nb; ++j)
      written.insert(written.end(), {B[j][2], B[j][3], B[j][4], B[j][5], B[j][7], B[j][8]});
    for (std::size_t j = i == 0 ? 0 : i - 1; j + 1 < nb; ++j) written.push_back(B[j][6]);
    const int x = i == 0 ? at.a[0] : B[i - 1][4];
    for (const int k : written)
      if (share(all, x, k)) r.keep[i] = 1;
  }
  return r;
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

}  // namespace

PyObject* fit_epoch_body(PyObject* spec, PyObject* order_obj, PyObject* hyper_obj, PyObject* losses_obj,
                         PyObject* params) {
  const std::int64_t rows = int_truncating_item(params, 0);
  const std::int64_t batch = int_truncating_item(params, 1);
  const std::int64_t selector = int_truncating_item(params, 2);
  if (rows < 1 || batch < 1) throw Refusal("x_cnn fit epoch: positive rows and batch required");
  const std::int64_t stride = selector != 0 ? 9 : 6;

  std::vector<BlockBuffers> blocks;
  {
    Owned list = key_item(spec, "blocks");
    const Py_ssize_t nb = seq_length(list.get());
    for (Py_ssize_t i = 0; i < nb; ++i) {
      Item b(list.get(), i);
      Py_ssize_t len = 0;
      const std::vector<std::int64_t> v = _ints(b.get(), 9, &len);
      if (len != 9)
        throw Refusal("x_cnn fit epoch: a block is [w, b, gw, gb, out, idx, gout, cols, conv out]");
      blocks.push_back({v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7], v[8]});
    }
  }
  const std::size_t nb = blocks.size();
  const std::vector<std::int64_t> head_list = _ints(key_item(spec, "head").get(), 4);
  if (head_list.size() < 4) throw Refusal("x_cnn fit epoch: head is [W, b, dW, db]");
  const HeadBuffers head{head_list[0], head_list[1], head_list[2], head_list[3]};
  const std::vector<std::int64_t> a = _ints(key_item(spec, "a").get(), 6);
  const std::size_t need_a = nb == 0 ? 6 : 5;
  if (a.size() < need_a)
    throw Refusal("x_cnn fit epoch: a holds 5 working buffers (6 without blocks), got " + std::to_string(a.size()));
  const std::vector<std::int64_t> data = _ints(key_item(spec, "data").get(), 3);
  if (data.size() < 3) throw Refusal("x_cnn fit epoch: data is [rows, labels, width]");
  const std::vector<std::int64_t> dims = _ints(key_item(spec, "dims").get(), 2);
  if (dims.size() < 2) throw Refusal("x_cnn fit epoch: dims is [in_features, classes]");
  std::vector<std::int64_t> counts, pa, ga, sa;
  {
    Owned opt = key_item(spec, "opt");
    Item o0(opt.get(), 0), o1(opt.get(), 1), o2(opt.get(), 2), o3(opt.get(), 3);
    counts = _list_counts(o0.get(), o1.get(), o2.get(), o3.get());
    // Each list held one entry per count a moment ago; no more are read.
    const auto k = static_cast<Py_ssize_t>(counts.size());
    Item p0(opt.get(), 0);
    pa = _ints(p0.get(), k);
    Item p1(opt.get(), 1);
    ga = _ints(p1.get(), k);
    Item p2(opt.get(), 2);
    sa = _ints(p2.get(), k);
  }
  Plan plans[2] = {_epoch_plan(key_item(spec, "plan_full").get(), nb),
                   _epoch_plan(key_item(spec, "plan_last").get(), nb)};
  const std::int64_t in_features = dims[0], classes = dims[1], width = data[2];
  if (in_features < 1 || classes < 1 || width < 0)
    throw Refusal("x_cnn fit epoch: positive in_features and classes and width >= 0 required");
  const std::int64_t steps = (rows - 1) / batch + 1;
  const char* prefix = "x_cnn fit epoch";
  checked_count(batch, width, prefix, 4);
  checked_count(batch, in_features, prefix, 4);
  checked_count(batch, classes, prefix, 4);
  Buffers call(kArgs, prefix);
  // Every count is checked before the first address is read.
  const auto hyper = call.declare<double>(As::read, hyper_obj, kBuffers.f64, stride, steps, 0);
  for (std::int64_t n : counts) checked_count(n, selector != 0 ? 2 : 1, prefix, 4);

  const int order_at = static_cast<int>(call.placement().size());
  const std::int32_t* const order = call.read<std::int32_t>(order_obj, kBuffers.i32, rows);
  const double* const table = call.resolve(hyper);
  const int losses_at = static_cast<int>(call.placement().size());
  double* const losses = call.write<double>(losses_obj, kBuffers.f64, steps);
  std::int32_t spare_idx[1] = {0};
  for (std::int64_t v : {a[0], a[1], data[0], data[1]}) hp::require_address(v, "float32");
  // Every other buffer the epoch writes or reads: refused when null instead of dereferenced.
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockBuffers& b = blocks[i];
    for (std::int64_t v : {b.w, b.b, b.gw, b.gb, b.out}) hp::require_address(v, "float32");
    if (plans[0].has_pool[i] || plans[1].has_pool[i]) hp::require_address(b.idx, "int32");
    for (std::int64_t v : {b.gout, b.cols, b.conv_out}) hp::require_address(v, "float32");
  }
  for (std::int64_t v : {head.W, head.b, head.dW, head.db}) hp::require_address(v, "float32");
  for (std::size_t slot = 2; slot < need_a; ++slot) hp::require_address(a[slot], "float32");
  for (const auto* list : {&pa, &ga, &sa})
    for (std::int64_t v : *list) hp::require_address(v, "float32");
  std::int64_t max_row = -1;
  for (std::int64_t i = 0; i < rows; ++i) {
    if (order[i] < 0) negative_entry(i, order[i]);
    max_row = std::max<std::int64_t>(max_row, order[i]);
  }

  std::vector<BlockSizes> sizes;
  sizes.reserve(nb);
  for (std::size_t i = 0; i < nb; ++i) sizes.push_back(block_sizes(plans, i));
  EpochPointers to;
  Listed listed = list_epoch(call, blocks, sizes, head, a, data, pa, ga, sa, counts,
                             {rows, batch, width, in_features, classes, steps, stride, max_row, selector != 0}, to);
  listed.order = order_at;
  listed.losses = losses_at;
  // With every buffer apart, every kernel runs as it is and the matrices are kept only where
  // the caller sees them. Otherwise each kernel call whose own buffers meet runs under the
  // one-worker scope, and the blocks whose matrices another buffer could tell keep them.
  Route route;
  if (!call.apart()) {
    route = route_of(call.placement(), listed, nb);
  } else {
    route.back_placed.assign(nb, 0);
    route.keep.assign(nb, 0);
  }

  float* const xb = to.xb;
  std::int32_t* const yb = to.yb;
  const float* const xs = to.xs;
  const std::int32_t* const ys = to.ys;
  {
    Unlocked nogil;
    const bool short_last = rows - (steps - 1) * batch < batch;
    for (std::int64_t s = 0; s < steps; ++s) {
      const std::int64_t start = s * batch;
      const std::int64_t m = std::min(batch, rows - start);
      const Plan& plan = plans[batch > rows - start ? 1 : 0];
      // Each order entry is read where the steps read it, in the row gather and again in the
      // label gather; only an output laid over the order can make one negative, or past the
      // data, after the check above, and such an entry is refused where it would be used.
      const std::int32_t* ord = order + start;
      if (!route.gather_placed) {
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
          const std::int32_t row = data_row(ord, start, r, max_row);
          if (width > 0)
            std::memmove(xb + r * width, xs + static_cast<std::int64_t>(row) * width,
                         static_cast<std::size_t>(width) * 4);
        }
      }
      for (std::int64_t r = 0; r < m; ++r) yb[r] = ys[data_row(ord, start, r, max_row)];
      // The column matrices of a block that does not keep them are written only by the steps
      // whose matrices the caller is left with: the last step, the one before it where the
      // last is short, or a step that ends the epoch on a label.
      const auto is_bad = [&](std::int32_t y) { return y >= classes; };
      const bool seen = std::any_of(yb, yb + m, is_bad) || s + 1 == steps || (s + 2 == steps && short_last);
      const float* h = xb;
      for (std::size_t i = 0; i < nb; ++i) {
        const BlockPointers& b = to.blocks[i];
        std::int32_t* idx = plan.has_pool[i] ? b.idx : spare_idx;
        oh::conv_block_forward_into(h, b.w, b.b, b.out, idx, plan.conv[i], plan.pool[i], plan.has_pool[i], true,
                                    seen || route.keep[i] ? b.cols : nullptr, b.conv_out);
        h = b.out;
      }
      float* logits = to.work[0];
      oh::linear_forward_into(h, to.W, to.b, logits, m, in_features, classes, route.head_bias_placed);
      // The labels as they stand after the forward pass.
      if (std::any_of(yb, yb + m, is_bad)) throw Refusal("x_cnn softmax: a label is not a class index");
      float loss = 0.0f;
      if (route.loss_placed) {
        const PlacedScope scope(true);
        loss = oh::softmax_xent_in_order(logits, yb, to.work[1], to.work[2], m, classes);
      } else {
        loss = oh::softmax_xent_into(logits, yb, to.work[1], to.work[2], m, classes);
      }
      losses[s] = static_cast<double>(loss);
      float* g = nb == 0 ? to.work[3] : to.blocks[nb - 1].gout;
      {
        const PlacedScope scope(route.head_back_placed);
        oh::linear_backward_into(h, to.W, to.work[1], g, to.dW, to.db, m, in_features, classes);
      }
      for (std::size_t i = nb; i-- > 0;) {
        const BlockPointers& b = to.blocks[i];
        const float* x = i == 0 ? xb : to.blocks[i - 1].out;
        float* dx = i == 0 ? b.gb : to.blocks[i - 1].gout;
        const std::int32_t* idx = plan.has_pool[i] ? b.idx : spare_idx;
        const PlacedScope scope(route.back_placed[i] != 0);
        oh::conv_block_backward_into(x, b.w, b.b, b.gout, idx, dx, b.gw, b.gb, plan.conv[i], plan.pool[i],
                                     plan.has_pool[i], i > 0, true, route.keep[i] ? b.cols : nullptr, b.conv_out);
      }
      std::vector<float> row(static_cast<std::size_t>(stride));
      for (std::int64_t j = 0; j < stride; ++j) row[j] = static_cast<float>(table[s * stride + j]);
      for (std::size_t j = 0; j < counts.size(); ++j) {
        if (selector != 0)
          oh::adam_into(to.params[j], to.grads[j], to.states[j], row, counts[j]);
        else
          oh::sgd_into(to.params[j], to.grads[j], to.states[j], row, counts[j]);
      }
    }
  }
  return PyLong_FromLongLong(steps);
}

PyObject* fit_epoch_r_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    return fit_epoch_body(args[0], args[1], args[2], args[3], args[4]);
  });
}

}  // namespace deruzo_convnet
