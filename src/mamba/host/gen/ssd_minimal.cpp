#include "mamba/host/gen/ssd_minimal.hpp"

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "mamba/host/gen/ssd_lanes.hpp"

namespace deruzo::mamba::host::gen::ssd_minimal {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
using device_shim::grid_of;
using device_shim::host_launch;
using I = std::int64_t;
using ssd_lanes::N;
using ssd_lanes::P;
using ssd_lanes::Q;

// Lane blocking of the C·B products: rows i per task, vectors of 8 columns j per pass (the
// accumulators of a pass fit the sixteen AVX2 registers).
constexpr I kCbRows = 32, kCbVecs = 4;

// Positions of chunk c that exist.
I chunk_len(I L, I c) { return L - Q * c < Q ? L - Q * c : Q; }

// The scan's buffers (as ssd_forward names them) and sizes; each stage below is one grid
// cell (or one lane task) of the scan, in the order ssd_forward runs them.
struct Scan {
  float *xd, *adt, *dacs, *seg, *cb, *ydiag, *decay, *cstate, *pass, *yoff, *y, *hlast, *hcarry;
  const float *xbc, *dt, *A;
  I B, L, b_col, xs, H, nc, whole;

  float Bv(I r, I n) const { return xbc[r * xs + b_col + n]; }
  float Cv(I r, I n) const { return xbc[r * xs + b_col + N + n]; }

  void discretise(I g) const;
  void chunk_cumsum(I g) const;
  void segment_decay(I g) const;
  void cb_products(I g) const;
  void intra_chunk_output(I g) const;
  void decay_to_end(I g) const;
  void chunk_states(I g) const;
  void state_pass(I g) const;
  void inter_chunk_output(I g) const;
};


// Discretisation.
void Scan::discretise(I g) const {
  if (g >= B * L * H) return;
  const I r = g / H, h = g - r * H;
  const float d = flush(dt[g]);
  adt[g] = flush(d * flush(A[h]));
  for (I p = 0; p < P; ++p) xd[g * P + p] = flush(d * flush(xbc[r * xs + P * h + p]));
}

// Chunk cumulative sums; padding repeats the chunk total.
void Scan::chunk_cumsum(I g) const {
  if (g >= B * H * nc) return;
  const I c = g % nc, bh = g / nc, h = bh % H, b = bh / H, len = chunk_len(L, c);
  float run = 0.0f;
  for (I i = 0; i < Q; ++i) {
    if (i < len) {
      const float v = flush(adt[(b * L + Q * c + i) * H + h]);
      run = i == 0 ? v : flush(run + v);
    }
    dacs[g * Q + i] = run;
  }
}

// Segment decay matrix, one column per cell, its sum running forward from i + 1.
void Scan::segment_decay(I g) const {
  if (g >= B * nc * H * Q) return;
  const I i = g % Q, mat = g / Q, h = mat % H, bc = mat / H, c = bc % nc, b = bc / nc, len = chunk_len(L, c);
  float* col = seg + mat * Q * Q;
  for (I j = 0; j < i; ++j) col[j * Q + i] = 0.0f;
  col[i * Q + i] = 1.0f;
  float s = 0.0f;
  for (I j = i + 1; j < Q; ++j) {
    if (j < len) s = flush(s + flush(adt[(b * L + Q * c + j) * H + h]));
    col[j * Q + i] = flush(portable_expf(s));
  }
}

// C·B products under the causal and open-chunk mask. One task per (batch, chunk, 32
// rows i) over the chunk's B columns transposed: 32 columns j as lanes, each its own fold
// over n; masked cells are zero.
void Scan::cb_products(I g) const {
  constexpr I IB = kCbRows, JV = kCbVecs;
  if (g >= B * nc * (Q / IB)) return;
  const I ib = g % (Q / IB), bc = g / (Q / IB), c = bc % nc, b = bc / nc, len = chunk_len(L, c);
  const I i0 = ib * IB, jn = i0 + IB < len ? i0 + IB : len, r0 = b * L + Q * c;
  std::vector<float> bt(static_cast<std::size_t>(N * Q), 0.0f);
  for (I j = 0; j < jn; ++j)
    for (I n = 0; n < N; ++n) bt[n * Q + j] = flush(Bv(r0 + j, n));
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (I i = i0; i < i0 + IB; ++i) {
    float* out = cb + (bc * Q + i) * Q;
    for (I j0 = 0; j0 < Q; j0 += 8 * JV) {
      if (i >= len || j0 > i) {
        for (I v = 0; v < JV; ++v) _mm256_storeu_ps(out + j0 + 8 * v, _mm256_setzero_ps());
        continue;
      }
      __m256 acc[JV];
      for (I v = 0; v < JV; ++v) acc[v] = _mm256_setzero_ps();
      for (I n = 0; n < N; ++n) {
        const __m256 cv = _mm256_set1_ps(flush(Cv(r0 + i, n)));
        for (I v = 0; v < JV; ++v)
          acc[v] = flush8(_mm256_fmadd_ps(cv, _mm256_loadu_ps(bt.data() + n * Q + j0 + 8 * v), acc[v]));
      }
      for (I v = 0; v < JV; ++v) {
        // Lanes with j ≤ i keep their sum (j < len follows from i < len).
        const __m256 keep = _mm256_castsi256_ps(
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(i - j0 - 8 * v + 1)), lane));
        _mm256_storeu_ps(out + j0 + 8 * v, _mm256_and_ps(acc[v], keep));
      }
    }
  }
}

// Intra-chunk output: two half sums over the chunk's offsets, masked terms included.
// One task per (row, head) forms its 64 channels eight lanes at a time; each lane keeps
// its own channel's fold.
void Scan::intra_chunk_output(I g) const {
  if (g >= B * L * H) return;
  const I h = g % H, row = g / H, b = row / L, t = row - b * L, c = t / Q, i = t - Q * c;
  const float* cbrow = cb + ((b * nc + c) * Q + i) * Q;
  const float* segrow = seg + (((b * nc + c) * H + h) * Q + i) * Q;
  __m256 half[2][P / 8];
  for (I half_i = 0; half_i < 2; ++half_i) {
    __m256* acc = half[half_i];
    for (I v = 0; v < P / 8; ++v) acc[v] = _mm256_setzero_ps();
    for (I s = half_i * (Q / 2); s < (half_i + 1) * (Q / 2); ++s) {
      const __m256 w = _mm256_set1_ps(s <= i ? flush(flush(cbrow[s]) * flush(segrow[s])) : 0.0f);
      if (Q * c + s < L) {
        const float* xr = xd + ((b * L + Q * c + s) * H + h) * P;
        for (I v = 0; v < P / 8; ++v)
          acc[v] = flush8(_mm256_fmadd_ps(w, flush8(_mm256_loadu_ps(xr + 8 * v)), acc[v]));
      } else {
        for (I v = 0; v < P / 8; ++v) acc[v] = flush8(_mm256_fmadd_ps(w, _mm256_setzero_ps(), acc[v]));
      }
    }
  }
  float* out = ydiag + g * P;
  for (I v = 0; v < P / 8; ++v) _mm256_storeu_ps(out + 8 * v, flush8(_mm256_add_ps(half[0][v], half[1][v])));
}

// Decay from each offset to the chunk end.
void Scan::decay_to_end(I g) const {
  if (g >= B * H * nc * Q) return;
  const I G = g / Q;
  decay[g] = flush(portable_expf(flush(flush(dacs[G * Q + Q - 1]) - flush(dacs[g]))));
}

// Chunk states: two half sums over the real offsets. One task per (batch, chunk, head):
// the weights decay·B of its offsets are formed once (the same products every cell
// forms), then 4 channels × 16 states at a time, each lane keeping its own fold.
void Scan::chunk_states(I g) const {
  if (g >= B * nc * H) return;
  const I h = g % H, bc = g / H, c = bc % nc, b = bc / nc, len = chunk_len(L, c);
  std::vector<float> wv(static_cast<std::size_t>(Q * N)), xv(static_cast<std::size_t>(Q * P));
  for (I s = 0; s < Q; ++s)
    for (I n = 0; n < N; ++n) {
      float w = 0.0f;
      if (s < len) w = flush(flush(decay[((b * H + h) * nc + c) * Q + s]) * flush(Bv(b * L + Q * c + s, n)));
      wv[s * N + n] = w;
    }
  for (I s = 0; s < Q; ++s)
    for (I p = 0; p < P; ++p) xv[s * P + p] = s < len ? flush(xd[((b * L + Q * c + s) * H + h) * P + p]) : 0.0f;
  ssd_lanes::half_sums_outer(cstate + g * P * N, xv.data(), wv.data(), Q);
}

// The state across chunks; the carried state moves to the last complete boundary.
void Scan::state_pass(I g) const {
  if (g >= B * H * P * N) return;
  const I q = g % (P * N), bh = g / (P * N), h = bh % H, b = bh / H;
  float st = flush(hcarry[g]), kept = st;
  for (I c = 0; c < nc; ++c) {
    pass[((b * nc + c) * H + h) * P * N + q] = st;
    const float a = flush(portable_expf(flush(dacs[((b * H + h) * nc + c) * Q + Q - 1])));
    st = flush(std::fma(a, st, flush(cstate[((b * nc + c) * H + h) * P * N + q])));
    if (c == whole - 1) kept = st;
  }
  hlast[g] = st;
  if (whole > 0) hcarry[g] = kept;
}

// Inter-chunk output and the sum. One task per (batch, chunk, head) with its passed
// state transposed, so the 64 channels of a row run as lanes, each its own fold over n.
void Scan::inter_chunk_output(I g) const {
  if (g >= B * nc * H) return;
  const I h = g % H, bc = g / H, c = bc % nc, b = bc / nc, len = chunk_len(L, c);
  const float* ps = pass + g * P * N;
  std::vector<float> pt(static_cast<std::size_t>(P * N));
  for (I p = 0; p < P; ++p)
    for (I n = 0; n < N; ++n) pt[n * P + p] = flush(ps[p * N + n]);
  for (I i = 0; i < len; ++i) {
    const I row = b * L + Q * c + i;
    __m256 acc[P / 8];
    for (I v = 0; v < P / 8; ++v) acc[v] = _mm256_setzero_ps();
    for (I n = 0; n < N; ++n) {
      const __m256 cv = _mm256_set1_ps(flush(Cv(row, n)));
      for (I v = 0; v < P / 8; ++v)
        acc[v] = flush8(_mm256_fmadd_ps(cv, _mm256_loadu_ps(pt.data() + n * P + 8 * v), acc[v]));
    }
    const __m256 e = _mm256_set1_ps(flush(portable_expf(flush(dacs[((b * H + h) * nc + c) * Q + i]))));
    const I o = (row * H + h) * P;
    for (I v = 0; v < P / 8; ++v) {
      const __m256 off = flush8(_mm256_mul_ps(acc[v], e));
      _mm256_storeu_ps(yoff + o + 8 * v, off);
      _mm256_storeu_ps(y + o + 8 * v, flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(ydiag + o + 8 * v)), off)));
    }
  }
}

}  // namespace

void ssd_forward(const DeviceContext&, const DeviceBuffer& xd_b, const DeviceBuffer& adt_b, const DeviceBuffer& dacs_b,
                 const DeviceBuffer& seg_b, const DeviceBuffer& cb_b, const DeviceBuffer& ydiag_b,
                 const DeviceBuffer& decay_b, const DeviceBuffer& cstate_b, const DeviceBuffer& pass_b,
                 const DeviceBuffer& yoff_b, const DeviceBuffer& y_b, const DeviceBuffer& hlast_b,
                 const DeviceBuffer& xbc_b, const DeviceBuffer& dt_b, const DeviceBuffer& A_b,
                 const DeviceBuffer& hcarry_b, std::int64_t B, std::int64_t L, std::int64_t b_col,
                 std::int64_t xs, std::int64_t H) {
  const I nc = L + Q - 1 < Q ? 1 : (L + Q - 1) / Q;
  const Scan s{.xd = xd_b.data(), .adt = adt_b.data(), .dacs = dacs_b.data(), .seg = seg_b.data(),
               .cb = cb_b.data(), .ydiag = ydiag_b.data(), .decay = decay_b.data(), .cstate = cstate_b.data(),
               .pass = pass_b.data(), .yoff = yoff_b.data(), .y = y_b.data(), .hlast = hlast_b.data(),
               .hcarry = hcarry_b.data(), .xbc = xbc_b.data(), .dt = dt_b.data(), .A = A_b.data(), .B = B, .L = L,
               .b_col = b_col, .xs = xs, .H = H, .nc = nc, .whole = L / Q};
  host_launch([&](I g) { s.discretise(g); }, grid_of(B * L * H));
  host_launch([&](I g) { s.chunk_cumsum(g); }, grid_of(B * H * nc));
  host_launch([&](I g) { s.segment_decay(g); }, grid_of(B * nc * H * Q));
  host_launch([&](I g) { s.cb_products(g); }, B * nc * (Q / kCbRows));
  host_launch([&](I g) { s.intra_chunk_output(g); }, B * L * H);
  host_launch([&](I g) { s.decay_to_end(g); }, grid_of(B * H * nc * Q));
  host_launch([&](I g) { s.chunk_states(g); }, B * nc * H);
  host_launch([&](I g) { s.state_pass(g); }, grid_of(B * H * P * N));
  host_launch([&](I g) { s.inter_chunk_output(g); }, B * nc * H);
}

}  // namespace deruzo::mamba::host::gen::ssd_minimal
