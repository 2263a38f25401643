/*
 * Hands an array of float32 bit patterns to the limb kernel and returns the count it was given.
 * The three integers are converted and tested first, then both buffers are listed, and the kernel
 * runs last.
 */
#include "bindings/scale_gamma_binding.hpp"

#include "bindings/args.hpp"
#include "bindings/buffers.hpp"
#include "bindings/hostptr.hpp"
#include "svm/host/scale_gamma_host.hpp"

namespace deruzo::bindings {

namespace {
// The addresses go by int(); this reader only words the listing's texts.
constexpr Readers kListing{"scale_gamma_limbs"};
}  // namespace

PyObject* scale_gamma_limbs_host_binding(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 3);
    const std::int64_t n = int_truncating(args[1]);
    const std::int64_t in = int_truncating(args[0]);
    const std::int64_t out = int_truncating(args[2]);
    if (out == 0 || n < 0 || (n > 0 && in == 0)) throw Refusal("scale_gamma_limbs: null buffer or negative count");
    hostptr::checked_count(n, 1, "scale_gamma_limbs");
    Buffers call(kListing, "scale_gamma_limbs");
    // The kernel's own constant says whether it reads its input before writing, so the overlap
    // handling here stays in step with the kernel.
    call.reads_first(svm::host::scale_gamma_limbs_host_reads_first);
    const auto* bits = call.at<const std::uint32_t>(As::read, in, n);
    auto* words = call.at<std::int64_t>(As::write, out, svm::host::kLimbWords);
    {
      // The block ends before the result is built, because creating a Python int needs the
      // interpreter lock back.
      Unlocked nogil;
      const core::PlacedScope scope(call.placement());
      svm::host::scale_gamma_limbs_host(bits, n, words);
    }
    return PyLong_FromLongLong(n);
  });
}

}  // namespace deruzo::bindings
