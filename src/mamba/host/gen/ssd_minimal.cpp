#include "mamba/host/gen/ssd_minimal.hpp"

#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"

namespace deruzo::mamba::host::gen::ssd_minimal {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
using device_shim::grid_of;
using device_shim::host_launch;
using I = std::int64_t;
constexpr I Q = 256, P = 64, N = 128;

// Positions of chunk c that exist.
I chunk_len(I L, I c) { return L - Q * c < Q ? L - Q * c : Q; }

}  // namespace

void ssd_forward(const DeviceContext&, const DeviceBuffer& xd_b, const DeviceBuffer& adt_b, const DeviceBuffer& dacs_b,
                 const DeviceBuffer& seg_b, const DeviceBuffer& cb_b, const DeviceBuffer& ydiag_b,
                 const DeviceBuffer& decay_b, const DeviceBuffer& cstate_b, const DeviceBuffer& pass_b,
                 const DeviceBuffer& yoff_b, const DeviceBuffer& y_b, const DeviceBuffer& hlast_b,
                 const DeviceBuffer& xbc_b, const DeviceBuffer& dt_b, const DeviceBuffer& A_b,
                 const DeviceBuffer& hcarry_b, std::int64_t B, std::int64_t L, std::int64_t b_col,
                 std::int64_t xs, std::int64_t H) {
  const I nc = L + Q - 1 < Q ? 1 : (L + Q - 1) / Q;
  const I whole = L / Q;
  float *xd = xd_b.data(), *adt = adt_b.data(), *dacs = dacs_b.data(), *seg = seg_b.data(), *cb = cb_b.data(),
        *ydiag = ydiag_b.data(), *decay = decay_b.data(), *cstate = cstate_b.data(), *pass = pass_b.data(),
        *yoff = yoff_b.data(), *y = y_b.data(), *hlast = hlast_b.data(), *hcarry = hcarry_b.data();
  const float *xbc = xbc_b.data(), *dt = dt_b.data(), *A = A_b.data();
  auto Bv = [&](I r, I n) { return xbc[r * xs + b_col + n]; };
  auto Cv = [&](I r, I n) { return xbc[r * xs + b_col + N + n]; };

  // 1. Discretisation.
  host_launch(
      [&](I g) {
        if (g >= B * L * H) return;
        const I r = g / H, h = g - r * H;
        const float d = flush(dt[g]);
        adt[g] = flush(d * flush(A[h]));
        for (I p = 0; p < P; ++p) xd[g * P + p] = flush(d * flush(xbc[r * xs + P * h + p]));
      },
      grid_of(B * L * H));
  // 2. Chunk cumulative sums; padding repeats the chunk total.
  host_launch(
      [&](I g) {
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
      },
      grid_of(B * H * nc));
  // 3. Segment decay matrix, one column per cell, its sum running forward from i + 1.
  host_launch(
      [&](I g) {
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
      },
      grid_of(B * nc * H * Q));
  // 4. C·B products under the causal and open-chunk mask.
  host_launch(
      [&](I g) {
        if (g >= B * nc * Q * Q) return;
        const I j = g % Q, i = (g / Q) % Q, bc = g / (Q * Q), c = bc % nc, b = bc / nc, len = chunk_len(L, c);
        if (i >= len || j >= len || j > i) {
          cb[g] = 0.0f;
          return;
        }
        const I ri = b * L + Q * c + i, rj = b * L + Q * c + j;
        float acc = 0.0f;
        for (I n = 0; n < N; ++n) acc = flush(std::fma(flush(Cv(ri, n)), flush(Bv(rj, n)), acc));
        cb[g] = acc;
      },
      grid_of(B * nc * Q * Q));
  // 5. Intra-chunk output: two half sums over the chunk's offsets, masked terms included.
  host_launch(
      [&](I g) {
        if (g >= B * L * H * P) return;
        const I p = g % P, h = (g / P) % H, row = g / (P * H), b = row / L, t = row - b * L, c = t / Q,
                i = t - Q * c;
        const float* cbrow = cb + ((b * nc + c) * Q + i) * Q;
        const float* segrow = seg + (((b * nc + c) * H + h) * Q + i) * Q;
        float half[2] = {0.0f, 0.0f};
        for (I s = 0; s < Q; ++s) {
          const float w = s <= i ? flush(flush(cbrow[s]) * flush(segrow[s])) : 0.0f;
          const float x = Q * c + s < L ? flush(xd[((b * L + Q * c + s) * H + h) * P + p]) : 0.0f;
          float& acc = half[s < Q / 2 ? 0 : 1];
          acc = flush(std::fma(w, x, acc));
        }
        ydiag[g] = flush(half[0] + half[1]);
      },
      grid_of(B * L * H * P));
  // 6. Decay from each offset to the chunk end.
  host_launch(
      [&](I g) {
        if (g >= B * H * nc * Q) return;
        const I G = g / Q;
        decay[g] = flush(portable_expf(flush(flush(dacs[G * Q + Q - 1]) - flush(dacs[g]))));
      },
      grid_of(B * H * nc * Q));
  // 7. Chunk states: two half sums over the real offsets.
  host_launch(
      [&](I g) {
        if (g >= B * nc * H * P * N) return;
        const I n = g % N, p = (g / N) % P, h = (g / (N * P)) % H, bc = g / (N * P * H), c = bc % nc, b = bc / nc,
                len = chunk_len(L, c);
        float half[2] = {0.0f, 0.0f};
        for (I s = 0; s < Q; ++s) {
          float w = 0.0f, x = 0.0f;
          if (s < len) {
            const I rs = b * L + Q * c + s;
            w = flush(flush(decay[((b * H + h) * nc + c) * Q + s]) * flush(Bv(rs, n)));
            x = flush(xd[(rs * H + h) * P + p]);
          }
          float& acc = half[s < Q / 2 ? 0 : 1];
          acc = flush(std::fma(x, w, acc));
        }
        cstate[g] = flush(half[0] + half[1]);
      },
      grid_of(B * nc * H * P * N));
  // 8. The state across chunks; the carried state moves to the last complete boundary.
  host_launch(
      [&](I g) {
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
      },
      grid_of(B * H * P * N));
  // 9. Inter-chunk output and the sum.
  host_launch(
      [&](I g) {
        if (g >= B * L * H * P) return;
        const I p = g % P, h = (g / P) % H, row = g / (P * H), b = row / L, t = row - b * L, c = t / Q,
                i = t - Q * c;
        const float* ps = pass + (((b * nc + c) * H + h) * P + p) * N;
        float acc = 0.0f;
        for (I n = 0; n < N; ++n) acc = flush(std::fma(flush(Cv(row, n)), flush(ps[n]), acc));
        const float e = flush(portable_expf(flush(dacs[((b * H + h) * nc + c) * Q + i])));
        yoff[g] = flush(acc * e);
        y[g] = flush(flush(ydiag[g]) + yoff[g]);
      },
      grid_of(B * L * H * P));
}

}  // namespace deruzo::mamba::host::gen::ssd_minimal
