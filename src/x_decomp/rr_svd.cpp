// HostExec::svd: scaled copy, R by the sliced QR, Hestenes rotations of the rows of B = Rᵀ
// in round-robin order.
#include "x_decomp/rr_svd.hpp"


#include <algorithm>
#include <cmath>
#include <memory>
#include <cstring>
#include <vector>

#include "common/flush.hpp"
#include "common/refusal.hpp"
#include "core/crowding.hpp"
#include "core/isa.hpp"
#include "core/large_floats.hpp"
#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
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

// The most rounds a piece advances between two waits (at most half its slots). The first
// round of a run reads the piece's rows from the shared cache or another core's and costs
// 1.4x a later one at order 1000 (1.7x on 8 workers), so runs are as long as the pieces
// allow: 16 rounds on pieces of 32 slots against 8 on 16 took 4 % off one worker's sweeps.
constexpr std::int64_t kRoundsPerPhase = 16;
// As many tasks as the workers, less the core that core::host_lockstep_task_count leaves
// free, each holding at least kMinSlots slots, so that a phase holds some microseconds of
// work. On 31 tasks of 32 vCPUs, against 18 slots at least, the median call took 0.086 s
// against 0.089 s at order 1000, 0.028 s against 0.036 s at 500 and 0.0061 s against
// 0.0074 s at 200 (32 tasks, with every vCPU busy, had measured slower than 27, each phase
// waiting on the task the host had paused). With three of 32 cores kept busy, a call of
// order 1000 takes 1.1-1.2 times its quiet time on 31 tasks (on 27, about 1.0): its first
// sweeps run crowded, until the crowd watch sheds the tasks that share a core. The tasks'
// slots are cut into pieces of at most kPieceSlots, over half that where a task holds more
// than one: with few tasks a piece's rows of B and W (512 KB at order 1000) then stay in
// its core's cache through a run of rounds (one piece of 62 slots a task on 8 workers
// spilled them and ran 5 % slower); with many, one piece a task, so only the rows at its
// ends change cores.
constexpr std::int64_t kMinSlots = 8;
constexpr std::int64_t kPieceSlots = 32;

// Calls of this order and tasks or more watch for tasks whose core another process shares
// (core::CrowdWatch, a window per sweep) and run the sweeps after one with that many tasks
// fewer, down to half: every phase waits for its slowest task, and a task sharing a core
// loses whole time slices, while with one task fewer per shared core the system gives every
// task a core of its own. Smaller calls are not watched.
constexpr std::int64_t kWatchedOrder = 500, kWatchedTasks = 8;

// Floats and bytes a cache line.
constexpr std::int64_t kLineFloats = 16, kLineBytes = 64;

// The first cache-line start at or after p (pad: elements to spare, 0 or a line's worth).
template <class T>
T* line_start(T* p, std::int64_t pad) {
  if (pad == 0) return p;
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(p), line = kLineFloats * sizeof(float);
  return reinterpret_cast<T*>((a + line - 1) / line * line);
}

// The sweeps. The pairs of a round touch disjoint rows of B and W, and each pair's
// statistics and rotation are computed the same way whatever task holds it, so rounds are
// advanced over slot ranges in any order that takes every row through its rounds in turn.
//
// Slot k of round r + 1 holds rows that slots k - 1 and k + 1 held in round r (slots 0 and
// 1 for slot 0, the last two for the last one), so the slots are cut into pieces and the
// rounds into runs of up to kRoundsPerPhase, each run in two phases. In the first, piece c
// advances round r0 + j on its slots less j at each inner end: those rows come from the
// piece alone. In the second, the slots left out, within j of each inner edge, are advanced
// round by round around that edge; their other rows are final by then. A row that leaves
// a piece's shrinking range stays in the edge's growing one, so each row takes its rounds
// in order. A phase's pieces touch disjoint rows, so any task may run any piece, and the
// phases of a sweep run in one parallel call. Rows move a slot a round and every piece is
// wider than a run's reach, so a task's phase reads only what its own and its two
// neighbours' last phase left, and waits on those alone (core::host_wavefront). Each task
// holds a run of pieces, and the edges inside it it closes in the first phase, each as soon
// as the pieces on both sides are advanced (the rows of both still in its cache): an edge's
// rounds need no more than that, and the next piece's rows are apart from it.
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
  Sweeps(float* B, float* W, std::int64_t n, std::int64_t ld)
      : B_(B), W_(W), n_(n), ld_(ld), m2_(n % 2 == 0 ? n : n + 1), half_(m2_ / 2), rounds_(m2_ - 1),
        most_tasks_(n >= kParallelOrder ? task_count(half_) : 1),
        watched_(n >= kWatchedOrder && most_tasks_ >= kWatchedTasks), crowding_(watched_ ? most_tasks_ : 0),
        kernels_(pick_kernels()), svd_kernels_(pick_svd_kernels()),
        slots_(static_cast<std::size_t>(half_)), norm_(static_cast<std::size_t>(n)),
        body_([this](std::int64_t phase, std::int64_t part) { run_part(phase, part); }) {
    lay_out(most_tasks_);
  }

  // As many tasks as the workers (less a free core, see kMinSlots), each with at least
  // kMinSlots slots.
  static std::int64_t task_count(std::int64_t half) {
    return std::min(core::host_lockstep_task_count(core::host_task_count(half)),
                    std::max<std::int64_t>(half / kMinSlots, 1));
  }
  // Every task the same number of pieces, of kPieceSlots slots or fewer: a task holding one
  // piece more than the others holds up every phase (41 pieces on 20 tasks gave 13 tasks
  // three pieces, one two and six none).
  static std::int64_t pieces_per_task(std::int64_t half, std::int64_t tasks) {
    return std::max<std::int64_t>((half / tasks + kPieceSlots - 1) / kPieceSlots, 1);
  }

  // Where piece c starts (c = count_: the end). The first and last pieces are narrower by
  // (span_ - 1) / 2 slots: their outer end does not shrink, so a piece of the same width
  // would hold (span_ - 1) / 2 more slots in each round of the first phase, and every task
  // would wait on theirs. The others are of one width, give or take a slot.
  std::int64_t cut(std::int64_t c) const {
    if (c == 0 || c == count_) return c == 0 ? 0 : half_;
    const std::int64_t d = span_ - 1;  // twice the narrowing
    return (c * (2 * half_ + 2 * d) / count_ - d) / 2;
  }

  // Where piece c starts in run t. The edges between two tasks are closed by the task on
  // their left in even runs and by the one on their right in odd (turned) runs, and the
  // inner cuts move by span_ - 1 between the two, so that the rows an edge leaves in its
  // closer's cache are that task's to advance in the next run: each row near a task's end
  // then changes cores once a run instead of going over and back. The end pieces take the
  // move (a few slots wider or narrower by turns).
  std::int64_t cut(std::int64_t c, std::int64_t t) const {
    if (c == 0 || c == count_) return cut(c);
    return cut(c) + (t % 2 == 0 ? -back_ : shift_ - back_);
  }

  // The pieces, runs and per-piece records of sweeps on `tasks` tasks.
  void lay_out(std::int64_t tasks) {
    tasks_ = tasks;
    count_ = n_ >= kParallelOrder ? tasks_ * pieces_per_task(half_, tasks_) : 1;
    span_ = count_ == 1 ? kRoundsPerPhase : std::clamp<std::int64_t>(half_ / count_ / 2, 1, kRoundsPerPhase);
    // One task has no edges between tasks, and the end pieces keep at least span_ + 1
    // slots in every run: else the cuts stay put.
    shift_ = span_ - 1, back_ = shift_ / 2;
    if (tasks_ == 1 || cut(1) - back_ <= span_ || half_ - cut(count_ - 1) - (shift_ - back_) <= span_)
      shift_ = back_ = 0;
    width_ = (std::max(half_ / count_ + span_ + 1, 2 * span_ + 1) + kLineFloats - 1) / kLineFloats * kLineFloats;
    rotated_ = std::make_unique<Flag[]>(static_cast<std::size_t>(count_));
    // Below the parallel order one task holds every part: the records keep their bare sizes
    // there (a line more each moved order 64 by 5 %, on the heap's layout alone).
    pad_ = n_ >= kParallelOrder ? kLineFloats : 0;
    go_width_ = pad_ == 0 ? width_ : (width_ + kLineBytes - 1) / kLineBytes * kLineBytes;
    for (auto* records : {&al_, &be_, &ga_, &c_, &s_}) records->assign(static_cast<std::size_t>(count_ * width_ + pad_), 0.0f);
    go_.assign(static_cast<std::size_t>(count_ * go_width_ + (pad_ == 0 ? 0 : kLineBytes)), 0);
  }

  // Before a sweep after the first: the tasks that the last sweep found crowded fewer and
  // one more (as the eigen-solver's parts; at n = 2000 with three of 32 cores kept busy the
  // busy call's median was 0.54 s against 0.60 s, three alternating runs a side), down to
  // half of the first sweep's, with the pieces and records laid out for them afresh.
  void shed_crowded_tasks(int sweep) {
    if (!watched_) return;
    const std::int64_t tasks = crowding_.fewer_with_room(tasks_, most_tasks_);
    if (sweep != 0 && tasks != tasks_) lay_out(tasks);
  }

  // True when a sweep ended without a rotation within the sweep limit.
  bool run() {
    for (int sweep = 0; sweep < kSweeps; ++sweep) {
      if (!clean_) clean_ = !rr_holds_subnormal({B_, static_cast<std::size_t>(n_ * ld_)});
      shed_crowded_tasks(sweep);
      run_sweep();
      if (!rotated()) return true;
    }
    return false;
  }

 private:
  struct alignas(64) Flag {
    bool set = false;  // written only by the piece's holder
  };
  // A slot's statistics for the round it was formed for, on a line of its own: the slots
  // at a piece's ends are written by the tasks on both sides of it.
  struct alignas(64) Slot {
    float al = 0.0f, be = 0.0f, ga = 0.0f;
    std::int64_t formed = -1;
  };
  // A row of B's sum of squares as the statistics form it, or -1 once the row rotated (a
  // line of its own for the same reason).
  struct alignas(64) Norm {
    float sum = -1.0f;
  };

  void run_sweep() {
    for (std::int64_t c = 0; c < count_; ++c) rotated_[c].set = false;
    for (Slot& slot : slots_) slot.formed = -1;
    for (Norm& norm : norm_) norm.sum = -1.0f;
    const std::int64_t runs = (rounds_ + span_ - 1) / span_;
    phases_ = count_ == 1 ? runs : 2 * runs;
    core::host_wavefront(tasks_, phases_, body_);
  }

  bool rotated() const {
    bool any = false;
    for (std::int64_t c = 0; c < count_; ++c) any |= rotated_[c].set;
    return any;
  }

  // Phase 2t (or t for one piece) of task g's pieces: each piece's shrinking ranges of run
  // t, and after each but the first, the edge before it; phase 2t + 1: the edge after the
  // task's last piece.
  void run_part(std::int64_t phase, std::int64_t g) {
    // The window opens a few phases in: in the first, the parts of tasks that the pool has
    // not started yet are taken by others, and a window measures the thread that opens it.
    if (watched_ && phase == kWindowFrom) crowding_.open(g);
    advance(phase, g);
    if (watched_ && phase + 1 == phases_) crowding_.close(g);
  }

  static constexpr std::int64_t kWindowFrom = 2;

  void advance(std::int64_t phase, std::int64_t g) {
    const std::int64_t run = count_ == 1 ? phase : phase / 2, r0 = run * span_;
    const std::int64_t len = std::min(span_, rounds_ - r0);
    const std::int64_t per = count_ / tasks_, c0 = g * per, c1 = c0 + per;
    // Turned runs (see cut) walk the task's pieces last to first, so that each run starts
    // on the rows its task closed last and ends on those its task closes next, and the
    // neighbour's half of that edge is the one it advanced first.
    const bool turned = shift_ != 0 && run % 2 == 1;
    if (count_ == 1 || phase % 2 == 0) {
      for (std::int64_t i = 0; i < per; ++i) {
        const std::int64_t c = turned ? c1 - 1 - i : c0 + i;
        shrink(c, run, r0, len);
        const std::int64_t e = turned ? c : c - 1;  // the edge between c and the piece before it in the walk
        if (i > 0) edge(e, e, run, r0, len);
      }
    } else if (!turned) {
      if (c1 < count_) edge(c1 - 1, c1 - 1, run, r0, len);
    } else if (c0 > 0) {
      edge(c0 - 1, c0, run, r0, len);
    }
  }

  // Piece c's shrinking ranges of run t, of len rounds from r0.
  void shrink(std::int64_t c, std::int64_t t, std::int64_t r0, std::int64_t len) {
    const std::int64_t k0 = cut(c, t), k1 = cut(c + 1, t);  // each at least 2 * span_ wide but the ends
    bool rotated = false;
    for (std::int64_t j = 0; j < len; ++j)
      rotated |= rotate_round(c, r0 + j, c == 0 ? 0 : k0 + j, c + 1 == count_ ? half_ : k1 - j,
                              c == 0 ? 0 : k0 + j + 1, c + 1 == count_ ? half_ : k1 - j - 1, len - j > 1);
    if (rotated) rotated_[c].set = true;
  }

  // The growing ranges around the edge after piece c (not the last) in run t, on the
  // records and flag of piece `holder` (c or c + 1: the piece its closer holds).
  void edge(std::int64_t c, std::int64_t holder, std::int64_t t, std::int64_t r0, std::int64_t len) {
    const std::int64_t k1 = cut(c + 1, t);
    bool rotated = false;
    for (std::int64_t j = 1; j < len; ++j)
      rotated |= rotate_round(holder, r0 + j, k1 - j, k1 + j, k1 - j - 1, k1 + j + 1, true);
    if (rotated) rotated_[holder].set = true;
  }

  // Slot k's pair (smaller, larger) in round r, as rr_pair deals it.
  std::pair<std::int64_t, std::int64_t> pair(std::int64_t r, std::int64_t k) const {
    const std::int64_t mod = m2_ - 1;
    if (k == 0) return {r, mod};
    const std::int64_t x = r + k >= mod ? r + k - mod : r + k, y = r >= k ? r - k : r - k + mod;
    return x < y ? std::pair{x, y} : std::pair{y, x};
  }

  // The statistics of slot k in round r into its record (zeros for the phantom pair). Where
  // neither row changed since its sum of squares was formed, only γ is formed.
  void slot_stats(std::int64_t r, std::int64_t k) {
    const auto [x, y] = pair(r, k);
    Slot& slot = slots_[static_cast<std::size_t>(k)];
    float &nx = norm_[static_cast<std::size_t>(x)].sum, &ny = norm_[static_cast<std::size_t>(y < n_ ? y : x)].sum;
    slot.formed = r;
    if (y >= n_) {
      slot.al = slot.be = slot.ga = 0.0f;
    } else if (nx >= 0.0f && ny >= 0.0f) {
      slot.al = nx, slot.be = ny;
      slot.ga = (clean_ ? svd_kernels_.pair_gamma_unflushed : svd_kernels_.pair_gamma)(B_ + x * ld_, B_ + y * ld_, n_);
    } else {
      const rr_kernels::PairStats st =
          (clean_ ? svd_kernels_.pair_stats_unflushed : svd_kernels_.pair_stats)(B_ + x * ld_, B_ + y * ld_, n_);
      slot.al = nx = st.al, slot.be = ny = st.be, slot.ga = st.ga;
    }
  }

  // Round r of the slots [k0, k1): the statistics of every pair not yet formed, the
  // rotations side by side, then the rotation of rows p and q of B and W for each pair that
  // is not yet orthogonal. The pairs touch disjoint rows, so this order gives the bits of
  // one pair after the other. When `ahead`, the statistics of round r + 1 for the slots
  // [n0, n1) are formed as soon as the rows they will hold are final, while they are in
  // cache: every such row comes from [k0, k1) or from a slot already past round r. True
  // when a pair rotated. clean: see the class comment; the decisions run in the caller's
  // mode (their roots meet subnormal residuals of their own).
  bool rotate_round(std::int64_t part, std::int64_t r, std::int64_t k0, std::int64_t k1, std::int64_t n0, std::int64_t n1,
                    bool ahead) {
    if (k0 >= k1) return false;
    // The part's own records for the decisions: slot k at k - k0.
    const std::int64_t at = part * width_;
    float *const al = line_start(al_.data(), pad_) + at, *const be = line_start(be_.data(), pad_) + at;
    float *const ga = line_start(ga_.data(), pad_) + at, *const cs = line_start(c_.data(), pad_) + at;
    float* const sn = line_start(s_.data(), pad_) + at;
    std::uint8_t* const go = line_start(go_.data(), pad_ == 0 ? 0 : kLineBytes) + part * go_width_;
    ahead = ahead && r + 1 < rounds_;
    const auto rotate = clean_ ? svd_kernels_.rotate_pair_unflushed : svd_kernels_.rotate_pair;
    core::with_denormals_as_zero_if(clean_, [&] {
      for (std::int64_t k = k0; k < k1; ++k)
        if (slots_[static_cast<std::size_t>(k)].formed != r) slot_stats(r, k);
    });
    for (std::int64_t k = k0; k < k1; ++k) {
      const Slot& slot = slots_[static_cast<std::size_t>(k)];
      al[k - k0] = slot.al, be[k - k0] = slot.be, ga[k - k0] = slot.ga;
    }
    // For odd n slot 0 holds the phantom pair in every round: it never rotates.
    const std::int64_t d = k0 == 0 && n_ % 2 == 1 ? 1 : 0;
    go[0] = 0;
    kernels_.onesided_rotations(al + d, be + d, ga + d, cs + d, sn + d, go + d, k1 - k0 - d);
    bool rotated = false;
    const auto next = [&](std::int64_t k) { return ahead && k >= n0 && k < n1 && k >= 0 && k < half_; };
    core::with_denormals_as_zero_if(clean_, [&] {
      for (std::int64_t k = k0; k < k1; ++k) {
        const auto [x, y] = pair(r, k);
        if (y < n_ && go[k - k0]) {
          rotate(B_ + x * ld_, B_ + y * ld_, W_ + x * ld_, W_ + y * ld_, n_, cs[k - k0], sn[k - k0]);
          norm_[static_cast<std::size_t>(x)].sum = norm_[static_cast<std::size_t>(y)].sum = -1.0f;
          rotated = true;
        }
        // Slot k - 1 of round r + 1 holds rows of slots k - 2 and k (0 and 1 for slot 0).
        if (next(k - 1)) slot_stats(r + 1, k - 1);
      }
      for (std::int64_t k = k1 - 1; k <= k1; ++k)
        if (next(k)) slot_stats(r + 1, k);
    });
    return rotated;
  }

  float* B_;
  float* W_;
  std::int64_t n_, ld_, m2_, half_, rounds_;  // ld_: row stride
  std::int64_t most_tasks_;  // the tasks of the first sweep
  bool watched_;             // sweeps drop tasks that share their core (kWatchedOrder)
  core::CrowdWatch crowding_;  // a window per task and sweep
  std::int64_t tasks_ = 0, count_ = 0, span_ = 0;  // of the sweep running; count_: pieces; span_: rounds a run
  std::int64_t shift_ = 0, back_ = 0;               // the inner cuts' move between runs (see cut); back_: leftward
  std::int64_t phases_ = 0;                         // of the sweep running
  Kernels kernels_;
  rr_svd_kernels::Kernels svd_kernels_;
  std::unique_ptr<Flag[]> rotated_;  // per piece: a pair it advanced rotated this sweep
  std::vector<Slot> slots_;
  std::vector<Norm> norm_;  // per row of B
  // Per part, width_ records apart (whole lines): the statistics, rotation and whether it
  // rotates of each slot of the round it is advancing. From the parallel order on, each
  // record starts on a line and the go bytes are go_width_ apart in whole lines, so no two
  // parts share a line (two tasks writing one measured 7 % slower at order 500 on 12).
  std::int64_t width_ = 0, go_width_ = 0, pad_ = 0;
  std::vector<float> al_, be_, ga_, c_, s_;
  std::vector<std::uint8_t> go_;
  bool clean_ = false;  // B held no subnormal as a sweep began: the sweeps skip their flushes from then on
  core::PhaseFn body_;
};

}  // namespace

void HostExec::svd(const float* a, std::int64_t m, std::int64_t n, float* sv, float* v) {
  EsScale scale{};
  const std::vector<float> R = _qr_r_filled(m, n, [&] {
    std::vector<float> A = core::large_copy(a, m > 0 && n > 0 ? m * n : 0);
    scale = host_es_scale(A, static_cast<std::int64_t>(A.size()));
    return A;
  });
  // From the parallel order on, the rows of B and W start on cache lines of their own, so
  // that no row shares a line with its neighbour (which another task may be rotating) and
  // the kernels' loads split no line; the padding stays zero and no kernel reads it.
  const std::int64_t ld = n >= kParallelOrder ? (n + kLineFloats - 1) / kLineFloats * kLineFloats : n;
  const std::int64_t pad = n >= kParallelOrder ? kLineFloats : 0;
  std::vector<float> Bs = core::large_zeros(n * ld + pad), Ws = core::large_zeros(n * ld + pad);
  float* const B = line_start(Bs.data(), pad);
  float* const W = line_start(Ws.data(), pad);
  // Rows are independent: B = Rᵀ and W = I by row ranges on the workers.
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) {
      W[i * ld + i] = 1.0f;
      for (std::int64_t j = 0; j < n; ++j) B[i * ld + j] = R[j * n + i];
    }
  });
  const bool converged = n < 2 || Sweeps(B, W, n, ld).run();
  std::vector<float> s(static_cast<std::size_t>(n));
  const Kernels& kr = pick_kernels();
  const rr_svd_kernels::Kernels& sk = pick_svd_kernels();
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    // Σ b² of a row is the first sum of the row's statistics with itself.
    for (std::int64_t i = i0; i < i1; ++i) s[i] = sk.pair_stats(B + i * ld, B + i * ld, n).al;
    kr.roots(s.data() + i0, s.data() + i0, i1 - i0);
  });
  if (!converged) throw Refusal("x_decomp svd: the round-robin one-sided Jacobi did not converge");
  host_es_unscale(s, scale);
  std::memcpy(sv, s.data(), sizeof(float) * n);
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i)
      for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = flush(W[j * ld + i]);
  });
}

}  // namespace deruzo::x_decomp::host
