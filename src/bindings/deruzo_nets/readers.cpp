// The argument readers every deruzo_nets entry shares.
#include <bit>

#include "bindings/args.hpp"
#include "bindings/deruzo_nets/module.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/large_floats.hpp"

namespace deruzo_nets {

using deruzo::Refusal;

std::int64_t _index(PyObject* obj) { return kArgs.int_no_bool(obj); }

std::int64_t _index_item(PyObject* seq, Py_ssize_t i) {
  // A named local, so the pointer from get() is used while the item that supplied it still exists.
  const deruzo::bindings::Item item(seq, i);
  return _index(item.get());
}

namespace {

// Eleven matches the optional tensors in slots 13 to 23 of the transformer's address list: 13 + 11
// = 24.
constexpr Py_ssize_t kAddrTail = 11;
constexpr Py_ssize_t kParamTail = 17;

}  // namespace

std::vector<std::int64_t> _addrs(PyObject* obj, Py_ssize_t n, const char* name) {
  // The refusal's text is composed only when refusing: a decode loop reads its list every step.
  const Py_ssize_t len = deruzo::bindings::seq_length(obj);
  // Checked before the loop, so the subscripts below stay within the list.
  if (len != n)
    throw Refusal(std::string(name) + ": expected " + std::to_string(n) + " addresses, got " + std::to_string(len));
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (Py_ssize_t i = 0; i < n; ++i) {
    // Booleans are refused as well as nulls, so a True cannot slip through as address 1.
    out.push_back(kArgs.address_item(obj, i, deruzo::bindings::IntRule::no_bool, deruzo::bindings::Nulls::refused,
                                     [&] { return std::string(name) + ": address " + std::to_string(i) + " is null"; }));
  }
  return out;
}

// With n = 13 a list of 13 or 24 addresses gives 24 values either way, so callers can index the
// tail slots without asking whether a tail was given.
std::vector<std::int64_t> _addrs_tail(PyObject* obj, Py_ssize_t n, Py_ssize_t nullable_slot, const char* name) {
  const Py_ssize_t len = deruzo::bindings::require_count(
      obj, {n,
            std::string(name) + ": expected " + std::to_string(n) + " addresses, or " + std::to_string(n) + " + " +
                std::to_string(kAddrTail) + " with the block options tail, got ",
            true, n + kAddrTail});
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n + kAddrTail));
  for (Py_ssize_t i = 0; i < len; ++i) {
    // A zero in the tail or in the nullable slot passes here; whether that tensor may be absent
    // depends on the options, which this reader does not see.
    const auto nulls =
        i < n && i != nullable_slot ? deruzo::bindings::Nulls::refused : deruzo::bindings::Nulls::allowed;
    out.push_back(kArgs.address_item(obj, i, deruzo::bindings::IntRule::no_bool, nulls, [&] {
      return std::string(name) + ": address " + std::to_string(i) + " is null";
    }));
  }
  out.resize(static_cast<std::size_t>(n + kAddrTail), 0);
  return out;
}

// Not padded as the addresses are: 10 scalars come back as 10, so the length still shows whether
// the tail was given.
std::vector<std::int64_t> _params_tail(PyObject* obj, Py_ssize_t n, const char* name) {
  const Py_ssize_t len = deruzo::bindings::require_count(
      obj, {n,
            std::string(name) + ": expected " + std::to_string(n) + " scalars, or " + std::to_string(n) + " + " +
                std::to_string(kParamTail) + " with the block options tail, got ",
            true, n + kParamTail});
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(len));
  for (Py_ssize_t i = 0; i < len; ++i) out.push_back(_index_item(obj, i));
  return out;
}

// n is the length of the whole list and must be at least 3, since three items are read whatever n
// is; mamba2_forward_fresh passes 5.
std::vector<std::int64_t> _shape3(PyObject* obj, Py_ssize_t n, const char* name) {
  deruzo::bindings::require_count(obj,
                                  {n, std::string(name) + ": expected " + std::to_string(n) + " parameters, got "});
  // Braces evaluate left to right, so B is converted first. All three are converted before any
  // sign is checked, so a non-integer d_model is reported ahead of a negative B.
  std::vector<std::int64_t> out{_index_item(obj, 0), _index_item(obj, 1), _index_item(obj, 2)};
  for (const std::int64_t v : out)
    if (v <= 0) throw Refusal(std::string(name) + ": B, L and d_model must be positive");
  return out;
}

std::vector<float> _opt_read(const float* src, std::int64_t count, bool enabled, const std::string& tensor,
                             const std::string& caller) {
  if (enabled && src != nullptr) {
    return deruzo::bindings::hostptr::copy_f32(src, count);
  }
  if (enabled) throw Refusal(caller + ": " + tensor + " is required by its option and its address is null");
  if (src != nullptr)
    throw Refusal(caller + ": " + tensor + " was passed but its option is off; pass the option or drop the tensor");
  return {};
}

void _finite(std::span<const float> values, const std::string& label) {
  // The shift drops the sign bit, so one comparison covers both signs. Infinity, 0x7F800000,
  // becomes 0xFF000000 and is refused, as are NaNs, which land above it; the largest finite value,
  // 0x7F7FFFFF, becomes 0xFEFFFFFE and passes.
  for (const float v : values)
    if ((std::bit_cast<std::uint32_t>(v) << 1) >= 0xFF000000u) throw Refusal(label + " is not finite");
}

void _write(float* dst, std::span<const float> values, std::int64_t count) {
  // Comes before the pointer is looked at, so a result of the wrong length leaves the buffer
  // untouched. A size is never negative, so a negative count is refused here as a mismatch.
  if (static_cast<std::int64_t>(values.size()) != count)
    throw Refusal("neural host: internal length mismatch, " + std::to_string(values.size()) +
                  " values for a buffer of " + std::to_string(count));
  // Must stay ahead of the pointer check: an empty result may come with a null destination.
  if (count <= 0) return;
  deruzo::bindings::hostptr::require_pointer(dst, "float32");
  deruzo::core::parallel_copy(values.data(), count, dst);
}

}  // namespace deruzo_nets
