#pragma once
// Stochastic gradient descent linear models (estimator kind 1): regressors, binary and
// one-vs-rest classifiers and the one-class model, per sample or per mini-batch, with the
// losses, schedules and penalties of the SGD estimators. Each problem runs serially from
// its own labels and seed; problems run in parallel, so any worker count gives the bits.
#include <cstdint>

#include "x_linear/team.hpp"

namespace deruzo::x_linear {

// Loss codes: 0 hinge, 1 log, 2 modified Huber, 3 squared hinge, 4 perceptron,
// 10 squared error, 11 Huber, 12 epsilon-insensitive, any other squared
// epsilon-insensitive. Label (or target) first, prediction second.
float sgd_loss(std::int64_t code, float y, float p, float eps);
float sgd_dloss(std::int64_t code, float y, float p, float eps);

// The sample order of epoch e: a four-round Feistel permutation of 0 .. n-1 keyed by the
// seed and e, with cycle walking. n >= 1.
void sgd_epoch_order(std::uint64_t seed, std::int64_t e, std::int64_t n, std::int32_t* order);

// Settings of one problem's run.
struct SgdSettings {
  std::int64_t loss, penalty, lr, max_iter, nic, batch;
  float alpha, l1r, eta0, power_t, eps, tol;
  bool fit_intercept, do_shuffle, one_class, has_sw, has_cw, bsum;
};

// One problem: per sample (batch 0) or per mini-batch. lab: its n labels; v: its d
// coefficients (written); icpt: its intercept slot; q: d work values (per sample);
// order: n entries; swp: sample weights (has_sw); scratch: the mini-batch list.
// Returns the epochs run, or -1 when the run diverged (coefficients and intercept 0).
std::int64_t sgd_one(const float* X, const float* lab, std::int64_t n, std::int64_t d, const SgdSettings& s,
                     std::uint64_t seed, float* v, float* icpt, float* q, std::int32_t* order, const float* swp,
                     float pos_w, float neg_w);
std::int64_t sgd_mb_one(const float* X, const float* lab, std::int64_t n, std::int64_t d, const SgdSettings& s,
                        std::uint64_t seed, float* v, float* icpt, std::int32_t* order, const float* swp, float pos_w,
                        float neg_w, float* scratch);

// The kind-1 fit: ip [k, loss, penalty, lr, fit_intercept, max_iter, nic, shuffle, seed
// low, seed high, has_sw, has_cw, batch, bsum]; fp [alpha, l1r, eta0, power_t, eps, tol,
// then P positive and P negative class weights with has_cw]. out: P(d + 1) + 2; fwork:
// P(n + d + 1); iwork: P n, P = k when k >= 3, else 1. Lengths checked by the caller.
void sgd_fit(Team team, const float* X, const float* y, std::int64_t n, std::int64_t d, const std::int32_t* ip,
             const float* fp, float* out, float* fwork, std::int32_t* iwork);

}  // namespace deruzo::x_linear
