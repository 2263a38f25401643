// The packed GEMM engine against each product's element rule written out plainly: chains
// of a policy's length, in-order or tree fold, accumulate, strided and transposed operands,
// the caller's MXCSR modes, worker counts and both vector widths.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "core/host_gemm_simd.hpp"
#include "core/isa.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "sequence/exec.hpp"
#include "gemm_element_rule.hpp"
#include "test_support.hpp"
#include "x_decomp/host.hpp"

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

struct Mat {
  std::vector<float> data;
  i64 rs, cs;
  float at(i64 r, i64 c) const { return data.at(static_cast<std::size_t>(r * rs + c * cs)); }
};

// Storage of a rows × cols operand: 0 row-major, 1 transposed, 2 padded rows, 3 both strides
// above 1 (every other element).
Mat make_mat(i64 rows, i64 cols, int layout, Flavour f, std::mt19937& rng) {
  Mat a{};
  switch (layout) {
    case 0: a.rs = cols, a.cs = 1; break;
    case 1: a.rs = 1, a.cs = rows; break;
    case 2: a.rs = cols + 3, a.cs = 1; break;
    default: a.rs = 2 * (2 * cols + 1), a.cs = 2; break;
  }
  const i64 span = rows < 1 || cols < 1 ? 1 : (rows - 1) * a.rs + (cols - 1) * a.cs + 1;
  a.data = make_values(static_cast<std::size_t>(span), f, rng);
  return a;
}

// The element rule of a policy over stored operands; `raw` takes the operands as read.
float element(const gh::ChainPolicy& pol, const Mat& A, const Mat& B, float old, i64 i, i64 j, i64 k, i64 kread,
              bool raw = false) {
  return test_support::policy_element(
      pol, [&](i64 p) { return A.at(i, p); }, [&](i64 p) { return B.at(p, j); }, old, k, kread, raw);
}

struct Case {
  i64 m, n, k;
  gh::ChainPolicy pol;
  i64 kread;
};

// The products' own policies and the engine's edges: one chain, chains shorter and longer
// than a packed segment (256), the oracle's leaves, the decomposition's 4096-blocks.
const std::vector<Case>& cases() {
  using gh::ChainFold;
  static const std::vector<Case> c = {
      {1, 1, 1, {0, ChainFold::InOrder, false}, -1},
      {5, 17, 0, {0, ChainFold::InOrder, true}, -1},
      {6, 16, 300, {0, ChainFold::InOrder, true}, -1},
      {13, 33, 257, {0, ChainFold::InOrder, false}, -1},
      {7, 3, 129, {0, ChainFold::InOrder, true}, -1},
      {40, 3, 70, {0, ChainFold::InOrder, false}, -1},
      {97, 47, 520, {0, ChainFold::InOrder, true}, -1},
      {12, 32, 600, {5, ChainFold::Tree, false}, -1},
      {19, 50, 1000, {128, ChainFold::Tree, false}, -1},
      {25, 31, 200, {128, ChainFold::Tree, false}, 100},
      {11, 29, 777, {300, ChainFold::Tree, false}, 640},
      {3, 70, 9000, {4096, ChainFold::InOrder, false}, -1},
      {14, 18, 4097, {4096, ChainFold::InOrder, false}, -1},
      {9, 21, 1500, {512, ChainFold::InOrder, false}, -1},
      {61, 130, 90, {7, ChainFold::InOrder, false}, -1},
      {862, 190, 40, {0, ChainFold::InOrder, true}, -1},  // windows claimed in two bands (3 workers)
      // Few tiles, many chains: the chains are computed apart and folded afterwards.
      {5, 40, 3333, {256, ChainFold::Tree, true}, -1},
      {20, 17, 2900, {256, ChainFold::InOrder, true}, 1800},
      {1, 30, 5000, {256, ChainFold::Tree, false}, 2000},
      {64, 64, 8269, {300, ChainFold::Tree, false}, 5000},
      {2, 9, 2600, {256, ChainFold::Tree, true}, 10},
      // Unfused steps: the product rounded and flushed before the sum.
      {13, 33, 257, {0, ChainFold::InOrder, false, gh::ChainStep::Unfused}, -1},
      {97, 47, 520, {0, ChainFold::InOrder, true, gh::ChainStep::Unfused}, -1},
      {40, 3, 70, {0, ChainFold::InOrder, false, gh::ChainStep::Unfused}, -1},
      {12, 32, 600, {5, ChainFold::Tree, false, gh::ChainStep::Unfused}, 500},
      {5, 40, 3333, {256, ChainFold::Tree, true, gh::ChainStep::Unfused}, -1},
      {20, 17, 2900, {256, ChainFold::InOrder, true, gh::ChainStep::Unfused}, 1800},
      // Chains taken from the output in order; short chains fold in the register tiles.
      {7, 50, 32, {0, ChainFold::Subtract, false}, -1},
      {13, 33, 96, {32, ChainFold::Subtract, false}, -1},
      {97, 47, 256, {32, ChainFold::Subtract, true}, -1},
      {40, 3, 70, {32, ChainFold::Subtract, false}, -1},
      {19, 50, 1000, {128, ChainFold::Subtract, false}, -1},
      {30, 45, 200, {32, ChainFold::InOrder, true}, -1},
      {25, 31, 200, {32, ChainFold::Subtract, false}, 100},
      {11, 29, 777, {300, ChainFold::Subtract, false}, 640},
      {12, 32, 600, {5, ChainFold::Subtract, false, gh::ChainStep::Unfused}, -1},
      {5, 40, 3333, {256, ChainFold::Subtract, false}, -1},
      {6, 16, 0, {32, ChainFold::Subtract, false}, -1},
  };
  return c;
}

std::string name(const Case& c) {
  return std::to_string(c.m) + "x" + std::to_string(c.n) + "x" + std::to_string(c.k) + " chain " +
         std::to_string(c.pol.chain) +
         (c.pol.fold == gh::ChainFold::Tree       ? " tree"
          : c.pol.fold == gh::ChainFold::Subtract ? " subtract"
                                                  : " in-order") +
         (c.pol.accumulate ? " acc" : "") + (c.pol.step == gh::ChainStep::Unfused ? " unfused" : "") + " kread " +
         std::to_string(c.kread);
}

constexpr unsigned kModes[] = {0x1f80u /* nearest */, 0x9fc0u /* FTZ, DAZ */, 0x7f80u /* toward zero */,
                               0x5fc0u /* upward, DAZ */};

}  // namespace

TEST(GemmEngine, EveryPolicyEqualsItsElementRule) {
  std::mt19937 rng(64);
  const unsigned saved = _mm_getcsr();
  for (const Case& c : cases()) {
    for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny}) {
      const int la = static_cast<int>(rng() % 4), lb = static_cast<int>(rng() % 4);
      const Mat A = make_mat(c.m, c.k, la, f, rng), B = make_mat(c.k, c.n, lb, f, rng);
      // C with padded rows: the padding must come back untouched.
      const i64 ldc = c.n + 2;
      const std::vector<float> C0 = make_values(static_cast<std::size_t>(c.m * ldc), f, rng);
      for (unsigned mode : kModes) {
        _mm_setcsr(mode);
        std::vector<float> want(C0);
        for (i64 i = 0; i < c.m; ++i)
          for (i64 j = 0; j < c.n; ++j)
            want[static_cast<std::size_t>(i * ldc + j)] = element(c.pol, A, B, C0[i * ldc + j], i, j, c.k, c.kread);
        _mm_setcsr(saved);
        for_each_vector_width([&](const char* form) {
          for_each_worker_count([&](const std::string& workers) {
            std::vector<float> got(C0);
            gh::EngineOptions opt;
            opt.kread = c.kread;
            opt.max_tasks = gh::engine_default_tasks();
            opt.min_task_work = 1;  // small products split too
            _mm_setcsr(mode);
            gh::engine_gemm(c.pol, c.m, c.n, c.k, {A.data.data(), A.rs, A.cs}, {B.data.data(), B.rs, B.cs},
                            {got.data(), ldc, 1}, opt);
            const unsigned after = _mm_getcsr();
            _mm_setcsr(saved);
            ASSERT_EQ(after, mode) << name(c);
            for (std::size_t t = 0; t < want.size(); ++t)
              ASSERT_TRUE(same(got[t], want[t]))
                  << name(c) << " " << flavour_name(f) << " layouts " << la << "/" << lb << " mode 0x" << std::hex
                  << mode << std::dec << " " << form << " workers " << workers << " at " << t << ": got "
                  << got[t] << " want " << want[t];
          });
        });
      }
    }
  }
}

TEST(GemmEngine, StrictAndSubnormalChainsKeepTheRule) {
  // Position 0 leaves -1e-39 (subnormal); the rule goes on from -0.0, so position 1 gives
  // exactly the smallest normal value. Rows alternate with an ordinary chain, so clean and
  // recomputed tiles share one call; the chain spans several packed segments.
  const i64 m = 13, n = 40, k = 700;
  Mat A{std::vector<float>(static_cast<std::size_t>(m * k), 0.0f), k, 1};
  Mat B{std::vector<float>(static_cast<std::size_t>(k * n), 0.0f), n, 1};
  for (i64 i = 0; i < m; ++i) {
    A.data[i * k + 300] = i % 2 ? -1e-39f : 0.5f;
    A.data[i * k + 301] = i % 2 ? 1.1754944e-38f : 0.25f;
  }
  for (i64 j = 0; j < n; ++j) B.data[300 * n + j] = B.data[301 * n + j] = 1.0f;
  for (bool strict : {false, true}) {
    for_each_vector_width([&](const char* form) {
      std::vector<float> C(static_cast<std::size_t>(m * n));
      gh::EngineOptions opt;
      opt.strict = strict;
      gh::engine_gemm({0, gh::ChainFold::InOrder, false}, m, n, k, {A.data.data(), k, 1}, {B.data.data(), n, 1},
                      {C.data(), n, 1}, opt);
      for (i64 i = 0; i < m; ++i)
        for (i64 j = 0; j < n; ++j)
          ASSERT_TRUE(same(C[i * n + j], element({}, A, B, 0.0f, i, j, k, -1))) << form << " strict " << strict;
      EXPECT_EQ(std::bit_cast<std::uint32_t>(C[n]), 0x00800000u) << form;
    });
  }
}

TEST(GemmEngine, UnfusedStepsRoundAndFlushEachProduct) {
  // On odd rows every product is below 2^-126: flushed alone it adds nothing, while a fused
  // step adds it to the running 2^-125 and more. On even rows the products are ordinary, of
  // alternating sign, and round before the sum, which a fused step does not. Chains over
  // several segments, both widths, strict or not.
  const i64 m = 14, n = 35, k = 600;
  Mat A{std::vector<float>(static_cast<std::size_t>(m * k)), k, 1};
  Mat B{std::vector<float>(static_cast<std::size_t>(k * n)), n, 1};
  for (i64 i = 0; i < m; ++i)
    for (i64 p = 0; p < k; ++p)
      A.data[i * k + p] = i % 2 ? std::ldexp(1.0f + (p % 64) / 64.0f, -64)
                                : std::ldexp((p % 2 ? -1.0f : 1.0f) / (3 + p % 7), 64);
  for (i64 p = 0; p < k; ++p)
    for (i64 j = 0; j < n; ++j) B.data[p * n + j] = std::ldexp(1.0f + (j % 16) / 16.0f, -64);
  const gh::ChainPolicy unfused{0, gh::ChainFold::InOrder, true, gh::ChainStep::Unfused};
  const gh::ChainPolicy fused{0, gh::ChainFold::InOrder, true};
  // Odd rows start from 2^-125, where a fused step's subnormal product still counts.
  const float tiny = std::ldexp(1.0f, -125);
  std::vector<float> C0(static_cast<std::size_t>(m * n)), want(C0.size()), other(C0.size());
  for (i64 i = 0; i < m; ++i)
    for (i64 j = 0; j < n; ++j) {
      C0[i * n + j] = i % 2 ? tiny : 0.5f;
      want[i * n + j] = element(unfused, A, B, C0[i * n + j], i, j, k, -1);
      other[i * n + j] = element(fused, A, B, C0[i * n + j], i, j, k, -1);
    }
  ASSERT_EQ(want[n], tiny) << "subnormal products must add nothing";
  ASSERT_NE(other[n], tiny);
  int changed = 0;
  for (i64 j = 0; j < n; ++j)
    changed += std::bit_cast<std::uint32_t>(want[j]) != std::bit_cast<std::uint32_t>(other[j]);
  ASSERT_GT(changed, n / 2) << "rounded products must change ordinary chains";
  for (bool strict : {false, true}) {
    for_each_vector_width([&](const char* form) {
      for_each_worker_count([&](const std::string& workers) {
        std::vector<float> C(C0);
        gh::EngineOptions opt;
        opt.strict = strict;
        opt.max_tasks = gh::engine_default_tasks();
        opt.min_task_work = 1;
        gh::engine_gemm(unfused, m, n, k, {A.data.data(), k, 1}, {B.data.data(), n, 1}, {C.data(), n, 1}, opt);
        for (std::size_t t = 0; t < C.size(); ++t)
          ASSERT_TRUE(same(C[t], want[t])) << form << " strict " << strict << " workers " << workers << " at " << t;
      });
    });
  }
}

TEST(GemmEngine, ChainsEndingInSignedZerosFoldByTheRule) {
  // Every product is a negative subnormal, so every chain ends at -0.0: the in-order fold
  // starts from +0.0 and gives +0.0, the tree of -0.0 partials keeps -0.0, one chain is -0.0.
  const i64 m = 7, n = 18, k = 9;
  const Mat A{std::vector<float>(static_cast<std::size_t>(m * k), -1e-30f), k, 1};
  const Mat B{std::vector<float>(static_cast<std::size_t>(k * n), 1e-9f), n, 1};
  for (gh::ChainFold fold : {gh::ChainFold::InOrder, gh::ChainFold::Tree}) {
    for (i64 chain : {0, 1, 4}) {
      const gh::ChainPolicy pol{chain, fold, false};
      for_each_vector_width([&](const char* form) {
        std::vector<float> C(static_cast<std::size_t>(m * n), 1.0f);
        gh::engine_gemm(pol, m, n, k, {A.data.data(), k, 1}, {B.data.data(), n, 1}, {C.data(), n, 1}, {});
        for (float x : C)
          ASSERT_EQ(std::bit_cast<std::uint32_t>(x), std::bit_cast<std::uint32_t>(element(pol, A, B, 0, 0, 0, k, -1)))
              << form << " chain " << chain;
      });
    }
  }
}

TEST(GemmEngine, RawOperandsEnterTheChainsUnflushed) {
  // Subnormal-heavy operands taken as read: a subnormal times a large value is an ordinary
  // product, which flushing the operand would turn into zero. Both vector widths, several
  // worker counts, the caller's modes (under DAZ the hardware reads such operands as zero).
  std::mt19937 rng(77);
  const unsigned saved = _mm_getcsr();
  const std::vector<Case> raw_cases = {{4, 40, 37, {0, gh::ChainFold::InOrder, false}, -1},
                                       {13, 33, 600, {0, gh::ChainFold::InOrder, true}, -1},
                                       {9, 21, 1500, {512, gh::ChainFold::Tree, false}, -1}};
  for (const Case& c : raw_cases) {
    Mat A = make_mat(c.m, c.k, 0, Flavour::Tiny, rng), B = make_mat(c.k, c.n, 1, Flavour::Plain, rng);
    // Every third A value subnormal, B scaled so that its products are ordinary numbers.
    for (std::size_t t = 0; t < A.data.size(); ++t) A.data[t] = t % 3 ? A.data[t] * 1e-30f : (t % 2 ? 1e-39f : -3e-41f);
    for (float& b : B.data) b *= 1e30f;
    const std::vector<float> C0 = make_values(static_cast<std::size_t>(c.m * c.n), Flavour::Plain, rng);
    for (unsigned mode : kModes) {
      _mm_setcsr(mode);
      std::vector<float> want(C0), flushed(C0);
      for (i64 i = 0; i < c.m; ++i)
        for (i64 j = 0; j < c.n; ++j) {
          want[i * c.n + j] = element(c.pol, A, B, C0[i * c.n + j], i, j, c.k, c.kread, true);
          flushed[i * c.n + j] = element(c.pol, A, B, C0[i * c.n + j], i, j, c.k, c.kread);
        }
      _mm_setcsr(saved);
      if (mode == kModes[0]) {
        ASSERT_NE(want, flushed) << "the fixture must tell the two rules apart";
      }
      for_each_vector_width([&](const char* form) {
        for_each_worker_count([&](const std::string& workers) {
          std::vector<float> got(C0);
          gh::EngineOptions opt;
          opt.flush_operands = false;
          opt.max_tasks = gh::engine_default_tasks();
          opt.min_task_work = 1;
          _mm_setcsr(mode);
          gh::engine_gemm(c.pol, c.m, c.n, c.k, {A.data.data(), A.rs, A.cs}, {B.data.data(), B.rs, B.cs},
                          {got.data(), c.n, 1}, opt);
          _mm_setcsr(saved);
          for (std::size_t t = 0; t < want.size(); ++t)
            ASSERT_TRUE(same(got[t], want[t])) << name(c) << " mode 0x" << std::hex << mode << std::dec << " "
                                               << form << " workers " << workers << " at " << t;
        });
      });
    }
  }
}

TEST(GemmEngine, PackedLeftKeepsEachProductsRule) {
  // A packed once, then overwritten: every product against it is that of A as packed, with
  // right operands of other widths and layouts.
  std::mt19937 rng(65);
  for (const Case& c : cases()) {
    const Flavour f = rng() % 2 != 0 ? Flavour::Specials : Flavour::Tiny;
    const int la = static_cast<int>(rng() % 4);
    const Mat A = make_mat(c.m, c.k, la, f, rng);
    const i64 widths[] = {c.n, 1 + static_cast<i64>(rng() % 40)};
    std::vector<Mat> Bs;
    std::vector<std::vector<float>> C0, want;
    for (i64 n : widths) {
      Bs.push_back(make_mat(c.k, n, static_cast<int>(rng() % 4), f, rng));
      C0.push_back(make_values(static_cast<std::size_t>(c.m * n), f, rng));
      want.push_back(C0.back());
      for (i64 i = 0; i < c.m; ++i)
        for (i64 j = 0; j < n; ++j)
          want.back()[i * n + j] = element(c.pol, A, Bs.back(), C0.back()[i * n + j], i, j, c.k, c.kread);
    }
    for_each_vector_width([&](const char* form) {
      for_each_worker_count([&](const std::string& workers) {
        // Packed on the products' tasks, or beside another operand in one launch of three
        // tasks, for products on one.
        for (const bool together : {false, true}) {
          Mat a = A;
          gh::EngineOptions opt;
          opt.kread = c.kread;
          opt.max_tasks = together ? 1 : gh::engine_default_tasks();
          opt.min_task_work = 1;
          std::vector<gh::PackedLeft> all;
          if (together) {
            const gh::PackedLeft::Spec specs[] = {{c.pol, c.m, c.k, {a.data.data(), a.rs, a.cs}, opt},
                                                  {c.pol, c.k, c.m, {a.data.data(), a.cs, a.rs}, opt}};
            all = gh::PackedLeft::pack_all(specs, 3);
          } else {
            all.emplace_back(c.pol, c.m, c.k, gh::Operand{a.data.data(), a.rs, a.cs}, opt);
          }
          const gh::PackedLeft& packed = all[0];
          std::fill(a.data.begin(), a.data.end(), std::nanf(""));
          for (std::size_t q = 0; q < Bs.size(); ++q) {
            std::vector<float> got(C0[q]);
            packed.multiply(widths[q], {Bs[q].data.data(), Bs[q].rs, Bs[q].cs}, {got.data(), widths[q], 1});
            for (std::size_t t = 0; t < got.size(); ++t)
              ASSERT_TRUE(same(got[t], want[q][t]))
                  << name(c) << " n " << widths[q] << " " << flavour_name(f) << " " << form << " workers " << workers
                  << (together ? " packed together" : "") << " at " << t;
          }
        }
      });
    });
  }
}

// ---- The ported users, each against its own element rule. ----

TEST(GemmEngineUsers, DecompositionGemmIsChainsOf4096InOrder) {
  std::mt19937 rng(30);
  struct S {
    i64 m, k, n;
  };
  for (S s : {S{3, 4097, 40}, S{40, 8200, 3}, S{70, 300, 90}, S{1, 5000, 17}}) {
    for (bool ta : {false, true})
      for (bool tb : {false, true}) {
        const Mat A = make_mat(ta ? s.k : s.m, ta ? s.m : s.k, 0, Flavour::Specials, rng);
        const Mat B = make_mat(tb ? s.n : s.k, tb ? s.k : s.n, 0, Flavour::Specials, rng);
        const Mat opA{A.data, ta ? 1 : s.k, ta ? s.m : 1}, opB{B.data, tb ? 1 : s.n, tb ? s.k : 1};
        for_each_worker_count([&](const std::string& workers) {
          std::vector<float> C(static_cast<std::size_t>(s.m * s.n), 7.0f);
          deruzo::x_decomp::host::HostExec::gemm(A.data, B.data, C, s.m, s.k, s.n, ta, tb);
          for (i64 i = 0; i < s.m; ++i)
            for (i64 j = 0; j < s.n; ++j)
              ASSERT_TRUE(same(C[i * s.n + j], element({4096, gh::ChainFold::InOrder, false}, opA, opB, 0, i, j, s.k, -1)))
                  << s.m << "x" << s.k << "x" << s.n << " " << ta << tb << " workers " << workers;
        });
      }
  }
}

TEST(GemmEngineUsers, DecompositionPackHasTheBitsOfGemm) {
  // op(X) packed once as the left factor, and as the transposed right one; matrix-vector
  // shapes, which gemm takes off the engine, included.
  using deruzo::x_decomp::host::HostExec;
  std::mt19937 rng(32);
  struct S {
    i64 m, k, n;
  };
  for (S s : {S{40, 8200, 3}, S{70, 300, 90}, S{1, 5000, 17}, S{33, 129, 1}, S{1, 64, 1}}) {
    for (bool tx : {false, true})
      for (bool t : {false, true}) {
        const auto X = make_values(static_cast<std::size_t>(s.m * s.k), Flavour::Specials, rng);
        const auto B = make_values(static_cast<std::size_t>(s.k * s.n), Flavour::Specials, rng);
        for_each_worker_count([&](const std::string& workers) {
          const HostExec::GemmPack pack(X, s.m, s.k, tx);
          std::vector<float> got(static_cast<std::size_t>(s.m * s.n), 7.0f), want(got);
          pack.left(B, got, s.n, t);
          HostExec::gemm(X, B, want, s.m, s.k, s.n, tx, t);
          for (std::size_t e = 0; e < want.size(); ++e)
            ASSERT_TRUE(same(got[e], want[e])) << "left " << s.m << "x" << s.k << "x" << s.n << " " << tx << t
                                               << " workers " << workers;
          std::fill(got.begin(), got.end(), 7.0f);
          std::fill(want.begin(), want.end(), 7.0f);
          pack.right(B, got, s.n, t);
          HostExec::gemm(B, X, want, s.n, s.k, s.m, t, !tx);
          for (std::size_t e = 0; e < want.size(); ++e)
            ASSERT_TRUE(same(got[e], want[e])) << "right " << s.m << "x" << s.k << "x" << s.n << " " << tx << t
                                               << " workers " << workers;
        });
      }
  }
}

TEST(GemmEngineUsers, EstimatorsGemmIsTheOracle) {
  std::mt19937 rng(31);
  struct S {
    i64 m, n, k;
  };
  for (S s : {S{8, 1, 5}, S{7, 9, 300}, S{33, 7, 129}, S{5, 40, 1}}) {
    for (i64 op : {0, 1, 2}) {
      const auto A = make_values(static_cast<std::size_t>(s.m * s.k), Flavour::Tiny, rng);
      const auto B = make_values(static_cast<std::size_t>(s.n * s.k), Flavour::Tiny, rng);
      const auto got = deruzo::core::host_gemm_identical(A, B, op, s.m, s.n, s.k);
      const auto want = gh::gemm_oracle_at_leaf(A, B, op, s.m, s.n, s.k, gh::standard_leaf_length(s.k));
      for (std::size_t t = 0; t < want.size(); ++t) ASSERT_TRUE(same(got[t], want[t])) << op << " " << t;
    }
  }
}

namespace {

deruzo::sequence::ops::Args zero_args() {
  deruzo::sequence::ops::Args a;
  std::memset(&a, 0, sizeof a);
  return a;
}

}  // namespace

TEST(GemmEngineUsers, ExecutorSplitPartialsAndColumnSums) {
  using deruzo::sequence::exec::HostExec;
  std::mt19937 rng(20);
  const i64 M = 9, N = 37, K = 1300, S = 3, kc = 512;
  const Mat A = make_mat(M, K, 2, Flavour::Specials, rng), B = make_mat(K, N, 1, Flavour::Specials, rng);
  const Mat X = make_mat(3000, 150, 2, Flavour::Tiny, rng);
  for (const char* w : {"1", "3", "32"}) {
    HostExec ex(std::atoi(w));
    // Partial phase: chunk s is its own chain from +0 over [s·kc, min(s·kc + kc, K)).
    std::vector<float> P(static_cast<std::size_t>(S * M * N), 9.0f);
    auto a = zero_args();
    a.p0 = const_cast<float*>(A.data.data()), a.p1 = const_cast<float*>(B.data.data()), a.p3 = P.data();
    a.i0 = M, a.i1 = N, a.i2 = K, a.i3 = A.rs, a.i4 = A.cs, a.i5 = B.rs, a.i6 = B.cs, a.i9 = S, a.i10 = kc;
    ex.launch<64>(a, S * M * N);
    for (i64 s = 0; s < S; ++s) {
      const i64 lo = s * kc, len = std::min(kc, K - lo);
      const Mat As{A.data, A.rs, A.cs}, Bs{B.data, B.rs, B.cs};
      for (i64 e = 0; e < M * N; ++e) {
        const i64 r = e / N, c = e % N;
        float z = 0.0f;
        for (i64 p = lo; p < lo + len; ++p) z = fl(std::fma(fl(Bs.at(p, c)), fl(As.at(r, p)), z));
        ASSERT_TRUE(same(P[s * M * N + e], z)) << "workers " << w << " chunk " << s << " item " << e;
      }
    }
    // Column sums, plain and accumulating, then OP61's division.
    for (i64 acc : {0, 1}) {
      std::vector<float> out = make_values(150, Flavour::Tiny, rng), want(out);
      for (i64 j = 0; j < 150; ++j) {
        float s = acc ? fl(want[j]) : 0.0f;
        for (i64 t = 0; t < 3000; ++t) s = fl(s + fl(X.at(t, j)));
        want[j] = s;
      }
      auto c = zero_args();
      c.p0 = const_cast<float*>(X.data.data()), c.p1 = out.data(), c.i0 = 3000, c.i2 = X.rs, c.i3 = acc;
      ex.launch<3>(c, 150);
      for (i64 j = 0; j < 150; ++j) ASSERT_TRUE(same(out[j], want[j])) << "workers " << w << " acc " << acc << " col " << j;
    }
  }
}
