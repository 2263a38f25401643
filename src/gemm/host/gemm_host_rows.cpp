#include "gemm/host/gemm_host_rows.hpp"

#include <immintrin.h>

#include <algorithm>
#include <string>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/kept_floats.hpp"
#include "core/large_floats.hpp"
#include "core/transpose8.hpp"
#include "core/vec_lanes.hpp"
#include "core/parallel.hpp"
#include "common/refusal.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "gemm/host/gemm_engine_tile.hpp"
#include "gemm/host/gemm_host_rows_tile.hpp"
#include "gemm/host/gemm_oracle.hpp"
#include "runtime/runtime.hpp"

// Last: the small-m body over the lane type below.
#include "gemm/host/gemm_small_m_tile.hpp"

namespace deruzo::gemm::host {
namespace {

using namespace ghr_detail;

constexpr i64 kParallelWork = i64{1} << 20;  // multiply-adds per task, at least
constexpr i64 kMaxTasks = 1024;

// max(k, 1)·m·n saturated at 2^62 (dimensions are non-negative here).
i64 work_of(i64 m, i64 n, i64 k) {
  const unsigned __int128 w = static_cast<unsigned __int128>(k > 1 ? k : 1) *
                              static_cast<unsigned __int128>(m) * static_cast<unsigned __int128>(n);
  const unsigned __int128 cap = static_cast<unsigned __int128>(1) << 62;
  return static_cast<i64>(w < cap ? w : cap);
}

// The oracle's order as an engine policy: chains are the leaves of the standard leaf
// length, folded by the balanced tree.
ChainPolicy oracle_policy(i64 k) { return {standard_leaf_length(k), ChainFold::Tree, false}; }

Operand a_operand(const float* A, i64 op, i64 m, i64 k) {
  return op == 2 ? Operand{A, 1, m} : Operand{A, k, 1};
}
Operand b_operand(const float* B, i64 op, i64 n, i64 k) {
  return op == 1 ? Operand{B, 1, k} : Operand{B, n, 1};
}

// ---- Small-m path. ----

constexpr i64 kSmallBlock = 32;  // 8-column groups whose leaves are computed side by side
// A product of at most four rows streams B once and does little per value read, so its
// tasks are cut finer than the packed path's: one per 2^17 multiply-adds.
constexpr i64 kSmallParallelWork = i64{1} << 17;

}  // namespace

void ghr_detail::small_m_pack_b(const float* B, i64 op, i64 n, i64 k, i64 lo, i64 len, i64 g0, i64 w, i64 width,
                                float* bt) {
  if (op == 1) {
    for (i64 c = 0; c < width; ++c) {
      const float* src = B + (g0 + c) * k + lo;
      for (i64 pp = 0; pp < len; ++pp) bt[pp * width + c] = c < w ? flush(src[pp]) : 0.0f;
    }
  } else if (w == width) {
    for (i64 pp = 0; pp < len; ++pp) {
      for (i64 c = 0; c < width; c += 8) {
        _mm256_store_ps(bt + pp * width + c, flush8(_mm256_loadu_ps(B + (lo + pp) * n + g0 + c)));
      }
    }
  } else {
    for (i64 pp = 0; pp < len; ++pp) {
      const float* src = B + (lo + pp) * n + g0;
      for (i64 c = 0; c < width; ++c) bt[pp * width + c] = c < w ? flush(src[c]) : 0.0f;
    }
  }
}

namespace {

// The small-m body's lane type at eight lanes: one vector per packed column group.
struct SmallLanes8 : core::Lanes8 {
  static __m256 part8(T v, int) { return v; }
};

// One leaf of one 8-column group with B stored n × k, read in place: 8 × 8 blocks of the
// group's rows are transposed in registers, so each step takes the same flushed column
// vector that small_m_pack_b would have stored (+0.0 past the w real columns) and the chain
// is the packed kernel's step for step.
void small_m_rows_leaf(const float* Af, i64 lda, const float* B, i64 m, i64 k, i64 lo, i64 len, i64 g0, i64 w,
                       __m256 (&acc)[4]) {
  const __m256 zero = _mm256_setzero_ps();
  const float* rows[8];
  for (i64 c = 0; c < 8; ++c) rows[c] = c < w ? B + (g0 + c) * k + lo : nullptr;
  auto step = [&](const __m256 bv, i64 pp) {
    for (i64 r = 0; r < m; ++r) {
      const __m256 x = _mm256_broadcast_ss(Af + r * lda + lo + pp);
      acc[r] = flush8(_mm256_fmadd_ps(x, bv, acc[r]));
    }
  };
  i64 pp = 0;
  for (; pp + 8 <= len; pp += 8) {
    __m256 t[8];
    for (i64 c = 0; c < 8; ++c) t[c] = c < w ? _mm256_loadu_ps(rows[c] + pp) : zero;
    core::transpose8x8(t);
    for (i64 i = 0; i < 8; ++i) step(flush8(t[i]), pp + i);
  }
  for (; pp < len; ++pp) {
    alignas(32) float col[8];
    for (i64 c = 0; c < 8; ++c) col[c] = c < w ? rows[c][pp] : 0.0f;
    step(flush8(_mm256_load_ps(col)), pp);
  }
}

// Af: m rows of flushed A values, row r at r·lda (positions below kr). Columns [c0, c1) in
// groups of 8 from c0. With B stored k × n, blocks of groups are walked leaf by leaf, so
// that B is read in runs along its rows rather than one narrow column strip at a time;
// with B stored n × k each group reads its 8 rows of B straight through.
void small_m_cols(const float* Af, i64 lda, const float* B, float* C, i64 op, i64 m, i64 n, i64 k,
                  i64 kr, i64 c0, i64 c1) {
  if (c0 >= c1) return;
  if (k <= 0) {
    for (i64 r = 0; r < m; ++r) std::fill(C + r * n + c0, C + r * n + c1, 0.0f);
    return;
  }
  const i64 L = standard_leaf_length(k);
  const i64 nl = leaf_count(k, L);
  const i64 cell = m * 8;  // one leaf partial of one group: m rows × 8 columns
  const bool wide = core::wide_kernels();
  const core::KeptFloats partials(core::KeptSlot::EnginePartials, kSmallBlock * nl * cell + L * (wide ? 32 : 8));
  float* bt = partials.data() + kSmallBlock * nl * cell;
  const __m256 zero = _mm256_setzero_ps();
  // B stored n × k is read in place, 8 rows at a time, in either form.
  const i64 block = op == 1 ? 8 : 8 * kSmallBlock;
  for (i64 b0 = c0; b0 < c1; b0 += block) {
    const i64 b1 = std::min(b0 + block, c1);
    for (i64 l = 0; l < nl; ++l) {
      const i64 lo = l * L;
      const i64 e = std::min(lo + L, k);
      const i64 ec = std::min(e, kr);
      const i64 len = ec - lo;
      if (op == 1) {
        float* out = partials.data() + l * cell;
        __m256 acc[4] = {zero, zero, zero, zero};
        if (len > 0) small_m_rows_leaf(Af, lda, B, m, k, lo, len, b0, b1 - b0, acc);
        for (i64 r = 0; r < m; ++r) {
          // A leaf cut short by real_k: -0.0 becomes +0.0, nothing else changes.
          if (ec < e) acc[r] = flush8(_mm256_add_ps(acc[r], zero));
          _mm256_storeu_ps(out + r * 8, acc[r]);
        }
        continue;
      }
      if (wide) {
        wide_small_m_leaf(Af, lda, B, op, m, n, k, lo, len, ec < e, b0, b1, nl, l, partials.data(), bt);
      } else {
        small_m_leaf_lanes<SmallLanes8, 1>(Af, lda, B, op, m, n, k, lo, len, ec < e, b0, b1, nl, l, partials.data(),
                                           bt);
      }
    }
    for (i64 g0 = b0; g0 < b1; g0 += 8) {
      const i64 w = std::min<i64>(8, b1 - g0);
      float* group = partials.data() + ((g0 - b0) / 8) * nl * cell;
      ghr_fold_in_place(group, nl, cell);
      for (i64 r = 0; r < m; ++r) {
        for (i64 c = 0; c < w; ++c) C[r * n + g0 + c] = group[r * 8 + c];
      }
    }
  }
}

void small_m_path(const float* A, const float* B, float* C, i64 op, i64 m, i64 n, i64 k, i64 kr) {
  const core::KeptFloats Af(core::KeptSlot::EngineA, m * k);
  ghr_pack_a(A, Af.data(), op, m, k, kr, 0, m);
  const i64 work = work_of(m, n, k);
  i64 t = 1;
  if (work >= kParallelWork) {
    const i64 cap = n >= 8 ? core::host_task_count(n / 8 + 1, kMaxTasks) : 1;
    // This path counts m·n·k, so k = 0 never fans out.
    const i64 mnk = k < 1 ? 0 : work;
    t = std::min(cap, mnk / kSmallParallelWork);
  }
  if (t < 2) {
    small_m_cols(Af.data(), k, B, C, op, m, n, k, kr, 0, n);
    return;
  }
  const i64 g = ceil_div(ceil_div(n, 8), t);
  core::host_parallelize(
      [&](i64 i) {
        const i64 b = std::min(8 * g * i, n);
        const i64 e = std::min(8 * g * (i + 1), n);
        small_m_cols(Af.data(), k, B, C, op, m, n, k, kr, b, e);
      },
      t);
}

// ---- Packed path: the engine with the oracle's policy. ----

void packed_path(const float* A, const float* B, float* C, i64 op, i64 m, i64 n, i64 k, i64 kr,
                 bool strict) {
  EngineOptions opt;
  opt.kread = kr;
  opt.max_tasks = engine_default_tasks();
  opt.strict = strict;
  engine_gemm(oracle_policy(k), m, n, k, a_operand(A, op, m, k), b_operand(B, op, n, k), Output{C, n, 1}, opt);
}

bool lists_fit(std::span<const float> A, std::span<const float> B, i64 op, i64 m, i64 n, i64 k) {
  if (op < 0 || op > 2 || m < 0 || n < 0 || k < 0) return false;
  const unsigned __int128 need_a =
      static_cast<unsigned __int128>(m) * static_cast<unsigned __int128>(k);
  const unsigned __int128 need_b =
      static_cast<unsigned __int128>(n) * static_cast<unsigned __int128>(k);
  return A.size() >= need_a && B.size() >= need_b;
}

}  // namespace

void ghr_fold_in_place(float* buf, std::int64_t count, std::int64_t veclen) {
  while (count > 1) {
    const i64 half = count / 2;
    for (i64 t = 0; t < half; ++t) {
      float* d = buf + t * veclen;
      const float* x = buf + 2 * t * veclen;
      const float* y = buf + (2 * t + 1) * veclen;
      i64 c = 0;
      for (; c + 8 <= veclen; c += 8)
        _mm256_storeu_ps(d + c, flush8(_mm256_add_ps(_mm256_loadu_ps(x + c), _mm256_loadu_ps(y + c))));
      for (; c < veclen; ++c) d[c] = flush(x[c] + y[c]);
    }
    if (count % 2 == 1)
      std::copy(buf + (count - 1) * veclen, buf + count * veclen, buf + half * veclen);
    count = half + count % 2;
  }
}

void ghr_pack_a(const float* A, float* Ap, std::int64_t op, std::int64_t m, std::int64_t k,
                std::int64_t kread, std::int64_t row_begin, std::int64_t row_end) {
  const i64 kr = std::min(kread < 0 ? k : kread, k);
  if (op != 2) {
    for (i64 i = row_begin; i < row_end; ++i) {
      const float* src = A + i * k;
      float* dst = Ap + i * k;
      for (i64 p = 0; p < kr; ++p) dst[p] = flush(src[p]);
    }
    return;
  }
  // A stored k × m: walk short runs of positions so that reads stay row-contiguous.
  constexpr i64 kRun = 16;
  for (i64 p0 = 0; p0 < kr; p0 += kRun) {
    const i64 p1 = std::min(p0 + kRun, kr);
    for (i64 i = row_begin; i < row_end; ++i) {
      float* dst = Ap + i * k;
      for (i64 p = p0; p < p1; ++p) dst[p] = flush(A[p * m + i]);
    }
  }
}

namespace {

// One panel (columns col0 .. col0 + w - 1, w <= 32) of B stored by rows, row j's k values
// at row(j): positions below kr, flushed; columns past w zero.
template <class RowOf>
void pack_panel_of_rows(RowOf row, float* panel, i64 col0, i64 w, i64 kr) {
  // Columns in groups of eight real ones: 8 × 8 blocks transposed in registers.
  const i64 full = w / 8 * 8, p8 = kr / 8 * 8;
  for (i64 c0 = 0; c0 < full; c0 += 8) {
    for (i64 p0 = 0; p0 < p8; p0 += 8) {
      __m256 r[8];
      for (int i = 0; i < 8; ++i) r[i] = flush8(_mm256_loadu_ps(row(col0 + c0 + i) + p0));
      ghr_detail::store_turned8(r, panel + p0 * kPanel + c0, kPanel);
    }
  }
  constexpr i64 kRun = 64;
  for (i64 p0 = 0; p0 < kr; p0 += kRun) {
    const i64 p1 = std::min(p0 + kRun, kr);
    for (i64 c = 0; c < kPanel; ++c) {
      if (c < w) {
        const float* src = row(col0 + c);
        for (i64 p = c < full ? std::max(p0, p8) : p0; p < p1; ++p) panel[p * kPanel + c] = flush(src[p]);
      } else {
        for (i64 p = p0; p < p1; ++p) panel[p * kPanel + c] = 0.0f;
      }
    }
  }
}

}  // namespace

void ghr_pack_b(const float* B, float* Bp, std::int64_t op, std::int64_t n, std::int64_t k,
                std::int64_t kread, std::int64_t panel_begin, std::int64_t panel_end) {
  const i64 kr = std::min(kread < 0 ? k : kread, k);
  for (i64 q = panel_begin; q < panel_end; ++q) {
    const i64 col0 = q * kPanel;
    const i64 w = std::min(kPanel, n - col0);
    float* panel = Bp + q * k * kPanel;
    if (op == 1) {
      pack_panel_of_rows([&](i64 j) { return B + j * k; }, panel, col0, w, kr);
    } else {
      for (i64 p = 0; p < kr; ++p) {
        const float* src = B + p * n + col0;
        float* dst = panel + p * kPanel;
        for (i64 c = 0; c < w; ++c) dst[c] = flush(src[c]);
        for (i64 c = w; c < kPanel; ++c) dst[c] = 0.0f;
      }
    }
  }
}

void ghr_pack_b_rows(const float* const* rows, float* Bp, std::int64_t n, std::int64_t k, std::int64_t kread,
                     std::int64_t panel_begin, std::int64_t panel_end) {
  const i64 kr = std::min(kread < 0 ? k : kread, k);
  for (i64 q = panel_begin; q < panel_end; ++q) {
    const i64 col0 = q * kPanel;
    pack_panel_of_rows([&](i64 j) { return rows[j]; }, Bp + q * k * kPanel, col0, std::min(kPanel, n - col0), kr);
  }
}

void ghr_tile(const float* Ap, const float* Bp, float* C, std::int64_t n, std::int64_t k,
              std::int64_t r0, std::int64_t r1, std::int64_t q0, std::int64_t q1, bool strict,
              std::int64_t real_k) {
  if (r0 >= r1 || q0 >= q1 || n <= 0) return;
  if (k >= 1 && (real_k < 0 || real_k >= k)) {
    panel_tile(Ap, Bp, C, n, k, r0, r1, q0, q1, strict);
    return;
  }
  EngineOptions opt;
  opt.kread = real_k < 0 ? k : std::min(real_k, k);
  opt.strict = strict;
  for (i64 q = q0; q < q1 && q * kPanel < n; ++q) {
    const i64 w = std::min(kPanel, n - q * kPanel);
    engine_gemm(oracle_policy(k), r1 - r0, w, k, Operand{Ap + r0 * k, k, 1}, Operand{Bp + q * k * kPanel, kPanel, 1},
                Output{C + r0 * n + q * kPanel, n, 1}, opt);
  }
}

void ghr_small_m(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m,
                 std::int64_t n, std::int64_t k, std::int64_t c0, std::int64_t c1,
                 std::int64_t real_k) {
  if (m <= 0) return;
  const i64 kr = real_k < 0 ? k : std::min(real_k, k);
  const core::KeptFloats Af(core::KeptSlot::EngineA, m * k);
  ghr_pack_a(A, Af.data(), op, m, k, kr, 0, m);
  small_m_cols(Af.data(), k, B, C, op, m, n, k, kr, c0, c1);
}

void gemm_host_rows_into(const float* A, const float* B, float* C, std::int64_t op, std::int64_t m,
                         std::int64_t n, std::int64_t k, bool strict, std::int64_t real_k) {
  if (op < 0 || op > 2) throw Refusal("gemm_host_rows: unknown op " + std::to_string(op));
  if (m < 0 || n < 0 || k < 0) throw Refusal("gemm_host_rows: negative extent");
  if (m == 0 || n == 0) return;
  const i64 kr = real_k < 0 ? k : std::min(real_k, k);
  // Status flags raised on the calling thread are dropped, as the parallel-for drops those
  // of its tasks, so the caller's MXCSR never depends on the worker count.
  const core::FloatModeScope restore;
  if (m <= 4) {
    small_m_path(A, B, C, op, m, n, k, kr);
  } else {
    packed_path(A, B, C, op, m, n, k, kr, strict);
  }
}

std::vector<float> gemm_host_rows(std::span<const float> A, std::span<const float> B,
                                  std::int64_t op, std::int64_t m, std::int64_t n, std::int64_t k,
                                  bool strict) {
  if (!lists_fit(A, B, op, m, n, k)) {
    return gemm_oracle_at_leaf(A, B, op, m, n, k, standard_leaf_length(k));
  }
  // A large output is zeroed by the workers (in huge pages where the system allows).
  std::vector<float> C = core::large_zeros(m * n);
  gemm_host_rows_into(A.data(), B.data(), C.data(), op, m, n, k, strict, -1);
  return C;
}

std::vector<float> gemm_host_rows_right_zero_padded(std::span<const float> A,
                                                    std::span<const float> B, std::int64_t op,
                                                    std::int64_t m, std::int64_t n, std::int64_t k,
                                                    std::int64_t real_k, bool strict) {
  if (real_k < 0 || real_k > k)
    throw Refusal("gemm_oracle_right_zero_padded: real_k must be in [0, k]");
  if (!lists_fit(A, B, op, m, n, k)) {
    return gemm_oracle_right_zero_padded(A, B, op, m, n, k, real_k);
  }
  std::vector<float> C(static_cast<std::size_t>(m) * static_cast<std::size_t>(n));
  gemm_host_rows_into(A.data(), B.data(), C.data(), op, m, n, k, strict, real_k);
  return C;
}

}  // namespace deruzo::gemm::host
