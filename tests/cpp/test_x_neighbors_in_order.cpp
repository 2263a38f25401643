// The in-order forms that proximity calls run when an output shares memory with an input
// (under the one-worker scope) give the plain forms' bits: each output laid over each other
// buffer of the call, at the other's start, one element and one row into it, half way in,
// over its last elements, running into its first ones and with its own middle over them (so
// that runs of items come before and after the items that store over it), in one block of
// memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/placement.hpp"
#include "test_support.hpp"
#include "x_neighbors/centroid.hpp"
#include "x_neighbors/host_ops.hpp"
#include "x_neighbors/iter_host.hpp"
#include "x_neighbors/kapprox_host.hpp"
#include "x_neighbors/kpca_host.hpp"
#include "x_neighbors/svgp_ops.hpp"

namespace {

using namespace deruzo::x_neighbors;
using test_support::Flavour;

// An operation on buffers of 4-byte elements: count and row length of each, in argument
// order, whether it is written, and the call on the buffers' addresses.
struct Buffer {
  std::int64_t count, row;
  bool written;
};
struct Op {
  const char* name;
  std::vector<Buffer> buffers;
  void (*run)(float* const* b, Form form);
};

std::int32_t* ints(float* p) { return reinterpret_cast<std::int32_t*>(p); }

template <std::int64_t kind>
void kernel(float* const* b, Form form) {
  host_ops::op_kernel(b[0], b[1], b[2], 40, 23, 9, kind, 0.7f, 0.3f, 3, form);
}

const Op kOps[] = {
    // More neighbours than features: a row's slots land on later query rows.
    {"knn_sq k > d",
     {{90 * 3, 3, false}, {40 * 3, 3, false}, {90 * 5, 5, true}, {90 * 5, 5, true}},
     [](float* const* b, Form form) { host_ops::op_knn_sq(b[0], b[1], b[2], ints(b[3]), 90, 40, 3, 5, true, form); }},
    {"knn_sq k < d",
     {{70 * 8, 8, false}, {30 * 8, 8, false}, {70 * 3, 3, true}, {70 * 3, 3, true}},
     [](float* const* b, Form form) { host_ops::op_knn_sq(b[0], b[1], b[2], ints(b[3]), 70, 30, 8, 3, false, form); }},
    {"knn_sq_tiled",
     {{90 * 3, 3, false}, {40 * 3, 3, false}, {90 * 5, 5, true}, {90 * 5, 5, true}},
     [](float* const* b, Form form) {
       host_ops::op_knn_sq_tiled(b[0], b[1], b[2], ints(b[3]), 90, 40, 3, 5, false, form);
     }},
    {"sqdist",
     {{70 * 9, 9, false}, {23 * 9, 9, false}, {70 * 23, 23, true}},
     [](float* const* b, Form form) { host_ops::op_sqdist(b[0], b[1], b[2], 70, 23, 9, form); }},
    {"kernel, linear", {{40 * 9, 9, false}, {23 * 9, 9, false}, {40 * 23, 23, true}}, kernel<0>},
    {"kernel, polynomial", {{40 * 9, 9, false}, {23 * 9, 9, false}, {40 * 23, 23, true}}, kernel<1>},
    {"kernel, RBF", {{40 * 9, 9, false}, {23 * 9, 9, false}, {40 * 23, 23, true}}, kernel<2>},
    {"kernel, sigmoid", {{40 * 9, 9, false}, {23 * 9, 9, false}, {40 * 23, 23, true}}, kernel<3>},
    {"kernel, cosine", {{40 * 9, 9, false}, {23 * 9, 9, false}, {40 * 23, 23, true}}, kernel<5>},
    {"matmul",
     {{40 * 33, 33, false}, {33 * 21, 21, false}, {40 * 21, 21, true}},
     [](float* const* b, Form form) { host_ops::op_matmul(b[0], b[1], b[2], 40, 33, 21, form); }},
    {"kernel product",
     {{70 * 5, 5, false}, {23 * 5, 5, false}, {23 * 4, 4, false}, {70 * 4, 4, true}},
     [](float* const* b, Form form) {
       iter_host::op_kernel_matmul(b[0], b[1], b[2], b[3], 70, 23, 5, 4, 2, 0, 0.4f, 0.0f, form);
     }},
    {"kernel PCA transform",
     {{50 * 6, 6, false}, {17 * 6, 6, false}, {17, 17, false}, {1, 1, false}, {17 * 3, 3, false}, {50 * 3, 3, true}},
     [](float* const* b, Form form) {
       kpca_host::op_kpca_transform(b[0], b[1], b[2], b[3], b[4], b[5], 50, 17, 6, 3, 2, 0, 0.3f, 0.0f, 17.0f, form);
     }},
    {"kernel PCA transform, kernel rows given",
     {{50 * 17, 17, false}, {17, 17, false}, {1, 1, false}, {17 * 3, 3, false}, {50 * 3, 3, true}},
     [](float* const* b, Form form) {
       kpca_host::op_kpca_transform(b[0], nullptr, b[1], b[2], b[3], b[4], 50, 17, 17, 3, 100, 0, 0.3f, 0.0f, 17.0f,
                                    form);
     }},
    {"centroid decision",
     {{150 * 6, 6, false}, {5 * 6, 6, false}, {6, 6, false}, {5, 5, false}, {150 * 5, 5, true}},
     [](float* const* b, Form form) { centroid::op_nc_decision(b[0], b[1], b[2], b[3], b[4], 150, 6, 5, form); }},
    {"sketch convolution",
     {{20 * 19, 19, false}, {20 * 3 * 19, 19, false}, {20 * 19, 19, true}},
     [](float* const* b, Form form) { kapprox_host::op_pcs_conv(b[0], b[1], b[2], 20, 19, 3, 2, form); }},
    {"GP prediction",
     {{140 * 3, 3, false}, {9 * 3, 3, false}, {9, 9, false}, {9 * 9, 9, false}, {140, 1, true}, {140, 1, true}},
     [](float* const* b, Form form) {
       iter_host::op_svgp_predict(b[0], b[1], b[2], b[3], b[4], b[5], 140, 9, 3, 0.5f, 1.2f, 1.0f, form);
     }},
    {"GP variances",
     {{140 * 9, 9, false}, {9 * 9, 9, false}, {140, 1, true}},
     [](float* const* b, Form form) { host_ops::op_svgp_var(b[0], b[1], b[2], 140, 9, 1.0f, form); }},
};

// Where buffer `over` starts against buffer `under` (elements from under's start), and
// what the case is called.
struct Offset {
  std::int64_t at;
  std::string name;
};

std::vector<Offset> offsets(const Buffer& over, const Buffer& under) {
  const std::vector<Offset> all = {{0, "at its start"},
                                   {1, "one element in"},
                                   {under.row, "one row in"},
                                   {under.count / 2 | 1, "half way in"},
                                   {under.count - 2, "over its last two elements"},
                                   {2 - over.count, "running into its first two"},
                                   {-(over.count / 2), "its own middle over the start"}};
  std::vector<Offset> kept;
  for (const Offset& o : all)
    if (o.at < under.count && o.at + over.count > 0) kept.push_back(o);
  return kept;
}

// The bits of a block of memory holding the op's buffers, buffer `over` laid at `at`
// elements from the start of buffer `under` (every other buffer apart), after the op ran
// in `form` as one worker.
std::vector<std::uint32_t> run_placed(const Op& op, std::size_t over, std::size_t under, std::int64_t at, Flavour f,
                                      Form form) {
  const std::size_t count = op.buffers.size();
  std::int64_t total = 0;
  for (const Buffer& b : op.buffers) total += b.count + 16;
  const std::int64_t lead = op.buffers[over].count + 16;
  std::vector<std::int64_t> start(count);
  std::int64_t next = lead + op.buffers[under].count + std::max<std::int64_t>(at + op.buffers[over].count, 0) + 16;
  for (std::size_t b = 0; b < count; ++b) {
    if (b == under) {
      start[b] = lead;
    } else if (b == over) {
      start[b] = lead + at;
    } else {
      start[b] = next;
      next += op.buffers[b].count + 16;
    }
  }
  std::mt19937 rng(41);
  std::vector<float> block = test_support::make_values(static_cast<std::size_t>(lead + total + next), f, rng);
  std::vector<float*> p(count);
  for (std::size_t b = 0; b < count; ++b) p[b] = block.data() + start[b];
  {
    const deruzo::core::PlacedScope one(true);
    op.run(p.data(), form);
  }
  std::vector<std::uint32_t> r(block.size());
  for (std::size_t t = 0; t < block.size(); ++t) r[t] = test_support::bits(block[t]);
  return r;
}

TEST(XNeighborsInOrder, OutputsOverInputsAndOutputsGiveThePlainBits) {
  for (const Op& op : kOps)
    for (std::size_t o = 0; o < op.buffers.size(); ++o) {
      if (!op.buffers[o].written) continue;
      for (std::size_t u = 0; u < op.buffers.size(); ++u) {
        if (u == o) continue;
        for (const Offset& at : offsets(op.buffers[o], op.buffers[u]))
          for (Flavour f : {Flavour::Plain, Flavour::Specials, Flavour::Tiny})
            EXPECT_EQ(run_placed(op, o, u, at.at, f, Form::plain), run_placed(op, o, u, at.at, f, Form::in_order))
                << op.name << ": buffer " << o << " over buffer " << u << " " << at.name << ", "
                << test_support::flavour_name(f);
      }
    }
}

// Blocked operations take 2^24 kernel cells a block: with 2^17 kernel points, a block of
// 128 rows, then one of 2. The first block's output, laid over the start of the points, is
// what the second block's kernel rows read.
TEST(XNeighborsInOrder, ABlockAfterOneStoredOverThePointsReadsThemAsStored) {
  constexpr std::int64_t n = 130, m = std::int64_t{1} << 17;
  const Op ops[] = {
      {"kernel product",
       {{n, 1, false}, {m, 1, false}, {m, 1, false}, {n, 1, true}},
       [](float* const* b, Form form) {
         iter_host::op_kernel_matmul(b[0], b[1], b[2], b[3], n, m, 1, 1, 2, 0, 0.4f, 0.0f, form);
       }},
      {"kernel PCA transform",
       {{n, 1, false}, {m, 1, false}, {m, 1, false}, {1, 1, false}, {m, 1, false}, {n, 1, true}},
       [](float* const* b, Form form) {
         kpca_host::op_kpca_transform(b[0], b[1], b[2], b[3], b[4], b[5], n, m, 1, 1, 2, 0, 0.3f, 0.0f, 17.0f, form);
       }},
  };
  ASSERT_EQ(iter_host::kernel_block_rows(n, m), 128);
  for (const Op& op : ops) {
    const std::size_t out = op.buffers.size() - 1;
    EXPECT_EQ(run_placed(op, out, 1, 0, Flavour::Plain, Form::plain),
              run_placed(op, out, 1, 0, Flavour::Plain, Form::in_order))
        << op.name;
  }
}

}  // namespace
