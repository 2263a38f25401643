#pragma once
// The binary64 steps of the UMAP kernels in two forms with the same bits: the software
// binary64 of checks/soft_f64, and the hardware with the portable elementary functions,
// which is exact to the bit only under round-to-nearest without flush-to-zero or
// denormals-are-zero. Kernels choose the hardware form when the caller's mode allows it
// (the parallel-for runs every task under the caller's mode), the software form otherwise.
#include <immintrin.h>

#include <bit>
#include <cstdint>

#include "checks/numerics.hpp"
#include "checks/soft_f64.hpp"

namespace deruzo::umap {

// Round to nearest, FTZ and DAZ clear in this thread's MXCSR.
inline bool hardware_f64_exact() { return (_mm_getcsr() & 0xE040u) == 0; }

// Operands are non-NaN wherever the kernels call these (finite distances, positive
// bandwidths), so the two forms agree to the bit there.
struct SoftF64 {
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) { return checks::soft_f64::sf64_add(a, b); }
  static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return checks::soft_f64::sf64_sub(a, b); }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return checks::soft_f64::sf64_mul(a, b); }
  static std::uint64_t div(std::uint64_t a, std::uint64_t b) { return checks::soft_f64::sf64_div(a, b); }
  static std::uint64_t exp(std::uint64_t a) { return checks::soft_f64::sf64_exp(a); }
  static std::uint64_t pow(std::uint64_t a, std::uint64_t b) { return checks::soft_f64::sf64_pow(a, b); }
};

struct HardF64 {
  static double d(std::uint64_t a) { return std::bit_cast<double>(a); }
  static std::uint64_t u(double a) { return std::bit_cast<std::uint64_t>(a); }
  static std::uint64_t add(std::uint64_t a, std::uint64_t b) { return u(d(a) + d(b)); }
  static std::uint64_t sub(std::uint64_t a, std::uint64_t b) { return u(d(a) - d(b)); }
  static std::uint64_t mul(std::uint64_t a, std::uint64_t b) { return u(d(a) * d(b)); }
  static std::uint64_t div(std::uint64_t a, std::uint64_t b) { return u(d(a) / d(b)); }
  static std::uint64_t exp(std::uint64_t a) { return u(checks::numerics::portable_exp64(d(a))); }
  static std::uint64_t pow(std::uint64_t a, std::uint64_t b) { return u(checks::numerics::portable_pow64(d(a), d(b))); }
};

}  // namespace deruzo::umap
