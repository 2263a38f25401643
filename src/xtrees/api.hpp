#pragma once
// Argument checks of the tree-kernel entries that need no Python objects.
#include <cstdint>
#include <string>
#include <vector>

namespace deruzo::xtrees::api {

// n, or "<name>: negative count" when n < 0, or "<name>: size product overflows int64"
// when a buffer of n elements could not be sized in int64 bytes.
std::int64_t _count(std::int64_t n, const std::string& name);
// Refuses "<name>: stride or offset out of range" unless offset >= 0, stride >= 1 and, for
// count > 0, the element offset + stride * (count - 1) lies below length (tested without
// forming the product, so no size overflows); then a positive length as a _count.
void _strided(std::int64_t length, std::int64_t stride, std::int64_t offset, std::int64_t count,
              const std::string& name);
// The integer settings of a Kernel SHAP call (at least nine entries): entries 0..8 not
// negative; background rows and features positive with samples >= fixed samples; drawn
// samples need a size distribution (entry 6 >= 1).
void _kshap_check(const std::vector<std::int64_t>& ints, const std::string& name);

}  // namespace deruzo::xtrees::api
