// deruzo_factorize: the per-row sparse-coding, ALS and barycenter solvers.
#include <vector>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/learn.hpp"
#include "core/parallel.hpp"
#include "core/placement.hpp"
#include "x_decomp/host.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::As;
using bindings::Buffers;
using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;
using core::host_sat_mul;

constexpr std::int64_t kInt32Bound = std::int64_t{1} << 31;

std::vector<float> zeroed(std::int64_t cells) {
  return std::vector<float>(static_cast<std::size_t>(cells > 0 ? cells : 1), 0.0f);
}

}  // namespace

std::int64_t _cells(std::initializer_list<std::int64_t> factors, const char* message) {
  std::int64_t total = 1;
  for (const std::int64_t f : factors)
    if (__builtin_mul_overflow(total, f, &total)) throw Refusal(message);
  return total;
}

// x_decomp_cd_rows(Z, G, C, order, out, (n, k)) -> n.
PyObject* cd_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = _n(args[5], 0), k = _n(args[5], 1);
    Buffers call(kArgs, "x_decomp");
    float* Z = call.update<float>(args[0], kF32, host_sat_mul(n, k));
    const float* G = call.read<const float>(args[1], kF32, host_sat_mul(k, k));
    const float* C = call.read<const float>(args[2], kF32, host_sat_mul(n, k));
    const std::int32_t* order = call.read<const std::int32_t>(args[3], kI32, k);
    float* out = call.write<float>(args[4], kF32, n);
    const bool shared = !call.apart();
    // The sweep indexes rows of G and cells of Z with these entries: it runs on the values
    // checked, whatever an output overwrites.
    const core::HeldInput<std::int32_t> held(order, n > 0 ? k : 0, shared);
    if (n > 0)
      for (std::int64_t t = 0; t < k; ++t)
        if (held.get()[t] < 0 || held.get()[t] >= k) throw Refusal("x_decomp: cd_rows order entry out of range");
    {
      Unlocked nogil;
      const core::PlacedScope scope(shared);
      host::HostExec::cd_rows(Z, G, C, held.get(), out, n, k);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lasso_rows(G, C, W, out, (n, k, max_iter, positive), (alpha, tol)) -> n.
PyObject* lasso_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 6);
    const std::int64_t n = _n(args[4], 0), k = _n(args[4], 1), max_iter = _n(args[4], 2);
    const bool positive = ssize_truncating_item(args[4], 3) != 0;
    const float alpha = bindings::f32_item(args[5], 0), tol = bindings::f32_item(args[5], 1);
    Buffers call(kArgs, "x_decomp");
    const float* G = call.read<const float>(args[0], kF32, host_sat_mul(k, k));
    const float* C = call.read<const float>(args[1], kF32, host_sat_mul(n, k));
    float* W = call.update<float>(args[2], kF32, host_sat_mul(n, k));
    float* out = call.write<float>(args[3], kF32, n);
    std::vector<float> H = zeroed(n * k);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::lasso_rows(G, C, W, H.data(), out, n, k, alpha, max_iter, tol, positive);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_omp_rows(G, Xy, codes, out, (n, k, n_nonzero)) -> n.
PyObject* omp_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = _n(args[4], 0), k = _n(args[4], 1), n_nonzero = _n(args[4], 2);
    Buffers call(kArgs, "x_decomp");
    const float* G = call.read<const float>(args[0], kF32, host_sat_mul(k, k));
    const float* Xy = call.read<const float>(args[1], kF32, host_sat_mul(n, k));
    float* codes = call.write<float>(args[2], kF32, host_sat_mul(n, k));
    float* out = call.write<float>(args[3], kF32, n);
    std::vector<float> scratch = zeroed(_cells({n, k, k + 3}, "x_decomp: omp_rows work area out of range"));
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::omp_rows(G, Xy, codes, scratch.data(), out, n, k, n_nonzero);
    }
    return PyLong_FromSsize_t(n);
  });
}

// x_decomp_lars_rows(G, Xy, codes, out, (n, k, c, max_active)) -> n.
PyObject* lars_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    const std::int64_t n = _n(args[4], 0), k = _n(args[4], 1), c = _n(args[4], 2), max_active = _n(args[4], 3);
    const char* bound = "x_decomp: lars_rows exceeds the Int32 index bound";
    if (_cells({n, k, k + 7}, bound) >= kInt32Bound) throw Refusal(bound);
    Buffers call(kArgs, "x_decomp");
    const float* G = call.read<const float>(args[0], kF32, host_sat_mul(k, k));
    const float* Xy = call.read<const float>(args[1], kF32, host_sat_mul(n, k));
    float* codes = call.write<float>(args[2], kF32, host_sat_mul(n, k));
    float* out = call.write<float>(args[3], kF32, n);
    {
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      host::HostExec::lars_rows(G, Xy, codes, out, n, k, c, max_active);
    }
    return PyLong_FromSsize_t(n);
  });
}

namespace {

// The shared shape of the three 7-argument row entries: shapes, the float scalar, then the
// five float32 addresses, all read before any work.
struct Rows7 {
  std::int64_t dims[4] = {0, 0, 0, 0};
  float scalar = 0.0f;
  std::int64_t addr[5] = {0, 0, 0, 0, 0};

  Rows7(PyObject* const* args, Py_ssize_t nargs, int ndims) {
    check_arity(nargs, 7);
    for (int i = 0; i < ndims; ++i) dims[i] = _n(args[5], i);
    scalar = static_cast<float>(bindings::float_arg(args[6]));
    for (int i = 0; i < 5; ++i) addr[i] = _f(args[i]);
  }
  // The ALS entries' buffers, listed once their counts are known: R (rows × cols), Y
  // (cols × k), G (k × k) read; X (rows × k) and the per-row flags or step counts written.
  struct Als {
    const float *R, *Y, *G;
    float *X, *out;
  };
  Als list_als(Buffers& call, std::int64_t rows, std::int64_t cols, std::int64_t k) const {
    const float* R = call.at<const float>(As::read, addr[0], host_sat_mul(rows, cols));
    const float* Y = call.at<const float>(As::read, addr[1], host_sat_mul(cols, k));
    const float* G = call.at<const float>(As::read, addr[2], host_sat_mul(k, k));
    float* X = call.at<float>(As::write, addr[3], host_sat_mul(rows, k));
    float* out = call.at<float>(As::write, addr[4], rows);
    return {R, Y, G, X, out};
  }
};

}  // namespace

// x_decomp_als_rows(R, Y, G, X, flags, (rows, cols, k), lambda) -> rows.
PyObject* als_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Rows7 in(args, nargs, 3);
    const auto [rows, cols, k, unused] = in.dims;
    _cells({rows, k * k + k}, "x_decomp: als_rows work area out of range");
    Buffers call(kArgs, "x_decomp");
    const Rows7::Als b = in.list_als(call, rows, cols, k);
    const core::PlacedScope scope_placed(call.placement());
    {
      Unlocked nogil;
      host::HostExec::als_rows(b.R, b.Y, b.G, b.X, b.out, rows, cols, k, in.scalar);
    }
    return PyLong_FromSsize_t(rows);
  });
}

// x_decomp_als_cg_rows(R, Y, G, X, steps, (rows, cols, k, max_steps), lambda) -> rows.
PyObject* als_cg_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Rows7 in(args, nargs, 4);
    const auto [rows, cols, k, max_steps] = in.dims;
    _cells({3, rows, k}, "x_decomp: als_cg_rows work area out of range");
    Buffers call(kArgs, "x_decomp");
    const Rows7::Als b = in.list_als(call, rows, cols, k);
    const core::PlacedScope scope_placed(call.placement());
    {
      Unlocked nogil;
      host::HostExec::als_cg_rows(b.R, b.Y, b.G, b.X, b.out, rows, cols, k, in.scalar, max_steps);
    }
    return PyLong_FromSsize_t(rows);
  });
}

// x_decomp_barycenter_rows(X, Y, N, W, flags, (rows, ref_rows, d, k), reg) -> rows.
PyObject* barycenter_rows_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    const Rows7 in(args, nargs, 4);
    const auto [rows, ref_rows, d, k] = in.dims;
    _cells({rows, k, d + k}, "x_decomp: barycenter_rows work area out of range");
    Buffers call(kArgs, "x_decomp");
    const float* X = call.at<const float>(As::read, in.addr[0], host_sat_mul(rows, d));
    const float* Y = call.at<const float>(As::read, in.addr[1], host_sat_mul(ref_rows, d));
    const float* nbr = call.at<const float>(As::read, in.addr[2], host_sat_mul(rows, k));
    float* W = call.at<float>(As::write, in.addr[3], host_sat_mul(rows, k));
    float* flags = call.at<float>(As::write, in.addr[4], rows);
    const bool shared = !call.apart();
    // Each index is truncated and names a row of Y: in range exactly when -1 < v < ref_rows.
    // The rows run on the indices checked, whatever an output overwrites.
    const core::HeldInput<float> held(nbr, rows * k, shared);
    const float* N = held.get();
    for (std::int64_t c = 0; c < rows * k; ++c)
      if (!(static_cast<double>(N[c]) > -1.0 && static_cast<double>(N[c]) < static_cast<double>(ref_rows)))
        throw Refusal("x_decomp: barycenter_rows neighbour index out of range");
    {
      Unlocked nogil;
      const core::PlacedScope scope(shared);
      host::HostExec::barycenter_rows(X, Y, N, W, flags, rows, d, k, in.scalar);
    }
    return PyLong_FromSsize_t(rows);
  });
}

}  // namespace deruzo::x_decomp::api
