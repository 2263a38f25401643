#pragma once
// Copies of caller buffers into owned arrays, for the inputs an entry copies (where its
// placement or its order of reads asks for a copy); other buffers are read and written in
// place, through the pointers their listing returned. Large copies take huge pages and
// parallel tasks (core::large_copy_of).
#include <cstdint>
#include <span>
#include <vector>

#include "core/checked_size.hpp"

namespace deruzo::bindings::hostptr {

// Copies `count` float32 values from `p`. Refuses, in this order: a null pointer ("deruzo:
// null float32 buffer address", also for count 0), count < 0 ("deruzo: negative float32 copy
// length"). Bit patterns arrive unchanged (NaN payloads, -0, subnormals). An entry that lists
// its buffers copies from the pointer the listing returned.
std::vector<float> copy_f32(const float* p, std::int64_t count);
// The same for int32 ("deruzo: null int32 buffer address", "deruzo: negative int32 copy length").
std::vector<std::int32_t> copy_i32(const std::int32_t* p, std::int64_t count);
// The caller's float32 buffer itself, with copy_f32's refusals in its order: for an input
// the entry reads whole before it writes anything, where a copy would give the same result.
std::span<const float> view_f32(const float* p, std::int64_t count);

// Copies of optional inputs, from the pointer a listing returned: a count of 0 or less reads
// nothing (the pointer may then be null) and gives an empty array; a null pointer with a
// positive count is refused with "deruzo: null <type> buffer address".
std::vector<std::uint8_t> copy_u8_list(const std::uint8_t* p, std::int64_t count);
std::vector<std::int64_t> copy_i64_list(const std::int64_t* p, std::int64_t count);

// Refuses with "deruzo: null <type> buffer address" when the address is 0.
void require_address(std::int64_t address, const char* type_name);
// The same for a pointer a listing returned.
void require_pointer(const void* p, const char* type_name);

// Pointer to caller memory at `address`.
template <class T>
T* caller_ptr(std::int64_t address) {
  return reinterpret_cast<T*>(static_cast<std::uintptr_t>(address));
}

// Writes the array to caller memory at `p` (a plain byte copy).
template <class T>
void store(T* p, const std::vector<T>& values) {
  if (!values.empty()) __builtin_memcpy(p, values.data(), values.size() * sizeof(T));
}

// The overflow-checked counts of core/checked_size.hpp, under the names the entries use.
using core::checked_count;
using core::checked_sum;

}  // namespace deruzo::bindings::hostptr
