// The VAR design built by row blocks against the element and column kernels it stands for.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "sequence/exec.hpp"
#include "sequence/vecar.hpp"

namespace {

namespace vecar = deruzo::sequence::vecar;
namespace kernel = deruzo::sequence::kernel;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::ops::record_of;

struct Design {
  std::vector<float> x, targets, scales;
};

struct Shape {
  std::int64_t K, p, kt, extra_rows;
};

// Rows T = three whole blocks plus extra_rows: a column's maximum may sit in any block.
class RowBlockDesign : public ::testing::TestWithParam<Shape> {};

Design build(const Shape& s, const std::vector<float>& y, std::int64_t T, std::int64_t tasks) {
  const std::int64_t D = s.kt + s.K * s.p;
  Design o{std::vector<float>(static_cast<std::size_t>(T * D), -3.0f),
           std::vector<float>(static_cast<std::size_t>(T * s.K), -3.0f), std::vector<float>(D, -3.0f)};
  const vecar::VarDesignSlots slots{.p = {.y = y.data(), .x = o.x.data(), .targets = o.targets.data()},
                                    .i = {.vars = s.K, .lags = s.p, .trend = s.kt, .cols = D}};
  if (tasks == 0) {
    HostExec ex(1);
    ex.launch<kernel::var_design>(record_of(slots), T * D);
    const vecar::ColscaleSlots cs{.p = {.x = o.x.data(), .scales = o.scales.data()}, .i = {.rows = T, .cols = D}};
    ex.launch<kernel::colscale>(record_of(cs), D);
  } else {
    vecar::design_by_rows(slots, o.scales.data(), T, tasks);
  }
  return o;
}

bool same_bits(const std::vector<float>& a, const std::vector<float>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::bit_cast<std::uint32_t>(a[i]) != std::bit_cast<std::uint32_t>(b[i])) return false;
  return true;
}

TEST_P(RowBlockDesign, SameBitsAsTheItemKernels) {
  const Shape s = GetParam();
  const std::int64_t D = s.kt + s.K * s.p, R = vecar::design_block_rows(D);
  const std::int64_t T = 3 * R + s.extra_rows, n = T + s.p;
  std::mt19937 gen(static_cast<std::uint32_t>(D + T));
  std::normal_distribution<float> normal(0.0f, 1.0f);
  std::vector<float> y(static_cast<std::size_t>(n * s.K));
  for (float& v : y) v = normal(gen);
  auto at = [&](std::int64_t r, std::int64_t j) -> float& { return y[static_cast<std::size_t>(r * s.K + j)]; };
  // Variable 0: a NaN, a subnormal and -0 among values; its largest magnitude only in the
  // last design row of the first lag column (the last observation is only a target).
  at(1, 0) = std::numeric_limits<float>::quiet_NaN();
  at(2, 0) = std::bit_cast<float>(0x80000321u);
  at(3, 0) = -0.0f;
  at(n - 2, 0) = -40.0f;
  at(n - 1, 0) = 90.0f;
  if (s.K > 1) {
    // Variable 1: a magnitude of 2^100 in the middle block, so a small normal value of the
    // same column scales below the least normal and is flushed.
    at(n / 2, 1) = 0x1p100f;
    at(n / 2 + 1, 1) = 0x1p-110f;
  }
  // Variable 3: 2^127 in the first observation, which only the last lag column sees.
  if (s.K > 4) at(0, 3) = 0x1p127f;
  if (s.K > 2) {
    // Variable 2 all zero but one infinity; variable K - 1 tiny, so its scale is large.
    for (std::int64_t r = 0; r < n; ++r) at(r, 2) = 0.0f;
    at(n - 2, 2) = -std::numeric_limits<float>::infinity();
    for (std::int64_t r = 0; r < n; ++r) at(r, s.K - 1) *= 0x1p-90f;
  }
  const Design want = build(s, y, T, 0);
  for (std::int64_t tasks : {1, 3, 8}) {
    const Design got = build(s, y, T, tasks);
    EXPECT_TRUE(same_bits(got.x, want.x)) << "tasks " << tasks;
    EXPECT_TRUE(same_bits(got.targets, want.targets)) << "tasks " << tasks;
    EXPECT_TRUE(same_bits(got.scales, want.scales)) << "tasks " << tasks;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, RowBlockDesign,
                         ::testing::Values(Shape{3, 2, 1, 5}, Shape{16, 10, 0, 1}, Shape{1, 1, 1, 0},
                                           Shape{50, 20, 1, 7}));

}  // namespace
