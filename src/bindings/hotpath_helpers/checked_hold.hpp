#pragma once
// The binding helpers' name for the held copy of a checked caller array (core::HeldInput).
// A helper that lists a caller buffer takes it declared (Buffers::declare) and resolves it.
#include "bindings/buffers.hpp"
#include "core/placement.hpp"

namespace deruzo::bindings {

using core::HeldInput;

}  // namespace deruzo::bindings
