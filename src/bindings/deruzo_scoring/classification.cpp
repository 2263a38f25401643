// deruzo_scoring: accuracy, confusion matrix, precision/recall/F-score, log loss, KL
// divergence and the binary ranking scores.
#include <algorithm>
#include <array>
#include <bit>
#include <string>

#include "bindings/deruzo_scoring/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/radix_sort.hpp"
#include "metrics/host/classification_oracle.hpp"
#include "metrics/host/metrics_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
namespace hp = deruzo::bindings::hostptr;
namespace mh = deruzo::metrics::host;

namespace deruzo_scoring {

// Everything that touches Python objects (arity, n, the two addresses) happens first, with the
// interpreter lock held; only the kernel runs unlocked, on int32 labels read where the caller
// keeps them. The caller must therefore leave both arrays alive and unchanged until the call
// returns.
PyObject* accuracy_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    _want("accuracy_score", args[2], 1);
    const std::int64_t n = _sized(_index_item(args[2], 0), "accuracy_score");
    // Read in place, nothing written: the buffers are listed for the verdict only.
    Buffers call(kArgs, "accuracy_score");
    const auto* t = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const auto* p = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    // Declared outside the block so that it outlives it: the lock has to be back before
    // PyFloat_FromDouble creates an object.
    float r;
    {
      Unlocked nogil;
      r = mh::host_accuracy_score_ptr(t, p, n);
    }
    return PyFloat_FromDouble(r);
  });
}

// Takes the same route as accuracy_score, with one float32 weight per row in args[2], which moves
// the parameter list to args[3].
PyObject* accuracy_score_weighted_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _want("accuracy_score_weighted", args[3], 1);
    const std::int64_t n = _sized(_index_item(args[3], 0), "accuracy_score_weighted");
    // Read in place, nothing written: the buffers are listed for the verdict only.
    Buffers call(kArgs, "accuracy_score_weighted");
    const auto* t = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const auto* p = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    const auto* w = call.read<const float>(args[2], kBuffers.f32, n);
    float r;
    {
      Unlocked nogil;
      _check_positive(n);
      r = mh::host_weighted_accuracy_ptr(t, p, w, n);
    }
    return PyFloat_FromDouble(r);
  });
}

// The matrix size and element type are known only once the kernel has returned, so the output
// stays a plain integer address until then. The labels are no longer read when the first cell is
// stored.
PyObject* confusion_matrix_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _want("confusion_matrix", args[3], 3);
    const std::int64_t n = _index_item(args[3], 0), n_classes = _index_item(args[3], 1),
                       code = _index_item(args[3], 2);
    const std::int64_t out = _index(args[2]);
    // Refused up front, so that a null output costs neither the label check nor the count.
    if (out == 0) throw Refusal("confusion_matrix: null output");
    Buffers call(kArgs, "confusion_matrix");
    call.reads_first(mh::host_confusion_matrix_ptr_reads_first);
    const auto* t = call.read<const std::int32_t>(args[0], kBuffers.i32, n);
    const auto* p = call.read<const std::int32_t>(args[1], kBuffers.i32, n);
    std::int64_t cells;
    {
      Unlocked nogil;
      _check_classification_ptr(t, p, n, n_classes, true);
      const mh::ConfusionResult r = mh::host_confusion_matrix_ptr(t, p, n, n_classes, code);
      // int64 counts (code 0) or float32 values: the matrix as written.
      std::int64_t* counts = nullptr;
      float* values = nullptr;
      // Exactly one of the two pointers is set, and the same test on code picks the store below.
      // The two tests must stay in step, or the store would go through a null pointer.
      if (code == 0)
        counts = call.at<std::int64_t>(As::write, out, static_cast<std::int64_t>(r.counts.size()));
      else
        values = call.at<float>(As::write, out, static_cast<std::int64_t>(r.values.size()));
      // The placement is asked for after the output has been listed, since it depends on whether
      // the written buffer meets one of those read.
      const PlacedScope scope(call.placement());
      if (code == 0) hp::store(counts, r.counts);
      else hp::store(values, r.values);
      // Taken out of r here because r ends with the block, before the Python integer is made.
      cells = r.count;
    }
    return PyLong_FromLongLong(cells);
  });
}

PyObject* precision_recall_fscore_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _want("precision_recall_fscore", args[3], 6);
    std::array<std::int64_t, 6> s;
    // All six slots are converted while the lock is held. s[0] is n and s[1] the class count; the
    // last four go to the kernel as they came.
    for (Py_ssize_t i = 0; i < 6; ++i) s[i] = _index_item(args[3], i);
    const std::int64_t n = _sized(s[0], "precision_recall_fscore");
    // Both labelings are copied before the one result is written: it meets nothing.
    Buffers call(kArgs, "precision_recall_fscore");
    call.reads_first();
    // The clamp only protects the copy length: a negative n would copy nothing here, while
    // _check_classification still receives n unchanged.
    const auto t = _copy_i32(call, _index(args[0]), std::max<std::int64_t>(n, 0));
    const auto p = _copy_i32(call, _index(args[1]), std::max<std::int64_t>(n, 0));
    const std::int64_t out = _index(args[2]);
    hp::require_address(out, "float32");
    std::int64_t count;
    {
      Unlocked nogil;
      _check_classification(t, p, n, s[1], false);
      const std::vector<float> r = mh::host_precision_recall_fscore(t, p, n, s[1], s[2], s[3], s[4], s[5]);
      // The kernel decides how many floats there are, so the output is resolved to a pointer only
      // now, with that length. The same number is returned to the caller.
      float* const y = call.at<float>(As::write, out, static_cast<std::int64_t>(r.size()));
      const PlacedScope scope(call.placement());
      hp::store(y, r);
      count = static_cast<std::int64_t>(r.size());
    }
    return PyLong_FromLongLong(count);
  });
}

PyObject* log_loss_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    _want("log_loss", args[3], 3);
    const std::int64_t n = _index_item(args[3], 0), n_classes = _index_item(args[3], 1),
                       normalize = _index_item(args[3], 2);
    // Dividing instead of multiplying keeps the test free of overflow and bounds n * n_classes by
    // 2147483647. With n = 1000000 the quotient is 2147, so 2147 classes pass and 2148 are
    // refused. The test n < 1 must come first, as it keeps the division away from zero.
    if (n < 1 || n > 2147483647 || n_classes < 2 || n_classes > 2147483647 / n)
      throw Refusal("log_loss: invalid input dimensions");
    // Labels and probabilities are copied before the one result is written: it meets nothing.
    Buffers call(kArgs, "log_loss");
    call.reads_first();
    const auto labels = _copy_i32(call, _index(args[0]), n);
    const auto probs = _copy_f32(call, _index(args[1]), n * n_classes);
    const std::int64_t out = _index(args[2]);
    hp::require_address(out, "float32");
    float* const y = call.at<float>(As::write, out, 1);
    {
      Unlocked nogil;
      // The unsigned cast turns a negative normalize into a huge value, so one comparison admits
      // just 0 and 1.
      if (static_cast<std::uint64_t>(normalize) > 1 || static_cast<std::int64_t>(labels.size()) < n ||
          static_cast<std::int64_t>(probs.size()) < n * n_classes)
        throw Refusal("log_loss: invalid input length or normalization");
      // Labels and probabilities are scanned in full before the kernel starts, so a refusal leaves
      // the output unwritten.
      for (std::int32_t l : labels)
        if (l < 0 || l >= n_classes) throw Refusal("log_loss: encoded label out of range");
      for (float v : probs) {
        const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
        // The range test is written negated so that NaN, for which both comparisons are false, is
        // refused too. The bit test lets -0 (0x80000000) through and refuses any other value with
        // the sign bit set; it still catches a tiny negative such as 0x80000001 where the
        // processor compares subnormals as zero.
        if (!(v >= 0.0f && v <= 1.0f) || ((b >> 31) != 0 && b != 0x80000000u))
          throw Refusal("log_loss: probabilities must be finite and within [0,1]");
      }
      const PlacedScope scope(call.placement());
      hp::store(y, std::vector<float>{mh::host_log_loss(labels, probs, n, n_classes, normalize)});
    }
    return PyLong_FromLong(1);
  });
}

// The check and the kernel both work on the copies, so what was checked is what gets summed, even
// if another thread changes the caller's arrays once the lock is released.
PyObject* kl_divergence_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    _want("kl_divergence", args[2], 1);
    const std::int64_t n = _sized(_index_item(args[2], 0), "kl_divergence");
    // Copied, nothing written: the buffers are listed for the verdict only.
    Buffers call(kArgs, "kl_divergence");
    const auto p = _copy_f32(call, _index(args[0]), std::max<std::int64_t>(n, 0));
    const auto q = _copy_f32(call, _index(args[1]), std::max<std::int64_t>(n, 0));
    float r;
    {
      Unlocked nogil;
      _check_float_pair(p, q, n);
      r = mh::host_kl_divergence(p, q, n);
    }
    return PyFloat_FromDouble(r);
  });
}

namespace {

// The curve form has three fixed blocks sized for n distinct scores: precision from 0, recall from
// n + 1, thresholds from 2n + 2. For n = 4 they start at 0, 5 and 10, in 14 slots.
struct RankingResult {
  std::vector<float> values;  // the AUC, or the 3n + 2 curve slots
  // Number of distinct scores, from 1 to n; it tells how much of each curve block is filled.
  std::int64_t groups;
};

// Sort key of a finite score: -0 as +0, order-preserving as unsigned.
std::uint32_t score_key(float s) {
  std::uint32_t b = std::bit_cast<std::uint32_t>(s);
  // Both zeros must share one key, or equal scores would fall into two threshold groups.
  if (b == 0x80000000u) b = 0;
  // Non-negative values get the top bit and so sort above the negatives, whose bits are inverted
  // so that a larger magnitude sorts lower. -2, -1, 0 and 1 become 0x3fffffff, 0x407fffff,
  // 0x80000000 and 0xbf800000.
  return (b >> 31) == 0 ? (b | 0x80000000u) : ~b;
}

// Inverse of score_key: the top bit tells which branch made the key, so 0x407fffff gives back -1.
// A score of -0 comes back as +0.
float key_score(std::uint32_t key) {
  return std::bit_cast<float>((key >> 31) != 0 ? (key & 0x7fffffffu) : ~key);
}

}  // namespace

// Validates 0/1 labels and finite scores, sorts by score (stable byte radix sort) and
// reduces the ranks to the ROC AUC (curve false) or walks the distinct thresholds.
RankingResult _binary_ranking_checked(std::span<const std::int32_t> labels, std::span<const float> scores,
                                      std::int64_t n, bool curve) {
  // The spans may be longer than n, in which case only their first n entries count. The upper
  // bound on n also keeps the integer products further down within int64.
  if (n < 1 || n > 2147483647 || static_cast<std::int64_t>(labels.size()) < n ||
      static_cast<std::int64_t>(scores.size()) < n)
    throw Refusal("binary ranking: invalid input length");
  std::int64_t positives = 0;
  for (std::int64_t i = 0; i < n; ++i) {
    if (static_cast<std::uint32_t>(labels[i]) > 1) throw Refusal("binary ranking: labels must encode 0 or 1");
    if (deruzo::nonfinite(scores[i]))
      throw Refusal("binary ranking: scores must be finite");
    positives += labels[i];
  }
  // With one class absent the AUC denominator 2 * p_total * n_total would be zero. The curve has
  // its own answer for no positives, so it is let through.
  if (!curve && (positives == 0 || positives == n)) throw Refusal("roc_auc_score: both classes required");

  const std::size_t len = static_cast<std::size_t>(n);
  std::vector<std::uint32_t> keys(len);
  std::vector<std::int32_t> lab(labels.begin(), labels.begin() + n);
  for (std::size_t i = 0; i < len; ++i) keys[i] = score_key(scores[i]);
  // Sorts the keys in ascending order and carries the labels along, which is why both are working
  // copies. Example used below: scores 0.1, 0.4, 0.35, 0.8 with labels 0, 0, 1, 1 give sorted
  // labels 0, 1, 0, 1 and before = 0, 0, 1, 1.
  deruzo::core::stable_radix_sort(keys, lab);
  // before[j]: positives at sorted positions below j.
  std::vector<std::int64_t> before(len);
  std::int64_t running = 0;
  for (std::size_t j = 0; j < len; ++j) {
    before[j] = running;
    running += lab[j];
  }
  const std::int64_t p_total = running, n_total = n - running;
  // First sorted position of each run of equal keys. Ties are handled as one group, so their order
  // within the run has no effect on the result.
  std::vector<std::int64_t> starts;
  for (std::size_t j = 0; j < len; ++j)
    if (j == 0 || keys[j] != keys[j - 1]) starts.push_back(static_cast<std::int64_t>(j));
  const std::int64_t g_count = static_cast<std::int64_t>(starts.size());
  auto end_of = [&](std::int64_t g) { return g + 1 < g_count ? starts[g + 1] : n; };
  // A group's end may be n, one past the last entry of before; all positives lie below that
  // position.
  auto before_at = [&](std::int64_t pos) { return pos < n ? before[pos] : p_total; };

  RankingResult out{{}, g_count};
  if (!curve) {
    std::int64_t t = 0;
    for (std::int64_t g = 0; g < g_count; ++g) {
      const std::int64_t s = starts[g], e = end_of(g);
      const std::int64_t bs = before[s], be = before_at(e);
      // s - bs and e - be are the negatives below the group's start and end, so each positive adds
      // 2 for a lower negative and 1 for a tied one. In the example the groups add 0, 2, 0 and 4:
      // t = 6 over 2 * 2 * 2 = 8 gives 0.75. The sum stays an exact integer until the division.
      t += (s + e - bs - be) * (be - bs);
    }
    // p_total and n_total add up to n, so the product is at most n * n / 2, below 2^61.
    const float d = static_cast<float>(2 * p_total * n_total);
    out.values.push_back(deruzo::flush(static_cast<float>(t) / d));
    return out;
  }
  out.values.assign(3 * len + 2, 0.0f);
  for (std::int64_t g = 0; g < g_count; ++g) {
    const std::int64_t s = starts[g];
    // At the threshold of group g, positions s to n - 1 are predicted positive: m of them, at
    // least one, tp of them correct. In the example g = 1 has threshold 0.35, tp = 2 and m = 3, so
    // precision is 2/3 and recall 1.
    const std::int64_t tp = p_total - before[s], m = n - s;
    out.values[g] = deruzo::flush(static_cast<float>(tp) / static_cast<float>(m));
    // Without any positive, recall is set to 1 instead of dividing zero by zero.
    out.values[n + 1 + g] = p_total == 0 ? 1.0f : deruzo::flush(static_cast<float>(tp) / static_cast<float>(p_total));
    out.values[2 * n + 2 + g] = key_score(keys[s]);
  }
  // The closing point, precision 1 and recall 0, has no threshold, hence one more precision and
  // recall than thresholds. It sits right after the last group, not at the end of the block; slots
  // behind it stay zero when scores tie.
  out.values[g_count] = 1.0f;
  out.values[n + 1 + g_count] = 0.0f;
  return out;
}

namespace {

// Steps 1-4 of both ranking bindings: n and the two copies.
struct RankingInputs {
  std::int64_t n;
  std::vector<std::int32_t> labels;
  std::vector<float> scores;
};

// Both are copied before any result is written (reads_first).
RankingInputs ranking_inputs(Buffers& call, const char* name, PyObject* const* args, PyObject* params) {
  _want(name, params, 1);
  const std::int64_t n = _index_item(params, 0);
  // n sets the length of both copies, so its range is settled before the caller's memory is read.
  if (n < 1 || n > 2147483647) throw Refusal(std::string(name) + ": invalid n");
  call.reads_first();
  auto labels = _copy_i32(call, _index(args[0]), n);
  auto scores = _copy_f32(call, _index(args[1]), n);
  return {n, std::move(labels), std::move(scores)};
}

}  // namespace

PyObject* roc_auc_score_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    Buffers call(kArgs, "roc_auc_score");
    const RankingInputs in = ranking_inputs(call, "roc_auc_score", args, args[3]);
    const std::int64_t out = _index(args[2]);
    hp::require_address(out, "float32");
    // The AUC is a single float, so the output can be resolved before the sort runs.
    float* const y = call.at<float>(As::write, out, 1);
    {
      Unlocked nogil;
      const RankingResult r = _binary_ranking_checked(in.labels, in.scores, in.n, false);
      const PlacedScope scope(call.placement());
      hp::store(y, r.values);
    }
    return PyLong_FromLong(1);
  });
}

// Returns g, the number of thresholds, from which the caller learns how much of each output was
// filled. As g is at most n, outputs of n + 1, n + 1 and n floats hold the result for any input.
PyObject* precision_recall_curve_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    Buffers call(kArgs, "precision_recall_curve");
    const RankingInputs in = ranking_inputs(call, "precision_recall_curve", args, args[5]);
    std::int64_t outs[3];
    for (int i = 0; i < 3; ++i) {
      outs[i] = _index(args[2 + i]);
      hp::require_address(outs[i], "float32");
    }
    std::int64_t g;
    {
      Unlocked nogil;
      const RankingResult r = _binary_ranking_checked(in.labels, in.scores, in.n, true);
      g = r.groups;
      const float* v = r.values.data();
      const std::int64_t n = in.n;
      // g + 1 precisions, g + 1 recalls and g thresholds, copied out in that order.
      float* const precision = call.at<float>(As::write, outs[0], g + 1);
      float* const recall = call.at<float>(As::write, outs[1], g + 1);
      float* const thresholds = call.at<float>(As::write, outs[2], g);
      const PlacedScope scope(call.placement());
      // The slices skip the unused tail of each block: with n = 4 and g = 3 they are slots 0 to 3,
      // 5 to 8 and 10 to 12. These offsets must match the layout written by
      // _binary_ranking_checked.
      hp::store(precision, std::vector<float>(v, v + g + 1));
      hp::store(recall, std::vector<float>(v + n + 1, v + n + 2 + g));
      hp::store(thresholds, std::vector<float>(v + 2 * n + 2, v + 2 * n + 2 + g));
    }
    return PyLong_FromLongLong(g);
  });
}

}  // namespace deruzo_scoring
