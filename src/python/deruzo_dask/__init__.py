"""The shard calls of the deruzo modules on a Dask distributed cluster. Every function takes a
distributed.Client first, runs the parts of one module call on the cluster's workers, moves
only the parts' results back and returns what the one call returns, bit for bit, whatever the
number of workers, the number of parts and the worker count inside each worker.

- fit_forest: random-forest and extra-trees fits split by tree range;
- knn_search: exact k-NN over row blocks of an index, joined by the shard top-k merge;
- ivf_search / ivf_prepare: an IVF-Flat index cut into shards resident on the workers;
- bootstrap: the resampling calls split by replicate range.
"""
from .forest import fit_forest
from .ivf import IvfShards, ivf_prepare, ivf_search
from .neighbors import knn_search
from .resample import bootstrap

__all__ = ["fit_forest", "knn_search", "ivf_search", "ivf_prepare", "IvfShards", "bootstrap"]
