/*
 * Checks the host executor, its launch planning and its numbered kernels, mostly bit for bit. A
 * kernel test zeroes an Args, fills the pointer, integer and float slots the kernel reads, and
 * calls launch<OP>(a, items) or _gemm(a); what a slot means depends on the kernel. Outputs are
 * compared with literals or with plain loops that flush subnormals after each step. Several tests
 * repeat the work under different thread counts, because the way items are split must not show in
 * the result.
 */
#include <gtest/gtest.h>
#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <set>
#include <vector>

#include "common/flush.hpp"
#include "runtime/runtime.hpp"
#include "sequence/exec.hpp"
#include "sequence/exec_trait.hpp"

using deruzo::flush;
using deruzo::sequence::exec::executor_threads;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::exec::launch_plan;
using deruzo::sequence::exec::LaunchPlan;

namespace {

// Element item = r·N + c of C = A·B (+ C when accumulate != 0), B through b, b_depth and
// b_col: one FMA chain over k in order, flushed at every step, one item at a time.
void gemm_item(std::int64_t item, const deruzo::sequence::ops::Args& a) {
  namespace so = deruzo::sequence::ops;
  const auto g = so::slots_of<so::GemmSlots>(a);
  // The row-major index splits into row and column: with N = 7, item 10 gives r = 1 and c = 3.
  const std::int64_t r = so::qdiv(item, g.i.n), c = item - r * g.i.n;
  float s = g.i.accumulate != 0 ? flush(g.p.c[r * g.i.c_ld + c]) : 0.0f;
  // Every step rounds, so the order of k and the flush after each step are part of the result.
  // With k = 0 the loop is skipped and the flushed C, or +0, is stored.
  for (std::int64_t k = 0; k < g.i.k; ++k)
    s = flush(std::fma(flush(g.p.b[k * g.i.b_depth + c * g.i.b_col]), flush(g.p.a[r * g.i.a_row + k * g.i.a_depth]), s));
  g.p.c[r * g.i.c_ld + c] = s;
}

}  // namespace
using deruzo::sequence::exec::run_items;
using deruzo::sequence::ops::Args;

static_assert(deruzo::sequence::exec_trait::Exec<HostExec>);

namespace {

std::int64_t cores() {
  const std::int64_t c = deruzo::runtime::physical_core_count();
  return c < 1 ? 1 : (c > 1024 ? 1024 : c);
}

// Comparisons go through the bit pattern because float equality treats −0 and +0 as equal and a
// NaN as unequal to itself.
std::uint32_t bits(float x) { return std::bit_cast<std::uint32_t>(x); }
float from_bits(std::uint32_t b) { return std::bit_cast<float>(b); }
// Both patterns have a zero exponent field and a nonzero mantissa, so they are subnormal. Flushing
// gives +0 for the first and −0 for the second, which shows whether the sign survives.
const float kSub = from_bits(0x00000123u);
const float kNegSub = from_bits(0x80000456u);

// Slots a test leaves alone must read as 0, since kernels take modes from them: i7 = 0 means no
// accumulation in _gemm, for example.
Args zero_args() {
  Args a;
  std::memset(&a, 0, sizeof a);
  return a;
}

}  // namespace

TEST(SeqExec, ThreadsFromTheVariable) {
  struct Case {
    const char* text;
    std::int64_t want;  // 0: the physical core count
  } cases[] = {{nullptr, 0}, {"", 0},      {"abc", 0},   {"0", 0},    {"-4", 0},
               {" 8 ", 8},   {"+8", 8},    {"5000", 1024}, {"1", 1},  {"99999999999999999999", 0}};
  // Text that is not a positive number falls back to the core count, and so does a value too large
  // for 64 bits. A large value that does parse is clamped instead: 5000 gives 1024.
  for (const Case& c : cases) {
    EXPECT_EQ(executor_threads(c.text), c.want == 0 ? cores() : c.want) << (c.text ? c.text : "(unset)");
  }
  // The constructor clamps its number to 1..1024, so 0 means one thread here, unlike the text "0"
  // above, which selects the core count.
  EXPECT_EQ(HostExec(0).threads(), 1);
  EXPECT_EQ(HostExec(4096).threads(), 1024);
  EXPECT_EQ(HostExec(3).scratch_cap(), 1);
}

TEST(SeqExec, AllocAndCopies) {
  HostExec ex(2);
  float* a = ex.alloc(0);
  float* b = ex.alloc(-5);
  float* c = ex.alloc(16);
  EXPECT_NE(a, b);
  EXPECT_EQ(bits(a[0]), 0u);
  EXPECT_EQ(bits(b[0]), 0u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(bits(c[i]), 0u);
  const float src[3] = {1.0f, kSub, -2.0f};
  ex.upload(c, src, 0);
  ex.upload(c, src, -3);
  EXPECT_EQ(bits(c[0]), 0u);
  ex.upload(c, src, 3);
  EXPECT_EQ(bits(c[1]), bits(kSub));  // raw bytes, no flush
  float dst[3] = {7.0f, 7.0f, 7.0f};
  ex.download(dst, c, -1);
  EXPECT_EQ(dst[0], 7.0f);
  ex.download(c, c, 3);
  EXPECT_EQ(c[2], -2.0f);
  ex.download(dst, c, 3);
  EXPECT_EQ(bits(dst[1]), bits(kSub));
}

// Copies past one piece go over tasks: every float lands, raw, whatever the piece edges.
TEST(SeqExec, CopiesOverPieceEdges) {
  HostExec ex(3);
  const std::int64_t sizes[] = {0, 1, 65536, 65537, 3 * 65536 + 5};
  for (std::int64_t n : sizes) {
    // At least one element, so that src.data() points at a real value when n is 0. That value is
    // −0.5, and copying it into a[0] would fail the check below.
    std::vector<float> src(static_cast<std::size_t>(std::max<std::int64_t>(n, 1)));
    // Neighbouring values differ and are exact in a float, so a shifted piece shows up; the
    // subnormals reveal a copy that flushes.
    for (std::size_t i = 0; i < src.size(); ++i) src[i] = i % 7 == 3 ? kSub : static_cast<float>(i) - 0.5f;
    float* a = ex.alloc(n);
    ex.upload(a, src.data(), n);
    if (n < 1) {
      EXPECT_EQ(bits(a[0]), 0u);
    }
    float* b = ex.alloc(n);
    ex.upload(b, a, n);
    std::vector<float> back(src.size(), 7.0f);
    ex.download(back.data(), b, n);
    for (std::int64_t i = 0; i < n; ++i) {
      ASSERT_EQ(bits(a[i]), bits(src[i])) << n << " " << i;
      ASSERT_EQ(bits(back[i]), bits(src[i])) << n << " " << i;
    }
  }
}

// The rows follow one rule: workers = n · w / 32768 rounded down, at least 1 and at most threads,
// and chunk = n / workers rounded up. For n = 1000, w = 256 and 8 threads the work is 256000,
// which gives 7 workers and a chunk of 143. In the last row n · w does not fit 64 bits, yet the
// plan must still reach the thread cap.
TEST(SeqExec, LaunchPlanTable) {
  struct Case {
    std::int64_t n, w, threads, workers, chunk;
  } cases[] = {
      {0, 2, 8, 0, 0},          {-3, 2, 8, 0, 0},       {32767, 2, 8, 1, 32767}, {32768, 2, 8, 2, 16384},
      {100000, 2, 4, 4, 25000}, {255, 256, 8, 1, 255},  {1000, 256, 8, 7, 143},  {3, 32768, 8, 3, 1},
      {9, 32768, 6, 6, 2},      {32768, 2, 2, 2, 16384}, {300, 256, 4, 2, 150},  {200, 256, 4, 1, 200},
      {20, 4096, 8, 2, 10},     {100, 1000, 8, 3, 34},  {100, 2000, 8, 6, 17},  {65535, 1, 8, 1, 65535},
      {3, 32768, 1, 1, 3},      {INT64_MAX, INT64_MAX, 16, 16, INT64_MAX / 16 + 1},
  };
  for (const Case& c : cases) {
    const LaunchPlan p = launch_plan(c.n, c.w, c.threads);
    EXPECT_EQ(p.workers, c.workers) << c.n << " " << c.w << " " << c.threads;
    if (c.workers > 0) {
      EXPECT_EQ(p.chunk, c.chunk) << c.n << " " << c.w << " " << c.threads;
    }
  }
}

TEST(SeqExec, CatalogueWeights) {
  Args a = zero_args();
  using deruzo::sequence::catalogue::op_in_use;
  // The item weight of a kernel in the table.
  auto op_weight = [](int op, const Args& args) {
    namespace sc = deruzo::sequence::catalogue;
    return sc::kKernels[sc::kernel_index(op)].weight(args);
  };
  int used = 0;
  for (int op = 0; op < 100; ++op) used += op_in_use(op) ? 1 : 0;
  EXPECT_EQ(used, 63);
  EXPECT_FALSE(op_in_use(24));
  EXPECT_FALSE(op_in_use(60));
  EXPECT_EQ(op_weight(12, a), 2);
  EXPECT_EQ(op_weight(3, a), 1);   // i0 = 0
  EXPECT_EQ(op_weight(15, a), 256);
  EXPECT_EQ(op_weight(4, a), 32);
  EXPECT_EQ(op_weight(90, a), 4096);
  for (int op : {16, 19, 21, 46, 47, 48, 49, 51, 69, 71}) EXPECT_EQ(op_weight(op, a), 32768) << op;
  a.i2 = 1000;
  EXPECT_EQ(op_weight(68, a), 1000);
  a.i1 = 1;
  EXPECT_EQ(op_weight(68, a), 2000);
  // i11 selects the phase of OP 64 and with it the weight: here i10 = 600 in the first phase and
  // i9 = 3 in the second. SplitKAndColumnSums runs both.
  a.i10 = 600;
  a.i9 = 3;
  EXPECT_EQ(op_weight(64, a), 600);
  a.i11 = 1;
  EXPECT_EQ(op_weight(64, a), 3);
  a.i0 = -7;
  EXPECT_EQ(op_weight(61, a), 1);
  EXPECT_EQ(op_weight(45, a), 1);
}

TEST(SeqExec, EveryItemOnceAndEmptyTailRanges) {
  for (const LaunchPlan plan : {LaunchPlan{6, 2}, LaunchPlan{1, 9}, LaunchPlan{4, 3}}) {
    // Workers may add at the same time, so the counters are atomic; a skipped item leaves 0 and a
    // repeated one gives 2. Under {6, 2} workers 0 to 3 take eight items, worker 4 takes the ninth
    // and worker 5 has none.
    std::vector<std::atomic<int>> seen(9);
    run_items(plan, 9, [&](std::int64_t i) { seen[i].fetch_add(1); });
    for (auto& s : seen) EXPECT_EQ(s.load(), 1);
  }
}

TEST(SeqExec, ItemsRunUnderTheCallersMxcsr) {
  const unsigned saved = _mm_getcsr();
  // 0x8040 combines the flush-to-zero and denormals-are-zero bits of MXCSR. Each thread has its
  // own copy of that register, so a worker that kept its own setting could compute other bits than
  // the caller would.
  for (const unsigned mode : {saved | 0x8040u, saved & ~0x8040u}) {
    for (const LaunchPlan plan : {LaunchPlan{1, 64}, LaunchPlan{8, 8}}) {
      _mm_setcsr(mode);
      std::vector<unsigned> seen(64);
      run_items(plan, 64, [&](std::int64_t i) { seen[i] = _mm_getcsr(); });
      _mm_setcsr(saved);
      // The mask leaves out the low six bits, the sticky exception flags, which ordinary
      // arithmetic may set while an item runs.
      for (unsigned s : seen) EXPECT_EQ(s & 0xffc0u, mode & 0xffc0u);
    }
  }
  EXPECT_EQ(_mm_getcsr(), saved);
}

namespace {

// Plain element rule over a strided B.
std::vector<float> gemm_reference(const std::vector<float>& A, const std::vector<float>& B, std::vector<float> C,
                                  std::int64_t M, std::int64_t N, std::int64_t K, std::int64_t i5, std::int64_t i6,
                                  bool acc) {
  // C is a private copy, so the caller's start matrix survives. B is read at k · i5 + c · i6,
  // which covers a K × N layout (i5 = N, i6 = 1) and its transpose (i5 = 1, i6 = K).
  for (std::int64_t r = 0; r < M; ++r) {
    for (std::int64_t c = 0; c < N; ++c) {
      float s = acc ? flush(C[r * N + c]) : 0.0f;
      for (std::int64_t k = 0; k < K; ++k) s = flush(std::fma(flush(B[k * i5 + c * i6]), flush(A[r * K + k]), s));
      C[r * N + c] = s;
    }
  }
  return C;
}

// Drawing before the replacement keeps the other elements the same for a seed whether or not
// subnormals are asked for. The replaced indices are 3, 10, 17 and so on: odd ones get kSub, even
// ones kNegSub.
std::vector<float> random_values(std::size_t n, std::uint32_t seed, bool subnormals) {
  std::mt19937 g(seed);
  std::uniform_real_distribution<float> u(-1.0f, 1.0f);
  std::vector<float> v(n);
  for (std::size_t i = 0; i < n; ++i) {
    v[i] = u(g);
    if (subnormals && i % 7 == 3) v[i] = (i % 2) ? kSub : kNegSub;
  }
  return v;
}

}  // namespace

TEST(SeqExec, GemmMatchesTheElementRule) {
  struct Shape {
    std::int64_t m, n, k;
  };
  std::vector<Shape> shapes;
  for (std::int64_t m : {3, 4, 5})
    for (std::int64_t n : {7, 8, 9})
      for (std::int64_t k : {0, 1, 17, 300}) shapes.push_back({m, n, k});
  shapes.push_back({64, 33, 300});  // large enough to split rows over workers
  for (const Shape& s : shapes) {
    const auto A = random_values(static_cast<std::size_t>(s.m * s.k), 1, true);
    const auto Bp = random_values(static_cast<std::size_t>(s.k * s.n), 2, true);  // K × N
    std::vector<float> Bt(static_cast<std::size_t>(s.k * s.n));                       // N × K
    for (std::int64_t k = 0; k < s.k; ++k)
      for (std::int64_t c = 0; c < s.n; ++c) Bt[c * s.k + k] = Bp[k * s.n + c];
    const auto C0 = random_values(static_cast<std::size_t>(s.m * s.n), 3, true);
    for (bool acc : {false, true}) {
      const auto want = gemm_reference(A, Bp, C0, s.m, s.n, s.k, s.n, 1, acc);
      for (std::int64_t threads : {1, 2, 16}) {
        for (bool strided : {false, true}) {
          HostExec ex(threads);
          // _gemm overwrites C and, when accumulating, reads it first, so each run needs a fresh
          // copy of C0.
          auto C = C0;
          Args a = zero_args();
          a.p0 = const_cast<float*>(A.data());
          a.p1 = const_cast<float*>(strided ? Bt.data() : Bp.data());
          a.p2 = C.data();
          // i3 and i4 are A's steps along rows and depth, and i8 is the row step of C. B's steps
          // i5 and i6 change with the layout: for n = 7 and k = 17 they are 7 and 1 for Bp, 1 and
          // 17 for Bt.
          a.i0 = s.m, a.i1 = s.n, a.i2 = s.k, a.i3 = s.k, a.i4 = 1;
          a.i5 = strided ? 1 : s.n;
          a.i6 = strided ? s.k : 1;
          a.i7 = acc ? 1 : 0;
          a.i8 = s.n;
          ex._gemm(a);
          for (std::size_t i = 0; i < C.size(); ++i) {
            ASSERT_EQ(bits(C[i]), bits(want[i])) << s.m << "x" << s.n << "x" << s.k << " acc " << acc << " t "
                                                 << threads << " strided " << strided << " at " << i;
          }
          // Element form of the same rule.
          if (!strided) {
            auto E = C0;
            // Without a new copy, gemm_item would accumulate onto the product that _gemm has just
            // stored.
            a.p2 = E.data();
            for (std::int64_t item = 0; item < s.m * s.n; ++item) gemm_item(item, a);
            for (std::size_t i = 0; i < E.size(); ++i) ASSERT_EQ(bits(E[i]), bits(want[i]));
          }
        }
      }
    }
  }
}

TEST(SeqExec, GemmIsNearTheBinary64Product) {
  const std::int64_t M = 5, N = 9, K = 300;
  const auto A = random_values(M * K, 11, false);
  const auto B = random_values(K * N, 12, false);
  std::vector<float> C(M * N);
  HostExec ex(4);
  Args a = zero_args();
  a.p0 = const_cast<float*>(A.data()), a.p1 = const_cast<float*>(B.data()), a.p2 = C.data();
  a.i0 = M, a.i1 = N, a.i2 = K, a.i3 = K, a.i4 = 1, a.i5 = N, a.i6 = 1, a.i8 = N;
  ex._gemm(a);
  for (std::int64_t r = 0; r < M; ++r)
    for (std::int64_t c = 0; c < N; ++c) {
      // mag sums the absolute products, so the tolerance stays meaningful where terms cancel and s
      // is near 0. With K = 300 it is 3e-4 · mag, above the roughly 300 · 6e-8 = 1.8e-5 that float
      // rounding can build up.
      double s = 0, mag = 0;
      for (std::int64_t k = 0; k < K; ++k) {
        s += double(A[r * K + k]) * double(B[k * N + c]);
        mag += std::fabs(double(A[r * K + k]) * double(B[k * N + c]));
      }
      EXPECT_NEAR(C[r * N + c], s, 1e-6 * K * mag + 1e-30);
    }
}

TEST(SeqExec, GemmScratchGrowsOnceAndIsReused) {
  HostExec ex(1);
  const std::int64_t M = 3, N = 9, K = 17;
  const auto A = random_values(M * K, 5, false);
  const auto Bt = random_values(N * K, 6, false);
  std::vector<float> C(M * N);
  Args a = zero_args();
  a.p0 = const_cast<float*>(A.data()), a.p1 = const_cast<float*>(Bt.data()), a.p2 = C.data();
  a.i0 = M, a.i1 = N, a.i2 = K, a.i3 = K, a.i4 = 1, a.i5 = 1, a.i6 = K, a.i8 = N;
  ex._gemm(a);
  // Packing B takes N · K = 9 · 17 = 153 floats. The second product needs only 4 · 17 = 68, so
  // both the pointer and the capacity must stay as they are.
  EXPECT_EQ(ex.scratch_cap(), N * K);
  const float* first = ex.scratch();
  const auto C1 = C;
  a.i1 = 4;  // a smaller product: same packing area, columns 0..3
  a.i8 = 4;
  std::vector<float> C2(M * 4);
  a.p2 = C2.data();
  ex._gemm(a);
  EXPECT_EQ(ex.scratch(), first);
  EXPECT_EQ(ex.scratch_cap(), N * K);
  for (std::int64_t r = 0; r < M; ++r)
    for (std::int64_t c = 0; c < 4; ++c) EXPECT_EQ(bits(C2[r * 4 + c]), bits(C1[r * N + c]));
}

TEST(SeqExec, GemmWithoutDepth) {
  HostExec ex(2);
  std::vector<float> C = {1.5f, kSub, kNegSub, -2.0f};
  Args a = zero_args();
  a.p2 = C.data();
  // p0 and p1 stay null, since a depth of 0 leaves nothing to read from A or B. Accumulation then
  // reduces to flushing C, which keeps the sign of a subnormal.
  a.i0 = 2, a.i1 = 2, a.i2 = 0, a.i8 = 2, a.i6 = 5, a.i7 = 1;
  ex._gemm(a);
  EXPECT_EQ(C[0], 1.5f);
  EXPECT_EQ(bits(C[1]), 0u);
  EXPECT_EQ(bits(C[2]), 0x80000000u);
  a.i7 = 0;
  ex._gemm(a);
  for (float v : C) EXPECT_EQ(bits(v), 0u);
  EXPECT_EQ(ex.scratch_cap(), 1);
}

TEST(SeqExec, SplitKAndColumnSums) {
  // Depth 300 splits at kc = 128 into the blocks 0..127, 128..255 and 256..299, so the third one
  // is shorter.
  const std::int64_t M = 4, N = 7, K = 300, kc = 128, S = 3;
  const auto A = random_values(M * K, 21, true);
  const auto B = random_values(K * N, 22, true);
  const auto C0 = random_values(M * N, 23, true);
  for (std::int64_t threads : {1, 3, 16}) {
    HostExec ex(threads);
    float* P = ex.alloc(S * M * N);
    std::vector<float> C = C0;
    Args a = zero_args();
    a.p0 = const_cast<float*>(A.data()), a.p1 = const_cast<float*>(B.data()), a.p2 = C.data(), a.p3 = P;
    a.i0 = M, a.i1 = N, a.i2 = K, a.i3 = K, a.i4 = 1, a.i5 = N, a.i6 = 1, a.i7 = 1, a.i8 = N, a.i9 = S, a.i10 = kc;
    // The first phase stores one chain per block and element in P; the second, with i11 = 1, reads
    // them and adds them to C, so the order of the launches is fixed.
    ex.launch<64>(a, S * M * N);
    a.i11 = 1;
    ex.launch<64>(a, M * N);
    for (std::int64_t r = 0; r < M; ++r)
      for (std::int64_t c = 0; c < N; ++c) {
        // Each block chain starts from 0 and the partial sums are added in block order. This
        // rounds differently from one chain over all k, so gemm_reference cannot supply the
        // expected bits.
        float want = flush(C0[r * N + c]);
        for (std::int64_t s = 0; s < S; ++s) {
          float part = 0.0f;
          for (std::int64_t k = s * kc; k < std::min(s * kc + kc, K); ++k)
            part = flush(std::fma(flush(B[k * N + c]), flush(A[r * K + k]), part));
          want = flush(want + part);
        }
        ASSERT_EQ(bits(C[r * N + c]), bits(want));
      }
  }
  // S = 1 with kc ≥ K: the plain product, but a −0 chain comes out +0.
  {
    HostExec ex(1);
    std::vector<float> A1 = {-0.0f}, B1 = {1.0f}, C(1), P(1);
    Args a = zero_args();
    a.p0 = A1.data(), a.p1 = B1.data(), a.p2 = C.data(), a.p3 = P.data();
    a.i0 = 1, a.i1 = 1, a.i2 = 1, a.i3 = 1, a.i4 = 1, a.i5 = 1, a.i6 = 1, a.i8 = 1, a.i9 = 1, a.i10 = 512;
    ex.launch<64>(a, 1);
    a.i11 = 1;
    ex.launch<64>(a, 1);
    EXPECT_EQ(bits(C[0]), 0u);
  }
  // Column sums (OP 3) and column means (OP 61), 0 rows and accumulate.
  {
    HostExec ex(2);
    std::vector<float> X = {1.0f, 2.0f, kSub, 3.0f, 4.0f, kSub}, out = {10.0f, 20.0f, 30.0f};
    Args a = zero_args();
    // X is two rows of three. With i3 = 1 the sums start from the old contents: 10 + 1 + 3 = 14
    // and 20 + 2 + 4 = 26, while the third column adds only flushed subnormals.
    a.p0 = X.data(), a.p1 = out.data(), a.i0 = 2, a.i2 = 3, a.i3 = 1;
    ex.launch<3>(a, 3);
    EXPECT_EQ(out[0], 14.0f);
    EXPECT_EQ(out[1], 26.0f);
    EXPECT_EQ(out[2], 30.0f);
    a.i3 = 0, a.i0 = 0;
    ex.launch<3>(a, 3);
    for (float v : out) EXPECT_EQ(bits(v), 0u);
    a.i0 = 2, a.f0 = 2.0f;
    ex.launch<61>(a, 3);
    EXPECT_EQ(out[0], 2.0f);
    EXPECT_EQ(out[1], 3.0f);
    EXPECT_EQ(bits(out[2]), 0u);
    std::vector<float> Y = {from_bits(0x00400000u), 0.0f}, o2(1);
    a.p0 = Y.data(), a.p1 = o2.data(), a.i0 = 2, a.i2 = 1, a.f0 = 1.0f;
    ex.launch<61>(a, 1);  // a subnormal sum stores a signed zero
    EXPECT_EQ(bits(o2[0]), 0u);
    // i2 = 1 and the output o2 carry over from the launch above; the divisor is flushed, so the
    // column sum of 1 gives −∞.
    a.p0 = X.data(), a.i0 = 1, a.f0 = kNegSub;  // division by −0
    ex.launch<61>(a, 1);
    EXPECT_EQ(o2[0], -INFINITY);
  }
}

TEST(SeqExec, FillRangesStoreEveryItemAndNothingElse) {
  // Sizes around the vector width and the parallel threshold, with ranges that do not end
  // on a multiple of eight; a NaN payload is stored as given.
  const float value = std::bit_cast<float>(0x7fa00001u);
  for (const std::int64_t threads : {std::int64_t{1}, std::int64_t{3}, executor_threads(nullptr)}) {
    HostExec ex(threads);
    for (const std::int64_t n : {1, 7, 8, 9, 65536, 65549, 200003}) {
      // One guard cell on each side holds 2.0 and catches a store outside the range.
      std::vector<float> buf(static_cast<std::size_t>(n + 2), 2.0f);
      Args a = zero_args();
      a.p0 = buf.data() + 1, a.f0 = value;
      ex.launch<12>(a, n);
      EXPECT_EQ(buf.front(), 2.0f);
      EXPECT_EQ(buf.back(), 2.0f);
      // The pattern is a signalling NaN: float equality would fail for it, and arithmetic would
      // return it with the quiet bit set.
      for (std::int64_t i = 1; i <= n; ++i)
        ASSERT_EQ(bits(buf[static_cast<std::size_t>(i)]), 0x7fa00001u) << "n " << n << " threads " << threads << " at " << i;
    }
  }
}

TEST(SeqExec, UtilityKernels) {
  HostExec ex(1);
  Args a = zero_args();
  // OP12 stores f0 unchanged.
  std::vector<float> v(3);
  a.p0 = v.data(), a.f0 = kSub;
  ex.launch<12>(a, 3);
  for (float x : v) EXPECT_EQ(bits(x), bits(kSub));
  // OP20 factors by row; L = 0 uses p1[0].
  std::vector<float> x(7, 1.0f), f = {2.0f, 3.0f, 4.0f};
  a = zero_args();
  a.p0 = x.data(), a.p1 = f.data(), a.i1 = 3;
  ex.launch<20>(a, 7);
  EXPECT_EQ(x, (std::vector<float>{2, 2, 2, 3, 3, 3, 4}));
  a.i1 = 0;
  ex.launch<20>(a, 7);
  EXPECT_EQ(x, (std::vector<float>{4, 4, 4, 6, 6, 6, 8}));
  // OP22 of equal subnormals is +0; the output may be an input.
  std::vector<float> p = {kSub, 5.0f}, q = {kSub, 2.0f};
  a = zero_args();
  // The difference goes back into the first input, so each item must read its inputs before it
  // stores.
  a.p0 = p.data(), a.p1 = q.data(), a.p2 = p.data();
  ex.launch<22>(a, 2);
  EXPECT_EQ(bits(p[0]), 0u);
  EXPECT_EQ(p[1], 3.0f);
  // OP23 multiplies a flushed element.
  std::vector<float> s = {kNegSub, 1.5f};
  a = zero_args();
  a.p0 = s.data(), a.f0 = 2.0f;
  ex.launch<23>(a, 2);
  EXPECT_EQ(bits(s[0]), 0x80000000u);
  EXPECT_EQ(s[1], 3.0f);
  // OP34: floored mean, f0 for no values, a small mean and a NaN.
  struct Mean {
    std::vector<float> in;
    float floor, want;
  } means[] = {{{}, 0.5f, 0.5f}, {{1.0f, 3.0f}, 0.5f, 2.0f}, {{0.1f, 0.1f}, 0.5f, 0.5f}, {{1.0f, NAN}, 0.25f, 0.25f}};
  for (const Mean& m : means) {
    // The result lands in the third cell although just one item is launched. A NaN must not spread
    // into it, so that case gives the floor.
    std::vector<float> cell(3, 9.0f);
    a = zero_args();
    a.p0 = const_cast<float*>(m.in.data()), a.p1 = cell.data(), a.i0 = static_cast<std::int64_t>(m.in.size());
    a.f0 = m.floor;
    ex.launch<34>(a, 1);
    EXPECT_EQ(cell[2], m.want);
  }
  // OP38: p0 += p1 · p2[3]; a zero step leaves p0.
  std::vector<float> w = {1.25f, 2.0f}, g = {0.0f, 3.0f}, sc = {0, 0, 0, 0.5f};
  a = zero_args();
  a.p0 = w.data(), a.p1 = g.data(), a.p2 = sc.data();
  ex.launch<38>(a, 2);
  EXPECT_EQ(w[0], 1.25f);
  EXPECT_EQ(w[1], 3.5f);
}

TEST(SeqExec, RecurrentAndMlpKernels) {
  HostExec ex(1);
  Args a = zero_args();
  // OP2 with i1 = 3, i2 = 5, i3 = 4.
  std::vector<float> in = {1, 2, 3, 90, 91, 4, 5, kSub}, bias = {10, 20, 30}, out(7, -1.0f);
  // Item i belongs to row i / 3 and column i % 3; rows lie 5 apart in the input and 4 apart in the
  // output. Item 3 reads in[5] = 4, adds bias[0] = 10 and writes 14 to out[4], while out[3] is a
  // gap and keeps −1.
  a.p0 = in.data(), a.p1 = bias.data(), a.p2 = out.data(), a.i1 = 3, a.i2 = 5, a.i3 = 4;
  ex.launch<2>(a, 6);
  EXPECT_EQ(out, (std::vector<float>{11, 22, 33, -1, 14, 25, 30}));
  a.i1 = 0;  // element-wise
  ex.launch<2>(a, 3);
  EXPECT_EQ(out[2], 33.0f);
  // OP6 with T = 2, B = 2, F = 1 and order (3, 1).
  std::vector<float> seq = {0, 1, 10, 11, 20, 21, 30, kSub}, order = {3.0f, 1.0f}, batch(4);
  a = zero_args();
  // The batch is laid out step by step: sequences 3 and 1 at step 0 (30, 10), then both at step 1
  // (kSub flushed to 0, then 11).
  a.p0 = seq.data(), a.p1 = order.data(), a.p2 = batch.data(), a.i0 = 2, a.i1 = 2, a.i2 = 1;
  ex.launch<6>(a, 4);
  EXPECT_EQ(batch, (std::vector<float>{30, 10, 0, 11}));
  EXPECT_EQ(bits(batch[2]), 0u);
  // OP7: inputs then targets; i3 = 0 makes every item an input.
  std::vector<float> X = {0, 1, 2, 3, 4, 5}, Y = {7, 8, 9}, o = {2.0f, 0.0f}, xb(4), yb(2);
  a = zero_args();
  // Items 0 to 3 copy two rows of two inputs, items 4 and 5 one target per row. Order (2, 0) picks
  // X row 2 = (4, 5), then row 0 = (0, 1).
  a.p0 = X.data(), a.p1 = o.data(), a.p2 = xb.data(), a.p3 = Y.data(), a.p4 = yb.data(), a.i0 = 2, a.i1 = 2, a.i3 = 1;
  ex.launch<7>(a, 6);
  EXPECT_EQ(xb, (std::vector<float>{4, 5, 0, 1}));
  EXPECT_EQ(yb, (std::vector<float>{9, 7}));
  // OP8 residuals.
  std::vector<float> pr = {3.0f, kSub}, ty = {1.0f, 0.0f}, gr(2), sq(2);
  a = zero_args();
  a.p0 = pr.data(), a.p1 = ty.data(), a.p2 = gr.data(), a.p3 = sq.data(), a.f0 = 0.5f;
  ex.launch<8>(a, 2);
  EXPECT_EQ(gr[0], 1.0f);
  EXPECT_EQ(sq[0], 4.0f);
  EXPECT_EQ(bits(gr[1]), 0u);
  // OP10 scaled sum; zero values store a zero.
  std::vector<float> vals = {1, 2, kSub, 5}, loss(3, 9.0f);
  a = zero_args();
  a.p0 = vals.data(), a.p1 = loss.data(), a.i0 = 1, a.i1 = 4, a.f0 = 0.25f;
  ex.launch<10>(a, 1);
  EXPECT_EQ(loss[1], 2.0f);
  a.i1 = 0, a.i0 = 2;
  ex.launch<10>(a, 1);
  EXPECT_EQ(bits(loss[2]), 0u);
  // OP13 and OP14 move bits unchanged.
  std::vector<float> src = {kSub, 1, 2, 3, 4, 5}, dst(6);
  a = zero_args();
  a.p0 = src.data(), a.p1 = dst.data();
  ex.launch<13>(a, 6);
  EXPECT_EQ(bits(dst[0]), bits(kSub));
  // time-major T = 3, B = 2, H = 1 -> sample-major rows.
  std::vector<float> sm(6);
  // p0 still points at src, where sample b at step t is element t · 2 + b, so sample 0 gathers
  // elements 0, 2 and 4.
  a.p1 = sm.data(), a.i0 = 3, a.i1 = 2, a.i2 = 1;
  ex.launch<14>(a, 6);
  EXPECT_EQ(bits(sm[0]), bits(kSub));
  EXPECT_EQ(sm, (std::vector<float>{kSub, 2, 4, 1, 3, 5}));
  // OP80 one-hot and codes.
  std::vector<std::int32_t> labels = {2, 0};
  std::vector<float> t(6);
  a = zero_args();
  // p0 holds 32-bit integers here, not floats. With i1 = 0 each label becomes a row of i0 cells
  // with a one at the label; with i1 = 1 the label itself is stored as a float.
  a.p0 = labels.data(), a.p1 = t.data(), a.i0 = 3;
  ex.launch<80>(a, 6);
  EXPECT_EQ(t, (std::vector<float>{0, 0, 1, 1, 0, 0}));
  a.i0 = 1, a.i1 = 1;
  ex.launch<80>(a, 2);
  EXPECT_EQ(t[0], 2.0f);
  EXPECT_EQ(t[1], 0.0f);
  // OP81 pairs.
  std::vector<float> prob = {0.25f}, pair(2);
  a = zero_args();
  a.p0 = prob.data(), a.p1 = pair.data();
  ex.launch<81>(a, 2);
  EXPECT_EQ(pair, (std::vector<float>{0.75f, 0.25f}));
  // OP92 blocks of 256 over 600 values.
  std::vector<float> ones(600, 1.0f), blocks(3);
  a = zero_args();
  a.p0 = ones.data(), a.p1 = blocks.data(), a.i0 = 600, a.i1 = 256;
  ex.launch<92>(a, 3);
  EXPECT_EQ(blocks, (std::vector<float>{256, 256, 88}));
  // OP95 identity.
  std::vector<float> id(4);
  a = zero_args();
  a.p0 = id.data();
  ex.launch<95>(a, 4);
  EXPECT_EQ(id, (std::vector<float>{0, 1, 2, 3}));
}

TEST(SeqExec, KeyedPermutationIsAPermutationForEveryWorkerCount) {
  for (std::int64_t n : {1, 2, 16, 1000, 1 << 20}) {
    // b is the smallest width, at least 1, with 2^b ≥ n: 1000 gives 10 and 16 gives 4. Half of it,
    // rounded up, goes into i1.
    std::int64_t b = 1;
    while ((std::int64_t{1} << b) < n) ++b;
    for (std::uint64_t key : {0ull, 1ull, 0x0123456789abcdefull}) {
      std::vector<float> ref;
      for (std::int64_t threads : {std::int64_t{1}, std::int64_t{3}, executor_threads(nullptr)}) {
        HostExec ex(threads);
        std::vector<float> out(n);
        Args a = zero_args();
        a.p0 = out.data(), a.i0 = n, a.i1 = (b + 1) / 2;
        // The key is passed as four 16-bit words, lowest first: 0x0123456789abcdef becomes 0xcdef,
        // 0x89ab, 0x4567 and 0x0123.
        a.i2 = key & 0xffff, a.i3 = (key >> 16) & 0xffff, a.i4 = (key >> 32) & 0xffff, a.i5 = key >> 48;
        ex.launch<93>(a, n);
        // The single-thread output is examined in full: n integers in 0..n−1 without a duplicate
        // form a permutation. The other thread counts then only have to match its bytes. A float
        // holds each index exactly, as n stops at 2^20.
        if (ref.empty()) {
          std::vector<char> hit(n, 0);
          for (float v : out) {
            const auto idx = static_cast<std::int64_t>(v);
            ASSERT_EQ(static_cast<float>(idx), v);
            ASSERT_GE(idx, 0);
            ASSERT_LT(idx, n);
            ASSERT_EQ(hit[idx], 0);
            hit[idx] = 1;
          }
          ref = out;
        } else {
          ASSERT_EQ(std::memcmp(ref.data(), out.data(), n * 4), 0) << n << " threads " << threads;
        }
      }
    }
  }
  // N = 1 writes 0.
  std::vector<float> one(1, 5.0f);
  Args a = zero_args();
  a.p0 = one.data(), a.i0 = 1, a.i1 = 1;
  HostExec(1).launch<93>(a, 1);
  EXPECT_EQ(one[0], 0.0f);
}

TEST(SeqExec, ElementKernelsGiveTheSameBitsForEveryWorkerCount) {
  const std::int64_t n = 100000;
  const auto x0 = random_values(n, 31, true);
  const auto y = random_values(n, 32, true);
  std::vector<float> ref;
  for (std::int64_t threads : {std::int64_t{1}, std::int64_t{3}, executor_threads(nullptr)}) {
    HostExec ex(threads);
    std::vector<float> x = x0, d(n), sums(n / 256 + 1);
    Args a = zero_args();
    // Each launch consumes the output of the one before: x is scaled in place, y is subtracted
    // from it into d, and d is summed in blocks of 256. The block length is fixed, so each sum
    // covers the same values for any thread count.
    a.p0 = x.data(), a.f0 = 1.7f;
    ex.launch<23>(a, n);
    a = zero_args();
    a.p0 = x.data(), a.p1 = const_cast<float*>(y.data()), a.p2 = d.data();
    ex.launch<22>(a, n);
    a = zero_args();
    a.p0 = d.data(), a.p1 = sums.data(), a.i0 = n, a.i1 = 256;
    ex.launch<92>(a, static_cast<std::int64_t>(sums.size()));
    d.insert(d.end(), sums.begin(), sums.end());
    if (ref.empty()) ref = d;
    else ASSERT_EQ(std::memcmp(ref.data(), d.data(), d.size() * 4), 0) << threads;
  }
}
