#include "sequence/exec.hpp"

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string_view>

#include "core/large_floats.hpp"
#include "core/parse_int.hpp"
#include "runtime/one_worker.hpp"
#include "runtime/runtime.hpp"
#include "gemm/host/gemm_engine.hpp"
#include "sequence/ets.hpp"
#include "sequence/ets_team.hpp"

namespace deruzo::sequence::exec {

namespace {

constexpr std::int64_t kMaxThreads = 1024;
constexpr std::int64_t kShare = 32768;
constexpr std::int64_t kEngineTaskWork = std::int64_t{1} << 18;  // multiply-adds per engine task
constexpr std::int64_t kColsumEngine = std::int64_t{1} << 18;    // elements summed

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
  // Inside the one-worker scope (a call whose buffers share memory) the variable is moot.
  if (runtime::one_worker_active()) return 1;
  std::int64_t v = 0;
  if (text != nullptr && *text != '\0' && core::parse_int64(text, v) == core::IntParse::ok && v >= 1) {
    return clamp_threads(v);
  }
  return clamp_threads(runtime::worker_core_count());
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
  float* p = keep(n);
  const std::size_t bytes = float_bytes(n < 1 ? 1 : n);
  if (bytes < core::kLargeBytes) {
    std::memset(p, 0, bytes);
    return p;
  }
  // A large block's zero fill, and the faults of its fresh pages, in pieces over the cores.
  constexpr std::size_t kPiece = std::size_t{256} << 10;
  const auto pieces = static_cast<std::int64_t>((bytes + kPiece - 1) / kPiece);
  auto* b = reinterpret_cast<unsigned char*>(p);
  core::parallel_split(pieces, std::min(pieces, threads_), [&](std::int64_t lo, std::int64_t hi) {
    const std::size_t from = static_cast<std::size_t>(lo) * kPiece;
    std::memset(b + from, 0, std::min(bytes, static_cast<std::size_t>(hi) * kPiece) - from);
  });
  return p;
}

float* HostExec::keep(std::int64_t n) {
  auto* p = static_cast<float*>(runtime::alloc_aligned(float_bytes(n < 1 ? 1 : n), 4));
  try {
    buffers_.push_back(p);
  } catch (...) {
    runtime::free_aligned(p);
    DERUZO_ABORT("alloc failed: returned a null pointer");
  }
  return p;
}

void HostExec::upload(float* dst, const float* src, std::int64_t n) {
  if (n > 0) core::parallel_copy(src, n, dst);
}

void HostExec::download(float* dst, const float* src, std::int64_t n) {
  if (n > 0 && dst != src) core::parallel_copy(src, n, dst);
}

void HostExec::grow_scratch(std::int64_t n) {
  const std::size_t bytes = float_bytes(n);
  runtime::free_aligned(scratch_);
  scratch_ = nullptr;
  scratch_ = static_cast<float*>(runtime::alloc_aligned(bytes, 4));
  scratch_cap_ = n;
}

void HostExec::_gemm(Args args) {
  const auto g = ops::slots_of<ops::GemmSlots>(args);
  const std::int64_t n = g.i.n, k = g.i.k;
  if (g.i.b_col != 1 && k >= 1) {
    // The engine packs B itself; the executor's packing buffer keeps its size contract.
    std::int64_t nk = 0;
    if (__builtin_mul_overflow(n, k, &nk)) DERUZO_ABORT("alloc failed: returned a null pointer");
    if (nk > scratch_cap_) grow_scratch(nk);
  }
  gemm_chain(args, threads_);
}

void gemm_chain(const Args& args, std::int64_t tasks) {
  const auto g = ops::slots_of<ops::GemmSlots>(args);
  const std::int64_t m = g.i.m, n = g.i.n, k = g.i.k;
  if (m <= 0 || n <= 0) return;
  gemm::host::EngineOptions opt;
  opt.max_tasks = tasks;
  opt.min_task_work = kEngineTaskWork;
  gemm::host::engine_gemm({0, gemm::host::ChainFold::InOrder, g.i.accumulate != 0}, m, n, k,
                          {g.p.a, g.i.a_row, g.i.a_depth}, {g.p.b, g.i.b_depth, g.i.b_col}, {g.p.c, g.i.c_ld, 1},
                          opt);
}

bool splitk_partials(const Args& a, std::int64_t items, std::int64_t tasks) {
  const auto g = ops::slots_of<ops::GemmSlots>(a);
  const std::int64_t mn = sat_mul(g.i.m, g.i.n);
  if (g.i.phase != 0 || g.i.m < 1 || g.i.n < 1 || g.i.chunks < 1 || g.i.chunk_depth < 1 ||
      items != sat_mul(g.i.chunks, mn))
    return false;
  // Each chunk is its own chain from +0 over its depth range, stored at partials + s·MN.
  for (std::int64_t s = 0; s < g.i.chunks; ++s) {
    const std::int64_t k0 = sat_mul(s, g.i.chunk_depth);
    const std::int64_t len = k0 >= g.i.k ? 0 : std::min(g.i.chunk_depth, g.i.k - k0);
    ops::GemmSlots chunk = g;
    chunk.p.a = g.p.a + (len > 0 ? k0 * g.i.a_depth : 0);
    chunk.p.b = g.p.b + (len > 0 ? k0 * g.i.b_depth : 0);
    chunk.p.c = g.p.partials + s * mn;
    chunk.i.k = len;
    chunk.i.accumulate = 0;
    chunk.i.c_ld = g.i.n;
    Args c = a;
    ops::put_slots(c, chunk);
    gemm_chain(c, tasks);
  }
  return true;
}

bool colsum_rows(const Args& a, std::int64_t items, std::int64_t tasks) {
  const auto c = ops::slots_of<ops::ColsumSlots>(a);
  // Strided per-column walks lose to the packed product once the matrix leaves the cache.
  if (sat_mul(c.i.rows, items) < kColsumEngine || c.i.ld < items) return false;
  // One row of ones times the matrix: fma(1, x, s) rounds exactly as s + x does.
  static const float one = 1.0f;
  gemm::host::EngineOptions opt;
  opt.max_tasks = tasks;
  opt.min_task_work = kEngineTaskWork;
  gemm::host::engine_gemm({0, gemm::host::ChainFold::InOrder, c.i.accumulate != 0}, 1, items, c.i.rows,
                          {&one, 0, 0}, {c.p.x, c.i.ld, 1}, {c.p.out, items, 1}, opt);
  return true;
}

}  // namespace deruzo::sequence::exec

namespace deruzo::sequence::exec {

// One series at a time; the model codes alone choose the kernel.
void _chunk(std::int64_t lo, std::int64_t hi, const ops::Args& a) {
  const auto rec = ops::slots_of<ets::EtsSlots>(a);
  const bool team =
      rec.i.error_kind == 0 && rec.i.trend_kind == 1 && rec.i.season_kind == 0 && rec.i.n >= 4 && rec.i.h >= 1;
  for (std::int64_t b = lo; b < hi; ++b) {
    if (team) ets_team::ets_team_replay(b, a);
    else ets::op_ets(b, a);
  }
}

}  // namespace deruzo::sequence::exec
