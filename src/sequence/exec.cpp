#include "sequence/exec.hpp"

#include <cstdlib>
#include <cstring>
#include <string_view>

#include "core/parse_int.hpp"
#include "runtime/runtime.hpp"
#include "sequence/host_gemm.hpp"

namespace deruzo::sequence::exec {

namespace {

constexpr std::int64_t kMaxThreads = 1024;
constexpr std::int64_t kShare = 32768;

std::int64_t clamp_threads(std::int64_t t) { return t < 1 ? 1 : (t > kMaxThreads ? kMaxThreads : t); }

// a·b for non-negative a, b, saturating at INT64_MAX.
std::int64_t sat_mul(std::int64_t a, std::int64_t b) {
  std::int64_t r = 0;
  return __builtin_mul_overflow(a, b, &r) ? INT64_MAX : r;
}

// 4·n bytes, or the allocation-failure ABORT when that passes the address space.
std::size_t float_bytes(std::int64_t n) {
  std::size_t bytes = 0;
  if (n < 0 || __builtin_mul_overflow(static_cast<std::uint64_t>(n), std::uint64_t{4}, &bytes) ||
      bytes > static_cast<std::size_t>(INT64_MAX)) {
    DERUZO_ABORT("alloc failed: returned a null pointer");
  }
  return bytes;
}

}  // namespace

std::int64_t executor_threads(const char* text) {
  std::int64_t v = 0;
  if (text != nullptr && *text != '\0' && core::parse_int64(text, v) == core::IntParse::ok && v >= 1) {
    return clamp_threads(v);
  }
  return clamp_threads(runtime::physical_core_count());
}

LaunchPlan launch_plan(std::int64_t n, std::int64_t w, std::int64_t threads) {
  if (n <= 0) return {0, 0};
  std::int64_t workers = sat_mul(n, w < 1 ? 1 : w) / kShare;
  if (workers > threads) workers = threads;
  if (workers > n) workers = n;
  if (workers < 2) return {1, n};
  return {workers, n / workers + (n % workers != 0 ? 1 : 0)};
}

HostExec::HostExec() : HostExec(executor_threads(std::getenv("DERUZO_CPU_THREADS"))) {}

HostExec::HostExec(std::int64_t threads) : threads_(clamp_threads(threads)) {
  scratch_ = static_cast<float*>(runtime::alloc_aligned(4, 4));
  scratch_cap_ = 1;
}

HostExec::~HostExec() {
  for (float* b : buffers_) runtime::free_aligned(b);
  runtime::free_aligned(scratch_);
}

float* HostExec::alloc(std::int64_t n) {
  const std::size_t bytes = float_bytes(n < 1 ? 1 : n);
  auto* p = static_cast<float*>(runtime::alloc_aligned(bytes, 4));
  std::memset(p, 0, bytes);
  try {
    buffers_.push_back(p);
  } catch (...) {
    runtime::free_aligned(p);
    DERUZO_ABORT("alloc failed: returned a null pointer");
  }
  return p;
}

void HostExec::upload(float* dst, const float* src, std::int64_t n) {
  if (n > 0) std::memcpy(dst, src, static_cast<std::size_t>(n) * 4);
}

void HostExec::download(float* dst, const float* src, std::int64_t n) {
  if (n > 0 && dst != src) std::memcpy(dst, src, static_cast<std::size_t>(n) * 4);
}

void HostExec::grow_scratch(std::int64_t n) {
  const std::size_t bytes = float_bytes(n);
  runtime::free_aligned(scratch_);
  scratch_ = nullptr;
  scratch_ = static_cast<float*>(runtime::alloc_aligned(bytes, 4));
  scratch_cap_ = n;
}

void HostExec::_gemm(Args args) {
  const std::int64_t m = args.i0, n = args.i1, k = args.i2;
  const float* b = ops::fp(args.p1);
  std::int64_t ldb = args.i5;
  if (args.i6 != 1 && k >= 1) {
    std::int64_t nk = 0;
    if (__builtin_mul_overflow(n, k, &nk)) DERUZO_ABORT("alloc failed: returned a null pointer");
    if (nk > scratch_cap_) grow_scratch(nk);
    if (n >= 1) {
      const float* src = ops::fp(args.p1);
      for (std::int64_t kk = 0; kk < k; ++kk) {
        for (std::int64_t c = 0; c < n; ++c) scratch_[kk * n + c] = flush(src[kk * args.i5 + c * args.i6]);
      }
    }
    b = scratch_;
    ldb = n;
  }
  if (m <= 0 || n <= 0) return;
  const std::int64_t nk = sat_mul(n, k);
  const std::int64_t q = sat_mul(m, nk < 1 ? 1 : nk) / kShare;
  if (m < 2 || threads_ < 2 || q <= 1) {
    host_gemm::host_gemm_rows(args, b, ldb, 0, m);
    return;
  }
  std::int64_t workers = q < threads_ ? q : threads_;
  if (workers > m) workers = m;
  const std::int64_t chunk = m / workers + (m % workers != 0 ? 1 : 0);
  core::host_parallelize(
      [&](std::int64_t t) {
        const std::int64_t r0 = t * chunk;
        const std::int64_t r1 = r0 + chunk < m ? r0 + chunk : m;
        if (r0 < r1) host_gemm::host_gemm_rows(args, b, ldb, r0, r1);
      },
      workers);
}

}  // namespace deruzo::sequence::exec
