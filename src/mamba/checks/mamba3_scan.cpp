/*
 * Carries a 64 × 128 state per head through chunks of 64 work rows, then combines those states
 * with the rows inside each chunk to give the gated outputs of the new rows. The inter-chunk pass
 * must finish first, because the chunk attention reads the state entering each chunk from `pass`.
 * Tasks write disjoint ranges and share only read-only inputs and the `failed` flag, which has to
 * be tested before any result of the pass is used.
 */
#include "mamba/checks/mamba3_scan.hpp"

#include <algorithm>
#include <cmath>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "gemm/host/gemm_host_rows.hpp"
#include "mamba/checks/mamba_oracle.hpp"

namespace deruzo::mamba::checks {

namespace {
using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
constexpr std::int64_t P = 64, N = 128, Q = 64;
}  // namespace

// A block of head-dimension rows goes through its chunks in order, since each chunk starts from
// the state the one before it left. Blocks never read each other, which is why they can be
// separate tasks. `pblocks` must be at least 1.
void mamba3_inter_chunk(const Mamba3ScanInputs& in, std::span<const float> h_in, std::int64_t pblocks,
                        std::int64_t tasks, std::span<float> pass, std::span<float> hlast, std::span<float> h_out,
                        std::atomic<bool>& failed) {
  const std::int64_t nh = in.nh, nc = in.nc, T = in.T;
  const std::int64_t pblock = (P + pblocks - 1) / pblocks;
  const std::int64_t rows = pblocks * in.B * nh;
  run_stage(rows, tasks, [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> H, Hstart, A, K, Z;
    for (std::int64_t r = r0; r < r1; ++r) {
      // With pblocks = 4 and nh = 2, r = 13 is pair 3 (b = 1, h = 1) and k = 1, so it covers state
      // rows 16 to 31.
      const std::int64_t pair = r / pblocks, k = r % pblocks, b = pair / nh, h = pair % nh;
      const std::int64_t p0 = k * pblock, pp = std::min(p0 + pblock, P) - p0;
      // Rounding pblock up can leave the last blocks empty: pblocks = 65 gives pblock = 1, and k =
      // 64 has no row left.
      if (pp <= 0) continue;
      const std::int64_t base = (pair * P + p0) * N;
      H.assign(h_in.begin() + base, h_in.begin() + base + pp * N);
      Z.assign(static_cast<std::size_t>(pp * N), 0.0f);
      bool refused = false;
      for (std::int64_t c = 0; c < nc; ++c) {
        const std::int64_t len = std::min(T - Q * c, Q);
        std::copy(H.begin(), H.end(), pass.begin() + ((b * nc + c) * nh + h) * P * N + p0 * N);
        // The last chunk may still be open, so its entry state is kept apart from the final one.
        if (c == nc - 1) Hstart = H;
        const float* cum = in.dacs.data() + ((b * nh + h) * nc + c) * Q;
        // The total is read from slot 63 even when len < 64, so the running sums must hold their
        // last value through the tail of a short chunk.
        const float tot = flush(cum[Q - 1]);
        A.assign(static_cast<std::size_t>(Q * pp), 0.0f);
        for (std::int64_t q = 0; q < len; ++q) {
          // An input decays only by the steps after its own: with sums -0.1, -0.3, -0.6 and total
          // -0.6, row 0 is weighted by exp(-0.5) and row 2 by 1.
          const float wq = flush(portable_expf(flush(tot - flush(cum[q]))));
          const float* v = in.vw.data() + ((b * T + Q * c + q) * nh + h) * P + p0;
          for (std::int64_t j = 0; j < pp; ++j) A[q * pp + j] = flush(wq * flush(v[j]));
        }
        try {
          if (pblocks == 1) {
            K.assign(static_cast<std::size_t>(Q * N), 0.0f);
            for (std::int64_t q = 0; q < len; ++q) {
              const float* ks = in.ksw.data() + ((b * T + Q * c + q) * nh + h) * N;
              std::copy(ks, ks + N, K.begin() + q * N);
            }
            Z = gemm::host::gemm_host_rows_right_zero_padded(A, K, 2, P, N, Q, len, false);
          } else {
            // The padded key blocks are only read here, so all blocks of a pair use the same copy.
            gemm::host::gemm_host_rows_into(A.data(), in.ksa.data() + ((b * nh + h) * nc + c) * Q * N, Z.data(), 2,
                                            pp, N, Q, false, len);
          }
        } catch (const Refusal&) {
          // The exception is caught inside the task and becomes a flag; the task's remaining rows
          // stay unwritten.
          failed.store(true);
          refused = true;
          break;
        }
        const float e = flush(portable_expf(tot));
        for (std::int64_t i = 0; i < pp * N; ++i) H[i] = flush(std::fma(e, flush(H[i]), flush(Z[i])));
      }
      if (refused) return;
      std::copy(H.begin(), H.end(), hlast.begin() + base);
      std::copy(Hstart.begin(), Hstart.end(), h_out.begin() + base);
    }
  });
}

void mamba3_chunk_attention(const Mamba3ScanInputs& in, std::span<const float> pass, std::int64_t tasks,
                            std::span<float> yintra, std::span<float> ystate, std::span<float> skip,
                            std::span<float> gate) {
  const std::int64_t nh = in.nh, nc = in.nc, T = in.T, L = in.L, q0 = in.q0;
  const std::int64_t rows = in.B * nc * nh;
  run_stage(rows, tasks, [&](std::int64_t r0, std::int64_t r1) {
    std::vector<float> Qc(Q * N), Kc(Q * N), Vc(Q * P), J(Q * Q), S(Q * Q), Yi(Q * P), Ys(Q * P);
    for (std::int64_t r = r0; r < r1; ++r) {
      const std::int64_t b = r / (nc * nh), c = (r / nh) % nc, h = r % nh;
      const std::int64_t c0 = Q * c, len = std::min(T - c0, Q);
      // With q0 = 64, chunk 0 ends at row 64 and is skipped whole.
      if (c0 + len <= q0) continue;  // only carried rows: nothing to output
      std::fill(Qc.begin(), Qc.end(), 0.0f);
      std::fill(Kc.begin(), Kc.end(), 0.0f);
      std::fill(Vc.begin(), Vc.end(), 0.0f);
      for (std::int64_t i = 0; i < len; ++i) {
        const std::int64_t wr = (b * T + c0 + i) * nh + h;
        std::copy(in.rotq.begin() + wr * N, in.rotq.begin() + (wr + 1) * N, Qc.begin() + i * N);
        std::copy(in.ksw.begin() + wr * N, in.ksw.begin() + (wr + 1) * N, Kc.begin() + i * N);
        std::copy(in.vw.begin() + wr * P, in.vw.begin() + (wr + 1) * P, Vc.begin() + i * P);
      }
      gemm::host::gemm_host_rows_into(Qc.data(), Kc.data(), S.data(), 1, len, Q, N, false, -1);
      std::fill(J.begin(), J.end(), 0.0f);
      const float* seg = in.segl.data() + ((b * nc + c) * nh + h) * Q * Q;
      // Only j < i is filled. The diagonal stays zero because a row's own value enters later
      // through `cf`, and later rows must not contribute.
      for (std::int64_t i = 0; i < len; ++i)
        for (std::int64_t j = 0; j < i; ++j) J[i * Q + j] = flush(flush(S[i * Q + j]) * flush(seg[i * Q + j]));
      gemm::host::gemm_host_rows_into(J.data(), Vc.data(), Yi.data(), 0, len, P, Q, false, -1);
      gemm::host::gemm_host_rows_into(Qc.data(), pass.data() + ((b * nc + c) * nh + h) * P * N, Ys.data(), 1, len, P,
                                      N, false, -1);
      const float* cum = in.dacs.data() + ((b * nh + h) * nc + c) * Q;
      const float dh = flush(in.D[h]);
      for (std::int64_t i = 0; i < len; ++i) {
        const std::int64_t t = c0 + i;
        // Carried rows act only as keys and values for the new ones. With q0 = 60 and L = 10, work
        // row 64 is new row 4 of its sequence.
        if (t < q0) continue;
        const std::int64_t m = b * L + (t - q0);
        const float g = flush(portable_expf(flush(cum[i])));
        const float cf = flush(dh + in.qkd[m * nh + h]);
        const float* v = in.vw.data() + ((b * T + t) * nh + h) * P;
        const float* z = in.proj.data() + m * in.W + h * P;
        for (std::int64_t p = 0; p < P; ++p) {
          const std::int64_t o = (m * nh + h) * P + p;
          const float yi = Yi[i * P + p];
          // The state product used the state at the chunk's start, so it still needs the decay up
          // to and including row i.
          const float ys = flush(g * flush(Ys[i * P + p]));
          yintra[o] = yi;
          ystate[o] = ys;
          const float d = flush(cf * flush(v[p]));
          // The order of the two additions fixes the rounding and so the bits.
          const float s = flush(flush(yi + ys) + d);
          skip[o] = s;
          gate[o] = flush(s * silu(z[p]));
        }
      }
    }
  });
}

}  // namespace deruzo::mamba::checks
