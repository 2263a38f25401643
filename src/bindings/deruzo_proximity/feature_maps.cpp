// Entries of the chi-squared feature maps, the polynomial count sketch and the seeded
// draws of their parameters.
#include <string>

#include "bindings/deruzo_proximity/module.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/kapprox_host.hpp"
#include "x_neighbors/kfeat_rng.hpp"

namespace deruzo_proximity {

namespace ka = deruzo::x_neighbors::kapprox_host;
namespace kr = deruzo::x_neighbors::kfeat_rng;
using deruzo::Refusal;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

namespace {

std::string str(std::int64_t v) { return std::to_string(v); }

// The slots of xn_pcs, xn_pcs_resident and xn_pcs_sketch, read and checked, with the checked
// counts n·d, K·f and the output's (n·K·D stacked, else n·D).
struct PcsArgs {
  // The first four are raw buffer addresses, kept as integers until pcs_entry registers them with
  // a length; the other five are sizes.
  std::int64_t X, H, S, out, n, d, f, D, K;
  float gamma, coef0;
  std::int64_t nd, Kf, out_count;
};

// Runs while Python objects may still be read, so pcs_entry calls it before releasing the lock.
// The slot order is fixed: X, H, S, out among the addresses, n, d, f, D, K among the sizes, gamma
// then coef0 among the floats. The name passed in goes into the refusal text, so that each of the
// three entries reports under its own name.
PcsArgs pcs_args(const char* name, PyObject* addrs, PyObject* sizes, PyObject* floats, bool stacked) {
  PcsArgs a{};
  a.X = _a(addrs, 0);
  a.H = _a(addrs, 1);
  a.S = _a(addrs, 2);
  a.out = _a(addrs, 3);
  a.n = _n(sizes, 0);
  a.d = _n(sizes, 1);
  a.f = _n(sizes, 2);
  a.D = _n(sizes, 3);
  a.K = _n(sizes, 4);
  a.gamma = _f(floats, 0);
  a.coef0 = _f(floats, 1);
  // A bucket table into zero buckets would index before every sketch.
  if (a.D < 1 && a.n >= 1 && a.K >= 1)
    throw Refusal(std::string(name) + ": D must be at least 1 when rows are sketched, got 0");
  // The counts are formed through fits and stored, so that pcs_entry takes its buffer lengths from
  // here and does not multiply again.
  a.nd = fits(name, a.n, a.d);
  a.Kf = fits(name, a.K, a.f);
  // With n = 10, K = 3 and D = 64, the stacked output holds 10 · 3 · 64 = 1920 floats and the
  // plain one 10 · 64 = 640. The plain count does not depend on K, so it stays n · D even when K
  // is 0.
  a.out_count = stacked ? fits(name, a.n, a.K, a.D, 4) : fits(name, a.n, a.D);
  // Called for its check alone; the product 3 · D is not kept.
  fits(name, 3, a.D);
  return a;
}

// The sizes, the seed's low 32 bits and the two addresses of the seeded draws, in their
// reading order, and the checked draw count a·b.
struct DrawArgs {
  std::uint32_t seed;
  std::int64_t a, b, out1, out2;
  std::int64_t ab;
};

// Reads three arguments: a sequence holding seed, a and b, then the two output addresses. The
// sizes are checked before the addresses are converted, so a bad size is the refusal a caller sees
// first.
DrawArgs draw_args(const char* name, PyObject* const* args, Py_ssize_t nargs) {
  deruzo::bindings::check_arity(nargs, 3);
  const std::string prefix = std::string("x_neighbors_") + name;
  DrawArgs r{};
  const std::int64_t s0 = deruzo::bindings::int_truncating_item(args[0], 0);
  r.a = deruzo::bindings::int_truncating_item(args[0], 1);
  r.b = deruzo::bindings::int_truncating_item(args[0], 2);
  // Must come before the casts to unsigned below, where a negative size would turn into a huge
  // positive one.
  if (r.a < 1 || r.b < 1) throw Refusal(prefix + ": sizes must be positive");
  // Two positive 64-bit sizes multiply to less than 2^126, so the 128-bit product cannot wrap
  // before it is compared. For example, 46340 × 46340 = 2147395600 passes, and 46341 × 46341 =
  // 2147488281 is refused.
  const unsigned __int128 product = static_cast<unsigned __int128>(r.a) * static_cast<unsigned __int128>(r.b);
  if (product >= (static_cast<unsigned __int128>(1) << 31)) throw Refusal(prefix + ": more than 2^31 - 1 draws");
  r.ab = static_cast<std::int64_t>(product);
  // Conversion to unsigned is modulo 2^32, so any 64-bit seed is accepted and seeds that differ by
  // a multiple of 2^32 draw alike: -1 becomes 4294967295, and 2^32 + 5 becomes 5.
  r.seed = static_cast<std::uint32_t>(static_cast<std::uint64_t>(s0));
  r.out1 = deruzo::bindings::int_truncating(args[1]);
  r.out2 = deruzo::bindings::int_truncating(args[2]);
  // Both sizes are at least 1 here, so neither output can be empty and a zero address has no valid
  // meaning.
  if (r.out1 == 0 || r.out2 == 0) throw Refusal(prefix + ": null buffer address");
  return r;
}

}  // namespace

PyObject* achi2_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t X = _a(addrs, 0), out = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), s = _n(sizes, 2);
    const float L = _f(floats, 0);
    // With no step there is no square-root block: the block count 2s - 1 would be -1.
    if (s < 1) throw Refusal("xn_achi2: s must be at least 1, got " + str(s));
    const std::int64_t nd = fits("xn_achi2", n, d);
    // Bounds 2 · s before 2 * s - 1 is computed for the output count, so that expression cannot
    // overflow.
    fits("xn_achi2", 2, s);
    // Each input cell yields 2s - 1 output values: s = 1 gives 1 and s = 3 gives 5, so n = 10, d =
    // 4, s = 3 needs 200 floats.
    const std::int64_t out_count = fits("xn_achi2", n, d, 2 * s - 1, 4);
    Unlocked nogil;
    Buffers call(kArgs, "xn_achi2");
    const float* x = call.at<const float>(As::read, X, nd);
    float* o = call.at<float>(As::write, out, out_count);
    const PlacedScope scope(call.placement());
    ka::op_achi2(x, o, n, d, s, L);
  });
}

PyObject* skew_weights_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t U = _a(addrs, 0), W = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0);
    fits("xn_skew_weights", n, 1);
    Unlocked nogil;
    // The extents come from a footprint kept with the op, so the lengths are not repeated here. It
    // is computed after n has been checked.
    const ka::SkewWeightsFootprint f = ka::skew_weights_footprint(n);
    Buffers call(kArgs, "xn_skew_weights");
    const float* u = call.at<const float>(U, f.U);
    float* w = call.at<float>(W, f.W);
    const PlacedScope scope(call.placement());
    ka::op_skew_weights(u, w, n);
  });
}

// X is n × d, W is d × m, the offsets hold m values and the output is n × m. With n = 100, d = 8,
// m = 50 that makes 800, 400, 50 and 5000 floats.
PyObject* skew_transform_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t X = _a(addrs, 0), W = _a(addrs, 1), off = _a(addrs, 2), out = _a(addrs, 3);
    const std::int64_t n = _n(sizes, 0), d = _n(sizes, 1), m = _n(sizes, 2);
    const char* name = "xn_skew_transform";
    const std::int64_t nd = fits(name, n, d);
    const std::int64_t dm = fits(name, d, m);
    const std::int64_t nm = fits(name, n, m);
    Unlocked nogil;
    Buffers call(kArgs, name);
    // With no output column no row of X is read.
    const float* x = call.at<const float>(As::read, X, m >= 1 ? nd : 0);
    // W follows the same rule as X: with m = 0 it is registered with length 0.
    const float* w = call.at<const float>(As::read, W, m >= 1 ? dm : 0);
    const float* o = call.at<const float>(As::read, off, m);
    float* y = call.at<float>(As::write, out, nm);
    const PlacedScope scope(call.placement());
    ka::op_skew_transform(x, w, o, y, n, d, m);
  });
}

namespace {

using PcsOp = void (*)(const float*, const std::int32_t*, const std::int32_t*, float*, std::int64_t, std::int64_t,
                       std::int64_t, std::int64_t, std::int64_t, float, float);

// xn_pcs, xn_pcs_resident and xn_pcs_sketch: X (n × d), the bucket and sign tables (K × f,
// read for every row, so read once: an output over them cannot move a bucket outside the
// sketch), out (n × D, or n × K × D stacked).
PyObject* pcs_entry(const char* name, PcsOp op, bool stacked, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const PcsArgs a = pcs_args(name, addrs, sizes, floats, stacked);
    Unlocked nogil;
    // A row reads its features only below f, and the tables only when it has a degree.
    const std::int64_t tables = a.n >= 1 ? a.Kf : 0;
    Buffers call(kArgs, name);
    const float* X = call.at<const float>(As::read, a.X, a.K >= 1 ? a.nd : 0);
    const std::int32_t* H = call.at<const std::int32_t>(As::read, a.H, tables);
    const std::int32_t* S = call.at<const std::int32_t>(As::read, a.S, tables);
    float* out = call.at<float>(As::write, a.out, a.out_count);
    const PlacedScope scope(call.placement());
    // Both tables go to the op through these holders rather than through H and S. They need the
    // scope, so they are built after it, and they live until the op has returned.
    const Held<std::int32_t> buckets(scope, H, tables);
    const Held<std::int32_t> signs(scope, S, tables);
    op(X, buckets.get(), signs.get(), out, a.n, a.d, a.f, a.D, a.K, a.gamma, a.coef0);
  });
}

}  // namespace

PyObject* pcs_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pcs_entry("xn_pcs", ka::op_pcs, false, args, nargs);
}

PyObject* pcs_resident_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pcs_entry("xn_pcs_resident", ka::op_pcs_resident, false, args, nargs);
}

PyObject* pcs_sketch_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return pcs_entry("xn_pcs_sketch", ka::op_pcs_sketch, true, args, nargs);
}

PyObject* pcs_copy0_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t sk = _a(addrs, 0), P = _a(addrs, 1);
    const std::int64_t n = _n(sizes, 0), D = _n(sizes, 1), K = _n(sizes, 2);
    // With K at least 1, n · D is no larger than the checked n · K · D, which is why the plain
    // product n * D below needs no check of its own.
    if (K < 1) throw Refusal("xn_pcs_copy0: K must be at least 1, got " + str(K));
    const std::int64_t nKD = fits("xn_pcs_copy0", n, K, D, 4);
    Unlocked nogil;
    Buffers call(kArgs, "xn_pcs_copy0");
    const float* sketches = call.at<const float>(As::read, sk, nKD);
    float* first = call.at<float>(As::write, P, n * D);
    const PlacedScope scope(call.placement());
    ka::op_pcs_copy0(sketches, first, n, D, K);
  });
}

PyObject* pcs_conv_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject*) {
    const std::int64_t P = _a(addrs, 0), sk = _a(addrs, 1), out = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), D = _n(sizes, 1), K = _n(sizes, 2), k = _n(sizes, 3);
    // For a k of 0 or more this also forces K to be at least 1, so n * D is again bounded by the
    // checked n · K · D. K = 3 admits k = 0, 1 and 2.
    if (k >= K) throw Refusal("xn_pcs_conv: k must be below K, got k=" + str(k) + ", K=" + str(K));
    const std::int64_t nKD = fits("xn_pcs_conv", n, K, D, 4);
    Unlocked nogil;
    Buffers call(kArgs, "xn_pcs_conv");
    const float* prod = call.at<const float>(As::read, P, n * D);
    const float* sketches = call.at<const float>(As::read, sk, nKD);
    float* o = call.at<float>(As::write, out, n * D);
    const PlacedScope scope(call.placement());
    // Here the form is passed on, unlike in pcs_copy0_binding, so the op is told how its output
    // lies to the product and the sketches.
    ka::op_pcs_conv(prod, sketches, o, n, D, K, k, form_of(scope));
  });
}

// Goes through guarded and draw_args instead of compute_entry, so it takes its own argument layout
// and builds its own return value, the Python integer 0. No Unlocked is created, so this function
// does not itself release the lock around the draw.
PyObject* kfeat_pcs_draw_idn_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    const DrawArgs a = draw_args("kfeat_pcs_draw_idn", args, nargs);
    Buffers call(kArgs, "x_neighbors_kfeat_pcs_draw_idn");
    std::int32_t* buckets = call.at<std::int32_t>(As::write, a.out1, a.b);
    std::int32_t* signs = call.at<std::int32_t>(As::write, a.out2, a.b);
    const PlacedScope scope(call.placement());
    kr::op_kfeat_pcs_draw(a.seed, a.a, a.b, buckets, signs);
    return PyLong_FromLong(0);
  });
}

PyObject* kfeat_schi2_fit_idn_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return deruzo::bindings::guarded([&]() -> PyObject* {
    const DrawArgs a = draw_args("kfeat_schi2_fit_idn", args, nargs);
    Buffers call(kArgs, "x_neighbors_kfeat_schi2_fit_idn");
    // The weights take one value per pair, a · b, and the offsets one per b: a = 4 and b = 100
    // give 400 weights and 100 offsets.
    float* weights = call.at<float>(As::write, a.out1, a.ab);
    float* offsets = call.at<float>(As::write, a.out2, a.b);
    const PlacedScope scope(call.placement());
    kr::op_kfeat_schi2_fit(a.seed, a.a, a.b, weights, offsets);
    return PyLong_FromLong(0);
  });
}

}  // namespace deruzo_proximity
