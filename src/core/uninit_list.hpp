#pragma once
// A std::vector whose new elements are left uninitialised, for large lists that parallel
// tasks write whole: zero-filling them first on one thread costs a pass over memory and
// first-touches every page from that thread.
#include <memory>
#include <utility>
#include <vector>

namespace deruzo::core {

template <class T>
struct UninitAlloc : std::allocator<T> {
  using value_type = T;
  template <class U>
  struct rebind {
    using other = UninitAlloc<U>;
  };
  UninitAlloc() = default;
  template <class U>
  UninitAlloc(const UninitAlloc<U>&) noexcept {}
  template <class U, class... A>
  void construct(U* p, A&&... a) {
    if constexpr (sizeof...(A) == 0)
      ::new (static_cast<void*>(p)) U;
    else
      ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
  }
};

using FloatList = std::vector<float, UninitAlloc<float>>;

}  // namespace deruzo::core
