/*
 * Runs the forward scan, turning u into y and output while advancing the recurrent state h. Each
 * cell loads its 16 states, steps through its positions in order and stores the states back, so a
 * later call given the same h continues the sequence. Cells touch disjoint elements and may run in
 * any order, but positions within a cell may not.
 */
#include "mamba/host/gen/selective_scan_interface.hpp"

#include <cmath>
#include <string>

#include "checks/numerics.hpp"
#include "common/flush.hpp"
#include "common/refusal.hpp"

namespace deruzo::mamba::host::gen::selective_scan_interface {

namespace {

using deruzo::flush;
using deruzo::checks::numerics::portable_expf;

// Only a shortfall is refused, and the first short buffer in call order is the one named.
void _require(std::int64_t have, std::int64_t need, const char* name, const char* shape) {
  if (have < need)
    throw Refusal(std::string("selective_scan_fn: buffer '") + name + "' holds " + std::to_string(have) +
                  " floats, needs " + std::to_string(need) + " for " + shape);
}

}  // namespace

void selective_scan_fn(const device_shim::DeviceContext&, const device_shim::DeviceBuffer& output,
                       const device_shim::DeviceBuffer& y, const device_shim::DeviceBuffer& h,
                       const device_shim::DeviceBuffer& u, const device_shim::DeviceBuffer& delta,
                       const device_shim::DeviceBuffer& A, const device_shim::DeviceBuffer& Bm,
                       const device_shim::DeviceBuffer& Cm, const device_shim::DeviceBuffer& D, std::int64_t batch,
                       std::int64_t seqlen, std::int64_t dim) {
  if (batch < 0 || seqlen < 0 || dim < 0)
    throw Refusal("selective_scan_fn: negative shape (batch=" + std::to_string(batch) + " seqlen=" +
                  std::to_string(seqlen) + " dim=" + std::to_string(dim) + ")");
  const std::int64_t M = batch * seqlen;
  _require(u.length(), M * dim, "u", "[M, dim]");
  _require(delta.length(), M * dim, "delta", "[M, dim]");
  _require(A.length(), dim * 16, "A", "[dim, 16]");
  _require(Bm.length(), M * 16, "B", "[M, 16]");
  _require(Cm.length(), M * 16, "C", "[M, 16]");
  _require(D.length(), dim, "D", "[dim]");
  _require(y.length(), M * dim, "y", "[M, dim]");
  _require(output.length(), M * dim, "output", "[M, dim]");
  _require(h.length(), batch * dim * 16, "h_state", "[B, dim, 16]");
  // Comes after the checks, so an empty batch can still be refused: batch 0 with dim 8 requires
  // 128 floats in A.
  if (batch * dim < 1) return;
  const float *pu = u.data(), *pd = delta.data(), *pA = A.data(), *pB = Bm.data(), *pC = Cm.data(), *pD = D.data();
  float *py = y.data(), *po = output.data(), *ph = h.data();
  const std::int64_t cells = batch * dim;
  device_shim::host_launch(
      [&](std::int64_t gid) {
        if (gid >= cells) return;
        // Items number the channels within each sequence. With dim 3 and seqlen 4, gid 5 is b = 1,
        // d = 2, and its position t = 1 is row m = 5, element 5 * 3 + 2 = 17.
        const std::int64_t b = gid / dim, d = gid - b * dim;
        float a[16], hs[16];
        for (int n = 0; n < 16; ++n) {
          a[n] = flush(pA[d * 16 + n]);
          hs[n] = flush(ph[gid * 16 + n]);
        }
        const float g = flush(pD[d]);
        for (std::int64_t t = 0; t < seqlen; ++t) {
          const std::int64_t m = b * seqlen + t;
          const float dl = flush(pd[m * dim + d]), v = flush(pu[m * dim + d]);
          for (int n = 0; n < 16; ++n) {
            // The grouping (delta·B)·u is part of the result; selective_scan_checkpoint_fn repeats
            // it so that its states round alike.
            const float q = flush(dl * flush(pB[m * 16 + n]));
            const float w = flush(q * v);
            const float e = flush(portable_expf(flush(dl * a[n])));
            hs[n] = flush(std::fma(hs[n], e, w));
          }
          float acc = 0.0f;
          // Reads the state after this position's update, so y at t already includes u at t.
          for (int n = 0; n < 16; ++n) acc = flush(std::fma(flush(pC[m * 16 + n]), hs[n], acc));
          py[m * dim + d] = acc;
          po[m * dim + d] = flush(flush(v * g) + acc);
        }
        // With seqlen 0 this still rewrites h with its flushed values.
        for (int n = 0; n < 16; ++n) ph[gid * 16 + n] = hs[n];
      },
      device_shim::grid_of(cells, 64));
}

}  // namespace deruzo::mamba::host::gen::selective_scan_interface
