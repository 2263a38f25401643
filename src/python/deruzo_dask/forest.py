"""Forest fits split by tree range: every tree's draws depend only on the seed and its global
index, so the shard fits of consecutive ranges, joined in order, are the one fit's forest."""
import importlib
import operator

import numpy as np

from . import _cluster

# entry -> (module, shard entry, whether the shard call takes a weights address after the offset)
ENTRIES = {
    "rf_classifier_fit": ("deruzo_randforest", "rf_classifier_fit_shard", True),
    "rf_regressor_fit": ("deruzo_randforest", "rf_regressor_fit_shard", False),
    "et_classifier_fit": ("deruzo_randtrees", "et_classifier_fit_shard", False),
    "et_regressor_fit": ("deruzo_randtrees", "et_regressor_fit_shard", False),
}
# Both modules keep the tree count in params slot 3.
N_TREES_SLOT = 3


def _one_fit(entry, x, y, params, rest):
    x, y = _cluster.ready(x), _cluster.ready(y)
    module = importlib.import_module(ENTRIES[entry][0])
    return getattr(module, entry)(x.ctypes.data, y.ctypes.data, params, *rest)


def _shard_fit(entry, x, y, params, rest, first_tree):
    module_name, shard_entry, weights_slot = ENTRIES[entry]
    x, y = _cluster.ready(x), _cluster.ready(y)
    module = importlib.import_module(module_name)
    tail = (first_tree, 0) if weights_slot else (first_tree,)
    return getattr(module, shard_entry)(x.ctypes.data, y.ctypes.data, params, *rest, *tail)


def tree_ranges(n_trees, n_shards):
    """[first, count) of each non-empty shard: shard s takes trees floor(s T / S) .. floor((s+1) T / S)."""
    bounds = [s * n_trees // n_shards for s in range(n_shards + 1)]
    return [(a, b - a) for a, b in zip(bounds, bounds[1:]) if b > a]


def join_forests(entry, parts):
    """The shards' lists laid end to end in tree order: node offsets shifted by the nodes
    before, the node and leaf lists concatenated, the counts of the meta list added."""
    offsets = [0]
    lists = [[], [], [], []]
    for p in parts:
        base = offsets[-1]
        offsets += [base + o for o in p[0][1:]]
        for dst, src in zip(lists, p[1:5]):
            dst += src
    meta = list(parts[0][5])
    meta[0] = sum(p[5][0] for p in parts)
    if entry.startswith("et_"):
        # whether some tree reached the depth cap: true of the forest when true of a shard
        meta[2] = int(any(p[5][2] for p in parts))
    return [offsets] + lists + [meta]


def fit_forest(client, entry, x, y, params, *rest, n_shards):
    """Fits the forest of `entry` ("rf_classifier_fit", "rf_regressor_fit", "et_classifier_fit"
    or "et_regressor_fit") as n_shards tree ranges on the cluster's workers and returns what
    entry(x.ctypes.data, y.ctypes.data, params, *rest) returns, bit for bit. x and y are the
    arrays whose addresses the plain entry takes (X column-major), rest its other arguments
    (the split criterion of a random forest)."""
    if entry not in ENTRIES:
        raise ValueError(f"fit_forest: entry must be one of {', '.join(ENTRIES)}; got {entry!r}")
    x, y = np.ascontiguousarray(x), np.ascontiguousarray(y)
    params, rest = list(params), tuple(rest)
    n_shards = _cluster.positive("fit_forest: n_shards", n_shards)
    x_f, y_f = _cluster.scatter_everywhere(client, [x, y])
    try:
        n_trees = 0 if isinstance(params[N_TREES_SLOT], bool) else operator.index(params[N_TREES_SLOT])
    except (IndexError, TypeError):
        n_trees = 0
    if n_trees < 1:
        # nothing to split: the one call, which refuses what it refuses
        return client.submit(_one_fit, entry, x_f, y_f, params, rest, pure=False).result()
    args = []
    for first, count in tree_ranges(n_trees, n_shards):
        shard_params = list(params)
        shard_params[N_TREES_SLOT] = count
        args.append((entry, x_f, y_f, shard_params, rest, first))
    futures = _cluster.run_parts(client, "deruzo-forest-part", _shard_fit, args)
    joined, parts = _cluster.gather_or_one_call(client, futures, _one_fit, entry, x_f, y_f, params, rest)
    return join_forests(entry, parts) if joined else parts
