#pragma once
// Lists of float32 large enough (a kernel matrix or a factor of a gigabyte) that filling
// them page by page on one thread would cost more than the work that fills them: their
// pages are faulted in by parallel tasks first, in huge pages where the system gives them.
#include <cstdint>
#include <vector>

namespace deruzo::core {

// count zeros (count >= 0).
std::vector<float> large_zeros(std::int64_t count);

// A copy of the count floats at src (count >= 0), in pieces over parallel tasks.
std::vector<float> large_copy(const float* src, std::int64_t count);

// dst[0, count) = src[0, count), in pieces of 64 Ki floats over parallel tasks (inline for
// one piece): the copy, and the faults of fresh destination pages, spread over the cores.
void parallel_copy(const float* src, std::int64_t count, float* dst);

}  // namespace deruzo::core
