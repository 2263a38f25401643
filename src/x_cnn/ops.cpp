/*
 * Validates and builds the int32 layer records, then computes single elements or rows of the
 * softmax loss, average and adaptive pooling, and the optimizer updates. Pooling kernels unpack
 * their flat index into plane, row and column, with sample and channel folded into one plane
 * number. Backward kernels gather: each input cell finds the outputs that cover it and sums their
 * gradients in a fixed order, because float addition depends on order. Forward and backward take
 * window bounds and divisors from the same formulas, so those must change together.
 */
#include "x_cnn/ops.hpp"

#include <algorithm>
#include <string>

#include "checks/numerics.hpp"
#include "common/refusal.hpp"

namespace deruzo::x_cnn::ops {
namespace {

constexpr std::int64_t kInt32Bound = std::int64_t{1} << 31;

// C++ division truncates toward zero, so an inexact quotient with operands of opposite sign is
// lowered by one: -1 / 2 gives -1 here, not 0.
std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Sizes the records keep in 32 bits: refused before they wrap.
void below_2_31(std::int64_t v, int index, const char* what) {
  if (v >= kInt32Bound)
    throw Refusal(std::string("x_cnn: ") + what + " parameter " + std::to_string(index) +
                  " must be below 2^31, got " + std::to_string(v));
}

}  // namespace

std::int64_t conv_out_size(std::int64_t x, std::int64_t k, std::int64_t s, std::int64_t p, std::int64_t d) {
  // d * (k - 1) + 1 is the dilated kernel's extent. For x = 5, k = 3, s = 2, p = 1, d = 1 this is
  // 4 / 2 + 1 = 3. Flooring matters when the kernel is too large: x = 3, k = 4, s = 2, p = 0 gives
  // -1 + 1 = 0, which the record builders refuse, where truncation would give 1.
  return floor_div(x + 2 * p - d * (k - 1) - 1, s) + 1;
}

std::int64_t pool_out_size(std::int64_t x, std::int64_t k, std::int64_t s, std::int64_t p, std::int64_t d,
                           bool ceil_mode) {
  if (!ceil_mode) return conv_out_size(x, k, s, p, d);
  const std::int64_t o0 = floor_div(x + 2 * p - d * (k - 1) - 1 + (s - 1), s);
  // The extra cell counts only if its window starts before the end of the input plus leading pad.
  // With k = 2, s = 2, p = 0, d = 1, x = 5 gives o0 = 2 and 4 < 5, so 3 cells; with k = 1 and x =
  // 4, o0 = 2 but 4 < 4 fails, so 2.
  return s * o0 < x + p ? o0 + 1 : o0;
}

std::vector<std::int32_t> conv_params(const std::vector<std::int64_t>& v) {
  if (v.size() < 16) throw Refusal("x_cnn: conv params need 16 entries");
  for (int i = 0; i <= 12; ++i)
    if (v[i] < 0) throw Refusal("x_cnn: negative conv parameter");
  for (int i = 0; i <= 12; ++i) below_2_31(v[i], i, "conv");
  // Entries 9 and 10, the paddings, are left out because zero is valid there. The positive strides
  // also keep the divisions below from dividing by zero.
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 8, 11, 12})
    if (v[i] == 0) throw Refusal("x_cnn: conv dimensions, stride and dilation must be positive");
  const std::int64_t oh = conv_out_size(v[2], v[5], v[7], v[9], v[11]);
  const std::int64_t ow = conv_out_size(v[3], v[6], v[8], v[10], v[12]);
  if (oh < 1 || ow < 1) throw Refusal("x_cnn: the kernel does not fit the padded input");
  // Inputs below 2^31 can still produce a larger output, since padding is added twice, so the
  // results need their own check before narrowing.
  below_2_31(oh, 13, "conv");
  below_2_31(ow, 14, "conv");
  std::vector<std::int32_t> r(17, 0);
  for (int i = 0; i <= 12; ++i) r[i] = static_cast<std::int32_t>(v[i]);
  r[13] = static_cast<std::int32_t>(oh);
  r[14] = static_cast<std::int32_t>(ow);
  // Entries 15 and 16 have no range check; the cast through uint32 keeps their low 32 bits.
  r[15] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[15]));
  if (v.size() >= 17) r[16] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[16]));
  return r;
}

std::vector<std::int32_t> pool_params(const std::vector<std::int64_t>& v) {
  if (v.size() < 15) throw Refusal("x_cnn: pool params need 15 entries");
  for (int i = 0; i <= 11; ++i)
    if (v[i] < 0) throw Refusal("x_cnn: negative pool parameter");
  for (int i = 0; i <= 11; ++i) below_2_31(v[i], i, "pool");
  for (int i : {0, 1, 2, 3, 4, 5, 6, 7, 10, 11})
    if (v[i] == 0) throw Refusal("x_cnn: pool dimensions, stride and dilation must be positive");
  // With k >= 1 and 2p <= k, the first window spans -p to k - p - 1 and so reaches at least input
  // cell 0.
  if (2 * v[8] > v[4] || 2 * v[9] > v[5])
    throw Refusal("x_cnn: pad should be at most half of the kernel size (PyTorch's rule)");
  const bool ceil_mode = v.size() >= 17 && v[16] != 0;
  const std::int64_t oh = pool_out_size(v[2], v[4], v[6], v[8], v[10], ceil_mode);
  const std::int64_t ow = pool_out_size(v[3], v[5], v[7], v[9], v[11], ceil_mode);
  if (oh < 1 || ow < 1) throw Refusal("x_cnn: the pooling window does not fit the padded input");
  below_2_31(oh, 12, "pool");
  below_2_31(ow, 13, "pool");
  if (v.size() >= 18) {
    // Zero passes and means no override: avgpool_divisor uses this entry only when it is above
    // zero.
    if (v[17] < 0) throw Refusal("x_cnn: divisor_override must be positive");
    below_2_31(v[17], 17, "pool");
  }
  std::vector<std::int32_t> r(18, 0);
  for (int i = 0; i <= 11; ++i) r[i] = static_cast<std::int32_t>(v[i]);
  r[12] = static_cast<std::int32_t>(oh);
  r[13] = static_cast<std::int32_t>(ow);
  // Trailing entries the caller left out stay 0 in the record.
  for (std::size_t i = 14; i < 18 && i < v.size(); ++i)
    r[i] = static_cast<std::int32_t>(static_cast<std::uint32_t>(v[i]));
  return r;
}

float exp32(float x) { return checks::numerics::portable_expf(x); }
float log32(float x) { return checks::numerics::portable_logf(x); }

void softmax_xent_row(std::int64_t r, const float* logits, float* grad, float* probs, float* row_loss,
                      const std::int32_t* labels, std::int64_t rows, std::int64_t classes) {
  const std::int64_t C = classes;
  const std::int64_t L = labels[r];
  const float* z = logits + r * C;
  float* pr = probs + r * C;
  float* g = grad + r * C;
  // The gradient is divided by the full row count, including rows whose negative label gives them
  // no target.
  const float R = flush(static_cast<float>(rows));
  const float inf = __builtin_inff();
  float m = flush(z[0]);
  for (std::int64_t j = 1; j < C; ++j) {
    const float v = flush(z[j]);
    // A NaN fails this comparison, so it becomes the maximum only from position 0, where no later
    // value can displace it.
    if (v > m) m = v;
  }
  // Subtracting an infinite maximum from itself would give NaN, so this case takes the limit
  // instead: the infinite logits share the probability equally, 0.5 each for two of them, and the
  // others get 0. The loss is 0 if the target is among them and infinite otherwise.
  if (m == inf) {
    std::int64_t c = 0;
    for (std::int64_t j = 0; j < C; ++j) c += z[j] == inf ? 1 : 0;
    const float u = flush(1.0f / flush(static_cast<float>(c)));
    for (std::int64_t j = 0; j < C; ++j) pr[j] = z[j] == inf ? u : 0.0f;
    if (L >= 0) {
      for (std::int64_t j = 0; j < C; ++j) {
        const float e = j == L ? flush(pr[j] - 1.0f) : pr[j];
        g[j] = flush(flush(e) / R);
      }
      row_loss[r] = z[L] == inf ? 0.0f : inf;
    } else {
      for (std::int64_t j = 0; j < C; ++j) g[j] = 0.0f;
    }
    return;
  }
  float o = 0.0f;
  // The target's shifted logit; the loss is log(s) - o. Logits 1 and 3 with label 0 give m = 3, o
  // = -2, s about 1.135 and a loss near 2.127.
  if (L >= 0) o = flush(flush(z[L]) - m);
  float s = 0.0f;
  for (std::int64_t j = 0; j < C; ++j) {
    // Shifting by the maximum keeps finite exponents at or below zero, so large logits don't
    // overflow the exponential. The shift cancels in the ratio pr[j] / s.
    const float x = flush(flush(z[j]) - m);
    const float e = flush(exp32(x));
    pr[j] = e;
    s = flush(s + e);
  }
  for (std::int64_t j = 0; j < C; ++j) {
    const float p = stored_nan(flush(flush(pr[j]) / s));
    pr[j] = p;
    if (L >= 0) {
      const float e = j == L ? flush(p - 1.0f) : p;
      g[j] = stored_nan(flush(flush(e) / R));
    } else {
      g[j] = 0.0f;
    }
  }
  if (L >= 0) row_loss[r] = stored_nan(flush(flush(log32(s)) - o));
}

// ---- Average pooling ----------------------------------------------------------------------

float avgpool_divisor(const std::int32_t* rec, std::int64_t oh, std::int64_t ow) {
  const std::int64_t H = rec[2], W = rec[3], KH = rec[4], KW = rec[5], SH = rec[6], SW = rec[7];
  const std::int64_t PH = rec[8], PW = rec[9];
  if (rec[17] > 0) return flush(static_cast<float>(rec[17]));
  const std::int64_t hs = oh * SH - PH, ws = ow * SW - PW;
  // Windows are clipped at the trailing padded edge, which a ceil-mode window can overrun.
  const std::int64_t he = std::min(hs + KH, H + PH), we = std::min(ws + KW, W + PW);
  std::int64_t d = 0;
  // For a 4x4 input with kernel 3, stride 2 and pad 1, cell (0, 0) spans -1 to 2 on both axes: 9
  // when padding counts, 4 when it doesn't.
  if (rec[14] != 0)
    d = (he - hs) * (we - ws);
  else
    d = (std::min(he, H) - std::max(hs, std::int64_t{0})) * (std::min(we, W) - std::max(ws, std::int64_t{0}));
  return flush(static_cast<float>(d));
}

void avgpool_fwd_at(std::int64_t i, float* x, float* y, float*, float*, std::int32_t*, std::int32_t* rec) {
  const std::int64_t H = rec[2], W = rec[3], KH = rec[4], KW = rec[5], SH = rec[6], SW = rec[7];
  const std::int64_t PH = rec[8], PW = rec[9], OH = rec[12], OW = rec[13];
  const std::int64_t ow = i % OW;
  const std::int64_t t = i / OW;
  const std::int64_t oh = t % OH;
  const std::int64_t p = t / OH;
  const std::int64_t hs = oh * SH - PH, ws = ow * SW - PW;
  const float* plane = x + p * H * W;
  float sum = 0.0f;
  for (std::int64_t kh = 0; kh < KH; ++kh) {
    const std::int64_t r = hs + kh;
    // Padding cells add nothing to the sum; whether they count in the average is left to
    // avgpool_divisor.
    if (r < 0 || r >= H) continue;
    for (std::int64_t kw = 0; kw < KW; ++kw) {
      const std::int64_t c = ws + kw;
      if (c < 0 || c >= W) continue;
      sum = flush(sum + flush(plane[r * W + c]));
    }
  }
  y[i] = flush(flush(sum) / avgpool_divisor(rec, oh, ow));
}

void avgpool_bwd_at(std::int64_t i, float* dy, float* dx, float*, float*, std::int32_t*, std::int32_t* rec) {
  const std::int64_t H = rec[2], W = rec[3], KH = rec[4], KW = rec[5], SH = rec[6], SW = rec[7];
  const std::int64_t PH = rec[8], PW = rec[9], OH = rec[12], OW = rec[13];
  // The direct path relies on each input cell lying in at most one window; overlap, gaps or
  // padding need the general gather.
  if (!(KH == SH && KW == SW && PH == 0 && PW == 0)) {
    avgpool_bwd_general_at(i, dy, dx, nullptr, nullptr, nullptr, rec);
    return;
  }
  const std::int64_t c = i % W;
  const std::int64_t r = (i / W) % H;
  const std::int64_t p = i / W / H;
  const std::int64_t oh = r / KH, ow = c / KW;
  // Cells past the last window get no gradient: H = 5 with kernel and stride 2 and OH = 2 leaves
  // row 4 at oh = 2, outside the output.
  if (oh < OH && ow < OW) {
    // Adding to 0.0f turns a -0.0 quotient into +0.0, as the general path's accumulator does,
    // which keeps the two paths bit-identical.
    dx[i] = flush(0.0f + flush(flush(dy[p * OH * OW + oh * OW + ow]) / avgpool_divisor(rec, oh, ow)));
  } else {
    dx[i] = 0.0f;
  }
}

void avgpool_bwd_general_at(std::int64_t i, float* dy, float* dx, float*, float*, std::int32_t*,
                            std::int32_t* rec) {
  const std::int64_t H = rec[2], W = rec[3], KH = rec[4], KW = rec[5], SH = rec[6], SW = rec[7];
  const std::int64_t PH = rec[8], PW = rec[9], OH = rec[12], OW = rec[13];
  const bool ascending = rec[15] != 0;
  const std::int64_t c = i % W;
  const std::int64_t t = i / W;
  const std::int64_t r = t % H;
  const std::int64_t p = t / H;
  const float* g = dy + p * OH * OW;
  float sum = 0.0f;
  for (std::int64_t k = 0; k < KH; ++k) {
    // A larger kh means a smaller oh, so counting kh down visits output rows in ascending order.
    // The flag affects rows only; columns always run with ow descending.
    const std::int64_t kh = ascending ? KH - 1 - k : k;
    const std::int64_t e = r + PH - kh;
    // Inverts r = oh * SH - PH + kh: only multiples of the stride are window starts. For r = 3, PH
    // = 1, KH = 3, SH = 2, e runs over 4, 3, 2 and gives output rows 2 and 1. Negative e is
    // rejected first, since -2 % 2 is also 0.
    if (e < 0 || e % SH != 0) continue;
    const std::int64_t oh = e / SH;
    if (oh >= OH) continue;
    for (std::int64_t kw = 0; kw < KW; ++kw) {
      const std::int64_t e2 = c + PW - kw;
      if (e2 < 0 || e2 % SW != 0) continue;
      const std::int64_t ow = e2 / SW;
      if (ow >= OW) continue;
      sum = flush(sum + flush(flush(g[oh * OW + ow]) / avgpool_divisor(rec, oh, ow)));
    }
  }
  dx[i] = sum;
}

// ---- Adaptive pooling ------------------------------------------------------------------

namespace {

// Rounds up correctly only for non-negative a and positive b.
std::int64_t ceil_div(std::int64_t a, std::int64_t b) { return (a + b - 1) / b; }

struct Window {
  std::int64_t hs, he, ws, we;
};

// Start rounds down and end rounds up, so neighbours may overlap: H = 5 and OH = 3 give rows [0,
// 2), [1, 4) and [3, 5). The 64-bit locals keep the products from wrapping at 32 bits.
Window adaptive_window(const std::int32_t* d, std::int64_t oh, std::int64_t ow) {
  const std::int64_t H = d[2], W = d[3], OH = d[4], OW = d[5];
  return {oh * H / OH, ceil_div((oh + 1) * H, OH), ow * W / OW, ceil_div((ow + 1) * W, OW)};
}

}  // namespace

AdaptiveBlocks adaptive_blocks(std::int64_t H, std::int64_t W, std::int64_t OH, std::int64_t OW) {
  // A window's length is at most the rounded-up ratio plus one, and never more than the axis.
  const std::int64_t max_area = std::min(ceil_div(H, OH) + 1, H) * std::min(ceil_div(W, OW) + 1, W);
  std::int64_t bs = 64;
  while (bs * bs < max_area) bs *= 2;
  // Doubling bs until its square covers max_area keeps the block count no larger than the block
  // size. A 224x224 input pooled to 1x1 has area 50176, so bs = 256 and nblk = 196.
  const std::int64_t nblk = std::max<std::int64_t>(1, ceil_div(max_area, bs));
  return {max_area, bs, nblk};
}

void adapt_avg_fwd_at(std::int64_t o, float* x, float*, float* out, float*, std::int32_t*, std::int32_t* d) {
  const std::int64_t H = d[2], W = d[3], OH = d[4], OW = d[5];
  const std::int64_t ow = o % OW, oh = (o / OW) % OH, p = o / OW / OH;
  const Window w = adaptive_window(d, oh, ow);
  const float* plane = x + p * H * W;
  // This kernel keeps one running sum, while adapt_avg_blk_at and adapt_avg_fin_at add per block,
  // so their rounding can differ once a window exceeds one block.
  float sum = 0.0f;
  for (std::int64_t r = w.hs; r < w.he; ++r)
    for (std::int64_t c = w.ws; c < w.we; ++c) sum = flush(sum + flush(plane[r * W + c]));
  const std::int64_t area = (w.he - w.hs) * (w.we - w.ws);
  out[o] = flush(flush(sum) / flush(static_cast<float>(area)));
}

void adapt_avg_blk_at(std::int64_t b, float* x, float*, float* partials, float*, std::int32_t*, std::int32_t* d) {
  const std::int64_t H = d[2], W = d[3], OH = d[4], OW = d[5];
  const AdaptiveBlocks L = adaptive_blocks(H, W, OH, OW);
  // Every output owns nblk consecutive partials, even if its window needs fewer, so b splits by
  // plain division.
  const std::int64_t o = b / L.nblk, k = b % L.nblk;
  const std::int64_t ow = o % OW, oh = (o / OW) % OH, p = o / OW / OH;
  const Window w = adaptive_window(d, oh, ow);
  const std::int64_t width = w.we - w.ws;
  const std::int64_t area = (w.he - w.hs) * width;
  const float* plane = x + p * H * W;
  float sum = 0.0f;
  // Blocks cut the window's row-major cell sequence, not its rows. A block starting past the area
  // runs no iterations and stores 0.
  const std::int64_t end = std::min((k + 1) * L.bs, area);
  for (std::int64_t j = k * L.bs; j < end; ++j) {
    const std::int64_t r = w.hs + j / width, c = w.ws + j % width;
    sum = flush(sum + flush(plane[r * W + c]));
  }
  partials[b] = sum;
}

void adapt_avg_fin_at(std::int64_t o, float* partials, float*, float* out, float*, std::int32_t*,
                      std::int32_t* d) {
  const std::int64_t H = d[2], W = d[3], OH = d[4], OW = d[5];
  const AdaptiveBlocks L = adaptive_blocks(H, W, OH, OW);
  const std::int64_t ow = o % OW, oh = (o / OW) % OH;
  const Window w = adaptive_window(d, oh, ow);
  const std::int64_t area = (w.he - w.hs) * (w.we - w.ws);
  float sum = 0.0f;
  // Reads only blocks that hold cells. They must all be written before this runs, with the same
  // dims, because the layout is recomputed here rather than passed along.
  const std::int64_t blocks = ceil_div(area, L.bs);
  for (std::int64_t k = 0; k < blocks; ++k) sum = flush(sum + partials[o * L.nblk + k]);
  out[o] = flush(flush(sum) / flush(static_cast<float>(area)));
}

namespace {

// Calls visit(o) for every output cell of plane p whose window holds input cell (r, c),
// output rows ascending, then columns ascending.
template <class Visit>
void adaptive_covering(const std::int32_t* d, std::int64_t p, std::int64_t r, std::int64_t c, Visit&& visit) {
  const std::int64_t H = d[2], W = d[3], OH = d[4], OW = d[5];
  // Narrows the search to outputs that can hold the cell: with H = 5 and OH = 3, row 1 gives the
  // range 0 to 2, exclusive, and windows [0, 2) and [1, 4) both contain it.
  const std::int64_t oh0 = r * OH / H, oh1 = ceil_div((r + 1) * OH, H);
  const std::int64_t ow0 = c * OW / W, ow1 = ceil_div((c + 1) * OW, W);
  for (std::int64_t oh = oh0; oh < oh1; ++oh) {
    const std::int64_t hs = oh * H / OH, he = ceil_div((oh + 1) * H, OH);
    if (!(hs <= r && r < he)) continue;
    for (std::int64_t ow = ow0; ow < ow1; ++ow) {
      const std::int64_t ws = ow * W / OW, we = ceil_div((ow + 1) * W, OW);
      if (!(ws <= c && c < we)) continue;
      // The area goes along so that the average backward divides by the count its forward pass
      // used.
      visit((p * OH + oh) * OW + ow, (he - hs) * (we - ws));
    }
  }
}

}  // namespace

void adapt_avg_bwd_at(std::int64_t i, float* dy, float*, float* dx, float*, std::int32_t*, std::int32_t* d) {
  const std::int64_t H = d[2], W = d[3];
  const std::int64_t c = i % W, r = (i / W) % H, p = i / W / H;
  float sum = 0.0f;
  adaptive_covering(d, p, r, c, [&](std::int64_t o, std::int64_t area) {
    sum = flush(sum + flush(flush(dy[o]) / flush(static_cast<float>(area))));
  });
  dx[i] = sum;
}

void adapt_max_fwd_at(std::int64_t o, float* x, float*, float* out, float*, std::int32_t* idx, std::int32_t* d) {
  const std::int64_t H = d[2], W = d[3], OH = d[4], OW = d[5];
  const std::int64_t ow = o % OW, oh = (o / OW) % OH, p = o / OW / OH;
  const Window w = adaptive_window(d, oh, ow);
  const float* plane = x + p * H * W;
  float best = 0.0f;
  std::int64_t best_i = -1;
  for (std::int64_t r = w.hs; r < w.he; ++r)
    for (std::int64_t c = w.ws; c < w.we; ++c) {
      const float v = flush(plane[r * W + c]);
      // The first cell is taken unconditionally, so a window of negative infinities still gets an
      // index. Ties keep the earliest cell; a NaN replaces what came before, and only a later NaN
      // can replace it.
      if (best_i == -1 || v != v || best < v) {
        best = v;
        // The index is relative to the plane, not the whole tensor, and adapt_max_bwd_at compares
        // it in that form.
        best_i = r * W + c;
      }
    }
  out[o] = best;
  idx[o] = static_cast<std::int32_t>(best_i);
}

void adapt_max_bwd_at(std::int64_t i, float* dy, float*, float* dx, float*, std::int32_t* idx, std::int32_t* d) {
  const std::int64_t H = d[2], W = d[3];
  const std::int64_t c = i % W, r = (i / W) % H, p = i / W / H;
  const std::int64_t cell = r * W + c;
  float sum = 0.0f;
  adaptive_covering(d, p, r, c, [&](std::int64_t o, std::int64_t) {
    // Overlapping windows may pick the same cell, so their gradients add up; a cell that none
    // picked gets 0. idx must come from the forward pass with the same dims.
    if (idx[o] == cell) sum = flush(sum + flush(dy[o]));
  });
  dx[i] = sum;
}

// ---- Optimizer steps ---------------------------------------------------------------------

void sgd_step(std::int64_t i, float* param, const float* grad, float* buf, const float* hyper) {
  const float lr = hyper[0], momentum = hyper[1], wd = hyper[2], dampening = hyper[3];
  const float nesterov = hyper[4], first = hyper[5];
  const float p = flush(param[i]);
  const float g = flush(grad[i]);
  // Skipping the term at zero decay avoids 0 * infinity, which would turn an infinite parameter
  // into a NaN gradient.
  float d = wd == 0.0f ? g : flush(g + flush(wd * p));
  if (momentum != 0.0f) {
    float b = 0.0f;
    // The first-step flag matters only with dampening, where the buffer starts as the undamped
    // gradient. Without dampening buf is read even on the first step, so it must start at zero.
    if (dampening != 0.0f && first != 0.0f) {
      b = d;
    } else {
      const float a = dampening == 0.0f ? d : flush(flush(1.0f - dampening) * d);
      b = flush(a + flush(momentum * flush(buf[i])));
    }
    buf[i] = stored_nan(b);
    // Nesterov looks one step ahead: momentum 0.9, d = 1 and an old buffer of 1 give b = 1.9 and
    // then d = 1 + 1.71 = 2.71.
    d = nesterov != 0.0f ? flush(d + flush(momentum * b)) : b;
  }
  param[i] = stored_nan(flush(p - flush(lr * d)));
}

void adam_step(std::int64_t i, float* param, const float* grad, float* state, const float* hyper, std::int64_t n) {
  const float step_size = hyper[0], omb1 = hyper[1], beta2 = hyper[2], omb2 = hyper[3], eps = hyper[4];
  const float bc2 = hyper[5], wd = hyper[6], decoupled = hyper[7], decay = hyper[8];
  float p = flush(param[i]);
  const float g = flush(grad[i]);
  float gp = g;
  // Coupled decay enters the gradient and so both moments; decoupled decay shrinks the parameter
  // directly and leaves the moments untouched.
  if (decoupled == 0.0f && wd != 0.0f) gp = flush(g + flush(wd * p));
  if (decoupled != 0.0f && wd != 0.0f) p = flush(p * decay);
  const float m = flush(state[i]);
  const float v = flush(state[n + i]);
  // Equivalent to beta1 * m + omb1 * gp in exact arithmetic, but rounded differently, so rewriting
  // it would change the stored bits.
  const float m2 = flush(m + flush(omb1 * flush(gp - m)));
  const float v2 = flush(flush(omb2 * flush(gp * gp)) + flush(beta2 * v));
  const float r = flush(checks::numerics::portable_sqrtf(v2));
  // bc2 divides after the root is taken, so it must already be a square root; eps is added after
  // this correction.
  const float q = flush(r / flush(bc2));
  const float den = flush(eps + q);
  const float u = flush(step_size * flush(m2 / den));
  state[i] = stored_nan(m2);
  state[n + i] = stored_nan(v2);
  param[i] = stored_nan(flush(p - u));
}

std::vector<float> adam_hyper_base(double lr, double beta1, double beta2, double eps, double weight_decay,
                                   double decoupled) {
  auto hi = [](double x) { return static_cast<float>(x); };
  // lo keeps what rounding to float32 lost: 0.1 rounds to about 0.1000000015, leaving lo near
  // -1.5e-9, so hi + lo carries more precision than one word.
  auto lo = [](double x) { return static_cast<float>(x - static_cast<double>(static_cast<float>(x))); };
  return {hi(lr), lo(lr), hi(beta1), lo(beta1), hi(beta2), lo(beta2), static_cast<float>(eps),
          hi(weight_decay), lo(weight_decay), static_cast<float>(decoupled)};
}

}  // namespace deruzo::x_cnn::ops
