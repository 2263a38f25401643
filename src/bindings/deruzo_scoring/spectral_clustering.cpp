// deruzo_scoring: spectral clustering of a data set (through its k-NN connectivity graph)
// or of the caller's graph, with or without the prediction state, and the prediction of
// new rows from that state.
#include <algorithm>
#include <string>
#include <vector>

#include "bindings/deruzo_scoring/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"
#include "spectral/host/spectral_oracle.hpp"
#include "spectral/host/spectral_predict_host.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
using deruzo::spectral::impl::SpectralPredictionState;
using std::to_string;
namespace hp = deruzo::bindings::hostptr;
namespace sh = deruzo::spectral::host;

namespace deruzo_scoring {

// Refuses unless labels holds n_samples values and embedding n_samples × n_components.
void _guard_spectral_outputs(const std::vector<std::int32_t>& labels, const std::vector<float>& embedding,
                             std::int64_t n_samples, std::int64_t n_components) {
  const auto nl = static_cast<std::int64_t>(labels.size()), ne = static_cast<std::int64_t>(embedding.size());
  if (nl != n_samples)
    throw Refusal("spectral clustering: the kernel returned " + to_string(nl) + " labels for " + to_string(n_samples) +
                  " samples; the output buffer was sized for n_samples");
  std::int64_t want = 0;
  if (__builtin_mul_overflow(n_samples, n_components, &want) || ne != want)
    throw Refusal("spectral clustering: the kernel returned " + to_string(ne) +
                  " embedding floats, but the output buffer was sized for n_samples * n_components = " +
                  to_string(want));
}

// The four state outputs, addrs[first .. first + 3]: the pointers their listings returned,
// each listed with the array it receives.
struct StateOutputs {
  float* at[4];
};

// Checks the state against the counts, converts and checks all four addresses
// addrs[first .. first + 3] and lists them; the caller then writes the four arrays (in
// _write_spectral_state's order) under the call's verdict. Needs the lock.
StateOutputs _spectral_state_outputs(Buffers& call, const SpectralPredictionState& state, PyObject* addrs,
                                     Py_ssize_t first, std::int64_t n_train, std::int64_t n_components,
                                     std::int64_t n_clusters) {
  deruzo::spectral::impl::spectral_predict_check_state(state, n_train, n_components, n_clusters);
  std::int64_t address[4];
  for (Py_ssize_t t = 0; t < 4; ++t) {
    address[t] = _index_item(addrs, first + t);
    hp::require_address(address[t], "float32");
  }
  const std::vector<float>* arrays[4] = {&state.theta, &state.embedding, &state.degree_sqrt, &state.centroids};
  StateOutputs o;
  for (int t = 0; t < 4; ++t)
    o.at[t] = call.at<float>(As::write, address[t], static_cast<std::int64_t>(arrays[t]->size()));
  return o;
}

// The four arrays, in this order.
void _write_spectral_state(const SpectralPredictionState& state, const StateOutputs& o) {
  hp::store(o.at[0], state.theta);
  hp::store(o.at[1], state.embedding);
  hp::store(o.at[2], state.degree_sqrt);
  hp::store(o.at[3], state.centroids);
}

namespace {

struct FitParams {
  std::int64_t n, m, c, k, n_init, nn;  // m: n_features (dataset) or the entry count (graph)
  std::int64_t x_count;                 // n_features × n_samples, negative when one of them is
  float tol;
  std::uint64_t seed;
};

// params slots 0 to 7 in order, then every count the call will form, checked before any
// copy: the inputs, the outputs and the state, and the int32 node ids of the graph.
FitParams read_fit_params(const char* name, PyObject* params, bool dataset) {
  _want(name, params, 8);
  FitParams f{};
  std::int64_t* slots[] = {&f.n, &f.m, &f.c, &f.k, &f.n_init, &f.nn};
  for (Py_ssize_t i = 0; i < 6; ++i) *slots[i] = _index_item(params, i);
  f.tol = deruzo::bindings::f32_item(params, 6);
  f.seed = static_cast<std::uint64_t>(_index_item(params, 7));
  f.x_count = copy_count(f.m, f.n, name);
  copy_count(f.n, f.k, name);
  copy_count(f.c, f.k, name);
  if (dataset) {
    if (f.n >= 1) {
      const std::int64_t slots_k = deruzo::core::host_sat_mul(2, deruzo::core::host_sat_mul(f.n, std::max<std::int64_t>(f.nn, 0)));
      sh::host_refuse_past_int32(std::max(slots_k, f.n));
    }
  } else {
    sh::host_refuse_past_int32(deruzo::core::host_sat_add(std::max<std::int64_t>(f.m, 0), std::max<std::int64_t>(f.n, 0)));
  }
  return f;
}

struct FitInputs {
  std::vector<float> X;
  std::vector<std::int32_t> rows, cols;
  std::vector<float> vals;
};

// Converts the input addresses (X, or rows, cols and vals) through addr(0 ..) and copies
// each as soon as its address is known, listing it.
template <class Get>
Py_ssize_t read_fit_inputs(Buffers& call, const FitParams& f, bool dataset, Get&& addr, FitInputs& in) {
  if (dataset) {
    in.X = _copy_f32(call, addr(0), f.x_count);
    return 1;
  }
  const std::int64_t e = std::max<std::int64_t>(f.m, 0);
  in.rows = _copy_i32(call, addr(0), e);
  in.cols = _copy_i32(call, addr(1), e);
  in.vals = _copy_f32(call, addr(2), e);
  return 3;
}

struct FitOutputs {
  std::int64_t m = 0;
  std::vector<std::int32_t> labels;
  std::vector<float> embedding;
  SpectralPredictionState state;
};

// The pipeline; runs without the lock.
void run_fit(const FitParams& f, bool dataset, const FitInputs& in, bool keep, FitOutputs& out) {
  out.m = dataset ? sh::host_spectral_fit_predict_dataset_keep(in.X, f.n, f.m, f.c, f.k, f.n_init, f.nn, f.tol, f.seed,
                                                               out.labels, out.embedding, out.state, keep)
                  : sh::host_spectral_fit_predict_coo_keep(in.rows, in.cols, in.vals, f.n, f.c, f.k, f.n_init, f.nn,
                                                           f.tol, f.seed, out.labels, out.embedding, out.state, keep);
}

PyObject* fit_plain(const char* name, PyObject* const* args, Py_ssize_t nargs, bool dataset) {
  const Py_ssize_t arity = dataset ? 4 : 6;
  return guarded([&]() -> PyObject* {
    check_arity(nargs, arity);
    const FitParams f = read_fit_params(name, args[arity - 1], dataset);
    // The inputs are copied before the first store, and the results are plain copies at the
    // end: only results over results take the scope.
    Buffers call(kArgs, name);
    call.reads_first();
    FitInputs in;
    const Py_ssize_t used = read_fit_inputs(
        call, f, dataset, [&](Py_ssize_t i) { return _index(args[i]); }, in);
    const std::int64_t labels_at = _index(args[used]);
    hp::require_address(labels_at, "int32");
    const std::int64_t emb_at = _index(args[used + 1]);
    hp::require_address(emb_at, "float32");
    FitOutputs out;
    {
      Unlocked nogil;
      run_fit(f, dataset, in, false, out);
      _guard_spectral_outputs(out.labels, out.embedding, f.n, f.k);
      std::int32_t* const labels = call.at<std::int32_t>(As::write, labels_at,
                                                         static_cast<std::int64_t>(out.labels.size()));
      float* const embedding = call.at<float>(As::write, emb_at, static_cast<std::int64_t>(out.embedding.size()));
      const PlacedScope scope(call.placement());
      hp::store(labels, out.labels);
      hp::store(embedding, out.embedding);
    }
    return PyLong_FromLongLong(out.m);
  });
}

PyObject* fit_state(const char* name, PyObject* const* args, Py_ssize_t nargs, bool dataset) {
  const Py_ssize_t n_addrs = dataset ? 7 : 9;
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    deruzo::bindings::require_count(
        addrs, {n_addrs, std::string(name) + ": addrs must contain " + to_string(n_addrs) + " addresses, got "});
    const FitParams f = read_fit_params(name, args[1], dataset);
    // The inputs are copied before the first store, and the state and results are plain
    // copies at the end: only outputs over outputs take the scope.
    Buffers call(kArgs, name);
    call.reads_first();
    FitInputs in;
    const Py_ssize_t used = read_fit_inputs(
        call, f, dataset, [&](Py_ssize_t i) { return _index_item(addrs, i); }, in);
    const std::int64_t labels_at = _index_item(addrs, used);
    hp::require_address(labels_at, "int32");
    const std::int64_t emb_at = _index_item(addrs, used + 1);
    hp::require_address(emb_at, "float32");
    FitOutputs out;
    {
      Unlocked nogil;
      run_fit(f, dataset, in, true, out);
    }
    _guard_spectral_outputs(out.labels, out.embedding, f.n, f.k);
    const StateOutputs state_at = _spectral_state_outputs(call, out.state, addrs, used + 2, f.n, f.k, f.c);
    std::int32_t* const labels = call.at<std::int32_t>(As::write, labels_at,
                                                       static_cast<std::int64_t>(out.labels.size()));
    float* const embedding = call.at<float>(As::write, emb_at, static_cast<std::int64_t>(out.embedding.size()));
    const PlacedScope scope(call.placement());
    _write_spectral_state(out.state, state_at);
    hp::store(labels, out.labels);
    hp::store(embedding, out.embedding);
    return PyLong_FromLongLong(out.m);
  });
}

}  // namespace

PyObject* spectral_fit_predict_dataset_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fit_plain("spectral_fit_predict_dataset", args, nargs, true);
}

PyObject* spectral_fit_predict_graph_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fit_plain("spectral_fit_predict_graph", args, nargs, false);
}

PyObject* spectral_fit_predict_dataset_state_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fit_state("spectral_fit_predict_dataset_state", args, nargs, true);
}

PyObject* spectral_fit_predict_graph_state_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return fit_state("spectral_fit_predict_graph_state", args, nargs, false);
}

PyObject* spectral_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static constexpr const char* kName = "spectral_predict";
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    deruzo::bindings::require_count(addrs, {8, "spectral_predict: addrs must contain 8 addresses, got "});
    _want(kName, params, 7);
    std::int64_t p[7];
    for (Py_ssize_t i = 0; i < 7; ++i) p[i] = _index_item(params, i);
    const std::int64_t n_train = p[0], q = p[1], d = p[2], k = p[3], c = p[4], nn = p[5], affinity = p[6];
    const auto clamp = [](std::int64_t v) { return std::max<std::int64_t>(v, 0); };
    const std::int64_t x_count = clamp(copy_count(q, affinity == 1 ? n_train : d, kName));
    const std::int64_t train_count = affinity == 0 ? clamp(copy_count(d, n_train, kName)) : 0;
    const std::int64_t emb_count = clamp(copy_count(n_train, k, kName));
    const std::int64_t cent_count = clamp(copy_count(c, k, kName));
    const std::int64_t out_count = clamp(copy_count(q, k, kName));
    sh::host_refuse_n_train_past_int32(n_train);
    // The rows and the state are copied before the first store, and the results are plain
    // copies at the end: only results over results take the scope.
    Buffers call(kArgs, kName);
    call.reads_first();
    const std::vector<float> X = _copy_f32(call, _index_item(addrs, 0), x_count);
    std::vector<float> train;
    if (affinity == 0) train = _copy_f32(call, _index_item(addrs, 1), train_count);
    SpectralPredictionState st;
    st.theta = _copy_f32(call, _index_item(addrs, 2), clamp(k));
    st.embedding = _copy_f32(call, _index_item(addrs, 3), emb_count);
    st.degree_sqrt = _copy_f32(call, _index_item(addrs, 4), clamp(n_train));
    st.centroids = _copy_f32(call, _index_item(addrs, 5), cent_count);
    const std::int64_t labels_at = _index_item(addrs, 6);
    hp::require_address(labels_at, "int32");
    std::int32_t* const labels = call.at<std::int32_t>(As::write, labels_at, clamp(q));
    const std::int64_t emb_at = _index_item(addrs, 7);
    hp::require_address(emb_at, "float32");
    float* const embedding = call.at<float>(As::write, emb_at, out_count);
    {
      Unlocked nogil;
      const sh::SpectralPrediction r = sh::host_spectral_predict(X, train, n_train, q, d, k, c, nn, affinity, st);
      if (static_cast<std::int64_t>(r.labels.size()) != clamp(q) ||
          static_cast<std::int64_t>(r.embedding.size()) != out_count)
        DERUZO_ABORT("spectral_predict: the prediction does not match its shape");
      const PlacedScope scope(call.placement());
      hp::store(labels, r.labels);
      hp::store(embedding, r.embedding);
    }
    return PyLong_FromLongLong(0);
  });
}

}  // namespace deruzo_scoring
