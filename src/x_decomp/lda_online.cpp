#include "x_decomp/lda_online.hpp"

#include <algorithm>
#include <tuple>

#include "x_decomp/lda_sparse.hpp"

namespace deruzo::x_decomp::lda_online {

Mat dirichlet2(const Kit<>& k, const Mat& m) {
  return k.ew2(1, k.ew1(24, m, 0.0), k.ew1(24, k.rowsum(m), 0.0));
}

std::pair<Mat, Mat> e_step(const Kit<>& k, const Mat& x, const Mat& exp_topic_word, std::int64_t n_topics,
                           const EStepArgs& a, bool cal_sstats, bool random_init, std::int64_t& stream) {
  Mat doc_topic;
  if (random_init) {
    doc_topic = Mat(x.rows, n_topics);
    if (doc_topic.size() > 0)
      k.ex.rand_gamma(doc_topic.data, doc_topic.size(), static_cast<std::uint32_t>(a.seed),
                      static_cast<std::uint32_t>(counter_plus(stream, 62)), 100.0f);
    doc_topic = k.ew1(14, doc_topic, 0.01);
    stream = counter_plus(stream, 1);
  } else {
    doc_topic = kit::mat_const(1.0, x.rows, n_topics);
  }
  Mat exp_doc_topic = k.ew1(9, dirichlet2(k, doc_topic), 0.0);
  std::tie(doc_topic, exp_doc_topic) = k.lda_rows(x, exp_topic_word, std::move(doc_topic), std::move(exp_doc_topic),
                                                  a.doc_topic_prior, a.max_doc_update_iter, a.mean_change_tol);
  if (!cal_sstats) return {std::move(doc_topic), Mat(0, 0)};
  Mat sstats(n_topics, x.cols);
  if (lda_sparse::lda_sstats(x.cells(), exp_doc_topic.cells(), exp_topic_word.cells(), sstats.cells(), x.rows,
                             n_topics, x.cols))
    return {std::move(doc_topic), std::move(sstats)};
  const Mat norm = k.ew1(22, k.mm(exp_doc_topic, exp_topic_word, false, false), 0x1p-52);
  const Mat t = k.mm(exp_doc_topic, k.ew2(3, x, norm), true, false);
  return {std::move(doc_topic), k.ew2(2, t, exp_topic_word)};
}

void lda_online_pass(const Kit<>& k, const Mat& x, Mat& components, Mat& exp_topic_word, const OnlineArgs& a,
                     std::int64_t& stream, std::int64_t& n_batch_iter) {
  const double neg_decay = -static_cast<double>(static_cast<float>(a.learning_decay));
  const double tw = static_cast<float>(a.topic_word_prior);
  const std::int64_t n_topics = components.rows;
  for (std::int64_t start = 0; start < x.rows; start += a.batch_size) {
    const std::int64_t end = std::min(start + a.batch_size, x.rows), b = end - start;
    const Mat xb = kit::mat_rows(x, start, end);
    // The E-step's draw is this mini-batch's one step of the stream.
    const auto [doc_topic, sstats] = e_step(k, xb, exp_topic_word, n_topics, a.e, true, true, stream);
    const Mat at = kit::mat_const(static_cast<double>(n_batch_iter) + a.learning_offset, 1, 1);
    const float rho = static_cast<float>(Kit<>::word(k.ew1(9, k.ew1(14, k.ew1(10, at, 1e-30), neg_decay), 0.0)));
    const double doc_ratio = static_cast<float>(a.total_samples / static_cast<double>(b));
    const Mat scaled = k.ew1(22, k.ew1(14, sstats, doc_ratio), tw);
    components = k.ew2(0, k.ew1(14, components, 1.0f - rho), k.ew1(14, scaled, rho));
    exp_topic_word = k.ew1(9, dirichlet2(k, components), 0.0);
    n_batch_iter = counter_plus(n_batch_iter, 1);
  }
}

}  // namespace deruzo::x_decomp::lda_online
