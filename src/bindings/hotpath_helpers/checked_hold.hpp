#pragma once
// The binding helpers' names for the held copy of a checked caller array (core::HeldInput)
// and for listing a buffer whose address a helper received as a pointer.
#include <cstdint>

#include "bindings/buffers.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings {

using core::HeldInput;

// A buffer whose address a helper received as a pointer (its binding read the address
// earlier, in the entry's refusal order), listed in the call's placement once its count is
// known.
template <class T>
T* listed(Buffers& call, As as, T* p, std::int64_t n, std::int64_t cols = 0) {
  return call.list<T>(as, p, n, cols);
}

}  // namespace deruzo::bindings
