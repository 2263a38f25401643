"""Argument descriptions of deruzo_smoothing's entries for the entry fuzzer."""
import importlib.util
import pathlib

from fuzzlib import Addr, Code, Const, Entry, Float, Seq, Size

# The forecast, prediction and KPSS entries are the same code as in deruzo_predictts: one
# description of them.
_spec = importlib.util.spec_from_file_location("_predictts_table",
                                               pathlib.Path(__file__).with_name("deruzo_predictts.py"))
_pt = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_pt)

MODULE = "deruzo_smoothing"
EXCEPTIONS = ("Exception",)

_SHARED = {"holtwinters_forecast", "holtwinters_predict", "kpss_test", "select_d"}
# n observations of batch series, season length freq, start_periods sp; the components hold
# three blocks of (n - freq) * batch values.
_FIT = Entry("holtwinters_fit",
             [Addr("f32", "batch*n", fill="uniform"), Addr("f32", "3*(n-freq)*batch", out=True),
              Addr("f32", "4*batch", out=True), Addr("i32", "2*batch", out=True),
              Seq((Size("n"), Size("batch"), Size("freq", cap=24), Size("sp", cap=8),
                   Float(0.001), Code((0, 1)))),
              Const("add")],
             {"n": 24, "batch": 3, "freq": 4, "sp": 2})

ENTRIES = [Entry(name, []) for name in ("tsa_host_numeric_mode", "tsa_host_vendor", "tsa_host_column",
                                        "tsa_host_sabotage", "tsa_vendor")] + [
    e for e in _pt.ENTRIES if e.name in _SHARED] + [_FIT]
