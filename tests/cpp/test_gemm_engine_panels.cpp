// The engine's products with self-packing operands against the policy's element rule written
// out plainly: every policy shape the engine runs (chains, folds, accumulate, unfused steps,
// kread, raw operands), products split into parts of chains, rows and column ranges of a
// packed right operand; special values, worker counts and both vector widths.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <array>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "gemm/host/gemm_engine_panels.hpp"
#include "gemm_element_rule.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using i64 = std::int64_t;
using test_support::fl;
using test_support::Flavour;
using test_support::flavour_name;
using test_support::for_each_vector_width;
using test_support::for_each_worker_count;
using test_support::make_values;
using test_support::same;

namespace {

// A matrix of lines × positions held line-major, handed to the engine only through pack().
struct Lines final : gh::PanelSource {
  std::vector<float> v;
  i64 k;
  float at(i64 line, i64 p) const { return v.at(static_cast<std::size_t>(line * k + p)); }
  void pack(float* dst, int width, i64 line0, int lines, i64 lo, i64 len, bool raw) const override {
    EXPECT_TRUE(lines >= 1 && lines <= width && len >= 1);
    for (i64 pp = 0; pp < len; ++pp)
      for (int r = 0; r < width; ++r)
        dst[pp * width + r] = r < lines ? (raw ? at(line0 + r, lo + pp) : fl(at(line0 + r, lo + pp))) : 0.0f;
  }
};

// Element (i, j) by the policy over two line-major operands.
float element(const gh::ChainPolicy& pol, const Lines& A, const Lines& B, float old, i64 i, i64 j, i64 k, i64 kread,
              bool raw) {
  return test_support::policy_element(
      pol, [&](i64 p) { return A.at(i, p); }, [&](i64 p) { return B.at(j, p); }, old, k, kread, raw);
}

struct Case {
  i64 m, n, k;
  gh::ChainPolicy pol;
  i64 kread = -1;
  bool raw = false;
};

std::string name(const Case& c) {
  return std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " chain " +
         std::to_string(c.pol.chain) + (c.pol.fold == gh::ChainFold::Tree ? " tree" : " in-order") +
         (c.pol.accumulate ? " acc" : "") + (c.pol.step == gh::ChainStep::Unfused ? " unfused" : "") + " kread " +
         std::to_string(c.kread) + (c.raw ? " raw" : "");
}

Lines make_lines(i64 lines, i64 k, Flavour f, std::mt19937& rng) {
  Lines a;
  a.k = k;
  a.v = make_values(static_cast<std::size_t>(std::max<i64>(lines * k, 1)), f, rng);
  return a;
}

}  // namespace

TEST(GemmEnginePanels, EveryPolicyEqualsItsElementRule) {
  using gh::ChainFold;
  const gh::ChainStep U = gh::ChainStep::Unfused;
  const std::vector<Case> cases = {
      {1, 1, 1, {0, ChainFold::InOrder, false}},
      {5, 17, 0, {0, ChainFold::InOrder, true}},
      {6, 16, 300, {0, ChainFold::InOrder, true}},
      {13, 33, 257, {0, ChainFold::InOrder, false}},
      {97, 47, 520, {0, ChainFold::InOrder, true}},
      {19, 50, 1000, {128, ChainFold::Tree, false}},
      {25, 31, 200, {128, ChainFold::Tree, false}, 100},
      {11, 29, 777, {300, ChainFold::Tree, false}, 640},
      {40, 3, 70, {0, ChainFold::InOrder, false, U}},
      {12, 32, 600, {5, ChainFold::Tree, false, U}, 500},
      {7, 9, 300, {0, ChainFold::InOrder, false}, -1, true},
      // Few tiles and many chains, or a right operand too long for the cache: parts.
      {5, 40, 3333, {128, ChainFold::Tree, true}},
      {20, 17, 2900, {256, ChainFold::InOrder, true}, 1800},
      {1, 30, 5000, {128, ChainFold::Tree, false}, 2000},
      {72, 16, 2304, {128, ChainFold::Tree, false}},
      {30, 130, 9000, {128, ChainFold::Tree, false}, 8500},
      {2, 9, 2600, {256, ChainFold::Tree, true, U}, 10},
      {9, 21, 1500, {512, ChainFold::InOrder, false}, -1, true},
      // Parts that fall short of a whole last round of tasks: each runs as slices of A's rows
      // (ten parts of a B too long for the cache; slices of at least 256 rows).
      {520, 128, 5120, {512, ChainFold::Tree, false}},
      {601, 128, 5120, {512, ChainFold::Tree, true}, 4700},
      {530, 128, 5120, {512, ChainFold::InOrder, true}},
  };
  std::mt19937 rng(11);
  for (const Case& c : cases) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const Lines A = make_lines(c.m, c.k, f, rng), B = make_lines(c.n, c.k, f, rng);
      const i64 ldc = c.n + 3;
      const std::vector<float> C0 = make_values(static_cast<std::size_t>(c.m * ldc), f, rng);
      std::vector<float> want(C0);
      for (i64 i = 0; i < c.m; ++i)
        for (i64 j = 0; j < c.n; ++j)
          want[i * ldc + j] = element(c.pol, A, B, C0[i * ldc + j], i, j, c.k, c.kread, c.raw);
      for_each_vector_width([&](const char* form) {
        for_each_worker_count([&](const std::string& workers) {
          std::vector<float> got(C0);
          gh::EngineOptions opt;
          opt.kread = c.kread;
          opt.max_tasks = gh::engine_default_tasks();
          opt.min_task_work = 1;  // small products split too
          opt.flush_operands = !c.raw;
          const unsigned mode = _mm_getcsr();
          gh::engine_gemm_panels(c.pol, c.m, c.n, c.k, A, B, {got.data(), ldc, 1}, opt);
          ASSERT_EQ(_mm_getcsr(), mode);
          for (std::size_t t = 0; t < want.size(); ++t)
            ASSERT_TRUE(same(got[t], want[t])) << name(c) << " " << flavour_name(f) << " " << form << " workers "
                                               << workers << " at " << t << ": got " << got[t] << " want " << want[t];
        });
      });
    }
  }
}

TEST(GemmEnginePanels, WorkBesideRunsOnceAndKeepsTheProduct) {
  // Products that split into parts (their idle tasks take the other work), one that does not
  // (the work runs after it), and an empty one: the product's bits stay, and every item runs
  // once, on a task below the product's bound.
  const std::vector<Case> cases = {
      {5, 40, 3333, {128, gh::ChainFold::Tree, true}},
      {72, 16, 2304, {128, gh::ChainFold::Tree, false}},
      {520, 128, 5120, {512, gh::ChainFold::Tree, false}},
      {13, 33, 257, {0, gh::ChainFold::InOrder, false}},
      {0, 33, 257, {0, gh::ChainFold::InOrder, false}},
  };
  std::mt19937 rng(5);
  for (const Case& c : cases) {
    const Lines A = make_lines(c.m, c.k, Flavour::Plain, rng), B = make_lines(c.n, c.k, Flavour::Plain, rng);
    for_each_worker_count([&](const std::string& workers) {
      gh::EngineOptions opt;
      opt.max_tasks = gh::engine_default_tasks();
      opt.min_task_work = 1;
      std::vector<float> want(static_cast<std::size_t>(std::max<i64>(c.m * c.n, 1)), 7.0f), got(want);
      gh::engine_gemm_panels(c.pol, c.m, c.n, c.k, A, B, {want.data(), c.n, 1}, opt);
      constexpr i64 kItems = 37;
      std::vector<std::atomic<int>> runs(kItems);
      std::atomic<i64> worst{-1};
      const std::function<void(i64, i64)> item = [&](i64 task, i64 i) {
        runs[static_cast<std::size_t>(i)].fetch_add(1);
        i64 seen = worst.load();
        while (task > seen && !worst.compare_exchange_weak(seen, task)) {
        }
      };
      gh::engine_gemm_panels(c.pol, c.m, c.n, c.k, A, B, {got.data(), c.n, 1}, opt, {kItems, &item});
      for (std::size_t t = 0; t < want.size(); ++t)
        ASSERT_TRUE(same(got[t], want[t])) << name(c) << " workers " << workers << " at " << t;
      for (i64 i = 0; i < kItems; ++i) ASSERT_EQ(runs[static_cast<std::size_t>(i)].load(), 1) << name(c) << " item " << i;
      ASSERT_LT(worst.load(), std::max<i64>(opt.max_tasks, 1)) << name(c) << " workers " << workers;
    });
  }
}

TEST(GemmEnginePanels, TransposedOutputAndStridedSources) {
  // C stored transposed (the engine may also swap the operands); A with its lines side by side
  // (line stride 1), strided both ways or along its positions (line stride 0 here: k), B
  // along its positions.
  const i64 m = 29, n = 70, k = 263;
  std::mt19937 rng(3);
  const std::vector<float> a = make_values(static_cast<std::size_t>(k * m * 2), Flavour::Specials, rng);
  const std::vector<float> b = make_values(static_cast<std::size_t>(n * k), Flavour::Specials, rng);
  for (const i64 stride : {1, 2, 0}) {
    const i64 ls = stride == 0 ? k : stride, ps = stride == 0 ? 1 : stride * m;
    Lines A, B;
    A.k = B.k = k;
    for (i64 i = 0; i < m; ++i)
      for (i64 p = 0; p < k; ++p) A.v.push_back(a[p * ps + i * ls]);
    for (i64 j = 0; j < n; ++j)
      for (i64 p = 0; p < k; ++p) B.v.push_back(b[j * k + p]);
    const gh::ChainPolicy pol{128, gh::ChainFold::Tree, false};
    for_each_vector_width([&](const char* form) {
      for_each_worker_count([&](const std::string& workers) {
        std::vector<float> got(static_cast<std::size_t>(m * n), 9.0f);
        gh::EngineOptions opt;
        opt.max_tasks = gh::engine_default_tasks();
        opt.min_task_work = 1;
        gh::engine_gemm_panels(pol, m, n, k, gh::StridedPanels(a.data(), ls, ps),
                               gh::StridedPanels(b.data(), k, 1), {got.data(), 1, m}, opt);
        for (i64 i = 0; i < m; ++i)
          for (i64 j = 0; j < n; ++j)
            ASSERT_TRUE(same(got[j * m + i], element(pol, A, B, 0.0f, i, j, k, -1, false)))
                << "line stride " << ls << " " << form << " workers " << workers << " at " << i << "," << j;
      });
    });
  }
}

TEST(GemmEnginePanels, PackedRightRowsAndColumnRanges) {
  // Ranges of rows that start anywhere and of columns that start at multiples of 32: each
  // element as in the whole product, nothing outside the range written.
  const i64 m = 41, n = 77, k = 390;
  std::mt19937 rng(8);
  const Lines A = make_lines(m, k, Flavour::Tiny, rng), B = make_lines(n, k, Flavour::Tiny, rng);
  for (const gh::ChainPolicy pol : {gh::ChainPolicy{128, gh::ChainFold::Tree, false},
                                    gh::ChainPolicy{0, gh::ChainFold::InOrder, true}}) {
    for_each_vector_width([&](const char* form) {
      gh::EngineOptions opt;
      opt.max_tasks = 3;
      opt.min_task_work = 1;
      const gh::PackedRight packed(pol, n, k, B, opt);
      for (const auto [r0, r1, c0, c1] : {std::array<i64, 4>{0, m, 0, n}, std::array<i64, 4>{5, 18, 32, 77},
                                          std::array<i64, 4>{40, 41, 64, 65}, std::array<i64, 4>{7, 30, 0, 31}}) {
        std::vector<float> got(static_cast<std::size_t>(m * n), 2.0f);
        packed.multiply(A, r0, r1, {got.data() + r0 * n + c0, n, 1}, c0, c1);
        for (i64 i = 0; i < m; ++i)
          for (i64 j = 0; j < n; ++j) {
            const bool in = i >= r0 && i < r1 && j >= c0 && j < c1;
            const float want = in ? element(pol, A, B, 2.0f, i, j, k, -1, false) : 2.0f;
            ASSERT_TRUE(same(got[i * n + j], want)) << form << " rows " << r0 << ".." << r1 << " cols " << c0 << ".."
                                                    << c1 << " at " << i << "," << j;
          }
      }
    });
  }
}

TEST(GemmEnginePanels, PackedRightRepackedInPieces) {
  // Packed from other values, then packed again rectangle by rectangle (position ranges that
  // cross segments and kread, column ranges that cut the 16-column groups) from B along its
  // columns or along its positions, or from a copy of each rectangle alone; packed into its
  // own memory or a caller's room; multiplied in the engine's windows and in windows of up
  // to 96 rows (the last case's depth makes the engine's windows 36 rows): every product is
  // that of B as repacked.
  struct R {
    i64 m, n, k;
    gh::ChainPolicy pol;
    i64 kread = -1;
    bool raw = false;
  };
  const std::vector<R> cases = {
      {8, 256, 64, {0, gh::ChainFold::InOrder, false}},
      {13, 77, 390, {0, gh::ChainFold::InOrder, false}, -1, true},
      {30, 40, 300, {128, gh::ChainFold::Tree, false}, 250},
      {5, 19, 9, {0, gh::ChainFold::InOrder, true}},
      {43, 37, 3000, {128, gh::ChainFold::Tree, false}},
  };
  std::mt19937 rng(21);
  for (const R& c : cases) {
    for (Flavour f : {Flavour::Specials, Flavour::Tiny}) {
      const Lines A = make_lines(c.m, c.k, f, rng), B = make_lines(c.n, c.k, f, rng), noise = make_lines(c.n, c.k, f, rng);
      const std::vector<float> C0 = make_values(static_cast<std::size_t>(c.m * c.n), f, rng);
      std::vector<float> want(C0);
      for (i64 i = 0; i < c.m; ++i)
        for (i64 j = 0; j < c.n; ++j) want[i * c.n + j] = element(c.pol, A, B, C0[i * c.n + j], i, j, c.k, c.kread, c.raw);
      for (int form = 0; form < 6; ++form) {
        const bool along_columns = form % 2 == 1, blocks = form / 2 == 1, room = form / 2 == 2;
        // B(p, j) at b[p·rs + j·cs], with a gap after each row or column.
        const i64 rs = along_columns ? 1 : c.n + 3, cs = along_columns ? c.k + 5 : 1;
        std::vector<float> b(static_cast<std::size_t>(c.n * c.k * 2 + 16), std::nanf(""));
        for (i64 p = 0; p < c.k; ++p)
          for (i64 j = 0; j < c.n; ++j) b[p * rs + j * cs] = B.at(j, p);
        const std::string what = std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " " +
                                 flavour_name(f) + (along_columns ? " columns" : " rows") +
                                 (blocks ? " blocks" : "") + (room ? " room" : "");
        for_each_vector_width([&](const char* form_name) {
          gh::EngineOptions opt;
          opt.kread = c.kread;
          opt.flush_operands = !c.raw;
          // The caller's room (64-byte aligned), with guards after it that the packing leaves alone.
          const i64 floats = gh::PackedRight::room_floats(c.pol, c.n, c.k, opt);
          std::vector<float> buffer(static_cast<std::size_t>(floats + 64 + 16), -3.0f);
          auto* kept = reinterpret_cast<float*>((reinterpret_cast<std::uintptr_t>(buffer.data()) + 63) & ~std::uintptr_t{63});
          std::optional<gh::PackedRight> packed;
          if (room) {
            packed.emplace(c.pol, c.n, c.k, noise, opt, kept);
          } else {
            packed.emplace(c.pol, c.n, c.k, noise, opt);
          }
          const i64 pcut[] = {0, std::min<i64>(7, c.k), c.k / 2 + 1, c.k};
          const i64 ccut[] = {0, std::min<i64>(5, c.n), std::min<i64>(22, c.n), c.n};
          for (int u = 0; u < 3; ++u)
            for (int v = 0; v < 3; ++v) {
              const i64 p0 = pcut[u], p1 = std::max(pcut[u], pcut[u + 1]), c0 = ccut[v], c1 = ccut[v + 1];
              if (!blocks) {
                packed->repack({b.data(), rs, cs}, p0, p1, c0, c1);
                continue;
              }
              // The rectangle alone, column-major with a gap, NaN outside it.
              const i64 ld = p1 - p0 + 2;
              std::vector<float> part(static_cast<std::size_t>(std::max<i64>(1, (c1 - c0) * ld)), std::nanf(""));
              for (i64 j = c0; j < c1; ++j)
                for (i64 p = p0; p < p1; ++p) part[(j - c0) * ld + (p - p0)] = b[p * rs + j * cs];
              packed->repack_block({part.data(), 1, ld}, p0, p1, c0, c1);
            }
          for (const bool wide_window : {false, true}) {
            std::vector<float> got(C0);
            if (wide_window) {
              packed->multiply_wide_window(A, 0, c.m, {got.data(), c.n, 1}, 0, c.n);
            } else {
              packed->multiply(A, 0, c.m, {got.data(), c.n, 1});
            }
            for (std::size_t t = 0; t < want.size(); ++t)
              ASSERT_TRUE(same(got[t], want[t])) << what << (wide_window ? " wide window " : " ") << form_name
                                                 << " at " << t;
          }
          for (i64 t = floats; t < floats + 64; ++t) ASSERT_EQ(kept[t], -3.0f) << what;
        });
      }
    }
  }
}
