// Entries of the sparse variational Gaussian process: the fit, the prediction and the
// variance of kernel rows the caller holds.
#include <algorithm>
#include <string>

#include "bindings/deruzo_proximity/module.hpp"
#include "common/refusal.hpp"
#include "x_neighbors/iter_host.hpp"
#include "x_neighbors/svgp_ff.hpp"
#include "x_neighbors/svgp_ops.hpp"

namespace deruzo_proximity {

namespace iter = deruzo::x_neighbors::iter_host;
using deruzo::bindings::Unlocked;
using deruzo::core::PlacedScope;

namespace {

// The kernel rows against m points of d features keep m·d packed values per 16 points.
// Returns the checked rows·d and m·d.
struct KernelCounts {
  // rows_d sizes the X or Xs buffer and m_d the Z buffer in the entries below.
  std::int64_t rows_d, m_d;
};
// Runs with the interpreter lock held and before any buffer is declared, so a size that is refused
// stops the call before an address is used.
KernelCounts kernel_counts(const char* name, std::int64_t rows, std::int64_t m, std::int64_t d) {
  // The row count is checked alone too, because with d = 0 the product rows·d is 0 and says
  // nothing about rows, which also sizes y, mean and var.
  fits(name, rows, 1);
  const std::int64_t rows_d = fits(name, rows, d);
  const std::int64_t m_d = fits(name, m, d);
  // The block count is m / 16 rounded up without forming m + 15, which could overflow for a huge
  // m. With m = 17 and d = 3 it is 1 + 1 = 2 blocks, and the product checked is 2 · 3 · 64 = 384.
  fits(name, m / 16 + (m % 16 != 0), d, 64);
  // With m = 0 the second factor becomes 1, so the block's row count still goes through the check.
  fits(name, iter::kernel_block_rows(rows, m), std::max<std::int64_t>(m, 1));
  return {rows_d, m_d};
}

// The solve's scratch: 20·m² + 6·m + 6·ceil(m/64) + 2·ceil(n/2048) + 4 float32 words.
void solve_counts(const char* name, std::int64_t n, std::int64_t m) {
  // This check must come first: once m · m is known to fit int64, m is at most about 3.04e9, so
  // the plain 6 * m below cannot overflow.
  const std::int64_t sq = fits(name, m, m, 20, 4);
  std::int64_t words = 0, bytes = 0;
  // m / 64 + 1 and n / 2048 + 1 are never below the rounded-up quotients, so the total may be a
  // little too large but not too small: m = 100 gives 2, the exact value, and m = 128 gives 3
  // where 2 is needed. Each step uses the words of the step before, and the || stops at the first
  // overflow.
  const bool over = __builtin_add_overflow(sq, 6 * m + 6 * (m / 64 + 1) + 4, &words) ||
                    __builtin_add_overflow(words, 2 * (n / 2048 + 1), &words) ||
                    __builtin_mul_overflow(words, std::int64_t{4}, &bytes);
  if (over) throw deruzo::Refusal(std::string(name) + ": size product overflows int64");
}

}  // namespace

PyObject* svgp_fit_ff_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    std::int64_t a[8];
    // The eight addresses are three inputs, X, Z and y, followed by five outputs, alpha, C, mu, S
    // and bound.
    for (int i = 0; i < 8; ++i) a[i] = _a(addrs, i);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2);
    float f[5];
    for (int i = 0; i < 5; ++i) f[i] = _f(floats, i);
    const char* name = "xn_svgp_fit_ff";
    const KernelCounts kc = kernel_counts(name, n, m, d);
    fits(name, n, m);
    // The second factor is at least m, so this check covers m · m as well; that is why C and S can
    // be sized with a plain m * m below.
    fits(name, m, std::max(iter::kernel_block_rows(n, m), m));
    solve_counts(name, n, m);
    // Every Python argument has been converted to a plain integer or float by now; nothing after
    // this point may touch a Python object.
    Unlocked nogil;
    Buffers call(kArgs, name);
    const float* X = call.at<const float>(As::read, a[0], kc.rows_d);
    const float* Z = call.at<const float>(As::read, a[1], kc.m_d);
    const float* y = call.at<const float>(As::read, a[2], n);
    float* alpha = call.at<float>(As::write, a[3], m);
    float* C = call.at<float>(As::write, a[4], m * m);
    float* mu = call.at<float>(As::write, a[5], m);
    float* S = call.at<float>(As::write, a[6], m * m);
    float* bound = call.at<float>(As::write, a[7], 2);
    // The placement is taken after all eight buffers are known, since it depends on how they lie
    // to each other, and the scope has to live until the fit returns.
    const PlacedScope scope(call.placement());
    iter::op_svgp_fit_ff(X, Z, y, alpha, C, mu, S, bound, n, m, d, f[0], f[1], f[2], f[3], f[4]);
  });
}

PyObject* svgp_predict_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    std::int64_t a[6];
    for (int i = 0; i < 6; ++i) a[i] = _a(addrs, i);
    const std::int64_t nt = _n(sizes, 0), m = _n(sizes, 1), d = _n(sizes, 2);
    const float gamma = _f(floats, 0), amp = _f(floats, 1), s = _f(floats, 2);
    const char* name = "xn_svgp_predict";
    const KernelCounts kc = kernel_counts(name, nt, m, d);
    const std::int64_t mm = fits(name, m, m);
    Unlocked nogil;
    // Without test rows nothing has to be read from Z, alpha or C, so they are declared with
    // length 0. With m = 50, nt = 0 gives alpha length 0 and nt = 1 gives it 50.
    const std::int64_t work = nt >= 1 ? 1 : 0;
    Buffers call(kArgs, name);
    const float* Xs = call.at<const float>(As::read, a[0], kc.rows_d);
    const float* Z = call.at<const float>(As::read, a[1], work * kc.m_d);
    const float* alpha = call.at<const float>(As::read, a[2], work * m);
    const float* C = call.at<const float>(As::read, a[3], work * mm);
    float* mean = call.at<float>(As::write, a[4], nt);
    float* var = call.at<float>(As::write, a[5], nt);
    const PlacedScope scope(call.placement());
    iter::op_svgp_predict(Xs, Z, alpha, C, mean, var, nt, m, d, gamma, amp, s, form_of(scope));
  });
}

// The caller has already computed the n x m kernel rows, so there is no feature count here and no
// kernel block to check.
PyObject* svgp_var_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return compute_entry(args, nargs, [&](PyObject* addrs, PyObject* sizes, PyObject* floats) {
    const std::int64_t ksu = _a(addrs, 0), cmat = _a(addrs, 1), res = _a(addrs, 2);
    const std::int64_t n = _n(sizes, 0), m = _n(sizes, 1);
    const float s = _f(floats, 0);
    const char* name = "xn_svgp_var";
    const std::int64_t nm = fits(name, n, m);
    // n sizes the output on its own, and with m = 0 the product n · m would be 0 whatever n is.
    fits(name, n, 1);
    const std::int64_t mm = fits(name, m, m);
    Unlocked nogil;
    Buffers call(kArgs, name);
    const float* K = call.at<const float>(As::read, ksu, nm);
    // C is an m x m matrix, declared with length 0 when there are no rows to apply it to.
    const float* C = call.at<const float>(As::read, cmat, n >= 1 ? mm : 0);
    float* var = call.at<float>(As::write, res, n);
    const PlacedScope scope(call.placement());
    deruzo::x_neighbors::host_ops::op_svgp_var(K, C, var, n, m, s, form_of(scope));
  });
}

}  // namespace deruzo_proximity
