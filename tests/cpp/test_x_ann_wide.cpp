// The quantised IVF builds and searches, the refinement and the CAGRA graph give the same
// bits with the AVX2 forms forced as with the forms this host picks (16 lanes where AVX-512
// is there); the code assignment and the pruning against direct evaluations.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/isa.hpp"
#include "test_support.hpp"
#include "x_ann_test_support.hpp"
#include "x_ann/host/cagra_host.hpp"
#include "x_ann/host/ivf_pq_host.hpp"

namespace xh = deruzo::x_ann::host;
namespace core = deruzo::core;
using i64 = std::int64_t;

namespace {

using x_ann_test::bytes_of;
using x_ann_test::Results;
using x_ann_test::sz;

// Everything the module computes on one data set, as one byte string.
std::string run_all(i64 dim) {
  const i64 n = 1500, m = 40, nl = 12, k = 20;
  const std::vector<float> x = test_support::random_values(n * dim, 7 + static_cast<std::uint32_t>(dim));
  const std::vector<float> q = test_support::random_values(m * dim, 8);
  std::vector<std::int32_t> mask(sz(n));
  // The mask is 0 for rows 2, 8, 14 and so on, 250 of the 1500, so each search sees a mask that is
  // neither all ones nor all zeros.
  for (i64 r = 0; r < n; ++r) mask[sz(r)] = r % 6 != 2;
  std::string seen;
  for (const i64 bits : {3, 8}) {
    // Gives 1, 2, 11 and 23 for dim 1, 7, 33 and 70: 33 splits evenly into parts of 3, while 7 and
    // 70 leave a remainder.
    const i64 pq_dim = dim > 4 ? dim / 3 : 1;
    const xh::IvfPqIndex pq = xh::ivf_pq_build_host(x, n, dim, nl, 4, 1, pq_dim, bits, 3);
    Results r;
    xh::ivf_pq_search_host(pq.centres.data(), pq.offsets.data(), pq.ids.data(), pq.codebooks.data(), pq.codes.data(),
                           mask.data(), nl, dim, pq_dim, bits, q.data(), m, k, 3, r.out(m, k));
    seen += bytes_of(pq.codebooks) + bytes_of(pq.codes) + r.all();
  }
  xh::IvfSqIndex sq = xh::ivf_sq_build_host(x, n, dim, nl, 4, 1);
  sq.codes[5] = 999;  // decoded by the fused formula in both forms
  // Shared by the two searches below, so r.all() has to join seen before the next search writes
  // over it. The indices left by the last one are the candidates that refine_host cuts from 20 to
  // 7 per query.
  Results r;
  xh::ivf_sq_search_host(sq.centres.data(), sq.offsets.data(), sq.ids.data(), sq.vp.data(), sq.dp.data(),
                         sq.codes.data(), mask.data(), nl, dim, q.data(), m, k, 4, r.out(m, k));
  seen += bytes_of(sq.codes) + r.all();
  const xh::IvfRabitqIndex rb = xh::ivf_rabitq_build_host(x, n, dim, nl, 4, 5);
  xh::ivf_rabitq_search_host(rb.centres.data(), rb.offsets.data(), rb.ids.data(), rb.codes.data(), rb.np.data(),
                             rb.ipp.data(), mask.data(), nl, dim, 5, q.data(), m, k, 4, r.out(m, k));
  seen += bytes_of(rb.codes) + bytes_of(rb.ipp) + r.all();
  std::vector<float> rd(sz(m * 7));
  std::vector<std::int32_t> ri(sz(m * 7));
  xh::refine_host(x.data(), n, dim, q.data(), m, r.idx.data(), k, 7, rd.data(), ri.data(), true);
  return seen + bytes_of(rd) + bytes_of(ri);
}

}  // namespace

TEST(XAnnWide, QuantisedIndexesGiveTheSameBitsInBothVectorForms) {
  if (!core::wide_kernels_supported()) GTEST_SKIP() << "no AVX-512 on this host: only the AVX2 forms exist";
  // Each dim leaves a tail after full vectors of 8 or 16 lanes: 33 is 2 * 16 + 1 and 70 is 4 * 16
  // + 6, while 1 and 7 fill no vector at all.
  for (const i64 dim : {1, 7, 33, 70}) {
    // The lambda ends the life of kernel_width before the second run, which has to use the forms
    // the host picks.
    const std::string narrow = [&] {
      const test_support::VectorWidth kernel_width(true);
      return run_all(dim);
    }();
    const std::string wide = run_all(dim);
    // Comparing inside EXPECT_TRUE keeps the long binary strings out of a failure message.
    EXPECT_TRUE(narrow == wide) << "dim " << dim;
  }
}

TEST(XAnnWide, AssignmentEqualsDirectEvaluation) {
  // Both code counts (a multiple of 8 and not), sub_len 0, and a tie that goes to the lower code.
  for (const i64 n_codes : {8, 12}) {
    // The stride is 17 for 15 used values, so the last two of each row must be stepped over.
    const i64 n = 37, m = 3, sub_len = 5, stride = m * sub_len + 2;
    std::vector<float> v = test_support::random_values(n * stride, 3);
    std::vector<float> books = test_support::random_values(m * n_codes * sub_len, 4);
    // Code 3 of the first sub-space becomes a copy of code 1. Their distances tie for every row,
    // and a result of 3 there is a failure.
    std::memcpy(books.data() + 3 * sub_len, books.data() + 1 * sub_len, sz(sub_len) * sizeof(float));
    // Starts at -1, which no code equals, so an entry that the first pass leaves unwritten is
    // caught.
    std::vector<std::int32_t> out(sz(n * m), -1);
    for (const bool narrow : {true, false}) {
      const test_support::VectorWidth kernel_width(narrow);
      xh::_assign_host(v.data(), books.data(), n, m, stride, sub_len, n_codes, out.data());
      for (i64 i = 0; i < n; ++i) {
        for (i64 j = 0; j < m; ++j) {
          std::int32_t best = 0;
          float bd = 0.0f;
          for (i64 c = 0; c < n_codes; ++c) {
            float acc = 0.0f;
            for (i64 t = 0; t < sub_len; ++t) {
              const float d = test_support::fl(test_support::fl(v[sz(i * stride + j * sub_len + t)]) -
                                               test_support::fl(books[sz((j * n_codes + c) * sub_len + t)]));
              // Fused, flushed and summed in order of t: another order could round differently and
              // pick another code when two distances are close.
              acc = test_support::fl(std::fma(d, d, acc));
            }
            // The strict comparison keeps the lower code on a tie; c == 0 gives bd its first
            // value.
            if (c == 0 || bd > acc) {
              bd = acc;
              best = static_cast<std::int32_t>(c);
            }
          }
          ASSERT_EQ(out[sz(i * m + j)], best) << i << " " << j;
        }
      }
    }
    // With sub_len 0 every distance is an empty sum, so all codes tie and 0 wins. The vector still
    // holds the codes of the last pass, so the zeros must really be written.
    xh::_assign_host(v.data(), books.data(), n, m, stride, 0, n_codes, out.data());
    for (const std::int32_t c : out) ASSERT_EQ(c, 0);
  }
}

TEST(XAnnWide, GraphBuildAndSearchGiveTheSameBitsInBothVectorForms) {
  if (!core::wide_kernels_supported()) GTEST_SKIP() << "no AVX-512 on this host: only the AVX2 forms exist";
  const i64 n = 700, d = 19, m = 50;
  const std::vector<float> x = test_support::random_values(n * d, 21);
  const std::vector<float> q = test_support::random_values(m * d, 22);
  std::string seen[2];
  for (const bool narrow : {true, false}) {
    const test_support::VectorWidth kernel_width(narrow);
    // The search below walks this graph under the same vector width, and the 12 given here has to
    // be given to it again.
    const std::vector<std::int32_t> graph = xh::cagra_build_host(x.data(), n, d, 24, 12);
    std::vector<float> dist(sz(m * 10));
    std::vector<std::int32_t> idx(sz(m * 10));
    xh::cagra_search_host(x.data(), n, d, graph.data(), 12, q.data(), m, 10, 32, 2, 16, 8, dist.data(), idx.data(), 3);
    // The flag is the index: seen[1] holds the narrow run and seen[0] the other.
    seen[narrow] = bytes_of(graph) + bytes_of(dist) + bytes_of(idx);
  }
  EXPECT_TRUE(seen[0] == seen[1]);
}

TEST(XAnnWide, PruneRefusesRowsWithTooFewDistinctNeighbours) {
  // Row 0 lists row 1 twice: two distinct candidates for a degree of three.
  const std::vector<std::int32_t> knn = {1, 1, 2, 0, 2, 3, 0, 1, 3, 0, 1, 2};
  // Rows 1 to 3 each list three distinct neighbours, so row 0 alone causes the refusal.
  EXPECT_EQ(test_support::refusal_of([&] { xh::cagra_prune(4, 3, knn, 3); }),
            "CAGRA: the k-NN graph has too few distinct neighbors for graph_degree");
  // At degree 2 the candidates 1 and 2 of row 0 are just enough, and the result holds 4 * 2
  // entries.
  EXPECT_EQ(xh::cagra_prune(4, 3, knn, 2).size(), 8u);
}
