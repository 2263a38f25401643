// What a sweep of the round-robin Jacobi eigen-solver would cost if each 2 x 2 block were
// computed once, by the row pair of the lower slot, instead of once by each of its two row
// pairs. Element (x, y) is then current only in the row of the lower of the two slots that
// held x and y in the last round; the copy in the other row is stale. Between two rounds the
// a-indices move down one slot and the b-indices up one, so the order of two slots flips
// only for slot i's b (r for slot 0) against slot i + 1's a: one element per slot copied
// across per round. The element that a slot's rotation reads sits in the row of its b index
// (row m - 1 for slot 0). Before the convergence fold, both triangles are made current again
// (the mirror pass).
//
// Prototype for timings and bit checks only: even n, AVX-512, a matrix without subnormals
// (the kernels then skip their flushes under denormals-are-zero, as the solver does).
//   build/bench/jacobi_once [check] [nan] [nokernels] [notiming] [n ...]   (default 1000 2000)
// Times per round on one worker: today's row-pair kernel over all slots, the once kernel, the
// flip copies (`nokernels` skips them); then one sweep (rounds, vector passes, the mirror
// pass) at the pool's worker count (DERUZO_CPU_THREADS), one phase per round, against
// host_eigh_rr with one sweep and with none, and each part's busy time in the rounds
// (`notiming` skips all this). `check`: hashes of a and v after each of three sweeps, the
// once form's against host_eigh_rr's. `nan`: one NaN and one infinity in the input, the words
// of a and v after a sweep compared (the two forms may differ in a NaN's sign, so a solver
// would run the once form only on sweeps that begin and end finite).
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "common/flush.hpp"
#include "core/isa.hpp"
#include "core/mxcsr.hpp"
#include "core/parallel.hpp"
#include "core/phases.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/rr.hpp"
#include "x_decomp/rr_kernels.hpp"
#include "core/vec_lanes_wide.hpp"
#include "jacobi_inputs.hpp"

#pragma GCC push_options
#pragma GCC target("avx512f,avx512dq,avx512bw,avx512vl")
#include "x_decomp/rr_kernels_body.hpp"

namespace deruzo::x_decomp::rr_kernels::detail {
namespace {

// Row pair R of round rv.r (even n, unflushed steps): its diagonal block and its blocks
// against the column slots above it only, stored into its own two rows.
template <class L>
void row_pair_once(const RoundView& rv, std::int64_t R) {
  const std::int64_t n = rv.n, half = rv.half, r = rv.r, mod = 2 * half - 1;
  const auto a_of = [&](std::int64_t k) { return r + k >= mod ? r + k - mod : r + k; };
  const auto b_of = [&](std::int64_t k) { return r - k < 0 ? r - k + mod : r - k; };
  std::int64_t u = r, w = mod, cur = mod, other = r;
  if (R != 0) {
    const std::int64_t x = a_of(R), y = b_of(R);
    u = x < y ? x : y;
    w = x < y ? y : x;
    cur = y;
    other = x;
  }
  float* a = rv.a;
  const float cR = rv.c[R], sR = rv.s[R];
  {
    const float t = flush(flush(sR) / flush(cR));
    const float d = fmul(t, a[cur * n + other]);
    a[u * n + u] = flush(a[u * n + u] - d);
    a[w * n + w] = flush(a[w * n + w] + d);
    a[u * n + w] = 0.0f;
    a[w * n + u] = 0.0f;
  }
  float* ru = a + u * n;
  float* rw = a + w * n;
  const std::int64_t next = R + 1;
  Ahead ahead{a, a, n, n};
  if (next >= 1 && next < half) ahead = {a + a_of(next) * n, a + b_of(next) * n, a_of(next + 1 < half ? next + 1 : next), n};
  // Column slots R + 1 .. half - 1, cut where either index run wraps and where the smaller
  // index moves from one run to the other (as in the row-pair kernel).
  std::array<std::int64_t, 4> cut{R + 1, mod - r, r + 1, half};
  for (std::int64_t& x : cut) x = std::clamp(x, R + 1, half);
  std::sort(cut.begin(), cut.end());
  for (std::size_t i = 0; i + 1 < cut.size(); ++i) {
    const std::int64_t s0 = cut[i], s1 = cut[i + 1];
    if (s0 >= s1) continue;
    const std::int64_t a0 = a_of(s0), b0 = b_of(s0);
    const std::int64_t cross = s0 + (b0 - a0) / 2 + 1;
    const std::int64_t sw = a0 > b0 ? s0 : cross < s1 ? cross : s1;
    if (sw > s0) run<L, false, false, true, false>(ru, rw, rv.c, rv.s, cR, sR, s0, sw, a0, b0, ahead);
    if (s1 > sw) {
      const std::int64_t a1 = a0 + (sw - s0), b1 = b0 - (sw - s0);
      run<L, false, true, true, false>(ru, rw, rv.c, rv.s, cR, sR, sw, s1, a1, b1, ahead);
    }
  }
}

}  // namespace
}  // namespace deruzo::x_decomp::rr_kernels::detail

namespace {
void once16(const deruzo::x_decomp::rr_kernels::RoundView& rv, std::int64_t R) {
  deruzo::x_decomp::rr_kernels::detail::row_pair_once<deruzo::core::Lanes16>(rv, R);
}
}  // namespace

#pragma GCC pop_options

namespace {

using deruzo::flush;
namespace xd = deruzo::x_decomp;
namespace rk = deruzo::x_decomp::rr_kernels;

using jacobi_bench::now;
using jacobi_bench::symmetric;

std::uint64_t fnv(const std::vector<float>& x) { return jacobi_bench::digest({&x}); }

// The sweeps of the once form over a (even n), with v in blocks of 64 rows, one phase per
// round on `parts` parts (contiguous slot ranges sized by the triangle's work).
class OnceSweeper {
 public:
  static constexpr std::int64_t kBatch = 64, kLanes = 64;
  OnceSweeper(float* a, std::int64_t n, std::int64_t parts)
      : a_(a), n_(n), half_(n / 2), m_(n), parts_(parts), edges_(static_cast<std::size_t>(parts + 1)),
        edge_count_(std::make_unique<std::atomic<std::int64_t>[]>(static_cast<std::size_t>(parts + 1))) {
    for (auto& t : c_) t.assign(static_cast<std::size_t>(half_), 0.0f);
    for (auto& t : s_) t.assign(static_cast<std::size_t>(half_), 0.0f);
    const std::size_t held = static_cast<std::size_t>(2 * kBatch * half_);
    p_.assign(held, 0);
    q_.assign(held, 0);
    hc_.assign(held, 0.0f);
    hs_.assign(held, 0.0f);
    blocks_.assign(static_cast<std::size_t>(((n + kLanes - 1) / kLanes) * n * kLanes), 0.0f);
    for (std::int64_t i = 0; i < n; ++i) blocks_[((i / kLanes) * n + i) * kLanes + i % kLanes] = 1.0f;
    // Work of row pair R: half - R blocks and a fixed cost of about 48 more (its diagonal block, the runs' masked and overlapping ends, its flip and its rotation).
    std::vector<double> pre(static_cast<std::size_t>(half_ + 1), 0.0);
    for (std::int64_t R = 0; R < half_; ++R) pre[R + 1] = pre[R] + static_cast<double>(half_ - R + 48);
    edges_[0] = 0;
    for (std::int64_t t = 1; t < parts_; ++t) {
      const double goal = pre[half_] * static_cast<double>(t) / static_cast<double>(parts_);
      edges_[t] = std::lower_bound(pre.begin(), pre.end(), goal) - pre.begin();
      edges_[t] = std::max(edges_[t], edges_[t - 1] + 2);
    }
    edges_[parts_] = half_;
  }

  double t_rounds = 0, t_vectors = 0, t_mirror = 0;
  double t_passes = 0;  // part 0's time in the vector passes of the sweeps

  void sweep() {
    const double t0 = now();
    form(0, 0, half_);
    // Phases: the rounds, with a vector pass after every kBatch rounds held (the table holds
    // two batches, so the next rounds' rotations go into the other while a pass runs).
    plan_.clear();
    for (std::int64_t r = 0; r < m_ - 1; ++r) {
      plan_.push_back({r, 0});
      if (base_ + r + 1 - applied_ == kBatch) {
        plan_.push_back({-1, applied_});
        applied_ += kBatch;
      }
    }
    for (std::int64_t e = 0; e <= parts_; ++e) edge_count_[e].store(0, std::memory_order_relaxed);
    deruzo::core::host_phases(parts_, static_cast<std::int64_t>(plan_.size()),
                              [this](std::int64_t f, std::int64_t t) { phase(f, t); });
    const double t1 = now();
    t_rounds += t1 - t0;
    base_ += m_ - 1;
    mirror(m_ - 2);
    t_mirror += now() - t1;
  }

  void flush_vectors() {
    if (base_ == applied_) return;
    const double t0 = now();
    vectors_all();
    t_vectors += now() - t0;
  }

  // a and v as host_eigh_rr returns them.
  std::vector<float> a_out() const {
    std::vector<float> out(a_, a_ + n_ * n_);
    for (float& x : out) x = flush(x);
    return out;
  }
  std::vector<float> v_out() const {
    std::vector<float> v(static_cast<std::size_t>(n_ * n_));
    for (std::int64_t i = 0; i < n_; ++i)
      for (std::int64_t j = 0; j < n_; ++j) v[i * n_ + j] = flush(blocks_[((i / kLanes) * n_ + j) * kLanes + i % kLanes]);
    return v;
  }

 private:
  std::int64_t a_of(std::int64_t r, std::int64_t k) const { return (r + k) % (m_ - 1); }
  std::int64_t b_of(std::int64_t r, std::int64_t k) const { return ((r - k) % (m_ - 1) + (m_ - 1)) % (m_ - 1); }

  void phase(std::int64_t f, std::int64_t t) {
    const std::int64_t r = plan_[static_cast<std::size_t>(f)].r;
    if (r < 0) {
      vectors_part(t, plan_[static_cast<std::size_t>(f)].from);
      return;
    }
    const double busy0 = now();
    const std::int64_t k0 = edges_[t], k1 = edges_[t + 1];
    const rk::RoundView rv{a_, n_, half_, r, c_[r % 2].data(), s_[r % 2].data(), false};
    deruzo::core::with_denormals_as_zero([&] {
      for (std::int64_t R = k0; R < k1; ++R) once16(rv, R);
      // The flips of slots i (in this part) against i + 1: row b_i's copy into row a_{i+1}.
      for (std::int64_t i = k0; i < k1 && i + 1 < half_; ++i) {
        const std::int64_t lo = i == 0 ? r : b_of(r, i), hi = a_of(r, i + 1);
        a_[hi * n_ + lo] = a_[lo * n_ + hi];
      }
    });
    if (r + 1 >= m_ - 1) return;
    // The next round's rotations: slot k reads slots k - 1 and k + 1 of this round.
    const bool left = t > 0, right = t + 1 < parts_;
    form(r + 1, left ? k0 + 1 : 0, right ? k1 - 1 : half_);
    if (left && edge_count_[t].fetch_add(1, std::memory_order_acq_rel) % 2 == 1) form(r + 1, k0 - 1, k0 + 1);
    if (right && edge_count_[t + 1].fetch_add(1, std::memory_order_acq_rel) % 2 == 1) form(r + 1, k1 - 1, k1 + 1);
    busy_[static_cast<std::size_t>(t)] += now() - busy0;
  }

 public:
  // Each part's time in the round phases, summed over the sweeps.
  std::vector<double> busy_ = std::vector<double>(64, 0.0);

 private:

  // Round r's rotations of slots [k0, k1), recorded for v.
  void form(std::int64_t r, std::int64_t k0, std::int64_t k1) {
    constexpr std::int64_t kBlock = 64;
    alignas(64) float app[kBlock], aqq[kBlock], apq[kBlock];
    float* c = c_[r % 2].data();
    float* s = s_[r % 2].data();
    const std::int64_t o = ((base_ + r) % (2 * kBatch)) * half_;
    for (std::int64_t b = k0; b < k1; b += kBlock) {
      const std::int64_t e = std::min(k1, b + kBlock);
      for (std::int64_t k = b; k < e; ++k) {
        const auto [p, q] = xd::rr_pair(r, k, m_);
        const std::int64_t cur = k == 0 ? m_ - 1 : b_of(r, k), other = k == 0 ? r : a_of(r, k);
        app[k - b] = a_[p * n_ + p];
        aqq[k - b] = a_[q * n_ + q];
        apq[k - b] = a_[cur * n_ + other];
        p_[o + k] = static_cast<std::int32_t>(p);
        q_[o + k] = static_cast<std::int32_t>(q);
      }
      rk::kLanes16.schur_rotations(app, aqq, apq, c + b, s + b, e - b);
    }
    std::copy(c + k0, c + k1, hc_.begin() + o + k0);
    std::copy(s + k0, s + k1, hs_.begin() + o + k0);
  }

  rk::HeldRounds held(std::int64_t from, std::int64_t rounds) const {
    const std::int64_t o = (from % (2 * kBatch)) * half_;
    return {p_.data() + o, q_.data() + o, hc_.data() + o, hs_.data() + o, half_, rounds, false, kLanes};
  }
  // Rounds [from, from + rounds) of the ring on v's blocks [b0, b1), in two pieces where it wraps.
  void apply(std::int64_t from, std::int64_t rounds, std::int64_t b0, std::int64_t b1) {
    const std::int64_t first = std::min(rounds, 2 * kBatch - from % (2 * kBatch));
    deruzo::core::with_denormals_as_zero([&] {
      rk::kLanes16.apply_rounds(held(from, first), blocks_.data(), n_, b0, b1);
      if (rounds > first) rk::kLanes16.apply_rounds(held(from + first, rounds - first), blocks_.data(), n_, b0, b1);
    });
  }

  void vectors_part(std::int64_t t, std::int64_t from) {
    const auto [b0, b1] = deruzo::core::task_range(t, (n_ + kLanes - 1) / kLanes, parts_);
    const double t0 = now();
    apply(from, kBatch, b0, b1);
    if (t == 0) t_passes += now() - t0;
  }

  void vectors_all() {
    deruzo::core::parallel_work((n_ + kLanes - 1) / kLanes, 1,
                                [&](std::int64_t b0, std::int64_t b1) { apply(applied_, base_ - applied_, b0, b1); });
    applied_ = base_;
  }

  // Both copies of every off-diagonal element current, after round r: the copy in the row of
  // the lower slot wins. Tiles of 32 x 32, split over the workers by tile rows.
  void mirror(std::int64_t r) {
    std::vector<std::int64_t> slot(static_cast<std::size_t>(n_));
    for (std::int64_t k = 0; k < half_; ++k) {
      const auto [p, q] = xd::rr_pair(r, k, m_);
      slot[p] = slot[q] = k;
    }
    constexpr std::int64_t T = 32;
    const std::int64_t tiles = (n_ + T - 1) / T;
    deruzo::core::parallel_work(tiles, n_ * T, [&](std::int64_t t0, std::int64_t t1) {
      for (std::int64_t ti = t0; ti < t1; ++ti)
        for (std::int64_t tj = ti; tj < tiles; ++tj)
          for (std::int64_t i = ti * T; i < std::min(n_, ti * T + T); ++i)
            for (std::int64_t j = std::max(tj * T, i + 1); j < std::min(n_, tj * T + T); ++j) {
              if (slot[i] < slot[j])
                a_[j * n_ + i] = a_[i * n_ + j];
              else if (slot[j] < slot[i])
                a_[i * n_ + j] = a_[j * n_ + i];
            }
    });
  }

  float* a_;
  std::int64_t n_, half_, m_, parts_;
  std::vector<std::int64_t> edges_;
  std::unique_ptr<std::atomic<std::int64_t>[]> edge_count_;
  std::array<std::vector<float>, 2> c_, s_;
  std::vector<std::int32_t> p_, q_;
  std::vector<float> hc_, hs_, blocks_;
  struct Step {
    std::int64_t r, from;  // the round, or -1 and the first round of a vector pass
  };
  std::vector<Step> plan_;
  std::int64_t base_ = 0, applied_ = 0;  // rounds run before this sweep; rounds applied to v
};

// Per-round kernel times (one worker): today's row pairs over all slots against the once
// kernel and the flip copies.
void time_kernels(std::int64_t n) {
  const std::int64_t half = n / 2, m = n;
  auto a = symmetric(n, 7);
  std::mt19937 g(9);
  std::normal_distribution<float> nd(0.0f, 1.0f);
  std::vector<float> c(half), s(half);
  for (std::int64_t i = 0; i < half; ++i) {
    const float t = 0.01f * nd(g);
    c[i] = 1.0f / std::sqrt(1.0f + t * t);
    s[i] = t * c[i];
  }
  const std::int64_t reps = std::max<std::int64_t>(8, 4'000'000'000 / (n * n * n));
  const auto& k16 = rk::kLanes16;
  double today = 1e30, once = 1e30, flips = 1e30;
  for (int trial = 0; trial < 5; ++trial) {
    double t0 = now();
    deruzo::core::with_denormals_as_zero([&] {
      for (std::int64_t rep = 0; rep < reps; ++rep) {
        const rk::RoundView rv{a.data(), n, half, rep % (m - 1), c.data(), s.data(), false};
        for (std::int64_t R = 0; R < half; ++R) k16.row_pair(rv, R);
      }
    });
    today = std::min(today, (now() - t0) / static_cast<double>(reps));
    t0 = now();
    deruzo::core::with_denormals_as_zero([&] {
      for (std::int64_t rep = 0; rep < reps; ++rep) {
        const rk::RoundView rv{a.data(), n, half, rep % (m - 1), c.data(), s.data(), false};
        for (std::int64_t R = 0; R < half; ++R) once16(rv, R);
      }
    });
    once = std::min(once, (now() - t0) / static_cast<double>(reps));
    t0 = now();
    for (std::int64_t rep = 0; rep < reps; ++rep) {
      const std::int64_t r = rep % (m - 1), mod = m - 1;
      for (std::int64_t i = 0; i + 1 < half; ++i) {
        const std::int64_t lo = i == 0 ? r : (r - i + mod) % mod, hi = (r + i + 1) % mod;
        a[hi * n + lo] = a[lo * n + hi];
      }
    }
    flips = std::min(flips, (now() - t0) / static_cast<double>(reps));
  }
  std::printf("n=%lld one worker, per round: today's row pairs %.1f us, once %.1f us (%.2f), flips %.2f us\n",
              static_cast<long long>(n), today * 1e6, once * 1e6, once / today, flips * 1e6);
}

}  // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  std::vector<std::int64_t> sizes;
  bool check = false, kernels = true, nan = false, timing = true;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    if (arg == "check")
      check = true;
    else if (arg == "nokernels")
      kernels = false;
    else if (arg == "nan")
      nan = true;
    else if (arg == "notiming")
      timing = false;
    else
      sizes.push_back(std::atoll(argv[i]));
  }
  if (sizes.empty()) sizes = {1000, 2000};
  if (!deruzo::core::wide_kernels()) {
    std::printf("needs AVX-512\n");
    return 1;
  }
  deruzo::runtime::ensure_runtime();
  const std::int64_t parts = deruzo::core::host_task_count(1 << 20);
  std::printf("workers %lld\n", static_cast<long long>(parts));
  for (const std::int64_t n : sizes) {
    if (n % 2 != 0 || n < 64) continue;
    if (kernels) time_kernels(n);
    const auto a0 = symmetric(n, 7);
    const std::vector<float> v0(static_cast<std::size_t>(n * n));
    if (nan) {
      // One NaN and one infinity: the once form's words against host_eigh_rr's after a sweep.
      auto b0 = a0;
      b0[3 * n + 5] = b0[5 * n + 3] = std::nanf("");
      b0[7 * n + 11] = b0[11 * n + 7] = INFINITY;
      auto a = b0;
      OnceSweeper once(a.data(), n, parts);
      once.sweep();
      once.flush_vectors();
      const auto ref = xd::host_eigh_rr(b0, v0, n, 1, 0.0f);
      for (int which = 0; which < 2; ++which) {
        const auto mine = which == 0 ? once.a_out() : once.v_out();
        const auto& theirs = which == 0 ? ref.a : ref.v;
        std::int64_t differ = 0, sign_only = 0, nans = 0;
        for (std::size_t i = 0; i < mine.size(); ++i) {
          std::uint32_t x, y;
          std::memcpy(&x, &mine[i], 4);
          std::memcpy(&y, &theirs[i], 4);
          nans += std::isnan(theirs[i]);
          if (x == y) continue;
          ++differ;
          sign_only += (x ^ y) == 0x80000000u && std::isnan(mine[i]);
        }
        std::printf("n=%lld NaN/inf input, %s: %lld NaN words, %lld differ, %lld of them in a NaN's sign only\n",
                    static_cast<long long>(n), which == 0 ? "a" : "v", static_cast<long long>(nans),
                    static_cast<long long>(differ), static_cast<long long>(sign_only));
      }
    }
    if (check) {
      auto a = a0;
      OnceSweeper once(a.data(), n, parts);
      for (int s = 1; s <= 3; ++s) {
        once.sweep();
        auto ref = xd::host_eigh_rr(a0, v0, n, s, 0.0f);
        OnceSweeper* o = &once;
        o->flush_vectors();
        const auto ao = o->a_out(), vo = o->v_out();
        std::printf("n=%lld sweep %d: a %016llx %016llx v %016llx %016llx %s\n", static_cast<long long>(n), s,
                    static_cast<unsigned long long>(fnv(ao)), static_cast<unsigned long long>(fnv(ref.a)),
                    static_cast<unsigned long long>(fnv(vo)), static_cast<unsigned long long>(fnv(ref.v)),
                    ao == ref.a && vo == ref.v ? "same" : "DIFFER");
      }
    }
    if (!timing) continue;
    double t_today = 1e30, t_none = 1e30, t_once = 1e30, t_mirror = 1e30, t_vec = 1e30, t_passes = 1e30;
    for (int rep = 0; rep < 3; ++rep) {
      double t0 = now();
      (void)xd::host_eigh_rr(a0, v0, n, 1, 1e-7f);
      t_today = std::min(t_today, now() - t0);
      t0 = now();
      (void)xd::host_eigh_rr(a0, v0, n, 0, 1e-7f);
      t_none = std::min(t_none, now() - t0);
      auto a = a0;
      OnceSweeper once(a.data(), n, parts);
      once.sweep();
      once.flush_vectors();
      t_once = std::min(t_once, once.t_rounds + once.t_mirror + once.t_vectors);
      t_mirror = std::min(t_mirror, once.t_mirror);
      t_vec = std::min(t_vec, once.t_vectors);
      t_passes = std::min(t_passes, once.t_passes);
      if (rep == 2) {
        std::printf("n=%lld parts' busy time in the rounds:", static_cast<long long>(n));
        for (std::int64_t t = 0; t < parts; ++t) std::printf(" %.4f", once.busy_[static_cast<std::size_t>(t)]);
        std::printf(" s\n");
      }
    }
    std::printf("n=%lld %lld workers: today one sweep %.4f s (none %.4f: sweep %.4f); once sweep %.4f s "
                "(mirror pass %.4f, last vector pass %.4f, part 0 in the vector passes %.4f); once/today %.2f\n",
                static_cast<long long>(n), static_cast<long long>(parts), t_today, t_none, t_today - t_none,
                t_once, t_mirror, t_vec, t_passes, t_once / (t_today - t_none));
  }
  return 0;
}
