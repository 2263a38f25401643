// Seeded epoch orders, Adam step tables and the epoch driver that builds both.
#include <bit>
#include <cmath>

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/deruzo_convnet/module.hpp"
#include "bindings/hostptr.hpp"
#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/keyed_walk.hpp"
#include "core/placement.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"
#include "x_cnn/host/ops_host.hpp"
#include "x_cnn/ops.hpp"

namespace deruzo_convnet {
namespace {

namespace hp = deruzo::bindings::hostptr;
using deruzo::flush;
using deruzo::Refusal;
using deruzo::bindings::check_arity;
using deruzo::bindings::f64_item;
using deruzo::bindings::guarded;
using deruzo::bindings::int_truncating;
using deruzo::bindings::int_truncating_item;
using deruzo::bindings::Item;
using deruzo::bindings::seq_length;
using hp::checked_count;

// The last step of a table may be 2147483647 at most, which lets _adam_rows carry the first step
// as an int32.
constexpr std::int64_t kStepBound = std::int64_t{1} << 31;

// Joins two halves into one seed: lo = 5 and hi = 1 give 2^32 + 5. The low half is not masked, so
// a negative lo sign-extends and sets the upper 32 bits whatever hi holds.
std::uint64_t _seed64(PyObject* lo, PyObject* hi) {
  const std::int64_t h = int_truncating(hi);
  const std::int64_t l = int_truncating(lo);
  return static_cast<std::uint64_t>(l) | (static_cast<std::uint64_t>(h) << 32);
}

// Steps the seed by epoch + 1 gammas, wrapping modulo 2^64, then mixes. The key of a late epoch
// therefore needs no walk through the earlier ones, and epoch 0 already differs from the bare
// seed.
std::uint64_t epoch_key(std::uint64_t seed, std::int64_t epoch) {
  return deruzo::core::splitmix64_mix(seed + static_cast<std::uint64_t>(epoch + 1) * deruzo::core::kSplitMix64Gamma);
}

// Entry i depends on i, n and the key alone, so the tasks may cut the range anywhere and the order
// comes out the same for any number of threads. Callers keep n in 1..2^31 - 2, so indices fit
// int32.
void _epoch_rows_fill(std::int32_t* out, std::int64_t n, bool shuffle, std::uint64_t key) {
  // k ends as the smallest width, at least 1, with 2^k >= n, and h is half of it rounded up: n =
  // 1000 gives k = 10 and h = 5, n = 5 gives k = 3 and h = 2.
  unsigned k = 1;
  while ((std::int64_t{1} << k) < n) ++k;
  const unsigned h = (k + 1) / 2;
  const auto k_lo = static_cast<std::uint32_t>(key), k_hi = static_cast<std::uint32_t>(key >> 32);
  const auto un = static_cast<std::uint32_t>(n);
  deruzo::core::parallel_split(n, deruzo::x_cnn::host::ops_host::run_tasks(n), [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b; i < e; ++i)
      out[i] = shuffle ? static_cast<std::int32_t>(deruzo::core::keyed_walk(i, un, h, k_lo, k_hi))
                       : static_cast<std::int32_t>(i);
  });
}

// ---- Float-float arithmetic of the Adam rows: every operation rounded, then flushed. ----

struct FF {
  // The value held is the unevaluated sum h + l, with l carrying what rounding took from h.
  float h, l;
};

// The error terms below depend on these separate roundings. Folding the calls into plain
// expressions could let a compiler fuse a multiply and an add, which changes the bits of the rows.
float add(float a, float b) { return flush(a + b); }
float sub(float a, float b) { return flush(a - b); }
float mul1(float a, float b) { return flush(a * b); }
float div1(float a, float b) { return flush(a / b); }

// Cuts the 24-bit significand into two short halves with a = h + l, so that products of halves are
// exact barring underflow: 4097 splits into 4096 and 1. The factor is 2^12 + 1; inputs beyond
// about 8.3e34 overflow it and yield NaN.
FF split(float a) {
  const float c = mul1(4097.0f, a);
  const float d = sub(c, a);
  const float hi = sub(c, d);
  return {hi, sub(a, hi)};
}

// Returns the rounded sum and its rounding error, whichever operand is larger. For a = 16777216
// and b = 1 the sum rounds back to 16777216 and l recovers the 1.
FF two_sum(float a, float b) {
  const float s = add(a, b);
  const float z = sub(s, a);
  const float w = sub(s, z);
  return {s, add(sub(a, w), sub(b, z))};
}

FF ff_mul(FF a, FF b) {
  const float p = mul1(a.h, b.h);
  const FF as = split(a.h), bs = split(b.h);
  // Rebuilds the rounding error of p from the half products. The subtraction of p comes first
  // because it cancels the leading bits; another order would round away the small terms.
  const float err = add(add(add(sub(mul1(as.h, bs.h), p), mul1(as.h, bs.l)), mul1(as.l, bs.h)), mul1(as.l, bs.l));
  // The product a.l * b.l is left out, being below the precision the pair keeps.
  const float cross = add(mul1(a.h, b.l), mul1(b.h, a.l));
  return two_sum(p, add(err, cross));
}

// Same result as ff_mul(b, b) with one split: the two mixed half products are equal, so m is added
// twice.
FF ff_sqr(FF b) {
  const FF bs = split(b.h);
  const float q = mul1(b.h, b.h);
  const float m = mul1(bs.h, bs.l);
  const float u = add(add(sub(mul1(bs.h, bs.h), q), m), m);
  const float err = add(mul1(bs.l, bs.l), u);
  const float cross = add(mul1(b.h, b.l), mul1(b.h, b.l));
  return two_sum(q, add(cross, err));
}

// Squares and multiplies from the lowest bit of t. For t = 5, binary 101, acc becomes b, is kept
// for the zero bit, then becomes b * b^4. The rounds number the bits of t, at most 31 here.
FF ff_pow(FF b, std::int64_t t) {
  FF acc{1.0f, 0.0f};
  if (t <= 0) return acc;
  do {
    const FF prod = ff_mul(acc, b);
    if (t & 1) acc = prod;
    b = ff_sqr(b);
    t >>= 1;
  } while (t != 0);
  return acc;
}

// Two error-keeping sums in a row: 1 - x.h first, then its error less x.l folded in. For x = {1,
// -2^-30} the first difference is 0, yet the result is 2^-30, which matters when a beta power is
// close to 1.
FF one_minus(FF x) {
  const float s = sub(1.0f, x.h);
  const float bb = add(s, -1.0f);
  const float e1 = add(sub(-x.h, bb), sub(1.0f, sub(s, bb)));
  const float e2 = sub(e1, x.l);
  const float h = add(s, e2);
  const float z = sub(h, s);
  return {h, add(sub(e2, z), sub(s, sub(h, z)))};
}

// Gives all NaNs one bit pattern, so sign and payload do not vary between rows that are compared
// bit for bit.
float quiet(float v) { return v != v ? std::bit_cast<float>(0x7FC00000u) : v; }

// The nine-word Adam row of step t from the ten base words.
void adam_row(const std::vector<float>& base, std::int64_t t, float* row) {
  const float lr_hi = base[0], lr_lo = base[1];
  const FF b1{base[2], base[3]}, b2{base[4], base[5]}, wd{base[7], base[8]};
  // Bias corrections 1 - beta^t. Callers pass t >= 1; t = 0 would make both of them zero.
  const FF bc1 = one_minus(ff_pow(b1, t));
  const FF bc2 = one_minus(ff_pow(b2, t));
  float step = div1(lr_hi, bc1.h);
  // Refines lr / bc1 by one step: r is what remains of lr after q * bc1, and r / bc1.h is added to
  // q. A zero divisor keeps the raw quotient, since there is nothing to refine.
  if (bc1.h != 0.0f) {
    const float q = step;
    const FF qs = split(q), ds = split(bc1.h);
    const float p = mul1(q, bc1.h);
    const float err = add(add(add(sub(mul1(ds.h, qs.h), p), mul1(ds.l, qs.h)), mul1(ds.h, qs.l)), mul1(qs.l, ds.l));
    const float r = sub(add(sub(sub(lr_hi, p), err), lr_lo), mul1(q, bc1.l));
    step = add(q, div1(r, bc1.h));
  }
  float root = deruzo::checks::numerics::portable_sqrtf(bc2.h);
  // One Newton correction of the square root, s + (bc2 - s * s) / (2s). A root of zero would
  // divide by zero, and a NaN fails the test too, so both skip it.
  if (root > 0.0f) {
    const float s = root;
    const FF ss = split(s);
    const float p = mul1(s, s);
    const float m = mul1(ss.h, ss.l);
    const float err = add(mul1(ss.l, ss.l), add(add(sub(mul1(ss.h, ss.h), p), m), m));
    const float r = add(sub(sub(bc2.h, p), err), bc2.l);
    root = add(s, div1(r, add(s, s)));
  }
  // With lr 0.001, betas 0.9 and 0.999 and t = 1, row[0] is about 0.01 and row[5] about 0.0316.
  // Words 4 and 7 pass through from the base unchanged.
  row[0] = quiet(step);
  row[1] = quiet(one_minus(b1).h);
  row[2] = b2.h;
  row[3] = quiet(one_minus(b2).h);
  row[4] = base[6];
  row[5] = quiet(root);
  row[6] = wd.h;
  row[7] = base[9];
  row[8] = quiet(one_minus(ff_mul({lr_hi, lr_lo}, wd)).h);
}

// Both callers have bounded the step numbers and checked the size 9 * nsteps beforehand. A row is
// computed from its own t, not from the row before it.
std::vector<float> _adam_rows(PyObject* fparams, std::int64_t step0, std::int64_t nsteps) {
  deruzo::bindings::require_count(
      fparams, {6, "x_cnn adam hyper: fparams is [lr, beta1, beta2, eps, weight_decay, decoupled]", false});
  double f[6];
  for (int j = 0; j < 6; ++j) f[j] = f64_item(fparams, j);
  const std::vector<float> base = deruzo::x_cnn::ops::adam_hyper_base(f[0], f[1], f[2], f[3], f[4], f[5]);
  std::vector<float> rows(static_cast<std::size_t>(9 * nsteps), 0.0f);
  const auto s0 = static_cast<std::int32_t>(step0);
  for (std::int64_t i = 0; i < nsteps; ++i) adam_row(base, s0 + i, rows.data() + 9 * i);
  return rows;
}

}  // namespace

PyObject* epoch_rows_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 2);
    PyObject* params = args[1];
    const std::int64_t n = int_truncating_item(params, 0);
    if (n < 1 || n > (std::int64_t{1} << 31) - 2) throw Refusal("x_cnn epoch rows: 1 <= n < 2^31 - 1");
    Item lo(params, 3);
    Item hi(params, 4);
    const std::uint64_t seed = _seed64(lo.get(), hi.get());
    const std::int64_t epoch = int_truncating_item(params, 1);
    deruzo::bindings::Buffers call(kArgs, "x_cnn epoch rows");
    std::int32_t* out = call.write<std::int32_t>(args[0], kLayerI32, n);
    const bool shuffle = int_truncating_item(params, 2) != 0;
    const deruzo::core::PlacedScope scope(call.placement());  // one buffer: apart
    _epoch_rows_fill(out, n, shuffle, epoch_key(seed, epoch));
    return PyLong_FromLongLong(n);
  });
}

PyObject* adam_hyper_d_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t step0 = int_truncating_item(args[1], 0);
    const std::int64_t nsteps = int_truncating_item(args[1], 1);
    if (step0 < 1 || nsteps < 0) throw Refusal("x_cnn adam hyper: step0 >= 1, nsteps >= 0");
    if (step0 > kStepBound - nsteps) throw Refusal("x_cnn adam hyper: step numbers must stay below 2^31");
    const std::int64_t words = checked_count(nsteps, 9, "x_cnn adam hyper", 8);
    // Computed before the output is claimed, so a malformed fparams is refused with nothing
    // written.
    const std::vector<float> rows = _adam_rows(args[2], step0, nsteps);
    deruzo::bindings::Buffers call(kArgs, "x_cnn adam hyper");
    double* o = call.write<double>(args[0], kBuffers.f64, words);
    const deruzo::core::PlacedScope scope(call.placement());  // one buffer: apart
    for (std::size_t k = 0; k < rows.size(); ++k) o[k] = static_cast<double>(rows[k]);
    return PyLong_FromLongLong(nsteps);
  });
}

PyObject* fit_epoch_d_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 4);
    PyObject* params = args[2];
    PyObject* fparams = args[3];
    const std::int64_t rows = int_truncating_item(params, 0);
    const std::int64_t batch = int_truncating_item(params, 1);
    const std::int64_t selector = int_truncating_item(params, 2);
    const std::int64_t t0 = int_truncating_item(params, 3);
    if (t0 < 0 || rows < 1 || batch < 1) throw Refusal("x_cnn fit epoch: positive rows and batch required");
    if (rows >= (std::int64_t{1} << 31) - 1)
      throw Refusal("x_cnn fit epoch: rows must be below 2^31 - 1, got " + std::to_string(rows));
    Item lo(params, 6);
    Item hi(params, 7);
    const std::uint64_t seed = _seed64(lo.get(), hi.get());
    const std::int64_t epoch = int_truncating_item(params, 4);
    // Rounds up without forming rows + batch, which could overflow for a huge batch: 10 rows in
    // batches of 4 give 9 / 4 + 1 = 3 steps, the last one short.
    const std::int64_t steps = (rows - 1) / batch + 1;
    std::vector<std::int32_t> order(static_cast<std::size_t>(rows), 0);
    const bool shuffle = int_truncating_item(params, 5) != 0;
    _epoch_rows_fill(order.data(), rows, shuffle, epoch_key(seed, epoch));
    const std::int64_t stride = selector != 0 ? 9 : 6;
    checked_count(stride, steps, "x_cnn fit epoch", 8);
    std::vector<double> table(static_cast<std::size_t>(stride * steps), 0.0);
    if (selector != 0) {
      // t0 counts the steps already taken, so this epoch covers t0 + 1 to t0 + steps, and that
      // last number must fit int32.
      if (t0 > kStepBound - 1 - steps) throw Refusal("x_cnn fit epoch: step numbers must stay below 2^31");
      const std::vector<float> rows9 = _adam_rows(fparams, t0 + 1, steps);
      for (std::size_t k = 0; k < rows9.size(); ++k) table[k] = static_cast<double>(rows9[k]);
    } else {
      deruzo::bindings::require_count(
          fparams, {6,
                    "x_cnn fit epoch: SGD's fparams is [lr, momentum, weight_decay, dampening, nesterov, 0]",
                    false});
      for (std::int64_t s = 0; s < steps; ++s) {
        // Rounded to float before widening, so the double table carries float32 values, as the
        // Adam table does.
        for (int j = 0; j < 5; ++j)
          table[6 * s + j] = static_cast<double>(static_cast<float>(f64_item(fparams, j)));
        // Marks the very first step of training: 1 for s = 0 when t0 = 0, and 0 in all rows of a
        // resumed run.
        table[6 * s + 5] = t0 + s == 0 ? 1.0 : 0.0;
      }
    }
    // The body receives plain addresses into these two local vectors. They must not be resized
    // from here on, and the addresses are valid until this call returns.
    deruzo::bindings::Owned order_addr(PyLong_FromVoidPtr(order.data()));
    deruzo::bindings::Owned table_addr(PyLong_FromVoidPtr(table.data()));
    return fit_epoch_body(args[0], order_addr.get(), table_addr.get(), args[1], params);
  });
}

}  // namespace deruzo_convnet
