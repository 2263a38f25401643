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
#include "x_decomp/rr_svd_kernels.hpp"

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
const rr_svd_kernels::Kernels& pick_svd_kernels() { return rr_svd_kernels::kernels(core::wide_kernels()); }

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
        svd_kernels_(pick_svd_kernels()), chunks_(std::make_unique<Chunk[]>(static_cast<std::size_t>(count_))),
        al_(slot_floats()), be_(slot_floats()), ga_(slot_floats()), c_(slot_floats()), s_(slot_floats()),
        go_(static_cast<std::size_t>(half_)),
        task_([this](std::int64_t t) { work(t); }) {}

  std::vector<float> slot_floats() const { return std::vector<float>(static_cast<std::size_t>(half_)); }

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
    if (rotate_round(r, k0, k1)) ch.rotated = true;
    ch.done.store(r + 1, std::memory_order_release);
  }

  // Slot k's pair (smaller, larger) in round r, as rr_pair deals it.
  std::pair<std::int64_t, std::int64_t> pair(std::int64_t r, std::int64_t k) const {
    const std::int64_t mod = m2_ - 1;
    if (k == 0) return {r, mod};
    const std::int64_t x = r + k >= mod ? r + k - mod : r + k, y = r >= k ? r - k : r - k + mod;
    return x < y ? std::pair{x, y} : std::pair{y, x};
  }

  // The statistics of slot k in round r into its record (zeros for the phantom pair).
  void slot_stats(std::int64_t r, std::int64_t k, rr_kernels::PairStats (*stats)(const float*, const float*, std::int64_t)) {
    const auto [x, y] = pair(r, k);
    const rr_kernels::PairStats st = y < n_ ? stats(B_ + x * n_, B_ + y * n_, n_) : rr_kernels::PairStats{0.0f, 0.0f, 0.0f};
    al_[k] = st.al, be_[k] = st.be, ga_[k] = st.ga;
  }

  // True when the rows that slot k holds in round r + 1 come from slots of [k0, k1) alone:
  // from slots k - 1 and k + 1 (from slots 0 and 1 for slot 0, from the last two for the
  // last one).
  bool inner(std::int64_t k, std::int64_t k0, std::int64_t k1) const {
    return (k == 0 || k - 1 >= k0) && (k == half_ - 1 || k + 1 < k1);
  }

  // Round r of the slots [k0, k1): the statistics of every pair, the rotations side by side,
  // then the rotation of rows p and q of B and W for each pair that is not yet orthogonal.
  // The pairs touch disjoint rows, so this order gives the bits of one pair after the other.
  // A slot's statistics for round r + 1 are formed as soon as the rows it will hold are
  // final, while they are in cache, when those rows stay in [k0, k1): no other chunk
  // touches them before that round. True when a pair rotated. clean: see the class comment;
  // the decisions run in the caller's mode (their roots meet subnormal residuals of their
  // own).
  bool rotate_round(std::int64_t r, std::int64_t k0, std::int64_t k1) {
    // The even split leaves the last chunks empty when there are more chunks than slots
    // would fill: they hold no slot, and go_[k0] lies past the list.
    if (k0 >= k1) return false;
    const auto stats = clean_ ? svd_kernels_.pair_stats_unflushed : svd_kernels_.pair_stats;
    const auto rotate = clean_ ? svd_kernels_.rotate_pair_unflushed : svd_kernels_.rotate_pair;
    core::with_denormals_as_zero_if(clean_, [&] {
      for (std::int64_t k = k0; k < k1; ++k)
        if (r == 0 || !inner(k, k0, k1)) slot_stats(r, k, stats);
    });
    // For odd n slot 0 holds the phantom pair in every round: it never rotates.
    const std::int64_t d0 = k0 == 0 && n_ % 2 == 1 ? 1 : k0;
    go_[k0] = 0;
    kernels_.onesided_rotations(al_.data() + d0, be_.data() + d0, ga_.data() + d0, c_.data() + d0, s_.data() + d0,
                                go_.data() + d0, k1 - d0);
    bool rotated = false;
    const bool ahead = r + 1 < rounds_;
    core::with_denormals_as_zero_if(clean_, [&] {
      for (std::int64_t k = k0; k < k1; ++k) {
        const auto [x, y] = pair(r, k);
        if (y < n_ && go_[k]) {
          rotate(B_ + x * n_, B_ + y * n_, W_ + x * n_, W_ + y * n_, n_, c_[k], s_[k]);
          rotated = true;
        }
        if (ahead && k > k0 && inner(k - 1, k0, k1)) slot_stats(r + 1, k - 1, stats);
      }
      if (ahead && inner(k1 - 1, k0, k1)) slot_stats(r + 1, k1 - 1, stats);
    });
    return rotated;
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
  rr_svd_kernels::Kernels svd_kernels_;
  std::unique_ptr<Chunk[]> chunks_;
  // Per slot, for the round it is in: its pair's statistics, rotation and whether it rotates.
  std::vector<float> al_, be_, ga_, c_, s_;
  std::vector<std::uint8_t> go_;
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
  const rr_svd_kernels::Kernels& sk = pick_svd_kernels();
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    // Σ b² of a row is the first sum of the row's statistics with itself.
    for (std::int64_t i = i0; i < i1; ++i) s[i] = sk.pair_stats(B.data() + i * n, B.data() + i * n, n).al;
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
