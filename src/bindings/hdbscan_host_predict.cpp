/*
 * Exposes four HDBSCAN prediction steps to Python over raw buffer addresses: building the
 * prediction data, predicting labels and probabilities for new points, and giving membership
 * vectors for new points or for a range of fitted rows. A Call checks the two sequences, the entry
 * reads its parameters and refuses a bad shape, inputs are copied into vectors, and output
 * addresses are checked before the interpreter lock is released for the computation and the
 * writes. The arrays the first entry writes (deaths, selected clusters, exemplars, offsets, child
 * index) are what the others take as inputs, each as far as it needs them. Results are stored only
 * after the computation has succeeded, so a refusal leaves the outputs untouched.
 */
#include "bindings/hdbscan_host_predict.hpp"

#include <initializer_list>
#include <type_traits>
#include <vector>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "hdbscan/host/hdbscan_host_predict.hpp"
#include "hdbscan/impl/prediction_data.hpp"

namespace deruzo::bindings::hdbscan_host_predict {
namespace {

namespace hp = hostptr;
namespace hh = hdbscan::host;
using core::PlacedScope;
using std::to_string;

// Only the placement's texts are read through these (the addresses go by int()).
constexpr Readers kArgs{"hdbscan"};

// The sequences of one call: lengths checked, items read in order, and every buffer listed
// as it is read. Each entry copies all its inputs before it writes its results, by plain
// copies in a fixed order: only results over results take the scope.
struct Call {
  // Borrowed from the argument array with no reference taken, so a Call must not outlive the
  // binding call that built it.
  PyObject* addrs;
  PyObject* params;
  const char* name;
  Buffers listed;

  Call(PyObject* const* args, Py_ssize_t nargs, const char* entry, Py_ssize_t n_addrs, Py_ssize_t n_params,
       const char* param_names)
      : addrs(nullptr), params(nullptr), name(entry), listed(kArgs, entry) {
    // Holds because each entry finishes its f32 and i32 copies before its first store; an entry
    // that stored a result earlier would make this declaration false.
    listed.reads_first();
    const std::string addrs_text = std::string(name) + ": addrs must contain " + to_string(n_addrs) + " addresses, got ";
    const std::string params_text =
        std::string(name) + ": params must contain " + to_string(n_params) + " values (" + param_names + "), got ";
    // Must come before args is indexed: it receives nargs and both expected lengths, and args[0]
    // and args[1] are kept only once it has returned.
    deruzo::bindings::entry_head(nargs, args, {n_addrs, addrs_text}, {n_params, params_text});
    addrs = args[0];
    params = args[1];
  }
  // Reads the first n parameters in order. Callers pass the same n they gave the constructor as
  // n_params, so each index lies within the checked length. The entries do this before touching an
  // address, because the values decide how many elements each buffer holds.
  std::vector<std::int64_t> ints(Py_ssize_t n) const {
    std::vector<std::int64_t> v;
    for (Py_ssize_t i = 0; i < n; ++i) v.push_back(int_truncating_item(params, i));
    return v;
  }
  // Converts the item anew on each call, and needs the interpreter lock, so every slot is read
  // before the Unlocked block starts.
  std::int64_t addr(Py_ssize_t slot) const { return int_truncating_item(addrs, slot); }
  // Listed, then copied from the pointer the listing returned: a null address or a count
  // below 1 lists nothing, so a copy that refuses leaves no entry for its buffer.
  std::vector<float> f32(Py_ssize_t slot, std::int64_t count) {
    return hp::copy_f32(listed.at<const float>(As::read, addr(slot), count), count);
  }
  std::vector<std::int32_t> i32(Py_ssize_t slot, std::int64_t count) {
    return hp::copy_i32(listed.at<const std::int32_t>(As::read, addr(slot), count), count);
  }
  // A result of `count` float32 or int32 values (the most the caller sizes it for).
  template <class T>
  T* out(Py_ssize_t slot, std::int64_t count) {
    // The type word below is a two-way choice, so a third element type would be reported as int32;
    // the assertion stops that at compile time.
    static_assert(std::is_same_v<T, float> || std::is_same_v<T, std::int32_t>);
    // Converted once and kept, so the address that is checked is also the one that is listed and
    // written. The check applies even when count is 0.
    const std::int64_t a = addr(slot);
    hp::require_address(a, std::is_same_v<T, float> ? "float32" : "int32");
    return listed.at<T>(As::write, a, count);
  }
  // Every list the call copies or allocates is sized by one of these counts: a count no
  // buffer can hold is refused before the first copy.
  void counts(std::initializer_list<std::int64_t> ns) const {
    // Multiplying by 1 leaves the count as it is and reuses the limit check and its message.
    for (const std::int64_t n : ns) hp::checked_count(n, 1, name);
  }
  // n + 1 as an element count, refused like an overflowing product.
  std::int64_t plus_one(std::int64_t n) const { return hp::checked_count(n, 1, name) + 1; }
};

}  // namespace

void _soft_shape_refusal(const std::string& name, std::span<const std::int64_t> shape) {
  // The first entry is the number of fitted points, which must be at least 2; an empty shape is
  // refused too, before shape[0] could be read.
  bool ok = !shape.empty() && shape[0] >= 2;
  for (std::size_t i = 1; i < shape.size(); ++i) ok = ok && shape[i] > 0;
  if (ok) return;
  // Lists the whole shape rather than the failing entry: {5, 2, 4, 0} ends in "(5, 2, 4, 0)".
  std::string text = name + ": shape refused by name (";
  for (std::size_t i = 0; i < shape.size(); ++i) text += (i ? ", " : "") + to_string(shape[i]);
  throw Refusal(text + ")");
}

// Turns the fitted tree arrays into the data the prediction entries need. The caller cannot know
// the number of exemplars beforehand, so it sizes that output for n_leaves and learns the actual
// count from the return value.
PyObject* hdbscan_generate_prediction_data_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    Call call(args, nargs, "hdbscan_generate_prediction_data", 11, 4,
                    "n_leaves, n_edges, n_clusters, n_selected");
    const std::vector<std::int64_t> p = call.ints(4);
    const std::int64_t n_leaves = p[0], n_edges = p[1], n_clusters = p[2], n_selected = p[3];
    // n_selected may be 0 here. The offsets then still take one entry, and slots 5 and 7 still
    // need a non-null address.
    if (n_leaves < 2 || n_edges < 1 || n_clusters < 1 || n_selected < 0)
      throw Refusal("hdbscan_generate_prediction_data: shape refused by name (n_leaves=" + to_string(n_leaves) +
                    ", n_edges=" + to_string(n_edges) + ", n_clusters=" + to_string(n_clusters) +
                    ", n_selected=" + to_string(n_selected) + ")");
    // n_edges and n_selected are missing from this list because plus_one checks them on the next
    // line.
    call.counts({n_leaves, n_clusters});
    const std::int64_t edges1 = call.plus_one(n_edges), selected1 = call.plus_one(n_selected);
    const std::vector<std::int32_t> labels = call.i32(0, n_leaves);
    const std::vector<std::int32_t> parents = call.i32(1, n_edges);
    const std::vector<std::int32_t> children = call.i32(2, n_edges);
    const std::vector<float> lambdas = call.f32(3, n_edges);
    const std::vector<std::int32_t> sizes = call.i32(4, n_edges);
    const std::vector<std::int32_t> ilm = call.i32(5, n_selected);
    float* const deaths_out = call.out<float>(6, n_clusters);
    std::int32_t* const selected_out = call.out<std::int32_t>(7, n_selected);
    std::int32_t* const exemplars_out = call.out<std::int32_t>(8, n_leaves);
    std::int32_t* const offsets_out = call.out<std::int32_t>(9, selected1);
    std::int32_t* const index_out = call.out<std::int32_t>(10, edges1);
    // Declared outside the block so that the Python integer can be built from it after the lock is
    // held again.
    std::int64_t n_exemplars = 0;
    {
      Unlocked nogil;
      const hh::PredictionData pd = hdbscan::impl::prediction_data::generate_prediction_data_host(
          parents, children, lambdas, sizes, n_edges, n_leaves, n_clusters, labels, ilm, n_selected);
      // store is given no length, so these two vectors must match the sizes the caller's buffers
      // were listed with. The test precedes the first store, which is what makes "nothing written"
      // true.
      if (static_cast<std::int64_t>(pd.index_into_children.size()) != edges1 ||
          static_cast<std::int64_t>(pd.exemplar_label_offsets.size()) != selected1)
        throw Refusal("hdbscan_generate_prediction_data: prediction data of an unexpected length; nothing written");
      // Built after the computation and kept to the end of the block, so it covers all five stores
      // and nothing else.
      const PlacedScope scope(call.listed.placement());
      hp::store(deaths_out, pd.deaths);
      hp::store(selected_out, pd.selected_clusters);
      hp::store(offsets_out, pd.exemplar_label_offsets);
      hp::store(exemplars_out, pd.exemplars);
      hp::store(index_out, pd.index_into_children);
      n_exemplars = pd.n_exemplars;
    }
    return PyLong_FromLongLong(n_exemplars);
  });
}

// Predicts a label and a probability for each of nq query points and returns nq. The query points
// must have the same d as the fitted ones, since both sizes are built from it.
PyObject* hdbscan_approximate_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    Call call(args, nargs, "hdbscan_approximate_predict", 10, 7,
                    "m, d, n_edges, n_clusters, n_selected, nq, min_samples");
    const std::vector<std::int64_t> p = call.ints(7);
    const std::int64_t m = p[0], d = p[1], n_edges = p[2], n_clusters = p[3], n_selected = p[4], nq = p[5];
    // n_selected = 0 passes here, unlike in the two membership entries, whose output is sized by
    // it.
    if (m < 2 || d < 1 || n_edges < 1 || n_clusters < 1 || n_selected < 0 || nq < 1)
      throw Refusal("hdbscan_approximate_predict: shape refused by name (m=" + to_string(m) + ", d=" + to_string(d) +
                    ", n_edges=" + to_string(n_edges) + ", n_clusters=" + to_string(n_clusters) +
                    ", n_selected=" + to_string(n_selected) + ", nq=" + to_string(nq) + ")");
    // Both products are formed by the checked multiplication before any copy; m = 1000 and d = 8
    // give 8000 floats for X. As m and nq are at least 1, this bounds d as well.
    const std::int64_t md = hp::checked_count(m, d, call.name), qd = hp::checked_count(nq, d, call.name);
    call.counts({m, n_clusters, n_selected, nq});
    const std::int64_t edges1 = call.plus_one(n_edges);
    const std::vector<float> X = call.f32(0, md);
    const std::vector<float> core = call.f32(1, m);
    const std::vector<std::int32_t> labels = call.i32(2, m);
    const std::vector<float> lambdas = call.f32(3, n_edges);
    const std::vector<float> deaths = call.f32(4, n_clusters);
    const std::vector<std::int32_t> selected = call.i32(5, n_selected);
    const std::vector<std::int32_t> iic = call.i32(6, edges1);
    const std::vector<float> points = call.f32(7, qd);
    std::int32_t* const labels_out = call.out<std::int32_t>(8, nq);
    float* const prob_out = call.out<float>(9, nq);
    {
      Unlocked nogil;
      const hh::ApproximatePrediction r = hh::hdbh_approximate_predict(
          X, m, d, core, labels, lambdas, m, deaths, selected, iic, points, nq, p[6]);
      const PlacedScope scope(call.listed.placement());
      hp::store(labels_out, r.labels);
      hp::store(prob_out, r.probabilities);
    }
    return PyLong_FromLongLong(nq);
  });
}

// Computes one membership value per query point and selected cluster. It returns the number of
// query points, not the number of floats written.
PyObject* hdbscan_membership_vector_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    Call call(args, nargs, "hdbscan_membership_vector", 12, 8,
                    "m, d, n_edges, n_clusters, n_selected, n_exemplars, nq, min_samples");
    const std::vector<std::int64_t> p = call.ints(8);
    const std::int64_t m = p[0], d = p[1], n_edges = p[2], n_clusters = p[3], n_selected = p[4], n_ex = p[5],
                       nq = p[6];
    // Takes the first seven values only: the eighth, min_samples, is not a size and is handed to
    // the computation as p[7].
    _soft_shape_refusal(call.name, std::span<const std::int64_t>(p.data(), 7));
    const std::int64_t md = hp::checked_count(m, d, call.name), qd = hp::checked_count(nq, d, call.name);
    // The output size: 3 query points and 4 selected clusters need 12 floats. The shape check
    // above has already refused n_selected = 0, so the product is never empty.
    const std::int64_t q_selected = hp::checked_count(nq, n_selected, call.name);
    call.counts({m, n_clusters, n_ex, nq});
    const std::int64_t edges1 = call.plus_one(n_edges), selected1 = call.plus_one(n_selected);
    const std::vector<float> X = call.f32(0, md);
    const std::vector<float> core = call.f32(1, m);
    const std::vector<std::int32_t> labels = call.i32(2, m);
    const std::vector<std::int32_t> parents = call.i32(3, n_edges);
    const std::vector<float> lambdas = call.f32(4, n_edges);
    const std::vector<float> deaths = call.f32(5, n_clusters);
    const std::vector<std::int32_t> selected = call.i32(6, n_selected);
    const std::vector<std::int32_t> iic = call.i32(7, edges1);
    const std::vector<std::int32_t> exemplars = call.i32(8, n_ex);
    const std::vector<std::int32_t> offsets = call.i32(9, selected1);
    const std::vector<float> points = call.f32(10, qd);
    float* const out = call.out<float>(11, q_selected);
    {
      Unlocked nogil;
      const std::vector<float> r =
          hh::hdbh_membership_vector(X, m, d, core, labels, parents, lambdas, n_edges, n_clusters, deaths, selected,
                                     iic, exemplars, offsets, points, nq, p[7]);
      const PlacedScope scope(call.listed.placement());
      hp::store(out, r);
    }
    return PyLong_FromLongLong(nq);
  });
}

// Computes the membership values for fitted rows row0 up to, but not including, row0 + count, so a
// caller can work through a large fit in pieces. The whole of X is copied for each piece, while
// the output holds only the requested rows.
PyObject* hdbscan_all_points_membership_vectors_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    Call call(args, nargs, "hdbscan_all_points_membership_vectors", 9, 8,
                    "m, d, n_edges, n_clusters, n_selected, n_exemplars, row0, count");
    const std::vector<std::int64_t> p = call.ints(8);
    const std::int64_t m = p[0], d = p[1], n_edges = p[2], n_clusters = p[3], n_selected = p[4], n_ex = p[5],
                       row0 = p[6], count = p[7];
    // row0 is left out because 0 is a valid start, which the shape check would refuse; it gets its
    // own test below.
    const std::int64_t shape[7] = {m, d, n_edges, n_clusters, n_selected, n_ex, count};
    _soft_shape_refusal(call.name, shape);
    // Written as a subtraction because row0 + count could overflow, while m - row0 cannot once
    // row0 >= 0. With m = 10 and row0 = 8, count = 2 passes and count = 3 is refused. A row0 past
    // the end makes the right side negative, so it is refused as well.
    if (row0 < 0 || count > m - row0)
      throw Refusal("hdbscan_all_points_membership_vectors: rows " + to_string(row0) + " + " + to_string(count) +
                    " exceed m=" + to_string(m) + "; refused by name");
    const std::int64_t md = hp::checked_count(m, d, call.name);
    const std::int64_t rows_selected = hp::checked_count(count, n_selected, call.name);
    // m and count need no entry here: they are bounded by the products above, whose other factors
    // are at least 1.
    call.counts({n_clusters, n_ex});
    const std::int64_t edges1 = call.plus_one(n_edges), selected1 = call.plus_one(n_selected);
    const std::vector<float> X = call.f32(0, md);
    const std::vector<std::int32_t> parents = call.i32(1, n_edges);
    const std::vector<float> lambdas = call.f32(2, n_edges);
    const std::vector<float> deaths = call.f32(3, n_clusters);
    const std::vector<std::int32_t> selected = call.i32(4, n_selected);
    const std::vector<std::int32_t> iic = call.i32(5, edges1);
    const std::vector<std::int32_t> exemplars = call.i32(6, n_ex);
    const std::vector<std::int32_t> offsets = call.i32(7, selected1);
    float* const out = call.out<float>(8, rows_selected);
    {
      Unlocked nogil;
      const std::vector<float> r = hh::hdbh_all_points_membership_vectors(
          X, m, d, parents, lambdas, n_edges, n_clusters, deaths, selected, iic, exemplars, offsets, row0, count);
      const PlacedScope scope(call.listed.placement());
      hp::store(out, r);
    }
    return PyLong_FromLongLong(count);
  });
}

}  // namespace deruzo::bindings::hdbscan_host_predict
