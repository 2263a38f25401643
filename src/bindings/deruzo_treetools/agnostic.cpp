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

// Refuses a null caller buffer when the call goes through it.
void refuse_null(const void* p, bool touched, const char* null_message) {
  if (touched && p == nullptr) throw Refusal(null_message);
}

// The three schedule arrays: offsets, weights, distribution.
struct Schedule {
  const std::int64_t* offsets;
  const std::uint64_t* weights;
  const std::uint64_t* distribution;
};

// The schedule array addresses of `seq`, read in order.
Schedule schedule_of(PyObject* seq) {
  return {kArgs.pointer_item<const std::int64_t>(seq, 0, kAnyAddress),
          kArgs.pointer_item<const std::uint64_t>(seq, 1, kAnyAddress),
          kArgs.pointer_item<const std::uint64_t>(seq, 2, kAnyAddress)};
}

// The schedule arrays of a call that the coalitions read, each refused when null, in order.
void refuse_null_schedule(const Schedule& a, const host::KshapSettings& s, bool work) {
  refuse_null(a.offsets, work, kNullI64);
  refuse_null(a.weights, work && s.fixed > 0, kNullF64);
  refuse_null(a.distribution, work && s.samples > s.fixed, kNullF64);
}

// The schedule arrays at the lengths the schedule entry writes them (R = M / 2: offsets
// [0 .. R], R weights, R distribution entries), once kshap_check_schedule has held the
// coalitions' reads inside them: the offsets, the weights when coalitions are enumerated,
// the distribution when some are drawn. Gives them back as listed.
Schedule place_schedule(bindings::Buffers& call, const Schedule& a, const host::KshapSettings& s) {
  return {call.list(As::read, a.offsets, s.M / 2 + 1), call.list(As::read, a.weights, s.fixed > 0 ? s.M / 2 : 0),
          call.list(As::read, a.distribution, s.samples > s.fixed ? s.M / 2 : 0)};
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
    auto* offsets = kArgs.pointer_item<std::int64_t>(args[0], 0, kAnyAddress);
    auto* weights = kArgs.pointer<double>(bindings::Item(args[0], 1).get(), kBuffers.f64);
    auto* distribution = kArgs.pointer<double>(bindings::Item(args[0], 2).get(), kBuffers.f64);
    auto* summary = kArgs.pointer<std::int64_t>(args[1], kAnyAddress);
    _product(M / 2 + 1, 1, name);
    refuse_null(offsets, true, kNullI64);
    refuse_null(summary, true, kNullI64);
    // R = M / 2 sizes at most: offsets[0 .. R], R weights, up to R distribution entries and
    // the six summary entries.
    bindings::Buffers call(kArgs, name.c_str());
    std::int64_t* poffsets = call.list(As::write, offsets, M / 2 + 1);
    double* pweights = call.list(As::write, weights, M / 2);
    double* pdistribution = call.list(As::write, distribution, M / 2);
    std::int64_t* psummary = call.list(As::write, summary, 6);
    const core::PlacedScope scope(call.placement());
    const std::int64_t n_full = host::kshap_schedule(M, budget, poffsets, pweights, pdistribution, psummary);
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
    const auto* x = kArgs.pointer<const float>(args[0], kAnyAddress);
    const auto* bg = kArgs.pointer<const float>(args[1], kAnyAddress);
    const Schedule sched = schedule_of(args[2]);
    auto* out = kArgs.pointer<float>(args[3], kAnyAddress);
    const std::int64_t n_x = _product(s.rows, s.M, name);
    const std::int64_t n_bg = _product(s.background, s.M, name);
    kshap_products(s, name);
    const std::int64_t total = _product(_product(_product(s.rows, s.samples, name), s.background, name), s.M, name);
    const bool work = total > 0;
    refuse_null(x, work, kNullF32);
    refuse_null(bg, work, kNullF32);
    refuse_null_schedule(sched, s, work);
    refuse_null(out, work, kNullF32);
    if (work) {
      host::kshap_check_schedule(s, sched.offsets, name);
      bindings::Buffers call(kArgs, name.c_str());
      const float* px = call.list(As::read, x, n_x);
      const float* pbg = call.list(As::read, bg, n_bg);
      float* pout = call.list(As::write, out, total);
      const Schedule arrays = place_schedule(call, sched, s);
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
    const auto* src = kArgs.pointer<const float>(args[0], kAnyAddress);
    auto* dst = kArgs.pointer<std::uint64_t>(args[1], kAnyAddress);
    const std::int64_t width = _count(bindings::int_truncating_item(p, 2), name);
    const std::int64_t n_src = _product(_product(blocks, nb, name), width, name);
    const std::int64_t n_dst = _product(blocks, width, name);
    const bool work = n_dst > 0;
    refuse_null(src, work, kNullF32);
    refuse_null(dst, work, kNullF64);
    bindings::Buffers call(kArgs, name.c_str());
    const float* psrc = call.list(As::read, src, n_src);
    std::uint64_t* pdst = call.list(As::write, dst, n_dst);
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
    const auto* outputs = kArgs.pointer<const float>(args[0], kAnyAddress);
    const auto* fx = kArgs.pointer<const float>(args[1], kAnyAddress);
    const auto* base = kArgs.pointer<const std::uint64_t>(args[2], kAnyAddress);
    const Schedule sched = schedule_of(args[3]);
    auto* phi = kArgs.pointer<std::uint64_t>(args[4], kAnyAddress);
    const std::int64_t n_out =
        _product(_product(_product(s.rows, s.samples, name), s.background, name), O, name);
    const std::int64_t n_fx = _product(s.rows, O, name);
    const std::int64_t n_phi = _product(_product(s.rows, s.M, name), O, name);
    _product(_product(s.rows, s.M - 1, name), s.M - 1, name);
    _product(_product(s.rows, s.samples, name), O, name);
    kshap_products(s, name);
    const bool work = s.rows > 0;
    refuse_null(outputs, work && n_out > 0, kNullF32);
    refuse_null(fx, work, kNullF32);
    refuse_null(base, work, kNullF64);
    refuse_null_schedule(sched, s, work);
    refuse_null(phi, work, kNullF64);
    if (work) {
      host::kshap_check_schedule(s, sched.offsets, name);
      bindings::Buffers call(kArgs, name.c_str());
      const float* pout = call.list(As::read, outputs, n_out);
      const float* pfx = call.list(As::read, fx, n_fx);
      const std::uint64_t* pbase = call.list(As::read, base, O);
      std::uint64_t* pphi = call.list(As::write, phi, n_phi);
      const Schedule arrays = place_schedule(call, sched, s);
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
    const auto* x = kArgs.pointer<const float>(args[0], kAnyAddress);
    const auto* bg = kArgs.pointer<const float>(args[1], kAnyAddress);
    auto* out = kArgs.pointer<float>(args[2], kAnyAddress);
    const std::int64_t n_x = _product(rows, M, name);
    const std::int64_t n_bg = _product(B, M, name);
    const std::int64_t S = pshap_steps(M, name);
    const std::int64_t total = _product(_product(_product(_product(rows, P, name), S, name), B, name), M, name);
    const bool work = total >= 1;
    refuse_null(x, work, kNullF32);
    refuse_null(bg, work, kNullF32);
    refuse_null(out, work, kNullF32);
    bindings::Buffers call(kArgs, name.c_str());
    const float* px = call.list(As::read, x, n_x);
    const float* pbg = call.list(As::read, bg, n_bg);
    float* pout = call.list(As::write, out, total);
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
    const auto* outputs = kArgs.pointer<const float>(args[0], kAnyAddress);
    auto* phi = kArgs.pointer<std::uint64_t>(args[1], kAnyAddress);
    const std::int64_t S = pshap_steps(M, name);
    const std::int64_t units = _product(rows, P, name);
    const std::int64_t n_outputs = _product(_product(_product(units, S, name), B, name), O, name);
    _product(_product(units, S, name), O, name);
    _product(units, M, name);
    const std::int64_t n_phi = _product(_product(rows, M, name), O, name);
    const bool work = n_phi >= 1;
    refuse_null(outputs, work, kNullF32);
    refuse_null(phi, work, kNullF64);
    bindings::Buffers call(kArgs, name.c_str());
    const float* pout = call.list(As::read, outputs, n_outputs);
    std::uint64_t* pphi = call.list(As::write, phi, n_phi);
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
