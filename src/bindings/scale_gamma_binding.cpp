#include "bindings/scale_gamma_binding.hpp"

#include "bindings/args.hpp"
#include "bindings/hostptr.hpp"
#include "svm/host/scale_gamma_host.hpp"

namespace deruzo::bindings {

PyObject* scale_gamma_limbs_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_truncating(args[1]);
    const std::int64_t in = int_truncating(args[0]);
    const std::int64_t out = int_truncating(args[2]);
    if (out == 0 || n < 0 || (n > 0 && in == 0)) throw Refusal("scale_gamma_limbs: null buffer or negative count");
    hostptr::checked_count(n, 1, "scale_gamma_limbs");
    {
      Unlocked nogil;
      svm::host::scale_gamma_limbs_host(hostptr::caller_ptr<const std::uint32_t>(in), n,
                                        hostptr::caller_ptr<std::int64_t>(out));
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo::bindings
