#include "bindings/hostptr.hpp"

#include <string>

#include "common/refusal.hpp"
#include "core/large_floats.hpp"

namespace deruzo::bindings::hostptr {
namespace {

template <class T>
std::vector<T> copy_typed(const T* p, std::int64_t count, const char* type_name) {
  require_pointer(p, type_name);
  if (count < 0) throw Refusal(std::string("deruzo: negative ") + type_name + " copy length");
  return core::large_copy_of(p, count);
}

template <class T>
std::vector<T> read_typed(std::int64_t address, std::int64_t count, const char* type_name) {
  return copy_typed(caller_ptr<const T>(address), count, type_name);
}

}  // namespace

void require_address(std::int64_t address, const char* type_name) {
  if (address == 0) throw Refusal(std::string("deruzo: null ") + type_name + " buffer address");
}

void require_pointer(const void* p, const char* type_name) {
  if (p == nullptr) throw Refusal(std::string("deruzo: null ") + type_name + " buffer address");
}

std::vector<float> copy_f32(const float* p, std::int64_t count) { return copy_typed(p, count, "float32"); }

std::vector<std::int32_t> copy_i32(const std::int32_t* p, std::int64_t count) {
  return copy_typed(p, count, "int32");
}

std::vector<float> read_f32(std::int64_t address, std::int64_t count) {
  return read_typed<float>(address, count, "float32");
}

std::vector<std::int32_t> read_i32(std::int64_t address, std::int64_t count) {
  return read_typed<std::int32_t>(address, count, "int32");
}

std::vector<std::uint8_t> copy_u8_list(const std::uint8_t* p, std::int64_t count) {
  if (count <= 0) return {};
  return copy_typed(p, count, "uint8");
}

std::vector<std::int64_t> copy_i64_list(const std::int64_t* p, std::int64_t count) {
  if (count <= 0) return {};
  return copy_typed(p, count, "int64");
}

}  // namespace deruzo::bindings::hostptr
