"""Placement sizes of deruzo_smoothing: the Holt-Winters and KPSS entries it shares with
deruzo_predictts, sized and named as there."""
import os
import runpy

MODULE = "deruzo_smoothing"

_SHARED = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_predictts.py"))
SIZES = {name: _SHARED["SIZES"][name] for name in ("holtwinters_forecast", "holtwinters_predict")}
SKIP = {}
ORDERED = {name: _SHARED["ORDERED"][name] for name in ("kpss_test", "select_d")}
SMALL = {}
LARGE = {name: _SHARED["LARGE"][name] for name in ("kpss_test", "select_d")}

# Placements that its listing keeps at its workers: those of deruzo_predictts, and the fit's
# (an entry of this module alone).
KEEPS = {name: _SHARED["KEEPS"][name] for name in ("holtwinters_forecast", "holtwinters_predict", "kpss_test")}
KEEPS["holtwinters_fit"] = {((1,), (0,), "start"): (
    "output [1] over input [0]: read first, call.reads_first() in holtwinters_fit_binding "
    "(src/bindings/deruzo_smoothing/module.cpp)")}
