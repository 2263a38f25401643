// The dense label iteration's product W·F runs on the GEMM engine: one pass must equal,
// bit for bit, the element rule (per cell the flushed fused chain over j in order from +0)
// followed by the clamp, for propagation and spreading, with subnormal, NaN and infinite
// entries and shapes that split over the engine's tiles and tasks.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "common/flush.hpp"
#include "x_neighbors/items.hpp"
#include "x_neighbors/lp_knn.hpp"

namespace {

using namespace deruzo::x_neighbors;
using deruzo::flush;

std::vector<float> element_rule(const std::vector<float>& W, const std::vector<float>& F, std::int64_t n,
                                std::int64_t C) {
  std::vector<float> P(static_cast<std::size_t>(n * C), 0.0f);
  for (std::int64_t i = 0; i < n; ++i)
    for (std::int64_t c = 0; c < C; ++c) {
      float z = 0.0f;
      for (std::int64_t j = 0; j < n; ++j) z = flush(std::fma(flush(W[i * n + j]), flush(F[j * C + c]), z));
      P[i * C + c] = z;
    }
  return P;
}

std::uint32_t bits(float v) {
  std::uint32_t u;
  std::memcpy(&u, &v, 4);
  return u;
}

struct Case {
  std::int64_t n, C;
  bool spreading;
  bool specials;
};

TEST(XNeighborsLabelProduct, OnePassIsTheElementRuleThenTheClamp) {
  const Case cases[] = {{1, 1, false, false}, {5, 3, true, true},     {37, 2, false, true},
                        {130, 7, true, false}, {257, 17, false, true}, {300, 9, true, true}};
  for (const char* workers : {"1", "3", ""}) {
    if (*workers) setenv("DERUZO_CPU_THREADS", workers, 1); else unsetenv("DERUZO_CPU_THREADS");
    for (const Case& k : cases) {
      std::mt19937 gen(static_cast<std::uint32_t>(k.n * 31 + k.C));
      std::uniform_real_distribution<float> u(-1.0f, 1.0f);
      std::vector<float> W(static_cast<std::size_t>(k.n * k.n)), F0(static_cast<std::size_t>(k.n * k.C)), Y(F0.size());
      std::vector<std::int32_t> mask(static_cast<std::size_t>(k.n));
      for (auto& v : W) v = u(gen);
      for (auto& v : F0) v = u(gen);
      for (auto& v : Y) v = u(gen);
      for (std::size_t i = 0; i < mask.size(); ++i) mask[i] = static_cast<std::int32_t>(i % 3 == 0);
      if (k.specials) {
        W[1 % W.size()] = 1e-40f;  // subnormal operands are flushed before the product
        F0[0] = 3e-39f;
        W[W.size() / 2] = std::numeric_limits<float>::quiet_NaN();
        F0[F0.size() - 1] = std::numeric_limits<float>::infinity();
      }
      const std::vector<float> P = element_rule(W, F0, k.n, k.C);
      std::vector<float> want(F0.size());
      if (k.spreading) {
        for (std::int64_t t = 0; t < k.n * k.C; ++t) items::ls_clamp_item(t, P.data(), Y.data(), want.data(), 0.75f);
      } else {
        for (std::int64_t i = 0; i < k.n; ++i)
          items::lp_clamp_item(i, P.data(), Y.data(), mask.data(), want.data(), k.n, k.C);
      }
      std::vector<float> got = F0;
      std::int32_t stats[2] = {-1, -1};
      lp_knn::op_lp_iterate(W.data(), got.data(), Y.data(), mask.data(), stats, k.n, k.C, 1, k.spreading ? 1 : 0, 0,
                            0, 0.75f);
      EXPECT_EQ(stats[0], 1);
      EXPECT_EQ(stats[1], 0);
      for (std::size_t t = 0; t < got.size(); ++t)
        ASSERT_EQ(bits(got[t]), bits(want[t])) << "n " << k.n << " C " << k.C << " cell " << t << " workers '"
                                               << workers << "'";
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}

}  // namespace
