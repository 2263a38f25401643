/*
 * Computes the sums for a sigmoid fit on binary64 bit patterns held as uint64, with the soft-float
 * routines in place of hardware arithmetic. One pass over the rows writes one term per row into
 * one list or five, depending on the mode. The lists are then reduced by a tree whose addition
 * order depends only on the list length. The rows are read through borrowed pointers, so the
 * caller's arrays must outlive the object.
 */
#include "svm/impl/svc_rows.hpp"

#include <bit>
#include <cstring>
#include <vector>

#include "checks/soft_f64.hpp"

namespace deruzo::svm::impl {
namespace {

namespace sf = checks::soft_f64;

constexpr std::uint64_t kOne = 0x3FF0000000000000ull;

std::uint64_t load(const double* p, std::int64_t i) {
  std::uint64_t v;
  std::memcpy(&v, p + i, sizeof(v));
  return v;
}

// x >= 0 on the bits: +0, -0 and positive non-NaN values.
bool non_negative(std::uint64_t x) {
  // With the sign masked off, a NaN is any pattern above that of infinity.
  if ((x & 0x7FFFFFFFFFFFFFFFull) > 0x7FF0000000000000ull) return false;
  return (x >> 63) == 0 || (x & 0x7FFFFFFFFFFFFFFFull) == 0;
}

// Label > 0: positive, non-zero, not NaN.
bool positive(std::uint64_t x) {
  return (x >> 63) == 0 && x != 0 && x <= 0x7FF0000000000000ull;
}

}  // namespace

std::uint64_t block_tree_sum64(std::span<const std::uint64_t> values) {
  if (values.empty()) return 0;
  std::vector<std::uint64_t> cur(values.begin(), values.end());
  for (;;) {
    const std::size_t blocks = (cur.size() + 255) / 256;
    std::vector<std::uint64_t> sums(blocks);
    for (std::size_t b = 0; b < blocks; ++b) {
      std::uint64_t s[256];
      for (std::size_t t = 0; t < 256; ++t) {
        const std::size_t at = b * 256 + t;
        // Padding gives every block the same tree. With 300 values the second block holds 44
        // values and 212 zeros, and a second round adds the two block sums.
        s[t] = at < cur.size() ? cur[at] : 0;
      }
      for (std::size_t h = 128; h >= 1; h /= 2) {
        // Folding in place works because s[t + h] lies at or above h, which this round does not
        // write.
        for (std::size_t t = 0; t < h; ++t) s[t] = sf::sf64_add(s[t], s[t + h]);
      }
      sums[b] = s[0];
    }
    if (blocks == 1) return sums[0];
    cur = std::move(sums);
  }
}

PlattSlots HostPlatt::platt_sums(int mode, std::uint64_t A, std::uint64_t B, std::uint64_t hi,
                                 std::uint64_t lo) const {
  PlattSlots out{};
  const int lists = mode == 2 ? 5 : 1;
  std::vector<std::vector<std::uint64_t>> terms(static_cast<std::size_t>(lists),
                                                std::vector<std::uint64_t>(static_cast<std::size_t>(n_)));
  for (std::int64_t i = 0; i < n_; ++i) {
    const bool pos = positive(load(labels_, i));
    if (mode == 0) {
      terms[0][i] = pos ? kOne : 0;
      continue;
    }
    const std::uint64_t f = load(dec_, i);
    const std::uint64_t t = pos ? hi : lo;
    const std::uint64_t p = sf::sf64_add(sf::sf64_mul(f, A), B);
    const bool nn = non_negative(p);
    if (mode == 1) {
      // The argument is -|p|, so the exponential stays at or below 1 and cannot overflow for large
      // p.
      const std::uint64_t e = sf::sp_exp(nn ? p ^ (1ull << 63) : p);
      // Both branches equal log(1 + exp(p)) + (t - 1) * p. For p >= 0, p is taken out of the
      // logarithm, which leaves t * p + log(1 + exp(-p)).
      const std::uint64_t lin = sf::sf64_mul(nn ? t : sf::sf64_sub(t, kOne), p);
      terms[0][i] = sf::sf64_add(lin, sf::sf64_log(sf::sf64_add(kOne, e)));
      continue;
    }
    const std::uint64_t e = sf::sp_exp(nn ? p ^ (1ull << 63) : p);
    const std::uint64_t den = sf::sf64_add(kOne, e);
    // P is 1 / (1 + exp(p)) and Q is 1 - P. Q gets its own quotient because subtracting a P near 1
    // would lose its digits. At p = 0 both are 0.5 and d2 is 0.25.
    const std::uint64_t P = nn ? sf::sf64_div(e, den) : sf::sf64_div(kOne, den);
    const std::uint64_t Q = nn ? sf::sf64_div(kOne, den) : sf::sf64_div(e, den);
    const std::uint64_t d2 = sf::sf64_mul(P, Q);
    const std::uint64_t d1 = sf::sf64_sub(t, P);
    terms[0][i] = sf::sf64_mul(sf::sf64_mul(f, f), d2);
    terms[1][i] = d2;
    terms[2][i] = sf::sf64_mul(f, d2);
    terms[3][i] = sf::sf64_mul(f, d1);
    terms[4][i] = d1;
  }
  for (int l = 0; l < lists; ++l) out[l] = block_tree_sum64(terms[l]);
  return out;
}

}  // namespace deruzo::svm::impl
