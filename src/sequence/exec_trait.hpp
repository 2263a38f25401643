#pragma once
// The executor interface the sequence model code is written against (HostExec only).
#include <concepts>
#include <cstdint>

#include "sequence/kernel.hpp"
#include "sequence/ops.hpp"

namespace deruzo::sequence::exec_trait {

template <class E>
concept Exec = requires(E e, ops::Args a, std::int64_t n, float* dst, const float* src) {
  { e.alloc(n) } -> std::same_as<float*>;
  e.upload(dst, src, n);
  e.download(dst, src, n);
  e._gemm(a);
  e.template launch<kernel::fill>(a, n);
};

}  // namespace deruzo::sequence::exec_trait
