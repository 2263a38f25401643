#pragma once
// Seeded weighted draws (with replacement over many rows, without replacement among a few
// candidates) and a table lookup by integral code. Every draw is addressed by key, item
// and draw number, so results do not depend on the number of workers.
#include <cmath>
#include <cstdint>

#include "checks/soft_f64.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/py2dizu.hpp"

namespace deruzo::x_prep::fam2 {

// The top 24 bits of a draw, scaled exactly into [0, 1 - 2^-24].
inline float uniform24(std::uint64_t z) { return flush(static_cast<float>(z >> 40) * 0x1p-24f); }

inline constexpr int64_t kDrawBlock = 2048;

// Op 232, item = draw d: a row among the p1 rows weighted at p0, picked as a block of 2048
// rows by the inclusive cumulative block weights at p3 (p4 blocks, block weights at p2),
// then a row inside it; as an int32 at p6 + d. The key is the 64-bit value at p5. Block
// weights and their running sums are the program's earlier ops; p4 >= 1.
inline void f2_wdraw_unit(int64_t d, float* a, const int32_t* p) {
  constexpr std::uint64_t G = core::kSplitMix64Gamma;
  const std::uint64_t s = py2dizu::get_u64(a, p[5]) + static_cast<std::uint64_t>(d) * (2 * G);
  const float u1 = uniform24(core::splitmix64_mix(s + G));
  const float u2 = uniform24(core::splitmix64_mix(s + 2 * G));
  const float* w = a + p[0];
  const float* bw = a + p[2];
  const float* cum = a + p[3];
  const int64_t B = p[4];
  const float t1 = flush(u1 * flush(cum[B - 1]));
  int64_t lo = 0, hi = B;
  while (lo < hi) {
    const int64_t mid = lo + (hi - lo) / 2;
    if (flush(cum[mid]) > t1) {
      hi = mid;
    } else {
      lo = mid + 1;
    }
  }
  int64_t b = lo;
  if (b == B) {
    b = 0;
    for (int64_t j = B - 1; j >= 1; --j) {
      if (flush(bw[j]) > 0.0f) {
        b = j;
        break;
      }
    }
  }
  const float t2 = flush(u2 * flush(bw[b]));
  const auto [r0, r1] = block_of(b, p[1], kDrawBlock);
  int64_t chosen = -1, last = b * kDrawBlock;
  float acc = 0.0f;
  for (int64_t r = r0; r < r1; ++r) {
    const float x = flush(w[r]);
    if (!(x > 0.0f)) continue;
    acc = flush(acc + x);
    last = r;
    if (acc > t2) {
      chosen = r;
      break;  // later rows change neither the choice nor, once one is chosen, the result
    }
  }
  seti(a, int64_t{p[6]} + d, static_cast<int32_t>(chosen >= 0 ? chosen : last));
}

// Op 234, item = a: up to p3 = m weighted picks without replacement among p1 = c candidates,
// candidate j weighing the cell p0 + sel + j·c (sel: the int32 at p2 + a). Marks at
// p5 + a·c; the picked candidates ascending as int32 at p6 + a·(m + 1), the number picked at
// p6 + a·(m + 1) + m (cells between keep their contents). Key: the 64-bit value at p4.
inline void f2_wpick_unit(int64_t item, float* a, const int32_t* p) {
  constexpr std::uint64_t G = core::kSplitMix64Gamma;
  const int64_t c = p[1], m = p[3];
  const int64_t wbase = int64_t{p[0]} + geti(a, int64_t{p[2]} + item);
  float* mark = a + p[5] + item * c;
  const std::uint64_t key = py2dizu::get_u64(a, p[4]);
  for (int64_t j = 0; j < c; ++j) mark[j] = 0.0f;
  auto weight = [&](int64_t j) { return flush(a[wbase + j * c]); };
  int32_t picks = 0;
  for (int64_t k = 0; k < m; ++k) {
    const float u = uniform24(core::splitmix64_mix(key + G * static_cast<std::uint64_t>(item * m + k + 1)));
    float T = 0.0f;
    int64_t last = -1;
    for (int64_t j = 0; j < c; ++j) {
      const float x = weight(j);
      if (x > 0.0f && mark[j] == 0.0f) {
        T = flush(T + x);
        last = j;
      }
    }
    if (last < 0) continue;
    const float target = flush(u * T);
    float cum = 0.0f;
    int64_t pick = last;
    for (int64_t j = 0; j < c; ++j) {
      const float x = weight(j);
      if (x > 0.0f && mark[j] == 0.0f) {
        cum = flush(cum + x);
        if (target < cum) {
          pick = j;
          break;
        }
      }
    }
    mark[pick] = 1.0f;
    ++picks;
  }
  const int64_t out = int64_t{p[6]} + item * (m + 1);
  int64_t n = 0;
  for (int64_t j = 0; j < c; ++j) {
    if (mark[j] != 0.0f) seti(a, out + n++, static_cast<int32_t>(j));
  }
  seti(a, out + m, picks);
}

// Op 241, item i: for an integral code 0 <= code < p1 (float32 compare) at p0 + i, the table
// entry at p2 + code as its binary64 bits (p3 != 0) or truncated to int64 (NaN and
// out-of-range values give INT64_MIN), status +0; any other code gives 0 and status -1.
// The 64-bit result goes to p4 + 2i (low word) and p4 + 2i + 1.
inline void f2_code_gather_unit(int64_t i, float* a, const int32_t* p) {
  const float code = flush(a[int64_t{p[0]} + i]);
  std::uint64_t out = 0;
  float status = -1.0f;
  if (code >= 0.0f && code < static_cast<float>(p[1]) && code == std::trunc(code)) {
    const float v = a[int64_t{p[2]} + static_cast<int64_t>(code)];
    out = p[3] != 0 ? checks::soft_f64::sf64_from_f32(v) : static_cast<std::uint64_t>(code_of(v));
    status = 0.0f;
  }
  seti(a, int64_t{p[4]} + 2 * i, static_cast<int32_t>(static_cast<std::uint32_t>(out)));
  seti(a, int64_t{p[4]} + 2 * i + 1, static_cast<int32_t>(static_cast<std::uint32_t>(out >> 32)));
  a[int64_t{p[5]} + i] = status;
}

}  // namespace deruzo::x_prep::fam2
