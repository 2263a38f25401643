#pragma once
// The executor interface the decomposition toolkit and estimators are written against,
// resolved at compile time (HostExec is the one implementation).
#include <concepts>
#include <cstdint>
#include <span>

namespace deruzo::x_decomp::exec_trait {

template <class E>
concept Exec = requires(const E e, std::int64_t n, float* out, const float* in, float* io, std::span<float> s,
                        std::span<const float> cs, std::uint32_t u, bool t, float f) {
  e.ew(n, in, in, n, in, n, out, n, n, f);
  e.rand(s, n, u, u, n);
  e.gemm(cs, cs, s, n, n, n, t, t);
  e.rowsum(cs, s, n, n);
  e.colsum(cs, s, n, n);
  e.sqdist(cs, cs, s, n, n, n, n, f);
  e.absmax_sign(cs, s, n, n, t);
  e.lda_rows(in, in, io, io, out, n, n, n, f, n, f);
  e.svd(in, n, n, out, out);
};

}  // namespace deruzo::x_decomp::exec_trait
