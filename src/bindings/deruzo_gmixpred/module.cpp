// The deruzo_gmixpred module: scoring and sampling of a Gaussian mixture held in caller
// memory, without the fit, under its own probe names.
#include <iterator>

#include "bindings/args.hpp"
#include "bindings/mixture_host_scoring.hpp"

PyMODINIT_FUNC PyInit_deruzo_gmixpred() {
  namespace sc = deruzo::bindings::mixture_host_scoring;
  static const deruzo::bindings::Entry entries[] = {
      {"mixture_infer_host_numeric_mode", &sc::mixture_numeric_mode_binding},
      {"mixture_infer_host_vendor", &sc::mixture_vendor_binding},
      {"mixture_infer_host_column", &sc::mixture_vendor_binding},
      {"mixture_infer_host_sabotage", &sc::mixture_sabotage_binding},
      {"mixture_vendor", &sc::mixture_vendor_binding},
      {"mixture_numeric_mode", &sc::mixture_numeric_mode_binding},
      {"gmm_score_samples", &sc::gmm_score_samples_binding},
      {"gmm_predict_proba", &sc::gmm_predict_proba_binding},
      {"gmm_predict", &sc::gmm_predict_binding},
      {"gmm_score_bic_aic", &sc::gmm_score_bic_aic_binding},
      {"gmm_sample", &sc::gmm_sample_binding},
  };
  return deruzo::bindings::create_module("deruzo_gmixpred", entries, std::size(entries));
}
