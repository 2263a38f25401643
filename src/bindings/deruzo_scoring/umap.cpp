// deruzo_scoring: the UMAP fit (plain and with every parameter, a given start or a
// supervised target) and the transform of new points against a fitted embedding.
#include <cmath>
#include <string>
#include <vector>

#include "bindings/deruzo_scoring/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "umap/host/umap_oracle.hpp"
#include "umap/params.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Item;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
using deruzo::umap::UMAPParams;
namespace hp = deruzo::bindings::hostptr;
namespace uh = deruzo::umap::host;

namespace deruzo_scoring {
namespace {

float f32_of(double v) { return static_cast<float>(v); }
double real(PyObject* params, Py_ssize_t i) { return deruzo::bindings::f64_item(params, i); }
// The result check of every UMAP entry: the expected length and finite values, then the
// copy to the caller. Every input is a copy: the one output meets nothing.
PyObject* finish(Buffers& call, std::int64_t out, const std::vector<float>& result, std::int64_t expected,
                 std::int64_t columns, const char* shape_message, const char* finite_message) {
  // Length and finiteness are both settled before the output buffer is touched, so a refused
  // result leaves the caller's memory as it was.
  if (static_cast<std::int64_t>(result.size()) != expected) throw Refusal(shape_message);
  for (const float v : result)
    if (deruzo::nonfinite(v)) throw Refusal(finite_message);
  // The output has to be registered with the call before the next line reads its placement, or the
  // scope would be built without it.
  float* const y = call.at<float>(As::write, out, expected);
  const PlacedScope scope(call.placement());
  hp::store(y, result);
  return PyLong_FromLongLong(columns);
}

// Slots 2..8 of both fit entries (slot order: ints through _index, reals as binary64).
struct FitSlots {
  std::int64_t n_neighbors, n_components, n_epochs;
  double min_dist, spread, mix, local_connectivity;
};
// Shared by both fit entries. Slots 0, 1 and 9 (rows, features, seed) are left out because the
// callers have already read them.
FitSlots read_fit_slots(PyObject* params) {
  FitSlots s{};
  s.n_neighbors = _index_item(params, 2);
  s.n_components = _index_item(params, 3);
  s.n_epochs = _index_item(params, 4);
  s.min_dist = real(params, 5);
  s.spread = real(params, 6);
  s.mix = real(params, 7);
  s.local_connectivity = real(params, 8);
  return s;
}

// Leaves learning_rate, repulsion_strength, negative_sample_rate and metric as UMAPParams
// constructs them. The callers set metric in both entries, but the other three stay untouched when
// the plain fit gets its 10-slot list.
UMAPParams record_of(const FitSlots& s, std::int64_t seed) {
  UMAPParams p;
  p.n_neighbors = s.n_neighbors;
  p.n_components = s.n_components;
  p.n_epochs = s.n_epochs;
  p.seed = seed;
  p.min_dist = f32_of(s.min_dist);
  p.spread = f32_of(s.spread);
  p.set_op_mix_ratio = f32_of(s.mix);
  p.local_connectivity = f32_of(s.local_connectivity);
  // Fixed values for the plain fit, which has no slots for these three; the extended fit
  // overwrites them from slots 14 to 16.
  p.minkowski_p = 2.0f;
  p.a = 0.0f;
  p.b = 0.0f;
  return p;
}

}  // namespace

// Takes the sample address, the output address and the parameter list. Checks come first, then the
// samples are copied, the fit runs without the interpreter lock, and finish() stores the embedding
// and returns its column count.
PyObject* umap_fit_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static constexpr const char* kName = "umap_fit_transform";
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    PyObject* params = args[2];
    const Py_ssize_t len = deruzo::bindings::seq_length(params);
    // Two layouts are accepted: 10 slots, or 13 with the three optimiser settings added at the
    // end. A length other than 10 is held to 13.
    if (len != 10) _want(kName, params, 13);
    const std::int64_t n = _index_item(params, 0), d = _index_item(params, 1),
                       seed = _index_item(params, 9);
    if (d <= 0 || seed < 0) throw Refusal("UMAP requires positive features and a nonnegative seed");
    const FitSlots s = read_fit_slots(params);
    UMAPParams p = record_of(s, seed);
    p.metric = -1;
    if (len == 13) {
      p.learning_rate = f32_of(real(params, 10));
      p.repulsion_strength = f32_of(real(params, 11));
      p.negative_sample_rate = _index_item(params, 12);
    }
    p.validate(n);
    // The row minimum grows with the output: 2 columns need 8 rows and 3 columns need 10, so n = 7
    // is refused even in 2D. This entry cannot take a start embedding, so the minimum has no
    // exception here.
    if ((p.n_components != 2 && p.n_components != 3) || n < 2 * p.n_components + 4)
      throw Refusal("UMAP requires 2D/3D output and enough samples for spectral init");
    const std::int64_t x_count = copy_count(n, d, kName);
    const std::int64_t out_count = copy_count(n, p.n_components, kName);
    Buffers call(kArgs, kName);
    call.reads_first();
    // Copied while the interpreter lock is still held, so Python threads that run during the fit
    // cannot change the samples under it. The copy also lets the output share memory with the
    // input.
    std::vector<float> X = _copy_f32(call, _index(args[0]), x_count);
    const std::int64_t out = _index(args[1]);
    // Tested before the fit although it is used only afterwards, so that a bad output address does
    // not cost a whole computation.
    hp::require_address(out, "float32");
    std::vector<float> result;
    {
      // No Python object may be touched inside these braces. The block closes before finish(),
      // which builds a Python integer and needs the lock back.
      Unlocked nogil;
      // The trailing arguments follow the order used by the extended entry: no start embedding, no
      // target, target kind 0, then target width, target neighbours and target weight.
      result = uh::host_umap_fit_transform(X, n, d, p, {}, {}, 0, 1, 0, 0.5f);
      X = {};
    }
    return finish(call, out, result, out_count, p.n_components, "UMAP returned an unexpected embedding shape",
                  "UMAP returned a non-finite embedding");
  });
}

// Takes four addresses (samples, output, start embedding, target) and 21 parameters. A start
// address of 0 means spectral init, and the target address is ignored when kind is 0.
PyObject* umap_fit_transform_ex_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static constexpr const char* kName = "umap_fit_transform_ex";
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    _want("umap_fit_transform_ex addresses", addrs, 4);
    _want(kName, params, 21);
    const std::int64_t n = _index_item(params, 0), d = _index_item(params, 1),
                       seed = _index_item(params, 9);
    if (d <= 0 || seed < 0) throw Refusal("UMAP requires positive features and a nonnegative seed");
    const FitSlots s = read_fit_slots(params);
    const double lr = real(params, 10), rs = real(params, 11);
    const std::int64_t nsr = _index_item(params, 12), metric = _index_item(params, 13);
    const double mp = real(params, 14), a = real(params, 15), b = real(params, 16);
    UMAPParams p = record_of(s, seed);
    p.learning_rate = f32_of(lr);
    p.repulsion_strength = f32_of(rs);
    p.negative_sample_rate = nsr;
    p.metric = metric;
    p.minkowski_p = f32_of(mp);
    p.a = f32_of(a);
    p.b = f32_of(b);
    // Runs before slots 17 to 20 are read, so a fault in the general parameters is reported ahead
    // of one in the target settings.
    p.validate(n);
    const std::int64_t kind = _index_item(params, 17), tdim = _index_item(params, 18),
                       tnn = _index_item(params, 19);
    const double tw = real(params, 20);
    const std::int64_t init_addr = _index_item(addrs, 2), target_addr = _index_item(addrs, 3);
    const std::int64_t nc = p.n_components;
    if (nc < 1 || nc > 32) throw Refusal("UMAP supports 1 to 32 output dimensions");
    // The row minimum belongs to spectral init alone: with 2 output columns, 7 rows are refused
    // without a start embedding but pass this test with one.
    if (init_addr == 0 && n < 2 * nc + 4) throw Refusal("UMAP has too few samples for spectral init");
    // Kinds 1 and 2 need both a target address and a positive width; for kind 0 neither is looked
    // at.
    if (kind < 0 || kind > 2 || (kind != 0 && (target_addr == 0 || tdim <= 0)))
      throw Refusal("UMAP supervised target is malformed");
    // The weight is tested as a double but used as a float. The limits lie 2^-150 below 0 and
    // 2^-24 above 1, halfway to the neighbouring floats, and ties round to even, so a weight on a
    // limit narrows to -0.0f or 1.0f. NaN needs its own test because both comparisons are false
    // for it.
    if (tnn < 0 || tnn > n || std::isnan(tw) || tw < -7.006492321624085e-46 || tw > 1.0000000596046448)
      throw Refusal("UMAP target_n_neighbors or target_weight is out of range");
    const std::int64_t x_count = copy_count(n, d, kName);
    const std::int64_t out_count = copy_count(n, nc, kName);
    const std::int64_t t_count = kind != 0 ? copy_count(n, tdim, kName) : 0;
    Buffers call(kArgs, kName);
    call.reads_first();
    std::vector<float> X = _copy_f32(call, _index_item(addrs, 0), x_count);
    std::vector<float> initial, target;
    if (init_addr != 0) {
      // The start embedding has the shape of the output, n rows of nc columns, hence out_count. It
      // is copied, so the caller may pass the output buffer itself as the start.
      initial = _copy_f32(call, init_addr, out_count);
      for (const float v : initial)
        if (deruzo::nonfinite(v))
          throw Refusal("UMAP initial embedding must be finite");
    }
    if (kind != 0) target = _copy_f32(call, target_addr, t_count);
    const std::int64_t out = _index_item(addrs, 1);
    hp::require_address(out, "float32");
    std::vector<float> result;
    {
      Unlocked nogil;
      result = uh::host_umap_fit_transform(X, n, d, p, initial, target, kind, tdim, tnn, f32_of(tw));
      X = {};
      initial = {};
      target = {};
    }
    return finish(call, out, result, out_count, nc, "UMAP returned an unexpected embedding shape",
                  "UMAP returned a non-finite embedding");
  });
}

// Takes the addresses of the training samples, their embedding, the query samples and the output,
// in that order. The result has one row per query, not per training sample.
PyObject* umap_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static constexpr const char* kName = "umap_transform";
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    _want("umap_transform addresses", addrs, 4);
    const Py_ssize_t len = deruzo::bindings::seq_length(params);
    // Accepts 11, 14 or 18 slots. Each longer layout keeps the meaning of the earlier slots and
    // appends to them.
    if (len != 11 && len != 18) _want("umap_transform parameters", params, 14);
    const std::int64_t n_train = _index_item(params, 0), n_query = _index_item(params, 1),
                       d = _index_item(params, 2);
    const std::int64_t seed = _index_item(params, 10);
    if (n_train < 2 || n_query < 1 || d < 1 || seed < 0)
      throw Refusal("UMAP transform requires positive dimensions and a nonnegative seed");
    UMAPParams p;
    p.n_neighbors = _index_item(params, 3);
    p.n_components = _index_item(params, 4);
    p.n_epochs = _index_item(params, 5);
    const double md = real(params, 6), sp = real(params, 7), mix = real(params, 8), lc = real(params, 9);
    p.min_dist = f32_of(md);
    p.spread = f32_of(sp);
    p.set_op_mix_ratio = f32_of(mix);
    p.local_connectivity = f32_of(lc);
    p.seed = seed;
    // Values for the 11-slot layout, replaced below when the longer ones supply them. Fields a and
    // b are not set here, so they keep what UMAPParams gives them unless 18 slots arrive.
    p.learning_rate = 1.0f;
    p.repulsion_strength = 1.0f;
    p.negative_sample_rate = 5;
    p.metric = -1;
    p.minkowski_p = 2.0f;
    // Covers 14 and 18 slots alike, since slots 11 to 13 mean the same in both.
    if (len >= 14) {
      p.learning_rate = f32_of(real(params, 11));
      p.repulsion_strength = f32_of(real(params, 12));
      p.negative_sample_rate = _index_item(params, 13);
    }
    if (len == 18) {
      // The metric code goes through int(), as the front end has always passed it.
      p.metric = deruzo::bindings::int_truncating_item(params, 14);
      p.minkowski_p = f32_of(real(params, 15));
      p.a = f32_of(real(params, 16));
      p.b = f32_of(real(params, 17));
    }
    // Validated against the fitted rows, not the queries; a single query row is enough.
    p.validate(n_train);
    const std::int64_t nc = p.n_components;
    if (nc < 1 || nc > 32) throw Refusal("UMAP transform supports 1 to 32 output dimensions");
    // With 100 training rows, 10 queries, 4 features and 2 output columns the four counts are 400,
    // 200, 40 and 20. They are worked out before an address is read, so bad sizes are met before
    // memory is.
    const std::int64_t train_count = copy_count(n_train, d, kName);
    const std::int64_t embed_count = copy_count(n_train, nc, kName);
    const std::int64_t query_count = copy_count(n_query, d, kName);
    const std::int64_t out_count = copy_count(n_query, nc, kName);
    Buffers call(kArgs, kName);
    call.reads_first();
    std::vector<float> X_train = _copy_f32(call, _index_item(addrs, 0), train_count);
    std::vector<float> E_train = _copy_f32(call, _index_item(addrs, 1), embed_count);
    std::vector<float> X_query = _copy_f32(call, _index_item(addrs, 2), query_count);
    const std::int64_t out = _index_item(addrs, 3);
    hp::require_address(out, "float32");
    std::vector<float> result;
    {
      Unlocked nogil;
      result = uh::host_umap_transform(X_train, E_train, X_query, n_train, n_query, d, p);
      X_train = {};
      E_train = {};
      X_query = {};
    }
    return finish(call, out, result, out_count, nc, "UMAP transform returned an unexpected shape",
                  "UMAP transform returned a non-finite embedding");
  });
}

}  // namespace deruzo_scoring
