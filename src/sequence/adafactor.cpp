#include "sequence/adafactor.hpp"

#include <immintrin.h>

#include <cmath>

#include "checks/numerics_lanes.hpp"
#include "core/flush.hpp"

namespace deruzo::sequence::adafactor {

namespace {

// A record with every pointer slot on `hold` (never dereferenced) and every number 0.
Args blank(void* hold) {
  Args a{};
  a.p0 = a.p1 = a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = hold;
  return a;
}

inline __m256 root8(__m256 v) { return flush8(checks::numerics::portable_sqrtf8(v)); }

}  // namespace

void op_af_col_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  constexpr std::int64_t kSpan = 512;
  const float* g = fp(a.p0);
  const std::int64_t rows = a.i0, stride = a.i1;
  alignas(32) float acc[kSpan];
  for (std::int64_t c0 = lo; c0 < hi; c0 += kSpan) {
    const std::int64_t w = hi - c0 < kSpan ? hi - c0 : kSpan;
    for (std::int64_t j = 0; j < w; ++j) acc[j] = 0.0f;
    for (std::int64_t k = 0; k < rows; ++k) {
      const float* row = g + k * stride + c0;
      std::int64_t j = 0;
      for (; j + 8 <= w; j += 8) {
        const __m256 x = flush8(_mm256_loadu_ps(row + j));
        _mm256_store_ps(acc + j, flush8(_mm256_fmadd_ps(x, x, _mm256_load_ps(acc + j))));
      }
      for (; j < w; ++j) {
        const float x = flush(row[j]);
        acc[j] = flush(std::fma(x, x, acc[j]));
      }
    }
    float* col = fp(a.p1);
    for (std::int64_t j = 0; j < w; ++j) {
      const float q = root(acc[j]);
      const float m = flush(flush(q * q) / static_cast<float>(rows));
      col[c0 + j] = moving_average(col[c0 + j], m, a.f0);
    }
  }
}

void op_lamb_upd_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  float gdiv = 1.0f;
  bool divide = false;
  if (a.i0 != 0) {
    const float c = flush(fp(a.p5)[0]);
    if (c > 1.0f) {
      divide = true;
      gdiv = c;
    }
  }
  const float* G = fp(a.p1);
  const float* W = fp(a.p0);
  float* M = fp(a.p2);
  float* V = fp(a.p3);
  float* U = fp(a.p4);
  const bool decay = !(a.f4 == 0.0f);
  const __m256 vdiv = _mm256_set1_ps(gdiv), f1 = _mm256_set1_ps(a.f1), f2 = _mm256_set1_ps(a.f2);
  const __m256 f3 = _mm256_set1_ps(a.f3), f4 = _mm256_set1_ps(a.f4), f7 = _mm256_set1_ps(a.f7);
  const __m256 f5 = _mm256_set1_ps(flush(a.f5)), f6 = _mm256_set1_ps(flush(a.f6));
  const __m256 om2 = _mm256_set1_ps(flush(1.0f - a.f2));
  std::int64_t i = lo;
  for (; i + 8 <= hi; i += 8) {
    __m256 gr = flush8(_mm256_loadu_ps(G + i));
    if (divide) gr = flush8(_mm256_div_ps(gr, vdiv));
    const __m256 a1 = flush8(_mm256_mul_ps(f7, gr));
    const __m256 a2 = flush8(_mm256_mul_ps(flush8(_mm256_mul_ps(om2, gr)), gr));
    const __m256 mn = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(M + i)), f1, a1));
    const __m256 vn = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(V + i)), f2, a2));
    _mm256_storeu_ps(M + i, mn);
    _mm256_storeu_ps(V + i, vn);
    const __m256 d = flush8(_mm256_div_ps(root8(vn), f6));
    const __m256 den = flush8(_mm256_add_ps(f3, d));
    const __m256 mh = flush8(_mm256_div_ps(mn, f5));
    __m256 up = flush8(_mm256_div_ps(mh, den));
    if (decay) up = flush8(_mm256_fmadd_ps(flush8(_mm256_loadu_ps(W + i)), f4, up));
    _mm256_storeu_ps(U + i, up);
  }
  for (; i < hi; ++i) op_lamb_upd(i, a);
}

void op_lamb_apply_range(std::int64_t lo, std::int64_t hi, const Args& a) {
  if (lo >= hi) return;
  const std::int64_t n = a.i0;
  std::int64_t k = last_not_above(a.p3, 0, n, lo);
  float* w = fp(a.p0);
  const float* u = fp(a.p1);
  const __m256 nlr = _mm256_set1_ps(-a.f0);
  std::int64_t i = lo;
  while (i < hi) {
    while (k + 1 < n && i >= cell(a.p3, k + 1)) ++k;
    const std::int64_t end_k = k + 1 < n ? cell(a.p3, k + 1) : hi;
    const std::int64_t end = end_k < hi ? end_k : hi;
    const float ratio = flush(fp(a.p2)[k]);
    const __m256 vr = _mm256_set1_ps(ratio);
    for (; i + 8 <= end; i += 8) {
      const __m256 tu = flush8(_mm256_mul_ps(vr, flush8(_mm256_loadu_ps(u + i))));
      _mm256_storeu_ps(w + i, flush8(_mm256_fmadd_ps(nlr, tu, flush8(_mm256_loadu_ps(w + i)))));
    }
    for (; i < end; ++i) op_lamb_apply(i, a, k);
  }
}

void op_lamb_clip(std::int64_t, const Args& a) {
  float acc = 0.0f;
  const float* sums = fp(a.p0);
  for (std::int64_t k = 0; k < a.i0; ++k) {
    const float tk = root(flush(sums[k]));
    acc = flush(std::fma(tk, tk, acc));
  }
  const float g = root(acc);
  fp(a.p1)[0] = flush(g / flush(a.f0));
}

void adafactor_core(exec::HostExec& ex, float* param, float* grad, float* row_var, float* col_var, std::int64_t R,
                    std::int64_t C, std::int64_t t, const AdafactorFloats& f) {
  const std::int64_t n = (C > 1 ? C : 1) * R;
  const float P = static_cast<float>(checks::numerics::portable_pow64(static_cast<double>(t), f.decay_exponent));
  const float floor2 = flush(f.eps1 * f.eps1);
  const float decay = flush(f.weight_decay * static_cast<float>(f.max_rel_step));
  float* U = ex.alloc(n);
  float* scal = ex.alloc(4);
  const bool blocked = n >= kBlock + 1;
  const std::int64_t nb = blocked ? (n + kBlock - 1) / kBlock : 1;
  float* partials = ex.alloc(nb);
  const double inv = 1.0 / std::sqrt(static_cast<double>(t));
  const float rho = static_cast<float>((inv < f.max_rel_step || f.max_rel_step != f.max_rel_step) ? inv : f.max_rel_step);

  auto rms_partials = [&](float* v) {
    if (!blocked) return;
    Args b = blank(v);
    b.p0 = v;
    b.p1 = partials;
    b.i0 = n;
    b.i1 = kBlock;
    ex.launch<67>(b, nb);
  };
  rms_partials(param);
  {
    Args b = blank(param);
    b.p0 = param;
    b.p1 = scal;
    b.i0 = n;
    b.f0 = f.eps2;
    b.f1 = rho;
    if (blocked) {
      b.p2 = partials;
      b.i2 = nb;
    }
    ex.launch<31>(b, 1);
  }
  if (!(f.weight_decay == 0.0f)) {
    Args b = blank(param);
    b.p0 = param;
    b.f0 = 1.0f - decay;
    ex.launch<23>(b, n);
  }
  if (C >= 1) {
    Args b = blank(grad);
    b.p0 = grad;
    b.p1 = row_var;
    b.i0 = C;
    b.f0 = P;
    ex.launch<32>(b, R);
    b = blank(grad);
    b.p0 = grad;
    b.p1 = col_var;
    b.i0 = R;
    b.i1 = C;
    b.f0 = P;
    ex.launch<33>(b, C);
    b = blank(row_var);
    b.p0 = row_var;
    b.p1 = scal;
    b.i0 = R;
    b.f0 = f.eps1;
    ex.launch<34>(b, 1);
    b = blank(grad);
    b.p0 = grad;
    b.p1 = row_var;
    b.p2 = col_var;
    b.p3 = scal;
    b.p4 = U;
    b.i0 = C;
    b.f0 = floor2;
    ex.launch<35>(b, n);
  } else {
    Args b = blank(grad);
    b.p0 = grad;
    b.p1 = row_var;
    b.p2 = U;
    b.f0 = P;
    b.f1 = floor2;
    ex.launch<36>(b, n);
  }
  rms_partials(U);
  {
    Args b = blank(U);
    b.p0 = U;
    b.p1 = scal;
    b.i0 = n;
    b.f0 = f.clip_threshold;
    if (blocked) {
      b.p2 = partials;
      b.i2 = nb;
    }
    ex.launch<37>(b, 1);
  }
  Args b = blank(param);
  b.p0 = param;
  b.p1 = U;
  b.p2 = scal;
  ex.launch<38>(b, n);
}

LambTable lamb_table(const std::vector<std::int64_t>& offsets) {
  LambTable out;
  const std::size_t n1 = offsets.size();
  out.cells.reserve(2 * n1);
  for (const std::int64_t o : offsets) out.cells.push_back(static_cast<std::int32_t>(static_cast<std::uint32_t>(o)));
  std::int64_t s = 0;
  for (std::size_t k = 0; k + 1 < n1; ++k) {
    out.cells.push_back(static_cast<std::int32_t>(s));
    s += (offsets[k + 1] - offsets[k] + kBlock - 1) / kBlock;
  }
  out.cells.push_back(static_cast<std::int32_t>(s));
  out.blocks = s;
  return out;
}

LambBias lamb_bias(std::int64_t flags, std::int64_t t, std::int64_t t0, const float* powers, bool have_powers,
                   float beta1, float beta2) {
  LambBias out;
  if ((flags & 8) == 0) return out;
  std::int64_t j = 0;
  float p1 = 1.0f, p2 = 1.0f;
  if (have_powers && t0 >= 1) {
    j = t0;
    p1 = powers[0];
    p2 = powers[1];
  }
  for (std::int64_t s = j + 1; s <= t; ++s) {
    p1 = flush(p1 * beta1);
    p2 = flush(p2 * beta2);
  }
  out.bc1 = 1.0f - p1;
  out.bc2 = 1.0f - p2;
  out.p1 = p1;
  out.p2 = p2;
  return out;
}

void lamb_core(exec::HostExec& ex, const LambBuffers& b, std::int64_t N, std::int64_t n, std::int64_t NB,
               std::int64_t flags, const LambScalars& s) {
  if ((flags & 16) != 0) {
    Args a = blank(b.grads);
    a.p0 = b.grads;
    a.p2 = b.table;
    a.p3 = b.part_a;
    a.i0 = n;
    a.i1 = 0;
    a.i2 = kBlock;
    ex.launch<68>(a, NB);
    a = blank(b.part_a);
    a.p0 = b.part_a;
    a.p1 = b.table;
    a.p2 = b.grad_sums;
    a.i0 = n;
    ex.launch<69>(a, n);
    a = blank(b.grad_sums);
    a.p0 = b.grad_sums;
    a.p1 = b.clip;
    a.i0 = n;
    a.f0 = s.max_grad_norm;
    op_lamb_clip(0, a);
  }
  const float s2 = flush(checks::numerics::portable_sqrtf(s.bc2));
  const float gf = (flags & 4) != 0 ? 1.0f - s.beta1 : 1.0f;
  Args a = blank(b.params);
  a.p0 = b.params;
  a.p1 = b.grads;
  a.p2 = b.exp_avg;
  a.p3 = b.exp_avg_sq;
  a.p4 = b.update;
  a.p5 = b.clip;
  a.i0 = (flags & 16) != 0 ? 1 : 0;
  a.f1 = s.beta1;
  a.f2 = s.beta2;
  a.f3 = s.eps;
  a.f4 = s.weight_decay;
  a.f5 = s.bc1;
  a.f6 = s2;
  a.f7 = gf;
  ex.launch<40>(a, N);
  if ((flags & 2) != 0 || !(s.weight_decay == 0.0f)) {
    a = blank(b.params);
    a.p0 = b.params;
    a.p1 = b.update;
    a.p2 = b.table;
    a.p3 = b.part_a;
    a.p4 = b.part_b;
    a.i0 = n;
    a.i1 = 1;
    a.i2 = kBlock;
    ex.launch<68>(a, NB);
    a = blank(b.part_a);
    a.p0 = b.part_a;
    a.p1 = b.part_b;
    a.p2 = b.table;
    a.p3 = b.trust;
    a.i0 = (flags & 1) != 0 ? 1 : 0;
    a.i1 = n;
    ex.launch<71>(a, n);
  } else {
    a = blank(b.trust);
    a.p0 = b.trust;
    a.f0 = 1.0f;
    ex.launch<12>(a, n);
  }
  a = blank(b.params);
  a.p0 = b.params;
  a.p1 = b.update;
  a.p2 = b.trust;
  a.p3 = b.table;
  a.i0 = n;
  a.f0 = s.lr;
  ex.launch<72>(a, N);
}

}  // namespace deruzo::sequence::adafactor
