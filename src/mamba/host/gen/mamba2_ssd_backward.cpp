#include "mamba/host/gen/mamba2_ssd_backward.hpp"

#include <immintrin.h>

#include <cmath>
#include <vector>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "mamba/host/gen/modeling_mamba.hpp"
#include "mamba/host/gen/ssd_lanes.hpp"

namespace deruzo::mamba::host::gen::mamba2_ssd_backward {

namespace {
// A workspace buffer: its count raised to 1, zero-filled.
DeviceBuffer ws(std::int64_t n) { return modeling_mamba::zeros(n < 1 ? 1 : n); }
}  // namespace

namespace {
std::int64_t chunks(std::int64_t L) { return L + 255 < 256 ? 1 : (L + 255) / 256; }
}  // namespace

Mamba2SSDBackwardState::Mamba2SSDBackwardState(const DeviceContext&, std::int64_t B, std::int64_t nc,
                                               std::int64_t nh)
    : dpass_direct(ws(B * nc * nh * 8192)), dc_off(ws(B * nc * 256 * 128)), ddacs_off(ws(B * nh * nc * 256)),
      dpass(ws(B * nc * nh * 8192)), dcstate(ws(B * nc * nh * 8192)), dpass_decay(ws(B * nc * nh * 8192)),
      dh_init(ws(B * nh * 8192)), ddecay(ws(B * nh * nc * 256)) {}

Mamba2SSDScaleReduction::Mamba2SSDScaleReduction(const DeviceContext&, std::int64_t B, std::int64_t nc,
                                                 std::int64_t nh, std::int64_t Q)
    : dchunk_decay(ws(B * nc * nh)), ones(ws(8192)), spare(ws(1)), ddacs_chunk(ws(B * nc * nh * Q)),
      ddacs(ws(B * nc * nh * Q)), ddacs_decay(ws(B * nc * nh * Q)) {
  ones.fill(1.0f);
}

Mamba2SSDDiscretizeBackward::Mamba2SSDDiscretizeBackward(const DeviceContext&, std::int64_t B, std::int64_t L,
                                                         std::int64_t nh)
    : dadt_cumsum(ws(B * L * nh)), d_A(ws(nh)), d_A_log(ws(nh)), ddt_adt(ws(B * L * nh)),
      ddt_raw(ws(B * L * nh)), d_dt_bias(ws(nh)), dxd_diag(ws(B * L * nh * 64)),
      dx_ssd(ws(B * L * nh * 64)), ddt_x(ws(B * L * nh)), ddt(ws(B * L * nh)),
      dcb_G(ws(B * chunks(L) * 65536)), dseg_L(ws(B * chunks(L) * nh * 65536)), db_diag(ws(B * L * 128)),
      dc_diag(ws(B * L * 128)), dxd_state(ws(B * L * nh * 64)), dxd(ws(B * L * nh * 64)),
      db_state(ws(B * L * 128)), db(ws(B * L * 128)), dc(ws(B * L * 128)), dx_conv(ws(B * L * nh * 64)),
      dadt_seg(ws(B * L * nh)), dadt(ws(B * L * nh)), da_partials(ws(chunks(B * L) * nh)) {}

Mamba2ConvBackward::Mamba2ConvBackward(const DeviceContext&, std::int64_t B, std::int64_t L, std::int64_t cd)
    : dconv_pre(ws(B * L * cd)), dxbc_in(ws(B * L * cd)), d_conv_w(ws(4 * cd)), d_conv_b(ws(cd)),
      dconv_partials(ws(5 * cd * chunks(B * L))) {}

namespace {

using deruzo::flush;
using device_shim::grid_of;
using device_shim::host_launch;
using I = std::int64_t;

// The shapes: a head's P channels, a state row's N columns, a head's P × N state block, and
// Q, the chunk the lane forms are written for (other chunk lengths run the cell kernels).
using ssd_lanes::N;
using ssd_lanes::P;
using ssd_lanes::Q;
constexpr I PN = P * N;

// Rows per block of the column sums: the blocks' partial sums are folded in block order,
// so the sums do not depend on how the blocks are split over workers.
constexpr I kFoldRows = 256;

// The sizes every stage takes: batch, length, heads, the B columns' offset and the row
// stride of xbc, chunks and the chunk length.
struct Dims {
  I B, L, H, b_col, xs, nc, T;
  I rows() const { return B * L; }
  // Positions of chunk c that exist.
  I len(I c) const { return L - T * c < T ? L - T * c : T; }
};

float ex(float v) { return flush(deruzo::checks::numerics::portable_expf(flush(v))); }
float fma_fl(float a, float b, float c) { return flush(std::fma(a, b, c)); }
std::int32_t i32(I v) { return static_cast<std::int32_t>(v); }
I max_of(I a, I b) { return a > b ? a : b; }

// The lane forms below give each output its own fold: the same terms, in the same order,
// with the same flushes as their cell kernels; lanes run across independent outputs.

// out[r·ldo + n] = Σ_k coef[r·K + k]·flush(M[k·ldm + n]) for r < rows, n < W (a multiple of
// 16), one chain per output in ascending k (each step flushed).
void rows_by_cols(float* out, I ldo, const float* coef, I K, const float* M, I ldm, I W, I rows) {
  constexpr I RB = 4, NV = 2;
  for (I r0 = 0; r0 < rows; r0 += RB) {
    const I rb = rows - r0 < RB ? rows - r0 : RB;
    for (I n0 = 0; n0 < W; n0 += 8 * NV) {
      __m256 acc[RB][NV];
      for (I a = 0; a < RB; ++a)
        for (I v = 0; v < NV; ++v) acc[a][v] = _mm256_setzero_ps();
      for (I k = 0; k < K; ++k) {
        __m256 m[NV];
        for (I v = 0; v < NV; ++v) m[v] = flush8(_mm256_loadu_ps(M + k * ldm + n0 + 8 * v));
        for (I a = 0; a < RB; ++a) {
          const __m256 q = _mm256_set1_ps(coef[(r0 + (a < rb ? a : 0)) * K + k]);
          for (I v = 0; v < NV; ++v) acc[a][v] = flush8(_mm256_fmadd_ps(q, m[v], acc[a][v]));
        }
      }
      for (I a = 0; a < rb; ++a)
        for (I v = 0; v < NV; ++v) _mm256_storeu_ps(out + (r0 + a) * ldo + n0 + 8 * v, acc[a][v]);
    }
  }
}

}  // namespace

void mamba2_s18_direct_dpass_kernel(std::int64_t g, float* dpass_direct, const float* dy, const float* xbc,
                                    const float* dacs, std::int32_t B, std::int32_t L, std::int32_t H,
                                    std::int32_t b_col, std::int32_t xs, std::int32_t nc, std::int32_t T) {
  if (g >= static_cast<I>(B) * nc * H * 8192) return;
  const I n = g % 128, p = (g / 128) % 64, h = (g / 8192) % H, bc = g / (8192 * static_cast<I>(H)), c = bc % nc,
          b = bc / nc;
  const I split = T < 128 ? T : 128;
  float half[2] = {0.0f, 0.0f};
  for (I i = 0; i < T; ++i) {
    const I t = static_cast<I>(T) * c + i;
    if (t >= L) continue;
    const I r = b * L + t;
    const float e = ex(dacs[((b * H + h) * nc + c) * T + i]);
    const float q = flush(flush(dy[(r * H + h) * 64 + p]) * e);
    const float v = flush(xbc[r * xs + b_col + 128 + n]);
    float& acc = half[i < split ? 0 : 1];
    acc = fma_fl(q, v, acc);
  }
  dpass_direct[g] = T < 1 ? 0.0f : (T <= 128 ? half[0] : flush(half[0] + half[1]));
}

void mamba2_s18_dc_ddacs_kernel(std::int64_t g, float* dc_off, float* ddacs_off, const float* dy, const float* xbc,
                                const float* pass_states, const float* dacs, std::int32_t B, std::int32_t L,
                                std::int32_t H, std::int32_t b_col, std::int32_t xs, std::int32_t nc,
                                std::int32_t T) {
  if (g < static_cast<I>(B) * L * 128) {
    const I n = g % 128, r = g / 128, b = r / L, t = r - b * L, c = t / T, s = t - c * T;
    float acc = 0.0f;
    for (I h = 0; h < H; ++h) {
      const float e = ex(dacs[((b * H + h) * nc + c) * T + s]);
      const float* ps = pass_states + ((b * nc + c) * H + h) * 8192;
      for (I p = 0; p < 64; ++p)
        acc = fma_fl(flush(e * flush(dy[(r * H + h) * 64 + p])), flush(ps[p * 128 + n]), acc);
    }
    dc_off[g] = acc;
  }
  if (g < static_cast<I>(B) * H * nc * T) {
    const I span = static_cast<I>(nc) * T, t = g % span, bh = g / span, h = bh % H, b = bh / H;
    if (t >= L) {
      ddacs_off[g] = 0.0f;
      return;
    }
    const I c = t / T, r = b * L + t;
    const float* ps = pass_states + ((b * nc + c) * H + h) * 8192;
    float acc = 0.0f;
    for (I p = 0; p < 64; ++p) {
      float w = 0.0f;
      for (I n = 0; n < 128; ++n) w = fma_fl(flush(ps[p * 128 + n]), flush(xbc[r * xs + b_col + 128 + n]), w);
      acc = fma_fl(w, flush(dy[(r * H + h) * 64 + p]), acc);
    }
    ddacs_off[g] = flush(ex(dacs[g]) * acc);
  }
}

void mamba2_reverse_chunk_state_kernel(std::int64_t g, float* dpass, float* dcstate, float* dpass_decay,
                                       float* dh_init, const float* dpass_direct, const float* dh_last,
                                       const float* pass_states, const float* dacs, std::int32_t B, std::int32_t H,
                                       std::int32_t nc, std::int32_t T) {
  if (g >= static_cast<I>(B) * H * 8192) return;
  const I q = g % 8192, bh = g / 8192, h = bh % H, b = bh / H;
  float G = flush(dh_last[g]);
  for (I c = nc - 1; c >= 0; --c) {
    const I k = ((b * nc + c) * H + h) * 8192 + q;
    const float a = ex(dacs[((b * H + h) * nc + c) * T + T - 1]);
    dcstate[k] = G;
    dpass_decay[k] = flush(G * flush(pass_states[k]));
    G = fma_fl(G, a, flush(dpass_direct[k]));
    dpass[k] = G;
  }
  dh_init[g] = G;
}

void mamba2_cstate_ddecay_kernel(std::int64_t g, float* ddecay, const float* dcstate, const float* xd,
                                 const float* xbc, std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t b_col,
                                 std::int32_t xs, std::int32_t nc, std::int32_t T) {
  if (g >= static_cast<I>(B) * H * nc * T) return;
  const I span = static_cast<I>(nc) * T, t = g % span, bh = g / span, h = bh % H, b = bh / H;
  if (t >= L) {
    ddecay[g] = 0.0f;
    return;
  }
  const I c = t / T, r = b * L + t;
  const float* dc = dcstate + ((b * nc + c) * H + h) * 8192;
  float acc = 0.0f;
  for (I p = 0; p < 64; ++p) {
    const float x = flush(xd[(r * H + h) * 64 + p]);
    for (I n = 0; n < 128; ++n)
      acc = fma_fl(flush(dc[p * 128 + n]), flush(x * flush(xbc[r * xs + b_col + n])), acc);
  }
  ddecay[g] = acc;
}

void mamba2_scale_to_dacs_kernel(std::int64_t g, float* ddacs_chunk, const float* dchunk_decay, const float* dacs,
                                 std::int32_t B, std::int32_t nc, std::int32_t H, std::int32_t T) {
  if (g >= static_cast<I>(B) * nc * H) return;
  const I h = g % H, bc = g / H, c = bc % nc, b = bc / nc;
  const I k = ((b * H + h) * nc + c) * T + T - 1;
  ddacs_chunk[k] = flush(flush(dchunk_decay[g]) * ex(dacs[k]));
}

void mamba2_decay_ddacs_cell(std::int64_t i, float* ddacs_decay, const float* ddecay, const float* decay_states,
                             std::int64_t rows, std::int64_t T) {
  if (i >= rows || T < 1) return;
  float acc = 0.0f;
  for (I j = 0; j + 1 < T; ++j) {
    const float q = flush(flush(ddecay[i * T + j]) * flush(decay_states[i * T + j]));
    ddacs_decay[i * T + j] = flush(-q);
    acc = flush(acc + q);
  }
  ddacs_decay[i * T + T - 1] = acc;
}

void mamba2_ddacs_sum_cell(std::int64_t k, float* ddacs, const float* ddacs_off, const float* ddacs_chunk,
                           const float* ddacs_decay, std::int64_t n) {
  if (k >= n) return;
  ddacs[k] = flush(flush(ddacs_decay[k]) + flush(flush(ddacs_off[k]) + flush(ddacs_chunk[k])));
}

void mamba2_cstate_dxd_db_kernel(std::int64_t g, float* dxd_state, float* db_state, float* db, const float* db_diag,
                                 const float* dcstate, const float* xd, const float* xbc, const float* decay_states,
                                 std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t b_col, std::int32_t xs,
                                 std::int32_t nc, std::int32_t T) {
  if (g < static_cast<I>(B) * L * H * 64) {
    const I p = g % 64, h = (g / 64) % H, r = g / (64 * static_cast<I>(H)), b = r / L, t = r - b * L, c = t / T,
            s = t - c * T;
    const float w = flush(decay_states[((b * H + h) * nc + c) * T + s]);
    const float* dc = dcstate + (((b * nc + c) * H + h) * 64 + p) * 128;
    float acc = 0.0f;
    for (I n = 0; n < 128; ++n) acc = fma_fl(flush(w * flush(xbc[r * xs + b_col + n])), flush(dc[n]), acc);
    dxd_state[g] = acc;
  }
  if (g < static_cast<I>(B) * L * 128) {
    const I n = g % 128, r = g / 128, b = r / L, t = r - b * L, c = t / T, s = t - c * T;
    float acc = 0.0f;
    for (I h = 0; h < H; ++h) {
      const float w = flush(decay_states[((b * H + h) * nc + c) * T + s]);
      const float* dc = dcstate + ((b * nc + c) * H + h) * 8192;
      for (I p = 0; p < 64; ++p)
        acc = fma_fl(flush(w * flush(xd[(r * H + h) * 64 + p])), flush(dc[p * 128 + n]), acc);
    }
    db_state[g] = acc;
    db[g] = flush(acc + flush(db_diag[g]));
  }
}

namespace {

// The lane form of mamba2_cstate_dxd_db_kernel for chunks of Q, task g = (batch, chunk): the
// chunk's rows against its state gradients, the channels (then the B columns) as lanes.
void cstate_dxd_db_lanes(I g, const Mamba2SSDDiscretizeBackward& z, const float* dcstate, const float* decay_states,
                         const float* xd, const float* xbc, const Dims& d) {
  const I H = d.H, nc = d.nc, di = P * H;
  const I c = g % nc, b = g / nc, len = d.len(c), r0 = b * d.L + Q * c;
  const float* dcs = dcstate + g * H * PN;
  std::vector<float> coef(static_cast<std::size_t>(len * H * P)), dct(PN);
  for (I h = 0; h < H; ++h) {
    const float* dc = dcs + h * PN;
    for (I p = 0; p < P; ++p)
      for (I n = 0; n < N; ++n) dct[n * P + p] = dc[p * N + n];
    std::vector<float> cb(static_cast<std::size_t>(len * N));
    for (I s = 0; s < len; ++s) {
      const float w = flush(decay_states[((b * H + h) * nc + c) * Q + s]);
      for (I n = 0; n < N; ++n) cb[s * N + n] = flush(w * flush(xbc[(r0 + s) * d.xs + d.b_col + n]));
      for (I p = 0; p < P; ++p) coef[(s * H + h) * P + p] = flush(w * flush(xd[((r0 + s) * H + h) * P + p]));
    }
    rows_by_cols(z.dxd_state.data() + r0 * di + h * P, di, cb.data(), N, dct.data(), P, P, len);
  }
  rows_by_cols(z.db_state.data() + r0 * N, N, coef.data(), H * P, dcs, N, N, len);
  for (I k = r0 * N; k < (r0 + len) * N; ++k)
    z.db.data()[k] = flush(z.db_state.data()[k] + flush(z.db_diag.data()[k]));
}

// dxd_state, db_state and db = db_state + db_diag of every row.
void cstate_dxd_db_stage(const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& dcstate,
                         const DeviceBuffer& decay_states, const DeviceBuffer& xd, const DeviceBuffer& xbc,
                         const Dims& d) {
  if (d.T == Q) {
    host_launch([&](I g) { cstate_dxd_db_lanes(g, z, dcstate.data(), decay_states.data(), xd.data(), xbc.data(), d); },
                d.B * d.nc);
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_cstate_dxd_db_kernel(g, z.dxd_state.data(), z.db_state.data(), z.db.data(), z.db_diag.data(),
                                    dcstate.data(), xd.data(), xbc.data(), decay_states.data(), i32(d.B), i32(d.L),
                                    i32(d.H), i32(d.b_col), i32(d.xs), i32(d.nc), i32(d.T));
      },
      grid_of(max_of(d.rows() * P * d.H, d.rows() * N)));
}

}  // namespace

namespace {

float sigmoid(float u) {
  if (std::isnan(u)) return u;
  return flush(1.0f / flush(1.0f + flush(deruzo::checks::numerics::portable_expf(flush(-u)))));
}

I chunk_len(I L, I c, I T) { return L - T * c < T ? L - T * c : T; }

}  // namespace

void mamba2_ydiag_matrix_backward_kernel(std::int64_t g, float* dcb_G, float* dseg_L, const float* dy, const float* xd,
                                         const float* cb_G, const float* seg_L, std::int32_t B, std::int32_t L,
                                         std::int32_t H, std::int32_t nc, std::int32_t T) {
  const I TT = static_cast<I>(T) * T;
  if (g >= static_cast<I>(B) * nc * TT) return;
  const I j = g % T, i = (g / T) % T, bc = g / TT, c = bc % nc, b = bc / nc, len = chunk_len(L, c, T);
  const float cb = flush(cb_G[g]);
  float acc = 0.0f;
  for (I h = 0; h < H; ++h) {
    float dot = 0.0f;
    if (j <= i && i < len) {
      const float* xr = xd + ((b * L + static_cast<I>(T) * c + j) * H + h) * 64;
      const float* yr = dy + ((b * L + static_cast<I>(T) * c + i) * H + h) * 64;
      for (I p = 0; p < 64; ++p) dot = fma_fl(flush(xr[p]), flush(yr[p]), dot);
    }
    const I k = ((bc * H + h) * T + i) * T + j;
    dseg_L[k] = flush(dot * cb);
    acc = fma_fl(flush(seg_L[k]), dot, acc);
  }
  dcb_G[g] = acc;
}

namespace {

// Rows i per task and vectors of 8 columns j per pass of the chunk-matrix lane form.
constexpr I kMatRows = 32, kMatVecs = 4;

// The lane form of mamba2_ydiag_matrix_backward_kernel for chunks of Q, task g = (batch,
// chunk, kMatRows rows i): the columns j as lanes, 8·kMatVecs at a time, each (i, j) keeping
// its own fold over the heads and each dot its fold over p.
void ydiag_matrix_lanes(I g, const Mamba2SSDDiscretizeBackward& z, const float* dy, const float* xd,
                        const float* cb_G, const float* seg_L, const Dims& d) {
  constexpr I IB = kMatRows, JV = kMatVecs;
  const I H = d.H, nc = d.nc;
  const I ib = g % (Q / IB), bc = g / (Q / IB), c = bc % nc, b = bc / nc;
  const I len = d.len(c), i0 = ib * IB, jn = i0 + IB < len ? i0 + IB : len;
  const I r0 = b * d.L + Q * c;
  std::vector<float> xt(static_cast<std::size_t>(H * P * Q), 0.0f);
  for (I j = 0; j < jn; ++j)
    for (I h = 0; h < H; ++h)
      for (I p = 0; p < P; ++p) xt[(h * P + p) * Q + j] = flush(xd[((r0 + j) * H + h) * P + p]);
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (I i = i0; i < i0 + IB; ++i) {
    const bool live = i < len;
    for (I j0 = 0; j0 < Q; j0 += 8 * JV) {
      const I gi = (bc * Q + i) * Q + j0;
      __m256 acc[JV], cbv[JV], keep[JV];
      for (I v = 0; v < JV; ++v) {
        acc[v] = _mm256_setzero_ps();
        cbv[v] = flush8(_mm256_loadu_ps(cb_G + gi + 8 * v));
        // Lanes with j ≤ i.
        keep[v] = _mm256_castsi256_ps(
            _mm256_cmpgt_epi32(_mm256_set1_epi32(static_cast<int>(i - j0 - 8 * v + 1)), lane));
      }
      const bool any = live && j0 <= i;
      for (I h = 0; h < H; ++h) {
        __m256 dot[JV];
        for (I v = 0; v < JV; ++v) dot[v] = _mm256_setzero_ps();
        if (any) {
          const float* yr = dy + ((r0 + i) * H + h) * P;
          const float* xh = xt.data() + h * P * Q + j0;
          for (I p = 0; p < P; ++p) {
            const __m256 yv = _mm256_set1_ps(flush(yr[p]));
            for (I v = 0; v < JV; ++v)
              dot[v] = flush8(_mm256_fmadd_ps(_mm256_loadu_ps(xh + p * Q + 8 * v), yv, dot[v]));
          }
          for (I v = 0; v < JV; ++v) dot[v] = _mm256_and_ps(dot[v], keep[v]);
        }
        const I k = ((bc * H + h) * Q + i) * Q + j0;
        for (I v = 0; v < JV; ++v) {
          _mm256_storeu_ps(z.dseg_L.data() + k + 8 * v, flush8(_mm256_mul_ps(dot[v], cbv[v])));
          acc[v] = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(seg_L + k + 8 * v)), dot[v], acc[v]));
        }
      }
      for (I v = 0; v < JV; ++v) _mm256_storeu_ps(z.dcb_G.data() + gi + 8 * v, acc[v]);
    }
  }
}

// dcb_G (summed over heads) and dseg_L of every chunk-matrix entry.
void ydiag_matrix_stage(const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& dy, const DeviceBuffer& xd,
                        const DeviceBuffer& cb_G, const DeviceBuffer& seg_L, const Dims& d) {
  if (d.T == Q) {
    host_launch([&](I g) { ydiag_matrix_lanes(g, z, dy.data(), xd.data(), cb_G.data(), seg_L.data(), d); },
                d.B * d.nc * (Q / kMatRows));
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_ydiag_matrix_backward_kernel(g, z.dcb_G.data(), z.dseg_L.data(), dy.data(), xd.data(), cb_G.data(),
                                            seg_L.data(), i32(d.B), i32(d.L), i32(d.H), i32(d.nc), i32(d.T));
      },
      grid_of(d.B * d.nc * d.T * d.T));
}

}  // namespace

void mamba2_cb_backward_kernel(std::int64_t g, float* db_diag, float* dc_diag, const float* dcb_G, const float* xbc,
                               std::int32_t B, std::int32_t L, std::int32_t b_col, std::int32_t xs, std::int32_t nc,
                               std::int32_t T) {
  if (g >= static_cast<I>(B) * L * 128) return;
  const I n = g % 128, r = g / 128, b = r / L, t = r - b * L, c = t / T, s = t - c * T, len = chunk_len(L, c, T);
  const float* m = dcb_G + (b * nc + c) * static_cast<I>(T) * T;
  const I r0 = b * L + static_cast<I>(T) * c;
  float db = 0.0f, dc = 0.0f;
  for (I u = s; u < len; ++u) db = fma_fl(flush(xbc[(r0 + u) * xs + b_col + 128 + n]), flush(m[u * T + s]), db);
  for (I u = 0; u <= s; ++u) dc = fma_fl(flush(xbc[(r0 + u) * xs + b_col + n]), flush(m[s * T + u]), dc);
  db_diag[g] = db;
  dc_diag[g] = dc;
}

namespace {

// State columns per pass of the lane form below: 8 vectors of 8.
constexpr I kCbCols = 64;

// The lane form of mamba2_cb_backward_kernel for chunks of Q, task r = a row: its N B (then
// C) columns as lanes, each its own fold over u.
void cb_lanes(I r, const Mamba2SSDDiscretizeBackward& z, const float* xbc, const Dims& d) {
  if (r >= d.rows()) return;
  const I L = d.L, b = r / L, t = r - b * L, c = t / Q, s = t - c * Q, len = d.len(c);
  const float* m = z.dcb_G.data() + (b * d.nc + c) * Q * Q;
  const I r0 = b * L + Q * c;
  for (I part = 0; part < 2; ++part) {
    float* out = (part == 0 ? z.db_diag.data() : z.dc_diag.data()) + r * N;
    const I col = d.b_col + (part == 0 ? N : 0), u0 = part == 0 ? s : 0, u1 = part == 0 ? len : s + 1;
    for (I n0 = 0; n0 < N; n0 += kCbCols) {
      __m256 acc[kCbCols / 8];
      for (I v = 0; v < kCbCols / 8; ++v) acc[v] = _mm256_setzero_ps();
      for (I u = u0; u < u1; ++u) {
        const __m256 mv = _mm256_set1_ps(flush(part == 0 ? m[u * Q + s] : m[s * Q + u]));
        const float* xr = xbc + (r0 + u) * d.xs + col + n0;
        for (I v = 0; v < kCbCols / 8; ++v)
          acc[v] = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(xr + 8 * v)), mv, acc[v]));
      }
      for (I v = 0; v < kCbCols / 8; ++v) _mm256_storeu_ps(out + n0 + 8 * v, acc[v]);
    }
  }
}

// db_diag and dc_diag of every row.
void cb_stage(const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& xbc, const Dims& d) {
  if (d.T == Q) {
    host_launch([&](I r) { cb_lanes(r, z, xbc.data(), d); }, d.rows());
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_cb_backward_kernel(g, z.db_diag.data(), z.dc_diag.data(), z.dcb_G.data(), xbc.data(), i32(d.B),
                                  i32(d.L), i32(d.b_col), i32(d.xs), i32(d.nc), i32(d.T));
      },
      grid_of(d.rows() * N));
}

}  // namespace

void mamba2_seg_backward_kernel(std::int64_t g, float* dadt_seg, float* dadt, const float* dseg_L, const float* seg_L,
                                const float* dadt_cumsum, std::int32_t B, std::int32_t L, std::int32_t H,
                                std::int32_t nc, std::int32_t T) {
  if (g >= static_cast<I>(B) * L * H) return;
  const I h = g % H, r = g / H, b = r / L, t = r - b * L, c = t / T, s = t - c * T, len = chunk_len(L, c, T);
  const I base = ((b * nc + c) * H + h) * static_cast<I>(T) * T;
  float acc = 0.0f;
  if (s > 0 && s < len)
    for (I j = 0; j < s; ++j)
      for (I u = s; u < len; ++u) acc = fma_fl(flush(seg_L[base + u * T + j]), flush(dseg_L[base + u * T + j]), acc);
  dadt_seg[g] = acc;
  dadt[g] = flush(acc + flush(dadt_cumsum[g]));
}

namespace {

// Vectors of 8 offsets s per pass of the lane form below.
constexpr I kSegVecs = 4;

// The lane form of mamba2_seg_backward_kernel for chunks of Q, task g = (batch, chunk, head):
// 8·kSegVecs offsets s at a time as lanes. Each lane takes exactly its own terms (j < s ≤ u)
// in its own order (j outer, u inner); the others are left untouched by a blend.
void seg_lanes(I g, const Mamba2SSDDiscretizeBackward& z, const float* seg_L, const Dims& d) {
  constexpr I SV = kSegVecs;
  const I H = d.H, h = g % H, c = (g / H) % d.nc, b = g / (H * d.nc), len = d.len(c);
  const I base = g * Q * Q;
  const float *sg = seg_L + base, *ds = z.dseg_L.data() + base;
  const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
  for (I s0 = 0; s0 < len; s0 += 8 * SV) {
    __m256 acc[SV];
    __m256i lanes_v[SV];
    for (I v = 0; v < SV; ++v) {
      acc[v] = _mm256_setzero_ps();
      lanes_v[v] = _mm256_add_epi32(lane, _mm256_set1_epi32(static_cast<int>(8 * v)));
    }
    for (I j = 0; j < s0 + 8 * SV - 1 && j < len; ++j) {
      // Lanes with s = s0 + l > j and s ≤ u.
      __m256i after_j[SV];
      for (I v = 0; v < SV; ++v)
        after_j[v] = _mm256_cmpgt_epi32(_mm256_add_epi32(lanes_v[v], _mm256_set1_epi32(static_cast<int>(s0 - j))),
                                        _mm256_setzero_si256());
      for (I u = s0 > j + 1 ? s0 : j + 1; u < len; ++u) {
        const __m256i bound = _mm256_set1_epi32(static_cast<int>(u - s0 + 1));
        const __m256 a = _mm256_set1_ps(flush(sg[u * Q + j])), dv = _mm256_set1_ps(flush(ds[u * Q + j]));
        for (I v = 0; v < SV; ++v) {
          const __m256 take =
              _mm256_castsi256_ps(_mm256_and_si256(after_j[v], _mm256_cmpgt_epi32(bound, lanes_v[v])));
          acc[v] = _mm256_blendv_ps(acc[v], flush8(_mm256_fmadd_ps(a, dv, acc[v])), take);
        }
      }
    }
    alignas(32) float lanes[8 * SV];
    for (I v = 0; v < SV; ++v) _mm256_store_ps(lanes + 8 * v, acc[v]);
    for (I l = 0; l < 8 * SV && s0 + l < len; ++l) {
      const I sl = s0 + l, k = (b * d.L + Q * c + sl) * H + h;
      const float a = sl > 0 ? lanes[l] : 0.0f;
      z.dadt_seg.data()[k] = a;
      z.dadt.data()[k] = flush(a + flush(z.dadt_cumsum.data()[k]));
    }
  }
}

// dadt_seg and dadt = dadt_seg + dadt_cumsum of every (row, head).
void seg_stage(const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& seg_L, const Dims& d) {
  if (d.T == Q) {
    host_launch([&](I g) { seg_lanes(g, z, seg_L.data(), d); }, d.B * d.nc * d.H);
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_seg_backward_kernel(g, z.dadt_seg.data(), z.dadt.data(), z.dseg_L.data(), seg_L.data(),
                                   z.dadt_cumsum.data(), i32(d.B), i32(d.L), i32(d.H), i32(d.nc), i32(d.T));
      },
      grid_of(d.rows() * d.H));
}

}  // namespace

void mamba2_ydiag_xd_backward_kernel(std::int64_t g, float* dxd_diag, float* dx_ssd, float* ddt_x, float* ddt,
                                     const float* dy, const float* cb_G, const float* seg_L, const float* xbc,
                                     const float* dt, const float* ddt_adt, const float* dxd_state, float* dxd,
                                     std::int32_t B, std::int32_t L, std::int32_t H, std::int32_t xs, std::int32_t nc,
                                     std::int32_t T) {
  if (g >= static_cast<I>(B) * L * H) return;
  const I h = g % H, r = g / H, b = r / L, t = r - b * L, c = t / T, s = t - c * T, len = chunk_len(L, c, T);
  const float* cbm = cb_G + (b * nc + c) * static_cast<I>(T) * T;
  const float* sgm = seg_L + ((b * nc + c) * H + h) * static_cast<I>(T) * T;
  const I r0 = b * L + static_cast<I>(T) * c;
  const float dtv = flush(dt[g]);
  float dsum = 0.0f;
  for (I p = 0; p < 64; ++p) {
    float acc = 0.0f;
    for (I u = s; u < len; ++u) {
      const float w = flush(flush(sgm[u * T + s]) * flush(cbm[u * T + s]));
      acc = fma_fl(flush(dy[((r0 + u) * H + h) * 64 + p]), w, acc);
    }
    dxd_diag[g * 64 + p] = acc;
    const float z = flush(flush(dxd_state[g * 64 + p]) + acc);
    dxd[g * 64 + p] = z;
    dx_ssd[g * 64 + p] = flush(dtv * z);
    dsum = fma_fl(z, flush(xbc[r * xs + 64 * h + p]), dsum);
  }
  ddt_x[g] = dsum;
  ddt[g] = flush(dsum + flush(ddt_adt[g]));
}

namespace {

// The lane form of mamba2_ydiag_xd_backward_kernel for chunks of Q, task g = (row, head): its
// P channels as lanes, each with its own fold over the later offsets; the dt sum then runs
// over the channels in order.
void ydiag_xd_lanes(I g, const Mamba2SSDDiscretizeBackward& z, const float* dy, const float* cb_G,
                    const float* seg_L, const float* xbc, const float* dt, const Dims& d) {
  const I H = d.H, L = d.L, nc = d.nc;
  if (g >= d.rows() * H) return;
  const I h = g % H, r = g / H, b = r / L, t = r - b * L, c = t / Q, s = t - c * Q, len = d.len(c);
  const float* cbm = cb_G + (b * nc + c) * Q * Q;
  const float* sgm = seg_L + ((b * nc + c) * H + h) * Q * Q;
  const I r0 = b * L + Q * c;
  __m256 acc[P / 8];
  for (I v = 0; v < P / 8; ++v) acc[v] = _mm256_setzero_ps();
  for (I u = s; u < len; ++u) {
    const __m256 w = _mm256_set1_ps(flush(flush(sgm[u * Q + s]) * flush(cbm[u * Q + s])));
    const float* yr = dy + ((r0 + u) * H + h) * P;
    for (I v = 0; v < P / 8; ++v) acc[v] = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(yr + 8 * v)), w, acc[v]));
  }
  const __m256 dtv = _mm256_set1_ps(flush(dt[g]));
  alignas(32) float zl[P];
  for (I v = 0; v < P / 8; ++v) {
    const I o = g * P + 8 * v;
    _mm256_storeu_ps(z.dxd_diag.data() + o, acc[v]);
    const __m256 zz = flush8(_mm256_add_ps(flush8(_mm256_loadu_ps(z.dxd_state.data() + o)), acc[v]));
    _mm256_storeu_ps(z.dxd.data() + o, zz);
    _mm256_storeu_ps(z.dx_ssd.data() + o, flush8(_mm256_mul_ps(dtv, zz)));
    _mm256_store_ps(zl + 8 * v, zz);
  }
  float dsum = 0.0f;
  for (I p = 0; p < P; ++p) dsum = fma_fl(zl[p], flush(xbc[r * d.xs + P * h + p]), dsum);
  z.ddt_x.data()[g] = dsum;
  z.ddt.data()[g] = flush(dsum + flush(z.ddt_adt.data()[g]));
}

// dxd_diag, dxd, dx_ssd, ddt_x and ddt of every (row, head).
void ydiag_xd_stage(const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& dy, const DeviceBuffer& cb_G,
                    const DeviceBuffer& seg_L, const DeviceBuffer& xbc, const DeviceBuffer& dt, const Dims& d) {
  if (d.T == Q) {
    host_launch(
        [&](I g) { ydiag_xd_lanes(g, z, dy.data(), cb_G.data(), seg_L.data(), xbc.data(), dt.data(), d); },
        d.rows() * d.H);
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_ydiag_xd_backward_kernel(g, z.dxd_diag.data(), z.dx_ssd.data(), z.ddt_x.data(), z.ddt.data(), dy.data(),
                                        cb_G.data(), seg_L.data(), xbc.data(), dt.data(), z.ddt_adt.data(),
                                        z.dxd_state.data(), z.dxd.data(), i32(d.B), i32(d.L), i32(d.H), i32(d.xs),
                                        i32(d.nc), i32(d.T));
      },
      grid_of(d.rows() * d.H));
}

}  // namespace

void mamba2_reverse_cumsum_kernel(std::int64_t g, float* dadt_cumsum, const float* ddacs, std::int32_t B,
                                  std::int32_t L, std::int32_t H, std::int32_t nc, std::int32_t T) {
  if (g >= static_cast<I>(B) * H * nc) return;
  const I c = g % nc, bh = g / nc, h = bh % H, b = bh / H, len = chunk_len(L, c, T);
  float acc = 0.0f;
  for (I s = T - 1; s >= 0; --s) {
    acc = flush(acc + flush(ddacs[g * T + s]));
    if (s < len) dadt_cumsum[(b * L + static_cast<I>(T) * c + s) * H + h] = acc;
  }
}

void m2_fold_rows_partial_kernel(std::int64_t g, float* partials, const float* X, const float* Y, std::int32_t rows,
                                 std::int32_t ncols, std::int32_t rows_per_block, std::int32_t nblocks,
                                 std::int32_t mode) {
  if (g >= static_cast<I>(nblocks) * ncols) return;
  const I col = g % ncols, q = g / ncols;
  const I r0 = q * rows_per_block, r1 = (q + 1) * rows_per_block < rows ? (q + 1) * rows_per_block : rows;
  float acc = 0.0f;
  for (I r = r0; r < r1; ++r) {
    const float x = flush(X[r * ncols + col]);
    acc = mode == 0 ? flush(acc + x) : fma_fl(x, flush(Y[r * ncols + col]), acc);
  }
  partials[g] = acc;
}

void mamba2_da_scale_cell(std::int64_t k, float* out, const float* V, const float* a, std::int64_t rows,
                          std::int64_t ncols) {
  if (k >= rows * ncols) return;
  out[k] = flush(flush(V[k]) * flush(a[k % ncols]));
}

void mamba2_fold_partials_cell(std::int64_t col, float* out0, float* out1, float* out2, const float* scale,
                               const float* partials, std::int64_t nblocks, std::int64_t ncols, std::int64_t nfirst,
                               bool flag) {
  if (col >= ncols) return;
  float acc = partials[col];
  for (I q = 1; q < nblocks; ++q) acc = flush(flush(acc) + flush(partials[q * ncols + col]));
  if (col < nfirst) {
    out0[col] = acc;
    if (flag) out2[col] = flush(flush(acc) * flush(scale[col]));
  } else {
    out1[col - nfirst] = acc;
  }
}

void mamba2_dt_cell_kernel(std::int64_t g, float* ddt_raw, const float* ddt, const float* dt_raw, const float* dt_bias,
                           std::int32_t R, std::int32_t H, float dt_lo, float dt_hi) {
  if (g >= static_cast<I>(R) * H) return;
  const float v = flush(flush(dt_raw[g]) + flush(dt_bias[g % H]));
  const float sp = deruzo::checks::numerics::softplus(v);
  const bool inside = flush(dt_lo) <= sp && sp <= flush(dt_hi);
  ddt_raw[g] = inside ? flush(flush(ddt[g]) * sigmoid(v)) : 0.0f;
}

namespace {

// ddt_raw of every (row, head), then d_dt_bias, its column sums, folded over blocks of
// kFoldRows rows in block order.
void dt_bias_stage(const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& dt_raw, const DeviceBuffer& dt_bias,
                   I R, I H, float dt_lo, float dt_hi) {
  host_launch(
      [&](I g) {
        mamba2_dt_cell_kernel(g, z.ddt_raw.data(), z.ddt.data(), dt_raw.data(), dt_bias.data(), i32(R), i32(H), dt_lo,
                              dt_hi);
      },
      grid_of(R * H));
  const I nb = R + kFoldRows - 1 < kFoldRows ? 1 : (R + kFoldRows - 1) / kFoldRows;
  host_launch(
      [&](I g) {
        m2_fold_rows_partial_kernel(g, z.da_partials.data(), z.ddt_raw.data(), nullptr, i32(R), i32(H), kFoldRows,
                                    i32(nb), 0);
      },
      grid_of(nb * H));
  host_launch(
      [&](I c) {
        mamba2_fold_partials_cell(c, z.d_dt_bias.data(), nullptr, nullptr, nullptr, z.da_partials.data(), nb, H, H,
                                  false);
      },
      grid_of(H));
}

}  // namespace

void mamba2_postconv_merge_cell(std::int64_t k, float* dc, float* dx_conv, const float* dc_off, const float* dc_diag,
                                const float* dx_skip, const float* dx_ssd, std::int64_t n_c, std::int64_t n_x) {
  if (k < n_c) dc[k] = flush(flush(dc_off[k]) + flush(dc_diag[k]));
  if (k < n_x) dx_conv[k] = flush(flush(dx_skip[k]) + flush(dx_ssd[k]));
}

void mamba2_conv_backward_dconv_cell_kernel(std::int64_t g, float* dconv_pre, const float* dx_conv, const float* db,
                                            const float* dc, const float* conv_out, std::int32_t R,
                                            std::int32_t d_inner, std::int32_t W) {
  if (g >= static_cast<I>(R) * W) return;
  const I k = g % W, r = g / W;
  const float gin = k < d_inner ? dx_conv[r * d_inner + k]
                                : (k < d_inner + 128 ? db[r * 128 + k - d_inner] : dc[r * 128 + k - d_inner - 128]);
  const float u = flush(conv_out[g]);
  const float sg = sigmoid(u);
  const float a = flush(1.0f - sg), bq = flush(sg * a), cq = flush(u * bq), dq = flush(sg + cq);
  dconv_pre[g] = flush(flush(gin) * dq);
}

void mamba2_conv_backward_din_cell_kernel(std::int64_t g, float* dxbc_in, const float* dconv_pre,
                                          const float* conv1d_weight, std::int32_t B, std::int32_t L, std::int32_t W) {
  if (g >= static_cast<I>(B) * L * W) return;
  const I k = g % W, r = g / W, b = r / L, t = r - b * L;
  float acc = 0.0f;
  for (I j = 0; j < 4; ++j)
    if (t + j < L) acc = fma_fl(flush(dconv_pre[(b * L + t + j) * W + k]), flush(conv1d_weight[k * 4 + 3 - j]), acc);
  dxbc_in[g] = acc;
}

void mamba2_conv_dw_partial_kernel(std::int64_t g, float* dconv_partials, const float* dconv_pre,
                                   const float* in_proj_out, std::int32_t B, std::int32_t L, std::int32_t x_col,
                                   std::int32_t W, std::int32_t row_stride, std::int32_t rows_per_block,
                                   std::int32_t nb) {
  if (g >= static_cast<I>(nb) * W) return;
  const I k = g % W, q = g / W, R = static_cast<I>(B) * L;
  const I r0 = q * rows_per_block, r1 = r0 + rows_per_block < R ? r0 + rows_per_block : R;
  float tap[4] = {0.0f, 0.0f, 0.0f, 0.0f}, bias = 0.0f;
  for (I r = r0; r < r1; ++r) {
    const I t = r % L;
    const float gd = flush(dconv_pre[r * W + k]);
    for (I j = 0; j < 4; ++j)
      if (t - 3 + j >= 0) tap[j] = fma_fl(flush(in_proj_out[(r - 3 + j) * row_stride + x_col + k]), gd, tap[j]);
    bias = flush(bias + gd);
  }
  for (I j = 0; j < 4; ++j) dconv_partials[q * 5 * W + k * 4 + j] = tap[j];
  dconv_partials[q * 5 * W + 4 * static_cast<I>(W) + k] = bias;
}

namespace {
// dpass_direct of one (batch, chunk, head) for chunks of Q: out[p·N + n] over the
// chunk's real offsets i, halves split at Q / 2.
void direct_dpass_group(float* out, const float* dy, const float* xbc, const float* dacs, I b, I c, I h, I L, I H,
                        I b_col, I xs, I nc) {
  constexpr I T = Q;
  const I len = L - T * c < T ? L - T * c : T;
  std::vector<float> qv(static_cast<std::size_t>(T * P)), vv(static_cast<std::size_t>(T * N));
  for (I i = 0; i < len; ++i) {
    const I r = b * L + T * c + i;
    const float e = ex(dacs[((b * H + h) * nc + c) * T + i]);
    for (I p = 0; p < P; ++p) qv[i * P + p] = flush(flush(dy[(r * H + h) * P + p]) * e);
    for (I n = 0; n < N; ++n) vv[i * N + n] = flush(xbc[r * xs + b_col + N + n]);
  }
  ssd_lanes::half_sums_outer(out, qv.data(), vv.data(), len);
}

// ddacs_off of one (batch, chunk, head) for chunks of Q: the offsets run as lanes.
void ddacs_off_group(float* out, const float* dy, const float* xbc, const float* ps, const float* dacs, I b, I c, I h,
                     I L, I H, I b_col, I xs) {
  constexpr I T = Q, SV = 4;
  const I len = L - T * c < T ? L - T * c : T;
  std::vector<float> ct(static_cast<std::size_t>(N * T), 0.0f), dt(static_cast<std::size_t>(P * T), 0.0f),
      pf(PN);
  for (I i = 0; i < len; ++i) {
    const I r = b * L + T * c + i;
    for (I n = 0; n < N; ++n) ct[n * T + i] = flush(xbc[r * xs + b_col + N + n]);
    for (I p = 0; p < P; ++p) dt[p * T + i] = flush(dy[(r * H + h) * P + p]);
  }
  for (I k = 0; k < PN; ++k) pf[k] = flush(ps[k]);
  for (I s0 = 0; s0 < len; s0 += 8 * SV) {
    __m256 acc[SV];
    for (I v = 0; v < SV; ++v) acc[v] = _mm256_setzero_ps();
    for (I p = 0; p < P; ++p) {
      __m256 w[SV];
      for (I v = 0; v < SV; ++v) w[v] = _mm256_setzero_ps();
      for (I n = 0; n < N; ++n) {
        const __m256 m = _mm256_set1_ps(pf[p * N + n]);
        for (I v = 0; v < SV; ++v)
          w[v] = flush8(_mm256_fmadd_ps(m, _mm256_loadu_ps(ct.data() + n * T + s0 + 8 * v), w[v]));
      }
      for (I v = 0; v < SV; ++v)
        acc[v] = flush8(_mm256_fmadd_ps(w[v], _mm256_loadu_ps(dt.data() + p * T + s0 + 8 * v), acc[v]));
    }
    alignas(32) float lanes[8 * SV];
    for (I v = 0; v < SV; ++v) _mm256_store_ps(lanes + 8 * v, acc[v]);
    for (I l = 0; l < 8 * SV && s0 + l < len; ++l) out[s0 + l] = flush(ex(dacs[s0 + l]) * lanes[l]);
  }
  for (I s = len; s < T; ++s) out[s] = 0.0f;
}
}  // namespace

void mamba2_s18_direct_dpass_into(const DeviceContext&, Mamba2SSDBackwardState& st, const DeviceBuffer& dy,
                                  const DeviceBuffer& xbc, const DeviceBuffer& pass_states, const DeviceBuffer& dacs,
                                  std::int64_t B, std::int64_t L, std::int64_t H, std::int64_t b_col, std::int64_t xs,
                                  std::int64_t nc, std::int64_t T) {
  if (B * nc * H * PN <= 0) return;
  if (T == Q) {
    // One task per (batch, chunk, head) for the direct term and the offsets' decay terms,
    // one per (batch, chunk) for the C rows.
    host_launch(
        [&](I g) {
          const I h = g % H, c = (g / H) % nc, b = g / (H * nc);
          direct_dpass_group(st.dpass_direct.data() + g * PN, dy.data(), xbc.data(), dacs.data(), b, c, h, L, H, b_col,
                             xs, nc);
          const I o = ((b * H + h) * nc + c) * T;
          ddacs_off_group(st.ddacs_off.data() + o, dy.data(), xbc.data(), pass_states.data() + g * PN,
                          dacs.data() + o, b, c, h, L, H, b_col, xs);
        },
        B * nc * H);
    host_launch(
        [&](I g) {
          const I c = g % nc, b = g / nc, len = L - T * c < T ? L - T * c : T;
          std::vector<float> coef(static_cast<std::size_t>(len * H * P));
          for (I s = 0; s < len; ++s) {
            const I r = b * L + T * c + s;
            for (I h = 0; h < H; ++h) {
              const float e = ex(dacs.data()[((b * H + h) * nc + c) * T + s]);
              for (I p = 0; p < P; ++p) coef[(s * H + h) * P + p] = flush(e * flush(dy.data()[(r * H + h) * P + p]));
            }
          }
          rows_by_cols(st.dc_off.data() + (b * L + T * c) * N, N, coef.data(), H * P,
                       pass_states.data() + g * H * PN, N, N, len);
        },
        B * nc);
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_s18_direct_dpass_kernel(g, st.dpass_direct.data(), dy.data(), xbc.data(), dacs.data(), i32(B), i32(L),
                                       i32(H), i32(b_col), i32(xs), i32(nc), i32(T));
      },
      grid_of(B * nc * H * PN));
  host_launch(
      [&](I g) {
        mamba2_s18_dc_ddacs_kernel(g, st.dc_off.data(), st.ddacs_off.data(), dy.data(), xbc.data(), pass_states.data(),
                                   dacs.data(), i32(B), i32(L), i32(H), i32(b_col), i32(xs), i32(nc), i32(T));
      },
      grid_of(max_of(B * H * nc * T, B * L * N)));
}

void mamba2_reverse_chunk_state_into(const DeviceContext&, Mamba2SSDBackwardState& st, const DeviceBuffer& dh_last,
                                     const DeviceBuffer& pass_states, const DeviceBuffer& dacs, std::int64_t B,
                                     std::int64_t H, std::int64_t nc, std::int64_t T) {
  if (B * H * PN <= 0 || nc <= 0) return;
  host_launch(
      [&](I g) {
        mamba2_reverse_chunk_state_kernel(g, st.dpass.data(), st.dcstate.data(), st.dpass_decay.data(),
                                          st.dh_init.data(), st.dpass_direct.data(), dh_last.data(),
                                          pass_states.data(), dacs.data(), i32(B), i32(H), i32(nc), i32(T));
      },
      grid_of(B * H * PN));
}

void mamba2_cstate_ddecay_into(const DeviceContext&, Mamba2SSDBackwardState& st, const DeviceBuffer& xd,
                               const DeviceBuffer& xbc, std::int64_t B, std::int64_t L, std::int64_t H,
                               std::int64_t b_col, std::int64_t xs, std::int64_t nc, std::int64_t T) {
  if (T == Q) {
    // One task per (batch, chunk, head); the chunk's offsets as lanes (32 at a time), each
    // with its own fold over (p, n).
    host_launch(
        [&](I g) {
          constexpr I SV = 4;
          const I h = g % H, c = (g / H) % nc, b = g / (H * nc), len = L - T * c < T ? L - T * c : T;
          const float* dc = st.dcstate.data() + ((b * nc + c) * H + h) * PN;
          float* out = st.ddecay.data() + ((b * H + h) * nc + c) * T;
          std::vector<float> bt(static_cast<std::size_t>(N * T), 0.0f), xt(static_cast<std::size_t>(P * T), 0.0f);
          for (I s = 0; s < len; ++s) {
            const I r = b * L + T * c + s;
            for (I n = 0; n < N; ++n) bt[n * T + s] = flush(xbc.data()[r * xs + b_col + n]);
            for (I p = 0; p < P; ++p) xt[p * T + s] = flush(xd.data()[(r * H + h) * P + p]);
          }
          for (I s0 = 0; s0 < len; s0 += 8 * SV) {
            __m256 acc[SV];
            for (I v = 0; v < SV; ++v) acc[v] = _mm256_setzero_ps();
            for (I p = 0; p < P; ++p) {
              __m256 x[SV];
              for (I v = 0; v < SV; ++v) x[v] = _mm256_loadu_ps(xt.data() + p * T + s0 + 8 * v);
              for (I n = 0; n < N; ++n) {
                const __m256 d = _mm256_set1_ps(flush(dc[p * N + n]));
                for (I v = 0; v < SV; ++v) {
                  const __m256 q = flush8(_mm256_mul_ps(x[v], _mm256_loadu_ps(bt.data() + n * T + s0 + 8 * v)));
                  acc[v] = flush8(_mm256_fmadd_ps(d, q, acc[v]));
                }
              }
            }
            alignas(32) float lanes[8 * SV];
            for (I v = 0; v < SV; ++v) _mm256_store_ps(lanes + 8 * v, acc[v]);
            for (I l = 0; l < 8 * SV && s0 + l < len; ++l) out[s0 + l] = lanes[l];
          }
          for (I s = len; s < T; ++s) out[s] = 0.0f;
        },
        B * nc * H);
    return;
  }
  host_launch(
      [&](I g) {
        mamba2_cstate_ddecay_kernel(g, st.ddecay.data(), st.dcstate.data(), xd.data(), xbc.data(), i32(B), i32(L),
                                    i32(H), i32(b_col), i32(xs), i32(nc), i32(T));
      },
      grid_of(B * H * nc * T));
}

void mamba2_reduce_scale_product_into(const DeviceContext& ctx, Mamba2SSDScaleReduction& r,
                                      const Mamba2SSDBackwardState& st, const DeviceBuffer& dacs,
                                      const DeviceBuffer& decay_states, std::int64_t B, std::int64_t nc,
                                      std::int64_t H, std::int64_t T) {
  const I chunks_all = B * nc * H;
  if (chunks_all <= 0) return;
  device_shim::identical_gemm_into(ctx, r.dchunk_decay, st.dpass_decay, r.ones, chunks_all, 1, PN, 0);
  host_launch(
      [&](I g) {
        mamba2_scale_to_dacs_kernel(g, r.ddacs_chunk.data(), r.dchunk_decay.data(), dacs.data(), i32(B), i32(nc),
                                    i32(H), i32(T));
      },
      grid_of(chunks_all));
  host_launch([&](I i) { mamba2_decay_ddacs_cell(i, r.ddacs_decay.data(), st.ddecay.data(), decay_states.data(), chunks_all, T); },
              grid_of(chunks_all));
  host_launch(
      [&](I k) {
        mamba2_ddacs_sum_cell(k, r.ddacs.data(), st.ddacs_off.data(), r.ddacs_chunk.data(), r.ddacs_decay.data(),
                              chunks_all * T);
      },
      grid_of(chunks_all * T));
}

void mamba2_reverse_cumsum_and_da_into(const DeviceContext&, Mamba2SSDDiscretizeBackward& z,
                                       const DeviceBuffer& ddacs, const DeviceBuffer&, const DeviceBuffer&,
                                       std::int64_t B, std::int64_t L, std::int64_t H, std::int64_t nc, std::int64_t T) {
  host_launch(
      [&](I g) {
        mamba2_reverse_cumsum_kernel(g, z.dadt_cumsum.data(), ddacs.data(), i32(B), i32(L), i32(H), i32(nc), i32(T));
      },
      grid_of(B * H * nc));
}

void _m2_da_product_into(const DeviceContext&, Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& dt,
                         const DeviceBuffer& A, std::int64_t rows, std::int64_t H) {
  const I nb = rows + kFoldRows - 1 < kFoldRows ? 1 : (rows + kFoldRows - 1) / kFoldRows;
  host_launch([&](I k) { mamba2_da_scale_cell(k, z.ddt_adt.data(), z.dadt.data(), A.data(), rows, H); },
              grid_of(rows * H));
  host_launch(
      [&](I g) {
        m2_fold_rows_partial_kernel(g, z.da_partials.data(), dt.data(), z.dadt.data(), i32(rows), i32(H), kFoldRows, i32(nb), 1);
      },
      grid_of(nb * H));
  host_launch(
      [&](I c) {
        mamba2_fold_partials_cell(c, z.d_A.data(), nullptr, z.d_A_log.data(), A.data(), z.da_partials.data(), nb, H, H,
                                  true);
      },
      grid_of(H));
}

void mamba2_ydiag_xd_and_partial_dt_into(const DeviceContext& ctx, Mamba2SSDDiscretizeBackward& z,
                                         const DeviceBuffer& dy, const DeviceBuffer& cb_G, const DeviceBuffer& seg_L,
                                         const DeviceBuffer& xd, const DeviceBuffer& xbc, const DeviceBuffer& dt,
                                         const DeviceBuffer& A, const DeviceBuffer& dt_raw,
                                         const DeviceBuffer& dt_bias, const DeviceBuffer& dcstate,
                                         const DeviceBuffer& decay_states, std::int64_t B, std::int64_t L,
                                         std::int64_t H, std::int64_t b_col, std::int64_t xs, std::int64_t nc,
                                         std::int64_t T, float dt_lo, float dt_hi) {
  const Dims d{.B = B, .L = L, .H = H, .b_col = b_col, .xs = xs, .nc = nc, .T = T};
  ydiag_matrix_stage(z, dy, xd, cb_G, seg_L, d);
  cb_stage(z, xbc, d);
  cstate_dxd_db_stage(z, dcstate, decay_states, xd, xbc, d);
  seg_stage(z, seg_L, d);
  _m2_da_product_into(ctx, z, dt, A, d.rows(), H);
  ydiag_xd_stage(z, dy, cb_G, seg_L, xbc, dt, d);
  dt_bias_stage(z, dt_raw, dt_bias, d.rows(), H, dt_lo, dt_hi);
}

void mamba2_postconv_merge_into(const DeviceContext&, Mamba2SSDDiscretizeBackward& z, const Mamba2SSDBackwardState& st,
                                const DeviceBuffer& dx_skip, std::int64_t B, std::int64_t L, std::int64_t H) {
  const I nc_ = B * L * 128, nx = B * L * H * 64;
  host_launch(
      [&](I k) {
        mamba2_postconv_merge_cell(k, z.dc.data(), z.dx_conv.data(), st.dc_off.data(), z.dc_diag.data(), dx_skip.data(),
                                   z.dx_ssd.data(), nc_, nx);
      },
      grid_of(max_of(nc_, nx)));
}

void mamba2_conv_backward_prefill_into(const DeviceContext&, Mamba2ConvBackward& c,
                                       const Mamba2SSDDiscretizeBackward& z, const DeviceBuffer& conv_out,
                                       const DeviceBuffer& in_proj_out, const DeviceBuffer& conv1d_weight,
                                       std::int64_t B, std::int64_t L, std::int64_t di, std::int64_t W,
                                       std::int64_t rs, std::int64_t q0) {
  if (q0 != 0) throw Refusal("mamba2 conv backward supports prefill q0=0 only");
  const I R = B * L, nb = R + 255 < 256 ? 1 : (R + 255) / 256;
  host_launch(
      [&](I g) {
        mamba2_conv_backward_dconv_cell_kernel(g, c.dconv_pre.data(), z.dx_conv.data(), z.db.data(), z.dc.data(),
                                               conv_out.data(), i32(R), i32(di), i32(W));
      },
      grid_of(R * W));
  host_launch(
      [&](I g) {
        mamba2_conv_backward_din_cell_kernel(g, c.dxbc_in.data(), c.dconv_pre.data(), conv1d_weight.data(), i32(B),
                                             i32(L), i32(W));
      },
      grid_of(R * W));
  host_launch(
      [&](I g) {
        mamba2_conv_dw_partial_kernel(g, c.dconv_partials.data(), c.dconv_pre.data(), in_proj_out.data(), i32(B),
                                      i32(L), i32(di), i32(W), i32(rs), 256, i32(nb));
      },
      grid_of(nb * W));
  host_launch(
      [&](I col) {
        mamba2_fold_partials_cell(col, c.d_conv_w.data(), c.d_conv_b.data(), nullptr, nullptr, c.dconv_partials.data(),
                                  nb, 5 * W, 4 * W, false);
      },
      grid_of(5 * W));
}

}  // namespace deruzo::mamba::host::gen::mamba2_ssd_backward
