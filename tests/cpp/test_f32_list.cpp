// The one-pass copy and non-finite scan behind the weight copies, and the list that carries
// its result: the copied bits, and the index a plain first-to-last scan names.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

#include "core/f32_list.hpp"
#include "core/nonfinite_scan.hpp"

namespace {

namespace dc = deruzo::core;

// Kept as bit patterns, since a float literal cannot name a payload. 0x7F800123 has the top
// mantissa bit clear, which makes it a signalling NaN, so a copy that quieted it would change the
// bits.
constexpr std::uint32_t kQuietNaN = 0x7FC00000u, kPayloadNaN = 0x7F800123u, kNegInf = 0xFF800000u;

// The reference answer: a value is non-finite when its eight exponent bits are all ones. For
// 0xFF800000 the mask leaves 0x7F800000, so an infinity counts as a NaN does; the sign and
// mantissa play no part.
std::int64_t plain_first(const std::vector<float>& v) {
  for (std::size_t i = 0; i < v.size(); ++i)
    if ((std::bit_cast<std::uint32_t>(v[i]) & 0x7f800000u) == 0x7f800000u) return static_cast<std::int64_t>(i);
  return -1;
}

struct Case {
  std::int64_t n;
  // Indexes must lie in [0, n) and need no order: the case that plants 900000, 70000 and 5 expects
  // 5.
  std::vector<std::pair<std::int64_t, std::uint32_t>> planted;  // index, bit pattern
};

// Sizes around the vector width, the flag block (4096) and the task split (2^16 per task);
// several planted values in different tasks, so the lowest must win.
const Case kCases[] = {
    {0, {}},
    {1, {}},
    {1, {{0, kQuietNaN}}},
    {31, {{30, kNegInf}}},
    {33, {{32, kPayloadNaN}}},
    {4097, {{4096, kQuietNaN}}},
    {4097, {{4095, kNegInf}, {4096, kQuietNaN}}},
    {(1 << 17) + 5, {}},
    {(1 << 20) + 7, {{(1 << 20) + 6, kPayloadNaN}}},
    {(1 << 20) + 7, {{900000, kNegInf}, {70000, kQuietNaN}, {5, 0x7F800000u}}},
    {(1 << 21) + 3, {{(1 << 21) - 1, kQuietNaN}, {(1 << 21) + 2, kNegInf}}},
};

std::vector<float> values_of(const Case& c) {
  // Seeding with n gives both tests the same values for a case, so a failure repeats.
  std::mt19937 g(static_cast<unsigned>(c.n));
  std::vector<float> v(static_cast<std::size_t>(c.n));
  // The mask clears bits 30 and 23, the highest and lowest exponent bits, so the exponent is at
  // most 126 and never 255; only planted values can be non-finite.
  for (auto& x : v) x = std::bit_cast<float>(static_cast<std::uint32_t>(g()) & 0xBF7FFFFFu);  // finite, subnormals too
  for (const auto& [i, b] : c.planted) v[static_cast<std::size_t>(i)] = std::bit_cast<float>(b);
  return v;
}

TEST(CopyFirstNonfinite, BitsAndFirstIndexForEveryWorkerCount) {
  // The empty string stands for no setting, so the last round runs with the variable removed.
  for (const char* workers : {"1", "3", ""}) {
    if (workers[0] != '\0') {
      setenv("DERUZO_CPU_THREADS", workers, 1);
    } else {
      unsetenv("DERUZO_CPU_THREADS");
    }
    for (const Case& c : kCases) {
      const std::vector<float> src = values_of(c);
      const std::int64_t want = plain_first(src);
      // The extra element holds a finite guard value that shows a store past n; it also keeps dst
      // non-empty at n = 0, so back() is valid.
      std::vector<float> dst(src.size() + 1, 1.5f);
      EXPECT_EQ(dc::copy_first_nonfinite(dst.data(), src.data(), c.n), want) << c.n << " workers " << workers;
      if (c.n > 0) {
        EXPECT_EQ(std::memcmp(dst.data(), src.data(), src.size() * sizeof(float)), 0) << c.n;
      }
      EXPECT_EQ(dst.back(), 1.5f) << "wrote past n";
      EXPECT_EQ(dc::first_nonfinite(src), want) << c.n;
      const dc::F32List l = dc::F32List::copy_scanned(src.data(), c.n);
      ASSERT_EQ(l.size(), src.size());
      // Read before first_nonfinite(), so the index is seen as the copy left it.
      EXPECT_EQ(l.known_first_nonfinite(), want);
      EXPECT_EQ(l.first_nonfinite(), want);
      if (c.n > 0) {
        EXPECT_EQ(std::memcmp(l.data(), src.data(), src.size() * sizeof(float)), 0);
      }
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}

TEST(CopyFirstNonfinite, ManyListsShareOneSetOfTasks) {
  // Every case of the table at once (empty lists among them): each list its own bits and
  // its own first index, whatever the worker count.
  std::vector<std::vector<float>> srcs;
  for (const Case& c : kCases) srcs.push_back(values_of(c));
  for (const char* workers : {"1", "3", ""}) {
    if (workers[0] != '\0') {
      setenv("DERUZO_CPU_THREADS", workers, 1);
    } else {
      unsetenv("DERUZO_CPU_THREADS");
    }
    std::vector<dc::F32List::Source> sources;
    // Sources hold bare pointers into srcs, which must stay unchanged until the copy is done.
    for (const auto& v : srcs) sources.push_back({v.data(), static_cast<std::int64_t>(v.size())});
    const std::vector<dc::F32List> lists = dc::F32List::copy_scanned_all(sources);
    ASSERT_EQ(lists.size(), srcs.size());
    for (std::size_t i = 0; i < srcs.size(); ++i) {
      ASSERT_EQ(lists[i].size(), srcs[i].size());
      EXPECT_EQ(lists[i].known_first_nonfinite(), plain_first(srcs[i])) << i << " workers " << workers;
      if (!srcs[i].empty()) {
        EXPECT_EQ(std::memcmp(lists[i].data(), srcs[i].data(), srcs[i].size() * sizeof(float)), 0) << i;
      }
    }
  }
  unsetenv("DERUZO_CPU_THREADS");
}

TEST(F32List, MutableAccessForgetsTheCarriedIndex) {
  const std::vector<float> src(5000, 0.25f);
  dc::F32List l = dc::F32List::copy_scanned(src.data(), 5000);
  EXPECT_EQ(l.known_first_nonfinite(), -1);
  const dc::F32List copy = l;
  EXPECT_EQ(copy.known_first_nonfinite(), -1);
  // Non-const element access drops the carried index, since the list cannot see what is stored
  // through the reference.
  l[4000] = std::bit_cast<float>(kQuietNaN);
  EXPECT_EQ(l.known_first_nonfinite(), dc::F32List::kUnscanned);
  EXPECT_EQ(l.first_nonfinite(), 4000);
  EXPECT_EQ(copy.first_nonfinite(), -1);
  // The pointer is written after data() has returned, so a remembered 4000 would be wrong once
  // p[7] is set.
  float* p = l.data();
  p[7] = std::bit_cast<float>(kNegInf);
  EXPECT_EQ(l.first_nonfinite(), 7);
  l.pop_back();
  EXPECT_EQ(l.size(), 4999u);
  dc::F32List moved = std::move(l);
  EXPECT_TRUE(l.empty());
  EXPECT_EQ(moved.first_nonfinite(), 7);
  // An adopted vector keeps its storage and is scanned on demand.
  std::vector<float> v{1.0f, std::bit_cast<float>(kPayloadNaN)};
  const float* at = v.data();
  const dc::F32List adopted = std::move(v);
  EXPECT_EQ(adopted.data(), at);
  EXPECT_EQ(adopted.known_first_nonfinite(), dc::F32List::kUnscanned);
  EXPECT_EQ(adopted.first_nonfinite(), 1);
}

TEST(F32List, ZerosAndComparison) {
  for (const std::int64_t n : {std::int64_t{0}, std::int64_t{3}, std::int64_t{1} << 18}) {
    const dc::F32List z = dc::F32List::zeros(n);
    ASSERT_EQ(z.size(), static_cast<std::size_t>(n));
    EXPECT_EQ(z.known_first_nonfinite(), -1);
    for (const float v : z) ASSERT_EQ(std::bit_cast<std::uint32_t>(v), 0u);
    // The left list carries -1 and the right one was built from a plain vector, so equality has to
    // rest on size and values.
    EXPECT_TRUE(z == dc::F32List(std::vector<float>(static_cast<std::size_t>(n), 0.0f)));
  }
  EXPECT_FALSE(dc::F32List(std::vector<float>{1.0f, 2.0f}) == dc::F32List(std::vector<float>{1.0f, 3.0f}));
  EXPECT_FALSE(dc::F32List(std::vector<float>{1.0f}) == dc::F32List(std::vector<float>{1.0f, 1.0f}));
}

}  // namespace
