"""Placement sizes of deruzo_densitypred: the membership vectors it shares with deruzo_density,
sized as there."""
import os
import runpy

MODULE = "deruzo_densitypred"

_SHARED = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_density.py"))
SIZES = {name: _SHARED["SIZES"][name] for name in ("hdbscan_all_points_membership_vectors",)}
SKIP = {}
