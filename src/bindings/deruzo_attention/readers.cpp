/*
 * Turns Python sequences of addresses and integers into int64 vectors, and moves float32 values
 * between caller memory and host vectors. The sequence readers settle the length first and only
 * then convert items one by one, so they need the interpreter lock. The tensor helpers take plain
 * addresses instead, which lets the session's forward call write its output after releasing that
 * lock.
 */
#include "bindings/deruzo_attention/readers.hpp"

#include <string>

#include "bindings/args.hpp"
#include "bindings/hostptr.hpp"
#include "common/refusal.hpp"
#include "core/host_lanes.hpp"

namespace deruzo_attention {

namespace {

std::string d(std::int64_t v) { return std::to_string(v); }

std::int64_t length_of(PyObject* seq) { return static_cast<std::int64_t>(deruzo::bindings::seq_length(seq)); }

using deruzo::bindings::IntRule;
using deruzo::bindings::Nulls;

// Slot i's address, read by int(); 0 refused with "<name>: null buffer address at slot <i>"
// unless `nulls` allows it.
std::int64_t slot_address(PyObject* addrs, std::int64_t i, const char* name, Nulls nulls = Nulls::refused) {
  return kArgs.address_item(addrs, static_cast<Py_ssize_t>(i), IntRule::truncating, nulls,
                            [&] { return std::string(name) + ": null buffer address at slot " + d(i); });
}

}  // namespace

std::vector<std::int64_t> _addrs(PyObject* addrs, std::int64_t n, const char* name) {
  if (length_of(addrs) != n) {
    throw deruzo::Refusal(std::string(name) + ": addrs must contain " + d(n) + " addresses, got " +
                          d(length_of(addrs)));
  }
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n));
  for (std::int64_t i = 0; i < n; ++i) out.push_back(slot_address(addrs, i, name));
  return out;
}

std::vector<std::int64_t> _addrs_tail(PyObject* addrs, std::int64_t n, std::int64_t nullable_slot, const char* name) {
  const std::int64_t k = length_of(addrs);
  // Just two lengths pass: with n = 11 these are 11 and 22, while 12 to 21 are refused rather than
  // read as a partial tail.
  if (k != n && k != n + kAddrTail) {
    throw deruzo::Refusal(std::string(name) + ": addrs must contain " + d(n) + " addresses, or " + d(n) + " + " +
                          d(kAddrTail) + " with the block options tail, got " + d(length_of(addrs)));
  }
  std::vector<std::int64_t> out;
  out.reserve(static_cast<std::size_t>(n + kAddrTail));
  for (std::int64_t i = 0; i < k; ++i) {
    // With n = 11 and nullable_slot = 10, slots 0 to 9 refuse 0, while slot 10 and tail slots 11
    // to 21 accept it. A nullable_slot of -1 matches no slot and makes every base address
    // mandatory.
    out.push_back(slot_address(addrs, i, name, i < n && i != nullable_slot ? Nulls::refused : Nulls::allowed));
  }
  // Fills in the tail of the short form, so a caller can index tail slots without asking which
  // form came in. The long form already has this size and is unchanged.
  out.resize(static_cast<std::size_t>(n + kAddrTail), 0);
  return out;
}

std::vector<std::int64_t> _params_tail(PyObject* params, std::int64_t n, const char* name) {
  const std::int64_t k = length_of(params);
  if (k != n && k != n + kParamTail) {
    throw deruzo::Refusal(std::string(name) + ": params must contain " + d(n) + " values, or " + d(n) + " + " +
                          d(kParamTail) + " with the block options tail, got " + d(length_of(params)));
  }
  std::vector<std::int64_t> out;
  // Sized by k: the result keeps the length that came in, so its size still tells whether the tail
  // was given.
  out.reserve(static_cast<std::size_t>(k));
  for (std::int64_t i = 0; i < k; ++i) out.push_back(deruzo::bindings::int_truncating_item(params, i));
  return out;
}

std::vector<float> _opt_read(std::int64_t address, std::int64_t count, bool on, const char* tensor,
                             const char* context, deruzo::bindings::Buffers& call) {
  if (on) {
    if (address == 0) {
      throw deruzo::Refusal(std::string(context) + ": " + tensor + " is required by its option and its address is null");
    }
    return listed_copy_f32(call, address, count);
  }
  if (address != 0) {
    throw deruzo::Refusal(std::string(context) + ": " + tensor +
                          " was passed but its option is off; pass the option or drop the tensor");
  }
  // Reached only with the option off and the address 0.
  return {};
}

void _write(float* p, std::span<const float> values) {
  deruzo::bindings::hostptr::require_pointer(p, "float32");
  deruzo::core::host_lanes::host_f32_copy(p, values.data(), static_cast<std::int64_t>(values.size()));
}

}  // namespace deruzo_attention
