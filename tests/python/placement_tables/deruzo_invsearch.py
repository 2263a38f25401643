"""Placement sizes of deruzo_invsearch: the IVF-Flat entries it shares with deruzo_invlists,
sized and named as there."""
import os
import runpy

MODULE = "deruzo_invsearch"

_SHARED = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_invlists.py"))
SIZES = {name: _SHARED["SIZES"][name] for name in ("ivf_flat_extend",)}
SKIP = {}
SERIAL = {name: _SHARED["SERIAL"][name] for name in ("ivf_finalize_distances", "ivf_merge_shards")}
