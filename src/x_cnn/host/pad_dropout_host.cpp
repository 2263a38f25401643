/*
 * Runs channel dropout and 2-D padding on the host, handing each element index to
 * ops_host::run_items. Every lambda derives its plane, row and column from the index alone and
 * writes only its own slots, so elements share no running state. pad_source is the single
 * coordinate map: the forward pass reads through it, and the backward pass searches it for
 * matching outputs.
 */
#include "x_cnn/host/pad_dropout_host.hpp"

#include <algorithm>

#include "common/flush.hpp"
#include "core/philox.hpp"
#include "x_cnn/host/ops_host.hpp"

namespace deruzo::x_cnn::host::pad_dropout_host {

void dropout2d_into(const float* x, float* out, float* mask, const std::vector<std::int32_t>& ints, float p,
                    std::int64_t n) {
  const std::int64_t HW = ints[2];
  const auto k0 = static_cast<std::uint32_t>(ints[3]), k1 = static_cast<std::uint32_t>(ints[4]);
  // T needs 64 bits because it can reach 2^32: words 65536 and 0 give a threshold above every
  // 32-bit draw, so all planes drop, while T = 0 drops none.
  const std::uint64_t T = static_cast<std::uint64_t>((static_cast<std::int64_t>(ints[5]) << 16) |
                                                     static_cast<std::int64_t>(ints[6]));
  const float scale = flush(1.0f / flush(1.0f - p));
  ops_host::run_items(n, [&](std::int64_t i) {
    const std::int64_t q = HW == 0 ? 0 : i / HW;
    const std::uint32_t x0 = core::philox4x32_10({static_cast<std::uint32_t>(q), 0u, 0u, 0u}, k0, k1)[0];
    mask[i] = std::uint64_t{x0} < T ? 0.0f : scale;
    out[i] = flush(mask[i] * flush(x[i]));
  });
}

std::int64_t pad_source(std::int64_t o, std::int64_t P, std::int64_t L, std::int64_t mode) {
  // With P = 2 and L = 4, o = 1 gives j = -1, which reflects to 1, replicates to 0 and wraps to 3.
  // Reflection folds once, so pads must stay below L.
  const std::int64_t j = o - P;
  if (j >= 0 && j < L) return j;
  switch (mode) {
    case 1:
      return j < 0 ? -j : 2 * L - 2 - j;
    case 2:
      return j < 0 ? 0 : L - 1;
    case 3:
      // C++ remainders keep the dividend's sign, hence the added L; pads longer than the axis wrap
      // repeatedly.
      return ((j % L) + L) % L;
    default:
      return -1;
  }
}

namespace {

struct Pad {
  std::int64_t N, C, H, W, top, bottom, left, right, mode, Ho, Wo;
  // Ho and Wo are built from earlier members, so they must stay declared after them. at() throws
  // on fewer than nine entries.
  explicit Pad(const std::vector<std::int32_t>& p)
      : N(p.at(0)), C(p.at(1)), H(p.at(2)), W(p.at(3)), top(p.at(4)), bottom(p.at(5)), left(p.at(6)),
        right(p.at(7)), mode(p.at(8)), Ho(top + H + bottom), Wo(left + W + right) {}
};

}  // namespace

std::vector<float> pad2d_forward(const std::vector<float>& in, const std::vector<std::int32_t>& prm) {
  const Pad s(prm);
  const std::int64_t m = s.N * s.C * s.Ho * s.Wo;
  std::vector<float> out(static_cast<std::size_t>(std::max<std::int64_t>(m, 1)), 0.0f);
  ops_host::run_items(m, [&](std::int64_t i) {
    const std::int64_t w = i % s.Wo, o = (i / s.Wo) % s.Ho, q = i / (s.Wo * s.Ho);
    const std::int64_t r = pad_source(o, s.top, s.H, s.mode), c = pad_source(w, s.left, s.W, s.mode);
    out[i] = (r < 0 || c < 0) ? 0.0f : flush(in[(q * s.H + r) * s.W + c]);
  });
  out.resize(static_cast<std::size_t>(m));
  return out;
}

std::vector<float> pad2d_backward(const std::vector<float>& dout, const std::vector<std::int32_t>& prm) {
  const Pad s(prm);
  const std::int64_t m = s.N * s.C * s.H * s.W;
  std::vector<float> din(static_cast<std::size_t>(std::max<std::int64_t>(m, 1)), 0.0f);
  ops_host::run_items(m, [&](std::int64_t i) {
    const std::int64_t c = i % s.W, r = (i / s.W) % s.H, q = i / (s.W * s.H);
    // Matching output rows (columns): the leading pad, the interior one, the trailing pad.
    auto visit = [&](std::int64_t P, std::int64_t L, std::int64_t Lo, std::int64_t x, auto&& f) {
      for (std::int64_t o = 0; o < P; ++o)
        if (pad_source(o, P, L, s.mode) == x) f(o);
      // Inside the input the map is the identity, so one output matches without a search. With P =
      // 2, L = 4, Lo = 8 and reflection, x = 1 visits 1, 3 and 7.
      f(P + x);
      for (std::int64_t o = P + L; o < Lo; ++o)
        if (pad_source(o, P, L, s.mode) == x) f(o);
    };
    float acc = 0.0f;
    visit(s.top, s.H, s.Ho, r, [&](std::int64_t o) {
      visit(s.left, s.W, s.Wo, c, [&](std::int64_t w) {
        acc = flush(acc + flush(dout[(q * s.Ho + o) * s.Wo + w]));
      });
    });
    din[i] = acc;
  });
  din.resize(static_cast<std::size_t>(m));
  return din;
}

}  // namespace deruzo::x_cnn::host::pad_dropout_host
