#pragma once
// Reproducible float32 generalised linear models fitted by quasi-Newton methods: the loss
// model HostGLM (scores, mean row loss, L2 penalty and gradient) and the fit driver
// host_qn_fit, which validates the loss and runs L-BFGS or, with an L1 penalty, OWL-QN from
// zero coefficients. Every sum has a fixed order and every flush a fixed place, so a fit
// gives the same bits on every machine and for every worker count.
//
// Coefficient layout (feature-major): w[f*C + c] is the weight of feature f for score
// column c, then (with fit_intercept) the C intercepts w[D*C + c], never penalised.
#include <cstdint>
#include <span>
#include <vector>

namespace deruzo::glm::host {

// qn_loss_type ids.
enum QnLoss : std::int64_t {
  kLogistic = 0,
  kSquared = 1,
  kSoftmax = 2,
  kSvcL1 = 3,
  kSvcL2 = 4,
  kSvrL1 = 5,
  kSvrL2 = 6,
  kAbsolute = 7,
};

struct HostGLM {
  std::int64_t n_rows;      // N
  std::int64_t n_features;  // D
  std::int64_t n_outputs;   // C: classes for softmax, else 1
  bool fit_intercept;
  std::int64_t n_coef;      // C * (D + fit_intercept)
  float l2_penalty;
  std::int64_t loss;
  float svr_eps;
  std::vector<float> x_kept;    // the rows when the model was given them to keep
  std::span<const float> x;     // N x D: x_kept, or rows read where they lie
  std::vector<float> y;         // N targets
  std::vector<float> scores;    // N x C: scores after linear_fwd, dz after get_loss_and_dz
  std::vector<float> row_loss;  // N: each row's loss divided by N

  // Reads x where it lies (it must outlive the model) and takes y over. Nothing is checked:
  // the driver has refused bad shapes and ids.
  HostGLM(std::span<const float> x, std::vector<float> y, std::int64_t n_rows, std::int64_t n_features,
          bool fit_intercept, float l2_penalty, std::int64_t n_outputs, std::int64_t loss, float svr_eps);
  // Takes x and y over.
  HostGLM(std::vector<float> x, std::vector<float> y, std::int64_t n_rows, std::int64_t n_features,
          bool fit_intercept, float l2_penalty, std::int64_t n_outputs, std::int64_t loss, float svr_eps);
  // A move keeps x_kept's buffer, so x stays valid; a copy would not.
  HostGLM(HostGLM&&) = default;
  HostGLM(const HostGLM&) = delete;
  HostGLM& operator=(const HostGLM&) = delete;

  // Decision scores of w (n_coef values) into `scores`; row-parallel for C >= 2 or N*D >= 2^19.
  void linear_fwd(std::span<const float> w);
  // Mean data loss; leaves dz in `scores` and the scaled row losses in `row_loss`.
  float get_loss_and_dz();
  // Data gradient from the dz in `scores`, written (overwrite) or added into g; the
  // intercept entries are always assigned.
  void linear_bwd(std::span<float> g, bool overwrite);
  // Objective (mean loss + lambda/2 * |weights|^2) at w, its gradient left in g.
  float evaluate(std::span<const float> w, std::span<float> g);
};

struct QnFitResult {
  std::vector<float> coef;
  float fx;
  std::int64_t outcome;  // QnOutcome
  std::int64_t k;        // iterations
};

// Refuses (deruzo::Refusal), in this order: a loss id outside 0..7; a regression loss with
// n_classes != 1; a binary loss with n_classes != 2; svr_eps NaN, negative or above 3e38;
// a non-zero svr_eps for a loss other than 5 and 6; sample weights; softmax with fewer than
// 3 classes; n_rows or n_features below 1; then the minimisers' parameter refusals. X
// (n_rows x n_features) is read in place, only until the call returns; y is taken over.
QnFitResult host_qn_fit(std::span<const float> X, std::vector<float> y, std::int64_t n_rows, std::int64_t n_features,
                        std::int64_t n_classes, double l1_penalty, double l2_penalty, double gradient_tol,
                        double change_tol, std::int64_t max_iter, std::int64_t max_line_search_steps,
                        std::int64_t history_size, bool fit_intercept, bool normalize_penalty,
                        bool has_sample_weight, std::int64_t loss, double svr_eps);

}  // namespace deruzo::glm::host
