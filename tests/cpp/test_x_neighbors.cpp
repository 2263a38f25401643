// The proximity module's drivers and blocked paths: the task table of the item driver, the
// serial switch, the scaled rows, the L1 difference fold, and the vectorised row paths
// against the plain per-cell rules, bit for bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "test_support.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/items.hpp"
#include "x_neighbors/iter_host.hpp"

namespace {

using namespace deruzo::x_neighbors;
using test_support::bits;
using test_support::fl;
using test_support::same;
using Ranges = std::vector<std::pair<std::int64_t, std::int64_t>>;

// Sets an environment variable for the scope; the previous state comes back afterwards.
class Env {
 public:
  Env(const char* name, const char* value) : name_(name) {
    const char* old = std::getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~Env() {
    if (had_)
      setenv(name_, old_.c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  const char* name_;
  bool had_ = false;
  std::string old_;
};

// The ranges a driver hands out, sorted, and whether every one ran on the calling thread.
template <class Driver>
std::pair<Ranges, bool> record(Driver driver, std::int64_t count) {
  std::mutex mu;
  Ranges seen;
  bool inline_only = true;
  const auto caller = std::this_thread::get_id();
  driver(count, [&](std::int64_t b, std::int64_t e) {
    std::lock_guard<std::mutex> lock(mu);
    seen.emplace_back(b, e);
    inline_only = inline_only && std::this_thread::get_id() == caller;
  });
  std::sort(seen.begin(), seen.end());
  return {seen, inline_only};
}

auto items_driver = [](std::int64_t count, auto&& body) { host_ops::_items(count, body); };
auto cells_driver = [](std::int64_t count, auto&& body) { iter_host::_cells(count, body); };

Ranges chunks(std::int64_t count, std::int64_t chunk) {
  Ranges r;
  for (std::int64_t b = 0; b < count; b += chunk) r.emplace_back(b, std::min(count, b + chunk));
  return r;
}

TEST(XNeighborsDrivers, TaskTable) {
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
    Env threads("DERUZO_CPU_THREADS", c.workers);
    EXPECT_EQ(record(items_driver, c.count).first, c.expected) << c.workers << " " << c.count;
    EXPECT_EQ(record(cells_driver, c.count).first, c.expected) << c.workers << " " << c.count;
  }
  Env threads("DERUZO_CPU_THREADS", "4");
  EXPECT_TRUE(record(items_driver, 1).second);
  EXPECT_TRUE(record(items_driver, 9).first.size() == 3);
}

TEST(XNeighborsDrivers, SerialSwitchStopsItemsOnly) {
  Env threads("DERUZO_CPU_THREADS", "4");
  {
    Env serial("DERUZO_XN_HOST_SERIAL", "1");
    const auto [ranges, inline_only] = record(items_driver, 8);
    EXPECT_EQ(ranges, (Ranges{{0, 8}}));
    EXPECT_TRUE(inline_only);
    EXPECT_EQ(record(cells_driver, 8).first, chunks(8, 2));
  }
  for (const char* other : {"true", "01", " 1", "1 ", "0", ""}) {
    Env serial("DERUZO_XN_HOST_SERIAL", other);
    EXPECT_FALSE(host_ops::_xn_host_serial()) << "'" << other << "'";
    EXPECT_EQ(record(items_driver, 8).first, chunks(8, 2)) << "'" << other << "'";
  }
}

TEST(XNeighborsDrivers, ScaledRowsRoundOnceAndDropNegativeZero) {
  const float sub = std::bit_cast<float>(0x00000040u);
  const std::vector<float> in = {-0.0f, 0.0f, 1e-20f, -1e-20f, sub, -2.5f, 3.0f, std::numeric_limits<float>::infinity()};
  std::vector<float> out(in.size(), 7.0f);
  test_support::for_each_worker_count([&](const std::string& w) {
    iter_host::_scaled_rbf_rows(in.data(), out.data(), 2, 4, 1e-20f);
    // -0 · s + 0 is +0; a product below 2^-126 is flushed to the zero of its sign.
    const std::vector<std::uint32_t> expect = {0u, 0u, 0u, 0x80000000u, 0u, bits(-2.5e-20f), bits(3e-20f),
                                               bits(std::numeric_limits<float>::infinity())};
    for (std::size_t t = 0; t < in.size(); ++t) EXPECT_EQ(bits(out[t]), expect[t]) << w << " " << t;
  });
  iter_host::_scaled_rbf_rows(in.data(), out.data(), 1, 3, -0.0f);
  EXPECT_EQ(bits(out[0]), 0u);
  EXPECT_EQ(bits(out[1]), 0u);
}

// The L1 difference fold written out: an array of block sums, lanes, tree.
float absdiff_reference(const std::vector<float>& a, const std::vector<float>& b) {
  const std::int64_t N = static_cast<std::int64_t>(a.size());
  std::vector<float> blocks(std::max<std::int64_t>((N + 2047) / 2048, 1), 0.0f);
  for (std::int64_t i = 0; i < N; ++i) {
    float& s = blocks[i / 2048];
    s = fl(s + std::fabs(fl(fl(a[i]) - fl(b[i]))));
  }
  std::vector<float> lane(256, 0.0f);
  for (std::int64_t g = 0; g < (N + 2047) / 2048; ++g) lane[g % 256] = fl(fl(lane[g % 256]) + fl(blocks[g]));
  for (int s = 128; s >= 1; s /= 2)
    for (int i = 0; i < s; ++i) lane[i] = fl(fl(lane[i]) + fl(lane[i + s]));
  return lane[0];
}

TEST(XNeighborsItems, AbsdiffSumFollowsItsFold) {
  std::mt19937 rng(5);
  for (std::int64_t N : {0, 1, 2047, 2048, 2049, 256 * 2048 + 5, 600000}) {
    for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Tiny}) {
      const auto a = test_support::make_values(N, f, rng), b = test_support::make_values(N, f, rng);
      float out = 7.0f;
      items::absdiff_sum_item(123, a.data(), b.data(), &out, N);
      EXPECT_EQ(bits(out), bits(absdiff_reference(a, b))) << N << " " << test_support::flavour_name(f);
    }
  }
  // 2048 ones, then two terms of 2^-13 in block 1: they meet as one block sum of 2^-12 at the
  // last tree step and survive, where one sequential chain would round each away.
  std::vector<float> a(2050, 1.0f), b(2050, 0.0f);
  a[2048] = a[2049] = std::ldexp(1.0f, -13);
  float out = 0.0f;
  items::absdiff_sum_item(0, a.data(), b.data(), &out, 2050);
  EXPECT_EQ(out, 2048.0f + std::ldexp(1.0f, -12));
}

// Rows with the special values and subnormals that tell a flushed step from an unflushed one.
std::vector<float> data(std::int64_t count, std::uint32_t seed, test_support::Flavour f) {
  std::mt19937 rng(seed);
  return test_support::make_values(static_cast<std::size_t>(count), f, rng);
}

TEST(XNeighborsPaths, SquaredDistanceTilesEqualTheCellRule) {
  for (auto f : {test_support::Flavour::Plain, test_support::Flavour::Specials, test_support::Flavour::Tiny}) {
    const std::int64_t n = 37, m = 29, d = 11;
    const auto x = data(n * d, 1, f), y = data(m * d, 2, f);
    test_support::for_each_worker_count([&](const std::string& w) {
      std::vector<float> out(n * m, 7.0f);
      host_ops::op_sqdist(x.data(), y.data(), out.data(), n, m, d);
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
          for (std::int64_t p = 0; p < inner; ++p) acc = fl(std::fma(fl(a[i * inner + p]), fl(b[p * cols + j]), acc));
          ASSERT_TRUE(same(rows_out[i * cols + j], acc)) << w << " " << test_support::flavour_name(f) << " " << i;
          ASSERT_TRUE(same(op_out[i * cols + j], acc)) << w << " " << test_support::flavour_name(f) << " " << i;
        }
    });
  }
  std::vector<float> out(4, 7.0f);
  iter_host::_matmul_rows(nullptr, nullptr, out.data(), 2, 0, 2);
  for (float v : out) EXPECT_EQ(bits(v), 0u);
}

TEST(XNeighborsPaths, KnnTilesEqualTheInsertionRule) {
  // Integer coordinates give many equal distances, so ties decide most slots.
  const std::int64_t n = 45, m = 70, d = 3, k = 6;
  std::vector<float> q(n * d), r(m * d);
  std::mt19937 rng(8);
  for (float& v : q) v = static_cast<float>(rng() % 5);
  for (float& v : r) v = static_cast<float>(rng() % 5);
  r[4] = std::numeric_limits<float>::quiet_NaN();
  for (bool exclude : {false, true}) {
    std::vector<float> dist(n * k), ref_d(n * k);
    std::vector<std::int32_t> idx(n * k), ref_i(n * k);
    host_ops::op_knn_sq(q.data(), r.data(), dist.data(), idx.data(), n, m, d, k, exclude);
    for (std::int64_t i = 0; i < n; ++i) items::knn_sq_item(i, q.data(), r.data(), ref_d.data(), ref_i.data(), m, d, k, exclude);
    EXPECT_EQ(idx, ref_i);
    for (std::int64_t t = 0; t < n * k; ++t) EXPECT_EQ(bits(dist[t]), bits(ref_d[t]));
  }
}

}  // namespace
