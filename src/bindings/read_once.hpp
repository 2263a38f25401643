#pragma once
// An index, label, length or code array that a call checks and then reads again while it
// writes: when an output of the call meets one of its buffers, the call runs from a copy
// taken before anything is written, so that the value checked is the value used. Buffers
// apart: the caller's array itself, no copy and no allocation.
#include <cstdint>
#include <vector>

namespace deruzo::bindings {

template <class T>
class ReadOnce {
 public:
  // `p` itself unless `shared`; else a copy of its n values (p null or n <= 0: p).
  const T* from(const T* p, std::int64_t n, bool shared) {
    if (!shared || p == nullptr || n <= 0) return p;
    kept_.assign(p, p + n);
    return kept_.data();
  }

 private:
  std::vector<T> kept_;
};

}  // namespace deruzo::bindings
