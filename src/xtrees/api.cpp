/*
 * Stateless argument checks that return quietly or throw a Refusal carrying the caller's name;
 * _strided hands its length to _count once the stride and offset fit.
 */
#include "xtrees/api.hpp"

#include "common/refusal.hpp"
#include "core/checked_size.hpp"

namespace deruzo::xtrees::api {

std::int64_t _count(std::int64_t n, const std::string& name) {
  if (n < 0) throw Refusal(name + ": negative count");
  // Every count sizes a caller buffer, and none can hold more than int64 bytes.
  return core::checked_count(n, 1, name.c_str());
}

void _strided(std::int64_t length, std::int64_t stride, std::int64_t offset, std::int64_t count,
              const std::string& name) {
  // Dividing the room left after offset gives the largest count - 1. With length 10, stride 3 and
  // offset 1, (10 - 1 - 1) / 3 = 2, so count 3 passes (last element 7) and count 4 is refused.
  const bool bad = offset < 0 || stride < 1 ||
                   (count > 0 && (offset >= length || count - 1 > (length - 1 - offset) / stride));
  if (bad) throw Refusal(name + ": stride or offset out of range");
  // The length sizes the strided buffer.
  if (length > 0) _count(length, name);
}

void _kshap_check(const std::vector<std::int64_t>& ints, const std::string& name) {
  for (int i = 0; i < 9; ++i) {
    if (ints[i] < 0) throw Refusal(name + ": negative count");
  }
  if (!(ints[1] > 0 && ints[2] > 0 && ints[4] >= ints[3])) {
    throw Refusal(name + ": needs background rows, features and samples >= fixed samples");
  }
  if (ints[4] > ints[3] && ints[6] < 1) throw Refusal(name + ": sampled coalitions need a size distribution");
}

}  // namespace deruzo::xtrees::api
