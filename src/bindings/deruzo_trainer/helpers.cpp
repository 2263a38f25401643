// The argument readers every deruzo_trainer entry shares.
#include <string>

#include "bindings/args.hpp"
#include "bindings/deruzo_trainer/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"

namespace deruzo_trainer {

namespace hp = deruzo::bindings::hostptr;
using deruzo::Refusal;

std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

// The number of addresses is tested before any is converted, so callers can index the result up to
// n - 1 without a test of their own. A null address is refused with its slot number; the lambda
// builds that message when it is called, not for each good slot.
std::vector<std::int64_t> _addrs(PyObject* addrs, Py_ssize_t n, const char* name) {
  deruzo::bindings::require_count(
      addrs, {n, std::string(name) + ": addresses must contain " + std::to_string(n) + " entries, got "});
  std::vector<std::int64_t> out(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    out[static_cast<std::size_t>(i)] = kArgs.address_item(
        addrs, i, deruzo::bindings::IntRule::truncating, deruzo::bindings::Nulls::refused,
        [&] { return std::string(name) + ": null buffer address at slot " + std::to_string(i); });
  }
  return out;
}

// Tests the number of parameters and leaves their values unread. Callers convert the items
// themselves afterwards, each with the type it needs.
void _params(PyObject* params, Py_ssize_t n, const char* name) {
  deruzo::bindings::require_count(params, n, name);
}

// The length comes from `values` alone, so `dst` must have room for that many floats.
void _write_f32(std::span<const float> values, float* dst) {
  deruzo::core::parallel_copy(values.data(), static_cast<std::int64_t>(values.size()), dst);
}

void _host_tensor_count(std::int64_t n_tensors, const char* name) {
  if (n_tensors < 1)
    throw Refusal("deruzo training: n_tensors must be at least 1, got " + std::to_string(n_tensors));
  hp::checked_count(n_tensors, 1, name);
}

// n_tensors tensors are bounded by n_tensors + 1 offsets: {0, 4, 10} describes two tensors of 4
// and 6 elements. The returned vector keeps the extra entry, so its last value is the total
// element count.
std::vector<std::int64_t> _host_offsets(const std::int32_t* src, std::int64_t n_tensors) {
  const std::vector<std::int32_t> raw = hp::copy_i32(src, n_tensors + 1);
  // Widened to 64 bits before the subtraction below, so the difference of two extreme int32
  // offsets cannot overflow.
  std::vector<std::int64_t> off(raw.begin(), raw.end());
  if (off[0] != 0)
    throw Refusal("deruzo training: offsets[0] is " + std::to_string(off[0]) +
                  ", must be 0 (offsets index the flat buffer from its first element; optimizer contract 3.3)");
  // A start at 0 and strictly rising entries together also rule out negative offsets. {0, 4, 4} is
  // refused at tensor 1, which spans 0 elements.
  for (std::int64_t i = 0; i < n_tensors; ++i) {
    const std::int64_t e = off[static_cast<std::size_t>(i + 1)] - off[static_cast<std::size_t>(i)];
    if (e <= 0)
      throw Refusal("deruzo training: tensor " + std::to_string(i) + " spans " + std::to_string(e) +
                    " elements (offsets " + std::to_string(off[static_cast<std::size_t>(i)]) + " .. " +
                    std::to_string(off[static_cast<std::size_t>(i + 1)]) +
                    "); offsets must be strictly ascending and an empty tensor is REFUSED, not skipped");
  }
  return off;
}

}  // namespace deruzo_trainer
