"""Placement tables of deruzo_gausspred."""
import os
import runpy

MODULE = "deruzo_gausspred"

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why: those of deruzo_gaussproc, as there.
_GAUSSPROC = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_gaussproc.py"))
KEEPS = {name: _GAUSSPROC["KEEPS"][name] for name in (
    "gpc_ovr_combine",
    "gpc_predict",
    "gpr_predict",
)}
