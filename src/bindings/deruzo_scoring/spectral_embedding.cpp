// deruzo_scoring: the spectral embedding of a data set (through its k-NN connectivity graph)
// or of the caller's graph in coordinate form.
#include <string>
#include <vector>

#include "bindings/deruzo_scoring/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"
#include "spectral/host/spectral_oracle.hpp"

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;
using std::to_string;
namespace hp = deruzo::bindings::hostptr;
namespace sh = deruzo::spectral::host;

namespace deruzo_scoring {

// Refuses unless the pipeline reported `expected` columns and the embedding holds exactly
// n_samples × expected values; the product is never formed past int64.
void _guard_embedding_output(const std::vector<float>& embedding, std::int64_t n_samples, std::int64_t columns,
                             std::int64_t expected) {
  const auto len = static_cast<std::int64_t>(embedding.size());
  std::int64_t want = 0;
  // On overflow the builtin still stores the wrapped product, so want means nothing unless fits is
  // true. For example 2^32 x 2^32 wraps to 0, which would match an empty embedding.
  const bool fits = !__builtin_mul_overflow(n_samples, expected, &want);
  // The length alone is not enough: for 100 samples and 2 expected columns, 200 floats reported as
  // 4 columns have the right length but the wrong layout, and are refused.
  if (columns != expected || !fits || len != want)
    throw Refusal("spectral embedding: the kernel returned " + to_string(len) + " floats in " + to_string(columns) +
                  " columns, but the output buffer was sized for " + to_string(n_samples) + " x " +
                  to_string(expected));
}

namespace {

constexpr float kDefaultTol = 1e-5f;  // bits 0x3727C5AC

// params of `base` slots, or base + 1 with the tolerance last (converted first).
float read_tolerance(const char* name, PyObject* params, Py_ssize_t base) {
  // With base = 8, nine values take the tolerance from slot 8 and eight use the default. Any other
  // length goes to _want, whose message names base as the required count.
  if (deruzo::bindings::seq_length(params) == base + 1) return deruzo::bindings::f32_item(params, base);
  _want(name, params, base);
  return kDefaultTol;
}

// The output of n_samples × columns floats, written only after the guard passed. The
// inputs are copies: the one output meets nothing.
PyObject* finish(Buffers& call, std::int64_t out, const std::vector<float>& embedding, std::int64_t n_samples,
                 std::int64_t m, std::int64_t columns) {
  // A mismatch throws here, before the output is listed or a single float is stored.
  _guard_embedding_output(embedding, n_samples, m, columns);
  // Listed before call.placement() is read on the next line, so the verdict takes this write into
  // account.
  float* const y = call.at<float>(As::write, out, static_cast<std::int64_t>(embedding.size()));
  const PlacedScope scope(call.placement());
  hp::store(y, embedding);
  // The guard has passed, so m equals columns. Creating the Python integer needs the lock, which
  // both callers hold again once their Unlocked block has closed.
  return PyLong_FromLongLong(m);
}

}  // namespace

PyObject* spectral_embedding_dataset_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static constexpr const char* kName = "spectral_embedding_dataset";
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    PyObject* params = args[2];
    // Also settles the length of params, so the loop below can read slots 0 to 7.
    const float tol = read_tolerance(kName, params, 8);
    std::int64_t p[8];
    for (Py_ssize_t i = 0; i < 8; ++i) p[i] = _index_item(params, i);
    const std::int64_t n = p[0], d = p[1], k = p[2], columns = p[3], nn = p[4];
    const std::int64_t x_count = copy_count(d, n, kName);
    // Called only for its refusal: an output size that cannot be represented is rejected before
    // any input is copied or the pipeline runs.
    copy_count(n, columns, kName);
    if (n >= 1) {
      // Two slots per sample and neighbour: n = 1000 and nn = 15 give 30000. A negative nn counts
      // as 0, and then n itself is the larger value tested.
      const std::int64_t slots = deruzo::core::host_sat_mul(2, deruzo::core::host_sat_mul(n, nn < 0 ? 0 : nn));
      sh::host_refuse_past_int32(slots > n ? slots : n);
    }
    Buffers call(kArgs, kName);
    call.reads_first();
    const std::vector<float> X = _copy_f32(call, _index(args[0]), x_count);
    const std::int64_t out = _index(args[1]);
    // Refused ahead of the pipeline, so a bad output address costs no computation.
    hp::require_address(out, "float32");
    std::vector<float> embedding;
    std::int64_t m;
    {
      Unlocked nogil;
      // Works only on the copied X and the integers in p, so no Python object is touched while the
      // lock is released. Any nonzero value in slots 5 and 6 means true, and slot 7 is
      // reinterpreted as unsigned, so -1 becomes 2^64 - 1.
      m = sh::host_spectral_embedding_dataset(X, n, d, k, nn, p[5] != 0, p[6] != 0, static_cast<std::uint64_t>(p[7]),
                                              embedding, tol);
    }
    return finish(call, out, embedding, n, m, columns);
  });
}

PyObject* spectral_embedding_graph_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  static constexpr const char* kName = "spectral_embedding_graph";
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[4];
    const float tol = read_tolerance(kName, params, 7);
    std::int64_t p[7];
    for (Py_ssize_t i = 0; i < 7; ++i) p[i] = _index_item(params, i);
    // A negative entry count is treated as an empty graph, whereas n keeps its sign for the
    // pipeline and the output guard.
    const std::int64_t n = p[0], entries = p[1] < 0 ? 0 : p[1], k = p[2], columns = p[3];
    copy_count(n, columns, kName);
    // The sum is what gets tested: 2147483000 entries and 1000 samples each fit int32, but
    // together they make 2147484000, which does not.
    sh::host_refuse_past_int32(deruzo::core::host_sat_add(entries, n < 0 ? 0 : n));
    Buffers call(kArgs, kName);
    call.reads_first();
    // The three arrays share one length, with index i of rows, cols and vals describing one entry.
    const std::vector<std::int32_t> rows = _copy_i32(call, _index(args[0]), entries);
    const std::vector<std::int32_t> cols = _copy_i32(call, _index(args[1]), entries);
    const std::vector<float> vals = _copy_f32(call, _index(args[2]), entries);
    const std::int64_t out = _index(args[3]);
    hp::require_address(out, "float32");
    std::vector<float> embedding;
    std::int64_t m;
    {
      Unlocked nogil;
      // The flags and the unsigned value sit one slot lower than in the data set entry, because
      // this params layout has no neighbour count.
      m = sh::host_spectral_embedding_coo(rows, cols, vals, n, k, p[4] != 0, p[5] != 0,
                                          static_cast<std::uint64_t>(p[6]), embedding, tol);
    }
    return finish(call, out, embedding, n, m, columns);
  });
}

}  // namespace deruzo_scoring
