#pragma once
// Latent Dirichlet allocation by variational Bayes: the Dirichlet expectation, the E-step
// over a block of documents and the online (mini-batch) update of the topic-word parameters.
#include <cstdint>
#include <utility>

#include "x_decomp/kit.hpp"
#include "x_decomp/lda_sparse.hpp"

namespace deruzo::x_decomp::lda_online {

using kit::Kit;
using kit::Mat;

// The caller's counters may hold any int64 value: they step modulo 2^64, never overflowing.
inline std::int64_t counter_plus(std::int64_t c, std::int64_t by) {
  return static_cast<std::int64_t>(static_cast<std::uint64_t>(c) + static_cast<std::uint64_t>(by));
}

// digamma(m) − digamma(row sums of m), cell by cell.
Mat dirichlet2(const Kit<>& k, const Mat& m);

struct EStepArgs {
  std::int64_t max_doc_update_iter = 0, seed = 0;
  double doc_topic_prior = 0.0, mean_change_tol = 0.0;
};

// The document-topic parameters of the documents x (n × V counts with their non-zero
// lists) against exp_topic_word (K × V) and, with cal_sstats, the sufficient statistics
// (K × V; else an empty Mat). random_init starts from Gamma(100)·0.01 draws of stream
// (stream + 62) and advances stream by one; otherwise from ones.
std::pair<Mat, Mat> e_step(const Kit<>& k, const lda_sparse::DocRows& x, const Mat& exp_topic_word,
                           std::int64_t n_topics, const EStepArgs& a, bool cal_sstats, bool random_init,
                           std::int64_t& stream);

struct OnlineArgs {
  std::int64_t batch_size = 1;
  EStepArgs e;
  double topic_word_prior = 0.0, learning_offset = 0.0, learning_decay = 0.0, total_samples = 0.0;
};

// One pass over x in mini-batches of batch_size (>= 1) rows: each blends the components
// with the batch's scaled statistics by rho = (learning_offset + n_batch_iter)^-decay and
// recomputes exp_topic_word; stream and n_batch_iter rise by one per mini-batch.
void lda_online_pass(const Kit<>& k, const lda_sparse::DocRows& x, Mat& components, Mat& exp_topic_word,
                     const OnlineArgs& a, std::int64_t& stream, std::int64_t& n_batch_iter);

}  // namespace deruzo::x_decomp::lda_online
