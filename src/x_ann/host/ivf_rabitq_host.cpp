// IVF-RaBitQ on the host: the rotation, the sign codes and their estimated distances.
#include "x_ann/host/ivf_pq_host.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <memory>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "core/parallel.hpp"
#include "core/splitmix64.hpp"
#include "x_ann/host/ivf_list_search.hpp"
#include "x_ann/host/ivf_scan.hpp"

namespace deruzo::x_ann::host {

using checks::numerics::portable_sqrtf;
using namespace ivf_list_search;

RabitqShape rabitq_shape(std::int64_t dim) {
  // Doubles from 1 to reach a power of two, the only length the butterfly loops in rabitq_rotate
  // can walk: dim 100 gives 128, and a dim of 1 or less stays at 1.
  std::int64_t d_pad = 1;
  while (d_pad < dim && d_pad <= std::numeric_limits<std::int64_t>::max() / 4) d_pad *= 2;
  const float root = flush(portable_sqrtf(static_cast<float>(d_pad)));
  // One sign bit per padded component, rounded up to whole words: 128 components take 4 words, and
  // 1 to 32 take one. The scale 1/sqrt(d_pad) makes the Hadamard transform keep lengths.
  return RabitqShape{d_pad, (d_pad + 31) / 32, flush(1.0f / root)};
}

namespace {

// Per component j < dim: true when the seed flips its sign.
std::vector<std::uint8_t> rabitq_signs(std::int64_t seed, std::int64_t dim) {
  std::vector<std::uint8_t> neg(sz(std::max<std::int64_t>(dim, 0)));
  for (std::int64_t j = 0; j < dim; ++j) {
    // The sign depends on seed and j alone, so a search given the build's seed regenerates the
    // same flips without storing them. Unsigned arithmetic lets a negative seed or a large j wrap
    // with a defined result.
    const std::uint64_t h =
        static_cast<std::uint64_t>(seed) * 0x9e3779b97f4a7c15ull + static_cast<std::uint64_t>(j) * 0xbf58476d1ce4e5b9ull;
    std::uint32_t lo = static_cast<std::uint32_t>(h ^ (h >> 31));
    lo *= 0x133111ebu;
    neg[sz(j)] = static_cast<std::uint8_t>((lo ^ (lo >> 29)) & 1u);
  }
  return neg;
}

// The signed, zero-padded residual of v against c (dim components) rotated in place into u
// (d_pad components): sign flips, the fast Walsh-Hadamard transform, the scale.
void rabitq_rotate(const float* v, const float* c, std::int64_t dim, const std::vector<std::uint8_t>& neg,
                   const RabitqShape& shape, float* u) {
  for (std::int64_t j = 0; j < dim; ++j) {
    const float r = residual(v[j], c[j]);
    // Flipping the top bit negates the float exactly, zeros included.
    u[j] = neg[sz(j)] ? std::bit_cast<float>(std::bit_cast<std::uint32_t>(r) ^ 0x80000000u) : r;
  }
  for (std::int64_t j = std::max<std::int64_t>(dim, 0); j < shape.d_pad; ++j) u[j] = 0.0f;
  // Each pass combines pairs h apart, in place, so both inputs are copied before either is
  // overwritten. With no flips and d_pad 4, (1, 2, 3, 4) becomes (3, -1, 7, -1), then (10, -2, -4,
  // 0), and the scale 0.5 gives (5, -1, -2, 0); the squared length stays 30.
  for (std::int64_t h = 1; h < shape.d_pad; h *= 2) {
    for (std::int64_t b = 0; b < shape.d_pad; b += 2 * h) {
      for (std::int64_t i = b; i < b + h; ++i) {
        const float a = u[i], e = u[i + h];
        u[i] = flush(a + e);
        u[i + h] = flush(a - e);
      }
    }
  }
  for (std::int64_t i = 0; i < shape.d_pad; ++i) u[i] = flush(shape.scale * u[i]);
}

}  // namespace

IvfRabitqIndex ivf_rabitq_build_host(std::span<const float> x, std::int64_t n_rows, std::int64_t dim,
                                     std::int64_t n_lists, std::int64_t kmeans_n_iters, std::int64_t seed) {
  check_build_lists(n_rows, dim, n_lists, 1);
  const RabitqShape shape = rabitq_shape(dim);
  CoarseLists coarse = _coarse_host(x, n_rows, dim, n_lists, kmeans_n_iters, seed);
  const std::vector<std::uint8_t> neg = rabitq_signs(seed, dim);
  IvfRabitqIndex index;
  // Must start at zero, because the loop below only ever sets bits.
  index.codes.assign(sz(n_rows * shape.words), 0);
  index.np.assign(sz(n_rows), 0.0f);
  index.ipp.assign(sz(n_rows), 0.0f);
  // Each row writes only its own slots, so ranges can run in parallel; the rotation buffer belongs
  // to one range.
  core::parallel_work(n_rows, std::max<std::int64_t>(8 * shape.d_pad, 1), [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> u(sz(shape.d_pad));
    for (std::int64_t r = r0; r < r1; ++r) {
      rabitq_rotate(x.data() + r * dim, coarse.centres.data() + coarse.labels[sz(r)] * dim, dim, neg, shape, u.data());
      std::int32_t* words = index.codes.data() + r * shape.words;
      float a = 0.0f, s2 = 0.0f;
      for (std::int64_t j = 0; j < shape.d_pad; ++j) {
        // Component 40 is bit 8 of word 1. Zero, negative and NaN components leave their bit
        // clear.
        if (u[sz(j)] > 0.0f) words[j / 32] = static_cast<std::int32_t>(static_cast<std::uint32_t>(words[j / 32]) |
                                                                        (1u << (j % 32)));
        a = flush(a + std::fabs(u[sz(j)]));
        s2 = flush(std::fma(u[sz(j)], u[sz(j)], s2));
      }
      const float norm = flush(portable_sqrtf(s2));
      index.np[sz(r)] = norm;
      // The cosine between the rotated residual and its sign vector: (5, -1, -2, 0) gives 0.5 · 8
      // / 5.477 = 0.730. A row lying on its centre has norm 0 and stores 0, which the search tests
      // before dividing.
      index.ipp[sz(r)] = norm > 0.0f ? flush(flush(shape.scale * a) / norm) : 0.0f;
    }
  });
  // Comes after the loop, which still reads the centres and labels from coarse.
  take_lists(index, coarse);
  return index;
}

void ivf_rabitq_search_host(const float* centres, const std::int32_t* offsets, const std::int32_t* ids,
                            const std::int32_t* codes, const float* np, const float* ipp, const std::int32_t* row_mask,
                            std::int64_t n_lists, std::int64_t dim, std::int64_t seed, const float* queries,
                            std::int64_t n_queries, std::int64_t k, std::int64_t n_probes, SearchOut out,
                            bool plain) {
  const std::int64_t d = std::max<std::int64_t>(dim, 0);
  const RabitqShape shape = rabitq_shape(d);
  const std::vector<std::uint8_t> neg = rabitq_signs(seed, d);
  auto make = [&] {
    // Each call of make allocates one buffer, and copies of the returned scorer share it.
    auto u = std::make_shared<std::vector<float>>(sz(shape.d_pad));
    return [&, u](const float* qf, std::int32_t l, const std::int32_t* slot_ids, std::int64_t size, float* od,
                  std::int32_t* oi, std::int64_t k_, std::int64_t& count) {
      float* qr = u->data();
      // The query is flushed already; residual() flushes again, which changes nothing.
      rabitq_rotate(qf, centres + l * dim, d, neg, shape, qr);
      // The query's residual differs from list to list, so its rotation and squared norm are
      // redone for every list scanned.
      float qn2 = 0.0f;
      for (std::int64_t j = 0; j < shape.d_pad; ++j) qn2 = flush(std::fma(qr[j], qr[j], qn2));
      scan_list(slot_ids, size, row_mask, od, oi, k_, count, [&](const std::int32_t* batch, int nb, float* val) {
        rabitq_score_batch(batch, nb, codes, shape.words, shape.d_pad, qr, val);
        for (int i = 0; i < nb; ++i) {
          const std::int32_t r = batch[i];
          const float f = ipp[r];
          float est = qn2;
          // With a zero factor there is no direction to estimate, so the row keeps qn2, the
          // query's squared distance to the centre.
          if (f > 0.0f) {
            const float n = np[r];
            const float nn = flush(n * n);
            // Dividing by the row's factor corrects for the signs standing in for the real
            // residual. For a query equal to the row (5, -1, -2, 0), the signed sum 8 gives 4 /
            // 0.730 = 5.477, ip is 30 and the estimate 30 + 30 - 60 = 0. Nothing clamps it, so
            // other rows can come out below zero.
            const float t = flush(flush(val[i] * shape.scale) / flush(f));
            const float ip = flush(n * t);
            est = flush(flush(qn2 + nn) - flush(ip + ip));
          }
          val[i] = est;
        }
      }, plain);
    };
  };
  search_queries(centres, offsets, ids, n_lists, dim, queries, n_queries, k, n_probes, out, make);
}

}  // namespace deruzo::x_ann::host
