#pragma once
// Cache-line prefetches by volatile asm. g++ 12 can drop prefetch builtins (_mm_prefetch,
// __builtin_prefetch) that sit beside others: a loop of them followed by one more, or an
// unrolled run of them and one for the run's last byte, compiled to fewer prefetches or
// to none. Each of these is issued where it is written.

namespace deruzo::core {

// The line holding p, into every cache level.
inline void prefetch_t0(const void* p) { asm volatile("prefetcht0 %0" : : "m"(*static_cast<const char*>(p))); }

// The line holding p, into every cache level and owned for writing: a store to it then
// needs no further request to the other cores. (Cores without the instruction run it as a
// no-op.)
inline void prefetch_w(const void* p) { asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(p))); }

}  // namespace deruzo::core
