#pragma once
// In-place finiteness scan of caller float32 data.
#include <cstdint>
#include <string>

namespace deruzo::svm::host {

// Refuses, with the message of svm::impl::non_finite_message naming `name`, at the lowest
// flat index of data[0, count) whose exponent field is all ones. count <= 0 passes.
// Chunks of 2^18 values are scanned as parallel tasks (one task per chunk); the index
// reported is the serial scan's for any worker count. The refusal comes after every task
// has finished; nothing is written.
void check_finite_ptr(const float* data, std::int64_t count, const std::string& name);

}  // namespace deruzo::svm::host
