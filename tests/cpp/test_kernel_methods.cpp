#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "core/refusal.hpp"
#include "kernel_methods/host/km_host_oracle.hpp"
#include "test_support.hpp"

namespace {

namespace km = deruzo::kernel_methods::host;
using test_support::bits;

std::string refusal_of(void (*f)()) {
  try {
    f();
  } catch (const deruzo::Refusal& r) {
    return r.what();
  }
  return "accepted";
}

TEST(KernelMethods, NamesAndChecks) {
  EXPECT_EQ(km::kmh_kernel_name(9), "unknown");
  EXPECT_EQ(km::kmh_kernel_name(-1), "unknown");
  EXPECT_EQ(km::kmh_kernel_name(8), "additive_chi2");
  EXPECT_EQ(refusal_of([] {
              const std::vector<float> x{1.0f, std::numeric_limits<float>::infinity(), 2.0f, std::nanf("")};
              km::kmh_validate_matrix(x, 2, 2, "L");
            }),
            "L: infinity at flat index 1; refused by name (DEVIATION 1686)");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_matrix(std::vector<float>(5), 2, 2, "L"); }),
            "L holds 5 floats, 2 x 2 needs 4");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(1, -1, 1.0, 0.0, "kernel matrix"); }),
            "kernel matrix: polynomial degree must be between 0 and 32");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(2, 0, 1.0, std::nan(""), "kernel matrix"); }),
            "kernel matrix: coef0 is NaN");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(6, 0, 0.0, 0.0, "k"); }), "accepted");
  EXPECT_EQ(refusal_of([] { km::kmh_validate_kernel(7, 0, -1.0, 0.0, "k"); }),
            "k: the chi2 kernel needs a POSITIVE gamma; got a value that is not greater than zero");
}

TEST(KernelMethods, EdgeValues) {
  const std::vector<float> zeros(3, 0.0f), ones{1.0f, 2.0f, 3.0f};
  // chi2 skips the positions where x + y = 0: two zero rows give 1 and -0
  EXPECT_EQ(km::kmh_kernel_matrix(7, 0, 1.0, 0.0, zeros, zeros, 1, 1, 3)[0], 1.0f);
  EXPECT_EQ(bits(km::kmh_kernel_matrix(8, 0, 0.0, 0.0, zeros, zeros, 1, 1, 3)[0]), bits(-0.0f));
  // a positive gamma that rounds to zero in float32 acts as zero
  EXPECT_EQ(km::kmh_kernel_matrix(2, 0, 1e-47, 0.0, ones, zeros, 1, 1, 3)[0], 1.0f);
  // polynomial of degree 0 is 1 everywhere
  EXPECT_EQ(km::kmh_kernel_matrix(1, 0, 1.0, 0.0, ones, ones, 1, 1, 3)[0], 1.0f);
  // a zero row under the cosine kernel gives a zero entry, not NaN
  EXPECT_EQ(km::kmh_kernel_matrix(6, 0, 0.0, 0.0, zeros, ones, 1, 1, 3)[0], 0.0f);
}

}  // namespace
