// The perceptron trainer's element kernels in their eight-lane range forms against the same
// kernels item by item: the GEMM epilogue (bias and activation, weight-gradient finish,
// activation derivative), the Adam and momentum steps, the column sums; lengths around the
// vector width, rows that do not fill it, strided rows, special values, worker counts.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "sequence/catalogue.hpp"
#include "sequence/exec.hpp"
#include "sequence/mlp.hpp"
#include "test_support.hpp"

namespace {

using deruzo::sequence::exec::executor_threads;
using deruzo::sequence::exec::HostExec;
using deruzo::sequence::ops::Args;
namespace catalogue = deruzo::sequence::catalogue;
using test_support::same;

Args zero_args() {
  Args a;
  std::memset(&a, 0, sizeof a);
  return a;
}

// Normal values, with sparse NaN, infinities, signed zeros and subnormals of both signs.
std::vector<float> values(std::int64_t n, unsigned seed, float scale = 1.0f) {
  std::mt19937 g(seed);
  std::normal_distribution<float> nd;
  std::vector<float> v(static_cast<std::size_t>(n));
  for (float& x : v) {
    x = scale * nd(g);
    switch (g() % 23) {
      case 0: x = NAN; break;
      case 1: x = -INFINITY; break;
      case 2: x = -0.0f; break;
      case 3: x = 0.0f; break;
      case 4: x = std::bit_cast<float>(0x00000123u); break;
      case 5: x = std::bit_cast<float>(0x80000456u); break;
      case 6: x = 1e-20f; break;
      default: break;
    }
  }
  return v;
}

// Runs launch<OP> on the buffers in `bufs` (slots p0.. in order) and the item form on copies,
// and compares every buffer bit for bit.
template <int OP>
void same_as_items(Args a, std::vector<std::vector<float>> bufs, std::int64_t n, const std::string& what) {
  std::vector<std::vector<float>> ref = bufs;
  auto bind = [&a](std::vector<std::vector<float>>& b) {
    Args r = a;
    void** slots[] = {&r.p0, &r.p1, &r.p2, &r.p3, &r.p4};
    for (std::size_t s = 0; s < b.size(); ++s) *slots[s] = b[s].data();
    return r;
  };
  const Args ra = bind(ref);
  for (std::int64_t i = 0; i < n; ++i) catalogue::Kernel<OP>::item(i, ra);
  for (const std::int64_t threads : {std::int64_t{1}, std::int64_t{3}, executor_threads(nullptr)}) {
    std::vector<std::vector<float>> got = bufs;
    HostExec ex(threads);
    ex.launch<OP>(bind(got), n);
    for (std::size_t s = 0; s < got.size(); ++s)
      for (std::size_t i = 0; i < got[s].size(); ++i)
        ASSERT_TRUE(same(got[s][i], ref[s][i])) << what << " threads " << threads << " buffer " << s << " at " << i
                                                << ": got " << got[s][i] << " want " << ref[s][i];
  }
}

}  // namespace

TEST(SeqMlpKernels, EpilogueRangesEqualTheItems) {
  for (const std::int64_t rows : {1, 3, 200}) {
    for (const std::int64_t cols : {1, 7, 8, 10, 17, 256}) {
      const std::int64_t ld = cols + 5, n = rows * cols;
      for (const std::int64_t mode : {1, 2, 3, 4}) {
        for (const std::int64_t act : {0, 1, 2, 3, 7}) {
          const std::string what = "rows " + std::to_string(rows) + " cols " + std::to_string(cols) + " mode " +
                                   std::to_string(mode) + " act " + std::to_string(act);
          Args a = zero_args();
          a.i1 = cols;
          a.i8 = mode == 1 ? ld : cols;
          a.i9 = mode;
          a.i10 = act;
          a.f0 = 1e-4f;
          a.f1 = 200.0f;
          const std::int64_t span = mode == 1 ? rows * ld : n;
          // p0, p1 unused; p2 the product (overwritten), p3 the bias or the second operand.
          same_as_items<62>(a, {values(1, 1), values(1, 2), values(span, 3, 2.0f), values(std::max(span, cols), 4)}, n,
                            what);
        }
      }
    }
  }
}

TEST(SeqMlpKernels, OptimizerRangesEqualTheItems) {
  for (const std::int64_t n : {1, 7, 8, 9, 1000, 50698}) {
    for (const std::int64_t kind : {5, 6}) {
      for (const std::int64_t flag : {0, 1}) {
        Args a = zero_args();
        a.i0 = kind;
        a.i2 = flag;
        a.f0 = 1e-3f;
        a.f1 = 0.9f;
        a.f2 = 0.999f;
        a.f3 = 1e-8f;
        a.f5 = 3.1e-4f;
        std::vector<float> s2 = values(n, 8, 1e-3f);
        for (float& v : s2) v = std::fabs(v);  // second moments, with a few NaN and -0.0 kept by fabs
        same_as_items<11>(a, {values(n, 5), values(n, 6, 0.1f), values(n, 7, 0.01f), s2, values(n, 9)}, n,
                          "kind " + std::to_string(kind) + " flag " + std::to_string(flag) + " n " + std::to_string(n));
      }
    }
  }
}

// The Adam step's lanes take the hardware root while rounding to nearest and the portable
// root otherwise; the items always take the portable root. In every rounding mode, with and
// without flush-to-zero and denormals-are-zero, the lanes must give the items' bits: second
// moments set directly (beta2 = 1 keeps v = S2) over zero, subnormal, least-normal, large
// and special values and a sweep of the bit patterns, and a plain step with beta2 = 0.999.
// Under a directed mode the hardware root differs on many of the swept values.
TEST(SeqMlpKernels, AdamRootMatchesThePortableRootInEveryMode) {
  const std::vector<float> s2 = test_support::root_sweep();
  const std::int64_t n = static_cast<std::int64_t>(s2.size());
  std::vector<float> plain = values(n, 20, 1e-3f);
  for (float& v : plain) v = std::fabs(v);
  const unsigned own = _mm_getcsr();
  for (const unsigned rc : {0x0000u, 0x2000u, 0x4000u, 0x6000u}) {
    for (const unsigned ftz : {0x0000u, 0x8040u}) {
      const unsigned mode = (own & ~0xE040u) | rc | ftz;
      for (const float beta2 : {1.0f, 0.999f}) {
        Args a = zero_args();
        a.i0 = 5;
        a.f0 = 1e-3f;
        a.f1 = 0.9f;
        a.f2 = beta2;
        a.f3 = 1e-8f;
        a.f5 = 3.1e-4f;
        std::vector<float> grads = beta2 == 1.0f ? std::vector<float>(s2.size(), 0.5f) : values(n, 21, 0.1f);
        _mm_setcsr(mode);
        same_as_items<11>(a, {values(n, 22), grads, values(n, 23, 0.01f), beta2 == 1.0f ? s2 : plain, values(n, 24)}, n,
                          "mxcsr " + std::to_string(mode) + " beta2 " + std::to_string(beta2));
        _mm_setcsr(own);
      }
    }
  }
}

TEST(SeqMlpKernels, ColumnSumRangesEqualTheItems) {
  for (const std::int64_t rows : {1, 5, 200}) {
    for (const std::int64_t cols : {1, 7, 8, 9, 130}) {
      for (const std::int64_t acc : {0, 1}) {
        const std::int64_t ld = cols + 3;
        Args a = zero_args();
        a.i0 = rows;
        a.i2 = ld;
        a.i3 = acc;
        a.f0 = 200.0f;
        const std::string what = "rows " + std::to_string(rows) + " cols " + std::to_string(cols);
        same_as_items<3>(a, {values(rows * ld, 10), values(cols, 11)}, cols, what + " OP3 acc " + std::to_string(acc));
        a.i3 = 0;
        same_as_items<61>(a, {values(rows * ld, 12), values(cols, 13)}, cols, what + " OP61");
      }
    }
  }
}

TEST(SeqMlpKernels, SquareBlockRangesEqualTheItems) {
  // Matrices of whole blocks, with a short last block, and an empty one: blocks side by side
  // in lanes across matrix boundaries must keep each block's own chain.
  for (const std::vector<std::int64_t>& counts : std::vector<std::vector<std::int64_t>>{
           {16384, 32768, 1280}, {4096 * 2 + 5, 0, 4095, 4096 * 7}, {40, 4096}, {4096 * 3}}) {
    Args a = zero_args();
    a.i1 = 4096;
    a.i2 = static_cast<std::int64_t>(counts.size());
    std::int64_t* slots[4][2] = {{&a.i4, &a.i5}, {&a.i6, &a.i7}, {&a.i8, &a.i9}, {&a.i10, &a.i11}};
    std::int64_t off = 0, blocks = 0;
    for (std::size_t m = 0; m < counts.size(); ++m) {
      *slots[m][0] = off + 3;
      *slots[m][1] = counts[m];
      off += counts[m] + 3;
      blocks += (counts[m] + 4095) / 4096;
    }
    same_as_items<90>(a, {values(off + 3, 14, 0.05f), values(blocks, 15)}, blocks,
                      "matrices " + std::to_string(counts.size()) + " first " + std::to_string(counts[0]));
  }
}

TEST(SeqMlpKernels, BatchGatherRangesEqualTheItems) {
  // Rows through a shuffled order, then target rows past them; ranges of the parallel launch
  // start and end inside rows.
  for (const std::int64_t bs : {1, 37, 600}) {
    for (const std::int64_t O : {0, 1, 10}) {
      const std::int64_t N = 700, D = 64, first = 50;
      std::vector<float> order(static_cast<std::size_t>(N + first));
      for (std::size_t i = 0; i < order.size(); ++i) order[i] = static_cast<float>((i * 7919) % N);
      Args a = zero_args();
      a.i0 = bs;
      a.i1 = D;
      a.i2 = first;
      a.i3 = O;
      same_as_items<7>(a, {values(N * D, 16), order, values(bs * D, 17), values(N * std::max<std::int64_t>(O, 1), 18),
                           values(bs * std::max<std::int64_t>(O, 1), 19)},
                       bs * (D + O), "bs " + std::to_string(bs) + " O " + std::to_string(O));
    }
  }
}
