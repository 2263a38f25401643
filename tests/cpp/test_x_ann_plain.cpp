// The step-by-step forms of the searches (the ones a call whose buffers share memory runs:
// no packed lists or codebooks, 8-row batches, candidates offered one at a time, one CAGRA
// walk at a time in query order) give the bits of the fast forms when the buffers lie apart,
// over lists shorter and longer than the code count and a mask that drops rows.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "test_support.hpp"
#include "x_ann_test_support.hpp"
#include "x_ann/host/cagra_host.hpp"
#include "x_ann/host/ivf_pq_host.hpp"

namespace xh = deruzo::x_ann::host;
using i64 = std::int64_t;

namespace {

using x_ann_test::bytes_of;
using x_ann_test::Results;
using x_ann_test::sz;

constexpr i64 kRows = 900, kDim = 10, kQueries = 37, kLists = 12, kK = 9;

struct Data {
  std::vector<float> x = test_support::random_values(kRows * kDim, 21);
  std::vector<float> q = test_support::random_values(kQueries * kDim, 22);
  std::vector<std::int32_t> mask;
  Data() : mask(sz(kRows)) {
    for (i64 r = 0; r < kRows; ++r) mask[sz(r)] = r % 5 != 3;
  }
};

// pq_bits 3: every list holds at least 8 rows (the full tables); pq_bits 8: every list is
// shorter than 256 rows (the tables on demand).
class PqPlain : public ::testing::TestWithParam<i64> {};

TEST_P(PqPlain, GivesTheFastBits) {
  const Data s;
  const i64 bits = GetParam(), pq_dim = 4;
  const xh::IvfPqIndex pq = xh::ivf_pq_build_host(s.x, kRows, kDim, kLists, 4, 1, pq_dim, bits, 3);
  std::string seen[2];
  for (const bool plain : {false, true}) {
    for (const i64 probes : {i64{1}, i64{5}, kLists}) {
      Results r;
      xh::ivf_pq_search_host(pq.centres.data(), pq.offsets.data(), pq.ids.data(), pq.codebooks.data(), pq.codes.data(),
                             s.mask.data(), kLists, kDim, pq_dim, bits, s.q.data(), kQueries, kK, probes,
                             r.out(kQueries, kK), plain);
      seen[plain] += r.all();
    }
  }
  EXPECT_EQ(seen[0], seen[1]);
}

INSTANTIATE_TEST_SUITE_P(CodeBits, PqPlain, ::testing::Values(3, 8));

TEST(XAnnPlain, ScalarAndRabitqSearchesGiveTheFastBits) {
  const Data s;
  const xh::IvfSqIndex sq = xh::ivf_sq_build_host(s.x, kRows, kDim, kLists, 4, 1);
  const xh::IvfRabitqIndex rb = xh::ivf_rabitq_build_host(s.x, kRows, kDim, kLists, 4, 5);
  std::string seen[2];
  for (const bool plain : {false, true}) {
    Results r;
    xh::ivf_sq_search_host(sq.centres.data(), sq.offsets.data(), sq.ids.data(), sq.vp.data(), sq.dp.data(),
                           sq.codes.data(), s.mask.data(), kLists, kDim, s.q.data(), kQueries, kK, 4,
                           r.out(kQueries, kK), plain);
    seen[plain] += r.all();
    xh::ivf_rabitq_search_host(rb.centres.data(), rb.offsets.data(), rb.ids.data(), rb.codes.data(), rb.np.data(),
                               rb.ipp.data(), s.mask.data(), kLists, kDim, 5, s.q.data(), kQueries, kK, 4,
                               r.out(kQueries, kK), plain);
    seen[plain] += r.all();
  }
  EXPECT_EQ(seen[0], seen[1]);
}

// Candidate lists with repeats and rows outside [0, n), longer than one gathered group.
TEST(XAnnPlain, RefineGivesTheFastBits) {
  const Data s;
  const i64 c = 70, k = 11;
  std::vector<std::int32_t> cand(sz(kQueries * c));
  for (i64 i = 0; i < kQueries * c; ++i) cand[sz(i)] = static_cast<std::int32_t>((i * 7919) % (kRows + 40)) - 20;
  for (i64 q = 0; q < kQueries; ++q) cand[sz(q * c + c - 1)] = cand[sz(q * c)];
  std::string seen[2];
  for (const bool plain : {false, true}) {
    for (const bool root : {false, true}) {
      std::vector<float> d(sz(kQueries * k));
      std::vector<std::int32_t> idx(sz(kQueries * k));
      xh::refine_host(s.x.data(), kRows, kDim, s.q.data(), kQueries, cand.data(), c, k, d.data(), idx.data(), root,
                      plain);
      seen[plain] += bytes_of(d) + bytes_of(idx);
    }
  }
  EXPECT_EQ(seen[0], seen[1]);
}

// Enough queries and seeds for the ordered, interleaved walks and the flush-free rows.
TEST(XAnnPlain, CagraSearchGivesTheFastBits) {
  const Data s;
  const i64 degree = 8;
  const std::vector<std::int32_t> graph = xh::cagra_build_host(s.x.data(), kRows, kDim, 16, degree);
  const i64 m = 300;
  const std::vector<float> q = test_support::random_values(m * kDim, 23);
  std::string seen[2];
  for (const bool plain : {false, true}) {
    for (const std::uint64_t rs : {std::uint64_t{0}, std::uint64_t{17}}) {
      std::vector<float> d(sz(m * kK));
      std::vector<std::int32_t> idx(sz(m * kK));
      xh::cagra_search_host(s.x.data(), kRows, kDim, graph.data(), degree, q.data(), m, kK, 24, 2, 6, 40, d.data(),
                            idx.data(), rs, plain);
      seen[plain] += bytes_of(d) + bytes_of(idx);
    }
  }
  EXPECT_EQ(seen[0], seen[1]);
}

}  // namespace
