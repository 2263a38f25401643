"""Argument descriptions of deruzo_gmixpred's entries for the entry fuzzer (the scoring and
sampling entries deruzo_gmix shares)."""
from fuzzlib import Addr, Entry, Float, Int, Seq, Size

MODULE = "deruzo_gmixpred"
EXCEPTIONS = ("Exception",)
SIZES = {"k": 3, "d": 4, "n": 25, "ns": 30}


def _probe(name):
    return Entry(name, [])


def _model():
    # weights, means, covariances (never read: may be 0), precisions_chol, log_det_chol.
    return (Addr("f32", "k", fill="uniform"), Addr("f32", "k*d"), Addr("f32", "k*d*d", nullable=True),
            Addr("f32", "k*d*d", fill="ones"), Addr("f32", "k"))


# No caps on the sizes: every size sizes a buffer, so the fuzzer passes only small values
# or values whose buffers cannot exist (2^61 + 1 rows, 2^32 components), which the entries
# must refuse before the n x k scoring allocates.
def _params(rows):
    return Seq((Size("k"), Size("d"), Int(0), Int(0), Float(0.0), rows))


def _scoring(name, out):
    return Entry(name, [Seq(_model() + (Addr("f32", "n*d"), out)), _params(Size("n"))], dict(SIZES))


PROBES = ("mixture_vendor", "mixture_numeric_mode")
SHARED = [
    _scoring("gmm_score_samples", Addr("f32", "n", out=True)),
    _scoring("gmm_predict_proba", Addr("f32", "n*k", out=True)),
    _scoring("gmm_predict", Addr("i32", "n", out=True)),
    _scoring("gmm_score_bic_aic", Addr("f64", 3, out=True)),
    Entry("gmm_sample",
          [Seq(_model() + (Addr("f32", "ns*d", out=True), Addr("i32", "ns", out=True))), _params(Int(0)),
           Seq((Size("ns"), Int(7), Int(1)))],
          dict(SIZES)),
]
ENTRIES = [_probe(n) for n in ("mixture_infer_host_numeric_mode", "mixture_infer_host_vendor",
                               "mixture_infer_host_column", "mixture_infer_host_sabotage") + PROBES] + SHARED
