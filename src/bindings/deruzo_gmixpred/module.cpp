// The deruzo_gmixpred module: scoring and sampling of a Gaussian mixture held in caller
// memory, without the fit, under its own probe names.
// Buffers may share memory: an entry whose written buffer meets another of its buffers runs
// as with one worker (core/placement.hpp): every placement gives the same bits at any count.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/mixture_host_scoring.hpp"

#define DERUZO_GMIXPRED_ENTRIES(X)                                                                  \
  X(mixture_infer_host_numeric_mode, sc::mixture_numeric_mode)                                      \
  X(mixture_infer_host_vendor, sc::mixture_vendor) X(mixture_infer_host_column, sc::mixture_vendor) \
  X(mixture_infer_host_sabotage, sc::mixture_sabotage) X(mixture_vendor, sc::mixture_vendor)        \
  X(mixture_numeric_mode, sc::mixture_numeric_mode) X(gmm_score_samples, sc::gmm_score_samples)     \
  X(gmm_predict_proba, sc::gmm_predict_proba) X(gmm_predict, sc::gmm_predict)                       \
  X(gmm_score_bic_aic, sc::gmm_score_bic_aic) X(gmm_sample, sc::gmm_sample)

PyMODINIT_FUNC PyInit_deruzo_gmixpred() {
  namespace sc = deruzo::bindings::mixture_host_scoring;
  static const deruzo::bindings::Entry entries[] = {DERUZO_GMIXPRED_ENTRIES(DERUZO_ENTRY)};
  return deruzo::bindings::create_module("deruzo_gmixpred", entries, std::size(entries));
}
