// Storage kept per thread between calls, and products whose weights are copied range by range
// into it: a block is reused by the next call of its thread and never shared by two live
// handles; the products give the element rule's bits and name each weight's first NaN or
// infinity.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <latch>
#include <limits>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "core/isa.hpp"
#include "core/kept_floats.hpp"
#include "runtime/kept_bytes.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_scanned_weights.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "transformer_test_support.hpp"
#include "test_support.hpp"

namespace gh = deruzo::gemm::host;
using deruzo::runtime::kept_total_bytes;
using deruzo::core::KeptFloats;
using deruzo::core::KeptLists;
using deruzo::core::KeptSlot;
using deruzo::core::KeptValues;
using transformer_test::Threads;

namespace {

TEST(KeptFloats, ReusedByTheNextCallOfItsThreadNeverShared) {
  const float* first = nullptr;
  {
    KeptFloats a(KeptSlot::Call, 1000);
    EXPECT_TRUE(a.kept());
    first = a.data();
    // A nested use of the same slot gets a block of its own.
    KeptFloats b(KeptSlot::Call, 10);
    EXPECT_FALSE(b.kept());
    EXPECT_NE(b.data(), first);
    // Another slot is its own block.
    KeptFloats c(KeptSlot::Task, 10);
    EXPECT_TRUE(c.kept());
    EXPECT_NE(c.data(), first);
  }
  {
    // The next call of this thread, no larger: the same block.
    KeptFloats a(KeptSlot::Call, 900);
    EXPECT_EQ(a.data(), first);
  }
  const float* other = nullptr;
  std::thread([&] {
    KeptFloats a(KeptSlot::Call, 1000);
    other = a.data();
  }).join();
  EXPECT_NE(other, first);
  // Past the per-block cap: a block of the handle's own.
  KeptFloats huge(KeptSlot::Range, (std::int64_t{256} << 20) / 4 + 1);
  EXPECT_FALSE(huge.kept());
}

TEST(KeptFloats, ListsAreAlignedAndApart) {
  const std::int64_t counts[] = {3, 0, 17, 64, 1};
  const KeptLists l(KeptSlot::Call, counts);
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(l[i].size(), static_cast<std::size_t>(counts[i]));
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(l[i].data()) % 64, 0u) << i;
    if (i > 0) {
      EXPECT_GE(l[i].data(), l[i - 1].data() + counts[i - 1]) << i;
    }
  }
}

// Lists named by one table take its order and counts, each aligned and apart from the last.
#define NAMED_LISTS(X) X(first, 3) X(empty, 0) X(odd, 17) X(line, 64) X(last, 1)
struct NamedLists {
  NAMED_LISTS(DERUZO_KEPT_LIST)
};

TEST(KeptFloats, NamedListsTakeTheTableOrderAndCounts) {
  const std::int64_t counts[] = {NAMED_LISTS(DERUZO_KEPT_COUNT)};
  const deruzo::core::KeptNamed<NamedLists> kept(KeptSlot::Call, counts);
  const NamedLists& n = kept.lists();
  const std::span<float> in_order[] = {n.first, n.empty, n.odd, n.line, n.last};
  for (std::size_t i = 0; i < 5; ++i) {
    EXPECT_EQ(in_order[i].size(), static_cast<std::size_t>(counts[i])) << i;
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(in_order[i].data()) % 64, 0u) << i;
    if (i > 0) {
      EXPECT_GE(in_order[i].data(), in_order[i - 1].data() + counts[i - 1]) << i;
    }
  }
}

// Values of other types take the same blocks, under the same caps.
TEST(KeptFloats, ValuesShareTheSlotsBlocks) {
  const void* block = nullptr;
  {
    KeptFloats f(KeptSlot::Task, 1000);
    block = f.data();
  }
  {
    KeptValues<std::int64_t> v(KeptSlot::Task, 400);
    ASSERT_TRUE(v.kept());
    EXPECT_EQ(static_cast<const void*>(v.data()), block);
    ASSERT_EQ(v.size(), 400u);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::int64_t{1} << 40 | static_cast<std::int64_t>(i);
    for (std::size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], std::int64_t{1} << 40 | static_cast<std::int64_t>(i));
    const KeptValues<std::int64_t> nested(KeptSlot::Task, 4);
    EXPECT_FALSE(nested.kept());
  }
  const KeptValues<std::int32_t> none(KeptSlot::Call, 0);
  EXPECT_EQ(none.size(), 0u);
  // Within the per-block cap in values, past it in bytes: a block of the handle's own.
  const KeptValues<std::int64_t> huge(KeptSlot::Range, (std::int64_t{256} << 20) / 8 + 1);
  EXPECT_FALSE(huge.kept());
}

// ---- the common cap, the GEMM engine's scratch included --------------------------------------

std::vector<float> values(std::mt19937& g, std::int64_t n);
bool same(float a, float b);

// Threads that each take a kept block and hold it until the end of the scope.
class Holders {
 public:
  // A block whose reserve stays within `bytes` (growth room included); false when none was kept.
  bool hold(std::size_t bytes) {
    const std::size_t slack = std::size_t{1} << 20;
    if (bytes <= 2 * slack) return false;
    const auto count = static_cast<std::int64_t>((bytes - slack) / 9 * 8 / sizeof(float));
    bool kept = false;
    std::latch taken(1);
    threads_.emplace_back([&, count] {
      const KeptFloats block(KeptSlot::Range, count);
      kept = block.kept();
      taken.count_down();
      release_.wait();
    });
    taken.wait();
    return kept;
  }
  ~Holders() {
    release_.count_down();
    for (std::thread& t : threads_) t.join();
  }

 private:
  std::latch release_{1};
  std::vector<std::thread> threads_;
};

// Many threads multiplying on the engine keep their packed operands and partials in the one
// count: while they live the count holds them and stays within the cap, a thread that finds
// the cap taken still gets the product's bits, and when they end the count is back.
TEST(KeptFloats, EngineScratchCountsUnderTheCommonCap) {
  constexpr int kThreads = 16;
  constexpr std::int64_t m = 96, n = 80, k = 300;
  std::mt19937 g(3);
  const std::vector<float> A = values(g, m * k), B = values(g, k * n);
  const auto run = [&](std::vector<float>& C) {
    gh::engine_gemm(gh::ChainPolicy{}, m, n, k, {A.data(), k, 1}, {B.data(), n, 1}, {C.data(), n, 1},
                    gh::EngineOptions{});
  };
  std::vector<float> want(static_cast<std::size_t>(m * n));
  run(want);
  // The bytes the threads added to the count while all of them were alive.
  const auto many = [&](const char* at) {
    const std::size_t before = kept_total_bytes();
    std::vector<std::vector<float>> C(kThreads, std::vector<float>(static_cast<std::size_t>(m * n), -7.0f));
    std::latch ran(kThreads), done(1);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
      threads.emplace_back([&, t] {
        run(C[t]);
        ran.count_down();
        done.wait();
      });
    ran.wait();
    const std::size_t during = kept_total_bytes();
    done.count_down();
    for (std::thread& t : threads) t.join();
    EXPECT_LE(during, deruzo::runtime::kept_cap_bytes()) << at;
    EXPECT_EQ(kept_total_bytes(), before) << at;
    for (int t = 0; t < kThreads; ++t) {
      std::size_t e = 0;
      while (e < want.size() && same(C[t][e], want[e])) ++e;
      EXPECT_EQ(e, want.size()) << at << ", thread " << t << ": first element off";
    }
    return during - before;
  };
  // Room for all: each thread keeps at least its packed A and B.
  EXPECT_GE(many("room for all"), std::size_t{kThreads} * 2 * (m + n) * k * sizeof(float));
  // The cap nearly taken by other kept blocks: the threads add no more than the room left.
  constexpr std::size_t kLeft = std::size_t{6} << 20;
  Holders holders;
  while (deruzo::runtime::kept_cap_bytes() - kept_total_bytes() > kLeft + (std::size_t{2} << 20)) {
    const std::size_t room = deruzo::runtime::kept_cap_bytes() - kept_total_bytes() - kLeft;
    ASSERT_TRUE(holders.hold(std::min(room, deruzo::core::kKeptBlockBytes)));
  }
  const std::size_t left = deruzo::runtime::kept_cap_bytes() - kept_total_bytes();
  EXPECT_LE(many("cap nearly taken"), left);
}

// ---- products of copied weight ranges -------------------------------------------------------

std::vector<float> values(std::mt19937& g, std::int64_t n) {
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) x = u(g);
  // Subnormals and signed zeros, which the product flushes on the bits.
  if (n > 5) {
    v[1] = 1e-40f;
    v[4] = -0.0f;
  }
  return v;
}

bool same(float a, float b) { return std::memcmp(&a, &b, 4) == 0; }

TEST(CopiedRows, ProductsHaveTheElementRuleBitsAndNameFirstNonfinites) {
  struct Shape {
    std::int64_t m, n, k;
  };
  // Ranges of 32 rows and more, cut short at n; k below, at and above one leaf.
  const Shape shapes[] = {{1, 1, 1},     {1, 33, 200}, {1, 70, 2048}, {2, 65, 129},
                          {4, 40, 5632}, {6, 37, 300}, {1, 40, 203}};
  std::mt19937 g(5);
  std::vector<std::vector<float>> A, W, want;
  for (const Shape& s : shapes) {
    A.push_back(values(g, s.m * s.k));
    W.push_back(values(g, s.n * s.k));
    want.push_back(gh::gemm_oracle_at_leaf(A.back(), W.back(), 1, s.m, s.n, s.k, gh::standard_leaf_length(s.k)));
  }
  // Two blocks: a copy and a scan only, each with a NaN and an infinity after it.
  std::vector<float> src = values(g, 100000), src2 = values(g, 70000);
  src[70001] = std::numeric_limits<float>::quiet_NaN();
  src[99999] = INFINITY;
  src2[40000] = -INFINITY;
  W[2][5 * 2048 + 7] = INFINITY;
  W[2][69 * 2048] = std::numeric_limits<float>::quiet_NaN();
  want[2] = gh::gemm_oracle_at_leaf(A[2], W[2], 1, 1, 70, 2048, gh::standard_leaf_length(2048));
  // Past the last whole block of eight positions, in a whole group of eight rows.
  W[6][8 * 203 + 201] = -INFINITY;
  want[6] = gh::gemm_oracle_at_leaf(A[6], W[6], 1, 1, 40, 203, gh::standard_leaf_length(203));
  const std::int64_t want_first[] = {-1, -1, 5 * 2048 + 7, -1, -1, -1, 8 * 203 + 201};
  for (const bool narrow : {false, true}) {
    const test_support::VectorWidth kernel_width(narrow);
    // With and without more tasks than the products' values give (a decode step's scan
    // asks for them), some of them with no piece of their own.
    for (const char* n : {"1", "3", static_cast<const char*>(nullptr)}) {
      for (const std::int64_t min_tasks : {0, 40}) {
        Threads t(n);
        std::vector<std::vector<float>> C;
        std::vector<gh::ScannedProduct> p;
        for (std::size_t i = 0; i < std::size(shapes); ++i) {
          C.emplace_back(static_cast<std::size_t>(shapes[i].m * shapes[i].n), -7.0f);
          p.push_back({A[i].data(), W[i].data(), C[i].data(), shapes[i].m, shapes[i].n, shapes[i].k});
        }
        std::vector<float> copied(src.size(), -7.0f);
        const gh::ScannedBlock blocks[] = {{src.data(), copied.data(), 100000}, {src2.data(), nullptr, 70000}};
        std::vector<std::int64_t> first(p.size() + 2, 99);
        gh::scanned_weights_run(p, blocks, first, {.min_tasks = min_tasks});
        const std::string at = std::string("workers ") + (n ? n : "unset") + (narrow ? ", narrow" : "") +
                               ", at least " + std::to_string(min_tasks) + " tasks";
        for (std::size_t i = 0; i < p.size(); ++i) {
          for (std::size_t e = 0; e < want[i].size(); ++e)
            ASSERT_TRUE(same(C[i][e], want[i][e])) << "product " << i << " element " << e << ", " << at;
          EXPECT_EQ(first[i], want_first[i]) << "product " << i << ", " << at;
        }
        EXPECT_EQ(std::memcmp(copied.data(), src.data(), src.size() * 4), 0) << at;
        EXPECT_EQ(first[p.size()], 70001) << at;
        EXPECT_EQ(first[p.size() + 1], 40000) << at;
      }
    }
  }
}

// A step of small weights beside many short blocks (a row of B and C channels per carried
// position, as a decode step lists them): its values, not its pieces, set the task count,
// so the runs are few and long. Totals under one task's share, at a few shares and at many,
// a NaN or an infinity in the last piece of a block and in a product's last row, each
// named, every copy whole; 1, 2, 3 and 8 workers and unset.
TEST(CopiedRows, ManyShortBlocksOnFewTasksReadEveryValue) {
  struct Case {
    const char* what;
    std::int64_t n, k, blocks, len;
  };
  const Case cases[] = {{"under one share", 40, 96, 30, 256},
                        {"two shares", 64, 128, 120, 256},
                        {"three shares, odd lengths", 33, 200, 61, 901},
                        {"many shares", 96, 256, 400, 256}};
  for (const Case& c : cases) {
    std::mt19937 g(static_cast<unsigned>(c.blocks));
    const std::vector<float> A = values(g, c.k);
    std::vector<float> W = values(g, c.n * c.k);
    W[(c.n - 1) * c.k + c.k / 2] = -INFINITY;
    const std::vector<float> want = gh::gemm_oracle_at_leaf(A, W, 1, 1, c.n, c.k, gh::standard_leaf_length(c.k));
    std::vector<std::vector<float>> src;
    for (std::int64_t b = 0; b < c.blocks; ++b) src.push_back(values(g, c.len));
    src.back()[c.len - 1] = std::numeric_limits<float>::quiet_NaN();
    src[c.blocks / 2][3] = INFINITY;
    for (const char* w : {"1", "2", "3", "8", static_cast<const char*>(nullptr)}) {
      Threads t(w);
      const std::string at = std::string(c.what) + ", workers " + (w ? w : "unset");
      std::vector<float> C(static_cast<std::size_t>(c.n), -7.0f);
      const gh::ScannedProduct p[1] = {{A.data(), W.data(), C.data(), 1, c.n, c.k}};
      // Odd blocks are copied, even ones only scanned.
      std::vector<std::vector<float>> dst;
      std::vector<gh::ScannedBlock> blocks;
      for (std::int64_t b = 0; b < c.blocks; ++b) {
        dst.emplace_back(static_cast<std::size_t>(c.len), -7.0f);
        blocks.push_back({src[b].data(), b % 2 == 1 ? dst[b].data() : nullptr, c.len});
      }
      std::vector<std::int64_t> first(1 + blocks.size(), 99);
      gh::scanned_weights_run(p, blocks, first);
      for (std::int64_t e = 0; e < c.n; ++e) ASSERT_TRUE(same(C[e], want[e])) << "element " << e << ", " << at;
      EXPECT_EQ(first[0], (c.n - 1) * c.k + c.k / 2) << at;
      for (std::int64_t b = 0; b < c.blocks; ++b) {
        const std::int64_t hit = b == c.blocks - 1 ? c.len - 1 : b == c.blocks / 2 ? 3 : -1;
        EXPECT_EQ(first[1 + b], hit) << "block " << b << ", " << at;
        if (b % 2 == 1) {
          EXPECT_EQ(std::memcmp(dst[b].data(), src[b].data(), c.len * 4), 0) << "block " << b << ", " << at;
        }
      }
    }
  }
}

// Blocks of rows of a wider buffer (a channel range of each carried position, as a decode
// step lists them): each row's run is read, copied where asked, and named by its index in
// the buffer, while the values between the runs, NaNs here, are never read. Rows of one
// piece and of several, runs of a whole piece and longer, a hit in the first row and in the
// last, no rows at all; 1, 2, 3 and 8 workers and unset.
TEST(CopiedRows, BlocksOfRowsReadOnlyTheirRuns) {
  struct Case {
    const char* what;
    std::int64_t n, rows, stride, hit_row, hit_col;  // hit_row < 0: none
  };
  const Case cases[] = {{"few rows, one piece", 256, 5, 384, 0, 3},
                        {"many rows, several pieces", 256, 300, 2304, 299, 255},
                        {"odd runs and stride", 37, 1000, 41, 517, 36},
                        {"runs of a piece and more", 40000, 3, 40007, 2, 39999},
                        {"no hit", 256, 130, 300, -1, 0},
                        {"no rows", 256, 0, 300, -1, 0}};
  for (const Case& c : cases) {
    std::mt19937 g(static_cast<unsigned>(c.rows + c.n));
    const std::int64_t k = 64, n = 64;
    const std::vector<float> A = values(g, k), W = values(g, n * k);
    const std::vector<float> want = gh::gemm_oracle_at_leaf(A, W, 1, 1, n, k, gh::standard_leaf_length(k));
    std::vector<float> src = values(g, std::max<std::int64_t>(c.rows, 1) * c.stride);
    for (std::int64_t r = 0; r < c.rows; ++r)
      for (std::int64_t v = c.n; v < c.stride; ++v) src[r * c.stride + v] = std::numeric_limits<float>::quiet_NaN();
    if (c.hit_row >= 0) {
      src[c.hit_row * c.stride + c.hit_col] = INFINITY;
      if (c.hit_row + 1 < c.rows) src[(c.hit_row + 1) * c.stride] = -INFINITY;
    }
    for (const char* w : {"1", "2", "3", "8", static_cast<const char*>(nullptr)}) {
      Threads t(w);
      const std::string at = std::string(c.what) + ", workers " + (w ? w : "unset");
      std::vector<float> C(static_cast<std::size_t>(n), -7.0f);
      const gh::ScannedProduct p[1] = {{A.data(), W.data(), C.data(), 1, n, k}};
      std::vector<float> copied(static_cast<std::size_t>(c.rows * c.n) + 1, -7.0f);
      const gh::ScannedBlock blocks[] = {{src.data(), copied.data(), c.n, c.rows, c.stride},
                                         {src.data(), nullptr, c.n, c.rows, c.stride}};
      std::vector<std::int64_t> first(3, 99);
      gh::scanned_weights_run(p, blocks, first);
      for (std::int64_t e = 0; e < n; ++e) ASSERT_TRUE(same(C[e], want[e])) << "element " << e << ", " << at;
      const std::int64_t hit = c.hit_row >= 0 ? c.hit_row * c.stride + c.hit_col : -1;
      EXPECT_EQ(first[0], -1) << at;
      EXPECT_EQ(first[1], hit) << "copied, " << at;
      EXPECT_EQ(first[2], hit) << "scanned, " << at;
      for (std::int64_t r = 0; r < c.rows; ++r)
        ASSERT_EQ(std::memcmp(copied.data() + r * c.n, src.data() + r * c.stride, static_cast<std::size_t>(c.n) * 4), 0) << "row " << r << ", "
                                                                                               << at;
      EXPECT_EQ(copied.back(), -7.0f) << at;
    }
  }
}

// Single-row products, whose weight rows are multiplied where they lie, against the element
// rule: subnormal weights and running values (flushed on the bits, signs of zero included),
// non-finite weights (named, from the copy), a result that overflows from finite values,
// rows short of a group of eight, leaf counts that do not fill the four chains in flight and
// a short last leaf; under the caller's control bits (rounding, FTZ and DAZ, the denormal
// exception unmasked), which the call leaves as they were; both vector widths.
TEST(CopiedRows, SingleRowProductsReadInPlaceKeepTheElementRuleBits) {
  enum Fixture { kPlain, kTiny, kSubnormalWeights, kLoneSubnormal, kNan, kOverflow };
  struct Case {
    const char* what;
    std::int64_t n, k;
    Fixture fixture;
  };
  const Case cases[] = {
      {"eight leaves", 72, 1024, kPlain},
      {"five leaves", 64, 640, kPlain},
      {"three leaves", 40, 384, kPlain},
      {"two leaves", 24, 256, kPlain},
      {"two leaves and a short one", 16, 272, kPlain},
      {"one short leaf", 48, 96, kPlain},
      {"short last leaf", 32, 208, kPlain},
      {"rows past a group", 70, 1024, kPlain},
      {"subnormal partials", 64, 1024, kTiny},
      {"subnormal results", 48, 96, kTiny},
      {"subnormal weights", 64, 512, kSubnormalWeights},
      {"a lone subnormal weight", 16, 256, kLoneSubnormal},
      {"NaN past the first piece", 72, 1024, kNan},
      {"overflow", 40, 2048, kOverflow},
  };
  // Default, FTZ and DAZ, toward zero, down, the denormal exception unmasked.
  const unsigned modes[] = {0x1F80u, 0x9FC0u, 0x7F80u, 0x3F80u, 0x1E80u};
  std::mt19937 g(11);
  const unsigned saved = _mm_getcsr();
  for (const Case& c : cases) {
    std::vector<float> A = values(g, c.k), W = values(g, c.n * c.k);
    std::int64_t want_first = -1;
    if (c.fixture == kTiny) {
      // Products near 1e-38 whose sums wander through the subnormal range.
      for (std::int64_t i = 0; i < c.k; ++i) A[i] = (i % 3 == 0 ? 1e-19f : -1.3e-19f) * (1.0f + 0.01f * (i % 7));
      for (float& w : W) w *= 1e-19f;
    } else if (c.fixture == kSubnormalWeights) {
      for (std::size_t i = 0; i < W.size(); i += 7) W[i] = (i % 2 ? -1.0f : 1.0f) * 3e-41f;
    } else if (c.fixture == kLoneSubnormal) {
      // Rows whose one nonzero weight is a negative subnormal: the rule's +0, not -0.
      for (std::int64_t i = 0; i < c.k; ++i) A[i] = 0.5f + 0.001f * i;
      for (std::int64_t r = 0; r < c.n; r += 2) {
        std::fill(W.begin() + r * c.k, W.begin() + (r + 1) * c.k, 0.0f);
        W[r * c.k + r] = -1e-40f;
      }
    } else if (c.fixture == kNan) {
      want_first = 40 * c.k + 3;
      W[want_first] = std::numeric_limits<float>::quiet_NaN();
      W[50 * c.k] = INFINITY;
    } else if (c.fixture == kOverflow) {
      for (std::int64_t i = 0; i < c.k; ++i) {
        A[i] = 3e30f;
        W[9 * c.k + i] = 2e30f;
      }
    }
    for (const unsigned mode : modes) {
      _mm_setcsr(mode);
      const std::vector<float> want = gh::gemm_oracle_at_leaf(A, W, 1, 1, c.n, c.k, gh::standard_leaf_length(c.k));
      _mm_setcsr(saved);
      for (const bool narrow : {false, true}) {
        const test_support::VectorWidth kernel_width(narrow);
        for (const char* t : {"1", "3", static_cast<const char*>(nullptr)}) {
          Threads th(t);
          std::vector<float> C(static_cast<std::size_t>(c.n), -7.0f);
          const gh::ScannedProduct p[] = {{A.data(), W.data(), C.data(), 1, c.n, c.k}};
          std::int64_t first[1] = {99};
          _mm_setcsr(mode);
          gh::scanned_weights_run(p, {}, first);
          const unsigned after = _mm_getcsr();
          _mm_setcsr(saved);
          const std::string at = std::string(c.what) + ", mode " + std::to_string(mode) + ", workers " +
                                 (t ? t : "unset") + (narrow ? ", narrow" : "");
          EXPECT_EQ(after & ~0x3Fu, mode) << at;
          for (std::int64_t e = 0; e < c.n; ++e) ASSERT_TRUE(same(C[e], want[e])) << "element " << e << ", " << at;
          EXPECT_EQ(first[0], want_first) << at;
        }
      }
    }
  }
}

TEST(CopiedRows, FormedOperandsAreFormedOnceByEachThreadOfACall) {
  // A product whose rows each thread forms for itself: the bits of the same rows given, one
  // forming a thread a call (with one worker, once for all the pieces), and the next call's
  // rows formed anew, not the last call's kept.
  struct Former {
    const std::vector<float>* rows;
    mutable std::atomic<int> calls{0};
    static void form(const void* arg, float* room) {
      const Former& f = *static_cast<const Former*>(arg);
      std::memcpy(room, f.rows->data(), f.rows->size() * sizeof(float));
      f.calls.fetch_add(1, std::memory_order_relaxed);
    }
  };
  const std::int64_t n = 200, k = 1024;
  std::mt19937 g(5);
  const std::vector<float> W = values(g, n * k);
  for (const std::int64_t m : {1, 2}) {
    for (const char* t : {"1", "3", static_cast<const char*>(nullptr)}) {
      Threads th(t);
      for (int call = 0; call < 2; ++call) {
        const std::vector<float> A = values(g, m * k);
        std::vector<float> want(m * n), got(m * n, -7.0f);
        std::int64_t first[1] = {99};
        const gh::ScannedProduct given[] = {{A.data(), W.data(), want.data(), m, n, k, nullptr, nullptr, true}};
        gh::scanned_weights_run(given, {}, first);
        Former former{&A};
        const gh::ScannedProduct formed[] = {
            {nullptr, W.data(), got.data(), m, n, k, nullptr, nullptr, true, Former::form, &former}};
        gh::scanned_weights_run(formed, {}, first);
        const std::string at = "m " + std::to_string(m) + ", call " + std::to_string(call) + ", workers " +
                               (t ? t : "unset");
        for (std::int64_t e = 0; e < m * n; ++e) ASSERT_TRUE(same(got[e], want[e])) << "element " << e << ", " << at;
        EXPECT_EQ(first[0], -1) << at;
        EXPECT_GE(former.calls.load(), 1) << at;
        if (t != nullptr && std::string(t) == "1") {
          EXPECT_EQ(former.calls.load(), 1) << at;
        }
      }
    }
  }
}

}  // namespace
