// Nearest-centroid assignment and the transform distances against a plain serial
// reference, for several shapes and worker counts.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "checks/numerics.hpp"
#include "cluster/host/kmeans_oracle.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/isa.hpp"
#include "test_support.hpp"

namespace km = deruzo::cluster::host;
using deruzo::flush;
using deruzo::checks::numerics::portable_sqrtf;

namespace {

// Results are compared as bit patterns because float equality would accept -0 for +0 and would
// reject a NaN that matches exactly.
std::uint32_t bits(float v) { return std::bit_cast<std::uint32_t>(v); }

// The distance of row i to centroid j as the serial loop states it.
float ref_distance(const std::vector<float>& x, std::int64_t i, const std::vector<float>& c, std::int64_t j,
                   std::int64_t d, float xn, float cn) {
  // The order of t and the flush after each fused step are part of the expected result. Reordering
  // the chain, or flushing just once at the end, can change the last bit, and the tests compare
  // bits.
  float dot = 0.0f;
  for (std::int64_t t = 0; t < d; ++t) dot = flush(std::fma(flush(x[i * d + t]), flush(c[j * d + t]), dot));
  const float s = flush(flush(cn) + flush(xn));
  // One fused step gives s - 2 * dot with a single rounding; doubling and subtracting separately
  // would be the same here only while 2 * dot does not overflow.
  const float g = flush(std::fma(dot, -2.0f, s));
  // Rounding can push the expanded form below zero, so negative values and -0 become +0. A NaN
  // fails this comparison and the next one and is returned as it is, which the callers' choice of
  // the best centroid relies on.
  if (g <= 0.0f) return 0.0f;
  // The norms are compared as stored, before flushing. The bound is on the square, so with equal
  // norms a distance below about 1e-3 counts as zero: 3e-5 squares to 9e-10 and gives 0, while
  // 2e-3 squares to 4e-6 and is kept.
  if (xn == cn && g * g < 1e-6f) return 0.0f;
  return g;
}

// Both matrices are row-major: x holds n rows and c holds k rows of d values each. Either k or d
// may be 0, which leaves c empty.
struct Data {
  std::vector<float> x, c;
  std::int64_t n, k, d;
};

// Random rows with duplicates, subnormals, a NaN row, an infinite row and rows that equal a
// centroid, so ties, flushing and the equal-norm rule all occur.
Data make_data(std::int64_t n, std::int64_t k, std::int64_t d, std::uint32_t seed) {
  // The data depend on the seed and on the exact sequence of draws. Adding, removing or moving a
  // draw changes the rows that follow it.
  std::mt19937 gen(seed);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  Data g{std::vector<float>(n * d), std::vector<float>(k * d), n, k, d};
  for (auto& v : g.c) v = nd(gen) * 3.0f;
  for (std::int64_t i = 0; i < n; ++i) {
    for (std::int64_t t = 0; t < d; ++t) g.x[i * d + t] = nd(gen) * 3.0f;
    // The row is already filled with ordinary values here, so kinds 6 to 9, and kinds whose guard
    // fails, keep those. The k, d and i guards also keep the remainders and the previous-row index
    // valid for empty shapes and for row 0.
    const auto kind = gen() % 10;
    if (kind == 0 && k > 0) {
      for (std::int64_t t = 0; t < d; ++t) g.x[i * d + t] = g.c[(gen() % k) * d + t];
    } else if (kind == 1 && d > 0) {
      g.x[i * d + gen() % d] = std::bit_cast<float>(0x00012345u | (gen() % 2 ? 0x80000000u : 0u));
    } else if (kind == 2 && d > 0) {
      g.x[i * d + gen() % d] = NAN;
    } else if (kind == 3 && d > 0) {
      g.x[i * d + gen() % d] = INFINITY;
    } else if (kind == 4 && i > 0) {
      // The previous row is copied in its finished state, so a NaN, infinity or subnormal placed
      // there is carried over too.
      for (std::int64_t t = 0; t < d; ++t) g.x[i * d + t] = g.x[(i - 1) * d + t];
    } else if (kind == 5) {
      // Tiny normal values: their products and partial sums fall into the subnormal range.
      for (std::int64_t t = 0; t < d; ++t) g.x[i * d + t] *= (t % 2 ? 1e-21f : 3e-20f);
    }
  }
  // This runs after the rows are made, so values copied from the last centroid keep their unscaled
  // size. With k = 1 the sole centroid is the tiny one.
  if (k % 2 == 1 && d > 0) {  // a tiny centroid for odd k, so both chain paths are exercised
    for (std::int64_t t = 0; t < d; ++t) g.c[(k - 1) * d + t] *= 2e-20f;
  }
  if (k >= 4 && d > 0) {  // duplicate centroids make exact ties
    // Centroids 1 and 3 now give equal distances when their norms are equal too, so the lower
    // label, 1, has to win. For odd k from 5 up the tiny centroid has index 4 or more, so this
    // copy does not undo it.
    for (std::int64_t t = 0; t < d; ++t) g.c[3 * d + t] = g.c[1 * d + t];
    g.c[2 * d] = std::bit_cast<float>(0x80000001u);
  }
  return g;
}

// Sets the worker count through the process environment for the lifetime of the object. The
// destructor removes the variable instead of restoring an earlier value, so instances should not
// be nested, and the one in a loop body must outlive the calls it is meant to affect.
class Threads {
 public:
  explicit Threads(const char* v) {
    if (v) {
      setenv("DERUZO_CPU_THREADS", v, 1);
    } else {
      unsetenv("DERUZO_CPU_THREADS");
    }
  }
  ~Threads() { unsetenv("DERUZO_CPU_THREADS"); }
};

// The null entry runs with the variable unset, so the default choice of workers is covered as
// well.
const char* kThreadSettings[] = {"1", "3", nullptr};

}  // namespace

// The expected labels and distances are computed once per shape and take_sqrt value by the plain
// loop. Each thread setting must then reproduce them bit for bit, so a result that depends on how
// rows are split among workers fails.
TEST(KMeansAssign, MatchesTheSerialLoop) {
  struct Shape {
    std::int64_t n, k, d;
  } shapes[] = {{1, 1, 1}, {50, 3, 2}, {300, 8, 5}, {300, 9, 7}, {2000, 64, 32}, {700, 65, 3}, {257, 70, 130},
                {40, 0, 4}, {33, 5, 0}};
  for (const Shape& s : shapes) {
    const Data g = make_data(s.n, s.k, s.d, static_cast<std::uint32_t>(s.n * 31 + s.k * 7 + s.d));
    const auto xn = km::host_row_norms(g.x, g.n, g.d, false);
    const auto cn = km::host_row_norms(g.c, g.k, g.d, false);
    for (bool take_sqrt : {false, true}) {
      std::vector<std::uint32_t> want_label(g.n);
      std::vector<float> want_dist(g.n);
      for (std::int64_t i = 0; i < g.n; ++i) {
        // The search starts from the largest finite float and the no-label value. Infinite and NaN
        // distances satisfy neither comparison below, so a row with no other candidate keeps both
        // starting values.
        float best = 3.4028235e38f;
        std::uint32_t label = 0xFFFFFFFFu;
        for (std::int64_t j = 0; j < g.k; ++j) {
          const float v = ref_distance(g.x, i, g.c, j, g.d, xn[i], cn[j]);
          // Since j rises, the tie branch can only succeed while label is still 0xFFFFFFFF, that
          // is, for a distance equal to the largest finite float. Later ties lose: if centroids 1
          // and 3 are equally near, 1 stays.
          if (v < best || (v == best && static_cast<std::uint32_t>(j) < label)) {
            best = v;
            label = static_cast<std::uint32_t>(j);
          }
        }
        want_label[i] = label;
        // The root is taken after the choice, so take_sqrt cannot alter a label. It also applies
        // to rows without a label.
        want_dist[i] = take_sqrt ? portable_sqrtf(best) : best;
      }
      for (const char* threads : kThreadSettings) {
        Threads env(threads);
        // The outputs start at 7 rather than 0, so that an entry left unwritten is likely to show
        // up as a mismatch instead of passing as label 0 or distance 0.
        std::vector<std::uint32_t> labels(g.n, 7);
        std::vector<float> dist(g.n, 7.0f);
        km::host_assign(g.x, g.n, xn, g.c, g.k, cn, g.d, take_sqrt, labels, dist);
        for (std::int64_t i = 0; i < g.n; ++i) {
          ASSERT_EQ(labels[i], want_label[i]) << "n=" << s.n << " k=" << s.k << " d=" << s.d << " row " << i;
          ASSERT_EQ(bits(dist[i]), bits(want_dist[i])) << "n=" << s.n << " k=" << s.k << " d=" << s.d << " row " << i;
        }
      }
    }
  }
}

// The transform receives no norms, while the reference takes them from host_row_norms, so the two
// agree only if the transform's distances match those norms exactly. Unlike the assignment, it
// writes NaN and infinite distances out, so their bit patterns are compared too.
TEST(KMeansAssign, TransformMatchesTheSerialLoop) {
  for (std::int64_t k : {1, 5, 8, 17, 64}) {
    const Data g = make_data(1500, k, 6, static_cast<std::uint32_t>(k));
    const auto xn = km::host_row_norms(g.x, g.n, g.d, false);
    const auto cn = km::host_row_norms(g.c, g.k, g.d, false);
    for (std::int64_t metric : {0, 1}) {
      for (const char* threads : kThreadSettings) {
        Threads env(threads);
        std::vector<float> out(g.n * k, 9.0f);
        km::host_kmeans_transform(g.x, g.n, g.d, g.c, k, metric, out);
        for (std::int64_t i = 0; i < g.n; ++i) {
          for (std::int64_t j = 0; j < k; ++j) {
            float want = ref_distance(g.x, i, g.c, j, g.d, xn[i], cn[j]);
            if (metric == 1) want = portable_sqrtf(want);
            ASSERT_EQ(bits(out[i * k + j]), bits(want)) << "k=" << k << " row " << i << " col " << j;
          }
        }
      }
    }
  }
}

TEST(KMeansAssign, EdgeRows) {
  // A row holding NaN: no label, the largest finite distance (its root with take_sqrt).
  std::vector<float> x = {1.0f, NAN, 0.0f, 0.0f};
  std::vector<float> c = {0.0f, 0.0f, 1.0f, 1.0f};
  const auto xn = km::host_row_norms(x, 2, 2, false);
  const auto cn = km::host_row_norms(c, 2, 2, false);
  std::vector<std::uint32_t> labels(2);
  std::vector<float> dist(2);
  km::host_assign(x, 2, xn, c, 2, cn, 2, false, labels, dist);
  // Both distances of row 0 are NaN, so neither centroid is taken. Row 1 equals centroid 0 and
  // gets label 0 with distance +0.
  EXPECT_EQ(labels[0], 0xFFFFFFFFu);
  EXPECT_EQ(bits(dist[0]), 0x7F7FFFFFu);
  EXPECT_EQ(labels[1], 0u);
  EXPECT_EQ(bits(dist[1]), 0u);
  km::host_assign(x, 2, xn, c, 2, cn, 2, true, labels, dist);
  // The exact root of the largest finite float lies just below the midpoint between 2^64 and the
  // float under it, so it rounds down to 2^64 * (1 - 2^-24), which is 0x5F7FFFFF.
  EXPECT_EQ(bits(dist[0]), 0x5F7FFFFFu);
  // k = 0: every row keeps the no-label value; the checked label then refuses row 0.
  km::host_assign(x, 2, xn, c, 0, cn, 2, false, labels, dist);
  EXPECT_EQ(labels[1], 0xFFFFFFFFu);
  try {
    km::host_checked_label(labels, 0, 0);
    FAIL();
  } catch (const deruzo::Refusal& r) {
    EXPECT_STREQ(r.what(),
                 "kmeans host: row 0 has no nearest centroid (label 4294967295 of 0); a distance was not finite, so "
                 "the input or the centroids carry a NaN, an infinity or an overflowing value");
  }
  // The bound is exclusive: with two centroids, label 1 in row 1 is returned, while label 2 in row
  // 0 is refused.
  std::vector<std::uint32_t> fine = {2u, 1u};
  EXPECT_EQ(km::host_checked_label(fine, 1, 2), 1);
  EXPECT_THROW(km::host_checked_label(fine, 0, 2), deruzo::Refusal);
}

TEST(KMeansAssign, EqualNormCancellationGivesZero) {
  // A row equal to the centroid whose expanded distance cancels to a tiny positive value:
  // +0 while the stored norms are equal, the tiny value once they differ.
  std::mt19937 gen(3);
  std::uniform_real_distribution<float> u(0.1f, 10.0f);
  // Whether the rounding errors leave a positive remainder depends on the vector, so random ones
  // are tried until one does. Squared norms here stay near or below 300, where floats are 2^-15
  // apart; a remainder of that size squares to about 1e-9, well under the 1e-6 bound.
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::vector<float> v = {u(gen), u(gen), u(gen)};
    const auto vn = km::host_row_norms(v, 1, 3, false);
    float dot = 0.0f;
    for (float t : v) dot = flush(std::fma(t, t, dot));
    // This repeats the distance formula without its zero rules, to see the raw remainder. Vectors
    // that cancel to zero or below are skipped, because the clamp would hide the equal-norm rule.
    const float g = flush(std::fma(dot, -2.0f, flush(vn[0] + vn[0])));
    if (!(g > 0.0f)) continue;
    std::vector<std::uint32_t> labels(1);
    std::vector<float> dist(1);
    km::host_assign(v, 1, vn, v, 1, vn, 3, false, labels, dist);
    EXPECT_EQ(bits(dist[0]), 0u);
    // Moving the centroid's norm up by one float is enough to turn the equal-norm rule off, while
    // row and centroid still hold the same values.
    const std::vector<float> other = {std::nextafter(vn[0], 1e30f)};
    km::host_assign(v, 1, vn, v, 1, other, 3, false, labels, dist);
    EXPECT_EQ(bits(dist[0]), bits(ref_distance(v, 0, v, 0, 3, vn[0], other[0])));
    EXPECT_GT(dist[0], 0.0f);
    return;
  }
  FAIL() << "no cancelling vector found";
}

TEST(KMeansAssign, FtzTranspose) {
  // The second value is the negative subnormal nearest zero. It must arrive as -0, with its sign
  // kept, at index 2 of the 3 x 2 result, which the bit comparison checks.
  std::vector<float> c = {1.0f, std::bit_cast<float>(0x80000001u), 3.0f, 4.0f, 5.0f, 6.0f};
  const auto t = km::host_ftz_transpose(c, 2, 3);
  const std::vector<float> want = {1.0f, 4.0f, -0.0f, 5.0f, 3.0f, 6.0f};
  ASSERT_EQ(t.size(), 6u);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(bits(t[i]), bits(want[i]));
  // An empty input still yields one element, the same size as a 1 x 1 input.
  EXPECT_EQ(km::host_ftz_transpose(c, 0, 3).size(), 1u);
  EXPECT_EQ(km::host_ftz_transpose(c, 1, 1).size(), 1u);
}

TEST(KMeansAssign, PredictAndTransformChecks) {
  std::vector<float> x(6, 1.0f), c(6, 1.0f);
  std::vector<std::uint32_t> labels(3);
  std::vector<float> out(9);
  struct Case {
    std::int64_t n, d, k, metric;
    const char* predict;
    const char* transform;
  } cases[] = {
      {0, 2, 3, 0, "kmeans_predict needs n_samples, n_features and n_clusters >= 1: got 0, 2, 3",
       "kmeans_transform needs n_samples, n_features and n_clusters >= 1: got 0, 2, 3"},
      {3, 2, 3, 2,
       "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=2",
       "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=2"},
      {3, 2, 3, -1,
       "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=-1",
       "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=-1"},
  };
  // Each case must be refused by both entry points. The first has a valid metric and a bad shape;
  // the other two have valid shapes, so the metric alone causes the refusal.
  for (const Case& cs : cases) {
    try {
      km::host_kmeans_predict(x, cs.n, cs.d, c, cs.k, cs.metric, labels);
      ADD_FAILURE();
    } catch (const deruzo::Refusal& r) {
      EXPECT_STREQ(r.what(), cs.predict);
    }
    try {
      km::host_kmeans_transform(x, cs.n, cs.d, c, cs.k, cs.metric, out);
      ADD_FAILURE();
    } catch (const deruzo::Refusal& r) {
      EXPECT_STREQ(r.what(), cs.transform);
    }
  }
}

// The cases fix the order of the checks: metric, cluster count, tol, then oversampling. The first
// breaks all four rules and must report the metric; the second mends the metric and must report
// the count. NaN for tol and oversampling is accepted, and so is an oversampling of exactly 0,
// whereas a tol of 0 is refused.
TEST(KMeansAssign, ValidateParamsOrder) {
  struct Case {
    std::int64_t metric, k;
    double tol, over;
    const char* msg;
  } cases[] = {
      {-1, 0, -1.0, -1.0,
       "kmeans supports only the L2Expanded (0) and L2SqrtExpanded (1) distance metrics; got metric=-1"},
      {1, 0, -1.0, -1.0, "invalid parameter (n_clusters<=0)"},
      {0, 2, 0.0, -1.0, "invalid parameter (tol<=0)"},
      {0, 2, 1e-4, -0.5, "invalid parameter (oversampling_factor<0)"},
      {0, 2, NAN, NAN, nullptr},
      {1, 2, 1e-4, 0.0, nullptr},
  };
  for (const Case& cs : cases) {
    if (cs.msg == nullptr) {
      EXPECT_NO_THROW(km::host_validate_params(cs.metric, cs.k, cs.tol, cs.over));
      continue;
    }
    try {
      km::host_validate_params(cs.metric, cs.k, cs.tol, cs.over);
      ADD_FAILURE() << cs.msg;
    } catch (const deruzo::Refusal& r) {
      EXPECT_STREQ(r.what(), cs.msg);
    }
  }
}

namespace {

// Stored norms as callers may hand them in: the row norms, with some rows and centroids
// given a negative, a -0, the largest finite, an infinite or a NaN norm. A zero row with the
// largest finite norm has every candidate equal to it, so the start of the serial choice
// is tested; a row with a sign bit in its norm takes the flushed sums.
void odd_norms(std::vector<float>& x, std::vector<float>& xn, std::vector<float>& cn, std::int64_t d) {
  const float specials[] = {-3.0f, -0.0f, 3.4028235e38f, INFINITY, NAN};
  // Rows 2, 39, 76, 113 and 150 get the five values in turn, and row 187 starts again at -3.
  // Inputs with fewer than three rows stay unchanged.
  for (std::size_t i = 2; i < xn.size(); i += 37) {
    const float v = specials[(i / 37) % 5];
    xn[i] = v;
    if (v == 3.4028235e38f) {
      // This changes x after its norms were computed, so the reference distances and the packed
      // rows must be made after this call.
      for (std::int64_t t = 0; t < d; ++t) x[i * d + t] = 0.0f;
    }
  }
  // The guard leaves centroid sets of two or fewer alone, including the empty set for k = 0.
  if (cn.size() > 2) cn[2] = -1.5f;
}

}  // namespace

TEST(KMeansAssign, RowVectorsAndPackedRowsMatchTheSerialLoop) {
  struct Shape {
    std::int64_t n, k, d;
  } shapes[] = {{1, 1, 1},     {63, 5, 3},    {64, 64, 32}, {129, 4, 8}, {1000, 67, 17},
                {2000, 64, 32}, {517, 9, 130}, {300, 0, 4},  {70, 3, 0}};
  for (const Shape& s : shapes) {
    for (bool odd : {false, true}) {
      // Adding odd to the seed gives the run with altered norms different rows from the plain run.
      Data g = make_data(s.n, s.k, s.d, static_cast<std::uint32_t>(s.n * 13 + s.k * 5 + s.d + odd));
      auto xn = km::host_row_norms(g.x, g.n, g.d, false);
      auto cn = km::host_row_norms(g.c, g.k, g.d, false);
      if (odd) odd_norms(g.x, xn, cn, g.d);
      std::vector<std::uint32_t> want_label(g.n);
      std::vector<float> want_dist(g.n);
      for (std::int64_t i = 0; i < g.n; ++i) {
        float best = 3.4028235e38f;
        std::uint32_t label = 0xFFFFFFFFu;
        for (std::int64_t j = 0; j < g.k; ++j) {
          // For a zero row with the largest finite norm, dot is 0 and a small centroid norm is
          // lost in rounding, so v equals the starting best. The tie rule must then give label 0,
          // not the no-label value.
          const float v = ref_distance(g.x, i, g.c, j, g.d, xn[i], cn[j]);
          if (v < best || (v == best && static_cast<std::uint32_t>(j) < label)) {
            best = v;
            label = static_cast<std::uint32_t>(j);
          }
        }
        want_label[i] = label;
        want_dist[i] = best;
      }
      for (bool narrow : {false, true}) {
        const test_support::VectorWidth kernel_width(narrow);
        // The rows are packed while the width guard is active, so they are prepared under the same
        // setting as the assignments that read them. They are then reused for both thread and
        // packing loops, since x no longer changes.
        const km::AssignRows rows = km::host_prepare_rows(g.x, g.n, g.d);
        for (const char* threads : kThreadSettings) {
          Threads env(threads);
          for (bool packed : {false, true}) {
            std::vector<std::uint32_t> labels(g.n, 7);
            std::vector<float> dist(g.n, 7.0f);
            if (packed) {
              km::host_assign(g.x, g.n, xn, g.c, g.k, cn, g.d, false, labels, dist, rows);
            } else {
              km::host_assign(g.x, g.n, xn, g.c, g.k, cn, g.d, false, labels, dist);
            }
            for (std::int64_t i = 0; i < g.n; ++i) {
              ASSERT_EQ(labels[i], want_label[i]) << "n=" << s.n << " k=" << s.k << " d=" << s.d << " odd=" << odd
                                                  << " narrow=" << narrow << " packed=" << packed << " row " << i;
              ASSERT_EQ(bits(dist[i]), bits(want_dist[i]))
                  << "n=" << s.n << " k=" << s.k << " d=" << s.d << " odd=" << odd << " narrow=" << narrow
                  << " packed=" << packed << " row " << i;
            }
          }
        }
      }
    }
  }
}

TEST(KMeansAssign, SubnormalNormSumIsFlushed) {
  // Stored norms of opposite signs that add to -2^-148: flushed, the sum leaves the last
  // bit of the distance as it is; kept, it would change it.
  const std::vector<float> x = {0x1p-63f};
  const std::vector<float> c = {-0x1p-63f, 1.0f};
  const std::vector<float> xn = {0x1p-125f};
  const std::vector<float> cn = {-0x1.000002p-125f, 1.0f};
  // The dot product is -2^-126, the smallest normal magnitude, so it survives flushing and adds
  // 2^-125 to the distance. The norms differ, so the equal-norm rule stays out of the way. An
  // unflushed sum would give 2^-125 - 2^-148, two floats lower.
  const float want = ref_distance(x, 0, c, 0, 1, xn[0], cn[0]);
  // Checking the reference first confirms that these constants still produce the intended case
  // before the library is compared with it.
  ASSERT_EQ(bits(want), bits(0x1p-125f));
  for (bool narrow : {false, true}) {
    const test_support::VectorWidth kernel_width(narrow);
    std::vector<std::uint32_t> labels(1, 7);
    std::vector<float> dist(1, 7.0f);
    // Both vectors hold a second centroid, but k = 1 limits the call to the first.
    km::host_assign(x, 1, xn, c, 1, cn, 1, false, labels, dist);
    EXPECT_EQ(labels[0], 0u) << "narrow=" << narrow;
    EXPECT_EQ(bits(dist[0]), bits(want)) << "narrow=" << narrow;
  }
}

// The assignment that also gathers the fixed-point terms gives the labels, distances, sums
// and refusal of an assignment followed by host_accumulate: with subnormal rows (read from x,
// not from the flushed copy; with the large weights and scale their terms are not zero),
// terms past the int32 range, weights, partial blocks and feature counts off the
// sixteen-lane width.
TEST(KMeansAssign, AssignWithSumsMatchesAssignThenAccumulate) {
  // A case with finite false keeps its NaN and infinite values and must end in a refusal. In the
  // last case w_scale and s_w cancel, while the weights and s_f together lift a subnormal such as
  // 0x12345 * 2^-149 by 2^140, to about 146 times the random weight.
  struct Case {
    std::int64_t n, k, d;
    bool weighted, finite;
    float s_f, s_w, w_scale;
  } cases[] = {{1, 1, 1, false, true, 0x1p16f, 0x1p12f, 1.0f},      {63, 3, 2, true, true, 0x1p16f, 0x1p12f, 1.0f},
               {64, 5, 16, false, true, 0x1p16f, 0x1p12f, 1.0f},    {200, 8, 17, true, true, 0x1p16f, 0x1p12f, 1.0f},
               {1000, 64, 32, false, true, 0x1p16f, 0x1p12f, 1.0f}, {777, 9, 33, true, true, 0x1p16f, 0x1p12f, 1.0f},
               {300, 4, 130, false, true, 0x1p16f, 0x1p12f, 1.0f},  {500, 7, 5, false, false, 0x1p16f, 0x1p12f, 1.0f},
               {20000, 16, 8, true, true, 0x1p16f, 0x1p12f, 1.0f},  {900, 6, 20, true, true, 0x1p100f, 0x1p-40f, 0x1p40f}};
  for (const Case& s : cases) {
    Data g = make_data(s.n, s.k, s.d, static_cast<std::uint32_t>(s.n + 5 * s.k + 11 * s.d));
    std::mt19937 gen(static_cast<std::uint32_t>(s.n));
    for (std::int64_t i = 0; i < g.n; ++i) {
      for (std::int64_t t = 0; t < g.d; ++t) {
        float& v = g.x[i * g.d + t];
        if (s.finite && !std::isfinite(v)) v = 0.5f;
      }
      // This comes after the non-finite values are replaced, so it holds in each case with more
      // than five rows. Scaled by 2^16, 4.0e4 becomes 2621440000, above the int32 maximum of
      // 2147483647.
      if (i % 97 == 5 && g.d > 0) g.x[i * g.d] = 4.0e4f;  // its term leaves the int32 range
    }
    std::vector<float> w(g.n, 1.0f);
    if (s.weighted) {
      std::uniform_real_distribution<float> u(0.0f, 3.0f);
      for (auto& v : w) v = u(gen) * s.w_scale;
    }
    const float s_f = s.s_f, s_w = s.s_w;
    const auto xn = km::host_row_norms(g.x, g.n, g.d, false);
    const auto cn = km::host_row_norms(g.c, g.k, g.d, false);
    const km::AssignRows rows = km::host_prepare_rows(g.x, g.n, g.d);
    // Runs either path on the same inputs and returns the refusal text, or an empty string on
    // success. In the fused path host_finish_sums needs the parts and labels that host_assign_sums
    // has just filled, so the two calls must stay in this order with the same objects.
    auto run = [&](bool fused, std::vector<std::uint32_t>& labels, std::vector<float>& dist,
                   std::vector<std::int32_t>& sums, std::vector<std::int32_t>& wsums) -> std::string {
      try {
        if (fused) {
          km::SumParts parts;
          km::host_assign_sums(g.x, g.n, xn, g.c, g.k, cn, g.d, false, labels, dist, rows, w, s_f, s_w, parts);
          km::host_finish_sums(parts, labels, g.n, g.k, g.d, sums, wsums);
        } else {
          km::host_assign(g.x, g.n, xn, g.c, g.k, cn, g.d, false, labels, dist);
          km::host_accumulate(g.x, g.n, g.d, labels, w, g.k, s_f, s_w, sums, wsums);
        }
      } catch (const deruzo::Refusal& r) {
        return r.what();
      }
      return "";
    };
    std::vector<std::uint32_t> want_labels(g.n);
    std::vector<float> want_dist(g.n);
    std::vector<std::int32_t> want_sums(g.k * g.d, 3), want_w(g.k, 3);
    const std::string want_msg = run(false, want_labels, want_dist, want_sums, want_w);
    // Without this check, a non-finite case that neither path refused would pass, since both
    // messages would be empty.
    EXPECT_EQ(want_msg.empty(), s.finite) << want_msg;
    for (const char* threads : kThreadSettings) {
      Threads env(threads);
      std::vector<std::uint32_t> labels(g.n, 7);
      std::vector<float> dist(g.n, 7.0f);
      std::vector<std::int32_t> sums(g.k * g.d, 3), wsums(g.k, 3);
      const std::string msg = run(true, labels, dist, sums, wsums);
      const std::string at = "n=" + std::to_string(s.n) + " k=" + std::to_string(s.k) + " d=" + std::to_string(s.d);
      EXPECT_EQ(msg, want_msg) << at;
      EXPECT_EQ(labels, want_labels) << at;
      for (std::int64_t i = 0; i < g.n; ++i) ASSERT_EQ(bits(dist[i]), bits(want_dist[i])) << at << " row " << i;
      // The sums are compared after a refusal too. Both paths start from the same fill value of 3,
      // so they must also leave the same contents behind when they refuse.
      EXPECT_EQ(sums, want_sums) << at;
      EXPECT_EQ(wsums, want_w) << at;
    }
  }
}

// The row norms that come with the packed rows are host_row_norms bit for bit: every
// feature count up to a lane per feature and past it, NaN, infinite and subnormal values,
// rows whose squares fall below the normal range, a partial last block.
TEST(KMeansAssign, PreparedRowNormsMatchTheRowNorms) {
  for (std::int64_t d : {1, 5, 16, 31, 64, 100, 127, 128, 129, 200}) {
    const Data g = make_data(333, 3, d, static_cast<std::uint32_t>(d * 13));
    const auto want = km::host_row_norms(g.x, g.n, g.d, false);
    for (const char* threads : kThreadSettings) {
      Threads env(threads);
      std::vector<float> got(g.n, 7.0f);
      // This overload also fills got with the norms. An empty result means there is nothing
      // packed, and the norms are then not compared.
      const km::AssignRows rows = km::host_prepare_rows(g.x, g.n, g.d, got);
      if (rows.empty()) continue;  // no packed copy on this host
      for (std::int64_t i = 0; i < g.n; ++i) ASSERT_EQ(bits(got[i]), bits(want[i])) << "d=" << d << " row " << i;
    }
  }
}
