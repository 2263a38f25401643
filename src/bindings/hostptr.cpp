/*
 * Checks caller pointers and hands back owned copies or, from view_f32, a span over the caller's
 * own memory. The copies go through copy_typed, which tests the pointer before the count: null
 * with count -1 reports the null address.
 */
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

}  // namespace

void require_address(std::int64_t address, const char* type_name) {
  if (address == 0) throw Refusal(std::string("deruzo: null ") + type_name + " buffer address");
}

void require_pointer(const void* p, const char* type_name) {
  if (p == nullptr) throw Refusal(std::string("deruzo: null ") + type_name + " buffer address");
}

std::vector<float> copy_f32(const float* p, std::int64_t count) { return copy_typed(p, count, "float32"); }

// The span owns nothing, so the caller's buffer must outlive it.
std::span<const float> view_f32(const float* p, std::int64_t count) {
  require_pointer(p, "float32");
  // Tested before the cast to size_t, which would turn -1 into a huge length.
  if (count < 0) throw Refusal("deruzo: negative float32 copy length");
  return {p, static_cast<std::size_t>(count)};
}

std::vector<std::int32_t> copy_i32(const std::int32_t* p, std::int64_t count) {
  return copy_typed(p, count, "int32");
}

std::vector<std::uint8_t> copy_u8_list(const std::uint8_t* p, std::int64_t count) {
  // Returns ahead of copy_typed, whose null refusal would otherwise hit an absent input.
  if (count <= 0) return {};
  return copy_typed(p, count, "uint8");
}

std::vector<std::int64_t> copy_i64_list(const std::int64_t* p, std::int64_t count) {
  if (count <= 0) return {};
  return copy_typed(p, count, "int64");
}

}  // namespace deruzo::bindings::hostptr
