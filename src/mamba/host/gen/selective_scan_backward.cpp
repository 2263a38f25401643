/*
 * Computes the gradients of the selective scan in stages that pass results on through
 * caller-supplied buffers. selective_scan_checkpoint_fn goes first, because the scan, dA and dC
 * stages read its h_ckpt. selective_scan_bwd_scan_into then walks time backwards and leaves dh and
 * w, from which mamba_bwd_da_into and mamba_bwd_dbc_into form the parameter gradients;
 * mamba_bwd_da_log_into needs the finished dA. Launched items write disjoint elements and each sum
 * runs in a fixed order inside one item, so neither block_size nor scheduling changes a result.
 */
#include "mamba/host/gen/selective_scan_backward.hpp"

#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "mamba/host/gen/gemm_identical_parts.hpp"

namespace deruzo::mamba::host::gen::selective_scan_backward {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;
using device_shim::grid_of;
using device_shim::host_launch;

// Runs before any size is multiplied: batch -2 and seqlen -3 would give M = 6 and could pass the
// length checks. Zero sizes are allowed and handled by the callers. block_size must be positive
// because the launch size is computed by dividing by it.
void refuse_shape(const char* who, std::int64_t batch, std::int64_t seqlen, std::int64_t dim,
                  std::int64_t block_size) {
  if (batch < 0 || seqlen < 0 || dim < 0)
    throw Refusal(std::string(who) + ": negative shape (batch=" + std::to_string(batch) + " seqlen=" +
                  std::to_string(seqlen) + " dim=" + std::to_string(dim) + ")");
  if (block_size < 1)
    throw Refusal(std::string(who) + ": block_size must be >= 1, got " + std::to_string(block_size));
}

}  // namespace

void _require(std::int64_t have, std::int64_t need, const char* name, const char* shape) {
  if (have < need)
    throw Refusal(std::string("selective_scan_backward: buffer '") + name + "' holds " + std::to_string(have) +
                  " floats, needs " + std::to_string(need) + " for " + shape);
}

// Replays the forward recurrence with the same grouping and flushing as selective_scan_fn, so the
// stored states round as the forward pass's do. With seqlen 0 it still copies the flushed h_in
// into slot 0.
void selective_scan_checkpoint_fn(const DeviceContext&, const DeviceBuffer& h_ckpt, const DeviceBuffer& h_in,
                                  const DeviceBuffer& u, const DeviceBuffer& delta, const DeviceBuffer& A,
                                  const DeviceBuffer& Bm, std::int64_t batch, std::int64_t seqlen, std::int64_t dim,
                                  std::int64_t block_size) {
  refuse_shape("selective_scan_checkpoint_fn", batch, seqlen, dim, block_size);
  const std::int64_t M = batch * seqlen;
  _require(u.length(), M * dim, "u", "[M, dim]");
  _require(delta.length(), M * dim, "delta", "[M, dim]");
  _require(A.length(), dim * 16, "A", "[dim, 16]");
  _require(Bm.length(), M * 16, "B", "[M, 16]");
  _require(h_in.length(), batch * dim * 16, "h_in", "[B, dim, 16]");
  _require(h_ckpt.length(), batch * dim * 16 * (seqlen + 1), "h_ckpt", "[B, L+1, dim, 16]");
  const std::int64_t cells = batch * dim;
  if (cells < 1) return;
  const float *pu = u.data(), *pd = delta.data(), *pA = A.data(), *pB = Bm.data(), *ph = h_in.data();
  float* out = h_ckpt.data();
  host_launch(
      [&](std::int64_t gid) {
        // The launch size is cells rounded up to whole blocks, so surplus items must leave before
        // indexing: 10 cells with block_size 4 launch 12 items, and items 10 and 11 do nothing.
        if (gid >= cells) return;
        const std::int64_t b = gid / dim, d = gid - b * dim;
        float h[16], a[16];
        for (int n = 0; n < 16; ++n) {
          h[n] = flush(ph[gid * 16 + n]);
          a[n] = flush(pA[d * 16 + n]);
        }
        // A sequence owns seqlen + 1 slots here but only seqlen rows in u, delta and B, so the two
        // indices drift apart by one per sequence. With seqlen 3 and dim 2, b = 1, s = 0, d = 1
        // starts at ((4 + 0) * 2 + 1) * 16 = 144, while its row m is 3.
        auto slot = [&](std::int64_t s) { return out + ((b * (seqlen + 1) + s) * dim + d) * 16; };
        for (int n = 0; n < 16; ++n) slot(0)[n] = h[n];
        for (std::int64_t t = 0; t < seqlen; ++t) {
          const std::int64_t m = b * seqlen + t;
          const float dl = flush(pd[m * dim + d]), v = flush(pu[m * dim + d]);
          float* dst = slot(t + 1);
          for (int n = 0; n < 16; ++n) {
            const float e = flush(portable_expf(flush(dl * a[n])));
            const float w = flush(flush(dl * flush(pB[m * 16 + n])) * v);
            h[n] = flush(std::fma(e, h[n], w));
            dst[n] = h[n];
          }
        }
      },
      block_size * (cells / block_size + (cells % block_size != 0 ? 1 : 0)));
}

// Carries the state gradient from the last position to the first: g_t = dy_t·C_t +
// exp(delta_(t+1)·A)·g_(t+1). The same pass yields the delta gradient and the part of u's gradient
// that flows through the state; the direct u·D path is not in du_s.
void selective_scan_bwd_scan_into(const DeviceContext&, const DeviceBuffer& dh, const DeviceBuffer& du_s,
                                  const DeviceBuffer& ddelta, const DeviceBuffer& w, const DeviceBuffer& dy,
                                  const DeviceBuffer& Cm, const DeviceBuffer& Bm, const DeviceBuffer& delta,
                                  const DeviceBuffer& A, const DeviceBuffer& u, const DeviceBuffer& h_ckpt,
                                  std::int64_t batch, std::int64_t seqlen, std::int64_t dim,
                                  std::int64_t block_size) {
  refuse_shape("selective_scan_bwd_scan_into", batch, seqlen, dim, block_size);
  const std::int64_t M = batch * seqlen;
  _require(dy.length(), M * dim, "dy", "[M, dim]");
  _require(u.length(), M * dim, "u", "[M, dim]");
  _require(delta.length(), M * dim, "delta", "[M, dim]");
  _require(A.length(), dim * 16, "A", "[dim, 16]");
  _require(Bm.length(), M * 16, "B", "[M, 16]");
  _require(Cm.length(), M * 16, "C", "[M, 16]");
  _require(dh.length(), M * dim * 16, "dh", "[M, dim, 16]");
  _require(du_s.length(), M * dim, "du_s", "[M, dim]");
  _require(ddelta.length(), M * dim, "ddelta", "[M, dim]");
  _require(w.length(), M * dim, "w", "[M, dim]");
  _require(h_ckpt.length(), batch * dim * 16 * (seqlen + 1), "h_ckpt", "[B, L+1, dim, 16]");
  const std::int64_t cells = batch * dim;
  if (cells < 1) return;
  const float *pdy = dy.data(), *pC = Cm.data(), *pB = Bm.data(), *pd = delta.data(), *pA = A.data(),
              *pu = u.data(), *hk = h_ckpt.data();
  float *pdh = dh.data(), *pdu = du_s.data(), *pdd = ddelta.data(), *pw = w.data();
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= cells) return;
        const std::int64_t b = gid / dim, d = gid - b * dim;
        float a[16], g[16] = {}, e[16] = {};
        for (int n = 0; n < 16; ++n) a[n] = flush(pA[d * 16 + n]);
        for (std::int64_t t = seqlen - 1; t >= 0; --t) {
          const std::int64_t m = b * seqlen + t;
          const float y = flush(pdy[m * dim + d]);
          for (int n = 0; n < 16; ++n) {
            const float p = flush(y * flush(pC[m * 16 + n]));
            // e still holds the decay of position t + 1 here, because it is refreshed only further
            // down; updating it earlier would apply the wrong step's decay. The last position has
            // no successor, so its gradient is the product alone.
            g[n] = t == seqlen - 1 ? p : flush(std::fma(g[n], e[n], p));
            pdh[(m * dim + d) * 16 + n] = g[n];
          }
          const float v = flush(pu[m * dim + d]), dl = flush(pd[m * dim + d]);
          // Slot t is the state before position t, the one this step's decay multiplied, whereas g
          // belongs to the state after it.
          const float* hp = hk + ((b * (seqlen + 1) + t) * dim + d) * 16;
          float du = 0.0f, dd = 0.0f;
          for (int n = 0; n < 16; ++n) {
            const float beta = flush(pB[m * 16 + n]);
            du = flush(std::fma(g[n], flush(dl * beta), du));
            // delta reaches the state through the input term and through the decay, so dd takes
            // v·g·B and then e·g·h·A for each n. Splitting these into two separate sums would
            // change the rounding. The e computed between them is also the one the next pass, at t
            // - 1, uses for g.
            dd = flush(std::fma(flush(v * g[n]), beta, dd));
            e[n] = flush(portable_expf(flush(dl * a[n])));
            dd = flush(std::fma(flush(e[n] * flush(g[n] * flush(hp[n]))), a[n], dd));
          }
          pdu[m * dim + d] = du;
          pdd[m * dim + d] = dd;
          // Kept for mamba_bwd_dbc_into, where it is the factor that turns dh into the B gradient.
          pw[m * dim + d] = flush(v * dl);
        }
      },
      block_size * (cells / block_size + (cells % block_size != 0 ? 1 : 0)));
}

// Sums delta·exp(delta·A)·dh·h_before over time into one partial per (sequence, channel, state),
// then adds the partials across the batch. A seqlen of 0 gives zeros in dA, while a batch of 0
// returns before dA is touched.
void mamba_bwd_da_into(const DeviceContext&, const DeviceBuffer& dA, const DeviceBuffer& dA_partial,
                       const DeviceBuffer& dh, const DeviceBuffer& delta, const DeviceBuffer& A, const DeviceBuffer& u,
                       const DeviceBuffer& Bm, const DeviceBuffer& h_ckpt, std::int64_t batch, std::int64_t seqlen,
                       std::int64_t dim, std::int64_t block_size) {
  if (block_size < 1)
    throw Refusal("mamba_bwd_da_into: block_size must be >= 1, got " + std::to_string(block_size));
  const std::int64_t M = batch * seqlen;
  _require(dA.length(), dim * 16, "dA", "[dim, 16]");
  _require(dh.length(), M * dim * 16, "dh", "[M, dim, 16]");
  _require(delta.length(), M * dim, "delta", "[M, dim]");
  _require(u.length(), M * dim, "u", "[M, dim]");
  _require(A.length(), dim * 16, "A", "[dim, 16]");
  _require(Bm.length(), M * 16, "B", "[M, 16]");
  _require(h_ckpt.length(), batch * (seqlen + 1) * dim * 16, "h_ckpt", "[B, L+1, dim, 16]");
  const std::int64_t cells = batch * dim;
  if (cells < 1) return;
  _require(dA_partial.length(), batch * dim * 16, "dA_partial", "[B, dim, 16]");
  const float *pdh = dh.data(), *pd = delta.data(), *pA = A.data(), *hk = h_ckpt.data();
  float *part = dA_partial.data(), *out = dA.data();
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= cells) return;
        const std::int64_t b = gid / dim, d = gid - b * dim;
        float a[16], s[16] = {};
        for (int n = 0; n < 16; ++n) a[n] = flush(pA[d * 16 + n]);
        for (std::int64_t t = seqlen - 1; t >= 0; --t) {
          const std::int64_t m = b * seqlen + t;
          // D is the step size delta at this row, not the skip weight that selective_scan_fn calls
          // D.
          const float D = flush(pd[m * dim + d]);
          const float* hp = hk + ((b * (seqlen + 1) + t) * dim + d) * 16;
          for (int n = 0; n < 16; ++n) {
            const float e = flush(portable_expf(flush(D * a[n])));
            const float q = flush(flush(pdh[(m * dim + d) * 16 + n]) * flush(hp[n]));
            s[n] = flush(std::fma(D, flush(e * q), s[n]));
          }
        }
        for (int n = 0; n < 16; ++n) part[gid * 16 + n] = s[n];
      },
      block_size * (cells / block_size + (cells % block_size != 0 ? 1 : 0)));
  // Needs the first launch's partials complete. Adding straight into dA there would make items of
  // different sequences share an element. For dim 2, element 17 (d = 1, n = 1) reads partials 17,
  // 49, 81 and so on, one per sequence.
  host_launch(
      [&](std::int64_t i) {
        if (i >= dim * 16) return;
        float s = 0.0f;
        for (std::int64_t b = 0; b < batch; ++b) s = flush(flush(s) + flush(part[b * dim * 16 + i]));
        out[i] = s;
      },
      grid_of(dim * 16));
}

// This is the chain rule for an A that is plus or minus the exponential of its log parameter: the
// derivative of A is then A itself.
void mamba_bwd_da_log_into(const DeviceContext&, const DeviceBuffer& dA_log, const DeviceBuffer& dA,
                           const DeviceBuffer& A, std::int64_t dim) {
  _require(dA_log.length(), dim * 16, "dA_log", "[dim, 16]");
  _require(dA.length(), dim * 16, "dA", "[dim, 16]");
  _require(A.length(), dim * 16, "A", "[dim, 16]");
  if (dim * 16 <= 0) return;
  const float *pdA = dA.data(), *pA = A.data();
  float* out = dA_log.data();
  host_launch(
      [&](std::int64_t i) {
        if (i < dim * 16) out[i] = flush(flush(pdA[i]) * flush(pA[i]));
      },
      grid_of(dim * 16));
}

void mamba_bwd_dbc_into(const DeviceContext&, const DeviceBuffer& dCm, const DeviceBuffer& dBm,
                        const DeviceBuffer& dy, const DeviceBuffer& h_ckpt, const DeviceBuffer& w,
                        const DeviceBuffer& dh, std::int64_t batch, std::int64_t seqlen, std::int64_t dim,
                        std::int64_t block_size) {
  if (block_size < 1)
    throw Refusal("mamba_bwd_dbc_into: block_size must be >= 1, got " + std::to_string(block_size));
  const std::int64_t M = batch * seqlen;
  _require(dCm.length(), M * 16, "dCm", "[M, 16]");
  _require(dBm.length(), M * 16, "dBm", "[M, 16]");
  _require(dy.length(), M * dim, "dy", "[M, dim]");
  _require(w.length(), M * dim, "w", "[M, dim]");
  _require(dh.length(), M * dim * 16, "dh", "[M, dim, 16]");
  _require(h_ckpt.length(), batch * (seqlen + 1) * dim * 16, "h_ckpt", "[B, L+1, dim, 16]");
  // Must precede the block arithmetic: a dim of 0 would make cb 0 and divide by it.
  if (M < 1 || dim < 1) return;
  // Channel blocks of the GEMM leaf rule: one block up to 128, then 128, at most 1024 blocks.
  std::int64_t cb = dim;
  // The block width fixes where the sums are split, and so their rounding. dim 300 gives blocks of
  // 128, 128 and 44; dim 200000 would need 1563 blocks of 128, so cb becomes 196 and nb 1021.
  if (dim > 128) cb = (dim + 127) / 128 <= 1024 ? 128 : (dim + 1023) / 1024;
  const std::int64_t nb = (dim + cb - 1) / cb;
  const float *pdy = dy.data(), *hk = h_ckpt.data(), *pw = w.data(), *pdh = dh.data();
  float *oc = dCm.data(), *ob = dBm.data();
  const std::int64_t cells = M * 16;
  host_launch(
      [&](std::int64_t gid) {
        if (gid >= cells || seqlen <= 0) return;
        const std::int64_t m = gid / 16, n = gid - 16 * m, b = m / seqlen, t = m - b * seqlen;
        // The + 1 selects the state after position t, because the forward output multiplies C by
        // the already updated state.
        const float* hrow = hk + (b * (seqlen + 1) + t + 1) * dim * 16;
        gemm_identical_parts::FoldState fc, fb;
        for (std::int64_t k = 0; k < nb; ++k) {
          float c = 0.0f, g = 0.0f;
          const std::int64_t end = (k + 1) * cb < dim ? (k + 1) * cb : dim;
          for (std::int64_t d = k * cb; d < end; ++d) {
            c = flush(std::fma(flush(pdy[m * dim + d]), flush(hrow[d * 16 + n]), c));
            g = flush(std::fma(flush(pw[m * dim + d]), flush(pdh[(m * dim + d) * 16 + n]), g));
          }
          // Blocks are pushed in ascending k, and each gradient has its own fold state so the two
          // sums never mix.
          gemm_identical_parts::_fold_push(fc, flush(c));
          gemm_identical_parts::_fold_push(fb, flush(g));
        }
        oc[gid] = flush(gemm_identical_parts::_fold_drain(fc));
        ob[gid] = flush(gemm_identical_parts::_fold_drain(fb));
      },
      block_size * (cells / block_size + (cells % block_size != 0 ? 1 : 0)));
}

}  // namespace deruzo::mamba::host::gen::selective_scan_backward
