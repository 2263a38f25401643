// The proximity module's drivers and blocked paths: the task table of the item driver, the
// serial switch, the scaled rows, the L1 difference fold, the vectorised row paths against
// the plain per-cell rules, and the plain forms against the fast paths, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "test_support.hpp"
#include "x_neighbors/centroid.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/items.hpp"
#include "x_neighbors/iter_host.hpp"
#include "x_neighbors/kapprox_host.hpp"
#include "x_neighbors/kpca_host.hpp"
#include "x_neighbors/svgp_ops.hpp"

namespace {

using namespace deruzo::x_neighbors;
namespace core = deruzo::core;
using test_support::bits;
using test_support::fl;
using test_support::same;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Sets an environment variable for the scope; the previous state comes back afterwards.
class Env {
 public:
  // A null value removes the variable for the scope, which differs from setting it to an empty
  // string.
  Env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    // The text is copied because setenv or unsetenv may invalidate the pointer that getenv
    // returned.
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // had_ tells a variable that was unset from one that was empty, so each returns to its own
  // state. Nested scopes unwind in reverse order, which restores the outer value first and the
  // original last.
  ~Env() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the string literals used here
  // do.
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The ranges a driver hands out, sorted, and whether every one ran on the calling thread.
template <class Driver>
std::pair<Ranges, bool> record(Driver driver, std::int64_t count) {
  // The body may be called from several threads at once, so the list and the flag change under one
  // lock.
  std::mutex mu;
  Ranges seen;
  bool inline_only = true;
  const auto caller = std::this_thread::get_id();
  driver(count, [&](std::int64_t b, std::int64_t e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(b, e);
    // One range on another thread is enough to clear the flag for good.
    inline_only = inline_only && std::this_thread::get_id() == caller;
  });
  // Ranges arrive in whatever order the threads run, so they are sorted before being compared with
  // a fixed table.
  std::sort(seen.begin(), seen.end());
  return {seen, inline_only};
}

// Wrapping each driver in a lambda gives both the same call shape, so record can take either one.
auto items_driver = [](std::int64_t count, auto&& body) { host_ops::_items(count, body); };
auto cells_driver = [](std::int64_t count, auto&& body) { iter_host::_cells(count, body); };

// Expected split into equal chunks with a shorter last one: 5 items by 2 give 0-2, 2-4 and 4-5. A
// count of 0 gives an empty list, and chunk must be positive or the loop would not end.
Ranges chunks(std::int64_t count, std::int64_t chunk) {
  Ranges r;
  for (std::int64_t b = 0; b < count; b += chunk) r.emplace_back(b, std::min(count, b + chunk));
  return r;
}

TEST(XNeighborsDrivers, TaskTable) {
  // Clears the serial switch first, since a value inherited from the environment would turn the
  // items driver's table into one range.
  Env serial("DERUZO_XN_HOST_SERIAL", nullptr);
  struct Case {
    const char* workers;
    std::int64_t count;
    Ranges expected;
  };
  // 5 items on 4 workers: chunks of 2, the fourth task empty; 2000 on 4096: 1024 tasks of 2,
  // the last 24 empty; 3 on 8: one item each; 1 item: inline whatever the workers.
  const std::vector<Case> cases = {
      {"4", 5, {{0, 2}, {2, 4}, {4, 5}}}, {"4096", 2000, chunks(2000, 2)}, {"8", 3, chunks(3, 1)},
      {"8", 1, {{0, 1}}},                 {"1", 7, {{0, 7}}},             {"0", 0, {}}};
  for (const Case& c : cases) {
    // The worker count is set afresh for each case, so the drivers have to honour the value in
    // force at the call.
    Env threads("DERUZO_CPU_THREADS", c.workers);
    EXPECT_EQ(record(items_driver, c.count).first, c.expected) << c.workers << " " << c.count;
    EXPECT_EQ(record(cells_driver, c.count).first, c.expected) << c.workers << " " << c.count;
  }
  Env threads("DERUZO_CPU_THREADS", "4");
  EXPECT_TRUE(record(items_driver, 1).second);
  // Nine items on four workers make chunks of three, so three ranges are used and the fourth
  // worker gets none.
  EXPECT_TRUE(record(items_driver, 9).first.size() == 3);
}

TEST(XNeighborsDrivers, SerialSwitchStopsItemsOnly) {
  Env threads("DERUZO_CPU_THREADS", "4");
  {
    // With the switch on, the items driver must hand out one range on the calling thread, while
    // the cells driver still splits 8 items on 4 workers into pairs.
    Env serial("DERUZO_XN_HOST_SERIAL", "1");
    const auto [ranges, inline_only] = record(items_driver, 8);
    EXPECT_EQ(ranges, (Ranges{{0, 8}}));
    EXPECT_TRUE(inline_only);
    EXPECT_EQ(record(cells_driver, 8).first, chunks(8, 2));
  }
  // Only the exact text 1 turns the switch on; padded, longer, empty or worded values leave the
  // split as it was.
  for (const char* other : {"true", "01", " 1", "1 ", "0", ""}) {
    Env serial("DERUZO_XN_HOST_SERIAL", other);
    EXPECT_FALSE(host_ops::_xn_host_serial()) << "'" << other << "'";
    EXPECT_EQ(record(items_driver, 8).first, chunks(8, 2)) << "'" << other << "'";
  }
}

TEST(XNeighborsDrivers, ScaledRowsRoundOnceAndDropNegativeZero) {
  // A subnormal input, 2^-143, which must count as zero before the scaling.
  const float sub = std::bit_cast<float>(0x00000040u);
  // The value -1e-20 times the scale is -1e-40. Adding +0 leaves it negative and the flush then
  // makes it -0, whereas an exact -0 input becomes +0 in the addition. The two cases show that the
  // flush comes after the sum, not between product and sum.
  const std::vector<float> in = {-0.0f, 0.0f, 1e-20f, -1e-20f, sub, -2.5f, 3.0f, std::numeric_limits<float>::infinity()};
  std::vector<float> out(in.size(), 7.0f);
  test_support::for_each_worker_count([&](const std::string& w) {
    iter_host::_scaled_rbf_rows(in.data(), out.data(), 2, 4, 1e-20f);
    // -0 · s + 0 is +0; a product below 2^-126 is flushed to the zero of its sign.
    const std::vector<std::uint32_t> expect = {0u, 0u, 0u, 0x80000000u, 0u, bits(-2.5e-20f), bits(3e-20f),
                                               bits(std::numeric_limits<float>::infinity())};
    for (std::size_t t = 0; t < in.size(); ++t) EXPECT_EQ(bits(out[t]), expect[t]) << w << " " << t;
  });
  // With a scale of -0, one of the first two products is +0 and the other -0; adding +0 makes both
  // +0.
  iter_host::_scaled_rbf_rows(in.data(), out.data(), 1, 3, -0.0f);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[1]), 0u);
}

// The L1 difference fold written out: an array of block sums, lanes, tree.
float absdiff_reference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::int64_t N = static_cast<std::int64_t>(a.size());
  // N is rounded up to whole blocks of 2048, with at least one so that the array is not empty for
  // N = 0.
  std::vector<float> blocks(std::max<std::int64_t>((N + 2047) / 2048, 1), 0.0f);
  for (std::int64_t i = 0; i < N; ++i) {
    // Within a block the terms are added in index order, with a flush after the subtraction and
    // after each addition.
    float& s = blocks[i / 2048];
    s = fl(s + std::fabs(fl(fl(a[i]) - fl(b[i]))));
  }
  // Blocks are dealt to 256 lanes in turn, so block 256 is added to lane 0 after block 0.
  std::vector<float> lane(256, 0.0f);
  for (std::int64_t g = 0; g < (N + 2047) / 2048; ++g) lane[g % 256] = fl(fl(lane[g % 256]) + fl(blocks[g]));
  // The lanes are folded by halves: lane i takes lane i + 128, then i + 64, down to lane 0 taking
  // lane 1. Another pairing would round differently.
  for (int s = 128; s >= 1; s /= 2)
    for (int i = 0; i < s; ++i) lane[i] = fl(fl(lane[i]) + fl(lane[i + s]));
  return lane[0];
}

TEST(XNeighborsItems, AbsdiffSumFollowsItsFold) {
  std::mt19937 rng(5);
  // The sizes cover no data, both sides of a block edge, and more than 256 blocks: 256 * 2048 + 5
  // values make 257 blocks, so lane 0 is used twice.
  for (std::int64_t N : {0, 1, 2047, 2048, 2049, 256 * 2048 + 5, 600000}) {
    for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Tiny}) {
      const auto a = test_support::make_values(N, f, rng), b = test_support::make_values(N, f, rng);
      float out = 7.0f;
      // The item number is 123, yet the result is expected in out itself and not at an offset. The
      // filler 7 shows that it is written even for N = 0.
      items::absdiff_sum_item(123, a.data(), b.data(), &out, N);
      EXPECT_EQ(bits(out), bits(absdiff_reference(a, b))) << N << " " << test_support::flavour_name(f);
    }
  }
  // 2048 ones, then two terms of 2^-13 in block 1: they meet as one block sum of 2^-12 at the
  // last tree step and survive, where one sequential chain would round each away.
  std::vector<float> a(2050, 1.0f), b(2050, 0.0f);
  // Neighbouring floats at 2048 are 2^-12 apart, so a single 2^-13 is a tie that rounds back to
  // 2048, while the block sum 2^-12 is a full step.
  a[2048] = a[2049] = std::ldexp(1.0f, -13);
  float out = 0.0f;
  items::absdiff_sum_item(0, a.data(), b.data(), &out, 2050);
  EXPECT_EQ(out, 2048.0f + std::ldexp(1.0f, -12));
}

// Rows with the special values and subnormals that tell a flushed step from an unflushed one.
std::vector<float> data(std::int64_t count, std::uint32_t seed, test_support::Flavour f) {
  // The generator is seeded on each call, so the same count, seed and flavour give the same values
  // again; the comparison of forms below depends on this.
  std::mt19937 rng(seed);
  return test_support::make_values(static_cast<std::size_t>(count), f, rng);
}

TEST(XNeighborsPaths, SquaredDistanceTilesEqualTheCellRule) {
  for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Specials, test_support::Flavour::Tiny}) {
    // These sizes are prime, so a tile narrower than the size but wider than one leaves a ragged
    // tail in rows, columns and features.
    const std::int64_t n = 37, m = 29, d = 11;
    const auto x = data(n * d, 1, f), y = data(m * d, 2, f);
    test_support::for_each_worker_count([&](const std::string& w) {
      std::vector<float> out(n * m, 7.0f);
      host_ops::op_sqdist(x.data(), y.data(), out.data(), n, m, d);
      // The flat index covers the output row by row: with m = 29, t = 30 is query row 1 against
      // reference row 1.
      for (std::int64_t t = 0; t < n * m; ++t)
        ASSERT_TRUE(same(out[t], items::sqdist_cell(x.data() + t / m * d, y.data() + t % m * d, d)))
            << w << " " << test_support::flavour_name(f) << " " << t;
    });
  }
}

TEST(XNeighborsPaths, KernelRowsEqualTheCellRule) {
  const std::int64_t n = 13, m = 21, d = 6;
  for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Specials, test_support::Flavour::Tiny}) {
    const auto x = data(n * d, 3, f), y = data(m * d, 4, f);
    // Each kind runs with the same three parameters, and the row path has to match the single-cell
    // function for every one of them.
    for (std::int64_t kind = 0; kind <= 9; ++kind) {
      test_support::for_each_worker_count([&](const std::string& w) {
        std::vector<float> out(n * m, 7.0f);
        host_ops::op_kernel(x.data(), y.data(), out.data(), n, m, d, kind, 0.7f, 0.3f, 3);
        for (std::int64_t t = 0; t < n * m; ++t) {
          const float cell = items::kernel_value(x.data() + t / m * d, y.data() + t % m * d, d, kind, 0.7f, 0.3f, 3);
          ASSERT_TRUE(same(out[t], cell)) << w << " kind " << kind << " " << test_support::flavour_name(f) << " " << t;
        }
      });
    }
  }
}

TEST(XNeighborsPaths, RowProductsEqualTheChainRule) {
  const std::int64_t rows = 9, inner = 37, cols = 7;
  for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Specials, test_support::Flavour::Tiny}) {
    const auto a = data(rows * inner, 5, f), b = data(inner * cols, 6, f);
    test_support::for_each_worker_count([&](const std::string& w) {
      // The row-cell step of the kernel product and the item operation of xn_matmul.
      std::vector<float> rows_out(rows * cols, 7.0f), op_out(rows * cols, 7.0f);
      iter_host::_matmul_rows(a.data(), b.data(), rows_out.data(), rows, inner, cols);
      host_ops::op_matmul(a.data(), b.data(), op_out.data(), rows, inner, cols);
      for (std::int64_t i = 0; i < rows; ++i)
        for (std::int64_t j = 0; j < cols; ++j) {
          float acc = 0.0f;
          // One fused chain per cell, in the order of p and starting from +0, with both factors
          // and each partial sum flushed. Splitting the chain into partial sums would change the
          // rounding.
          for (std::int64_t p = 0; p < inner; ++p) acc = fl(std::fma(fl(a[i * inner + p]), fl(b[p * cols + j]), acc));
          ASSERT_TRUE(same(rows_out[i * cols + j], acc)) << w << " " << test_support::flavour_name(f) << " " << i;
          ASSERT_TRUE(same(op_out[i * cols + j], acc)) << w << " " << test_support::flavour_name(f) << " " << i;
        }
    });
  }
  std::vector<float> out(4, 7.0f);
  // With no inner terms the inputs may be null, and the outputs must still be set to +0 instead of
  // keeping the filler.
  iter_host::_matmul_rows(nullptr, nullptr, out.data(), 2, 0, 2);
  for (float v : out) EXPECT_EQ(bits(v), 0u);
}

TEST(XNeighborsPaths, KnnTilesEqualTheInsertionRule) {
  // Integer coordinates give many equal distances, so ties decide most slots.
  const std::int64_t n = 45, m = 70, d = 3, k = 6;
  std::vector<float> q(n * d), r(m * d);
  std::mt19937 rng(8);
  // Coordinates from 0 to 4 in three dimensions give whole squared distances of at most 48, which
  // floats hold exactly, so equal distances are true ties.
  for (float& v : q) v = static_cast<float>(rng() % 5);
  for (float& v : r) v = static_cast<float>(rng() % 5);
  // Puts a NaN into reference row 1, column 1, so its distance to each query is NaN and both paths
  // must treat it alike in the ordering.
  r[4] = std::numeric_limits<float>::quiet_NaN();
  for (bool exclude : {false, true}) {
    std::vector<float> dist(n * k), ref_d(n * k);
    std::vector<std::int32_t> idx(n * k), ref_i(n * k);
    host_ops::op_knn_sq(q.data(), r.data(), dist.data(), idx.data(), n, m, d, k, exclude);
    for (std::int64_t i = 0; i < n; ++i) items::knn_sq_item(i, q.data(), r.data(), ref_d.data(), ref_i.data(), m, d, k, exclude);
    // The indices are compared as well as the distances, because a wrong choice between tied
    // references would leave the distances unchanged.
    EXPECT_EQ(idx, ref_i);
    for (std::int64_t t = 0; t < n * k; ++t) EXPECT_EQ(bits(dist[t]), bits(ref_d[t]));
  }
}

// The fused search (each tile offered to the lists as it is formed) against the item, in
// both vector forms, at several worker counts and with denormals read as zero: shapes past
// one group of query rows and one chunk of reference rows, ragged tails of both, ties,
// specials, and distances that end exactly subnormal (flushed to +0 by the chain).
TEST(XNeighborsPaths, KnnSearchTilesEqualTheItemInBothVectorForms) {
  struct Case {
    std::int64_t n, m, d, k;
    int kind;  // 0 plain, 1 specials, 2 tiny, 3 integer ties, 4 exactly subnormal squares
  };
  // The last shape has no features, so each distance is an empty sum and the order rests on ties
  // alone. The third asks for 40 neighbours, a long list to keep sorted.
  const Case cases[] = {{401, 2101, 64, 7, 0}, {390, 1100, 64, 5, 3}, {130, 333, 9, 40, 1},
                        {97, 150, 5, 4, 2},    {61, 47, 1, 3, 4},     {25, 19, 0, 4, 0}};
  // Without support for the wide kernels only the narrow form runs, and the test still passes.
  const bool forms = core::wide_kernels_supported();
  for (const Case& c : cases) {
    std::vector<float> q, r;
    // The cast relies on the flavours being numbered plain, specials, tiny in the order of the
    // kinds 0 to 2.
    if (c.kind <= 2) {
      const auto f = static_cast<test_support::Flavour>(c.kind);
      q = data(c.n * c.d, 21, f);
      r = data(c.m * c.d, 22, f);
    } else {
      std::mt19937 rng(23);
      q.resize(c.n * c.d);
      r.resize(c.m * c.d);
      // For kind 4 the queries are 1 to 4 times 2^-70. Against a zero reference the square is
      // 2^-140 to 2^-136, below the smallest normal float 2^-126, so it must become +0 and tie
      // with the other zero references. Against a reference of one the distance is about 1.
      for (float& v : q) v = c.kind == 3 ? static_cast<float>(rng() % 3) : std::ldexp(1.0f + rng() % 4, -70);
      for (float& v : r) v = c.kind == 3 ? static_cast<float>(rng() % 3) : (rng() % 3 == 0 ? 1.0f : 0.0f);
    }
    for (bool exclude : {false, true}) {
      // The expected lists are made once per exclude setting, outside the loops over width, mode
      // and workers, so the variants are all held to the same answer.
      std::vector<float> ref_d(c.n * c.k);
      std::vector<std::int32_t> ref_i(c.n * c.k);
      for (std::int64_t i = 0; i < c.n; ++i)
        items::knn_sq_item(i, q.data(), r.data(), ref_d.data(), ref_i.data(), c.m, c.d, c.k, exclude);
      for (const bool narrow : {true, false}) {
        if (!narrow && !forms) continue;
        // Lives for one pass of the loop, so both modes and all worker counts below run under the
        // same width choice.
        const test_support::VectorWidth kernel_width(narrow);
        for (const bool daz : {false, true}) {
          test_support::for_each_worker_count([&](const std::string& w) {
            std::vector<float> dist(c.n * c.k, 7.0f);
            std::vector<std::int32_t> idx(c.n * c.k, 7);
            {
              // Adds the denormals-are-zero bit to the current control word and leaves its other
              // bits alone. The inner block ends the scope before the checks, so they do not run
              // under the changed mode.
              const core::FloatModeScope mode(core::read_csr() | (daz ? core::kDenormalsAreZero : 0u));
              host_ops::op_knn_sq(q.data(), r.data(), dist.data(), idx.data(), c.n, c.m, c.d, c.k, exclude);
            }
            for (std::int64_t t = 0; t < c.n * c.k; ++t) {
              ASSERT_EQ(idx[t], ref_i[t]) << w << " case " << c.kind << " " << c.n << " narrow " << narrow << " " << t;
              ASSERT_EQ(bits(dist[t]), bits(ref_d[t])) << w << " case " << c.kind << " narrow " << narrow << " " << t;
            }
          });
        }
      }
    }
  }
}

// The plain and in-order forms that calls with shared buffers run give the fast paths' bits
// when the buffers are apart: only the order of reads and stores differs.
struct PlainCase {
  const char* name;
  // Runs the operation on fresh outputs in the given form and returns their bits.
  std::vector<std::uint32_t> (*run)(test_support::Flavour f, Form form);
};

// Joins the bits of several outputs into one list, so that a single comparison covers them. A NaN
// here matches only a NaN with the same bits.
std::vector<std::uint32_t> all_bits(std::initializer_list<const std::vector<float>*> outs) {
  std::vector<std::uint32_t> r;
  for (const auto* o : outs)
    for (float v : *o) r.push_back(bits(v));
  return r;
}

const PlainCase kPlainCases[] = {
    {"sqdist",
     [](test_support::Flavour f, Form form) {
       const std::int64_t n = 70, m = 23, d = 9;
       const auto x = data(n * d, 11, f), y = data(m * d, 12, f);
       std::vector<float> out(n * m, 7.0f);
       host_ops::op_sqdist(x.data(), y.data(), out.data(), n, m, d, form);
       return all_bits({&out});
     }},
    {"kernel of every kind",
     [](test_support::Flavour f, Form form) {
       const std::int64_t n = 70, m = 23, d = 9;
       const auto x = data(n * d, 13, f), y = data(m * d, 14, f);
       std::vector<std::uint32_t> r;
       // The ten kinds are appended in order, which makes 10 * 70 * 23 = 16100 words in one
       // result.
       for (std::int64_t kind = 0; kind <= 9; ++kind) {
         std::vector<float> out(n * m, 7.0f);
         host_ops::op_kernel(x.data(), y.data(), out.data(), n, m, d, kind, 0.7f, 0.3f, 3, form);
         const auto b = all_bits({&out});
         r.insert(r.end(), b.begin(), b.end());
       }
       return r;
     }},
    {"matmul",
     [](test_support::Flavour f, Form form) {
       const std::int64_t n = 40, k = 33, m = 21;
       const auto a = data(n * k, 15, f), b = data(k * m, 16, f);
       std::vector<float> out(n * m, 7.0f);
       host_ops::op_matmul(a.data(), b.data(), out.data(), n, k, m, form);
       return all_bits({&out});
     }},
    {"knn_sq",
     [](test_support::Flavour f, Form form) {
       const std::int64_t n = 90, m = 40, d = 3, k = 5;
       const auto q = data(n * d, 17, f), r = data(m * d, 18, f);
       std::vector<float> dist(n * k, 7.0f), idx(n * k, 7.0f);
       host_ops::op_knn_sq(q.data(), r.data(), dist.data(), reinterpret_cast<std::int32_t*>(idx.data()), n, m, d, k,
                           true, form);
       return all_bits({&dist, &idx});
     }},
    {"kernel product",
     [](test_support::Flavour f, Form form) {
       const std::int64_t n = 70, m = 23, d = 5, c = 4;
       const auto x = data(n * d, 19, f), y = data(m * d, 20, f), v = data(m * c, 21, f);
       std::vector<float> out(n * c, 7.0f);
       // The output has c columns for each of the n rows, so the kernel matrix itself is not part
       // of what is compared.
       iter_host::op_kernel_matmul(x.data(), y.data(), v.data(), out.data(), n, m, d, c, 2, 0, 0.4f, 0.0f, form);
       return all_bits({&out});
     }},
    {"kernel PCA transform, computed and given kernel rows",
     [](test_support::Flavour f, Form form) {
       const std::int64_t nq = 50, nf = 17, k = 3;
       // nf is passed both as the feature count and as the number of reference rows, so x is
       // square. This lets q, with nf columns, serve as query points in the first call and as
       // ready kernel rows in the second.
       const auto q = data(nq * nf, 22, f), x = data(nf * nf, 23, f), cm = data(nf, 24, f), p = data(nf * k, 25, f);
       const float g = 0.25f;
       std::vector<float> computed(nq * k, 7.0f), given(nq * k, 7.0f);
       kpca_host::op_kpca_transform(q.data(), x.data(), cm.data(), &g, p.data(), computed.data(), nq, nf, nf, k, 2, 0,
                                    0.3f, 0.0f, 17.0f, form);
       // The same call with 100 in place of 2, which takes q as the kernel rows instead of
       // computing them.
       kpca_host::op_kpca_transform(q.data(), x.data(), cm.data(), &g, p.data(), given.data(), nq, nf, nf, k, 100, 0,
                                    0.3f, 0.0f, 17.0f, form);
       return all_bits({&computed, &given});
     }},
    {"centroid decision",
     [](test_support::Flavour f, Form form) {
       const std::int64_t m = 150, d = 6, k = 5;
       auto s = data(d, 27, test_support::Flavour::Plain);
       s[2] = 0.0f;  // a feature left unscaled
       const auto q = data(m * d, 26, f), c = data(k * d, 28, f), prior = data(k, 29, test_support::Flavour::Plain);
       std::vector<float> pr(prior);
       // Shifts the priors to at least 0.1, so no class has a zero or negative prior.
       for (float& v : pr) v = std::fabs(v) + 0.1f;
       std::vector<float> out(m * k, 7.0f);
       centroid::op_nc_decision(q.data(), c.data(), s.data(), pr.data(), out.data(), m, d, k, form);
       return all_bits({&out});
     }},
    {"sketch convolution",
     [](test_support::Flavour f, Form form) {
       const std::int64_t n = 20, D = 19, K = 3;
       // The sketches hold K rows of length D for each of the n items, 20 * 3 * 19 = 1140 values,
       // while p and the output have one row per item.
       const auto p = data(n * D, 30, f), sk = data(n * K * D, 31, f);
       std::vector<float> out(n * D, 7.0f);
       kapprox_host::op_pcs_conv(p.data(), sk.data(), out.data(), n, D, K, 2, form);
       return all_bits({&out});
     }},
    {"GP prediction and variances",
     [](test_support::Flavour f, Form form) {
       const std::int64_t nt = 140, m = 9, d = 3;
       // The solve data are sized by the m inducing rows: alpha has one value per row and c is an
       // m by m matrix.
       const auto xs = data(nt * d, 32, f), z = data(m * d, 33, f), alpha = data(m, 34, f), c = data(m * m, 35, f);
       std::vector<float> mean(nt, 7.0f), var(nt, 7.0f), rows(nt, 7.0f);
       iter_host::op_svgp_predict(xs.data(), z.data(), alpha.data(), c.data(), mean.data(), var.data(), nt, m, d, 0.5f,
                                  1.2f, 1.0f, form);
       // The second variance path takes an nt by m matrix directly instead of points, so its
       // output is unrelated to var and is compared as a third list.
       const auto ksu = data(nt * m, 36, f);
       host_ops::op_svgp_var(ksu.data(), c.data(), rows.data(), nt, m, 1.0f, form);
       return all_bits({&mean, &var, &rows});
     }},
};

TEST(XNeighborsPaths, PlainFormsGiveTheFastPathsBits) {
  for (const PlainCase& c : kPlainCases)
    for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Specials, test_support::Flavour::Tiny})
      test_support::for_each_worker_count([&](const std::string& w) {
        // The fast result is made anew for each worker count, and the plain and in-order forms are
        // compared with it under that same count. Equality between different counts is not checked
        // here.
        const auto fast = c.run(f, Form::fast);
        const std::string what = std::string(test_support::flavour_name(f)) + " " + w;
        EXPECT_EQ(fast, c.run(f, Form::plain)) << c.name << " plain " << what;
        EXPECT_EQ(fast, c.run(f, Form::in_order)) << c.name << " in order " << what;
      });
}

}  // namespace
