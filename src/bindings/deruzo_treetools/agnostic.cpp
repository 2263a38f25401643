// deruzo_treetools entries of the model-agnostic explainers: the Kernel SHAP schedule,
// synthetic rows, solve and block means, Permutation SHAP synthetic rows and values, and
// the explainer entries whose work this build does not contain. Counts are checked in the
// documented order; then every size product is checked, then (for a call that reads or
// writes through them) the addresses, then the settings against the schedule arrays, all
// before any buffer is written.
#include <bit>

#include "bindings/deruzo_treetools/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "xtrees/agnostic_host.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::As;
using bindings::check_arity;
using bindings::guarded;
namespace host = agnostic_host;

constexpr const char* kNullI64 = "deruzo: null int64 buffer address";

// The caller buffer at `address`; 0 is refused only when the call goes through it.
template <class T>
T* buffer(std::int64_t address, bool touched, const char* null_message) {
  if (touched && address == 0) throw Refusal(null_message);
  return bindings::hostptr::caller_ptr<T>(address);
}

// The three schedule array addresses: offsets, weights, distribution.
struct ScheduleAddrs {
  std::int64_t offsets, weights, distribution;
  explicit ScheduleAddrs(PyObject* seq)
      : offsets(bindings::int_truncating_item(seq, 0)),
        weights(bindings::int_truncating_item(seq, 1)),
        distribution(bindings::int_truncating_item(seq, 2)) {}
};

// The schedule arrays of a call, resolved: those the coalitions read are refused when null.
struct ScheduleArrays {
  const std::int64_t* offsets;
  const std::uint64_t* weights;
  const std::uint64_t* distribution;
  ScheduleArrays(const ScheduleAddrs& a, const host::KshapSettings& s, bool work)
      : offsets(buffer<const std::int64_t>(a.offsets, work, kNullI64)),
        weights(buffer<const std::uint64_t>(a.weights, work && s.fixed > 0, kNullF64)),
        distribution(buffer<const std::uint64_t>(a.distribution, work && s.samples > s.fixed, kNullF64)) {}
};

// The schedule arrays at the lengths the schedule entry writes them (R = M / 2: offsets
// [0 .. R], R weights, R distribution entries), once kshap_check_schedule has held the
// coalitions' reads inside them: the offsets, the weights when coalitions are enumerated,
// the distribution when some are drawn.
void place_schedule(bindings::Buffers& call, const ScheduleAddrs& a, const host::KshapSettings& s) {
  call.at<const std::int64_t>(As::read, a.offsets, s.M / 2 + 1);
  if (s.fixed > 0) call.at<const std::uint64_t>(As::read, a.weights, s.M / 2);
  if (s.samples > s.fixed) call.at<const std::uint64_t>(As::read, a.distribution, s.M / 2);
}

// Kernel SHAP size products shared by synth and solve: explained or f(x) rows, the
// schedule arrays and the coalition list.
void kshap_products(const host::KshapSettings& s, const std::string& name) {
  _product(s.M / 2 + 1, 1, name);
  _product(_product(s.rows, s.samples, name), s.M, name);
}

// Permutation SHAP settings against the rules (entry, minimum) in order: "<name>: bad counts".
void pshap_rules(const std::vector<std::int64_t>& p, std::initializer_list<std::pair<int, int>> rules,
                 const std::string& name) {
  for (auto [entry, least] : rules) {
    if (p[entry] < least) throw Refusal(name + ": bad counts");
  }
}
constexpr std::initializer_list<std::pair<int, int>> kSynthRules = {{0, 0}, {1, 1}, {2, 1}, {3, 0}, {4, 0}};
constexpr std::initializer_list<std::pair<int, int>> kValuesRules = {{0, 0}, {1, 1}, {2, 1}, {3, 1}, {4, 0}, {6, 1}};

// 2M + 1 steps per permutation.
std::int64_t pshap_steps(std::int64_t M, const std::string& name) { return _product(M, 2, name) + 1; }

}  // namespace

// x_trees_kshap_schedule([offsets, weights, distribution], summary, [M, budget]) -> n_full.
PyObject* kshap_schedule_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_kshap_schedule";
    PyObject* p = args[2];
    _need(p, 2, name);
    const std::int64_t M = bindings::int_truncating_item(p, 0), budget = bindings::int_truncating_item(p, 1);
    if (budget < 0) throw Refusal(name + ": negative count");
    if (M <= 1) throw Refusal(name + ": needs M > 1");
    const std::int64_t offsets = bindings::int_truncating_item(args[0], 0);
    auto* weights = kArgs.pointer<double>(bindings::Item(args[0], 1).get(), kBuffers.f64);
    auto* distribution = kArgs.pointer<double>(bindings::Item(args[0], 2).get(), kBuffers.f64);
    const std::int64_t summary = bindings::int_truncating(args[1]);
    _product(M / 2 + 1, 1, name);
    auto* poffsets = buffer<std::int64_t>(offsets, true, kNullI64);
    auto* psummary = buffer<std::int64_t>(summary, true, kNullI64);
    // R = M / 2 sizes at most: offsets[0 .. R], R weights, up to R distribution entries and
    // the six summary entries.
    bindings::Buffers call(kArgs, name.c_str());
    bindings::listed(call, As::write, poffsets, M / 2 + 1);
    bindings::listed(call, As::write, weights, M / 2);
    bindings::listed(call, As::write, distribution, M / 2);
    bindings::listed(call, As::write, psummary, 6);
    const core::PlacedScope scope(call.placement());
    const std::int64_t n_full = host::kshap_schedule(M, budget, poffsets, weights, distribution, psummary);
    return py_int(n_full);
  });
}

// x_trees_kshap_synth(explained, background, [offsets, weights, distribution], out, settings) -> rows.
PyObject* kshap_synth_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_kshap_synth";
    const auto p = _agn_ints(args[4], 11, name);
    _kshap_check(p, name);
    const auto s = host::KshapSettings::from_params(p);
    const std::int64_t x = bindings::int_truncating(args[0]), bg = bindings::int_truncating(args[1]);
    const ScheduleAddrs sched(args[2]);
    const std::int64_t out = bindings::int_truncating(args[3]);
    _product(s.rows, s.M, name);
    _product(s.background, s.M, name);
    kshap_products(s, name);
    const std::int64_t total = _product(_product(_product(s.rows, s.samples, name), s.background, name), s.M, name);
    const bool work = total > 0;
    const auto* px = buffer<const float>(x, work, kNullF32);
    const auto* pbg = buffer<const float>(bg, work, kNullF32);
    const ScheduleArrays arrays(sched, s, work);
    auto* pout = buffer<float>(out, work, kNullF32);
    if (work) {
      host::kshap_check_schedule(s, arrays.offsets, name);
      bindings::Buffers call(kArgs, name.c_str());
      call.at<const float>(As::read, x, s.rows * s.M);
      call.at<const float>(As::read, bg, s.background * s.M);
      call.at<float>(As::write, out, total);
      place_schedule(call, sched, s);
      const core::PlacedScope scope(call.placement());
      host::kshap_synth(px, pbg, arrays.offsets, arrays.weights, arrays.distribution, pout, s);
    }
    return py_int(s.rows);
  });
}

// x_trees_block_mean(source, destination, [blocks, nb, width]) -> blocks.
PyObject* block_mean_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_block_mean";
    PyObject* p = args[2];
    _need(p, 3, name);
    const std::int64_t blocks = bindings::int_truncating_item(p, 0);
    if (blocks < 0) throw Refusal(name + ": negative count");
    const std::int64_t nb = bindings::int_truncating_item(p, 1);
    if (nb < 1) throw Refusal(name + ": nb must be >= 1");
    if (blocks == 0) return py_int(0);
    const std::int64_t src = bindings::int_truncating(args[0]), dst = bindings::int_truncating(args[1]);
    const std::int64_t width = _count(bindings::int_truncating_item(p, 2), name);
    _product(_product(blocks, nb, name), width, name);
    const bool work = _product(blocks, width, name) > 0;
    const auto* psrc = buffer<const float>(src, work, kNullF32);
    auto* pdst = buffer<std::uint64_t>(dst, work, kNullF64);
    bindings::Buffers call(kArgs, name.c_str());
    call.at<const float>(As::read, src, blocks * nb * width);
    call.at<std::uint64_t>(As::write, dst, blocks * width);
    const core::PlacedScope scope(call.placement());
    host::bg_mean(psrc, pdst, blocks, nb, width);
    return py_int(blocks);
  });
}

// x_trees_kshap_solve(outputs, fx, base, [offsets, weights, distribution], phi, settings) -> rows.
PyObject* kshap_solve_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::string name = "x_trees_kshap_solve";
    const auto p = _agn_ints(args[5], 13, name);
    _kshap_check(p, name);
    if (p[11] < 1) throw Refusal(name + ": needs outputs");
    const auto s = host::KshapSettings::from_params(p);
    const std::int64_t O = p[11];
    const bool logit = p[12] != 0;
    const std::int64_t outputs = bindings::int_truncating(args[0]), fx = bindings::int_truncating(args[1]),
                       base = bindings::int_truncating(args[2]);
    const ScheduleAddrs sched(args[3]);
    const std::int64_t phi = bindings::int_truncating(args[4]);
    const std::int64_t n_out =
        _product(_product(_product(s.rows, s.samples, name), s.background, name), O, name);
    _product(s.rows, O, name);
    _product(_product(s.rows, s.M, name), O, name);
    _product(_product(s.rows, s.M - 1, name), s.M - 1, name);
    _product(_product(s.rows, s.samples, name), O, name);
    kshap_products(s, name);
    const bool work = s.rows > 0;
    const auto* pout = buffer<const float>(outputs, work && n_out > 0, kNullF32);
    const auto* pfx = buffer<const float>(fx, work, kNullF32);
    const auto* pbase = buffer<const std::uint64_t>(base, work, kNullF64);
    const ScheduleArrays arrays(sched, s, work);
    auto* pphi = buffer<std::uint64_t>(phi, work, kNullF64);
    if (work) {
      host::kshap_check_schedule(s, arrays.offsets, name);
      bindings::Buffers call(kArgs, name.c_str());
      call.at<const float>(As::read, outputs, n_out);
      call.at<const float>(As::read, fx, s.rows * O);
      call.at<const std::uint64_t>(As::read, base, O);
      call.at<std::uint64_t>(As::write, phi, s.rows * s.M * O);
      place_schedule(call, sched, s);
      const core::PlacedScope scope(call.placement());
      host::kshap_solve(pout, pfx, pbase, arrays.offsets, arrays.weights, arrays.distribution, pphi, s, O, logit);
    }
    return py_int(s.rows);
  });
}

// x_trees_pshap_synth(explained, background, out, [rows, B, M, P, first row, seed]) -> rows.
PyObject* pshap_synth_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_pshap_synth";
    const auto p = _agn_ints(args[3], 6, name);
    pshap_rules(p, kSynthRules, name);
    const std::int64_t rows = p[0], B = p[1], M = p[2], P = p[3];
    const std::int64_t x = bindings::int_truncating(args[0]), bg = bindings::int_truncating(args[1]),
                       out = bindings::int_truncating(args[2]);
    _product(rows, M, name);
    _product(B, M, name);
    const std::int64_t S = pshap_steps(M, name);
    const std::int64_t total = _product(_product(_product(_product(rows, P, name), S, name), B, name), M, name);
    const bool work = total >= 1;
    const auto* px = buffer<const float>(x, work, kNullF32);
    const auto* pbg = buffer<const float>(bg, work, kNullF32);
    auto* pout = buffer<float>(out, work, kNullF32);
    bindings::Buffers call(kArgs, name.c_str());
    call.at<const float>(As::read, x, rows * M);
    call.at<const float>(As::read, bg, B * M);
    call.at<float>(As::write, out, total);
    const core::PlacedScope scope(call.placement());
    host::pshap_synth(px, pbg, pout, rows, B, M, P, p[5], p[4]);
    return py_int(rows);
  });
}

// x_trees_pshap_values(outputs, phi, [rows, B, M, P, first row, seed, O]) -> rows.
PyObject* pshap_values_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_pshap_values";
    const auto p = _agn_ints(args[2], 7, name);
    pshap_rules(p, kValuesRules, name);
    const std::int64_t rows = p[0], B = p[1], M = p[2], P = p[3], O = p[6];
    const std::int64_t outputs = bindings::int_truncating(args[0]), phi = bindings::int_truncating(args[1]);
    const std::int64_t S = pshap_steps(M, name);
    const std::int64_t units = _product(rows, P, name);
    const std::int64_t n_outputs = _product(_product(_product(units, S, name), B, name), O, name);
    _product(_product(units, S, name), O, name);
    _product(units, M, name);
    const std::int64_t n_phi = _product(_product(rows, M, name), O, name);
    const bool work = n_phi >= 1;
    const auto* pout = buffer<const float>(outputs, work, kNullF32);
    auto* pphi = buffer<std::uint64_t>(phi, work, kNullF64);
    bindings::Buffers call(kArgs, name.c_str());
    call.at<const float>(As::read, outputs, n_outputs);
    call.at<std::uint64_t>(As::write, phi, n_phi);
    const core::PlacedScope scope(call.placement());
    host::pshap_values(pout, pphi, rows, B, M, O, P, p[5], p[4]);
    return py_int(rows);
  });
}

// ---- entries whose work this build does not contain: count checks, then a refusal ----

PyObject* agn_model_load_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_agn_model_load";
    _agn_ints(args[2], 6, name);
    if (bindings::seq_length(args[0]) == 5) throw Refusal(name + ": built without DERUZO_IDN_SHAP_DEVICE_MODEL");
    throw Refusal(name + ": forest must hold 5 arrays");
  });
}

PyObject* kshap_means_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::string name = "x_trees_kshap_means";
    const auto p = _agn_ints(args[2], 5, name);
    pshap_rules(p, {{0, 0}, {1, 1}, {2, 0}, {3, 1}}, name);
    throw Refusal(name + ": built without DERUZO_KSHAP_FAST_BATCH");
  });
}

namespace {
// The settings checks of the batched and model-driven solves, then their refusal.
PyObject* refused_solve(PyObject* const* args, Py_ssize_t nargs, const std::string& name, const char* why) {
  check_arity(nargs, 6);
  const auto p = _agn_ints(args[5], 13, name);
  _kshap_check(p, name);
  if (p[11] < 1) throw Refusal(name + ": needs outputs");
  throw Refusal(name + why);
}
// The values-settings checks of a Permutation SHAP variant, then its refusal.
PyObject* refused_values(PyObject* params, Py_ssize_t n_params, const std::string& name, const char* why) {
  const auto p = _agn_ints(params, n_params, name);
  pshap_rules(p, kValuesRules, name);
  // The mode is read as unsigned: a negative one is as bad as one above 2.
  if (n_params == 8 && static_cast<std::uint64_t>(p[7]) > 2) throw Refusal(name + ": bad counts");
  throw Refusal(name + why);
}
}  // namespace

PyObject* kshap_solve_ey_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return refused_solve(args, nargs, "x_trees_kshap_solve_ey", ": built without DERUZO_KSHAP_FAST_BATCH");
  });
}

PyObject* kshap_solve_model_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    return refused_solve(args, nargs, "x_trees_kshap_solve_model", ": built without DERUZO_IDN_SHAP_DEVICE_MODEL");
  });
}

PyObject* pshap_values_model_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    return refused_values(args[2], 7, "x_trees_pshap_values_model", ": built without DERUZO_IDN_SHAP_DEVICE_MODEL");
  });
}

PyObject* pshap_values_linear_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    return refused_values(args[4], 8, "x_trees_pshap_values_linear", ": built without DERUZO_IDN_PSHAP_RESIDENT");
  });
}

PyObject* pshap_dsynth_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::string name = "x_trees_pshap_dsynth";
    const auto p = _agn_ints(args[4], 6, name);
    pshap_rules(p, kSynthRules, name);
    throw Refusal(name + ": FAST Apple delta disabled (DERUZO_PSHAP_DELTA_OFF)");
  });
}

PyObject* pshap_dvalues_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    return refused_values(args[5], 7, "x_trees_pshap_dvalues", ": FAST Apple delta disabled (DERUZO_PSHAP_DELTA_OFF)");
  });
}

PyObject* agn_model_release_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return bindings::probe(n, [] { return py_int(0); });
}
PyObject* agn_pool_release_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return bindings::probe(n, [] { return py_int(0); });
}
PyObject* pshap_linear_ok_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return bindings::probe(n, [] { return py_int(0); });
}

}  // namespace deruzo::xtrees::api
