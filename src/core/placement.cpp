#include "core/placement.hpp"

namespace deruzo::core {

bool Placement::apart() const {
  // Only a pair with a written buffer can meet: each written one against every other, so a
  // call of many reads and few outputs compares few pairs.
  for (std::size_t i = 0; i < count_; ++i) {
    const PlacedBuffer& a = (*this)[i];
    if (a.use == Use::read) continue;
    for (std::size_t j = 0; j < count_; ++j)
      if (j != i && buffers_meet(a, (*this)[j])) return false;
  }
  return true;
}

bool lists_meet(const Placement& a, const Placement& b) {
  for (std::size_t j = 0; j < b.size(); ++j) {
    const PlacedBuffer& y = b[j];
    for (std::size_t i = 0; i < a.size(); ++i)
      if (buffers_meet(a[i], y)) return true;
    // A written buffer of `b` against the others of `b`, before it and after it.
    if (y.use != Use::read)
      for (std::size_t k = 0; k < b.size(); ++k)
        if (k != j && buffers_meet(b[k], y)) return true;
  }
  return false;
}

}  // namespace deruzo::core
