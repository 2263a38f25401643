"""Placement sizes of deruzo_smoothing: the Holt-Winters and KPSS entries it shares with
deruzo_predictts, sized and named as there."""
import os
import runpy

MODULE = "deruzo_smoothing"

_SHARED = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_predictts.py"))
SIZES = {name: _SHARED["SIZES"][name] for name in ("holtwinters_forecast", "holtwinters_predict")}
SKIP = {}
SERIAL = {name: _SHARED["SERIAL"][name] for name in ("kpss_test", "select_d")}
