#pragma once
// The element rule of a GEMM engine policy written out plainly, shared by the engine's tests.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include "gemm/host/gemm_engine.hpp"
#include "test_support.hpp"

namespace test_support {

// Element of a product by its policy: chains of pol.chain positions from +0.0 (the first from
// flush(old) when accumulating), positions past kread skipped with the chain passed through
// +0.0, then the fold; a subtracting fold takes the chains off flush(old) in order. a(p) and
// b(p) read the two operands at depth p; `raw` takes them as read instead of flushed.
template <class ReadA, class ReadB>
float policy_element(const deruzo::gemm::host::ChainPolicy& pol, ReadA a, ReadB b, float old, std::int64_t k,
                     std::int64_t kread, bool raw) {
  namespace gh = deruzo::gemm::host;
  using i64 = std::int64_t;
  const bool subtract = pol.fold == gh::ChainFold::Subtract;
  if (k <= 0) return pol.accumulate || subtract ? fl(old) : 0.0f;
  const i64 L = pol.chain <= 0 || pol.chain > k ? k : pol.chain;
  const i64 kr = kread < 0 ? k : std::min(kread, k);
  std::vector<float> z;
  for (i64 lo = 0; lo < k; lo += L) {
    float s = (lo == 0 && pol.accumulate && !subtract) ? fl(old) : 0.0f;
    const i64 hi = std::min(lo + L, k);
    for (i64 p = lo; p < std::min(hi, kr); ++p) {
      const float x = raw ? a(p) : fl(a(p)), y = raw ? b(p) : fl(b(p));
      s = pol.step == gh::ChainStep::Unfused ? fl(fl(x * y) + s) : fl(std::fma(x, y, s));
    }
    if (hi > kr) s = fl(s + 0.0f);
    z.push_back(s);
  }
  if (subtract) {
    float c = fl(old);
    for (float s : z) c = fl(c - fl(s));
    return c;
  }
  if (z.size() == 1) return z[0];
  if (pol.fold == gh::ChainFold::Tree) return balanced_tree(z, 0, z.size());
  float c = 0.0f;
  for (float s : z) c = fl(fl(c) + fl(s));
  return c;
}

}  // namespace test_support
