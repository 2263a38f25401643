// The device shim of the Mamba gradient code: buffers, views and copies; grid launches
// over the worker pool; the tree-ordered fold and GEMM; the output-gradient refusal and
// the switched-off trace.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <atomic>
#include <bit>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "common/refusal.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "mamba/host/device_shim.hpp"
#include "mamba/host/gen/gemm_identical_parts.hpp"
#include "mamba/host/gen/identity_trace.hpp"
#include "mamba/host/gen/mamba3_refusal.hpp"
#include "mamba_test_support.hpp"

namespace ds = deruzo::mamba::host::device_shim;
namespace gp = deruzo::mamba::host::gen::gemm_identical_parts;
using ds::DeviceBuffer;
using ds::DeviceContext;

using mamba_test::refusal_of;

namespace {

// Compares by bit pattern: 0.0f and -0.0f count as different, and a NaN can equal itself, neither
// of which float equality gives.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }


DeviceBuffer filled(std::vector<float> v) {
  DeviceBuffer b(static_cast<std::int64_t>(v.size()));
  for (std::size_t i = 0; i < v.size(); ++i) b.data()[i] = v[i];
  return b;
}

// A null w removes the variable, so the default worker count applies. The change is process-wide,
// so each test that uses it ends with set_threads(nullptr).
void set_threads(const char* w) {
  if (w) setenv("DERUZO_CPU_THREADS", w, 1);
  else unsetenv("DERUZO_CPU_THREADS");
}

}  // namespace

TEST(MambaDeviceShim, BuffersViewsAndCopies) {
  // A buffer of length 0 still owns storage and has a non-null pointer, so it can be passed on
  // like any other.
  DeviceBuffer empty(0);
  EXPECT_EQ(empty.length(), 0);
  EXPECT_TRUE(empty.owned());
  EXPECT_NE(empty.data(), nullptr);

  DeviceBuffer four = filled({1, 2, 3, 4});
  struct Case {
    std::int64_t offset, size;
    const char* refusal;
  };
  // Refusals print the half-open range [offset, offset + size), so size -1 at offset 1 reads as
  // [1, 0). An empty view at the very end, {4, 0}, is allowed.
  for (const Case& c : {Case{2, 3, "mamba host: sub-buffer [2, 5) outside a buffer of 4"},
                        Case{-1, 2, "mamba host: sub-buffer [-1, 1) outside a buffer of 4"},
                        Case{1, -1, "mamba host: sub-buffer [1, 0) outside a buffer of 4"},
                        Case{4, 0, nullptr}, Case{1, 3, nullptr}}) {
    if (c.refusal) {
      EXPECT_EQ(refusal_of([&] { ds::create_sub_buffer(four, c.offset, c.size); }), c.refusal);
    } else {
      DeviceBuffer v = ds::create_sub_buffer(four, c.offset, c.size);
      EXPECT_FALSE(v.owned());
      EXPECT_EQ(v.length(), c.size);
      EXPECT_EQ(v.data(), four.data() + c.offset);
    }
  }
  {
    DeviceBuffer view = ds::create_sub_buffer(four, 1, 2);
    view.data()[0] = 20;  // writes reach the parent; dropping the view keeps its storage
  }
  EXPECT_EQ(four.data()[1], 20);

  const DeviceContext ctx;
  DeviceBuffer five = filled({1, 2, 3, 4, 5}), eight = filled({9, 9, 9, 9, 9, 9, 9, 9});
  // The destination comes first and the source length sets the count: five values land and the
  // last three 9s stay.
  ctx.enqueue_copy(eight, five);
  EXPECT_EQ(std::vector<float>(eight.data(), eight.data() + 8), (std::vector<float>{1, 2, 3, 4, 5, 9, 9, 9}));
  DeviceBuffer small = filled({7, 7, 7, 7, 7});
  EXPECT_EQ(refusal_of([&] { ctx.enqueue_copy(small, eight); }), "mamba host: copy into a shorter buffer");
  // The length check comes before any write, so the refused copy leaves all five 7s.
  EXPECT_EQ(std::vector<float>(small.data(), small.data() + 5), (std::vector<float>{7, 7, 7, 7, 7}));
  // Copying a buffer onto itself, or from an empty one, leaves the contents as they were.
  ctx.enqueue_copy(small, small);
  ctx.enqueue_copy(small, empty);
  EXPECT_EQ(small.data()[0], 7);

  EXPECT_TRUE(ds::_read(five, 0).empty());
  EXPECT_EQ(ds::_read(five, 5), (std::vector<float>{1, 2, 3, 4, 5}));
  EXPECT_EQ(refusal_of([&] { ds::_read(five, 6); }), "mamba host: a GEMM operand of 6 values from a buffer of 5");

  DeviceBuffer big(300000);
  big.fill(1.5f);
  for (std::int64_t i : {0, 1, 150000, 299999}) EXPECT_EQ(big.data()[i], 1.5f);
}

TEST(MambaDeviceShim, LaunchRanges) {
  struct Case {
    std::int64_t n, tasks;
    // Expected ranges of the leading tasks only; the third case lists 2 of its 1024.
    std::vector<std::pair<std::int64_t, std::int64_t>> first;
  };
  // N = 10 over 4 tasks: [0,3) [3,6) [6,9) [9,10); N = 5 over 4: an empty fourth task;
  // N = 3000 with 2000 workers: 1024 tasks of 3, tasks 1000 on empty.
  for (const Case& c : {Case{10, 4, {{0, 3}, {3, 6}, {6, 9}, {9, 10}}}, Case{5, 4, {{0, 2}, {2, 4}, {4, 5}, {5, 5}}},
                        Case{3000, 1024, {{0, 3}, {3, 6}}}}) {
    for (std::size_t t = 0; t < c.first.size(); ++t) {
      auto [b, e] = deruzo::core::task_range(static_cast<std::int64_t>(t), c.n, c.tasks);
      EXPECT_EQ(b, c.first[t].first) << c.n << " task " << t;
      // Past the end of the grid the returned end may lie below the begin. Taking the maximum
      // treats any such range as empty, equal to {b, b}.
      EXPECT_EQ(std::max(b, e), std::max(c.first[t].first, c.first[t].second)) << c.n << " task " << t;
    }
    std::vector<int> seen(static_cast<std::size_t>(c.n), 0);
    // The tasks run one after another on this thread, so plain int counters suffice. A count of 1
    // everywhere shows that the ranges neither overlap nor leave gaps.
    for (std::int64_t t = 0; t < c.tasks; ++t) ds::_range([&](std::int64_t g) { ++seen[g]; }, t, c.n, c.tasks);
    for (int s : seen) EXPECT_EQ(s, 1);
  }
  // Task 999 covers [2997, 3000), the last full range; task 1000 starts at the end and has nothing
  // to do.
  EXPECT_EQ(deruzo::core::task_range(999, 3000, 1024).second, 3000);
  EXPECT_EQ(deruzo::core::task_range(1000, 3000, 1024).first, 3000);

  // The cast lets the braced list deduce one element type; a bare nullptr would not match const
  // char*.
  for (const char* w : {"1", "3", "2000", static_cast<const char*>(nullptr)}) {
    set_threads(w);
    for (std::int64_t n : {-3, 0, 1, 2, 5, 10, 3000}) {
      // A negative n would become a huge size_t, so it is clamped to 0. For n <= 0 the vector is
      // empty and the body must not run at all, since ++hits[g] would index outside it.
      std::vector<std::atomic<int>> hits(static_cast<std::size_t>(n > 0 ? n : 0));
      std::vector<std::int64_t> order;
      const auto caller = std::this_thread::get_id();
      bool inline_only = true;
      ds::host_launch(
          [&](std::int64_t g) {
            ++hits[g];
            if (std::this_thread::get_id() != caller) inline_only = false;
            // The vector has no lock, so the order is recorded only when a single worker runs.
            if (std::string(w ? w : "") == "1") order.push_back(g);
          },
          n);
      for (auto& h : hits) EXPECT_EQ(h.load(), 1) << n << " " << (w ? w : "unset");
      // A launch of one cell, or any launch with one worker, stays on the calling thread.
      if (n == 1 || (w && std::string(w) == "1")) {
        EXPECT_TRUE(inline_only);
      }
      if (w && std::string(w) == "1") {
        for (std::size_t i = 0; i < order.size(); ++i) EXPECT_EQ(order[i], static_cast<std::int64_t>(i));
      }
    }
  }
  set_threads(nullptr);
  // The grid rounds up to a multiple of the group size, 128 by default. A count of 0 still gives
  // one whole group, not an empty grid.
  EXPECT_EQ(ds::grid_of(0), 128);
  EXPECT_EQ(ds::grid_of(128), 128);
  EXPECT_EQ(ds::grid_of(129), 256);
  EXPECT_EQ(ds::grid_of(5, 32), 32);
}

TEST(MambaDeviceShim, CellsRunUnderTheCallersFloatingPointMode) {
  // a · b underflows to a subnormal: under FTZ the hardware gives zero, otherwise not.
  const std::int64_t n = 4096;
  std::vector<float> a(n), b(n);
  for (std::int64_t i = 0; i < n; ++i) {
    // a lies in [2^-70, 2^-69) and b is 1.5 * 2^-60, so both operands are normal while the product
    // lies between 1.5 * 2^-130 and 1.5 * 2^-129: below the smallest normal float, 2^-126, yet
    // still representable as a subnormal.
    a[i] = std::ldexp(1.0f + static_cast<float>(i) / n, -70);
    b[i] = std::ldexp(1.5f, -60);
  }
  const unsigned saved = _mm_getcsr();
  for (unsigned mode : {saved, saved | 0x8040u}) {
    std::vector<std::vector<float>> runs;
    for (const char* w : {"1", "3", static_cast<const char*>(nullptr)}) {
      set_threads(w);
      std::vector<float> out(n, -1.0f);
      // The control register belongs to one thread, and only the caller's is set here. Workers
      // match the one-thread run only if the launch carries the mode over to them. It is restored
      // right after, so the test's own code keeps the saved mode.
      _mm_setcsr(mode);
      ds::host_launch(
          [&](std::int64_t g) {
            // The grid may be larger than n because it is rounded up, so cells past the end must
            // do nothing. With n = 4096, a multiple of 128, the two are equal.
            if (g < n) out[g] = a[g] * b[g];
          },
          ds::grid_of(n));
      _mm_setcsr(saved);
      runs.push_back(out);
    }
    for (std::int64_t i = 0; i < n; ++i) {
      EXPECT_EQ(bits(runs[0][i]), bits(runs[1][i]));
      EXPECT_EQ(bits(runs[0][i]), bits(runs[2][i]));
    }
    // The product must be zero in the second mode and nonzero in the saved one, which relies on
    // the test starting with flushing off.
    EXPECT_EQ(runs[0][0] == 0.0f, mode != saved);
  }
  set_threads(nullptr);
}

TEST(MambaDeviceShim, FoldEqualsTheBalancedTree) {
  std::mt19937 g(5);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> leaves(4095);
  // Scales from 2^-10 to 2^9 make rounding depend on how the sums are grouped, so a wrong tree
  // shows up in the bits.
  for (float& v : leaves) v = u(g) * std::ldexp(1.0f, static_cast<int>(g() % 20) - 10);
  gp::FoldState s;
  // Draining with nothing pushed gives +0.0.
  EXPECT_EQ(bits(gp::_fold_drain(s)), bits(0.0f));
  for (std::size_t n = 1; n <= leaves.size(); ++n) {
    gp::_fold_push(s, leaves[n - 1]);
    const float want = deruzo::gemm::host::fold_balanced_tree(std::span<const float>(leaves.data(), n));
    // Draining must leave the state intact: the same s is drained after every push and then goes
    // on growing, which checks each prefix length from 1 to 4095.
    ASSERT_EQ(bits(gp::_fold_drain(s)), bits(want)) << n;
  }
  // One subnormal leaf comes back as it is; pushed onto an occupied slot it counts as zero.
  const float sub = std::ldexp(-1.0f, -140);
  gp::FoldState one;
  gp::_fold_push(one, sub);
  EXPECT_EQ(bits(gp::_fold_drain(one)), bits(sub));
  gp::FoldState two;
  gp::_fold_push(two, 2.5f);
  gp::_fold_push(two, sub);
  EXPECT_EQ(bits(gp::_fold_drain(two)), bits(2.5f));
  // The flushed leaf keeps its sign: -0.0 + -0.0 is -0.0, whereas flushing to +0.0 would make the
  // sum +0.0.
  gp::FoldState neg;
  gp::_fold_push(neg, -0.0f);
  gp::_fold_push(neg, sub);
  EXPECT_EQ(bits(gp::_fold_drain(neg)), bits(-0.0f));
  // Three and five leaves group as the tree does.
  const float x[5] = {1e8f, 1.0f, -1e8f, 1.0f, 3.0f};
  gp::FoldState f5;
  for (float v : x) gp::_fold_push(f5, v);
  EXPECT_EQ(gp::_fold_drain(f5), ((x[0] + x[1]) + (x[2] + x[3])) + x[4]);
}

TEST(MambaDeviceShim, GemmOpsAndRefusals) {
  std::mt19937 g(7);
  const std::int64_t m = 7, n = 37, k = 300;
  std::vector<float> a(m * k), b(k * n);
  std::uniform_real_distribution<float> u(-1, 1);
  for (float& v : a) v = u(g);
  for (float& v : b) v = u(g);
  // Set before the transposed copies are built, so At holds the same subnormal.
  a[3] = std::ldexp(1.0f, -130);  // a subnormal operand is flushed the same way in every op
  std::vector<float> at(k * m), bt(n * k);
  for (std::int64_t i = 0; i < m; ++i)
    for (std::int64_t p = 0; p < k; ++p) at[p * m + i] = a[i * k + p];
  for (std::int64_t p = 0; p < k; ++p)
    for (std::int64_t j = 0; j < n; ++j) bt[j * k + p] = b[p * n + j];
  const DeviceContext ctx;
  DeviceBuffer A = filled(a), B = filled(b), At = filled(at), Bt = filled(bt);
  // C0 is two values longer than the product, to show that the tail is not written.
  DeviceBuffer C0(m * n + 2), C1(m * n), C2(m * n);
  C0.fill(-3.0f);
  // The last argument selects the operand layout: 0 takes A and B as they are, 1 takes B
  // transposed, 2 takes A transposed. All three must match the reference bit for bit.
  ds::identical_gemm_into(ctx, C0, A, B, m, n, k, 0);
  ds::identical_gemm_into(ctx, C1, A, Bt, m, n, k, 1);
  ds::identical_gemm_into(ctx, C2, At, B, m, n, k, 2);
  const std::vector<float> want = deruzo::gemm::host::gemm_host_rows(a, b, 0, m, n, k, true);
  for (std::int64_t i = 0; i < m * n; ++i) {
    ASSERT_EQ(bits(C0.data()[i]), bits(want[i]));
    ASSERT_EQ(bits(C1.data()[i]), bits(want[i]));
    ASSERT_EQ(bits(C2.data()[i]), bits(want[i]));
  }
  EXPECT_EQ(C0.data()[m * n], -3.0f);  // the rest of C is kept
  // The output overlapping an operand: the product of the operands as they were.
  DeviceBuffer sq = filled({1, 2, 3, 4});
  // Row 0 gives 1*1 + 2*3 = 7 and 1*2 + 2*4 = 10. Writing the 7 in place first would turn the
  // second value into 7*2 + 2*4 = 22.
  ds::identical_gemm_into(ctx, sq, sq, sq, 2, 2, 2, 0);
  EXPECT_EQ(std::vector<float>(sq.data(), sq.data() + 4), (std::vector<float>{7, 10, 15, 22}));

  // Each is one value short: A needs 7 * 300 = 2100 and C needs 7 * 37 = 259. Used as B, shortA is
  // measured against 300 * 37 = 11100 instead.
  DeviceBuffer shortA(m * k - 1), shortC(m * n - 1), none(0);
  shortC.fill(5.0f);
  EXPECT_EQ(refusal_of([&] { ds::identical_gemm_into(ctx, C0, shortA, B, m, n, k, 0); }),
            "mamba host: a GEMM operand of 2100 values from a buffer of 2099");
  EXPECT_EQ(refusal_of([&] { ds::identical_gemm_into(ctx, C0, A, shortA, m, n, k, 0); }),
            "mamba host: a GEMM operand of 11100 values from a buffer of 2099");
  EXPECT_EQ(refusal_of([&] { ds::identical_gemm_into(ctx, shortC, A, B, m, n, k, 0); }),
            "mamba host: a GEMM output buffer shorter than m * n");
  // The refusal comes before any output is written.
  EXPECT_EQ(shortC.data()[0], 5.0f);
  ds::identical_gemm_into(ctx, none, A, B, 0, n, k, 0);  // m·n = 0 writes nothing
}

TEST(MambaDeviceShim, GradOutputRefusalAndSwitchedOffTrace) {
  namespace mr = deruzo::mamba::host::gen::mamba3_refusal;
  const float inf = std::numeric_limits<float>::infinity(), nan = std::numeric_limits<float>::quiet_NaN();
  struct Case {
    std::vector<float> v;
    const char* refusal;
  };
  // The first non-finite value is the one reported: the infinity at 3, not the NaN at 5. The
  // largest float, -0.0 and a subnormal are finite and pass, as does an empty gradient.
  for (const Case& c : {Case{{0, 1, 2, inf, 4, nan}, "mamba2 backward: non-finite grad_output at flat index 3"},
                        Case{{nan}, "mamba2 backward: non-finite grad_output at flat index 0"},
                        Case{{1, -inf}, "mamba2 backward: non-finite grad_output at flat index 1"},
                        Case{{std::numeric_limits<float>::max(), -0.0f, std::ldexp(1.0f, -140)}, nullptr},
                        Case{{}, nullptr}}) {
    const std::string got = refusal_of([&] { mr::_refuse_grad_output_host("mamba2", c.v); });
    EXPECT_EQ(got, c.refusal ? c.refusal : "(no refusal)");
  }
  // The variable is set only while the trace is built. The path is taken from it, but the trace
  // stays disabled even so.
  setenv("DERUZO_IDENTITY_TRACE", "/nonexistent/trace", 1);
  const auto trace = deruzo::mamba::host::gen::identity_trace::IdentityTrace::disabled();
  unsetenv("DERUZO_IDENTITY_TRACE");
  EXPECT_FALSE(trace.enabled);
  EXPECT_EQ(trace.path, "/nonexistent/trace");
  DeviceBuffer one(1);
  // The count of 1000 far exceeds the one-value buffer, so a disabled trace has to return before
  // it reads the data. Repeating the tag leaves the list empty too.
  trace.record_device(DeviceContext{}, "tag", one, 1000);
  trace.record_device(DeviceContext{}, "tag", one, 1000);
  EXPECT_TRUE(trace.tags.empty());
}
