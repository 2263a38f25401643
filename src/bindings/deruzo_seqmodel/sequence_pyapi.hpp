#pragma once
// Argument readers of the deruzo_seqmodel entries. A Python error on the way becomes a
// PyFailure (raised by `guarded` as Exception with the interpreter's text).
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <cstdint>
#include <string_view>
#include <vector>

#include "bindings/args.hpp"
#include "sequence/mlp_fit.hpp"
#include "sequence/recurrent.hpp"

namespace deruzo::sequence::pyapi {

// Buffer addresses are read by int(); 0 is refused with the call's text ("sequence: null
// float32 buffer for <name>", "prophet_prep: null buffer for <name>"). Negative and unaligned
// values pass.
inline constexpr bindings::Readers kArgs{"sequence"};
// The rule of the module's buffers, for the call readers (bindings/buffers.hpp): int() as
// the address, 0 refused with `null_text` whole. DERUZO_SEQ_F32("X") gives the float32
// buffers' ("sequence: null float32 buffer for X"), DERUZO_PROPHET_BUF("days") prophet_prep's.
constexpr bindings::AddressRule named_rule(std::string_view null_text) {
  return {null_text, bindings::IntRule::truncating, bindings::Nulls::refused};
}
#define DERUZO_SEQ_F32(name) ::deruzo::sequence::pyapi::named_rule("sequence: null float32 buffer for " name)
#define DERUZO_PROPHET_BUF(name) ::deruzo::sequence::pyapi::named_rule("prophet_prep: null buffer for " name)
// int(seq[i]) as int64 (floats truncate, True reads 1).
std::int64_t ival(PyObject* seq, std::int64_t i);
// float(seq[i]) rounded once to float32.
float fval(PyObject* seq, std::int64_t i);

// The network of spec items 0..4 (cell, I, H, L, O), all read before the checks: "sequence:
// cell must be 0 (rnn tanh), 1 (rnn relu), 2 (lstm) or 3 (gru)", then "sequence: input size,
// hidden size, layers and outputs must be >= 1".
recurrent::Net net_of(PyObject* spec);

// The perceptron D → ints[k+1..k+H] → O with H = ints[k]: "mlp: every hidden layer needs at
// least one unit" for a width below 1, then "mlp: unknown activation code" (hidden 0-3,
// output 0-4, compared unsigned).
mlp_fit::MLPNet _mlp_net(PyObject* ints, std::int64_t k, std::int64_t D, std::int64_t O, std::int64_t act_hidden,
                         std::int64_t act_out);

// The optimizer of ints[k] (kind: 0-4 and 7-9, else "sequence: unknown optimizer kind
// <kind>"), ints[k + 1] (flag) and floats[j..j + 4], read in that order.
recurrent::OptConfig opt_of(PyObject* ints, std::int64_t k, PyObject* floats, std::int64_t j);
// ints[start..start + n] as offsets rising strictly from 0, each below 2^31 - 1; refused
// with "lamb_step: offsets must rise strictly from 0, below 2^31 - 1" at the first bad one.
std::vector<std::int64_t> lamb_offsets(PyObject* ints, std::int64_t start, std::int64_t n);

}  // namespace deruzo::sequence::pyapi

namespace deruzo::sequence::exec {
class HostExec;
}
namespace deruzo::bindings {
class Buffers;
}

namespace deruzo::sequence::pyapi {

// The float32 counts of the design matrix and its inputs: X (n × C), frac (n × max(ns, 1))
// and holidays (n × max(H, 1)), checked in that order ("<entry>: size product overflows
// int64").
struct ProphetXSizes {
  std::int64_t x, frac, holidays;
};
ProphetXSizes prophet_x_sizes(std::int64_t n, std::int64_t ns, std::int64_t H, std::int64_t C, const char* entry);

// The n × C design matrix of the Prophet-style entries in a new buffer of `exec`: frac
// (n × ns), orders (ns) and holidays (n × H) uploaded from caller addresses, each listed in
// `call` as read, then kernel 50 over the rows. C below 2·sum(orders) + H is refused as
// "<entry>: C must be at least 2 * sum(orders) + H = <v>, got <C>" once the orders are
// read. `sizes` are prophet_x_sizes(n, ns, H, C, entry), checked by the caller.
float* _prophet_X(exec::HostExec& exec, bindings::Buffers& call, PyObject* frac, PyObject* orders,
                  PyObject* holidays, std::int64_t n, std::int64_t ns, std::int64_t H, std::int64_t C,
                  const ProphetXSizes& sizes, const char* entry);

}  // namespace deruzo::sequence::pyapi
