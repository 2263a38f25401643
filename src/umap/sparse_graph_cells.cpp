/*
 * Turns one row of sorted neighbour distances into the numbers behind its fuzzy memberships. The
 * row's rho is found first, then the sigma search subtracts that rho from each distance, and the
 * membership function takes both values for one neighbour at a time. Binary64 values travel as bit
 * patterns and are compared with sf64_less. No state is shared between rows, so they can be
 * processed in any order.
 */
#include "umap/sparse_graph_cells.hpp"

#include <bit>

#include "checks/soft_f64.hpp"
#include "common/flush.hpp"
#include "umap/f64_ops.hpp"

namespace deruzo::umap {
namespace {

namespace sf = deruzo::checks::soft_f64;

// d > 0 on the bits (rows were checked finite and not negative).
bool positive_f32(float x) {
  const auto b = std::bit_cast<std::uint32_t>(x);
  return (b >> 31) == 0 && (b & 0x7fffffffu) != 0;
}

}  // namespace

bool sf64_less(std::uint64_t a, std::uint64_t b) {
  if (sf64_isnan(a) || sf64_isnan(b)) return false;
  const std::uint64_t ma = a & 0x7FFFFFFFFFFFFFFFull, mb = b & 0x7FFFFFFFFFFFFFFFull;
  if (ma == 0 && mb == 0) return false;
  const bool na = (a >> 63) != 0, nb = (b >> 63) != 0;
  if (na != nb) return na;
  // Between two negatives the larger magnitude is the smaller number, so the test is reversed.
  return na ? ma > mb : ma < mb;
}

// Worked row 0, 0, 1, 2, 4: the positive tail has c = 3. A local_connectivity of 1.5 gives m = 1
// and f = 0.5, so rho is 1 + 0.5 * (2 - 1) = 1.5; 0.5 gives half of the first positive distance,
// 0.5; 5 exceeds c and gives the largest, 4.
float ug_row_rho_kern(const float* distances, std::int64_t row, std::int64_t n_neighbors, std::uint64_t tolerance,
                      float local_connectivity) {
  const float* d = distances + row * n_neighbors;
  // The positive distances in slot order: the rows are sorted, so they are the tail.
  std::int64_t c = 0, first = n_neighbors;
  for (std::int64_t j = 0; j < n_neighbors; ++j)
    if (positive_f32(d[j])) {
      if (c == 0) first = j;
      ++c;
    }
  auto z = [&](std::int64_t i) { return d[first + i - 1]; };  // z_1 .. z_c
  const std::uint64_t L = sf::sf64_from_f32(local_connectivity);
  const std::uint64_t C = sf::sf64_from_int(c);
  if (sf64_less(C, L)) return c == 0 ? 0.0f : z(c);
  const double lv = std::bit_cast<double>(L);
  const auto m = static_cast<std::int64_t>(lv);  // lv <= c here, so it fits
  const std::uint64_t f = sf::sf64_sub(L, sf::sf64_from_int(m));
  if (m > 0) {
    // This return also protects the read of z(m + 1): when m equals c, L cannot exceed c, so f is
    // 0 and the function leaves here.
    if (!sf64_less(tolerance, f)) return z(m);
    const float diff = z(m + 1) - z(m);
    return sf::sf64_to_f32(sf::sf64_fma(f, sf::sf64_from_f32(diff), sf::sf64_from_f32(z(m))));
  }
  if (c == 0) return 0.0f;
  return sf::sf64_to_f32(sf::sf64_mul(f, sf::sf64_from_f32(z(1))));
}

namespace {

// Sums exp(-delta / s) over the neighbours. Slot 0, the point itself, is left out, and a delta
// that is not positive counts as a full 1 without dividing by s. The sum grows with s, which is
// what makes bisection valid.
template <class A>
std::uint64_t row_psum(const std::uint64_t* deltas, std::int64_t k, std::uint64_t s) {
  std::uint64_t sum = 0;
  for (std::int64_t j = 1; j < k; ++j) {
    const std::uint64_t dj = deltas[j];
    const std::uint64_t term = sf64_less(0, dj) ? A::exp(A::div(sf64_neg(dj), s)) : kF64One;
    sum = A::add(sum, term);
  }
  return sum;
}

// For deltas 0, 1, 2 and target 2 the sums at 1, 2 and 4 are about 1.50, 1.97 and 2.39, so
// doubling stops at hi = 4 and bisection closes in on about 2.08.
template <class A>
bool row_sigma(const std::uint64_t* deltas, std::int64_t k, std::uint64_t target, std::uint64_t big,
               std::uint64_t& out) {
  std::uint64_t hi = kF64One;
  while (sf64_less(row_psum<A>(deltas, k, hi), target)) {
    hi = A::mul(hi, kF64Two);
    if (sf64_less(big, hi)) return false;
  }
  std::uint64_t lo = 0, mid = 0;
  // The fixed step count leaves no tolerance to tune, and mid stays above zero: starting from hi =
  // 1, 64 halvings still leave 2^-64.
  for (int step = 0; step < 64; ++step) {
    mid = A::mul(A::add(lo, hi), kF64Half);
    if (sf64_less(target, row_psum<A>(deltas, k, mid)))
      hi = mid;
    else
      lo = mid;
  }
  out = mid;
  return !sf64_isnan(mid);
}

}  // namespace

// Leaves sigma untouched when it returns false. Slot 0 of the deltas stays 0 and is never read by
// the sum.
bool ug_row_sigma(const float* row_distances, std::int64_t k, float rho, std::uint64_t target, std::uint64_t big,
                  float& sigma) {
  // k is at most the sample count; the deltas are formed once per row.
  std::vector<std::uint64_t> deltas(static_cast<std::size_t>(k));
  const std::uint64_t r = sf::sf64_from_f32(rho);
  for (std::int64_t j = 1; j < k; ++j) deltas[j] = sf::sf64_sub(sf::sf64_from_f32(row_distances[j]), r);
  std::uint64_t mid = 0;
  // Both branches instantiate the same template, so the order of operations is identical and only
  // the arithmetic behind it differs.
  const bool ok = hardware_f64_exact() ? row_sigma<HardF64>(deltas.data(), k, target, big, mid)
                                       : row_sigma<SoftF64>(deltas.data(), k, target, big, mid);
  if (!ok) return false;
  sigma = sf::sf64_to_f32(mid);
  return true;
}

// With d = 3, rho = 1 and sigma = 2 the result is exp(-1), about 0.368. Neighbours no farther than
// rho return before sigma is used as a divisor.
float ug_membership(float d, float rho, float sigma) {
  const float delta = flush(d - rho);
  if (!(delta > 0.0f)) return 1.0f;
  const std::uint64_t q = sf::sf64_div(sf64_neg(sf::sf64_from_f32(delta)), sf::sf64_from_f32(sigma));
  return flush(sf::sf64_to_f32(hardware_f64_exact() ? HardF64::exp(q) : SoftF64::exp(q)));
}

}  // namespace deruzo::umap
