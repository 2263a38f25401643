/*
 * Converts the positional Python arguments of the sequence entries into checked C++ values, and
 * builds the Prophet design matrix from caller buffers. The scalar readers sit underneath: the
 * network, perceptron, optimizer and offset builders all pull their items through them and throw a
 * Refusal on a bad value, so callers receive a complete struct or none. For the design matrix, the
 * sizes are computed first and then passed to the builder, which allocates by them, uploads the
 * inputs and launches the row kernel.
 */
#include "bindings/deruzo_seqmodel/sequence_pyapi.hpp"

#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "common/refusal.hpp"
#include "core/checked_size.hpp"
#include "sequence/exec.hpp"
#include "sequence/prophet.hpp"

namespace deruzo::sequence::pyapi {

std::int64_t ival(PyObject* seq, std::int64_t i) {
  return bindings::int_truncating_item(seq, static_cast<Py_ssize_t>(i));
}

float fval(PyObject* seq, std::int64_t i) { return bindings::f32_item(seq, static_cast<Py_ssize_t>(i)); }

recurrent::Net net_of(PyObject* spec) {
  recurrent::Net n;
  n.cell = ival(spec, 0);
  n.input_size = ival(spec, 1);
  n.hidden_size = ival(spec, 2);
  n.layers = ival(spec, 3);
  n.outputs = ival(spec, 4);
  // The unsigned cast turns a negative code into a huge value, so one comparison rejects both ends
  // of the range.
  if (static_cast<std::uint64_t>(n.cell) >= 4) {
    throw Refusal("sequence: cell must be 0 (rnn tanh), 1 (rnn relu), 2 (lstm) or 3 (gru)");
  }
  if (n.input_size < 1 || n.hidden_size < 1 || n.layers < 1 || n.outputs < 1) {
    throw Refusal("sequence: input size, hidden size, layers and outputs must be >= 1");
  }
  return n;
}

// With D 10, O 3 and ints from k reading 2, 64, 32, the sizes become 10, 64, 32, 3. H = 0 skips
// the loop and leaves 10, 3.
mlp_fit::MLPNet _mlp_net(PyObject* ints, std::int64_t k, std::int64_t D, std::int64_t O, std::int64_t act_hidden,
                         std::int64_t act_out) {
  mlp_fit::MLPNet net;
  const std::int64_t H = ival(ints, k);
  net.sizes.push_back(D);
  for (std::int64_t j = 0; j < H; ++j) {
    const std::int64_t s = ival(ints, k + 1 + j);
    if (s <= 0) throw Refusal("mlp: every hidden layer needs at least one unit");
    net.sizes.push_back(s);
  }
  net.sizes.push_back(O);
  if (static_cast<std::uint64_t>(act_hidden) >= 4 || static_cast<std::uint64_t>(act_out) >= 5) {
    throw Refusal("mlp: unknown activation code");
  }
  net.act_hidden = act_hidden;
  net.act_out = act_out;
  return net;
}

recurrent::OptConfig opt_of(PyObject* ints, std::int64_t k, PyObject* floats, std::int64_t j) {
  recurrent::OptConfig c;
  c.kind = ival(ints, k);
  // Kinds 5 and 6 are a gap inside the range. The test runs before the flag and constants are
  // read, so a bad kind is reported ahead of a bad constant.
  if (c.kind < 0 || c.kind > 9 || c.kind == 5 || c.kind == 6) {
    throw Refusal("sequence: unknown optimizer kind " + std::to_string(c.kind));
  }
  c.flag = ival(ints, k + 1);
  c.c0 = fval(floats, j);
  c.c1 = fval(floats, j + 1);
  c.c2 = fval(floats, j + 2);
  c.c3 = fval(floats, j + 3);
  c.c4 = fval(floats, j + 4);
  return c;
}

std::vector<std::int64_t> lamb_offsets(PyObject* ints, std::int64_t start, std::int64_t n) {
  std::vector<std::int64_t> out;
  for (std::int64_t k = 0; k <= n; ++k) {
    const std::int64_t v = ival(ints, start + k);
    // The first item takes the k == 0 branch, so back() is never called on an empty vector. For n
    // = 2, the items 0, 5, 12 pass, while 0, 5, 5 is refused at the repeat.
    const bool ok = (k == 0 ? v == 0 : v > out.back()) && v < 2147483647;
    if (!ok) throw Refusal("lamb_step: offsets must rise strictly from 0, below 2^31 - 1");
    out.push_back(v);
  }
  return out;
}

}  // namespace deruzo::sequence::pyapi

namespace deruzo::sequence::pyapi {

ProphetXSizes prophet_x_sizes(std::int64_t n, std::int64_t ns, std::int64_t H, std::int64_t C, const char* entry) {
  const std::int64_t x = core::checked_count(n, C, entry, 4);
  // A count of zero seasons or holidays is raised to 1, so those buffers still get n floats: n
  // 100, ns 0, H 3 and C 7 give 700, 100 and 300.
  const std::int64_t frac = core::checked_count(n, ns > 1 ? ns : 1, entry, 4);
  return {x, frac, core::checked_count(n, H > 1 ? H : 1, entry, 4)};
}

float* _prophet_X(exec::HostExec& exec, bindings::Buffers& call, PyObject* frac, PyObject* orders,
                  PyObject* holidays, std::int64_t n, std::int64_t ns, std::int64_t H, std::int64_t C,
                  const ProphetXSizes& sizes, const char* entry) {
  float* X = exec.alloc(sizes.x);
  float* fr = exec.alloc(sizes.frac);
  float* ord = exec.alloc(ns > 1 ? ns : 1);
  float* hol = exec.alloc(sizes.holidays);
  // With ns >= 1 (H >= 1) the frac (holidays) count is n × ns (n × H) itself.
  if (ns >= 1) {
    exec.upload(fr, call.read<float>(frac, DERUZO_SEQ_F32("frac"), sizes.frac), sizes.frac);
    exec.upload(ord, call.read<float>(orders, DERUZO_SEQ_F32("orders"), ns), ns);
  }
  // Orders past the columns would make the rows write past X.
  const std::int64_t need = prophet::design_columns(ord, ns, H);
  // Orders 3 and 2 with one holiday column need 2 * 5 + 1 = 11 columns, so C = 10 is refused
  // before the holidays are read or the kernel starts.
  if (C < need)
    throw Refusal(std::string(entry) + ": C must be at least 2 * sum(orders) + H = " + std::to_string(need) +
                  ", got " + std::to_string(C));
  if (H >= 1) exec.upload(hol, call.read<float>(holidays, DERUZO_SEQ_F32("holidays"), sizes.holidays), sizes.holidays);
  // With no seasons and no holidays C may be 0; X then has no columns to fill and the launch is
  // skipped.
  if (C >= 1) {
    const prophet::ProphetFeaturesSlots s{.p = {.frac = fr, .orders = ord, .holidays = hol, .x = X},
                                          .i = {.seasons = ns, .holidays = H, .cols = C}};
    exec.launch<kernel::prophet_features>(ops::record_of(s), n);
  }
  return X;
}

}  // namespace deruzo::sequence::pyapi
