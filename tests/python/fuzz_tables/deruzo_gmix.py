"""Argument descriptions of deruzo_gmix's entries for the entry fuzzer."""
import importlib.util
import pathlib

from fuzzlib import Addr, Const, Entry, Float, Int, Seq, Size

# The scoring and sampling entries are the same code as in deruzo_gmixpred: one description.
_spec = importlib.util.spec_from_file_location("_gmixpred_table", pathlib.Path(__file__).with_name("deruzo_gmixpred.py"))
_pred = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_pred)
PROBES, SHARED, _probe = _pred.PROBES, _pred.SHARED, _pred._probe

MODULE = "deruzo_gmix"
EXCEPTIONS = ("Exception",)

ENTRIES = [_probe(n) for n in ("mixture_host_numeric_mode", "mixture_host_vendor", "mixture_host_column",
                               "mixture_host_sabotage") + PROBES] + [
    Entry("gmm_fit",
          [Seq((Addr("f32", "n*d"), Addr("f32", "k", out=True), Addr("f32", "k*d", out=True),
                Addr("f32", "k*d*d", out=True), Addr("f32", "k*d*d", out=True), Addr("f32", "k", out=True),
                Addr("f64", 3, out=True))),
           Seq((Size("n"), Size("d"), Size("k"), Const("full"), Float(1e-3), Float(1e-3),
                Int(10, cap=40), Const("kmeans"), Int(3)))],
          {"n": 40, "d": 3, "k": 2}),
] + SHARED
