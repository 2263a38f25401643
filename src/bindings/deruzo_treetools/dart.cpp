// deruzo_treetools entries of the DART trainer: sessions (open, step, add, close), drop
// thresholds and rescaling, and the forest prediction.
#include <cmath>
#include <cstring>
#include <vector>

#include "bindings/deruzo_treetools/module.hpp"
#include "common/flush.hpp"
#include "xtrees/dart_host.hpp"

namespace deruzo::xtrees::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
namespace dh = dart_host;

// The drop thresholds are unsigned 64-bit, yet a null address for them is refused with this
// message too, both in the step and in the threshold entry.
constexpr const char* kNullI64 = "deruzo: null int64 buffer address";
// An address as int() reads it; 0 is refused only when the call goes through the buffer.
constexpr bindings::AddressRule kAnyAddress{{}, bindings::IntRule::truncating, bindings::Nulls::allowed};

// n integers of seq; "<name>: params must hold <n> values" for another length.
std::vector<std::int64_t> _dart_ints(PyObject* seq, Py_ssize_t n, const std::string& name) {
  // Callers index the result with constants up to n - 1 and make no further length test, so this
  // check has to stay ahead of the loop.
  bindings::require_count(seq, {n, name + ": params must hold " + std::to_string(n) + " values", false});
  std::vector<std::int64_t> v;
  for (Py_ssize_t i = 0; i < n; ++i) v.push_back(bindings::int_truncating_item(seq, i));
  return v;
}

// n addresses of seq; "<name>: one address per tree" for another length.
std::vector<std::int64_t> _dart_addr_list(PyObject* seq, Py_ssize_t n, const std::string& name) {
  // The prediction later indexes each of its four lists by tree number t < T. This check is what
  // ties every list's length to the number of node counts.
  bindings::require_count(seq, {n, name + ": one address per tree", false});
  std::vector<std::int64_t> v;
  for (Py_ssize_t i = 0; i < n; ++i) v.push_back(bindings::int_truncating_item(seq, i));
  return v;
}

// q(u): the drop threshold of a probability on the 53-bit draw keys.
std::uint64_t threshold_of(double u) {
  // Written as a negated comparison so that NaN lands here as well: a NaN probability gives
  // threshold 0, the same as zero or a negative one.
  if (!(u > 0)) return 0;
  // 2^53 is one more than the largest 53-bit key, so a probability of 1 or more lies above every
  // key. Without this case a large u could exceed what the cast can represent.
  if (u >= 1) return std::uint64_t{1} << 53;
  // Multiplying by a power of two is exact, so ceil does the only rounding, and it rounds up: 0.5
  // gives exactly 2^52, while the tiniest positive u still gives 1 rather than 0.
  return static_cast<std::uint64_t>(std::ceil(u * 0x1p53));
}

}  // namespace

// Answers with the constant 1 and uses only the argument count, so it can be called without any
// open session.
PyObject* dart_idn_binding(PyObject*, PyObject* const*, Py_ssize_t n) {
  return bindings::probe(n, [] { return py_int(1); });
}

// (x, labels, base_scores, params [rows, features, classes, objective, iterations, node_cap]) -> handle.
PyObject* dart_open_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::string name = "x_trees_dart_open";
    const auto p = _dart_ints(args[3], 6, name);
    // The labels and base scores are copied into the session; the rows stay the caller's,
    // read by the session's steps at the address the session keeps, so this call lists them
    // and reads nothing through them.
    Buffers call(kArgs, name.c_str());
    // Addresses are taken in argument order here, but their lengths depend on params tested
    // further down. Each is therefore bound to its extent later: N * F values for the rows, N for
    // the labels, K for the base scores.
    const std::int64_t x = kArgs.address(args[0], kBuffers.f32);
    const auto labels_at = call.declare<const float>(As::read, args[1], kBuffers.f32);
    const auto base_at = call.declare<const float>(As::read, args[2], kBuffers.f32);
    const std::int64_t N = p[0], F = p[1], K = p[2], R = p[4], M = p[5];
    // Past this test the five sizes are at least 1, which the code below relies on: the score loop
    // divides by N, and each per-session array gets at least one element.
    if (N < 1 || F < 1 || K < 1 || R < 1 || M < 1 || M > 65535) {
      throw Refusal("x_trees dart_open: needs rows, features, classes, iterations and 1 <= node_cap <= 65535");
    }
    const std::string prefix = "x_trees dart_open";
    const std::int64_t kn = _product(K, N, prefix);
    const std::int64_t rkn = _product(R, kn, prefix);
    const std::int64_t rkm = _product(_product(R, K, prefix), M, prefix);
    // Rows are grouped in blocks of 8192, rounded up: 8192 rows make 1 block, 8193 make 2.
    const std::int64_t blocks = (N + 8191) / 8192;
    // Two floats per node and block: with 8193 rows and a node cap of 10 this is 2 * 10 * 2 = 40.
    const std::int64_t scratch = _product(_product(blocks, M, prefix), 2, prefix);
    const std::int64_t n_x = _product(N, F, prefix);
    static_cast<void>(call.at<const float>(As::read, x, n_x));
    const float* labels_in = call.resolve(labels_at, N);
    const float* base_in = call.resolve(base_at, K);
    const PlacedScope scope(call.placement());
    auto& registry = dh::dart_registry();
    auto s = std::make_unique<dh::DartHostSession>();
    // The id is used up even if an allocation below throws. Handles are never taken from positions
    // in the session list, so closing one session leaves the other handles valid.
    s->id = registry.next_id++;
    s->rows = N;
    s->features = F;
    s->classes = K;
    s->objective = p[3];
    s->iterations = R;
    s->node_cap = M;
    s->blocks = blocks;
    s->x_address = x;
    s->labels.assign(labels_in, labels_in + N);
    s->scores.resize(static_cast<std::size_t>(kn));
    // Scores are laid out class after class, N rows each, so j / N is the class. With K = 2 and N
    // = 3, entries 0 to 2 start from base score 0 and entries 3 to 5 from base score 1.
    for (std::int64_t j = 0; j < kn; ++j) s->scores[j] = flush(base_in[j / N]);
    s->dropped.assign(static_cast<std::size_t>(kn), 0.0f);
    s->neg_gradient.assign(static_cast<std::size_t>(kn), 0.0f);
    s->hessian.assign(static_cast<std::size_t>(kn), 0.0f);
    s->leaf_of_row.assign(static_cast<std::size_t>(rkn), 0);
    s->node_values.assign(static_cast<std::size_t>(rkm), 0.0f);
    s->drop_mask.assign(static_cast<std::size_t>(R), 0);
    s->walk_failed.assign(1, 0);
    s->block_sums.assign(static_cast<std::size_t>(scratch), 0.0f);
    // The id is copied out first because s is null once it has been moved into the registry.
    const std::int64_t handle = s->id;
    // Registration comes last: if an earlier allocation throws, the unique_ptr frees the
    // half-built session and no lookup can ever find it.
    registry.sessions.push_back(std::move(s));
    return py_int(handle);
  });
}

PyObject* dart_close_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    const std::int64_t handle = bindings::int_truncating(args[0]);
    Buffers call(kArgs, "x_trees_dart_close");
    auto* flag = call.write<std::int32_t>(args[1], kBuffers.i32, 1);
    const PlacedScope scope(call.placement());
    auto& registry = dh::dart_registry();
    const std::size_t at = registry.find(handle);
    *flag = registry.sessions[at]->walk_failed[0];
    // The walk_failed flag has to be copied out before this erase, which ends the session's life.
    // Later sessions move down one position, so an index from find() must not be kept across a
    // close.
    registry.sessions.erase(registry.sessions.begin() + static_cast<std::ptrdiff_t>(at));
    return py_int(0);
  });
}

// (handle, coefficients f32[n x K], thresholds u64[n], mask_out i32[n], flag_out i32,
//  targets (empty), params [n, seed, stream, skip threshold]) -> n.
PyObject* dart_step_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const auto p = _dart_ints(args[6], 4, "x_trees_dart_step");
    const Py_ssize_t n_targets = bindings::seq_length(args[5]);
    // The targets are converted only so that an item that is not a number raises its error. The
    // values are dropped, and just the count n_targets goes on to the step.
    for (Py_ssize_t i = 0; i < n_targets; ++i) bindings::int_truncating_item(args[5], i);
    const std::int64_t handle = bindings::int_truncating(args[0]);
    const std::int64_t n = p[0];
    Buffers call(kArgs, "x_trees_dart_step");
    const auto coefficients = call.declare<const float>(As::read, args[1], kAnyAddress);
    const auto thresholds = call.declare<const std::uint64_t>(As::read, args[2], kAnyAddress);
    const auto mask = call.declare<std::int32_t>(As::write, args[3], kAnyAddress);
    const auto flag = call.declare<std::int32_t>(As::write, args[4], kBuffers.i32);
    auto& registry = dh::dart_registry();
    dh::DartHostSession& s = *registry.sessions[registry.find(handle)];
    // Decides how much of the caller's memory the step may use. When it is false, the
    // coefficients, thresholds and mask get extent 0 and may have null addresses, but dart_step is
    // still called with the original n and n_targets.
    const bool runs = n > 0 && n_targets == 0 && n <= s.iterations;
    if (runs) {
      if (!coefficients.given()) throw Refusal(kNullF32);
      if (!thresholds.given()) throw Refusal(kNullI64);
      if (!mask.given()) throw Refusal(kNullI32);
    }
    // n * classes is within the iterations x classes the session was opened with.
    const float* coefficients_in = call.resolve(coefficients, runs ? n * s.classes : 0);
    const std::uint64_t* thresholds_in = call.resolve(thresholds, runs ? n : 0);
    std::int32_t* mask_out = call.resolve(mask, runs ? n : 0);
    // The flag has one element whether or not the step runs, which is why its address follows the
    // stricter rule and not kAnyAddress.
    std::int32_t* flag_out = call.resolve(flag, 1);
    const PlacedScope scope(call.reads_first(dh::dart_step_reads_first).placement());
    // The skip threshold arrives as a signed integer and is reinterpreted modulo 2^64, so -1
    // becomes the largest unsigned value.
    dh::dart_step(s, coefficients_in, thresholds_in, mask_out, flag_out, n_targets, n, p[1], p[2],
                  static_cast<std::uint64_t>(p[3]));
    return py_int(n);
  });
}

// (handle, feature, threshold, left_child, values_out, bag_rows, params [slot, class,
//  node offset, node count, shrink, drop factor, lambda, alpha, max delta, bag count]) -> node count.
PyObject* dart_add_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    PyObject* p = args[6];
    bindings::require_count(p, {10, "x_trees_dart_add: params must hold 10 values", false});
    const std::int64_t handle = bindings::int_truncating(args[0]);
    // The tree's nodes up to its end, the session's rows and the bag.
    Buffers call(kArgs, "x_trees_dart_add");
    const auto feature = call.declare<const std::int32_t>(As::read, args[1], kBuffers.i32);
    const auto threshold = call.declare<const float>(As::read, args[2], kBuffers.f32);
    const auto left = call.declare<const std::int32_t>(As::read, args[3], kBuffers.i32);
    const auto values_out = call.declare<float>(As::write, args[4], kBuffers.f32);
    const std::int64_t slot = bindings::int_truncating_item(p, 0), cls = bindings::int_truncating_item(p, 1),
                       offset = bindings::int_truncating_item(p, 2), nodes = bindings::int_truncating_item(p, 3);
    const double shrink = _f(p, 4), drop = _f(p, 5), lambda = _f(p, 6), alpha = _f(p, 7), max_delta = _f(p, 8);
    const auto bag = call.declare<const std::int32_t>(As::read, args[5], kAnyAddress);
    const std::int64_t n_bag = bindings::int_truncating_item(p, 9);
    // The bag address may be 0 as long as the bag count is not positive, so a caller without a bag
    // need not supply a buffer.
    if (n_bag > 0 && !bag.given()) throw Refusal(kNullI32);
    auto& registry = dh::dart_registry();
    dh::DartHostSession& s = *registry.sessions[registry.find(handle)];
    std::int64_t end = 0;
    // The builtin reports overflow instead of wrapping, so end is used only when offset + nodes is
    // a real position. A negative offset or an empty tree leaves every node array with extent 0.
    const bool spans = offset >= 0 && nodes > 0 && !__builtin_add_overflow(offset, nodes, &end);
    // Node arrays are addressed from their start, not from the tree's offset: offset 10 with 5
    // nodes reads entries up to 15, while values_out holds only this tree's 5 values.
    const std::int64_t n_read = spans ? end : 0;
    const dh::DartTree tree{call.resolve(feature, n_read), call.resolve(threshold, n_read), call.resolve(left, n_read),
                            offset, nodes};
    float* values = call.resolve(values_out, spans ? nodes : 0);
    // The rows are not an argument here; they come from the address given at open, so the caller
    // must keep that buffer alive and in place until the session's last use. The plain
    // multiplication repeats a product that open already computed through _product.
    const float* x = call.at<const float>(As::read, s.x_address, s.rows * s.features);
    // A bag count above the session's row count gets extent 0 here, although the count itself is
    // passed on unchanged.
    const std::int32_t* bag_rows = call.resolve(bag, n_bag > 0 && n_bag <= s.rows ? n_bag : 0);
    const PlacedScope scope(call.reads_first(dh::dart_add_reads_first).placement());
    dh::dart_add(s, x, tree, values, slot, cls, shrink, drop, lambda, alpha, max_delta, bag_rows, n_bag);
    return py_int(nodes);
  });
}

// (weights f64, coefficients f64, coefficients_f32, thresholds u64, weight_sum f64,
//  params [count, k_c, uniform, max drop], rate) -> count.
PyObject* dart_thresholds_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::string name = "x_trees_dart_thresholds";
    PyObject* p = args[5];
    _need(p, 4, name);
    const std::int64_t count = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t k_c = bindings::int_truncating_item(p, 1), uniform = bindings::int_truncating_item(p, 2),
                       max_drop = bindings::int_truncating_item(p, 3);
    // Zero trees return before any address is looked at, and this also keeps the divisions by
    // count below away from zero.
    if (count == 0) return py_int(0);
    Buffers call(kArgs, name.c_str());
    // The weights are read only for drops by weight.
    const auto* weights = call.read<const double>(args[0], kBuffers.f64, uniform != 0 ? 0 : count);
    const std::int64_t coefficients_at = kArgs.address(args[1], kBuffers.f64);
    const std::int64_t coefficients_f32_at = kArgs.address(args[2], kBuffers.f32);
    auto* thresholds = call.write<std::uint64_t>(args[3], int_address(kNullI64), count);
    const double S = *call.read<const double>(args[4], kBuffers.f64, 1);
    double rate = bindings::float_arg(args[6]);
    // A k_c of zero or less means there are no coefficients to narrow; the thresholds are still
    // written.
    const std::int64_t n_coef = k_c > 0 ? _product(k_c, count, name) : 0;
    const auto* coefficients = call.at<const double>(As::lane_read, coefficients_at, n_coef);
    auto* coefficients_f32 = call.at<float>(As::lane_write, coefficients_f32_at, n_coef);
    const PlacedScope scope(call.placement());
    if (uniform != 0) {
      if (max_drop > 0) {
        // Limits the expected number of drops, count * rate, to max_drop: with 20 trees and
        // max_drop 5 the cap is 0.25, so a rate of 0.5 becomes 0.25. A max_drop of zero or less
        // sets no cap.
        const double cap = static_cast<double>(max_drop) / static_cast<double>(count);
        if (cap < rate) rate = cap;
      }
      for (std::int64_t t = 0; t < count; ++t) thresholds[t] = threshold_of(rate);
    } else {
      // v is the inverse of the mean weight. With 4 trees and S = 2 it is 2, so at rate 0.5 a tree
      // of weight 0.25 gets probability 2 * 0.125 = 0.25. If S is not positive, v is 0 and every
      // threshold becomes 0.
      const double v = S > 0 ? static_cast<double>(count) / S : 0.0;
      if (max_drop > 0 && S > 0) {
        const double cap = (v * static_cast<double>(max_drop)) / S;
        if (cap < rate) rate = cap;
      }
      for (std::int64_t t = 0; t < count; ++t) thresholds[t] = threshold_of(v * (rate * weights[t]));
    }
    for (std::int64_t i = 0; i < n_coef; ++i) coefficients_f32[i] = static_cast<float>(coefficients[i]);
    return py_int(count);
  });
}

// (weights f64[count + 1], coefficients f64[(count + 1) x k_c], mask i32[count], weight_sum,
//  params [count, k_c, uniform, mode], learning_rate) -> [k, new weight, factor].
PyObject* dart_rescale_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::string name = "x_trees_dart_rescale";
    PyObject* p = args[4];
    _need(p, 4, name);
    const std::int64_t count = _count(bindings::int_truncating_item(p, 0), name);
    const std::int64_t k_c = bindings::int_truncating_item(p, 1);
    if (k_c < 1) throw Refusal(name + ": needs k >= 1");
    const std::int64_t uniform = bindings::int_truncating_item(p, 2), mode = bindings::int_truncating_item(p, 3);
    const double lr = bindings::float_arg(args[5]);
    Buffers call(kArgs, name.c_str());
    // The buffers hold one more entry than there are earlier trees, because the new tree's weight
    // and coefficients are appended at index count.
    auto* weights = call.update<double>(args[0], kBuffers.f64, count + 1);
    const std::int64_t coefficients_at = kArgs.address(args[1], kBuffers.f64);
    auto* weight_sum = call.update<double>(args[3], kBuffers.f64, 1);
    const std::int64_t n_coef = _product(count + 1, k_c, name);
    auto* coefficients = call.at<double>(As::update, coefficients_at, n_coef);
    std::int64_t k = 0;
    const std::int32_t* mask = nullptr;
    // With no earlier trees the mask address is never looked at and mask stays null. The scaling
    // loop below needs k >= 1, which implies count >= 1, so it never meets the null pointer.
    if (count >= 1) mask = call.read<const std::int32_t>(args[2], kBuffers.i32, count);
    const PlacedScope scope(call.placement());
    if (count >= 1) {
      for (std::int64_t t = 0; t < count; ++t) k += mask[t] != 0 ? 1 : 0;
    }
    const auto kd = static_cast<double>(k);
    // With k = 3 dropped trees and lr = 0.25, mode 0 gives R = 4, w = 0.0625 and phi = 0.75, while
    // another mode gives R = 3.25.
    const double R = mode != 0 ? kd + lr : kd + 1.0;
    // If nothing was dropped, a nonzero mode has R = lr, and lr / R would be 1. The special case
    // gives the new tree weight lr, which is also what mode 0 yields with R = 1.
    const double w = mode != 0 && k == 0 ? lr : lr / R;
    const double phi = kd / R;
    double S = *weight_sum;
    if (k >= 1) {
      const double inv = 1.0 / R;
      for (std::int64_t t = 0; t < count; ++t) {
        if (mask[t] == 0) continue;
        for (std::int64_t c = 0; c < k_c; ++c) coefficients[t * k_c + c] = phi * coefficients[t * k_c + c];
        if (uniform == 0) {
          // Uses the weight as it was before scaling, so it must stay ahead of the next line. The
          // fma rounds once; a separate multiply and subtract could change the last bits of the
          // sum.
          S = std::fma(-inv, weights[t], S);
          weights[t] = weights[t] * phi;
        }
      }
    }
    weights[count] = w;
    // The new tree's coefficients form row number count of a matrix with k_c columns: for count 2
    // and k_c 3 these are entries 6 to 8.
    for (std::int64_t c = 0; c < k_c; ++c) coefficients[count * k_c + c] = w;
    *weight_sum = w + S;
    bindings::Owned list(PyList_New(3));
    // PyList_SET_ITEM takes over the reference it is given, so the items need no release of their
    // own. All three slots must be filled before the list is handed out.
    PyList_SET_ITEM(list.get(), 0, py_int(k));
    PyList_SET_ITEM(list.get(), 1, bindings::utility::py_float(w));
    PyList_SET_ITEM(list.get(), 2, bindings::utility::py_float(phi));
    return list.release();
  });
}

// (x, forest [4 lists of T addresses], node_counts, coefficients, base, out, params [rows, F, K]) -> rows.
PyObject* dart_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 7);
    const std::string name = "x_trees_dart_predict";
    const auto p = _dart_ints(args[6], 3, name);
    bindings::require_count(args[1], {4, name + ": forest must hold 4 address lists", false});
    // The number of node counts defines T, and the coefficients and all four address lists must
    // match it.
    const Py_ssize_t T = bindings::seq_length(args[2]);
    bindings::require_count(args[3], {T, name + ": one coefficient per tree", false});
    dh::DartForest forest;
    for (Py_ssize_t t = 0; t < T; ++t) {
      forest.node_counts.push_back(bindings::int_truncating_item(args[2], t));
      forest.coefficients.push_back(_f(args[3], t));
    }
    const Py_ssize_t n_base = bindings::seq_length(args[4]);
    for (Py_ssize_t c = 0; c < n_base; ++c) forest.base.push_back(_f(args[4], c));
    // Every tree's arrays are copied before the first row is walked; the rows are read as
    // the walks reach them, while the scores are stored. A call without rows, features or
    // classes lists nothing (n_x and n_out are 0).
    Buffers call(kArgs, name.c_str());
    const auto x = call.declare<const float>(As::read, args[0], kAnyAddress);
    // Feature, threshold, left-child and value addresses, one per tree.
    std::vector<std::int64_t> lists[4];
    for (int j = 0; j < 4; ++j) {
      bindings::Item list(args[1], j);
      lists[j] = _dart_addr_list(list.get(), T, name);
    }
    const auto out = call.declare<double>(As::write, args[5], kAnyAddress);
    const std::int64_t rows = p[0], F = p[1], K = p[2];
    std::int64_t n_x = 0, n_out = 0;
    if (rows >= 1) {
      // Every address the prediction reads or writes must name a buffer.
      if (!x.given()) throw Refusal(kNullF32);
      // Ordered like the lists (feature, threshold, left child, value), so the message names the
      // element type of the array whose address is 0.
      const char* null_of[4] = {kNullI32, kNullF32, kNullI32, kNullF32};
      for (int j = 0; j < 4; ++j) {
        for (const std::int64_t a : lists[j]) {
          if (a == 0) throw Refusal(null_of[j]);
        }
      }
      if (!out.given()) throw Refusal(kNullF64);
      if (K >= 1 && F >= 1) {
        n_out = _product(K, rows, name);
        n_x = _product(rows, F, name);
      }
    }
    const float* x_in = call.resolve(x, n_x);
    // Without rows, features or classes the four pointer vectors stay empty, even though
    // node_counts and coefficients already hold T entries.
    if (rows >= 1 && K >= 1 && F >= 1) {
      for (Py_ssize_t t = 0; t < T; ++t) {
        const std::int64_t nc = forest.node_counts[t];
        forest.feature.push_back(call.at<const std::int32_t>(As::read, lists[0][t], nc));
        forest.threshold.push_back(call.at<const float>(As::read, lists[1][t], nc));
        forest.left_child.push_back(call.at<const std::int32_t>(As::read, lists[2][t], nc));
        forest.values.push_back(call.at<const float>(As::read, lists[3][t], nc));
      }
    }
    double* scores = call.resolve(out, n_out);
    const PlacedScope scope(call.placement());
    dh::dart_predict(x_in, forest, scores, rows, F, K);
    return py_int(rows);
  });
}

}  // namespace deruzo::xtrees::api
