"""Placement sizes of deruzo_invsearch: the IVF-Flat entries it shares with deruzo_invlists,
sized and named as there."""
import os
import runpy

MODULE = "deruzo_invsearch"

_SHARED = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_invlists.py"))
SIZES = {name: _SHARED["SIZES"][name] for name in ("ivf_flat_extend",)}
SKIP = {}
ORDERED = {name: _SHARED["ORDERED"][name] for name in ("ivf_merge_shards",)}
UNSPLIT = {name: _SHARED["UNSPLIT"][name] for name in ("ivf_finalize_distances",)}
LARGE = {name: _SHARED["LARGE"][name] for name in ("ivf_finalize_distances",)}

# Placements that its listing keeps at its workers, as in deruzo_invlists.
KEEPS = {name: _SHARED["KEEPS"][name] for name in ("ivf_flat_extend", "ivf_flat_index_search",
                                                   "ivf_flat_partial_search", "ivf_flat_search")}
