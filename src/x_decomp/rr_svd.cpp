// HostExec::svd: scaled copy, R by the sliced QR, Hestenes rotations of the rows of B = Rᵀ
// in round-robin order.
#include "x_decomp/rr_svd.hpp"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <memory>
#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/isa.hpp"
#include "core/large_floats.hpp"
#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "core/spin_wait.hpp"
#include "x_decomp/eigh_scale.hpp"
#include "x_decomp/host.hpp"
#include "x_decomp/rr.hpp"
#include "x_decomp/rr_kernels.hpp"

namespace deruzo::x_decomp::rr_svd {

Lane4 _host_tree4(std::array<Lane4, 256>& records) {
  std::array<float, 256> a, b, c, zero{};
  for (int i = 0; i < 256; ++i) a[i] = records[i][0], b[i] = records[i][1], c[i] = records[i][2];
  // Each lane folds on its own, so the two-array halving of the eigen-solver serves here.
  _rr_tree(a, b);
  _rr_tree(c, zero);
  for (int i = 0; i < 256; ++i) records[i] = {a[i], b[i], c[i], 0.0f};
  return records[0];
}

}  // namespace deruzo::x_decomp::rr_svd

namespace deruzo::x_decomp::host {

namespace {

constexpr int kSweeps = 60;

using rr_kernels::Kernels;

// The kernels of one call, in the form the process runs: both give the same bits.
const Kernels& pick_kernels() { return rr_kernels::kernels(core::wide_kernels()); }

// One round of the slots [k0, k1): the statistics of every pair, the rotations side by side,
// then the rotation of rows p and q of B and W for each pair that is not yet orthogonal.
// The pairs touch disjoint rows, so this order gives the bits of one pair after the other.
// True when a pair rotated. clean: B held no subnormal as a sweep began, and the kernels'
// unflushed forms run with denormals-are-zero, which gives the flushed forms' bits (see
// Sweeps); the decisions run in the caller's mode (their roots meet subnormal residuals of
// their own).
bool rotate_pairs(const Kernels& kr, float* B, float* W, std::int64_t n, std::int64_t m2, std::int64_t r,
                  std::int64_t k0, std::int64_t k1, bool clean) {
  constexpr std::int64_t kBlock = 64;
  alignas(64) float al[kBlock], be[kBlock], ga[kBlock], c[kBlock], s[kBlock];
  std::int64_t p[kBlock], q[kBlock];
  std::uint8_t go[kBlock];
  const auto stats = clean ? kr.pair_stats_unflushed : kr.pair_stats;
  const auto rotate = clean ? kr.rotate_rows_unflushed : kr.rotate_rows;
  bool rotated = false;
  for (std::int64_t b = k0; b < k1; b += kBlock) {
    std::int64_t cnt = 0;
    core::with_denormals_as_zero_if(clean, [&] {
      for (std::int64_t k = b; k < std::min(k1, b + kBlock); ++k) {
        const auto [x, y] = rr_pair(r, k, m2);
        if (y >= n) continue;  // the phantom pair
        const rr_kernels::PairStats st = stats(B + x * n, B + y * n, n);
        p[cnt] = x, q[cnt] = y, al[cnt] = st.al, be[cnt] = st.be, ga[cnt] = st.ga;
        ++cnt;
      }
    });
    kr.onesided_rotations(al, be, ga, c, s, go, cnt);
    core::with_denormals_as_zero_if(clean, [&] {
      for (std::int64_t i = 0; i < cnt; ++i) {
        if (!go[i]) continue;
        rotate(B + p[i] * n, B + q[i] * n, n, c[i], s[i]);
        rotate(W + p[i] * n, W + q[i] * n, n, c[i], s[i]);
        rotated = true;
      }
    });
  }
  return rotated;
}

// Below this order every round runs on the calling thread: a round costs about n^2 / 4 ns
// there, little more than a hand-off to the workers.
constexpr std::int64_t kParallelOrder = 192;

// Chunks per task: a task that the system pauses holds up only the chunk it is in (and, by
// the round order, its neighbours), the others are advanced by the other tasks.
constexpr std::int64_t kChunksPerTask = 4;

// The sweeps. The pairs of a round touch disjoint rows of B and W, and each pair's
// statistics and rotation are computed the same way whatever task holds it, so the slots
// are cut into contiguous chunks, a few per task, each advanced round by round.
//
// No barrier between rounds: slot k of round r + 1 holds rows that slots k - 1 and k + 1
// held in round r, so a chunk may start round r + 1 once it and its two neighbours have
// finished round r; a chunk runs at most one round ahead of a neighbour, which also keeps
// its rows from being read while they are rewritten. A chunk's rows shift by one index per
// round, so its owner keeps most of them in cache. Chunks are advanced under try-locks, and
// a task whose own chunks must wait advances any other chunk that is ready, so a sweep ends
// whatever number of tasks actually runs at once. One parallel call per sweep.
//
// Once B and W hold no subnormal, the statistics and rotations flush nothing and run with
// denormals-are-zero, which reads each value they would flush, an intermediate or one they
// store in B or W, as the zero its flush gives: the flushed forms' bits at the unflushed
// forms' cost. What else reads B and W reads them the same way: the decisions take flushed
// sums, the final statistics flush what they read, and W is flushed as it is copied out.
// Before that, W is the identity, so only B as the call found it can hold a subnormal; a
// sweep that finds one in B runs every step flushed instead, storing flushed values only.
class Sweeps {
 public:
  Sweeps(float* B, float* W, std::int64_t n)
      : B_(B), W_(W), n_(n), m2_(n % 2 == 0 ? n : n + 1), half_(m2_ / 2), rounds_(m2_ - 1),
        tasks_(n >= kParallelOrder ? core::host_task_count(half_) : 1),
        count_(tasks_ == 1 ? 1 : std::min(tasks_ * kChunksPerTask, half_)), kernels_(pick_kernels()),
        chunks_(std::make_unique<Chunk[]>(static_cast<std::size_t>(count_))),
        task_([this](std::int64_t t) { work(t); }) {}

  // True when a sweep ended without a rotation within the sweep limit.
  bool run() {
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
      if (!clean_) clean_ = !rr_holds_subnormal({B_, static_cast<std::size_t>(n_ * n_)});
      run_sweep();
      if (!rotated()) return true;
    }
    return false;
  }

 private:
  struct alignas(64) Chunk {
    std::atomic<std::int64_t> done{0};  // rounds of this sweep finished by the chunk
    std::atomic<bool> busy{false};
    bool rotated = false;               // written only by the chunk's holder
  };

  void run_sweep() {
    for (std::int64_t c = 0; c < count_; ++c) {
      chunks_[c].done.store(0, std::memory_order_relaxed);
      chunks_[c].rotated = false;
    }
    if (tasks_ == 1) {
      task_(0);
    } else {
      core::host_parallelize(task_, tasks_);
    }
  }

  bool rotated() const {
    bool any = false;
    for (std::int64_t c = 0; c < count_; ++c) any |= chunks_[c].rotated;
    return any;
  }

  std::int64_t done(std::int64_t c) const { return chunks_[c].done.load(std::memory_order_acquire); }

  bool ready(std::int64_t c) const {
    const std::int64_t d = done(c);
    return d < rounds_ && (c == 0 || done(c - 1) >= d) && (c + 1 == count_ || done(c + 1) >= d);
  }

  bool try_step(std::int64_t c) {
    Chunk& ch = chunks_[c];
    if (!ready(c) || ch.busy.load(std::memory_order_relaxed) || ch.busy.exchange(true, std::memory_order_acquire))
      return false;
    if (ready(c)) step(c);  // re-checked under the lock: another task may have run it
    ch.busy.store(false, std::memory_order_release);
    return true;
  }

  // The next round of chunk c.
  void step(std::int64_t c) {
    Chunk& ch = chunks_[c];
    const std::int64_t r = ch.done.load(std::memory_order_relaxed);
    const auto [k0, k1] = core::task_range(c, half_, count_);
    if (rotate_pairs(kernels_, B_, W_, n_, m2_, r, k0, k1, clean_)) ch.rotated = true;
    ch.done.store(r + 1, std::memory_order_release);
  }

  // Task t advances its own chunks in order, and others while its own must wait. A task
  // that has found nothing to advance for a while yields between looks: on a busy machine
  // the chunk everyone waits for may belong to a task the system has paused.
  void work(std::int64_t t) {
    if (tasks_ == 1) {
      for (std::int64_t r = 0; r < rounds_; ++r) step(0);
      return;
    }
    const auto [c0, c1] = core::task_range(t, count_, tasks_);
    core::SpinWait wait;
    for (;;) {
      bool left = false, stepped = false;
      for (std::int64_t c = c0; c < c1; ++c)
        if (done(c) < rounds_) {
          left = true;
          stepped = try_step(c) || stepped;
        }
      if (!left) return;
      bool helped = stepped;
      for (std::int64_t c = 0; c < count_ && !helped; ++c) helped = (c < c0 || c >= c1) && try_step(c);
      if (helped) {
        wait.restart();
      } else {
        wait.pause();
      }
    }
  }

  float* B_;
  float* W_;
  std::int64_t n_, m2_, half_, rounds_, tasks_, count_;  // count_: chunks
  Kernels kernels_;
  std::unique_ptr<Chunk[]> chunks_;
  bool clean_ = false;  // B held no subnormal as a sweep began: the sweeps skip their flushes from then on
  core::TaskFn task_;
};

}  // namespace

void HostExec::svd(const float* a, std::int64_t m, std::int64_t n, float* sv, float* v) {
  std::vector<float> A = core::large_copy(a, m > 0 && n > 0 ? m * n : 0);
  const EsScale scale = host_es_scale(A, static_cast<std::int64_t>(A.size()));
  const std::vector<float> R = _qr_r_over(A, m, n);  // A is spent once R is formed
  A = {};
  std::vector<float> B = core::large_zeros(n * n), W = core::large_zeros(n * n);
  // Rows are independent: B = Rᵀ and W = I by row ranges on the workers.
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) {
      W[i * n + i] = 1.0f;
      for (std::int64_t j = 0; j < n; ++j) B[i * n + j] = R[j * n + i];
    }
  });
  const bool converged = n < 2 || Sweeps(B.data(), W.data(), n).run();
  std::vector<float> s(static_cast<std::size_t>(n));
  const Kernels& kr = pick_kernels();
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    // Σ b² of a row is the first sum of the row's statistics with itself.
    for (std::int64_t i = i0; i < i1; ++i) s[i] = kr.pair_stats(B.data() + i * n, B.data() + i * n, n).al;
    kr.roots(s.data() + i0, s.data() + i0, i1 - i0);
  });
  if (!converged) throw Refusal("x_decomp svd: the round-robin one-sided Jacobi did not converge");
  host_es_unscale(s, scale);
  std::memcpy(sv, s.data(), sizeof(float) * n);
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i)
      for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = flush(W[j * n + i]);
  });
}

}  // namespace deruzo::x_decomp::host
