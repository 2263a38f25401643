/*
 * Fits a topic model by repeating online or batch passes and, at chosen intervals, scores the
 * model by its perplexity to decide whether to stop early. The score combines a per-cell bound
 * with a Dirichlet term for the documents and one for the topics. The components and their
 * exponentiated form are updated in place and have to stay in step, since the next E-step reads
 * the latter.
 */
#include "x_decomp/lda_fit.hpp"

#include <cmath>
#include <limits>

#include "x_decomp/chi2.hpp"

namespace deruzo::x_decomp::lda_fit {
namespace {

using lda_online::dirichlet2;

double lgamma1(const Kit<>& k, double v) { return Kit<>::word(k.ew1(37, kit::mat_const(v, 1, 1), 0.0)); }

}  // namespace

// Sums (prior − distr)·dir_distr, lgamma(distr) − lgamma(prior), and per row lgamma(size·prior) −
// lgamma(row sum). With size 10 and prior 0.1 the constant is lgamma(1) = 0, so each row adds just
// −lgamma of its sum.
double loglik(const Kit<>& k, double prior, const Mat& distr, const Mat& dir_distr, std::int64_t size) {
  const double p32 = static_cast<float>(prior);
  const double t1 = k.total(k.ew2(2, k.ew1(14, k.ew1(22, distr, -p32), -1.0), dir_distr));
  const double t2 = k.total(k.ew1(22, k.ew1(37, distr, 0.0), -lgamma1(k, prior)));
  const double gp = lgamma1(k, static_cast<double>(size) * prior);
  const double t3 = k.total(k.ew1(14, k.ew1(22, k.ew1(37, k.rowsum(distr), 0.0), -gp), -1.0));
  return t3 + (t2 + t1);
}

double perplexity(const Kit<>& k, const lda_sparse::DocRows& x, const Mat& components, const Mat& exp_topic_word,
                  const LdaArgs& a) {
  // The E-step gets this local counter, so scoring does not advance the fit's stream.
  std::int64_t untouched = 0;
  const std::int64_t n_topics = components.rows;
  const auto [doc_topic, none] = lda_online::e_step(k, x, exp_topic_word, n_topics, a.pass.e, false, false, untouched);
  const Mat edt = dirichlet2(k, doc_topic), edc = dirichlet2(k, components);
  Mat cell(x.rows, x.V);
  chi2::lda_bound_host(x.x, edt.cells(), edc.cells(), cell.cells(), x.rows, n_topics, 0x1p-126f, x.V);
  const double bound = (k.total(cell) + loglik(k, a.pass.e.doc_topic_prior, doc_topic, edt, n_topics)) +
                       loglik(k, a.pass.topic_word_prior, components, edc, x.V);
  // Kit::total of the counts, on the caller's cells.
  Mat rows(x.rows, 1);
  if (x.rows * x.V > 0) k.ex.rowsum({x.x, static_cast<std::size_t>(x.rows * x.V)}, rows.data, x.rows, x.V);
  const double words = Kit<>::word(k.colsum(rows));
  // Without any counts the division below has no meaning, so the score is infinite.
  if (words == 0.0) return std::numeric_limits<double>::infinity();
  // A bound of −700 over 100 words gives exp(7), about 1097.
  return Kit<>::word(k.ew1(9, kit::mat_const(-bound / words, 1, 1), 0.0));
}

std::int64_t lda_fit_loop(const Kit<>& k, const lda_sparse::DocRows& x, Mat& components, Mat& exp_topic_word,
                          const LdaArgs& a, std::int64_t& stream, std::int64_t& n_batch_iter) {
  double last = 0.0;
  bool have_last = false;
  const double tw = static_cast<float>(a.pass.topic_word_prior);
  for (std::int64_t i = 0; i < a.max_iter; ++i) {
    if (a.online) {
      lda_online::lda_online_pass(k, x, components, exp_topic_word, a.pass, stream, n_batch_iter);
    } else {
      const auto [doc_topic, sstats] =
          lda_online::e_step(k, x, exp_topic_word, components.rows, a.pass.e, true, true, stream);
      components = k.ew1(22, sstats, tw);
      // This must follow the new components, or the next E-step would use the previous topics.
      exp_topic_word = k.ew1(9, dirichlet2(k, components), 0.0);
      n_batch_iter = lda_online::counter_plus(n_batch_iter, 1);
    }
    if (a.evaluate_every > 0 && (i + 1) % a.evaluate_every == 0) {
      const double p = perplexity(k, x, components, exp_topic_word, a);
      // The first score has nothing to compare with: with evaluate_every = 5 the earliest stop is
      // after pass 10. Two infinite scores differ by NaN, which fails the test, so the loop goes
      // on.
      if (have_last && a.perp_tol > std::fabs(last - p)) return i + 1;
      last = p;
      have_last = true;
    }
  }
  return a.max_iter < 0 ? 0 : a.max_iter;
}

}  // namespace deruzo::x_decomp::lda_fit
