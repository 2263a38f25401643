// The reflector products (rank-1 update and slice chains in one walk over the rows)
// against their element rule written out plainly: column counts around the vector widths,
// slices that interleave and those that do not, a short last slice, padded rows whose
// padding must stay untouched, rows a page or more apart, special and tiny data, rows read
// as already flushed, the caller's MXCSR modes and both vector widths.
#include <gtest/gtest.h>
#include <immintrin.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "gemm/host/gemm_reflector.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;
using test_support::bits;
using test_support::fl;
using test_support::for_each_vector_width;
using test_support::Flavour;
using test_support::flavour_name;
using test_support::make_values;
using test_support::same;

namespace {

struct Case {
  i64 rows, cols, slice;
  bool update, chains, tap;
  i64 pad = 3;  // row stride past cols
};

std::string name(const Case& c) {
  return std::to_string(c.rows) + "x" + std::to_string(c.cols) + " slice " + std::to_string(c.slice) +
         (c.update ? " update" : "") + (c.chains ? " chains" : "") + (c.tap ? " tap" : "");
}

// The rule: each row read flushed, updated by its fused step, then fed to its slice's
// chains in row order.
void reference(const Case& c, std::vector<float>& x, i64 ldx, const std::vector<float>& negu,
               const std::vector<float>& w, const std::vector<float>& v, std::vector<float>& t, i64 ldt,
               std::vector<float>& tap) {
  std::vector<float> z(static_cast<std::size_t>(c.cols), 0.0f);
  for (i64 i = 0; i < c.rows; ++i) {
    if (i % c.slice == 0) std::fill(z.begin(), z.end(), 0.0f);
    for (i64 j = 0; j < c.cols; ++j) {
      float y = fl(x[i * ldx + j]);
      if (c.update) {
        y = fl(std::fma(negu[j], fl(w[i]), y));
        x[i * ldx + j] = y;
      }
      if (c.chains) z[j] = fl(std::fma(y, fl(v[i]), z[j]));
      if (c.tap && j == 0) tap[i] = y;
    }
    if (c.chains && (i % c.slice == c.slice - 1 || i == c.rows - 1))
      for (i64 j = 0; j < c.cols; ++j) t[(i / c.slice) * ldt + j] = z[j];
  }
}

const std::vector<Case>& cases() {
  static const std::vector<Case> c = {
      {0, 5, 512, true, true, true},      {1, 1, 512, true, true, true},     {7, 8, 512, true, false, false},
      {13, 9, 512, false, true, false},   {40, 16, 512, false, false, true}, {100, 17, 7, true, true, false},
      {513, 31, 512, true, true, true},   {2048, 32, 512, true, true, false}, {2051, 24, 512, false, true, true},
      {37, 32, 3, true, true, true},      {64, 3, 5, false, true, false},    {1030, 15, 256, true, true, true},
      {4 * 128 + 9, 1, 128, true, true, false},
      // Two to four slices, the last short or full, one and two groups of columns at either
      // width; then rows a page or more apart.
      {513, 1, 512, true, true, false},   {1000, 8, 512, true, true, true},  {1024, 16, 512, false, true, false},
      {1100, 12, 512, true, true, false}, {1500, 16, 512, true, true, true}, {1536, 5, 512, true, true, false},
      {2000, 1, 512, true, true, false},  {2047, 9, 512, false, true, true}, {700, 17, 512, true, true, false},
      {600, 16, 512, true, true, false, 1100}, {530, 32, 512, true, true, true, 1024}, {70, 9, 512, true, false, true, 1030},
      {2100, 1, 512, true, true, false, 1024},
  };
  return c;
}

constexpr unsigned kModes[] = {0x1f80u /* nearest */, 0x9fc0u /* FTZ, DAZ */, 0x7f80u /* toward zero */};

}  // namespace

TEST(GemmReflector, RowsEqualTheirElementRule) {
  std::mt19937 rng(128);
  const unsigned saved = _mm_getcsr();
  for (const Case& c : cases()) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const i64 ldx = c.cols + c.pad, nslices = c.rows == 0 ? 0 : (c.rows + c.slice - 1) / c.slice, ldt = c.cols + 2;
      const std::vector<float> x0 = make_values(static_cast<std::size_t>(std::max<i64>(c.rows, 1) * ldx), f, rng);
      std::vector<float> negu = make_values(static_cast<std::size_t>(c.cols), f, rng);
      const std::vector<float> w = make_values(static_cast<std::size_t>(std::max<i64>(c.rows, 1)), f, rng);
      const std::vector<float> v = make_values(static_cast<std::size_t>(std::max<i64>(c.rows, 1)), f, rng);
      for (float& e : negu) e = fl(e);  // the update's -u is a stored, flushed value
      for (unsigned mode : kModes) {
        std::vector<float> want = x0, want_t(static_cast<std::size_t>(std::max<i64>(nslices, 1) * ldt), -7.0f),
                           want_tap(static_cast<std::size_t>(std::max<i64>(c.rows, 1)), -7.0f);
        _mm_setcsr(mode);
        reference(c, want, ldx, negu, w, v, want_t, ldt, want_tap);
        _mm_setcsr(saved);
        // Rows already flushed, as an earlier update stores them: read so without a flush.
        std::vector<float> xf = x0;
        for (float& e : xf) e = fl(e);
        std::vector<float> want_f = xf, want_ft(want_t.size(), -7.0f), want_ftap(want_tap.size(), -7.0f);
        _mm_setcsr(mode);
        reference(c, want_f, ldx, negu, w, v, want_ft, ldt, want_ftap);
        _mm_setcsr(saved);
        for_each_vector_width([&](const char* form) {
          for (bool flushed : {false, true}) {
            if (flushed && !(c.update && c.chains)) continue;
            std::vector<float> x = flushed ? xf : x0, t(want_t.size(), -7.0f), tap(want_tap.size(), -7.0f);
            gh::ReflectorRows job;
            job.x_flushed = flushed;
            job.x = x.data();
            job.ldx = ldx;
            job.rows = c.rows;
            job.cols = c.cols;
            if (c.update) {
              job.negu = negu.data();
              job.w = w.data();
            }
            if (c.chains) {
              job.v = v.data();
              job.t = t.data();
              job.ldt = ldt;
              job.slice = c.slice;
            }
            if (c.tap) job.tap = tap.data();
            _mm_setcsr(mode);
            gh::reflector_rows(job);
            const unsigned after = _mm_getcsr() & ~0x3fu;
            _mm_setcsr(saved);
            ASSERT_EQ(after, mode & ~0x3fu) << name(c);
            const std::string at = name(c) + " " + flavour_name(f) + " " + form + " mode " + std::to_string(mode) +
                                   (flushed ? " x flushed" : "");
            const std::vector<float>& wx = flushed ? want_f : want;
            const std::vector<float>& wt = flushed ? want_ft : want_t;
            const std::vector<float>& wtap = flushed ? want_ftap : want_tap;
            // Padding past cols and partials past cols keep their values.
            for (std::size_t i = 0; i < x.size(); ++i) ASSERT_TRUE(same(x[i], wx[i])) << at << " x at " << i;
            for (std::size_t i = 0; i < t.size(); ++i) ASSERT_TRUE(same(t[i], wt[i])) << at << " t at " << i;
            for (std::size_t i = 0; i < tap.size(); ++i) ASSERT_TRUE(same(tap[i], wtap[i])) << at << " tap " << i;
          }
        });
      }
    }
  }
}

TEST(GemmReflectorDeathTest, MoreColumnsThanOneCallTakesIsAnInternalError) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::vector<float> x(gh::kReflectorCols + 1, 1.0f);
  gh::ReflectorRows job;
  job.x = x.data();
  job.ldx = gh::kReflectorCols + 1;
  job.rows = 1;
  job.cols = gh::kReflectorCols + 1;
  // The abort line goes to standard output; the child sends it where the check reads.
  EXPECT_DEATH(
      {
        dup2(STDERR_FILENO, STDOUT_FILENO);
        gh::reflector_rows(job);
      },
      "ABORT: .*more columns than one call takes");
}
