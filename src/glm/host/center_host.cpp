#include "glm/host/center_host.hpp"

#include <array>
#include <bit>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/parallel.hpp"

namespace deruzo::glm::host {

namespace {

// Nine signed limbs of weight 2^(32k - 149) and the special-value flags of one column.
struct ExactSum {
  std::array<std::int64_t, 9> limb{};
  unsigned flags = 0;  // 1 NaN, 2 +inf, 4 -inf

  void add(float v) {
    const std::uint32_t b = std::bit_cast<std::uint32_t>(v);
    const std::uint32_t e = (b >> 23) & 0xFF, m = b & 0x7FFFFF;
    if (e == 255) {
      flags |= m != 0 ? 1u : (b >> 31) != 0 ? 4u : 2u;
      return;
    }
    const std::uint64_t q = e >= 1 ? m + (1u << 23) : m;
    const std::uint32_t t = e >= 1 ? e - 1 : 0;
    const std::uint64_t w = q << (t % 32);
    const std::int64_t lo = static_cast<std::int64_t>(w & 0xFFFFFFFFu), hi = static_cast<std::int64_t>(w >> 32);
    if (b >> 31) {
      limb[t / 32] -= lo;
      limb[t / 32 + 1] -= hi;
    } else {
      limb[t / 32] += lo;
      limb[t / 32 + 1] += hi;
    }
  }

  // Moves everything above 32 bits of limbs 0..7 upwards; the value is unchanged and
  // every limb has room for another 2^31 additions.
  void carry() {
    for (int k = 0; k < 8; ++k) {
      const std::int64_t c = limb[k] >> 32;
      limb[k] -= c * (std::int64_t{1} << 32);
      limb[k + 1] += c;
    }
  }

  void merge(const ExactSum& o) {
    for (int k = 0; k < 9; ++k) limb[k] += o.limb[k];
    flags |= o.flags;
  }

  double finish() const {
    if (flags != 0) {
      if ((flags & 1u) || flags == 6u) return std::bit_cast<double>(std::uint64_t{0x7FF8000000000000});
      return flags == 2u ? std::bit_cast<double>(std::uint64_t{0x7FF0000000000000})
                         : std::bit_cast<double>(std::uint64_t{0xFFF0000000000000});
    }
    std::array<std::uint32_t, 10> B{};
    std::int64_t c = 0, u = 0;
    for (int k = 0; k < 9; ++k) {
      u = limb[k] + c;
      B[k] = static_cast<std::uint32_t>(u);
      c = u >> 32;
    }
    B[9] = static_cast<std::uint32_t>(static_cast<std::uint64_t>(u) >> 32);
    const bool negative = c < 0;
    if (negative) {
      std::uint64_t cy = 1;
      for (auto& w : B) {
        const std::uint64_t s = static_cast<std::uint64_t>(~w) + cy;
        w = static_cast<std::uint32_t>(s);
        cy = s >> 32;
      }
    }
    int p = -1;
    for (int k = 9; k >= 0 && p < 0; --k)
      if (B[k] != 0) p = 32 * k + 31 - std::countl_zero(B[k]);
    if (p < 0) return 0.0;
    auto bit = [&](int i) -> std::uint64_t { return i < 0 ? 0 : (B[i / 32] >> (i % 32)) & 1u; };
    std::uint64_t C = 0;
    for (int i = p; i >= p - 52; --i) C = (C << 1) | bit(i);
    if (p >= 53) {
      const std::uint64_t round = bit(p - 53);
      bool sticky = false;
      for (int i = p - 54; i >= 0 && !sticky; --i) sticky = bit(i) != 0;
      if (round && (sticky || (C & 1u))) {
        C += 1;
        if (C == (std::uint64_t{1} << 53)) {
          C = std::uint64_t{1} << 52;
          p += 1;
        }
      }
    }
    const std::uint64_t bits = (negative ? std::uint64_t{1} << 63 : 0) |
                               (static_cast<std::uint64_t>(p + 874) << 52) | (C & ((std::uint64_t{1} << 52) - 1));
    return std::bit_cast<double>(bits);
  }
};

// Limbs take one addend below 2^32 per row; carrying this often keeps them exact.
constexpr std::int64_t kCarryRows = std::int64_t{1} << 30;
constexpr std::int64_t kParallelElements = std::int64_t{1} << 20;

// The elementwise passes split rows over tasks: each element depends on itself alone (and on
// a mean or a row factor the caller keeps apart; a caller whose output meets those runs this
// under the one-worker scope, which keeps the index order).
template <class Body>
void over_rows(std::int64_t rows, std::int64_t cols, Body&& body) {
  if (rows * cols < kParallelElements) {
    body(std::int64_t{0}, rows);
  } else {
    core::parallel_ranges(rows, body);
  }
}

}  // namespace

void col_sums_on_cpu(const float* X, double* out, std::int64_t rows, std::int64_t cols) {
  if (rows < 1 || cols < 1) throw Refusal("col_sums: rows and cols must be positive");
  // Row chunks each sum every column side by side; exact sums merge in any order.
  const std::int64_t chunks = rows * cols < kParallelElements ? 1 : core::host_task_count(rows);
  std::vector<std::vector<ExactSum>> parts(static_cast<std::size_t>(chunks));
  auto run = [&](std::int64_t t) {
    auto [b, e] = core::task_range(t, rows, chunks);
    std::vector<ExactSum> acc(static_cast<std::size_t>(cols));
    for (std::int64_t r = b; r < e; ++r) {
      if ((r - b) % kCarryRows == kCarryRows - 1)
        for (auto& a : acc) a.carry();
      const float* row = X + r * cols;
      for (std::int64_t j = 0; j < cols; ++j) acc[j].add(row[j]);
    }
    for (auto& a : acc) a.carry();
    parts[t] = std::move(acc);
  };
  if (chunks == 1) run(0);
  else core::host_parallelize(run, chunks);
  for (std::int64_t j = 0; j < cols; ++j) {
    ExactSum total;
    for (const auto& p : parts) total.merge(p[j]);
    out[j] = total.finish();
  }
}

void center_on_cpu(const float* x, const float* mean, float* out, std::int64_t rows, std::int64_t cols) {
  if (rows < 1 || cols < 1) return;
  over_rows(rows, cols, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b * cols; i < e * cols; ++i) out[i] = flush(flush(x[i]) - flush(mean[i % cols]));
  });
}

void scale_rows_on_cpu(const float* x, const float* s, float* out, std::int64_t rows, std::int64_t cols) {
  if (rows < 1 || cols < 1) return;
  over_rows(rows, cols, [&](std::int64_t b, std::int64_t e) {
    for (std::int64_t i = b * cols; i < e * cols; ++i) out[i] = flush(flush(x[i]) * flush(s[i / cols]));
  });
}

}  // namespace deruzo::glm::host
