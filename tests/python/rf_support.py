"""Shared helpers of the deruzo_randforest tests: parameter lists, data and a numpy walk."""
import numpy as np

FIELDS = ["n_rows", "n_cols", "n_classes", "n_trees", "max_depth", "max_leaves", "max_features", "n_bins",
          "min_samples_leaf", "min_samples_split", "min_split_gain", "bootstrap", "max_samples", "seed",
          "n_streams", "max_batch_size"]
DEFAULTS = dict(n_trees=4, max_depth=6, max_leaves=-1, max_features=1.0, n_bins=16, min_samples_leaf=1,
                min_samples_split=2, min_split_gain=0.0, bootstrap=1, max_samples=1.0, seed=7, n_streams=4,
                max_batch_size=8)


def params(n_rows, n_cols, n_classes=0, **kw):
    d = dict(DEFAULTS, n_rows=n_rows, n_cols=n_cols, n_classes=n_classes, **kw)
    return [d[f] for f in FIELDS]


def data(n_rows, n_cols, n_classes=0, seed=0):
    """Column-major X (float32, shape n_cols x n_rows in C order) and codes or targets."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_cols, n_rows)).astype(np.float32)
    if n_classes:
        s = x[0] + 0.5 * x[1] * (n_cols > 1)
        y = np.digitize(s, np.quantile(s, np.linspace(0, 1, n_classes + 1)[1:-1])).astype(np.int32)
    else:
        y = (2.0 + x[0] * x[0] + (np.abs(x[1]) if n_cols > 1 else 0)).astype(np.float32)
    return np.ascontiguousarray(x), y


def leaves(forest, x_cm):
    """The global leaf index every row reaches in every tree: (n_trees, n_rows)."""
    offsets, feature, threshold, left = (np.asarray(forest[i]) for i in range(4))
    threshold = threshold.astype(np.float32)
    n_rows = x_cm.shape[1]
    out = []
    rows = np.arange(n_rows)
    for t in range(len(offsets) - 1):
        g = np.full(n_rows, offsets[t])
        while True:
            inner = left[g] != -1
            if not inner.any():
                break
            v = x_cm[feature[g], rows]
            step = np.where(v <= threshold[g], 0, 1)
            g = np.where(inner, offsets[t] + left[g] + step, g)
        out.append(g)
    return np.array(out)
