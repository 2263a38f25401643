#pragma once
// The two quasi-Newton minimisers of HostGLM: L-BFGS with a backtracking line search, and
// OWL-QN (an L1 penalty on the leading coefficients, orthant projections). Float32
// throughout, reductions and updates by the fixed-order kernels of qn_kernels, so two runs
// give the same coefficients bit for bit. Calling thread only; parallel work happens only
// inside HostGLM::evaluate.
#include <cstdint>
#include <vector>

#include "glm/host/qn_oracle.hpp"

namespace deruzo::glm::host {

struct HostLBFGSParam {
  std::int64_t history_size;
  float gradient_tol;
  std::int64_t change_window;  // 0 turns the objective-change test off
  float change_tol;
  std::int64_t max_iter;
  std::int64_t line_search_kind;  // 1 sufficient decrease, 2 + curvature, 3 + strong curvature
  std::int64_t max_line_search_steps;
  float min_step;
  float max_step;
  float sufficient_decrease;
  float curvature_coef;
  float step_shrink;
  float step_grow;
};

enum QnOutcome : std::int64_t {
  kConverged = 0,
  kNonFinite = 1,
  kLineSearchFailed = 2,
  kIterationLimit = 3,
};

struct QnMinimum {
  std::vector<float> x;
  float fx;
  std::int64_t k;
  std::int64_t outcome;
};

// 0 when the block is valid, else the code of the first failing check (1 to 11).
std::int64_t host_check_param(const HostLBFGSParam& p);

// L-BFGS from x (n = glm.n_coef values). Refuses "L-BFGS: invalid parameter (check_param
// code <c>)" before any evaluation.
QnMinimum host_min_lbfgs(const HostLBFGSParam& p, HostGLM& glm, std::vector<float> x, std::int64_t n);

// OWL-QN with the L1 weight l1 on x[0 .. pg_limit-1]; fx includes the L1 term. Refuses the
// parameter block ("OWL-QN: invalid parameter (check_param code <c>)"), then pg_limit outside
// 1..n ("OWL-QN: Invalid pseudo grad limit parameter (pg_limit <p>, n <n>)"). A line-search
// kind other than 1 is an internal error (the driver always passes 1).
QnMinimum host_min_owlqn(const HostLBFGSParam& p, HostGLM& glm, float l1, std::int64_t pg_limit,
                         std::vector<float> x, std::int64_t n);

// Pseudo-gradient of the L1-penalised objective at x from the loss gradient g.
void host_update_pseudo(const std::vector<float>& x, const std::vector<float>& g, float l1, std::int64_t pg_limit,
                        std::vector<float>& out, std::int64_t n);

}  // namespace deruzo::glm::host
