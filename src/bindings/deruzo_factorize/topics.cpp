// deruzo_factorize: latent Dirichlet allocation, batch or online fit and one online pass.
// Both entries check everything with the interpreter lock held, fit on owned copies without
// it and write the model back only after success.
#include "bindings/deruzo_factorize/topics.hpp"

#include <algorithm>

#include "bindings/buffers.hpp"
#include "bindings/deruzo_factorize/module.hpp"
#include "core/placement.hpp"
#include "bindings/deruzo_factorize/mats.hpp"
#include "x_decomp/lda_fit.hpp"

namespace deruzo::x_decomp::api {
namespace {

using bindings::check_arity;
using bindings::guarded;
using bindings::Unlocked;
using kit::Mat;

// Copies the model in, runs the fit, writes components and exp_topic_word back. The counts
// are read in place: one scan lists each document's non-zero cells for every iteration.
template <class Fit>
void run_on_model(std::int64_t x, std::int64_t comps, std::int64_t etw, std::int64_t docs, std::int64_t V,
                  std::int64_t K, Fit&& fit) {
  // The counts are only read before the model is stored: every input is read first.
  bindings::Buffers call(kArgs, "x_decomp");
  call.reads_first();
  // The plain products docs * V and K * V rely on the callers, which refuse shapes whose products
  // exceed kInt32Max before they get here.
  const float* counts = call.at<const float>(bindings::As::read, x, docs * V);
  float* const components = call.at<float>(bindings::As::update, comps, K * V);
  float* const topic_word = call.at<float>(bindings::As::update, etw, K * V);
  // The lock stays released until this function returns or throws, so fit must not touch Python
  // objects. Being declared before the matrices, nogil is also destroyed after them: their memory
  // is released before the lock is taken back.
  Unlocked nogil;
  const kit::Kit<> k;
  // X keeps a pointer to nz, so nz has to outlive every use of X, including the whole fit.
  const lda_sparse::DocWords nz = lda_sparse::doc_words(counts, docs, V);
  const lda_sparse::DocRows X{counts, &nz, 0, docs, V};
  Mat C = kit::mat_from(components, K, V);
  Mat E = kit::mat_from(topic_word, K, V);
  // The fit changes only the owned C and E. If it throws, the two writes below are skipped and the
  // caller's model keeps its old values.
  fit(k, X, C, E);
  // Opened only after the fit, so the scope covers just the two stores.
  const core::PlacedScope scope(call.placement());
  write(C, components);
  write(E, topic_word);
}

}  // namespace

PyObject* lda_fit_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[3];
    PyObject* fp = args[4];
    const std::int64_t docs = _n(params, 0), V = _n(params, 1), K = _n(params, 2);
    // Both counters are starting values that the fit loop advances; they are captured by reference
    // and returned to the caller, so they cannot be const.
    std::int64_t stream = ssize_truncating_item(params, 8), n_batch_iter = ssize_truncating_item(params, 9);
    // V and K are tested first, which keeps the divisions from dividing by zero. With V = 50000,
    // up to 42949 documents are accepted.
    if (V < 1 || K < 1 || docs > kInt32Max / V || K > kInt32Max / V)
      throw Refusal("x_decomp: lda fit shape out of range");
    lda_fit::LdaArgs a;
    a.max_iter = ssize_truncating_item(params, 3);
    a.online = ssize_truncating_item(params, 4) != 0;
    a.pass.batch_size = ssize_truncating_item(params, 5);
    a.pass.e.max_doc_update_iter = ssize_truncating_item(params, 6);
    a.pass.e.seed = ssize_truncating_item(params, 7);
    a.evaluate_every = ssize_truncating_item(params, 10);
    a.pass.e.doc_topic_prior = bindings::f64_item(fp, 0);
    a.pass.topic_word_prior = bindings::f64_item(fp, 1);
    a.pass.learning_offset = bindings::f64_item(fp, 2);
    a.pass.learning_decay = bindings::f64_item(fp, 3);
    a.pass.e.mean_change_tol = bindings::f64_item(fp, 4);
    a.pass.total_samples = bindings::f64_item(fp, 5);
    a.perp_tol = bindings::f64_item(fp, 6);
    // The batch size matters to this check only in online mode; a batch fit accepts any value
    // here.
    if (a.online && a.pass.batch_size < 1) throw Refusal("x_decomp: lda batch size");
    // The addresses are read after the shape and batch checks, so a bad shape is reported ahead of
    // a bad address.
    const std::int64_t x = _f(args[0]), comps = _f(args[1]), etw = _f(args[2]);
    std::int64_t iters = 0;
    // run_on_model ignores what the callable returns, so the iteration count leaves through the
    // captured iters.
    run_on_model(x, comps, etw, docs, V, K, [&](const kit::Kit<>& k, const lda_sparse::DocRows& X, Mat& C, Mat& E) {
      iters = lda_fit::lda_fit_loop(k, X, C, E, a, stream, n_batch_iter);
    });
    // The L format expects long long, and a variadic call does not convert its arguments to match,
    // hence the casts.
    return Py_BuildValue("(LLL)", static_cast<long long>(iters), static_cast<long long>(stream),
                         static_cast<long long>(n_batch_iter));
  });
}

PyObject* lda_online_py(PyObject*, PyObject* const* args, Py_ssize_t nargs) {
  return guarded([&]() -> PyObject* {
    check_arity(nargs, 5);
    PyObject* params = args[3];
    const std::int64_t docs = _n(params, 0), V = _n(params, 1), K = _n(params, 2);
    lda_online::OnlineArgs a;
    // The layout differs from lda_fit_py: without max_iter and the online flag, the batch size
    // sits at index 3 instead of 5 and the later items move down by two as well.
    a.batch_size = _n(params, 3);
    a.e.max_doc_update_iter = _n(params, 4);
    a.e.seed = ssize_truncating_item(params, 5);
    std::int64_t stream = ssize_truncating_item(params, 6), n_batch_iter = ssize_truncating_item(params, 7);
    // Unlike in lda_fit_py, the batch size is checked on every call, since this entry has no batch
    // mode.
    if (a.batch_size < 1 || V < 1 || K < 1 || docs > kInt32Max / V || K > kInt32Max / V)
      throw Refusal("x_decomp: lda_online shape out of range");
    // These six floats come in the same order as the first six of lda_fit_py, which adds perp_tol
    // as a seventh.
    a.e.doc_topic_prior = bindings::f64_item(args[4], 0);
    a.topic_word_prior = bindings::f64_item(args[4], 1);
    a.learning_offset = bindings::f64_item(args[4], 2);
    a.learning_decay = bindings::f64_item(args[4], 3);
    a.e.mean_change_tol = bindings::f64_item(args[4], 4);
    a.total_samples = bindings::f64_item(args[4], 5);
    const std::int64_t x = _f(args[0]), comps = _f(args[1]), etw = _f(args[2]);
    run_on_model(x, comps, etw, docs, V, K, [&](const kit::Kit<>& k, const lda_sparse::DocRows& X, Mat& C, Mat& E) {
      lda_online::lda_online_pass(k, X, C, E, a, stream, n_batch_iter);
    });
    return Py_BuildValue("(LL)", static_cast<long long>(stream), static_cast<long long>(n_batch_iter));
  });
}

}  // namespace deruzo::x_decomp::api
