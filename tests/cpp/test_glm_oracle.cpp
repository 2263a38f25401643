/*
 * Checks three host helpers on inputs small enough to work out by hand: a power-of-two scale for a
 * diagonal entry, a ridge solve from given singular values and vectors, and reading the diagonal
 * of a flat matrix. The scale runs through a table of inputs and wanted results, with a range
 * check on top for positive finite inputs. The tests share no state.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

#include "glm/host/glm_oracle.hpp"

namespace {

namespace gh = deruzo::glm::host;

struct ScaleCase {
  float g;
  float want;
};

class LsScale : public ::testing::TestWithParam<ScaleCase> {};

TEST_P(LsScale, BringsTheDiagonalIntoHalfToTwo) {
  const ScaleCase c = GetParam();
  const float s = gh::host_ls_scale(c.g);
  EXPECT_EQ(s, c.want);
  if (c.g > 0.0f && std::isfinite(c.g)) {
    // Double is needed because s squared can leave float range: for g = 2^-149 the scale is 2^74,
    // its square 2^148 and the product exactly 0.5.
    const double scaled = static_cast<double>(s) * s * c.g;
    EXPECT_GE(scaled, 0.5);
    EXPECT_LT(scaled, 2.0);
  }
}

constexpr float kInf = std::numeric_limits<float>::infinity();

INSTANTIATE_TEST_SUITE_P(
    Table, LsScale,
    ::testing::Values(ScaleCase{1.0f, 1.0f}, ScaleCase{1.99f, 1.0f}, ScaleCase{2.0f, 0.5f}, ScaleCase{3.0f, 0.5f},
                      ScaleCase{4.0f, 0.5f}, ScaleCase{8.0f, 0.25f}, ScaleCase{0.5f, 1.0f}, ScaleCase{0.25f, 2.0f},
                      ScaleCase{0x1p-149f, 0x1p74f}, ScaleCase{0x1p-127f, 0x1p63f}, ScaleCase{0x1p127f, 0x1p-64f},
                      ScaleCase{0.0f, 1.0f}, ScaleCase{-0.0f, 1.0f}, ScaleCase{-4.0f, 1.0f}, ScaleCase{kInf, 1.0f},
                      ScaleCase{std::nanf(""), 1.0f}));

TEST(RidgeSolve, SmallSingularValuesGetAZeroFilter) {
  // S = (2, 1e-11, 1e-6): 1e-11 is cut to 0; 1e-6 squared stays below 1e-10 with alpha 0.
  std::vector<float> S{2.0f, 1e-11f, 1e-6f};
  std::vector<float> V{1, 0, 0, 0, 1, 0, 0, 0, 1};
  std::vector<float> U{1, 0, 0, 0, 1, 0, 0, 0, 1};
  const std::vector<float> y{4.0f, 5.0f, 6.0f};
  const gh::RidgeSolve r = gh::host_ridge_solve(S, V, U, 3, 3, y, 0.0f);
  EXPECT_EQ(r.S, (std::vector<float>{0.5f, 0.0f, 0.0f}));
  EXPECT_EQ(r.w, (std::vector<float>{2.0f, 0.0f, 0.0f}));
  // With alpha 2 the filter s / (s * s + alpha) gives 2 / 6 for the first value; for 1e-6 the
  // square vanishes beside 2.
  const gh::RidgeSolve a = gh::host_ridge_solve(S, V, U, 3, 3, y, 2.0f);
  EXPECT_EQ(a.S[0], 2.0f / 6.0f);
  EXPECT_EQ(a.S[2], 1e-6f / 2.0f);
}

TEST(Diagonal, ReadsEveryDPlusOneth) {
  EXPECT_EQ(gh::_diagonal(std::vector<float>{1, 2, 3, 4}, 2), (std::vector<float>{1, 4}));
}

}  // namespace
