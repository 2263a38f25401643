// deruzo_treetools entries of the model-agnostic explainers: the Kernel SHAP schedule,
// synthetic rows, solve and block means, Permutation SHAP synthetic rows and values, and
// the explainer entries whose work this build does not contain. Counts are checked in the
// documented order; then every size product is checked, then (for a call that reads or
// writes through them) the addresses, then the settings against the schedule arrays, all
// before any buffer is written.
#include <bit>

#include "bindings/deruzo_treetools/module.hpp"
#include "core/placement.hpp"
#include "xtrees/agnostic_host.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::As;
using bindings::check_arity;
using bindings::guarded;
namespace host = agnostic_host;

constexpr const char* kNullI64 = "deruzo: null int64 buffer address";
// An address as int() reads it; 0 is refused only when the call goes through the buffer.
constexpr bindings::AddressRule kAnyAddress{{}, bindings::IntRule::truncating, bindings::Nulls::allowed};

using bindings::Declared;

// Refuses a caller buffer not given (address 0) when the call goes through it.
template <class T>
void refuse_null(const Declared<T>& buffer, bool touched, const char* null_message) {
  if (touched && !buffer.given()) throw Refusal(null_message);
}

// The three schedule arrays: offsets, weights, distribution.
struct Schedule {
  const std::int64_t* offsets;
  const std::uint64_t* weights;
  const std::uint64_t* distribution;
};

// The schedule array addresses of `seq`, read in order.
struct DeclaredSchedule {
  Declared<const std::int64_t> offsets;
  Declared<const std::uint64_t> weights;
  Declared<const std::uint64_t> distribution;
};
DeclaredSchedule schedule_of(const bindings::Buffers& call, PyObject* seq) {
  return {call.declare<const std::int64_t>(As::read, {seq, 0}, kAnyAddress),
          call.declare<const std::uint64_t>(As::read, {seq, 1}, kAnyAddress),
          call.declare<const std::uint64_t>(As::read, {seq, 2}, kAnyAddress)};
}

// The schedule arrays of a call that the coalitions read, each refused when null, in order.
void refuse_null_schedule(const DeclaredSchedule& a, const host::KshapSettings& s, bool work) {
  refuse_null(a.offsets, work, kNullI64);
  refuse_null(a.weights, work && s.fixed > 0, kNullF64);
  refuse_null(a.distribution, work && s.samples > s.fixed, kNullF64);
}

// The schedule arrays at the lengths the schedule entry writes them (R = M / 2: offsets
// [0 .. R], R weights, R distribution entries), which kshap_check_schedule holds the
// coalitions' reads inside: the offsets, the weights when coalitions are enumerated, the
// distribution when some are drawn. Gives them back as listed.
Schedule place_schedule(bindings::Buffers& call, const DeclaredSchedule& a, const host::KshapSettings& s) {
  return {call.resolve(a.offsets, s.M / 2 + 1), call.resolve(a.weights, s.fixed > 0 ? s.M / 2 : 0),
          call.resolve(a.distribution, s.samples > s.fixed ? s.M / 2 : 0)};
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
    // R = M / 2 sizes at most: offsets[0 .. R], R weights, up to R distribution entries and
    // the six summary entries.
    bindings::Buffers call(kArgs, name.c_str());
    const auto offsets_at = call.declare<std::int64_t>(As::write, {args[0], 0}, kAnyAddress);
    const auto weights_at = call.declare<double>(As::write, bindings::Item(args[0], 1).get(), kBuffers.f64);
    const auto distribution_at = call.declare<double>(As::write, bindings::Item(args[0], 2).get(), kBuffers.f64);
    const auto summary_at = call.declare<std::int64_t>(As::write, args[1], kAnyAddress);
    const std::int64_t R = M / 2;
    _product(R + 1, 1, name);
    refuse_null(offsets_at, true, kNullI64);
    refuse_null(summary_at, true, kNullI64);
    std::int64_t* offsets = call.resolve(offsets_at, R + 1);
    double* weights = call.resolve(weights_at, R);
    double* distribution = call.resolve(distribution_at, R);
    std::int64_t* summary = call.resolve(summary_at, 6);
    const core::PlacedScope scope(call.placement());
    const std::int64_t n_full = host::kshap_schedule(M, budget, offsets, weights, distribution, summary);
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
    bindings::Buffers call(kArgs, name.c_str());
    const auto x_at = call.declare<const float>(As::read, args[0], kAnyAddress);
    const auto bg_at = call.declare<const float>(As::read, args[1], kAnyAddress);
    const DeclaredSchedule sched = schedule_of(call, args[2]);
    const auto out_at = call.declare<float>(As::write, args[3], kAnyAddress);
    const std::int64_t n_x = _product(s.rows, s.M, name);
    const std::int64_t n_bg = _product(s.background, s.M, name);
    kshap_products(s, name);
    const std::int64_t total = _product(_product(_product(s.rows, s.samples, name), s.background, name), s.M, name);
    const bool work = total > 0;
    refuse_null(x_at, work, kNullF32);
    refuse_null(bg_at, work, kNullF32);
    refuse_null_schedule(sched, s, work);
    refuse_null(out_at, work, kNullF32);
    if (work) {
      const Schedule arrays = place_schedule(call, sched, s);
      host::kshap_check_schedule(s, arrays.offsets, name);
      const float* x = call.resolve(x_at, n_x);
      const float* bg = call.resolve(bg_at, n_bg);
      float* out = call.resolve(out_at, total);
      const core::PlacedScope scope(call.placement());
      host::kshap_synth(x, bg, arrays.offsets, arrays.weights, arrays.distribution, out, s);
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
    bindings::Buffers call(kArgs, name.c_str());
    const auto src_at = call.declare<const float>(As::read, args[0], kAnyAddress);
    const auto dst_at = call.declare<std::uint64_t>(As::write, args[1], kAnyAddress);
    const std::int64_t width = _count(bindings::int_truncating_item(p, 2), name);
    const std::int64_t n_src = _product(_product(blocks, nb, name), width, name);
    const std::int64_t n_dst = _product(blocks, width, name);
    const bool work = n_dst > 0;
    refuse_null(src_at, work, kNullF32);
    refuse_null(dst_at, work, kNullF64);
    const float* src = call.resolve(src_at, n_src);
    std::uint64_t* dst = call.resolve(dst_at, n_dst);
    const core::PlacedScope scope(call.placement());
    host::bg_mean(src, dst, blocks, nb, width);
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
    bindings::Buffers call(kArgs, name.c_str());
    const auto outputs_at = call.declare<const float>(As::read, args[0], kAnyAddress);
    const auto fx_at = call.declare<const float>(As::read, args[1], kAnyAddress);
    const auto base_at = call.declare<const std::uint64_t>(As::read, args[2], kAnyAddress);
    const DeclaredSchedule sched = schedule_of(call, args[3]);
    const auto phi_at = call.declare<std::uint64_t>(As::write, args[4], kAnyAddress);
    const std::int64_t n_out =
        _product(_product(_product(s.rows, s.samples, name), s.background, name), O, name);
    const std::int64_t n_fx = _product(s.rows, O, name);
    const std::int64_t n_phi = _product(_product(s.rows, s.M, name), O, name);
    _product(_product(s.rows, s.M - 1, name), s.M - 1, name);
    _product(_product(s.rows, s.samples, name), O, name);
    kshap_products(s, name);
    const bool work = s.rows > 0;
    refuse_null(outputs_at, work && n_out > 0, kNullF32);
    refuse_null(fx_at, work, kNullF32);
    refuse_null(base_at, work, kNullF64);
    refuse_null_schedule(sched, s, work);
    refuse_null(phi_at, work, kNullF64);
    if (work) {
      const Schedule arrays = place_schedule(call, sched, s);
      host::kshap_check_schedule(s, arrays.offsets, name);
      const float* outputs = call.resolve(outputs_at, n_out);
      const float* fx = call.resolve(fx_at, n_fx);
      const std::uint64_t* base = call.resolve(base_at, O);
      std::uint64_t* phi = call.resolve(phi_at, n_phi);
      const core::PlacedScope scope(call.placement());
      host::kshap_solve(outputs, fx, base, arrays.offsets, arrays.weights, arrays.distribution, phi, s, O, logit);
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
    bindings::Buffers call(kArgs, name.c_str());
    const auto x_at = call.declare<const float>(As::read, args[0], kAnyAddress);
    const auto bg_at = call.declare<const float>(As::read, args[1], kAnyAddress);
    const auto out_at = call.declare<float>(As::write, args[2], kAnyAddress);
    const std::int64_t n_x = _product(rows, M, name);
    const std::int64_t n_bg = _product(B, M, name);
    const std::int64_t S = pshap_steps(M, name);
    const std::int64_t total = _product(_product(_product(_product(rows, P, name), S, name), B, name), M, name);
    const bool work = total >= 1;
    refuse_null(x_at, work, kNullF32);
    refuse_null(bg_at, work, kNullF32);
    refuse_null(out_at, work, kNullF32);
    const float* x = call.resolve(x_at, n_x);
    const float* bg = call.resolve(bg_at, n_bg);
    float* out = call.resolve(out_at, total);
    const core::PlacedScope scope(call.placement());
    host::pshap_synth(x, bg, out, rows, B, M, P, p[5], p[4]);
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
    bindings::Buffers call(kArgs, name.c_str());
    const auto outputs_at = call.declare<const float>(As::read, args[0], kAnyAddress);
    const auto phi_at = call.declare<std::uint64_t>(As::write, args[1], kAnyAddress);
    const std::int64_t S = pshap_steps(M, name);
    const std::int64_t units = _product(rows, P, name);
    const std::int64_t n_outputs = _product(_product(_product(units, S, name), B, name), O, name);
    _product(_product(units, S, name), O, name);
    _product(units, M, name);
    const std::int64_t n_phi = _product(_product(rows, M, name), O, name);
    const bool work = n_phi >= 1;
    refuse_null(outputs_at, work, kNullF32);
    refuse_null(phi_at, work, kNullF64);
    const float* outputs = call.resolve(outputs_at, n_outputs);
    std::uint64_t* phi = call.resolve(phi_at, n_phi);
    const core::PlacedScope scope(call.placement());
    host::pshap_values(outputs, phi, rows, B, M, O, P, p[5], p[4]);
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
