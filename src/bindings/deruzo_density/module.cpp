// The deruzo_density module: init, registration table, probes and hdbscan_fit.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>
#include <string>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "hdbscan/host/hdbscan_host_oracle.hpp"
#include "hdbscan/impl/detail/extract.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::probe_str;
using deruzo::bindings::probe_false;
using deruzo::bindings::probe_int;
using deruzo::core::PlacedScope;
namespace hp = deruzo::bindings::hostptr;
namespace hh = deruzo::hdbscan::host;

#define DERUZO_DENSITY_ENTRIES(X)                                                                     \
  X(hdbscan_host_numeric_mode) X(hdbscan_host_vendor) X(hdbscan_host_column) X(hdbscan_host_sabotage) \
  X(hdbscan_vendor) X(hdbscan_numeric_mode) X(hdbscan_fit) X(hdbscan_generate_prediction_data)        \
  X(hdbscan_approximate_predict) X(hdbscan_host_predict_sabotage) X(hdbscan_membership_vector)        \
  X(hdbscan_all_points_membership_vectors)

namespace deruzo_density {
// Weak: rows 8, 9, 11 and 12 (the prediction entries) are defined by the prediction family's
// unit; without it they stay unregistered.
DERUZO_DENSITY_ENTRIES(DERUZO_DECLARE_OPTIONAL_ENTRY)

PyObject* hdbscan_host_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* hdbscan_host_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* hdbscan_host_column_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* hdbscan_host_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }
PyObject* hdbscan_vendor_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_str(n, "cpu"); }
PyObject* hdbscan_numeric_mode_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_int(n, 1); }
PyObject* hdbscan_host_predict_sabotage_binding(PyObject*, PyObject* const*, Py_ssize_t n) { return probe_false(n); }

namespace {

// Addresses are read by int(); a null one is refused with its buffer type's text.
using deruzo::bindings::AddressRule;
using deruzo::bindings::IntRule;
constexpr deruzo::bindings::Readers kArgs{"hdbscan"};
constexpr deruzo::bindings::BufferRules kBuffers =
    deruzo::bindings::buffer_rules(deruzo::bindings::IntRule::truncating);

template <class T>
void write_first(void* out, const std::vector<T>& values, std::size_t count) {
  if (count > 0) __builtin_memcpy(out, values.data(), count * sizeof(T));
}

}  // namespace

PyObject* hdbscan_fit_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* addrs = args[0];
    PyObject* params = args[1];
    const Py_ssize_t na = deruzo::bindings::seq_length(addrs);
    if (na != 4 && na != 5 && na != 9 && na != 10)
      throw Refusal(
          "hdbscan_fit: addrs must contain 4 addresses (x, labels_out, core_dists_out, info_out) or 9 (plus the "
          "condensed tree's parents, children, lambdas, sizes and inverse_label_map), either one followed by "
          "probabilities_out, got " +
          std::to_string(na));
    deruzo::bindings::require_count(
        params,
        {10,
         "hdbscan_fit: params must contain 10 values (n, d, min_samples, min_cluster_size, max_cluster_size, alpha, "
         "allow_single_cluster, cluster_selection_method, cluster_selection_epsilon, metric), got "});
    // x is copied before any result is written, and the results are plain copies in a fixed
    // order: only results over results take the scope.
    Buffers call(kArgs, "hdbscan_fit");
    call.reads_first();
    const std::int64_t labels_out = kArgs.address_item(addrs, 1, kBuffers.i32);
    const std::int64_t core_out = kArgs.address_item(addrs, 2, kBuffers.f32);
    const std::int64_t info_out = kArgs.address_item(addrs, 3, kBuffers.i32);
    std::int64_t ints[10] = {};
    double floats[10] = {};
    for (Py_ssize_t i = 0; i < 10; ++i) {
      deruzo::bindings::Item item(params, i);
      if (i == 5 || i == 8) floats[i] = deruzo::bindings::float_arg(item.get());
      else ints[i] = deruzo::bindings::int_truncating(item.get());
    }
    const std::int64_t n = ints[0], d = ints[1];
    // The outputs hold n (and 2 * n) values and x holds n * d: sizes no buffer can have are
    // refused before the copy; negative ones are the fit's own refusal.
    std::int64_t count = 0, tree_cap = 0;
    if (n >= 0 && d >= 0) {
      tree_cap = hp::checked_count(n, 2, "hdbscan_fit");
      count = hp::checked_count(n, d, "hdbscan_fit");
    }
    deruzo::bindings::Item x_item(addrs, 0);
    const std::int64_t x_addr = deruzo::bindings::int_truncating(x_item.get());
    const std::vector<float> x = hp::copy_f32(call.at<const float>(As::read, x_addr, count), count);
    const bool with_prob = na == 5 || na == 10, with_tree = na >= 9;
    // The buffers as the caller sizes them: n labels and core distances, the info words,
    // 2 n tree entries each (four-byte values all) and n entries of the label map.
    std::int32_t* labels = call.at<std::int32_t>(As::write, labels_out, n);
    float* core = call.at<float>(As::write, core_out, n);
    std::int32_t* info = call.at<std::int32_t>(As::write, info_out, with_tree ? 5 : 4);
    float* prob_at = with_prob ? call.take<float>(As::write, {addrs, na - 1}, kBuffers.f32, n) : nullptr;
    std::int32_t* tree_out[5] = {};
    if (with_tree) {
      const AddressRule* rules[5] = {&kBuffers.i32, &kBuffers.i32, &kBuffers.f32, &kBuffers.i32, &kBuffers.i32};
      for (Py_ssize_t i = 0; i < 5; ++i)
        tree_out[i] = call.take<std::int32_t>(As::write, {addrs, 4 + i}, *rules[i], i < 4 ? tree_cap : n);
    }
    const float alpha = static_cast<float>(floats[5]);
    const float eps = static_cast<float>(floats[8]);
    std::int64_t n_selected;
    {
      deruzo::bindings::Unlocked nogil;
      const hh::FitResult r = hh::hdbh_fit(x, n, d, ints[2], ints[3], ints[4], alpha, ints[6] != 0, ints[7], eps,
                                           ints[9], 0);
      const PlacedScope scope(call.placement());
      write_first(labels, r.labels, static_cast<std::size_t>(n));
      write_first(core, r.core, static_cast<std::size_t>(n));
      info[0] = static_cast<std::int32_t>(r.n_selected);
      info[1] = static_cast<std::int32_t>(r.noise);
      info[2] = static_cast<std::int32_t>(r.rounds);
      info[3] = static_cast<std::int32_t>(r.n_clusters);
      if (with_tree) {
        const std::int64_t edges = r.tree.n_edges;
        if (edges > 2 * n)
          throw Refusal("hdbscan_fit: the condensed tree has " + std::to_string(edges) +
                        " edges, more than the 2 * n_rows the caller sized; refused by name");
        info[4] = static_cast<std::int32_t>(edges);
        const auto e = static_cast<std::size_t>(edges);
        write_first(tree_out[0], r.tree.parents, e);
        write_first(tree_out[1], r.tree.children, e);
        write_first(tree_out[2], r.tree.lambdas, e);
        write_first(tree_out[3], r.tree.sizes, e);
        write_first(tree_out[4], r.inverse_label_map, r.inverse_label_map.size());
      }
      if (with_prob) {
        const std::vector<float> prob =
            deruzo::hdbscan::impl::detail::probabilities_from_labels_host(r.tree, r.labels, r.inverse_label_map, n);
        write_first(prob_at, prob, static_cast<std::size_t>(n));
      }
      n_selected = r.n_selected;
    }
    return PyLong_FromLongLong(n_selected);
  });
}

}  // namespace deruzo_density

PyMODINIT_FUNC PyInit_deruzo_density() {
  using namespace deruzo_density;
  static const deruzo::bindings::Entry entries[] = {DERUZO_DENSITY_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_density", entries, std::size(entries));
}
