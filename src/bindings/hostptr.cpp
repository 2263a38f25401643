#include "bindings/hostptr.hpp"

#include <cstring>
#include <string>

#include "core/refusal.hpp"

namespace deruzo::bindings::hostptr {
namespace {

template <class T>
std::vector<T> read_typed(std::int64_t address, std::int64_t count, const char* type_name) {
  require_address(address, type_name);
  if (count < 0) throw Refusal(std::string("deruzo: negative ") + type_name + " copy length");
  std::vector<T> out(static_cast<std::size_t>(count));
  if (count > 0) {
    std::memcpy(out.data(), caller_ptr<const T>(address), static_cast<std::size_t>(count) * sizeof(T));
  }
  return out;
}

}  // namespace

void require_address(std::int64_t address, const char* type_name) {
  if (address == 0) throw Refusal(std::string("deruzo: null ") + type_name + " buffer address");
}

std::vector<float> read_f32(std::int64_t address, std::int64_t count) {
  return read_typed<float>(address, count, "float32");
}

std::vector<std::int32_t> read_i32(std::int64_t address, std::int64_t count) {
  return read_typed<std::int32_t>(address, count, "int32");
}

std::vector<std::uint32_t> list_u32(std::int64_t address, std::int64_t count) {
  std::vector<std::uint32_t> out(static_cast<std::size_t>(count > 0 ? count : 0));
  if (!out.empty()) std::memcpy(out.data(), caller_ptr<const std::uint32_t>(address), out.size() * sizeof(std::uint32_t));
  return out;
}

std::vector<std::uint8_t> read_u8_list(std::int64_t address, std::int64_t count) {
  if (count <= 0) return {};
  return read_typed<std::uint8_t>(address, count, "uint8");
}

std::vector<std::int64_t> read_i64_list(std::int64_t address, std::int64_t count) {
  if (count <= 0) return {};
  return read_typed<std::int64_t>(address, count, "int64");
}

std::int64_t checked_count(std::int64_t a, std::int64_t b, const char* prefix, std::int64_t elem_bytes) {
  std::int64_t r = 0;
  std::int64_t bytes = 0;
  if (a < 0 || b < 0 || __builtin_mul_overflow(a, b, &r) ||
      __builtin_mul_overflow(r, elem_bytes < 1 ? 1 : elem_bytes, &bytes)) {
    throw Refusal(std::string(prefix) + ": size product overflows int64");
  }
  return r;
}

std::int64_t checked_count(std::int64_t a, std::int64_t b, std::int64_t c, const char* prefix,
                           std::int64_t elem_bytes) {
  if (c < 0) throw Refusal(std::string(prefix) + ": size product overflows int64");
  return checked_count(checked_count(a, b, prefix, 1), c, prefix, elem_bytes);
}

std::int64_t checked_sum(std::int64_t a, std::int64_t b, const char* prefix) {
  std::int64_t s;
  if (__builtin_add_overflow(a, b, &s)) throw Refusal(std::string(prefix) + ": size product overflows int64");
  return s;
}

}  // namespace deruzo::bindings::hostptr
