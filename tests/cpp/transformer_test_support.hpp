#pragma once
// Helpers shared by the transformer block tests.
#include <cstddef>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/refusal.hpp"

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

// n normal values of the given spread.
inline std::vector<float> randn(std::mt19937& g, std::size_t n, float scale = 1.0f) {
  std::normal_distribution<float> nd(0.0f, scale);
  std::vector<float> v(n);
  for (auto& x : v) x = nd(g);
  return v;
}

}  // namespace transformer_test
