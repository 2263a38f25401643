#include "x_decomp/nmf.hpp"

#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <optional>
#include <vector>

#include "core/crowding.hpp"
#include "core/host_lanes.hpp"
#include "core/parallel.hpp"
#include "runtime/runtime.hpp"
#include "x_decomp/host_ew.hpp"
#include "x_decomp/nmf_lines.hpp"

namespace deruzo::x_decomp::nmf {

namespace {

constexpr double kEps = 0x1p-23;
constexpr double kTiny = 0x1p-126;

// The toolkit's square root as op 7 applies it (0 for a value not above 0).
float sqrt32(float v) { return cells::ew_cell(7, v, 0.0f, 0.0f, 0.0f); }

// From this many multiply-adds, on at most kLinesTasks workers, a fit lays X out for products
// in claimed pieces of rows (NmfLines): there the products are bound by the cores, and the
// layout packs more cheaply than X's engine pack (10-13% off the 10000 × 2000, k 32 fit at
// 1 and 4 workers). On more workers they are bound by memory, and the engine pack, read in
// place by its tiles, is faster (15-25% per product at 16 and 32). Factors of one column,
// and X of one row or column, keep the pack (their products take another path).
constexpr std::int64_t kLinesWork = std::int64_t{1} << 23;
constexpr std::int64_t kLinesTasks = 4;

bool lines_fit(const Mat& X, std::int64_t k) {
  return X.rows >= 2 && X.cols >= 2 && k >= 2 &&
         core::host_sat_mul(core::host_sat_mul(X.rows, X.cols), k) >= kLinesWork &&
         gemm::host::engine_default_tasks() <= kLinesTasks;
}

// Fits whose products X·B reach this many multiply-adds, on this many workers or more,
// watch for threads whose core another process shares and run every loop of the iterations
// after two windows in a row found the same with that many tasks fewer (core::CrowdWatch's
// fewer rule, down to half): a product lasts less than the system's time slice, so a task
// taken off its core mid-piece holds it up whatever the split, while with one task fewer per
// shared core each task keeps a core of its own. A window is one per thread that runs the
// fit's tasks (the caller's and the pool workers' it calls on), read from the calling thread
// between iterations, over whole iterations of kWindowNs or more: a thread sharing its core
// runs a time slice and waits one, so a window of about one slice finds it waiting all of it
// or none (three spinners on 3 of 32 cores: 0 or 200 % of 1.8 ms, by turns), while one of a
// few slices finds it waiting about half; on a quiet host every window waits almost nothing.
// Each window opens as the last closes, so a fit pays one read per thread each kWindowNs.
// Smaller fits are not watched.
constexpr std::int64_t kWatchedWork = std::int64_t{1} << 26;
constexpr std::int64_t kWatchedTasks = 4;
constexpr std::int64_t kWindowNs = 10'000'000;
// A drop is kept only if it pays: when the iterations of the first window after it (the
// iteration after the drop left out, while the system moves the tasks apart) take longer on
// average than those of the window before it, the fit goes back to the tasks it had and
// watches no more. With every core crowded, fewer tasks only get a smaller share of them.

std::atomic<int> forced_payoff{-1};
std::atomic<std::int64_t> window_ns{kWindowNs};

// The task bound of a fit's iterations (0: as the workers say), from its windows.
class Crowding {
 public:
  Crowding(const Mat& X, std::int64_t k, const NmfArgs& a)
      : most_(a.beta == 2.0 && a.max_iter >= 4 &&
                      core::host_sat_mul(core::host_sat_mul(X.rows, X.cols), k) >= kWatchedWork
                  ? gemm::host::engine_default_tasks()
                  : 0),
        watched_(most_ >= kWatchedTasks),
        watch_(watched_ ? most_ : 0),
        tasks_(most_),
        span_(window_ns.load(std::memory_order_relaxed)) {
    if (!watched_) return;
    // Task 0 of each range runs on the calling thread, tasks 1 .. most - 1 on their workers.
    std::vector<std::int64_t> tids(static_cast<std::size_t>(most_), 0);
    tids[0] = static_cast<std::int64_t>(syscall(SYS_gettid));
    runtime::cpu_worker_thread_ids(tids.data() + 1, most_ - 1);
    threads_.emplace(tids);
    waits_.resize(tids.size());
  }

  // The bound for iteration i (from 1), called before it. The first iteration, which wakes
  // the pool, is in no window.
  std::int64_t next(std::int64_t i) {
    if (!watched_ || i == 1) return bound();
    const std::int64_t now = core::host_lanes::host_now();
    if (i == 2) {
      open(now);
      return bound();
    }
    ++iterations_;
    if (now - opened_ < span_) return bound();
    const std::int64_t took = (now - opened_) / iterations_;
    if (settling_) {  // the iteration after a drop
      settling_ = false;
      open(now);
      return bound();
    }
    if (trial_) {
      trial_ = false;
      if (!paid(took)) {
        tasks_ = kept_tasks_;
        watched_ = false;
        return bound();
      }
      open(now);
      return bound();
    }
    // The window just closed: found_, the tasks for the iterations after it when they are
    // fewer (0 when not), and seen_, the same of the window before.
    for (std::int64_t t = 0; t < threads_->size(); ++t) {
      const std::int64_t from = waits_[static_cast<std::size_t>(t)], to = threads_->wait_ns(t);
      if (from >= 0 && to >= 0) watch_.count(t, to - from, now - opened_);
      waits_[static_cast<std::size_t>(t)] = to;
    }
    seen_ = found_;
    const std::int64_t tasks = watch_.fewer(tasks_, most_);
    found_ = tasks < tasks_ ? tasks : 0;
    opened_ = now;
    iterations_ = 0;
    if (found_ > 0 && seen_ > 0) {
      kept_tasks_ = tasks_;
      kept_took_ = took;
      tasks_ = std::max(found_, seen_);
      found_ = seen_ = 0;
      settling_ = trial_ = true;
      span_ = 1;  // the settling iteration alone
    }
    return bound();
  }

 private:
  std::int64_t bound() const { return tasks_ < most_ ? tasks_ : 0; }

  // A window from now, of whole iterations.
  void open(std::int64_t now) {
    if (!trial_)
      for (std::int64_t t = 0; t < threads_->size(); ++t) waits_[static_cast<std::size_t>(t)] = threads_->wait_ns(t);
    opened_ = now;
    iterations_ = 0;
    span_ = window_ns.load(std::memory_order_relaxed);
  }

  bool paid(std::int64_t took) const {
    const int forced = forced_payoff.load(std::memory_order_relaxed);
    return forced >= 0 ? forced != 0 : took <= kept_took_;
  }

  std::int64_t most_;
  bool watched_;
  core::CrowdWatch watch_;
  std::optional<core::ThreadWaits> threads_;
  std::vector<std::int64_t> waits_;  // each thread's wait as the window opened
  std::int64_t tasks_, kept_tasks_ = 0, found_ = 0, seen_ = 0;
  std::int64_t span_;             // ns: the open window closes after the iteration that ends past it
  std::int64_t opened_ = 0;       // host_now() as the open window opened
  std::int64_t iterations_ = 0;   // whole iterations in the open window
  std::int64_t kept_took_ = 0;    // ns an iteration of the window before the drop
  bool settling_ = false, trial_ = false;
};

// X, and for the fits whose products take X whole (β = 2, more than one iteration) X and Xᵀ
// laid out once as left factors: each product then packs only its other operand, with the
// bits of the plain product.
struct Data {
  const Mat& X;
  std::optional<Kit::Pack> x, xt;
  mutable std::optional<NmfLines> lx, lxt;  // their right packings are kept between products
  mutable Crowding crowding;

  Data(const Kit& kit, const Mat& X_, std::int64_t k, const NmfArgs& a, bool transposed)
      : X(X_), crowding(X_, k, a) {
    if (a.beta != 2.0 || a.max_iter < 2) return;
    if (lines_fit(X, k)) {
      lx.emplace(X.cells(), X.rows, X.cols, X.cols, 1);
      if (transposed) lxt.emplace(X.cells(), X.cols, X.rows, 1, X.cols);
      return;
    }
    x = kit.pack(X, false);
    if (transposed) xt = kit.pack(X, true);
  }
  // X·B, Xᵀ·B and A·X with the bits of mm.
  Mat times(const Kit& kit, const Mat& B, bool tb) const {
    if (lx) {
      const std::int64_t c = tb ? B.rows : B.cols;
      Mat out(X.rows, c);
      lx->times(tb ? gemm::host::Operand{B.cells(), 1, X.cols} : gemm::host::Operand{B.cells(), c, 1}, c,
                {out.cells(), c, 1});
      return out;
    }
    return x ? kit.mm(*x, B, tb) : kit.mm(X, B, false, tb);
  }
  Mat t_times(const Kit& kit, const Mat& B) const {
    if (lxt) {
      Mat out(X.cols, B.cols);
      lxt->times({B.cells(), B.cols, 1}, B.cols, {out.cells(), B.cols, 1});
      return out;
    }
    return xt ? kit.mm(*xt, B, false) : kit.mm(X, B, true, false);
  }
  Mat times_x(const Kit& kit, const Mat& A, bool ta) const {
    if (lxt) {
      const std::int64_t c = ta ? A.cols : A.rows;
      Mat out(c, X.cols);
      lxt->times(ta ? gemm::host::Operand{A.cells(), c, 1} : gemm::host::Operand{A.cells(), 1, X.rows}, c,
                 {out.cells(), 1, X.cols});
      return out;
    }
    return xt ? kit.mm(A, *xt, ta) : kit.mm(A, X, ta, false);
  }
};

// P_ε = max(W·H, ε), then R = X ⊘ P_ε (β 1) or R = (X ⊘ P_ε) ⊘ P_ε with Q = 1 ⊘ P_ε (β 0).
std::pair<Mat, Mat> mu_ratio(const Kit& kit, const Mat& X, const Mat& W, const Mat& H, double beta) {
  const Mat pe = kit.ew1(5, kit.mm(W, H, false, false), kEps);
  if (beta == 1.0) return {kit.ew2(3, X, pe), Mat()};
  return {kit.ew2(3, kit.ew2(3, X, pe), pe), kit.ew1(16, pe, 0.0)};
}

// F ← F ⊙ update(N, D) after the penalties enter D; zero denominators read as ε.
void apply_step(const Kit& kit, Mat& F, const Mat& N, Mat D, double l1, double l2, double beta, const Mat& E) {
  if (l1 > 0.0) D = kit.ew1(22, D, l1);
  if (l2 > 0.0) D = kit.ew2s(4, D, F, l2);
  if (beta == 2.0) {
    F = kit.ew3(36, F, N, D, kEps);
    return;
  }
  const Mat safe = kit.ew3(35, kit.ew1(13, D, 0.0), D, E, 0.0);
  Mat delta = kit.ew2(3, N, safe);
  if (beta == 0.0) delta = kit.ew1(7, delta, 0.0);
  F = kit.ew2(2, F, delta);
}

void w_step(const Kit& kit, const Data& d, Mat& W, const Mat& H, const NmfArgs& a, const Mat& E) {
  const Mat& X = d.X;
  Mat N, D;
  if (a.beta == 2.0) {
    N = d.times(kit, H, true);
    D = kit.mm(W, kit.mm(H, H, false, true), false, false);
  } else {
    auto [R, Q] = mu_ratio(kit, X, W, H, a.beta);
    N = kit.mm(R, H, false, true);
    D = a.beta == 1.0 ? kit.ew2(0, Mat(W.rows, W.cols), kit::mat_t(kit.rowsum(H))) : kit.mm(Q, H, false, true);
  }
  apply_step(kit, W, N, std::move(D), a.l1_w, a.l2_w, a.beta, E);
}

void h_step(const Kit& kit, const Data& d, const Mat& W, Mat& H, const NmfArgs& a, const Mat& E, const Mat& O) {
  const Mat& X = d.X;
  Mat N, D;
  if (a.beta == 2.0) {
    N = d.times_x(kit, W, true);
    D = kit.mm(kit.mm(W, W, true, false), H, false, false);
  } else {
    auto [R, Q] = mu_ratio(kit, X, W, H, a.beta);
    N = kit.mm(W, R, true, false);
    if (a.beta == 1.0) {
      const Mat c = kit.colsum(W);
      D = kit.ew2(0, Mat(H.rows, H.cols), kit::mat_t(kit.ew3(35, kit.ew1(13, c, 0.0), c, O, 0.0)));
    } else {
      D = kit.mm(W, Q, true, false);
    }
  }
  apply_step(kit, H, N, std::move(D), a.l1_h, a.l2_h, a.beta, E);
}

// Component order of one sweep: 0 .. k − 1, or the stable order of k uniform draws from
// stream t + 201 (t then advances).
std::vector<std::int32_t> perm(const Kit& kit, std::int64_t k, const NmfArgs& a, std::int64_t& t) {
  if (!a.shuffle) {
    std::vector<std::int32_t> order(static_cast<std::size_t>(k > 0 ? k : 1), 0);
    for (std::int64_t j = 0; j < k; ++j) order[j] = static_cast<std::int32_t>(j);
    return order;
  }
  const Mat u = kit.rand(1, k, a.seed, t + 201, 0);
  ++t;
  return Kit::order_small(u);
}

// One coordinate sweep over the rows of F against the fixed factor G; the summed violation.
double cd_side(const Kit& kit, const Data& d, Mat& F, const Mat& G, double l1, double l2, bool transposed,
               const std::vector<std::int32_t>& order) {
  Mat C = kit.mm(G, G, true, false);
  Mat B = transposed ? d.t_times(kit, G) : d.times(kit, G, false);
  if (l2 != 0.0) C = kit.ew2s(4, C, kit::mat_eye(C.rows), l2);
  if (l1 != 0.0) B = kit.ew1(22, B, -static_cast<double>(static_cast<float>(l1)));
  Mat v(F.rows, 1);
  if (F.rows > 0) kit.ex.cd_rows(F.cells(), C.cells(), B.cells(), order.data(), v.cells(), F.rows, F.cols);
  return kit.total(v);
}

}  // namespace

double nmf_err(const Kit& kit, const Mat& X, const Mat& W, const Mat& H, double beta) {
  const Mat P = kit.mm(W, H, false, false);
  if (beta == 2.0) return sqrt32(static_cast<float>(kit.total(kit.ew2(21, X, P))));
  const Mat pe = kit.ew1(5, P, kEps);
  const Mat Z = kit.ew1(23, X, kEps);
  const Mat D = kit.ew2(3, X, pe);
  const Mat L = kit.ew1(10, D, kTiny);
  double r;
  if (beta == 1.0) {
    const double s_wh = Kit::word(kit.mm(kit.colsum(W), kit.rowsum(H), false, false));
    const double s1 = kit.total(kit.ew2(2, kit.ew2(2, X, L), Z));
    const double s2 = kit.total(kit.ew2(2, X, Z));
    r = (s1 + s_wh) - s2;
  } else {
    const double s_div = kit.total(kit.ew2(2, D, Z));
    const double s_log = kit.total(kit.ew2(2, L, Z));
    r = (s_div - static_cast<double>(X.rows * X.cols)) - s_log;
  }
  return r > 0.0 ? std::sqrt(2.0 * r) : 0.0;
}

std::int64_t nmf_mu(const Mat& X, Mat& W, Mat& H, const NmfArgs& a) {
  const Kit kit;
  const Mat E = kit::mat_const(kEps, 1, 1), O = kit::mat_const(1.0, 1, 1);
  // The error is read only by the stop rule, which runs when tol > 0.
  const double e0 = a.tol > 0.0 ? nmf_err(kit, X, W, H, a.beta) : 0.0;
  double e_prev = e0;
  if (a.max_iter < 1) return 0;
  const Data d(kit, X, W.cols, a, a.update_h);
  for (std::int64_t i = 1; i <= a.max_iter; ++i) {
    const core::TaskCap cap(d.crowding.next(i));
    w_step(kit, d, W, H, a, E);
    if (a.update_h) h_step(kit, d, W, H, a, E, O);
    if (a.tol > 0.0 && i % 10 == 0) {
      const double e = nmf_err(kit, X, W, H, a.beta);
      if (e0 == 0.0) return -1;
      const double rel = (e_prev - e) / e0;
      e_prev = e;
      if (rel < a.tol) return i;
    }
  }
  return a.max_iter;
}

std::int64_t nmf_cd(const Mat& X, Mat& W, Mat& H, const NmfArgs& a) {
  const Kit kit;
  if (a.max_iter < 1) return 0;
  Mat Ht = kit::mat_t(H);
  const Data d(kit, X, W.cols, a, a.update_h);
  std::int64_t t = 0, done = a.max_iter;
  double v_init = 0.0;
  for (std::int64_t i = 1; i <= a.max_iter; ++i) {
    const core::TaskCap cap(d.crowding.next(i));
    double v = cd_side(kit, d, W, Ht, a.l1_w, a.l2_w, false, perm(kit, W.cols, a, t));
    if (a.update_h) v += cd_side(kit, d, Ht, W, a.l1_h, a.l2_h, true, perm(kit, W.cols, a, t));
    if (i == 1) v_init = v;
    if (v_init == 0.0 || v / v_init <= a.tol) {
      done = i;
      break;
    }
  }
  if (a.update_h) H = kit::mat_t(Ht);
  return done;
}

void _force_payoff(int paid) { forced_payoff.store(paid, std::memory_order_relaxed); }

void _set_crowd_window_ns(std::int64_t ns) { window_ns.store(ns >= 0 ? ns : kWindowNs, std::memory_order_relaxed); }

std::pair<Mat, Mat> nmf_nndsvd(const Mat& U, const Mat& S, const Mat& Vt, std::int64_t k) {
  const Kit kit;
  const auto vnorm = [&](const Mat& v) {
    return static_cast<double>(sqrt32(static_cast<float>(kit.total(kit.ew1(8, v, 0.0)))));
  };
  const Mat Ut = kit::mat_t(U);
  Mat Wt(k, U.rows), H(k, Vt.cols);
  for (std::int64_t j = 0; j < k; ++j) {
    const Mat x = kit::mat_rows(Ut, j, j + 1), y = kit::mat_rows(Vt, j, j + 1);
    const float sigma = S.data[j];
    Mat a, b;
    float scale;
    if (j == 0) {
      a = kit.ew1(13, x, 0.0);
      b = kit.ew1(13, y, 0.0);
      scale = sqrt32(sigma);
    } else {
      Mat xp = kit.ew1(5, x, 0.0), yp = kit.ew1(5, y, 0.0);
      Mat xn = kit.ew1(13, kit.ew1(19, x, 0.0), 0.0), yn = kit.ew1(13, kit.ew1(19, y, 0.0), 0.0);
      const double nxp = vnorm(xp), nyp = vnorm(yp), nxn = vnorm(xn), nyn = vnorm(yn);
      const float mp = static_cast<float>(nxp) * static_cast<float>(nyp);
      const float mn = static_cast<float>(nxn) * static_cast<float>(nyn);
      const bool pos = mp > mn;
      const double na = pos ? nxp : nxn, nb = pos ? nyp : nyn;
      a = kit.ew1(14, pos ? xp : xn, na == 0.0 ? 0.0 : static_cast<float>(1.0 / na));
      b = kit.ew1(14, pos ? yp : yn, nb == 0.0 ? 0.0 : static_cast<float>(1.0 / nb));
      scale = sqrt32(cells::ew_cell(14, sigma, 0.0f, 0.0f, pos ? mp : mn));
    }
    const Mat s = kit::mat_const(scale, 1, 1);
    Wt = Kit::place_row(std::move(Wt), kit.ew2(2, a, s), j);
    H = Kit::place_row(std::move(H), kit.ew2(2, b, s), j);
  }
  return {kit::mat_t(Wt), std::move(H)};
}

}  // namespace deruzo::x_decomp::nmf
