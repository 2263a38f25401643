// The K-fold and stratified fold builders.
#include <cstdint>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_featurize/module.hpp"
#include "common/refusal.hpp"
#include "core/placement.hpp"
#include "x_prep/folds.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;

namespace deruzo_featurize {

namespace {

constexpr const char* kInvalid = "x_prep: invalid fold buffers";

// (hi << 32) | lo of the pair (lo, hi), both as int64 two's complement; hi is read first.
std::uint64_t _seed(PyObject* pair) {
  const auto hi = static_cast<std::uint64_t>(int_truncating_item(pair, 1));
  const auto lo = static_cast<std::uint64_t>(int_truncating_item(pair, 0));
  return (hi << 32) | lo;
}

}  // namespace

// x_prep_kfold_folds(out, (n, k, shuffle), (lo, hi)) -> 0.
PyObject* kfold_folds_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t out = int_truncating(args[0]);
    const std::int64_t n = int_truncating_item(args[1], 0);
    if (out == 0 || n < 0) throw Refusal(kInvalid);
    counted(n, 1, kInvalid, 8);
    const std::int64_t k = int_truncating_item(args[1], 1);
    const std::uint64_t seed = _seed(args[2]);
    const bool shuffle = int_truncating_item(args[1], 2) != 0;
    // A fold count below 1 would leave the folds unwritten while reporting success.
    if (k < 1) throw Refusal(kInvalid);
    deruzo::bindings::Buffers call(kArgs, "x_prep");
    std::int32_t* folds = call.at<std::int32_t>(As::write, out, n);
    const deruzo::core::PlacedScope scope(call.placement());
    deruzo::x_prep::folds::kfold_folds(n, k, seed, shuffle, folds);
    return PyLong_FromLong(0);
  });
}

// x_prep_strat_folds(labels, out, (n, C, k, shuffle), (lo, hi)) -> 0, or -1 with nothing
// written (n = 0, or every class smaller than k).
PyObject* strat_folds_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    const std::int64_t labels = int_truncating(args[0]), out = int_truncating(args[1]);
    const std::int64_t n = int_truncating_item(args[2], 0);
    if (labels == 0 || out == 0 || n < 0) throw Refusal(kInvalid);
    counted(n, 1, kInvalid, 8);
    const std::int64_t C = int_truncating_item(args[2], 1), k = int_truncating_item(args[2], 2);
    const std::uint64_t seed = _seed(args[3]);
    const bool shuffle = int_truncating_item(args[2], 3) != 0;
    // k < 1 divides by zero and a label outside [0, C) indexes past the class table.
    if (k < 1) throw Refusal(kInvalid);
    deruzo::bindings::Buffers call(kArgs, "x_prep");
    const std::int32_t* lab = call.at<const std::int32_t>(As::read, labels, n);
    std::int64_t max_label = -1;
    for (std::int64_t s = 0; s < n; ++s) {
      if (lab[s] < 0 || lab[s] >= C) throw Refusal(kInvalid);
      if (lab[s] > max_label) max_label = lab[s];
    }
    std::int32_t* folds = call.at<std::int32_t>(As::write, out, n);
    const deruzo::core::PlacedScope scope(call.reads_first(deruzo::x_prep::folds::strat_folds_reads_first).placement());
    const int r = deruzo::x_prep::folds::strat_folds(lab, n, max_label, k, seed, shuffle, folds);
    return PyLong_FromLong(r);
  });
}

}  // namespace deruzo_featurize
