"""Placement sizes of deruzo_densitypred: the membership vectors it shares with deruzo_density,
sized as there."""
import os
import runpy

MODULE = "deruzo_densitypred"

_SHARED = runpy.run_path(os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_density.py"))
SIZES = {name: _SHARED["SIZES"][name] for name in ("hdbscan_all_points_membership_vectors",)}
SKIP = {}

# Placements that its listing keeps at its workers: a lane, a row lane or a read-first
# input, one placement an entry (laid path, base path, label) -> why: those of deruzo_density, as there.
KEEPS = {name: _SHARED["KEEPS"][name] for name in (
    "hdbscan_all_points_membership_vectors",
    "hdbscan_approximate_predict",
    "hdbscan_membership_vector",
)}
