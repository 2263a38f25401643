// deruzo_scoring: the pair-counting and information scores, silhouette and
// trustworthiness.
#include <algorithm>
#include <string>

#include "bindings/deruzo_scoring/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "metrics/host/classification_oracle.hpp"
#include "metrics/host/metrics_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
using std::to_string;
namespace hp = deruzo::bindings::hostptr;
namespace mh = deruzo::metrics::host;

namespace deruzo_scoring {

namespace {

// The common front of the two-labeling scores: params [n] or [n, lower, upper(, beta)],
// both labelings copied.
struct LabelPair {
  std::int64_t n;
  // Inclusive label range; both stay 0 for the scores that take no range.
  std::int32_t lower = 0, upper = 0;
  // Empty until copy_pair fills them; mutual_info_score reads in place and leaves them so.
  std::vector<std::int32_t> a, b;
};

// Reads the parameter list only: want is the length it must have, ranged says whether slots 1 and
// 2 hold the label range. A fourth slot, the beta of v_measure_score, is left to the caller.
LabelPair label_pair(const char* name, PyObject* const* args, Py_ssize_t want, bool ranged) {
  _want(name, args[2], want);
  LabelPair lp;
  lp.n = _sized(_index_item(args[2], 0), name);
  if (ranged) {
    lp.lower = _label_param(args[2], 1);
    lp.upper = _label_param(args[2], 2);
  }
  return lp;
}

// Copied, nothing written: the two labelings are listed for the verdict only.
void copy_pair(LabelPair& lp, PyObject* const* args, const char* name) {
  // The buffer list can end with this function, because from here on the scores use the copies and
  // not the caller's memory.
  Buffers call(kArgs, name);
  lp.a = _copy_i32(call, _index(args[0]), lp.n);
  lp.b = _copy_i32(call, _index(args[1]), lp.n);
}

// _check_pair, _check_range and the label scan of the ranged scores.
void check_ranged(const char* name, const LabelPair& lp) {
  // The order matters: the lengths and the range are checked before the scan that relies on them
  // to compare each label with lower and upper.
  _check_pair(lp.a, lp.b, lp.n);
  _check_range(lp.lower, lp.upper);
  mh::refuse_labels_outside(name, lp.a, lp.b, lp.n, lp.lower, lp.upper);
}

// Shared body of the scores without a label range: parameters and copies under the lock, then
// check and kernel without it. The kernel must therefore not touch Python objects, and it may
// assume that _check_pair has passed.
template <class Kernel>
PyObject* pair_score(const char* name, PyObject* const* args, Py_ssize_t nargs, Kernel kernel) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    LabelPair lp = label_pair(name, args, 1, false);
    copy_pair(lp, args, name);
    double r;
    {
      Unlocked nogil;
      _check_pair(lp.a, lp.b, lp.n);
      r = kernel(lp);
    }
    return PyFloat_FromDouble(r);
  });
}

// Same steps as pair_score, but with three parameters and with every label checked against the
// range before the kernel sees it.
template <class Kernel>
PyObject* ranged_score(const char* name, PyObject* const* args, Py_ssize_t nargs, Kernel kernel) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    LabelPair lp = label_pair(name, args, 3, true);
    copy_pair(lp, args, name);
    double r;
    {
      Unlocked nogil;
      check_ranged(name, lp);
      r = kernel(lp);
    }
    return PyFloat_FromDouble(r);
  });
}

}  // namespace

PyObject* rand_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pair_score("rand_score", args, nargs,
                    [](const LabelPair& lp) { return mh::host_rand_score(lp.a, lp.b, lp.n); });
}

PyObject* adjusted_rand_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pair_score("adjusted_rand_score", args, nargs,
                    [](const LabelPair& lp) { return mh::_host_adjusted_rand_score(lp.a, lp.b, lp.n); });
}

PyObject* fowlkes_mallows_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return ranged_score("fowlkes_mallows_score", args, nargs, [](const LabelPair& lp) {
    return mh::host_fowlkes_mallows(lp.a, lp.b, lp.n, lp.lower, lp.upper);
  });
}

PyObject* homogeneity_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return ranged_score("homogeneity_score", args, nargs, [](const LabelPair& lp) {
    return mh::host_homogeneity_score(lp.a, lp.b, lp.n, lp.lower, lp.upper);
  });
}

// Completeness is homogeneity with the two labelings exchanged, hence lp.b before lp.a. One range
// serves both labelings, so it needs no exchange.
PyObject* completeness_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return ranged_score("completeness_score", args, nargs, [](const LabelPair& lp) {
    return mh::host_homogeneity_score(lp.b, lp.a, lp.n, lp.lower, lp.upper);
  });
}

// Written out instead of going through ranged_score because it needs a fourth parameter, beta,
// which LabelPair does not carry.
PyObject* v_measure_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    LabelPair lp = label_pair("v_measure_score", args, 4, true);
    double beta;
    {
      // beta is a Python object and has to be read while the lock is held; reading it before
      // copy_pair means a bad beta is refused before any label is copied.
      deruzo::bindings::Item item(args[2], 3);
      beta = deruzo::bindings::float_arg(item.get());
    }
    copy_pair(lp, args, "v_measure_score");
    double r;
    {
      Unlocked nogil;
      check_ranged("v_measure_score", lp);
      const double h = mh::host_homogeneity_score(lp.a, lp.b, lp.n, lp.lower, lp.upper);
      const double c = mh::host_homogeneity_score(lp.b, lp.a, lp.n, lp.lower, lp.upper);
      // Weighted harmonic mean (1 + beta)hc / (beta * h + c), its denominator rounded once by fma.
      // With h = 1, c = 0.5 and beta = 1 it is 1 / 1.5, about 0.667; two zero scores give 0
      // instead of 0/0.
      r = h + c == 0.0 ? 0.0 : ((1.0 + beta) * h) * c / std::fma(beta, h, c);
    }
    return PyFloat_FromDouble(r);
  });
}

PyObject* entropy_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    _want("entropy", args[1], 3);
    const std::int64_t n = _sized(_index_item(args[1], 0), "entropy");
    const std::int32_t lower = _label_param(args[1], 1), upper = _label_param(args[1], 2);
    // Read in place, nothing written: the labels are listed for the verdict only.
    Buffers call(kArgs, "entropy");
    const auto* labels = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    double r;
    {
      Unlocked nogil;
      // Tested before n is cast to std::size_t for the label scan, where a negative value would
      // become a huge length.
      if (n < 1) throw Refusal("entropy: n must be positive, got " + to_string(n));
      _check_range(lower, upper);
      // The range is inclusive, so it holds upper - lower + 1 classes: 0 to 2147483646 is the
      // widest accepted from 0, and 0 to 2147483647 is refused. The difference is taken in int64
      // because in int32 it could overflow, for instance between the two int32 extremes.
      if (static_cast<std::int64_t>(upper) - lower >= 2147483647)
        throw Refusal("entropy: the label range [" + to_string(lower) + ", " + to_string(upper) +
                      "] holds more than 2147483647 classes; refused by name");
      // The empty second span stands in for the other labeling, since entropy has just one.
      mh::refuse_labels_outside("entropy", {labels, static_cast<std::size_t>(n)}, {}, n, lower, upper);
      r = mh::host_entropy_ptr(labels, n, lower, upper);
    }
    return PyFloat_FromDouble(r);
  });
}

// Here the label pair carries only n and the range. The kernel reads both arrays in place without
// the lock, so the caller must keep them alive and unchanged during the call.
PyObject* mutual_info_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const LabelPair lp = label_pair("mutual_info_score", args, 3, true);
    // Read in place, nothing written: the labelings are listed for the verdict only.
    Buffers call(kArgs, "mutual_info_score");
    const auto* a = call.read<const std::int32_t>(args[0], kBuffers.i32, lp.n);
    const auto* b = call.read<const std::int32_t>(args[1], kBuffers.i32, lp.n);
    double r;
    {
      Unlocked nogil;
      // Has to precede the cast to std::size_t, which gives both spans their length.
      _check_positive(lp.n);
      _check_range(lp.lower, lp.upper);
      const std::size_t len = static_cast<std::size_t>(lp.n);
      mh::refuse_labels_outside("mutual_info_score", {a, len}, {b, len}, lp.n, lp.lower, lp.upper);
      r = mh::host_mutual_info_ptr(a, b, lp.n, lp.lower, lp.upper);
    }
    return PyFloat_FromDouble(r);
  });
}

// Gives two results: the scores go to the float32 output and their mean is the return value.
PyObject* silhouette_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _want("silhouette", args[3], 4);
    const std::int64_t n_rows = _sized(_index_item(args[3], 0), "silhouette"),
                       n_cols = _index_item(args[3], 1), n_labels = _index_item(args[3], 2),
                       chunk = _index_item(args[3], 3);
    // X and the labels are copied before the one result is written: it meets nothing.
    Buffers call(kArgs, "silhouette");
    call.reads_first();
    const auto x = _copy_f32(call, _index(args[0]), copy_count(n_rows, n_cols, "silhouette"));
    const auto labels = _copy_i32(call, _index(args[1]), n_rows);
    const std::int64_t out = _index(args[2]);
    hp::require_address(out, "float32");
    float mean;
    {
      Unlocked nogil;
      // Each dimension is tested by itself, as the product alone would hide two negative values:
      // -2 rows by -3 columns also make 6.
      if (n_rows < 1) throw Refusal("silhouette: n_rows must be positive, got " + to_string(n_rows));
      if (n_cols < 1) throw Refusal("silhouette: n_cols must be positive, got " + to_string(n_cols));
      const std::int64_t need = n_rows * n_cols;
      if (static_cast<std::int64_t>(x.size()) < need)
        throw Refusal("silhouette: X holds " + to_string(x.size()) + " floats, needs " + to_string(need));
      if (static_cast<std::int64_t>(labels.size()) < n_rows)
        throw Refusal("silhouette: labels holds " + to_string(labels.size()) + " entries, needs n_rows = " +
                      to_string(n_rows));
      std::vector<float> scores;
      // Fills scores and returns the mean; nothing reaches the caller's output until this has
      // succeeded.
      mean = mh::host_silhouette(x, labels, n_rows, n_cols, n_labels, chunk, 5, scores);
      // The output length comes from the scores actually produced, so the address is resolved only
      // after the kernel.
      float* const y = call.at<float>(As::write, out, static_cast<std::int64_t>(scores.size()));
      const PlacedScope scope(call.placement());
      hp::store(y, scores);
    }
    return PyFloat_FromDouble(mean);
  });
}

// Compares two matrices with the same n rows: the first has nf columns, the second nc. s[3] and
// s[4] are handed to the kernel unchanged.
PyObject* trustworthiness_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    _want("trustworthiness", args[2], 5);
    std::int64_t s[5];
    for (Py_ssize_t i = 0; i < 5; ++i) s[i] = _index_item(args[2], i);
    const std::int64_t n = _sized(s[0], "trustworthiness"), nf = s[1], nc = s[2];
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers call(kArgs, "trustworthiness");
    // Clamped so that a negative product copies nothing; the dimension test below then refuses the
    // call and names the values given.
    const auto x =
        _copy_f32(call, _index(args[0]), std::max<std::int64_t>(copy_count(n, nf, "trustworthiness"), 0));
    const auto xe =
        _copy_f32(call, _index(args[1]), std::max<std::int64_t>(copy_count(n, nc, "trustworthiness"), 0));
    double r;
    {
      Unlocked nogil;
      // Must stand before the kernel, since the clamped copies may be empty when a dimension is
      // not positive.
      if (n < 1 || nf < 1 || nc < 1)
        throw Refusal("trustworthiness: n, n_features and n_components must all be positive, got " + to_string(n) +
                      ", " + to_string(nf) + ", " + to_string(nc));
      r = mh::host_trustworthiness(x, xe, n, nf, nc, s[3], s[4]);
    }
    return PyFloat_FromDouble(r);
  });
}

}  // namespace deruzo_scoring
