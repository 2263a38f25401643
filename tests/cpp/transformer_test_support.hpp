#pragma once
// Helpers shared by the transformer block tests.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "common/refusal.hpp"
#include "test_support.hpp"

namespace transformer_test {

// The refusal text of f(), or "" when it returns.
inline std::string refusal_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "";
}

// Sets DERUZO_CPU_THREADS for one scope (null: unset).
using test_support::Threads;

// n normal values of the given spread.
inline std::vector<float> randn(std::mt19937& g, std::size_t n, float scale = 1.0f) {
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = nd(g);
  return v;
}

// The slot-list address of a caller buffer (0 for an empty one: no buffer).
inline std::int64_t address_of(std::vector<float>& v) {
  return v.empty() ? 0 : static_cast<std::int64_t>(reinterpret_cast<std::uintptr_t>(v.data()));
}

}  // namespace transformer_test
