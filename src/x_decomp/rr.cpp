#include "x_decomp/rr.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <immintrin.h>
#include <memory>

#include "common/flush.hpp"
#include "core/crowding.hpp"
#include "core/float_buffer.hpp"
#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "core/spin_wait.hpp"
#include "core/vec_lanes.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/rr_kernels.hpp"

namespace deruzo::x_decomp {

namespace {

inline float fmul(float x, float y) { return flush(x * y); }

// The rotations of the rounds not yet applied to v. Each row of v takes the rounds in
// order and is independent of every other row, so v lags behind a by up to kBatch rounds
// and then takes them all in one pass, a block of rows at a time: the block stays in
// cache for the whole batch instead of v being streamed once per round. Where batches lag
// (kLagOrder), v is up to two batches more behind, and takes them in pieces.
constexpr std::int64_t kBatch = 64;

struct VBatch {
  std::int64_t n = 0, half = 0, rounds = 0;  // rounds held
  std::int64_t lanes = 8;                   // rows per block: the kernel's lanes, or 2 or 4 times that
  // Tables of kBatch x half each: one, or three where batches lag (see Sweeper); q = -1
  // marks a phantom pair.
  std::int64_t tables = 1;
  std::vector<std::int32_t> p, q;
  std::vector<float> c, s;
  // v in blocks of `lanes` rows, column-major inside a block: element (lanes·b + l, j) at
  // (b·n + j)·lanes + l. Rows past n are padding that never reaches the caller. On 64-byte
  // lines: off them, each of the pass's vector loads and stores straddles two lines (at
  // n = 2000 the pass takes a third longer).
  core::FloatBuffer blocks;
  std::int64_t block_count() const { return (n + lanes - 1) / lanes; }
};

// Orders below this run each round on the calling thread: below it the phase change
// between the workers costs about what it saves (batches of small matrices run one matrix
// per worker instead).
constexpr std::int64_t kParallelOrder = 160;

// Elements of a (and as many of v) per worker and round: a few microseconds of work against
// the microsecond or so of a phase change. Measured: n = 192 in 9 workers and n = 256 in 16
// take 0.6x and 0.4x the time of one worker; fewer elements per worker gain nothing more.
constexpr std::int64_t kPartElements = 4096;

// The slots a part holds at least: a step's hand-offs reach three slots to either side of
// a part edge (see Sweeper), so the hand-offs of a part's two edges meet nothing in common.
constexpr std::int64_t kLeastSlots = 6;

// The workers of a sweep: one per kPartElements elements, no more than the requested
// workers (less the core that core::host_lockstep_task_count leaves free), at least
// kLeastSlots slots each.
std::int64_t task_count(std::int64_t n, std::int64_t half) {
  if (n < kParallelOrder) return 1;
  return std::clamp<std::int64_t>(n * n / kPartElements, 1,
                                  core::host_lockstep_task_count(core::host_task_count(half / kLeastSlots)));
}

// Parts per worker: one. Four would let a worker that the system pauses hold up only a quarter of
// its slots, the rest taken over, but one part per worker solved orders 200 to 2000 in 0.67 to
// 0.92 of the time on a shared 32-core host, pauses included: each part pays its claim, its
// counts and up to two boundary hand-offs every round, a part taken over moves its rows to
// another core's cache, and the edges move only while parts average six slots or more.

// Slots a part edge moves between two steps at most (or a part's average slots, when more),
// and the slots a part must have on average for the edges to move at all: with fewer, a
// move of a slot or two changes a part's rows by half, and the rows moved cost more than
// the balance gains (measured: n = 1000 with four slots a part 5-8 % slower moving, n =
// 2000 with eight 3-7 % faster). A worker that the system takes off its core is gone for a
// time slice, some tens of steps: edges that moved two slots a step followed it too late
// (n = 2000 on 32 workers of a host loaded past its cores: best of ten runs 4.06 s so,
// 2.77 s with the edges free to move and the parts timed from the step's start; with that
// timing, medians of 2.2-2.4 s moving by up to a part's average, or a quarter of it, and
// 2.5-2.7 s by two slots, in three alternating rounds).
constexpr std::int64_t kEdgeMove = 2, kMovingSlots = 6;
// A part's time counts as at most this many ticks (about a quarter of a second).
constexpr std::uint64_t kMaxTicks = std::uint64_t{1} << 30;

// Calls of this order or more, in this many parts or more, apply each batch of v's rounds in
// the waits of the next batch's round steps (see Sweeper). At 32 workers that took n = 320,
// 400, 500, 560, 640, 1000 and 2000 in about 0.94, 0.96, 0.98, 0.92, 0.86, 0.89 and 0.88
// of the time, but n = 256 in 1.0-1.03 (its steps' waits are short for the pieces). At
// n = 1500 on 16, 8, 5 and 3 workers: 0.90-0.96, 0.97, 1.0 and 1.01-1.02 (with few parts
// the waits are short, and v's pieces run slower than a pass of their own).
constexpr std::int64_t kLagOrder = 300, kLagParts = 4;

// Calls of this order and parts or more watch for parts whose core another process shares
// (core::CrowdWatch, a window per sweep) and run the sweeps after one with that many parts
// fewer and one more, down to half the parts: every step waits for its slowest part, and a
// part sharing a core loses whole time slices, while with one part fewer per shared core the
// system gives every part a core of its own (measured at n = 2000 with three cores of 32
// kept busy: 1.4-1.6 times the quiet time on 32 parts, 1.15-1.25 on 29). The one more leaves
// a core free (in six alternating runs a side with three of 32 kept busy, the busy call's
// median: n = 2000 0.53 s against 0.64 s without it; a Nystroem fit and transform, whose fit
// takes an eigh of n = 1000, 0.174 s against 0.192 s). Smaller calls are not watched: the
// reads cost a few microseconds per part and sweep.
constexpr std::int64_t kWatchedOrder = 500, kWatchedParts = 8;

// Orders from this one compute each block of a round once (rr_kernels::RoundView::once), in
// sweeps that begin with a finite matrix. A round then costs about half of what it did, but
// the pass that makes both triangles current after the sweep (mirror_current) costs about
// what a small order saves (one worker: n = 8 took 1.05 of the time, n = 12 0.95, n = 16 0.9).
constexpr std::int64_t kOnceOrder = 16;

// A slot's work in a once round, in blocks: the blocks against the slots above it and about
// this many more for its diagonal block, the ends of its runs and its rotation.
constexpr std::int64_t kOnceSlotCost = 48;

// Both copies of every off-diagonal element of the n x n matrix a made current after round r
// of a once sweep: the copy in the row of the lower of the two slots. Each pair (i, j) is
// touched by the task of the tile row of min(i, j) alone.
void mirror_current(float* a, std::int64_t n, std::int64_t m, std::int64_t r) {
  std::vector<std::int64_t> slot(static_cast<std::size_t>(m));
  for (std::int64_t k = 0; k < m / 2; ++k) {
    const auto [p, q] = rr_pair(r, k, m);
    slot[static_cast<std::size_t>(p)] = slot[static_cast<std::size_t>(q)] = k;
  }
  constexpr std::int64_t kTile = 32;  // a tile of each triangle in the first-level cache
  const std::int64_t tiles = (n + kTile - 1) / kTile;
  core::parallel_work(tiles, n * kTile, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t ti = t0; ti < t1; ++ti)
      for (std::int64_t tj = ti; tj < tiles; ++tj)
        for (std::int64_t i = ti * kTile; i < std::min(n, ti * kTile + kTile); ++i)
          for (std::int64_t j = std::max(tj * kTile, i + 1); j < std::min(n, tj * kTile + kTile); ++j) {
            const std::int64_t si = slot[static_cast<std::size_t>(i)], sj = slot[static_cast<std::size_t>(j)];
            if (si < sj)
              a[j * n + i] = a[i * n + j];
            else if (sj < si)
              a[i * n + j] = a[j * n + i];
          }
  });
}

// The inner edges of parts [edges[p], edges[p + 1]) moved so that each part holds `least`
// slots or more (the outer two stay; they hold that room).
void hold_least(std::span<std::int64_t> edges, std::int64_t least) {
  const auto parts = static_cast<std::int64_t>(edges.size()) - 1;
  const auto at = [&](std::int64_t p) -> std::int64_t& { return edges[static_cast<std::size_t>(p)]; };
  for (std::int64_t p = 1; p < parts; ++p) at(p) = std::max(at(p), at(p - 1) + least);
  for (std::int64_t p = parts - 1; p >= 1; --p) at(p) = std::min(at(p), at(p + 1) - least);
}

std::atomic<bool> jitter_edges{false};
std::atomic<bool> once_form{true};

// The part a thread last ran in a sweep's round step, and in which phase of which sweep:
// sweeps are numbered across the process (sweeps_run), so that none takes another's record
// for its own.
struct PartRan {
  std::int64_t sweep = 0, phase = -1, part = -1;
};
thread_local PartRan part_ran;
std::atomic<std::int64_t> sweeps_run{0};

// The sweeps of one call, each in one phased parallel call of `parts_` workers, one part
// each, each part a contiguous range of slots. A step (one phase) applies two rounds, r and
// r + 1, whose rotations the step before has formed, and forms those of r + 2 and r + 3: a
// round's row-pair update reads and writes only its two rows, given the rotations of every
// slot, so once the rotations are known ahead the rows of a part go through both rounds
// without waiting for the others, and the sweep waits for its slowest part half as often.
// Slot k of round r + 1 holds the rows that slots k - 1 and k + 1 (k itself at either end)
// held in round r, so a part updates round r + 1 in its inner slots right behind its own
// round-r updates, and the two slots beside each edge between parts are updated by
// whichever of the two neighbours finishes its round-r updates second. The rotations of
// round r + 2 are read from the matrix as round r + 1 leaves it, those of round r + 3 from
// the elements that round r + 2 will leave (rr_kernels::element_after_round, the same steps
// as the update): both need the rows of round r + 1 within two slots, so a part forms its
// inner slots' once its own updates are done, and the six slots about each edge are formed
// by whichever neighbour finishes second. The first step only forms rotations, the last
// (a sweep has an odd count of rounds) only applies one round. A single part (small orders,
// or one worker) has no one to wait for: its steps apply one round each and form the next
// round's rotations from the matrix. Every kBatch rounds or so a phase applies the held
// rotations to v (each part its own range of row blocks first, each block claimed, then
// the blocks the others have not claimed yet). From kLagOrder in kLagParts or more, batches
// lag instead, with no phase of their own: a closed batch's rotations stay in their table
// (of three) while the next batch is held, and a task done with its part of a round step
// applies pieces of it to that part's own blocks of v in the runner's wait, piece by piece,
// so the step's wait does v's work and the next step opens the moment the last part is done
// (with the pieces inside the parts, the last part's end waited for every other part's
// piece, 2.5 µs a step at n = 2000 on 32 workers). In the step after the next batch closes,
// each part first finishes the older batch on its own blocks, and the waits go to the newer
// one; after that step the older table is free. A block is held while a batch is applied to
// it (parts own fixed ranges of blocks, so only a part taken over from a task still in a
// piece meets another holder), each block takes each batch's places in order, and each v
// row still takes every round in order, by the same operations. A part keeps its
// slot range, and mostly its worker, through the sweep: its rows move by one index per
// round and stay in that core's cache. Every element is computed by the same code whatever
// part holds it, and in its round order, so the bits do not depend on the split.
//
// A step waits for every part, not only for the parts beside it: a row pair's update
// reads the rotation of every slot (its blocks against all the column slots), and each
// slot's rotation is formed from that slot's rows as the step before leaves them. So
// every part of a step depends on every part of the step before, and per-part readiness
// counts would wait for all of them just the same. The phase change itself is cheap
// (measured at n = 2000 on 32 workers: 0.8 µs from the last part's end to the first part's
// start of the next step, 1.4 µs to the average part's, which may end a piece of v first);
// the wait is the slowest part's own time.
//
// The split follows the workers' speeds. The cores a worker gets are not equally fast (on a
// shared host some run at half speed for long stretches), and every step waits for its
// slowest part. So from step to step the part edges move, by at most a part's average
// slots, toward a split in which each worker's slots are in proportion to its measured
// speed: a smoothed cost per slot from its parts' times in the steps before, each timed
// from the step's start (a part whose worker was away and that another took over
// late counts as slow). The first part to finish a step works out the next step's edges
// while the others still run, from the times of the step before (the one it is in is not
// complete), so the other tasks need not wait for it. A move hands a neighbour the rows of
// the slots it moves, which then come from another core's cache once.
//
// Once a holds no subnormal, the kernels flush nothing (rr_kernels::RoundView::flush_steps)
// and run with denormals-are-zero: every value they would flush, an intermediate or one
// they store in a or v, is then read by the next arithmetic as the zero its flush would
// give, so the bits are those of the flushed steps at the cost of the unflushed ones. What
// else reads a and v reads them the same way: the rotations flush the elements they take,
// the convergence fold runs with denormals-are-zero too, and a and v are flushed once at the
// end. Before that, only the caller's matrix can hold a subnormal (v starts as the
// identity), so a sweep that finds one runs every step flushed instead, storing flushed
// values only.
class Sweeper {
 public:
  Sweeper(float* a, std::int64_t n, VBatch& vb, bool wide)
      : a_(a), n_(n), m_(n % 2 == 0 ? n : n + 1), half_(m_ / 2), vb_(vb), wide_(wide),
        most_parts_(task_count(n, half_)), parts_(most_parts_),
        watched_(n >= kWatchedOrder && most_parts_ >= kWatchedParts), crowding_(watched_ ? most_parts_ : 0),
        boundaries_(std::make_unique<Boundary[]>(static_cast<std::size_t>(parts_))),
        cost_(static_cast<std::size_t>(parts_)), moving_(parts_ > 1 && half_ >= kMovingSlots * parts_),
        ends_(std::make_unique<PartEnds[]>(static_cast<std::size_t>(parts_))),
        cursors_(std::make_unique<Cursor[]>(static_cast<std::size_t>(parts_))),
        lagging_(vb.tables > 1 && most_parts_ >= kLagParts),
        places_(lagging_ ? std::make_unique<BlockPlace[]>(static_cast<std::size_t>(vb.block_count())) : nullptr),
        body_([this](std::int64_t f, std::int64_t t) { phase(plan_[f], f, t); }),
        wait_([this](std::int64_t f, std::int64_t t) { return wait_piece(f, t); }) {
    for (auto& e : edges_) e.assign(static_cast<std::size_t>(parts_ + 1), 0);
    for (auto& table : c_) table.assign(static_cast<std::size_t>(std::max<std::int64_t>(half_, 1)), 0.0f);
    for (auto& table : s_) table.assign(static_cast<std::size_t>(std::max<std::int64_t>(half_, 1)), 0.0f);
    for (auto* scratch : {&scratch_c_, &scratch_s_})
      scratch->assign(static_cast<std::size_t>(parts_),
                      std::vector<float>(static_cast<std::size_t>(std::max<std::int64_t>(half_, 1)), 0.0f));
  }

  // once: compute each block once (see kOnceOrder); only for a finite matrix, whose values
  // then stay far from overflow through the sweep, rotations being orthogonal: the two
  // forms differ only where a NaN meets a block.
  void sweep(bool once) {
    if (!clean_) clean_ = !rr_holds_subnormal({a_, static_cast<std::size_t>(n_ * n_)});
    once_ = once && n_ >= kOnceOrder && once_form.load(std::memory_order_relaxed);
    run_sweep();
    if (once_) mirror_current(a_, n_, m_, m_ - 2);
  }

  // True once the sweeps skip their flushes (see the class comment).
  bool clean() const { return clean_; }

  // Brings v up to date with a.
  void flush_vectors() {
    if (vb_.rounds == 0 && lag_rounds_ == 0 && old_rounds_ == 0) return;
    const std::int64_t tag = ++vector_passes_;
    plan_.assign(1, Step{Stage::vectors, tag, 0, 0, vb_.rounds, 0, table_of(tag), lag_tag_, lag_rounds_, old_tag_,
                         old_rounds_});
    core::host_phases(parts_, 1, body_);
    vb_.rounds = 0;
    lag_rounds_ = 0;
    old_rounds_ = 0;
  }

 private:
  enum class Stage { rounds, vectors };
  struct Step {
    Stage stage;
    std::int64_t seq;      // the step's place among the sweep's round steps (vectors: among all vector passes)
    std::int64_t round;    // the first round applied
    std::int64_t applied;  // rounds applied: 0 (the first step), 1 (the last; every step of one part) or 2
    std::int64_t held;     // rounds held for v before the ones this step forms (vectors: rounds to apply)
    std::int64_t formed;   // rounds whose rotations this step forms: 0, 1 or 2
    std::int64_t table;       // the rotation table of the rounds it forms (vectors: of the rounds it applies)
    std::int64_t lag;         // the newest lagging batch's pass, applied in the waits (vectors: finished)
    std::int64_t lag_rounds;  // its rounds (0: none)
    std::int64_t old;         // the lagging batch before it, which this step finishes (vectors: first)
    std::int64_t old_rounds;  // its rounds (0: none)
  };
  // Where block b of v stands in the lagging batches: a batch's pass in the high 32 bits and
  // the block's next place of that batch's walk in the low ones, with kHeld set while a
  // thread applies a batch to it. Every batch before it is done on the block, and once a
  // batch's pass and place end it is done too.
  struct alignas(64) BlockPlace {
    std::atomic<std::uint64_t> at{0};
  };
  // Bit 31 of the place (the places of a batch stay far below it).
  static constexpr std::uint64_t kHeld = std::uint64_t{1} << 31;
  // Rows times places of a wait's piece of v: half a round of a 32-row block at n = 2000,
  // about a microsecond. A task that finds its step over starts the next one that much late
  // at most; the moving edges take the lateness as slowness. Measured at n = 2000 on 32
  // workers while the pieces ran inside the parts (32-row blocks, three alternations):
  // pieces of 2048, 4096, 8192, 16384 and 32768 took the call 0.373-0.391, 0.367-0.394,
  // 0.368-0.381, 0.363-0.378 and 0.379-0.390 s, against 0.420-0.428 s with each batch in a
  // phase of its own; taking each wait's whole share at once, 0.44-0.47 s.
  static constexpr std::int64_t kWaitPiece = 16384;
  struct alignas(64) Boundary {
    // Two per step each: the parts on either side, their round-r updates done and then all.
    std::atomic<std::int64_t> updated{0};
    std::atomic<std::int64_t> done{0};
  };
  // A part's share of v's blocks in a vector pass: the pass in the high bits, the next
  // unclaimed block in the low kBlockBits.
  static constexpr int kBlockBits = 32;
  static constexpr std::uint64_t kBlockMask = (std::uint64_t{1} << kBlockBits) - 1;
  struct alignas(64) Cursor {
    std::atomic<std::uint64_t> next{0};
  };
  // When a part ended in each of the last four phases (by phase mod 4), on a line of its
  // own: it mostly runs on one core, so the line mostly stays in that core's cache, and the
  // edge rule reads one per part.
  struct alignas(64) PartEnds {
    std::array<std::atomic<std::uint64_t>, 4> at{};
  };

  // Before a sweep after the first: the parts that the last sweep found crowded fewer, down
  // to half of the first sweep's. Everything that follows the part count (the edges, the
  // costs, whether the edges move, the claims of v's blocks) is set up afresh by every sweep
  // from parts_; the lines of the boundaries, ends and cursors, sized for the most parts,
  // serve the fewer too.
  static constexpr std::int64_t kWindowFrom = 2;

  void shed_crowded_parts() {
    if (!watched_) return;
    const std::int64_t parts = crowding_.fewer_with_room(parts_, most_parts_);
    if (sweeps_++ == 0 || parts == parts_) return;
    parts_ = parts;
    for (auto& e : edges_) e.resize(static_cast<std::size_t>(parts_ + 1));
    cost_.resize(static_cast<std::size_t>(parts_));
    moving_ = parts_ > 1 && half_ >= kMovingSlots * parts_;
  }

  void run_sweep() {
    shed_crowded_parts();
    plan_.clear();
    std::int64_t held = vb_.rounds;
    const std::int64_t rounds = m_ - 1;
    std::int64_t seq = 0;
    // One part waits for no other: its steps take a round each, the rotations read from the
    // matrix, with no look-ahead to pay for.
    const std::int64_t per = parts_ > 1 ? 2 : 1;
    const auto add = [&](std::int64_t round, std::int64_t applied, std::int64_t formed) {
      plan_.push_back({Stage::rounds, seq++, round, applied, held, formed, table_of(vector_passes_ + 1), lag_tag_,
                       lag_rounds_, old_tag_, old_rounds_});
      old_rounds_ = 0;  // this step finishes it
      held += formed;
      if (formed > 0 && held > kBatch - per) {  // the next step's rounds would not fit
        const std::int64_t tag = ++vector_passes_;
        if (lagging_) {
          old_tag_ = lag_tag_;
          old_rounds_ = lag_rounds_;
          lag_tag_ = tag;
          lag_rounds_ = held;
        } else {
          plan_.push_back({Stage::vectors, tag, 0, 0, held, 0, table_of(tag), 0, 0, 0, 0});
        }
        held = 0;
      }
    };
    add(0, 0, std::min(per, rounds));
    for (std::int64_t r = 0; r < rounds; r += per) {
      const std::int64_t applied = std::min(per, rounds - r);
      add(r, applied, std::clamp<std::int64_t>(rounds - r - applied, 0, per));
    }
    steps_ = seq;
    for (std::int64_t b = 0; b < parts_; ++b) {
      boundaries_[b].updated.store(0, std::memory_order_relaxed);
      boundaries_[b].done.store(0, std::memory_order_relaxed);
    }
    // Balanced edges to start: which core runs which task may differ from the last sweep.
    for (auto& e : edges_) balanced_edges(e);
    std::fill(cost_.begin(), cost_.end(), 0);
    round_at_.clear();
    for (std::size_t i = 0; i < plan_.size(); ++i)
      if (plan_[i].stage == Stage::rounds) round_at_.push_back(static_cast<std::int64_t>(i));
    moved_.store(-1, std::memory_order_relaxed);
    finished_.store(0, std::memory_order_relaxed);
    over_.store(-1, std::memory_order_relaxed);
    sweep_id_ = sweeps_run.fetch_add(1, std::memory_order_relaxed) + 1;
    core::host_phases(parts_, static_cast<std::int64_t>(plan_.size()), body_, wait_);
    vb_.rounds = held;
  }

  // Part t of phase i (plan_[i]).
  void phase(const Step& st, std::int64_t i, std::int64_t t) {
    // The window opens a few phases in: in the first, the parts of tasks that the pool
    // has not started yet are taken by others, and a window measures the thread that opens
    // it.
    if (watched_ && i == kWindowFrom) crowding_.open(t);
    phase_part(st, i, t);
    if (watched_ && i + 1 == static_cast<std::int64_t>(plan_.size())) crowding_.close(t);
  }

  void phase_part(const Step& st, std::int64_t i, std::int64_t t) {
    if (st.stage == Stage::vectors) {
      const rr_kernels::HeldRounds now = held_rounds(st.table, st.held);
      const auto apply = rr_kernels::kernels(wide_).apply_walk;
      core::with_denormals_as_zero_if(clean_, [&] {
        // Its own blocks first, one claim each, then what the other parts have not claimed
        // yet, nearest first: a worker taken off its core holds up the pass by one block,
        // not by its whole share. A block takes what is left of the lagging batches first.
        for (std::int64_t u = 0; u < parts_; ++u) {
          const std::int64_t o = (t + u) % parts_;
          for (std::int64_t b = claim_block(st.seq, o); b >= 0; b = claim_block(st.seq, o)) {
            finish_batch(st.old, st.old_rounds, b);
            finish_batch(st.lag, st.lag_rounds, b);
            if (st.held > 0) apply(now, vb_.blocks.get(), n_, b, 0, st.held * half_);
          }
        }
      });
      if (moving_) ends_[t].at[static_cast<std::size_t>(i % 4)].store(__rdtsc(), std::memory_order_relaxed);
      return;
    }
    const std::int64_t f = st.seq;
    step_part(st, t);
    if (moving_) {
      ends_[t].at[static_cast<std::size_t>(i % 4)].store(__rdtsc(), std::memory_order_relaxed);
      // The first part done moves the edges of the next step, while the others still run.
      std::int64_t last = f - 1;
      if (f + 1 < steps_ && moved_.load(std::memory_order_relaxed) == last &&
          moved_.compare_exchange_strong(last, f, std::memory_order_relaxed))
        rebalance(f);
    }
    if (lagging_) {
      finish_older(st, t);
      part_ran = {sweep_id_, i, t};
    }
  }

  // Part o's own blocks of v, dealt evenly: shares differ by a block at most. Shares of
  // ceil(blocks / parts) gave 21 of 31 parts three blocks each at n = 2000 and the other
  // ten none, and each step waited on the parts with the most of v's work (dealt evenly,
  // 31 workers took 0.96 of the time and 29 about 0.99, medians of four and five rounds).
  std::pair<std::int64_t, std::int64_t> block_share(std::int64_t o) const {
    const std::int64_t blocks = vb_.block_count();
    return {o * blocks / parts_, (o + 1) * blocks / parts_};
  }

  // The first `rounds` rounds of table `table`, in the kernels' mode.
  rr_kernels::HeldRounds held_rounds(std::int64_t table, std::int64_t rounds) const {
    const auto o = static_cast<std::size_t>(table * kBatch * half_);
    return {vb_.p.data() + o, vb_.q.data() + o, vb_.c.data() + o, vb_.s.data() + o, half_, !clean_, vb_.lanes, rounds};
  }

  // The table of pass `tag`'s rounds: three in turn where batches lag.
  std::int64_t table_of(std::int64_t tag) const { return lagging_ ? tag % 3 : 0; }

  // Holds block b for this thread, waiting while another holds it, or, without `wait`, giving
  // up: the block's word as it found it, or kHeld when it gave up.
  std::uint64_t hold_block(std::int64_t b, bool wait) {
    std::atomic<std::uint64_t>& at = places_[b].at;
    core::SpinWait spin;
    std::uint64_t now = at.load(std::memory_order_acquire);
    for (;;) {
      if ((now & kHeld) == 0) {
        if (at.compare_exchange_weak(now, now | kHeld, std::memory_order_acquire, std::memory_order_acquire))
          return now;
        continue;
      }
      if (!wait) return kHeld;
      spin.pause();
      now = at.load(std::memory_order_acquire);
    }
  }

  // The places of batch `tag` (of `total`) done on a block whose word is `now`: all of them
  // once a later batch has begun there, none while an earlier one stands there (it is done).
  static std::int64_t places_done(std::uint64_t now, std::int64_t tag, std::int64_t total) {
    const auto at_tag = static_cast<std::int64_t>(now >> 32);
    return at_tag == tag ? static_cast<std::int64_t>(now & 0xffffffffu) : at_tag > tag ? total : 0;
  }

  // Places [w, e) of batch `tag` (of `rounds` rounds) applied to block b, which this thread
  // holds (its word was `now`), and the block let go: at place e of the batch, or as it was
  // when none applied.
  void apply_and_let_go(std::int64_t tag, std::int64_t rounds, std::int64_t b, std::uint64_t now, std::int64_t w,
                        std::int64_t e) {
    if (w < e)
      rr_kernels::kernels(wide_).apply_walk(held_rounds(table_of(tag), rounds), vb_.blocks.get(), n_, b, w, e);
    places_[b].at.store(w < e ? (static_cast<std::uint64_t>(tag) << 32) | static_cast<std::uint64_t>(e) : now,
                        std::memory_order_release);
  }

  // Lagging batch `tag` (of `rounds` rounds) finished on block b from where the block
  // stands. Every batch before `tag` must be done on the block. The block is held meanwhile,
  // once any other holder lets it go.
  void finish_batch(std::int64_t tag, std::int64_t rounds, std::int64_t b) {
    if (rounds == 0) return;
    const std::uint64_t now = hold_block(b, true);
    const std::int64_t total = rounds * half_;
    apply_and_let_go(tag, rounds, b, now, places_done(now, tag, total), total);
  }

  // After part t of round step st: the older lagging batch finished on t's own blocks of v,
  // if the step has one, and the part counted done (the last one marks the step over).
  void finish_older(const Step& st, std::int64_t t) {
    const std::int64_t target = (st.seq + 1) * parts_;
    if (st.old_rounds > 0) {
      const auto [b0, b1] = block_share(t);
      core::with_denormals_as_zero_if(clean_, [&] {
        for (std::int64_t b = b0; b < b1; ++b) finish_batch(st.old, st.old_rounds, b);
      });
    }
    if (finished_.fetch_add(1, std::memory_order_relaxed) + 1 >= target) over_.store(st.seq, std::memory_order_relaxed);
  }

  // The runner's wait after phase f, in task t: one piece of the step's newer lagging batch
  // on part t's blocks, if this thread ran part t in that phase (a part taken over by another
  // task leaves its owner nothing to do) and the step is not over; true when one ran. A
  // block another thread holds is passed over.
  bool wait_piece(std::int64_t f, std::int64_t t) {
    const PartRan& ran = part_ran;
    if (!lagging_ || ran.sweep != sweep_id_ || ran.phase != f || ran.part != t) return false;
    const Step& st = plan_[static_cast<std::size_t>(f)];
    if (st.stage != Stage::rounds || st.lag_rounds == 0 || over_.load(std::memory_order_relaxed) >= st.seq)
      return false;
    const auto [b0, b1] = block_share(t);
    const std::int64_t piece = std::max<std::int64_t>(kWaitPiece / vb_.lanes, 1), total = st.lag_rounds * half_;
    bool applied = false;
    core::with_denormals_as_zero_if(clean_, [&] {
      for (std::int64_t b = b0; b < b1 && !applied; ++b) {
        const std::uint64_t now = hold_block(b, false);
        if (now == kHeld) continue;
        const std::int64_t w = places_done(now, st.lag, total), e = std::min(w + piece, total);
        apply_and_let_go(st.lag, st.lag_rounds, b, now, w, e);
        applied = w < e;
      }
    });
    return applied;
  }

  // The next unclaimed block of part o's share in vector pass `pass`, or -1 when none is
  // left. A cursor holds its pass and its next block, so it needs no reset between passes:
  // the first claim of a pass finds the pass before and starts the share afresh.
  std::int64_t claim_block(std::int64_t pass, std::int64_t o) {
    const auto [b0, b1] = block_share(o);
    std::atomic<std::uint64_t>& cursor = cursors_[o].next;
    const auto tag = static_cast<std::uint64_t>(pass) << kBlockBits;
    std::uint64_t old = cursor.load(std::memory_order_relaxed);
    for (;;) {
      const std::int64_t b = (old & ~kBlockMask) == tag ? static_cast<std::int64_t>(old & kBlockMask) : b0;
      if (b >= b1) return -1;
      if (cursor.compare_exchange_weak(old, tag | static_cast<std::uint64_t>(b + 1), std::memory_order_relaxed))
        return b;
    }
  }

  // Round r's row-pair update of slots [k0, k1), in falling order when `down`.
  void update(std::int64_t r, std::int64_t k0, std::int64_t k1, bool down = false) {
    const std::size_t at = static_cast<std::size_t>(r % 4);
    const rr_kernels::RoundView rv{a_, n_, half_, r, c_[at].data(), s_[at].data(), !clean_, down, once_};
    const auto row_pair = rr_kernels::kernels(wide_).row_pair;
    if (down)
      for (std::int64_t R = k1 - 1; R >= k0; --R) row_pair(rv, R);
    else
      for (std::int64_t R = k0; R < k1; ++R) row_pair(rv, R);
  }

  void step_part(const Step& st, std::int64_t t) {
    const std::int64_t r = st.round;
    // Every part has kLeastSlots slots or more (rebalance keeps them so).
    const std::vector<std::int64_t>& edges = edges_[static_cast<std::size_t>(st.seq % 2)];
    const std::int64_t k0 = edges[static_cast<std::size_t>(t)], k1 = edges[static_cast<std::size_t>(t + 1)];
    const bool left = t > 0, right = t + 1 < parts_;
    if (st.applied == 0) {  // nothing changes in this step: the rows are all there
      form(st, t, k0, k1);
      return;
    }
    // Every other step takes its slots in falling order: it starts where the step before
    // ended, on the rows that are still in this core's caches (each round's row pairs are
    // independent, so the order changes no bit).
    const bool down = st.seq % 2 == 1;
    // The updates run in the kernels' mode, the rotations in the caller's (see the class comment).
    if (st.applied == 1) {  // the last step of a sweep, or a step of the one part
      core::with_denormals_as_zero_if(clean_, [&] { update(r, k0, k1, down); });
      if (st.formed > 0) form(st, t, k0, k1);
      return;
    }
    core::with_denormals_as_zero_if(clean_, [&] {
      // Round r + 1 in the inner slots [i0, i1), each right after the round-r update of the
      // later of its source slots (K - 1 and K + 1; K itself at either end).
      const std::int64_t i0 = left ? k0 + 1 : 0, i1 = right ? k1 - 1 : half_;
      if (down) {
        for (std::int64_t K = k1 - 1; K >= k0; --K) {
          update(r, K, K + 1, true);
          if (K + 1 >= i0 && K + 1 < i1) update(r + 1, K + 1, K + 2, true);
        }
        if (!left) update(r + 1, 0, 1, true);
      } else {
        for (std::int64_t K = k0; K < k1; ++K) {
          update(r, K, K + 1);
          if (K - 1 >= i0 && K - 1 < i1) update(r + 1, K - 1, K);
        }
        if (!right) update(r + 1, half_ - 1, half_);
      }
      if (left && arrive(boundaries_[t].updated)) update(r + 1, k0 - 1, k0 + 1);
      if (right && arrive(boundaries_[t + 1].updated)) update(r + 1, k1 - 1, k1 + 1);
    });
    if (st.formed == 0) return;
    form(st, t, left ? k0 + 3 : 0, right ? k1 - 3 : half_);
    if (left && arrive(boundaries_[t].done)) form(st, t, k0 - 3, k0 + 3);
    if (right && arrive(boundaries_[t + 1].done)) form(st, t, k1 - 3, k1 + 3);
  }

  // The edges of a sweep's first step: parts of equal work, at least kLeastSlots slots each
  // (once, slot R's work falls with R: half - R blocks and kOnceSlotCost more).
  void balanced_edges(std::vector<std::int64_t>& e) const {
    for (std::int64_t p = 0; p <= parts_; ++p) e[static_cast<std::size_t>(p)] = p * half_ / parts_;
    if (!once_ || parts_ < 2) return;
    const auto work_below = [&](std::int64_t k) { return k * (2 * half_ - k + 1) / 2 + k * kOnceSlotCost; };
    const std::int64_t total = work_below(half_);
    std::int64_t k = 0;
    for (std::int64_t p = 1; p < parts_; ++p) {
      while (k < half_ && work_below(k) * parts_ < total * p) ++k;
      e[static_cast<std::size_t>(p)] = k;
    }
    hold_least(e, kLeastSlots);
  }

  // During step f: the part edges of step f + 1, moved from step f's toward the split in
  // proportion to the workers' speeds (see the class comment), from the parts' times in step
  // f - 1 (all done; step f's are still coming in). Integer arithmetic only, so it raises no
  // floating-point flag in the caller's mode.
  void rebalance(std::int64_t f) {
    if (f <= 1) return;  // the first step only forms rotations: its times say nothing
    std::vector<std::int64_t>& next = edges_[static_cast<std::size_t>((f + 1) % 2)];
    const std::vector<std::int64_t>& now = edges_[static_cast<std::size_t>(f % 2)];
    const std::vector<std::int64_t>& before = next;  // step f - 1's, by parity
    // Step f - 1 (phase j) began as the last part of the phase before it ended; phases j - 1
    // and j are done, and step f writes its ends two or three phases on, so mod 4 apart.
    const std::int64_t j = round_at_[static_cast<std::size_t>(f - 1)];
    std::uint64_t start = 0;
    for (std::int64_t t = 0; t < parts_; ++t)
      start = std::max(start, ends_[t].at[static_cast<std::size_t>((j - 1) % 4)].load(std::memory_order_relaxed));
    for (std::int64_t t = 0; t < parts_; ++t) {
      const std::int64_t p0 = t, p1 = t + 1;
      // Timed from the step's start, so a part that another worker took over late, its own
      // away, counts the wait too and shrinks while that lasts. Capped: a counter read on
      // another core may be behind.
      const std::uint64_t end = ends_[t].at[static_cast<std::size_t>(j % 4)].load(std::memory_order_relaxed);
      const std::uint64_t ticks = end > start ? std::min<std::uint64_t>(end - start, kMaxTicks) : 0;
      const auto slots = static_cast<std::uint64_t>(
          std::max<std::int64_t>(before[static_cast<std::size_t>(p1)] - before[static_cast<std::size_t>(p0)], 1));
      // Cost per slot in sixteenths of a tick, smoothed over about four steps; a step
      // that a pause of the worker made very slow counts as four times the usual.
      std::int64_t sample = std::max<std::int64_t>(static_cast<std::int64_t>(ticks * 16 / slots), 1);
      std::int64_t& cost = cost_[static_cast<std::size_t>(t)];
      if (cost > 0) sample = std::min(sample, 4 * cost);
      cost = cost > 0 ? (3 * cost + sample) / 4 : sample;
    }
    if (jitter_edges.load(std::memory_order_relaxed)) jitter_costs();
    next = now;
    _rr_move_edges(next, cost_, 1, std::max(kEdgeMove, half_ / parts_), kLeastSlots);
  }

  // For tests: costs drawn at random each step, so that the edges wander as far as the
  // rules let them.
  void jitter_costs() {
    for (std::int64_t& cost : cost_) {
      draws_ = draws_ * 6364136223846793005u + 1442695040888963407u;
      cost = 1 + static_cast<std::int64_t>((draws_ >> 33) % 1000);
    }
  }

  // Counts this part's arrival at one of the two counts of a part edge; true for the second
  // of the two neighbours, which then sees what both did before.
  static bool arrive(std::atomic<std::int64_t>& count) {
    return count.fetch_add(1, std::memory_order_acq_rel) % 2 == 1;
  }

  // The rotations this step forms, for slots [k0, k1) (clipped to the slots there are): of
  // the round after the ones it applies, read from the matrix as they leave it, and of the
  // round after that, from the elements that round will leave. Those read the rotations of
  // the slots beside [k0, k1) too, which another part records: task t forms its own copy of
  // them (the same bits) in its scratch.
  void form(const Step& st, std::int64_t t, std::int64_t k0, std::int64_t k1) {
    k0 = std::max<std::int64_t>(k0, 0);
    k1 = std::min(k1, half_);
    if (k0 >= k1) return;
    const std::int64_t r = st.round + st.applied;
    float* c = c_[static_cast<std::size_t>(r % 4)].data();
    float* s = s_[static_cast<std::size_t>(r % 4)].data();
    if (st.formed == 1) {
      rotations(r, k0, k1, nullptr, c, s);
      record(st.table, r, st.held, k0, k1, c, s);
      return;
    }
    const std::int64_t lo = std::max<std::int64_t>(k0 - 1, 0), hi = std::min(k1 + 1, half_);
    float* own_c = scratch_c_[static_cast<std::size_t>(t)].data();
    float* own_s = scratch_s_[static_cast<std::size_t>(t)].data();
    rotations(r, lo, hi, nullptr, own_c, own_s);
    std::copy(own_c + k0, own_c + k1, c + k0);
    std::copy(own_s + k0, own_s + k1, s + k0);
    record(st.table, r, st.held, k0, k1, c, s);
    const rr_kernels::RoundView ahead{a_, n_, half_, r, own_c, own_s, !clean_, false, once_};
    float* c2 = c_[static_cast<std::size_t>((r + 1) % 4)].data();
    float* s2 = s_[static_cast<std::size_t>((r + 1) % 4)].data();
    rotations(r + 1, k0, k1, &ahead, c2, s2);
    record(st.table, r + 1, st.held + 1, k0, k1, c2, s2);
  }

  // The rotations of round r for slots [k0, k1) into c[k], s[k]: from the matrix as round
  // r - 1 left it, or with `ahead` (round r - 1 and its rotations) from the elements that
  // round will leave. The elements are gathered a block of slots at a time and the
  // rotations computed side by side.
  void rotations(std::int64_t r, std::int64_t k0, std::int64_t k1, const rr_kernels::RoundView* ahead, float* c,
                 float* s) {
    constexpr std::int64_t kBlock = 64;
    alignas(64) float app[kBlock], aqq[kBlock], apq[kBlock];
    const auto schur = rr_kernels::kernels(wide_).schur_rotations;
    for (std::int64_t b = k0; b < k1; b += kBlock) {
      const std::int64_t e = std::min(k1, b + kBlock);
      for (std::int64_t k = b; k < e; ++k) {
        const auto [p, q] = rr_pair(r, k, m_);
        const bool read = q < n_ && ahead == nullptr;  // the phantom pair reads as zero: (1, 0)
        app[k - b] = read ? a_[p * n_ + p] : 0.0f;
        aqq[k - b] = read ? a_[q * n_ + q] : 0.0f;
        // Once, (p, q) is current in the row of the slot's b index (m - 1 for slot 0).
        const std::int64_t at = !once_ ? p : k == 0 ? m_ - 1 : ((r - k) % (m_ - 1) + (m_ - 1)) % (m_ - 1);
        apq[k - b] = read ? a_[at * n_ + (at == p ? q : p)] : 0.0f;
      }
      if (ahead != nullptr)  // in the mode of the update it looks through
        core::with_denormals_as_zero_if(clean_, [&] {
          for (std::int64_t k = b; k < e; ++k) {
            const auto [p, q] = rr_pair(r, k, m_);
            if (q >= n_) continue;
            app[k - b] = rr_kernels::element_after_round(*ahead, p, p);
            aqq[k - b] = rr_kernels::element_after_round(*ahead, q, q);
            apq[k - b] = rr_kernels::element_after_round(*ahead, p, q);
          }
        });
      schur(app, aqq, apq, c + b, s + b, e - b);
    }
  }

  // Records slots [k0, k1) of round r (rotations c[k], s[k]) for v, at held round `held` of
  // table `table`.
  void record(std::int64_t table, std::int64_t r, std::int64_t held, std::int64_t k0, std::int64_t k1, const float* c,
              const float* s) {
    const std::int64_t o = (table * kBatch + held) * half_;
    for (std::int64_t k = k0; k < k1; ++k) {
      const auto [p, q] = rr_pair(r, k, m_);
      vb_.p[o + k] = static_cast<std::int32_t>(p);
      vb_.q[o + k] = q < n_ ? static_cast<std::int32_t>(q) : -1;
    }
    std::copy(c + k0, c + k1, vb_.c.begin() + o + k0);
    std::copy(s + k0, s + k1, vb_.s.begin() + o + k0);
  }

  float* a_;
  std::int64_t n_, m_, half_;
  VBatch& vb_;
  bool wide_;
  std::int64_t most_parts_, parts_;  // the parts of the first sweep, and of the one running
  bool watched_;                     // sweeps drop parts that share their core (kWatchedOrder)
  core::CrowdWatch crowding_;        // a window per part and sweep
  std::int64_t sweeps_ = 0;          // sweeps begun
  std::unique_ptr<Boundary[]> boundaries_;
  // Part p holds slots [e[p], e[p + 1]) in step f, e = edges_[f % 2].
  std::array<std::vector<std::int64_t>, 2> edges_;
  std::vector<std::int64_t> cost_;   // each task's smoothed cost per slot (0: none yet)
  bool moving_;                      // the part edges move from step to step
  std::unique_ptr<PartEnds[]> ends_;
  std::unique_ptr<Cursor[]> cursors_;  // each part's claims of v's blocks
  std::int64_t vector_passes_ = 0;     // vector passes planned so far (a pass's tag)
  bool lagging_;                       // a batch of v's rounds is applied while the next one is held
  std::int64_t lag_tag_ = 0, lag_rounds_ = 0;  // the newest lagging batch as planned so far (0 rounds: none)
  std::int64_t old_tag_ = 0, old_rounds_ = 0;  // the batch before it, while no step has finished it yet
  std::unique_ptr<BlockPlace[]> places_;       // each block's place in the lagging batch
  alignas(64) std::atomic<std::int64_t> finished_{0};  // parts done with the sweep's round steps
  // The last round step whose parts are all done, on a line of its own: the waits' pieces
  // poll it, and it changes once a step where finished_ changes once a part.
  alignas(64) std::atomic<std::int64_t> over_{-1};
  std::vector<std::int64_t> round_at_;  // the phase of each round step
  alignas(64) std::atomic<std::int64_t> moved_{-1};  // the last step that moved the next one's edges
  std::uint64_t draws_ = 1;          // jitter_costs' generator
  std::array<std::vector<float>, 4> c_, s_;  // cosine and sine of every slot, by round mod 4
  std::vector<std::vector<float>> scratch_c_, scratch_s_;  // each task's copy of a round's rotations
  std::vector<Step> plan_;
  std::int64_t steps_ = 0;  // round steps in the sweep's plan
  bool clean_ = false;  // a held no subnormal as a sweep began: the sweeps skip their flushes from then on
  bool once_ = false;   // the sweep running computes each block once
  core::PhaseFn body_;  // built once: a sweep allocates nothing but its plan
  core::WaitFn wait_;   // wait_piece, the same
  std::int64_t sweep_id_ = 0;  // this sweep's number among the process's (sweeps_run)
};

// The first round reads every off-diagonal element once, from the row of the lower slot
// (round 0 pairs k with m-1-k, so the slot of i is min(i, m-1-i)) and, inside a slot, from
// the upper triangle. Copying that element over its mirror lets the row-pair update, which
// reads the mirror, give the same bits when the caller's matrix is not exactly symmetric.
void mirror_first_round_reads(float* a, std::int64_t n, std::int64_t m) {
  auto slot = [&](std::int64_t i) { return std::min(i, m - 1 - i); };
  // Both elements of pair (i, j), i < j, are touched only by the task of row i.
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i)
      for (std::int64_t j = i + 1; j < n; ++j) {
        const std::int64_t si = slot(i), sj = slot(j);
        const float val = si <= sj ? a[i * n + j] : a[j * n + i];
        a[i * n + j] = val;
        a[j * n + i] = val;
      }
  });
}

}  // namespace

void _rr_tree(std::array<float, 256>& lanes_a, std::array<float, 256>& lanes_b) {
  using L = core::Lanes8;
  float* const a = lanes_a.data();
  float* const b = lanes_b.data();
  for (std::int64_t stride = 128; stride >= 1; stride /= 2) {
    std::int64_t i = 0;
    // Each lane's step is its own, so eight side by side take the same operations: the
    // small orders' folds were mostly this tree, one lane at a time.
    for (; i + L::W <= stride; i += L::W) {
      L::store(a + i, L::flush(L::add(L::load(a + i), L::load(a + i + stride))));
      L::store(b + i, L::flush(L::add(L::load(b + i), L::load(b + i + stride))));
    }
    for (; i < stride; ++i) {
      a[i] = flush(a[i] + a[i + stride]);
      b[i] = flush(b[i] + b[i + stride]);
    }
  }
}

bool rr_holds_subnormal(std::span<const float> values) {
  const auto count = static_cast<std::int64_t>(values.size());
  std::atomic<bool> found{false};
  core::parallel_work(count, 1, [&](std::int64_t i0, std::int64_t i1) {
    if (has_subnormal(values.data() + i0, i1 - i0)) found.store(true, std::memory_order_relaxed);
  });
  return found.load(std::memory_order_relaxed);
}

void _rr_jitter_edges(bool on) { jitter_edges.store(on, std::memory_order_relaxed); }

void _rr_once_form(bool on) { once_form.store(on, std::memory_order_relaxed); }

void _rr_move_edges(std::span<std::int64_t> edges, std::span<const std::int64_t> cost, std::int64_t per,
                    std::int64_t move, std::int64_t least) {
  const auto parts = static_cast<std::int64_t>(edges.size()) - 1;
  if (parts < 2) return;
  const std::int64_t half = edges[static_cast<std::size_t>(parts)];
  if (per < 1 || least < 1 || static_cast<std::int64_t>(cost.size()) * per < parts || half < least * parts)
    DERUZO_ABORT("_rr_move_edges: fewer costs than tasks, or fewer than the least slots a part");
  // Weights 2^32 / cost, at least 1 (so a cost past 2^32, a task paused for many rounds,
  // leaves no zero total). Edge p's target is half · (the weights of parts below p) / total,
  // rounded down; it grows by the same step through a task's parts, so it is carried as a
  // quotient and remainder, with two divisions per task instead of one per edge (this runs
  // once a round).
  constexpr std::int64_t kScale = std::int64_t{1} << 32;
  const auto weight = [&](std::int64_t task) {
    return std::max<std::int64_t>(kScale / std::max<std::int64_t>(cost[static_cast<std::size_t>(task)], 1), 1);
  };
  std::int64_t total = 0;
  for (std::int64_t p0 = 0; p0 < parts; p0 += per) total += weight(p0 / per) * std::min(per, parts - p0);
  std::int64_t quot = 0, rem = 0, step_quot = 0, step_rem = 0;
  for (std::int64_t p = 1; p < parts; ++p) {
    if ((p - 1) % per == 0) {
      std::int64_t step = 0;
      const std::int64_t w = weight((p - 1) / per);
      if (__builtin_mul_overflow(half, w, &step)) {
        step_quot = static_cast<std::int64_t>(static_cast<__int128>(half) * w / total);
        step_rem = static_cast<std::int64_t>(static_cast<__int128>(half) * w % total);
      } else {
        step_quot = step / total;
        step_rem = step % total;
      }
    }
    rem += step_rem;
    const std::int64_t carry = rem >= total ? 1 : 0;  // (branch-free: the carries come at random)
    rem -= carry * total;
    quot += step_quot + carry;
    std::int64_t& e = edges[static_cast<std::size_t>(p)];
    e = std::clamp(quot, e - move, e + move);
  }
  hold_least(edges, least);
}

OffFold rr_off_fold(std::span<const float> a, std::int64_t n) {
  if (n <= 0) return {0.0f, 0.0f};
  if (static_cast<std::int64_t>(a.size()) < n * n) DERUZO_ABORT("rr_off_fold: matrix shorter than n*n");
  // Each row's chain is its own, so the rows run in parallel; the folds keep their order.
  std::vector<float> row_off(static_cast<std::size_t>(n)), row_diag(static_cast<std::size_t>(n));
  core::parallel_work(n, n, [&](std::int64_t t0, std::int64_t t1) {
    for (std::int64_t t = t0; t < t1; ++t) {
      const float* row = a.data() + t * n;
      float acc = 0.0f;
      for (std::int64_t j = 0; j < t; ++j) acc = flush(std::fma(row[j], row[j], acc));
      for (std::int64_t j = t + 1; j < n; ++j) acc = flush(std::fma(row[j], row[j], acc));
      row_off[t] = acc;
      row_diag[t] = fmul(row[t], row[t]);
    }
  });
  const std::int64_t nb = (n + 255) / 256;
  std::vector<float> off_part(static_cast<std::size_t>(nb)), diag_part(static_cast<std::size_t>(nb));
  std::array<float, 256> lo, ld;
  for (std::int64_t b = 0; b < nb; ++b) {
    lo.fill(0.0f);
    ld.fill(0.0f);
    for (std::int64_t l = 0; l < 256 && 256 * b + l < n; ++l) {
      lo[l] = row_off[256 * b + l];
      ld[l] = row_diag[256 * b + l];
    }
    _rr_tree(lo, ld);
    off_part[b] = lo[0];
    diag_part[b] = ld[0];
  }
  lo.fill(0.0f);
  ld.fill(0.0f);
  for (std::int64_t l = 0; l < 256; ++l)
    for (std::int64_t b = l; b < nb; b += 256) {
      lo[l] = flush(lo[l] + off_part[b]);
      ld[l] = flush(ld[l] + diag_part[b]);
    }
  _rr_tree(lo, ld);
  return {lo[0], ld[0]};
}

EighResult host_eigh_rr(std::vector<float> a, std::vector<float> v, std::int64_t n,
                        std::int64_t max_sweeps, float tol) {
  const std::int64_t nn = n > 0 ? n * n : 0;
  if (static_cast<std::int64_t>(v.size()) < nn) DERUZO_ABORT("host_eigh_rr: v shorter than n*n");
  if (static_cast<std::int64_t>(a.size()) < nn) DERUZO_ABORT("host_eigh_rr: a shorter than n*n");
  const float tol2 = fmul(tol, tol);
  const std::int64_t m = n % 2 == 0 ? n : n + 1;
  const std::int64_t half = m / 2;
  if (max_sweeps < 0) {
    for (std::int64_t i = 0; i < n; ++i)
      for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = i == j ? 1.0f : 0.0f;
    return {false, 0, std::move(a), std::move(v)};
  }

  const bool wide = core::wide_kernels();
  VBatch vb;
  vb.n = n;
  vb.half = half > 0 ? half : 0;
  // Blocks of four (else two) vectors' rows share each pair's reads among more work, as long
  // as every worker still gets two blocks of v: the blocks of a vector pass are claimed, so a
  // worker taken off its core holds up the pass by the block it is in, not by its whole share.
  // Where four vectors would leave a part one block, two, as long as every part still gets a
  // block (the pass's instructions, 8-lane form: two vectors 1.15 those of four, one 1.8).
  const std::int64_t width = wide ? 16 : 8, tasks = task_count(n, half);
  const auto blocks_of = [&](std::int64_t rows) { return (n + rows - 1) / rows; };
  vb.lanes = width;
  if (blocks_of(4 * width) >= (tasks > 1 ? 2 * tasks : 1))
    vb.lanes = 4 * width;
  else if (blocks_of(2 * width) >= tasks)
    vb.lanes = 2 * width;
  vb.tables = tasks >= kLagParts && n >= kLagOrder ? 3 : 1;
  const std::size_t held = static_cast<std::size_t>(vb.tables * kBatch * std::max<std::int64_t>(half, 1));
  vb.p.assign(held, 0);
  vb.q.assign(held, -1);
  vb.c.assign(held, 0.0f);
  vb.s.assign(held, 0.0f);
  const std::int64_t L = vb.lanes;
  const std::int64_t block_floats = vb.block_count() * n * L;
  vb.blocks = core::alloc_zeroed_floats(block_floats);
  for (std::int64_t i = 0; i < n; ++i) vb.blocks[((i / L) * n + i) * L + i % L] = 1.0f;
  std::int64_t done = 0;
  float first = 0.0f, total = 0.0f;
  bool converged = false;
  Sweeper sweeper(a.data(), n, vb, wide);
  for (;;) {
    OffFold f;
    core::with_denormals_as_zero_if(sweeper.clean(), [&] { f = rr_off_fold(a, n); });
    total = flush(f.off + f.diag);
    if (done == 0) first = total;
    converged = f.off <= fmul(total, tol2);
    if (converged || done == max_sweeps) break;
    if (done == 0) mirror_first_round_reads(a.data(), n, m);
    sweeper.sweep(std::isfinite(total));
    ++done;
  }
  sweeper.flush_vectors();
  const bool clean = sweeper.clean();
  core::parallel_work(n, n, [&](std::int64_t i0, std::int64_t i1) {
    for (std::int64_t i = i0; i < i1; ++i) {
      for (std::int64_t j = 0; j < n; ++j) v[i * n + j] = flush(vb.blocks[((i / L) * n + j) * L + i % L]);
      if (clean)
        for (std::int64_t j = 0; j < n; ++j) a[i * n + j] = flush(a[i * n + j]);
    }
  });
  const float drift = std::fabs(flush(total - first));
  const float limit = fmul(first, 0.001f);
  const bool ok = converged && limit >= drift;
  return {ok, done, std::move(a), std::move(v)};
}

}  // namespace deruzo::x_decomp
