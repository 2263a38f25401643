/*
 * Runs the variational E-step on a block of documents and folds mini-batch statistics into the
 * topic-word parameters. e_step takes a fused per-document path for small topic counts and a
 * toolkit path otherwise, then builds the statistics from the non-zero lists, or with dense
 * products when lda_sstats declines. lda_online_pass calls it once per mini-batch, and each batch
 * reads the exp_topic_word that the batch before it wrote, so batches must run in order.
 */
#include "x_decomp/lda_online.hpp"

#include <algorithm>
#include <tuple>

#include "x_decomp/lda_sparse.hpp"

namespace deruzo::x_decomp::lda_online {

Mat dirichlet2(const Kit<>& k, const Mat& m) {
  return k.ew2(1, k.ew1(24, m, 0.0), k.ew1(24, k.rowsum(m), 0.0));
}

std::pair<Mat, Mat> e_step(const Kit<>& k, const lda_sparse::DocRows& x, const Mat& exp_topic_word,
                           std::int64_t n_topics, const EStepArgs& a, bool cal_sstats, bool random_init,
                           std::int64_t& stream) {
  Mat doc_topic, exp_doc_topic;
  if (n_topics <= lda_sparse::kMaxFusedTopics) {
    // One pass per document from the start draws to the end of its iterations.
    doc_topic = Mat(x.rows, n_topics);
    exp_doc_topic = Mat(x.rows, n_topics);
    // With no cells the kernel is skipped, yet a random start still advances the stream below, as
    // in the other branch.
    if (doc_topic.size() > 0)
      lda_sparse::lda_start_rows(x, exp_topic_word.cells(), doc_topic.cells(), exp_doc_topic.cells(), n_topics,
                                 random_init, static_cast<std::uint32_t>(a.seed),
                                 static_cast<std::uint32_t>(counter_plus(stream, 62)),
                                 static_cast<float>(a.doc_topic_prior), a.max_doc_update_iter,
                                 static_cast<float>(a.mean_change_tol));
    if (random_init) stream = counter_plus(stream, 1);
  } else {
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
    exp_doc_topic = k.ew1(9, dirichlet2(k, doc_topic), 0.0);
    if (x.rows > 0)
      lda_sparse::lda_rows(x, exp_topic_word.cells(), doc_topic.cells(), exp_doc_topic.cells(), exp_topic_word.rows,
                           static_cast<float>(a.doc_topic_prior), a.max_doc_update_iter,
                           static_cast<float>(a.mean_change_tol));
  }
  if (!cal_sstats) return {std::move(doc_topic), Mat(0, 0)};
  Mat sstats(n_topics, x.V);
  // lda_sstats declines before it writes, so the dense path below starts from unchanged inputs.
  if (lda_sparse::lda_sstats(x, exp_doc_topic.cells(), exp_topic_word.cells(), sstats.cells(), n_topics))
    return {std::move(doc_topic), std::move(sstats)};
  // Counts outside the skip's domain: the dense products on a copy of these rows.
  const Mat xm = kit::mat_from(x.x, x.rows, x.V);
  // The added 2^-52 keeps a zero product from becoming a zero divisor in the next step.
  const Mat norm = k.ew1(22, k.mm(exp_doc_topic, exp_topic_word, false, false), 0x1p-52);
  const Mat t = k.mm(exp_doc_topic, k.ew2(3, xm, norm), true, false);
  return {std::move(doc_topic), k.ew2(2, t, exp_topic_word)};
}

void lda_online_pass(const Kit<>& k, const lda_sparse::DocRows& x, Mat& components, Mat& exp_topic_word,
                     const OnlineArgs& a, std::int64_t& stream, std::int64_t& n_batch_iter) {
  const double neg_decay = -static_cast<double>(static_cast<float>(a.learning_decay));
  const double tw = static_cast<float>(a.topic_word_prior);
  const std::int64_t n_topics = components.rows;
  // The last batch may be short: 10 rows with batch_size 4 give batches of 4, 4 and 2.
  for (std::int64_t start = 0; start < x.rows; start += a.batch_size) {
    const std::int64_t end = std::min(start + a.batch_size, x.rows), b = end - start;
    // The cell pointer moves to the batch's first row while nz still covers the whole matrix, so
    // r0 must shift by the same start or counts and lists would disagree.
    const lda_sparse::DocRows xb{x.x + start * x.V, x.nz, x.r0 + start, b, x.V};
    // The E-step's draw is this mini-batch's one step of the stream.
    const auto [doc_topic, sstats] = e_step(k, xb, exp_topic_word, n_topics, a.e, true, true, stream);
    const Mat at = kit::mat_const(static_cast<double>(n_batch_iter) + a.learning_offset, 1, 1);
    // With learning_offset 10, n_batch_iter 0 and decay 0.5, rho is 10^-0.5, about 0.316. The
    // counter is read before it is stepped below.
    const float rho = static_cast<float>(Kit<>::word(k.ew1(9, k.ew1(14, k.ew1(10, at, 1e-30), neg_decay), 0.0)));
    // Divides by the batch's real size: for 1000 total samples a batch of 4 is scaled by 250 and a
    // short one of 2 by 500.
    const double doc_ratio = static_cast<float>(a.total_samples / static_cast<double>(b));
    const Mat scaled = k.ew1(22, k.ew1(14, sstats, doc_ratio), tw);
    components = k.ew2(0, k.ew1(14, components, 1.0f - rho), k.ew1(14, scaled, rho));
    exp_topic_word = k.ew1(9, dirichlet2(k, components), 0.0);
    n_batch_iter = counter_plus(n_batch_iter, 1);
  }
}

}  // namespace deruzo::x_decomp::lda_online
