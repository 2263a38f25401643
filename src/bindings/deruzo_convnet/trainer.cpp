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

template <class T>
T* at(std::int64_t a) {
  return hp::caller_ptr<T>(a);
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

// Lists every buffer of the epoch in `call`, each once, with the most elements any step's
// kernels touch in it. The optimizer lists are the exception: an entry that names exactly a
// block's or the head's own parameter or gradient (same address, same count) is that buffer,
// updated in place between steps, and is listed as it.
void list_epoch(Buffers& call, const std::vector<BlockBuffers>& blocks, const Plan (&plans)[2], const HeadBuffers& head,
                const std::vector<std::int64_t>& a, const std::vector<std::int64_t>& data,
                const std::vector<std::int64_t>& pa, const std::vector<std::int64_t>& ga,
                const std::vector<std::int64_t>& sa, const std::vector<std::int64_t>& counts, const Extents& e) {
  using deruzo::core::host_sat_mul;
  const std::size_t nb = blocks.size();
  const std::int64_t m = std::min(e.batch, e.rows);  // the most rows of a step
  const std::int64_t head_in = host_sat_mul(m, e.in_features);
  std::vector<BlockSizes> sizes;
  sizes.reserve(nb);
  for (std::size_t i = 0; i < nb; ++i) sizes.push_back(block_sizes(plans, i));
  const auto list = [&](As as, std::int64_t address, std::int64_t n) { call.at<const float>(as, address, n); };
  const auto list_i32 = [&](As as, std::int64_t address, std::int64_t n) {
    call.at<const std::int32_t>(as, address, n);
  };

  // The parameters and gradients an optimizer entry may name, with their counts; a
  // parameter so named is written (a gradient is written anyway).
  struct Named {
    std::int64_t at, n;
    bool param;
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
  for (std::size_t j = 0; j < counts.size(); ++j) {
    const std::ptrdiff_t p = own(pa[j], counts[j]);
    if (p < 0)
      list(As::write, pa[j], counts[j]);
    else
      updated[static_cast<std::size_t>(p)] = true;
    if (own(ga[j], counts[j]) < 0) list(As::read, ga[j], counts[j]);
    list(As::write, sa[j], host_sat_mul(counts[j], e.adam ? 2 : 1));
  }
  for (std::size_t k = 0; k < named.size(); ++k)  // a parameter no entry names is read by its layer only
    list(named[k].param && !updated[k] ? As::read : As::write, named[k].at, named[k].n);
  for (std::size_t i = 0; i < nb; ++i) {
    const BlockBuffers& b = blocks[i];
    const BlockSizes& z = sizes[i];
    // The output is read as the next block's input (or the head's), and its gradient written
    // as that block's input gradient (or the head's): each as its reader's record sizes it.
    const std::int64_t next_in = i + 1 < nb ? sizes[i + 1].in : head_in;
    list(As::write, b.out, std::max(z.out, next_in));
    list_i32(As::write, b.idx, z.idx);
    list(As::write, b.gout, std::max(z.out, next_in));
    list(As::write, b.cols, z.cols);
    list(As::write, b.conv_out, z.conv_out);
  }
  // The gathered rows as the gather writes them and as block 0 (or the head) reads them.
  const std::int64_t logits = host_sat_mul(m, e.classes);
  list(As::write, a[0], std::max(host_sat_mul(m, e.width), nb == 0 ? head_in : sizes[0].in));
  list_i32(As::write, a[1], m);
  for (std::size_t k = 2; k < 5; ++k) list(As::write, a[k], logits);
  if (nb == 0) list(As::write, a[5], head_in);
  list(As::read, data[0], host_sat_mul(e.max_row + 1, e.width));
  list_i32(As::read, data[1], e.max_row + 1);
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
  checked_count(stride, steps, prefix, 8);
  for (std::int64_t n : counts) checked_count(n, selector != 0 ? 2 : 1, prefix, 4);

  Buffers call(kArgs, prefix);
  const std::int32_t* const order = call.read<const std::int32_t>(order_obj, kBuffers.i32, rows);
  const double* const table = call.read<const double>(hyper_obj, kBuffers.f64, stride * steps);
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
    if (order[i] < 0)
      throw Refusal("x_cnn fit epoch: order entry " + std::to_string(i) + " is negative (" +
                    std::to_string(order[i]) + ")");
    max_row = std::max<std::int64_t>(max_row, order[i]);
  }

  // With every buffer apart, the quick route and the parallel gather run: the quick route
  // leaves a block's column matrix unwritten on the steps whose matrices the caller never
  // sees and has the backward take the columns from the block's input again, which no other
  // buffer can then tell. Otherwise every step writes and reads the matrices as kept
  // buffers, the gather copies row after row, and the whole epoch runs as one worker.
  list_epoch(call, blocks, plans, head, a, data, pa, ga, sa, counts,
             {rows, batch, width, in_features, classes, steps, stride, max_row, selector != 0});
  const bool shared = !call.apart();
  const bool quick = !shared;

  float* const xb = at<float>(a[0]);
  std::int32_t* const yb = at<std::int32_t>(a[1]);
  const float* const xs = at<const float>(data[0]);
  const std::int32_t* const ys = at<const std::int32_t>(data[1]);
  // A step's order entries are read once, when the step starts, and its labels once, at the
  // label check; the step runs from these copies, so an output of an earlier step laid over
  // the order or over a[1] cannot change a value between its check and its use.
  std::vector<std::int32_t> step_rows(static_cast<std::size_t>(std::min(batch, rows)));
  std::vector<std::int32_t> step_labels(step_rows.size());
  {
    const deruzo::core::PlacedScope scope(shared);
    Unlocked nogil;
    const bool short_last = rows - (steps - 1) * batch < batch;
    for (std::int64_t s = 0; s < steps; ++s) {
      const std::int64_t start = s * batch;
      const std::int64_t m = std::min(batch, rows - start);
      const Plan& plan = plans[batch > rows - start ? 1 : 0];
      std::copy(order + start, order + start + m, step_rows.begin());
      // Only an output laid over the order can make an entry negative after the check above.
      for (std::int64_t r = 0; r < m; ++r)
        if (step_rows[r] < 0)
          throw Refusal("x_cnn fit epoch: order entry " + std::to_string(start + r) + " is negative (" +
                        std::to_string(step_rows[r]) + ")");
      const std::int32_t* ord = step_rows.data();
      if (width > 0 && !shared)
        deruzo::core::parallel_split(m, oh::stage_tasks(m, m * width), [&](std::int64_t r0, std::int64_t r1) {
          for (std::int64_t r = r0; r < r1; ++r)
            std::memcpy(xb + r * width, xs + static_cast<std::int64_t>(ord[r]) * width,
                        static_cast<std::size_t>(width) * 4);
        });
      else if (width > 0)
        for (std::int64_t r = 0; r < m; ++r)
          std::memmove(xb + r * width, xs + static_cast<std::int64_t>(ord[r]) * width,
                       static_cast<std::size_t>(width) * 4);
      for (std::int64_t r = 0; r < m; ++r) yb[r] = ys[ord[r]];
      // On the quick route the column matrices are written only by the steps whose rows the
      // caller is left with: the last step, the one before it where the last is short, or a
      // step that ends the epoch on a label; the backward reads the columns from the blocks'
      // inputs (the same values).
      const auto is_bad = [&](std::int32_t y) { return y >= classes; };
      const bool kept = !quick || std::any_of(yb, yb + m, is_bad) || s + 1 == steps || (s + 2 == steps && short_last);
      const float* h = xb;
      for (std::size_t i = 0; i < nb; ++i) {
        const BlockBuffers& b = blocks[i];
        std::int32_t* idx = plan.has_pool[i] ? at<std::int32_t>(b.idx) : spare_idx;
        oh::conv_block_forward_into(h, at<float>(b.w), at<float>(b.b), at<float>(b.out), idx, plan.conv[i],
                                    plan.pool[i], plan.has_pool[i], true, kept ? at<float>(b.cols) : nullptr,
                                    at<float>(b.conv_out));
        h = at<float>(b.out);
      }
      float* logits = at<float>(a[2]);
      oh::linear_forward_into(h, at<float>(head.W), at<float>(head.b), logits, m, in_features, classes);
      // The labels as they stand after the forward pass.
      std::copy(yb, yb + m, step_labels.begin());
      if (std::any_of(step_labels.begin(), step_labels.begin() + m, is_bad))
        throw Refusal("x_cnn softmax: a label is not a class index");
      const float loss =
          oh::softmax_xent_into(logits, step_labels.data(), at<float>(a[3]), at<float>(a[4]), m, classes);
      losses[s] = static_cast<double>(loss);
      float* g = nb == 0 ? at<float>(a[5]) : at<float>(blocks[nb - 1].gout);
      oh::linear_backward_into(h, at<float>(head.W), at<float>(a[3]), g, at<float>(head.dW), at<float>(head.db), m,
                               in_features, classes);
      for (std::size_t i = nb; i-- > 0;) {
        const BlockBuffers& b = blocks[i];
        const float* x = i == 0 ? xb : at<float>(blocks[i - 1].out);
        float* dx = i == 0 ? at<float>(b.gb) : at<float>(blocks[i - 1].gout);
        const std::int32_t* idx = plan.has_pool[i] ? at<std::int32_t>(b.idx) : spare_idx;
        oh::conv_block_backward_into(x, at<float>(b.w), at<float>(b.b), at<float>(b.gout), idx, dx, at<float>(b.gw),
                                     at<float>(b.gb), plan.conv[i], plan.pool[i], plan.has_pool[i], i > 0, true,
                                     quick ? nullptr : at<float>(b.cols), at<float>(b.conv_out));
      }
      std::vector<float> row(static_cast<std::size_t>(stride));
      for (std::int64_t j = 0; j < stride; ++j) row[j] = static_cast<float>(table[s * stride + j]);
      for (std::size_t j = 0; j < counts.size(); ++j) {
        if (selector != 0)
          oh::adam_into(at<float>(pa[j]), at<float>(ga[j]), at<float>(sa[j]), row, counts[j]);
        else
          oh::sgd_into(at<float>(pa[j]), at<float>(ga[j]), at<float>(sa[j]), row, counts[j]);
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
