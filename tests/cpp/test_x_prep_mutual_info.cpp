// The sorted mutual-information methods against the per-row scans they stand in for: the
// same bits on every row, on data full of exact ties (values and tie keys), with and
// without tie keys, small classes and neighbour counts up to and past the row count.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "x_prep/host/mutual_info.hpp"
#include "x_prep/mutual_info.hpp"

namespace mi = deruzo::x_prep::mutual_info;
namespace hmi = deruzo::x_prep::host::mutual_info;

namespace {

struct Shape {
  std::int32_t n, d, k;
  bool ties;      // tie-key arrays present
  int levels;     // distinct values per variable: few levels make exact ties
};

const Shape kShapes[] = {{40, 3, 3, true, 4}, {40, 3, 3, false, 4}, {60, 2, 1, true, 3}, {60, 2, 1, false, 60},
                         {33, 2, 7, true, 2}, {5, 2, 8, true, 3},   {5, 2, 8, false, 1}, {120, 2, 32, false, 6},
                         {1, 2, 1, true, 2},     {600, 2, 3, true, 5},  {400, 2, 7, false, 400},
                         {257, 1, 32, true, 40}};

std::vector<float> values(std::mt19937& g, std::size_t count, int levels) {
  std::vector<float> v(count);
  for (float& x : v) x = static_cast<float>(static_cast<int>(g() % levels)) * 0.5f - 1.0f;
  return v;
}

std::vector<std::uint32_t> bits_of(const std::vector<float>& a, std::size_t from, std::size_t count) {
  std::vector<std::uint32_t> b(count);
  for (std::size_t i = 0; i < count; ++i) b[i] = std::bit_cast<std::uint32_t>(a[from + i]);
  return b;
}

}  // namespace

TEST(XPrepMutualInfo, ContinuousPairsSortedEqualsScan) {
  std::mt19937 g(7);
  for (const Shape& s : kShapes) {
    const std::size_t nd = static_cast<std::size_t>(s.n) * s.d;
    // X | y | tie X | tie y | out host | out unit
    const std::int32_t X = 0, Y = X + nd, TX = Y + s.n, TY = TX + nd, OH = TY + s.n, OU = OH + nd;
    std::vector<float> a(OU + nd, -7.0f);
    auto put = [&](std::int32_t at, const std::vector<float>& v) { std::copy(v.begin(), v.end(), a.begin() + at); };
    put(X, values(g, nd, s.levels));
    put(Y, values(g, s.n, s.levels));
    put(TX, values(g, nd, 3));
    put(TY, values(g, s.n, 3));
    const std::int32_t tx = s.ties ? TX + 1 : 0, ty = s.ties ? TY + 1 : 0;
    const std::int32_t ph[14] = {X, s.n, s.d, Y, s.k, OH, tx, ty};
    const std::int32_t pu[14] = {X, s.n, s.d, Y, s.k, OU, tx, ty};
    hmi::mi_cc_host_stage(a.data(), ph);
    for (std::int64_t i = 0; i < static_cast<std::int64_t>(nd); ++i) mi::mi_cc_unit(i, a.data(), pu);
    EXPECT_EQ(bits_of(a, OH, nd), bits_of(a, OU, nd)) << "n " << s.n << " k " << s.k << " ties " << s.ties;
  }
}

TEST(XPrepMutualInfo, ContinuousDiscreteSortedEqualsScan) {
  std::mt19937 g(11);
  for (const Shape& s : kShapes) {
    const std::size_t nd = static_cast<std::size_t>(s.n) * s.d;
    const int classes = 4;
    // X | labels (n) | tie X | counts | out host | out terms
    const std::int32_t X = 0, L = X + nd, TX = L + s.n, C = TX + nd, OH = C + classes, OU = OH + nd;
    std::vector<float> a(OU + nd, -7.0f);
    auto put = [&](std::int32_t at, const std::vector<float>& v) { std::copy(v.begin(), v.end(), a.begin() + at); };
    put(X, values(g, nd, s.levels));
    put(TX, values(g, nd, 3));
    // Class 3 holds at most one row; fractional labels truncate.
    std::vector<float> counts(classes, 0.0f);
    bool single = false;
    for (std::int32_t r = 0; r < s.n; ++r) {
      int c = static_cast<int>(g() % 3);
      if (!single && g() % 5 == 0) {
        c = 3;
        single = true;
      }
      a[L + r] = static_cast<float>(c) + (g() % 2 ? 0.7f : 0.0f);
      counts[c] += 1.0f;
    }
    put(C, counts);
    const std::int32_t tx = s.ties ? TX + 1 : 0;
    const std::int32_t p[14] = {X, s.n, s.d, L, C, s.k, OH, tx};
    hmi::mi_cd_host_stage(a.data(), p);
    for (std::int32_t c = 0; c < s.d; ++c)
      for (std::int32_t r = 0; r < s.n; ++r)
        a[OU + c + r * s.d] = mi::_cd_term(a.data(), r, s.n, X + c, s.d, tx ? tx + c : 0, L, 1, C, s.k);
    EXPECT_EQ(bits_of(a, OH, nd), bits_of(a, OU, nd)) << "n " << s.n << " k " << s.k << " ties " << s.ties;
  }
}

// A negative or NaN label counts as a class below two rows: its row gets +0 and is never
// counted for the others, and no count is read for it.
TEST(XPrepMutualInfo, NegativeClassIsExcluded) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  //            x (6)                     labels (6)                         counts (2)
  std::vector<float> a = {0, 1, 2, 3, 4, 5, 0, 0, nan, -1.5f, 1, 1, 2, 2};
  const std::int64_t L = 6, C = 12;
  std::vector<float> with_bad, clean;
  for (std::int64_t r = 0; r < 6; ++r) with_bad.push_back(mi::_cd_term(a.data(), r, 6, 0, 1, 0, L, 1, C, 1));
  EXPECT_EQ(with_bad[2], 0.0f);
  EXPECT_EQ(with_bad[3], 0.0f);
  // Rows 2 and 3 moved far away change nothing for the others.
  a[2] = 1000.0f;
  a[3] = -1000.0f;
  for (std::int64_t r = 0; r < 6; ++r) clean.push_back(mi::_cd_term(a.data(), r, 6, 0, 1, 0, L, 1, C, 1));
  EXPECT_EQ(bits_of(with_bad, 0, 6), bits_of(clean, 0, 6));
}
