// The decomposition GEMM's 16-lane tile gives the bits of its 8-lane tile: every case runs
// with the AVX2 form forced and with the form this host picks, under several caller modes.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <random>
#include <vector>

#include "core/isa.hpp"
#include "test_support.hpp"
#include "x_decomp/host.hpp"

namespace {

namespace core = deruzo::core;
using deruzo::x_decomp::host::HostExec;
using test_support::Flavour;
using test_support::same;
using i64 = std::int64_t;

// Rounding to nearest; flush-to-zero and denormals-are-zero; rounding toward zero.
constexpr unsigned kModes[] = {0x1f80u, 0x9fc0u, 0x7f80u};

// Computes one product with csr as the thread's control word and the tile form chosen by narrow.
// The old control word is put back before returning, so the caller's comparisons and later tests
// don't run with flushing or rounding toward zero.
std::vector<float> gemm_under(unsigned csr, bool narrow, const std::vector<float>& a, const std::vector<float>& b,
                              i64 m, i64 k, i64 n, bool ta, bool tb) {
  std::vector<float> c(static_cast<std::size_t>(m * n), -1.0f);
  const test_support::VectorWidth kernel_width(narrow);
  const unsigned saved = _mm_getcsr();
  _mm_setcsr(csr);
  HostExec::_gemm_simd(a, b, c, m, k, n, ta, tb);
  _mm_setcsr(saved);
  return c;
}

TEST(XDecompWide, GemmTileBitsOfBothForms) {
  // Without the wide kernels both calls of gemm_under would run the 8-lane form, and the
  // comparison would hold trivially.
  if (!core::wide_kernels_supported())
    GTEST_SKIP() << "no AVX-512 F/DQ/BW/VL with operating-system support on this host: only the AVX2 form runs";
  std::mt19937 rng(5);
  // Widths 32, 48 and 256 are whole multiples of sixteen lanes; 33, 17 and 300 leave 1, 1 and 12
  // columns over.
  struct Shape {
    i64 m, k, n;
  } shapes[] = {{1, 3, 32}, {7, 300, 33}, {13, 4100, 48}, {64, 70, 256}, {65, 257, 300}, {6, 1, 17}};
  for (const Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny})
    for (const Shape s : shapes)
      for (int t = 0; t < 4; ++t) {
        // The low bit of t sets ta and the next one tb, so t = 3 sets both. Transposing doesn't
        // change the element count, so buffers of m * k and k * n values serve all four cases.
        const bool ta = t & 1, tb = t & 2;
        const auto a = test_support::make_values(static_cast<std::size_t>(s.m * s.k), f, rng);
        const auto b = test_support::make_values(static_cast<std::size_t>(s.k * s.n), f, rng);
        for (const unsigned csr : kModes) {
          const auto narrow = gemm_under(csr, true, a, b, s.m, s.k, s.n, ta, tb);
          const auto wide = gemm_under(csr, false, a, b, s.m, s.k, s.n, ta, tb);
          for (std::size_t i = 0; i < narrow.size(); ++i)
            ASSERT_TRUE(same(narrow[i], wide[i]))
                << test_support::flavour_name(f) << " " << s.m << "x" << s.k << "x" << s.n << " t" << t << " csr "
                << std::hex << csr << " at " << std::dec << i;
        }
      }
}

}  // namespace
