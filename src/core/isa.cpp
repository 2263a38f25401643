/*
 * Decides from CPUID and the saved register state whether the AVX-512 kernels can run, caches that
 * answer, and combines it with a process-wide switch that can turn them off but cannot turn them
 * on where support is lacking.
 */
#include "core/isa.hpp"

#include <cpuid.h>

#include <atomic>
#include <cstdint>

namespace deruzo::core {
namespace {

// A lone flag that publishes no other data, so relaxed loads and exchanges are enough.
std::atomic<bool> g_force_avx2{false};

std::uint64_t read_xcr0() {
  std::uint32_t lo, hi;
  asm volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
  return (static_cast<std::uint64_t>(hi) << 32) | lo;
}

bool detect() {
  unsigned a, b, c, d;
  if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
  constexpr unsigned kOsxsave = 1u << 27;
  // Has to precede read_xcr0: without OSXSAVE the xgetbv instruction raises an invalid-opcode
  // fault.
  if ((c & kOsxsave) == 0) return false;
  // XMM, YMM, opmask, upper halves of ZMM0-15 and ZMM16-31 all saved by the system.
  constexpr std::uint64_t kZmmState = 0x2 | 0x4 | 0x20 | 0x40 | 0x80;
  if ((read_xcr0() & kZmmState) != kZmmState) return false;
  if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
  constexpr unsigned kF = 1u << 16, kDq = 1u << 17, kBw = 1u << 30, kVl = 1u << 31;
  constexpr unsigned kAll = kF | kDq | kBw | kVl;
  return (b & kAll) == kAll;
}

}  // namespace

bool wide_kernels_supported() {
  static const bool supported = detect();
  return supported;
}

bool wide_kernels() { return wide_kernels_supported() && !g_force_avx2.load(std::memory_order_relaxed); }

bool _force_avx2_kernels(bool on) { return g_force_avx2.exchange(on, std::memory_order_relaxed); }

}  // namespace deruzo::core
