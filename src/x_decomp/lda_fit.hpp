#pragma once
// Latent Dirichlet allocation fit: batch or online iterations with an optional perplexity
// stop, on the model the caller carries (components, exp_topic_word and two counters).
#include <cstdint>

#include "x_decomp/lda_online.hpp"

namespace deruzo::x_decomp::lda_fit {

using kit::Kit;
using kit::Mat;

struct LdaArgs {
  std::int64_t max_iter = 0;
  bool online = false;
  std::int64_t evaluate_every = 0;
  lda_online::OnlineArgs pass;  // batch size, E-step settings, priors and learning rate
  double perp_tol = 0.0;
};

// The prior part of the variational bound for one Dirichlet-distributed block:
// Σ (prior − distr)·dir_distr + Σ (lnΓ(distr) − lnΓ(prior)) + Σ_rows (lnΓ(size·prior) − lnΓ(row sum)).
double loglik(const Kit<>& k, double prior, const Mat& distr, const Mat& dir_distr, std::int64_t size);

// exp(−bound / words) of x under the model; +inf when x has no words.
double perplexity(const Kit<>& k, const lda_sparse::DocRows& x, const Mat& components, const Mat& exp_topic_word,
                  const LdaArgs& a);

// Runs at most max_iter iterations (batch E- and M-step, or one online pass each), stopping
// when two successive perplexities (every evaluate_every iterations) differ by less than
// perp_tol. Updates components, exp_topic_word and the two counters; returns the iterations.
std::int64_t lda_fit_loop(const Kit<>& k, const lda_sparse::DocRows& x, Mat& components, Mat& exp_topic_word,
                          const LdaArgs& a, std::int64_t& stream, std::int64_t& n_batch_iter);

}  // namespace deruzo::x_decomp::lda_fit
