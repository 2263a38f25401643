#pragma once
// Seeded weighted draws (with replacement over many rows, without replacement among a few
// candidates) and a table lookup by integral code. Every draw is addressed by key, item
// and draw number, so results do not depend on the number of workers.
#include <cmath>
#include <cstdint>

#include "checks/soft_f64.hpp"
#include "core/record_slots.hpp"
#include "core/splitmix64.hpp"
#include "x_prep/common.hpp"
#include "x_prep/py2dizu.hpp"

namespace deruzo::x_prep::fam2 {

// The top 24 bits of a draw, scaled exactly into [0, 1 - 2^-24].
inline float uniform24(std::uint64_t z) { return flush(static_cast<float>(z >> 40) * 0x1p-24f); }

inline constexpr int64_t kDrawBlock = 2048;

// The slots of an op 232 record, p0 first.
struct F2WdrawSlots {
  std::int32_t weights;        // row weights
  std::int32_t rows;           // how many
  std::int32_t block_weights;  // weight per block of 2048 rows
  std::int32_t block_cums;     // their inclusive running sums
  std::int32_t blocks;         // how many blocks (>= 1)
  std::int32_t key;            // the 64-bit draw key (two slots)
  std::int32_t rows_out;       // int32 row per draw
};

// Op 232, item = draw d (slots: F2WdrawSlots): a row among the weighted rows, picked as a
// block of 2048 rows by the inclusive cumulative block weights, then a row inside it; as
// an int32 at rows_out + d. Block weights and their running sums are the program's earlier
// ops; blocks >= 1.
inline void f2_wdraw_unit(int64_t d, float* a, const int32_t* p) {
  constexpr std::uint64_t G = core::kSplitMix64Gamma;
  const auto rec = core::slots_of<F2WdrawSlots>(p);
  const std::uint64_t s = py2dizu::get_u64(a, rec.key) + static_cast<std::uint64_t>(d) * (2 * G);
  const float u1 = uniform24(core::splitmix64_mix(s + G));
  const float u2 = uniform24(core::splitmix64_mix(s + 2 * G));
  const float* w = a + rec.weights;
  const float* bw = a + rec.block_weights;
  const float* cum = a + rec.block_cums;
  const int64_t B = rec.blocks;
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
  const auto [r0, r1] = block_of(b, rec.rows, kDrawBlock);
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
  seti(a, int64_t{rec.rows_out} + d, static_cast<int32_t>(chosen >= 0 ? chosen : last));
}

// The slots of an op 234 record, p0 first.
struct F2WpickSlots {
  std::int32_t weights;     // candidate j of a selection at weights + sel + j·c
  std::int32_t candidates;  // c
  std::int32_t selections;  // int32 sel per item
  std::int32_t picks;       // m, the picks per item
  std::int32_t key;         // the 64-bit draw key (two slots)
  std::int32_t marks;       // float32 mark per candidate, c per item
  std::int32_t picks_out;   // m + 1 int32 cells per item
};

// Op 234, item = a (slots: F2WpickSlots): up to m weighted picks without replacement among
// c candidates, candidate j weighing the cell weights + sel + j·c (sel: the int32 at
// selections + a). Marks at marks + a·c; the picked candidates ascending as int32 at
// picks_out + a·(m + 1), the number picked at picks_out + a·(m + 1) + m (cells between
// keep their contents).
inline void f2_wpick_unit(int64_t item, float* a, const int32_t* p) {
  constexpr std::uint64_t G = core::kSplitMix64Gamma;
  const auto s = core::slots_of<F2WpickSlots>(p);
  const int64_t c = s.candidates, m = s.picks;
  const int64_t wbase = int64_t{s.weights} + geti(a, int64_t{s.selections} + item);
  float* mark = a + s.marks + item * c;
  const std::uint64_t key = py2dizu::get_u64(a, s.key);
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
  const int64_t out = int64_t{s.picks_out} + item * (m + 1);
  int64_t n = 0;
  for (int64_t j = 0; j < c; ++j) {
    if (mark[j] != 0.0f) seti(a, out + n++, static_cast<int32_t>(j));
  }
  seti(a, out + m, picks);
}

// The slots of an op 241 record, p0 first.
struct F2CodeGatherSlots {
  std::int32_t codes;       // float32 code per item
  std::int32_t table_len;   // the table's entries
  std::int32_t table;       // float32 table
  std::int32_t as_f64;      // != 0: binary64 bits, else truncated to int64
  std::int32_t values_out;  // 64-bit result per item (two slots, low word first)
  std::int32_t status_out;  // float32 status per item
};

// Op 241, item i (slots: F2CodeGatherSlots): for an integral code 0 <= code < table_len
// (float32 compare) at codes + i, the table entry at table + code as its binary64 bits
// (as_f64 != 0) or truncated to int64 (NaN and out-of-range values give INT64_MIN), status
// +0; any other code gives 0 and status -1.
inline void f2_code_gather_unit(int64_t i, float* a, const int32_t* p) {
  const auto s = core::slots_of<F2CodeGatherSlots>(p);
  const float code = flush(a[int64_t{s.codes} + i]);
  std::uint64_t out = 0;
  float status = -1.0f;
  if (code >= 0.0f && code < static_cast<float>(s.table_len) && code == std::trunc(code)) {
    const float v = a[int64_t{s.table} + static_cast<int64_t>(code)];
    out = s.as_f64 != 0 ? checks::soft_f64::sf64_from_f32(v) : static_cast<std::uint64_t>(code_of(v));
    status = 0.0f;
  }
  seti(a, int64_t{s.values_out} + 2 * i, static_cast<int32_t>(static_cast<std::uint32_t>(out)));
  seti(a, int64_t{s.values_out} + 2 * i + 1, static_cast<int32_t>(static_cast<std::uint32_t>(out >> 32)));
  a[int64_t{s.status_out} + i] = status;
}

}  // namespace deruzo::x_prep::fam2
