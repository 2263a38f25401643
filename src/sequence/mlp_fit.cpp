#include "sequence/mlp_fit.hpp"

#include <string>

#include "core/refusal.hpp"
#include "sequence/mlp.hpp"

namespace deruzo::sequence::mlp_fit {

std::int64_t MLPNet::w_off(const MLPNet& net, std::int64_t l) {
  std::int64_t off = 0;
  for (std::int64_t k = 0; k < l; ++k) off += (net.sizes.at(k) + 1) * net.sizes.at(k + 1);
  return off;
}

std::int64_t MLPNet::b_off(const MLPNet& net, std::int64_t l) {
  return w_off(net, l) + net.sizes.at(l) * net.sizes.at(l + 1);
}

void check_sizes(const MLPNet& net, std::int64_t rows, const char* prefix) {
  auto refuse = [prefix]() { throw Refusal(std::string(prefix) + ": size product overflows int64"); };
  constexpr std::int64_t kMax = INT64_MAX / 4;
  std::int64_t total = 0;
  for (std::int64_t k = 0; k < net.layers(); ++k) {
    std::int64_t w = 0;
    std::int64_t fan = 0;
    if (__builtin_add_overflow(net.sizes[k], 1, &fan) || __builtin_mul_overflow(fan, net.sizes[k + 1], &w) ||
        __builtin_add_overflow(total, w, &total) || total > kMax) {
      refuse();
    }
  }
  for (const std::int64_t s : net.sizes) {
    std::int64_t v = 0;
    if (__builtin_mul_overflow(s, rows, &v) || v > kMax) refuse();
  }
}

void mlp_forward(exec::HostExec& ex, const MLPNet& net, const float* params, const std::vector<float*>& acts,
                 std::int64_t rows) {
  const std::int64_t L = net.layers();
  for (std::int64_t l = 0; l < L; ++l) {
    const std::int64_t fin = net.sizes[l], fout = net.sizes[l + 1];
    const std::int64_t act = l == L - 1 ? net.act_out : net.act_hidden;
    ops::Args a{};
    a.p0 = acts[l];
    a.p1 = const_cast<float*>(params + MLPNet::w_off(net, l));
    a.p2 = acts[l + 1];
    a.p3 = const_cast<float*>(params + MLPNet::b_off(net, l));
    a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = acts[l];
    a.i0 = rows;
    a.i1 = fout;
    a.i2 = fin;
    a.i3 = fin;
    a.i4 = 1;
    a.i5 = fout;
    a.i6 = 1;
    a.i7 = 0;
    a.i8 = fout;
    a.i9 = 1;
    a.i10 = act == 4 ? 0 : act;
    if (rows * fout >= 1) {
      ex._gemm(a);
      ex.launch<62>(a, rows * fout);
    }
    if (act == 4) {
      ops::Args s{};
      s.p0 = s.p1 = acts[l + 1];
      s.p2 = s.p3 = s.p4 = s.p5 = s.p6 = s.p7 = s.p8 = s.p9 = s.p10 = s.p11 = acts[l + 1];
      s.i1 = fout;
      ex.launch<15>(s, rows);
    }
  }
}

namespace {

void copy(exec::HostExec& ex, const float* src, float* dst, std::int64_t n) {
  ops::Args a{};
  a.p0 = const_cast<float*>(src);
  a.p1 = dst;
  a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = dst;
  ex.launch<13>(a, n);
}

}  // namespace

void mlp_predict(exec::HostExec& ex, const MLPNet& net, const float* X, std::int64_t N, const float* params,
                 float* out, std::int64_t chunk, bool two_columns) {
  const std::int64_t L = net.layers(), D = net.sizes[0], O = net.sizes[L];
  const std::int64_t cs = chunk < N ? chunk : N;
  const std::int64_t P = MLPNet::w_off(net, L);
  float* xin = ex.alloc(N * D);
  ex.upload(xin, X, N * D);
  float* w = ex.alloc(P);
  ex.upload(w, params, P);
  std::vector<float*> acts;
  for (std::int64_t l = 0; l <= L; ++l) acts.push_back(ex.alloc(net.sizes[l] * cs));
  float* R = ex.alloc(N * O);
  for (std::int64_t S = 0; S < N; S += cs) {
    const std::int64_t V = N - S < cs ? N - S : cs;
    copy(ex, xin + S * D, acts[0], V * D);
    mlp_forward(ex, net, w, acts, V);
    copy(ex, acts[L], R + S * O, V * O);
  }
  if (two_columns && O == 1) {
    float* pairs = ex.alloc(2 * N);
    ops::Args a{};
    a.p0 = R;
    a.p1 = pairs;
    a.p2 = a.p3 = a.p4 = a.p5 = a.p6 = a.p7 = a.p8 = a.p9 = a.p10 = a.p11 = R;
    ex.launch<81>(a, 2 * N);
    ex.download(out, pairs, 2 * N);
    return;
  }
  ex.download(out, R, N * O);
}

}  // namespace deruzo::sequence::mlp_fit
