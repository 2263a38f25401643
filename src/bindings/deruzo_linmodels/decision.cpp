// x_linear_decision and x_linear_decision_codes: decision values and class codes of rows
// under fitted coefficient rows (d weights, then the intercept, per output).
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_linmodels/module.hpp"
#include "bindings/hostptr.hpp"
#include "core/placement.hpp"
#include "x_linear/dispatch.hpp"
#include "x_linear/ops.hpp"

using deruzo::bindings::check_arity;
using deruzo::bindings::guarded;

namespace deruzo_linmodels {
namespace {

using deruzo::Refusal;
using deruzo::bindings::As;
using deruzo::bindings::Buffers;
using deruzo::bindings::int_truncating;
namespace hostptr = deruzo::bindings::hostptr;

// The shape and the counts its checks returned: X (n × d), the values (n × k) and the
// coefficient rows (k × (d + 1)).
struct Dims {
  std::int64_t n, d, k, link;
  std::int64_t nd, nk, coef;
};

// dims[0 .. count-1] read in full, then the dimension rule and the size products; `v` holds
// every item read.
Dims read_dims(PyObject* dims, Py_ssize_t count, std::vector<std::int64_t>& v) {
  for (Py_ssize_t i = 0; i < count; ++i) {
    deruzo::bindings::Item it(dims, i);
    v.push_back(int_truncating(it.get()));
  }
  if (v[0] < 0 || v[1] < 0 || v[2] < 1) throw Refusal("x_linear: positive dimensions required");
  const std::int64_t nd = hostptr::checked_count(v[0], v[1], "x_linear");
  const std::int64_t nk = hostptr::checked_count(v[0], v[2], "x_linear");
  const std::int64_t coef = hostptr::checked_count(v[2], v[1] + 1, "x_linear");
  return {v[0], v[1], v[2], v[3], nd, nk, coef};
}

// Rows in blocks of 2048 on the physical cores: each value is computed alone, so the
// split changes no bit.
void decisions(const float* X, const float* coef, const Dims& g, float* out) {
  deruzo::x_linear::par_rows(
      [&](std::int64_t lo, std::int64_t hi) {
        for (std::int64_t r = lo; r < hi; ++r)
          for (std::int64_t j = 0; j < g.k; ++j)
            out[r * g.k + j] = deruzo::x_linear::decision_one(X, r, g.d, coef, j, g.link);
      },
      g.n, 2048);
}

}  // namespace

PyObject* x_linear_decision_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    std::vector<std::int64_t> v;
    const Dims g = read_dims(args[2], 4, v);
    // Row r's values from row r of X alone (read where each value needs it): out exactly over
    // X, one value per feature, keeps its workers.
    Buffers call(kArgs, "x_linear");
    const float* X = call.take<const float>(As::row_read, args[0], kF32, g.nd, g.d);
    const float* coef = call.read<const float>(args[1], kF32, g.coef);
    float* out = call.take<float>(As::row_write, args[3], kF32, g.nk, g.k);
    {
      deruzo::bindings::Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      decisions(X, coef, g, out);
    }
    return PyLong_FromLongLong(g.nk);
  });
}

PyObject* x_linear_decision_codes_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    std::vector<std::int64_t> v;
    const Dims g = read_dims(args[2], 7, v);
    const std::int64_t z = v[4];
    const std::int32_t neg = static_cast<std::int32_t>(v[5]), pos = static_cast<std::int32_t>(v[6]);
    // The scores go to an owned list before the first code is stored.
    Buffers call(kArgs, "x_linear");
    call.reads_first();
    const float* X = call.read<const float>(args[0], kF32, g.nd);
    const float* coef = call.read<const float>(args[1], kF32, g.coef);
    const std::int64_t codes_address = int_truncating(args[3]);
    if (codes_address == 0) throw Refusal("x_linear: null int32 buffer address");
    std::int32_t* codes = call.at<std::int32_t>(As::write, codes_address, g.n);
    {
      deruzo::bindings::Unlocked nogil;
      const deruzo::core::PlacedScope scope(call.placement());
      std::vector<float> scores(static_cast<std::size_t>(std::max<std::int64_t>(1, g.n * g.k)));
      decisions(X, coef, g, scores.data());
      for (std::int64_t r = 0; r < g.n; ++r) {
        const float* s = scores.data() + r * g.k;
        if (g.k == 1) {
          codes[r] = ((z == 0 && s[0] >= 0.0f) || (z != 0 && s[0] > 0.0f)) ? pos : neg;
          continue;
        }
        std::int32_t best = 0;
        float m = s[0];
        for (std::int64_t j = 1; j < g.k; ++j) {
          if (s[j] > m) {
            best = static_cast<std::int32_t>(j);
            m = s[j];
          }
        }
        codes[r] = best;
      }
    }
    return PyLong_FromLongLong(g.n);
  });
}

}  // namespace deruzo_linmodels
