"""Random boosted-tree models in the flat layout of forest_host_gbdt_predict, and a plain
numpy/Python prediction of them."""
import numpy as np


class Model:
    def __init__(self, borders, nan_modes, one_hot, trees, dim, non_symmetric, folds=None):
        """borders: one sorted (or not) list per feature; trees: per tree a list of splits
        (feature, bin, kind[, left, right]) and its leaf values (n_leaves x dim)."""
        self.n_cols = len(borders)
        self.dim = dim
        self.non_symmetric = non_symmetric
        self.border_list = [np.asarray(b, np.float32) for b in borders]
        self.border_offsets = np.concatenate([[0], np.cumsum([len(b) for b in borders])]).astype(np.int32)
        self.borders = np.concatenate(self.border_list + [np.zeros(0, np.float32)]).astype(np.float32)
        self.folds = np.array(folds if folds is not None else [len(b) for b in borders], np.int32)
        self.one_hot = np.array(one_hot, np.int32)
        self.nan_modes = np.array(nan_modes, np.int32)
        self.trees = trees
        splits = [s for t in trees for s in t[0]]
        self.tree_offsets = np.concatenate([[0], np.cumsum([len(t[0]) for t in trees])]).astype(np.int32)
        self.split_features = np.array([s[0] for s in splits], np.int32)
        self.split_bins = np.array([s[1] for s in splits], np.int32)
        self.split_kinds = np.array([s[2] for s in splits], np.int32)
        self.left = np.array([s[3] if len(s) > 3 else 1 for s in splits], np.int32)
        self.right = np.array([s[4] if len(s) > 3 else 1 for s in splits], np.int32)
        leaves = [np.asarray(t[1], np.float32).reshape(-1) for t in trees]
        self.leaf_offsets = np.concatenate([[0], np.cumsum([len(v) for v in leaves])]).astype(np.int32)
        self.leaf_values = np.concatenate(leaves + [np.zeros(0, np.float32)]).astype(np.float32)
        # Buffers of zero length still need an address.
        for name in ("borders", "split_features", "split_bins", "split_kinds", "left", "right", "leaf_values"):
            a = getattr(self, name)
            if len(a) == 0:
                setattr(self, name + "_buf", np.zeros(1, a.dtype))
            else:
                setattr(self, name + "_buf", a)

    @property
    def n_trees(self):
        return len(self.trees)

    def addrs(self, x, out):
        arrays = [self.border_offsets, self.borders_buf, self.folds, self.one_hot, self.nan_modes, self.tree_offsets,
                  self.split_features_buf, self.split_bins_buf, self.split_kinds_buf, self.left_buf, self.right_buf,
                  self.leaf_offsets, self.leaf_values_buf, x, out]
        return [a.ctypes.data for a in arrays]

    def params(self, n_rows, row_major=None):
        p = [n_rows, self.n_cols, self.n_trees, self.dim, int(self.non_symmetric), len(self.split_features),
             len(self.leaf_values), len(self.borders)]
        return p if row_major is None else p + [row_major]

    def bins(self, x):
        """x: n_rows x n_cols (row-major view). Bins by counting borders below the value."""
        out = np.zeros(x.shape, np.int64)
        for f, b in enumerate(self.border_list):
            if len(b) == 0:
                continue
            v = x[:, f].copy()
            nan = np.isnan(v)
            v[nan] = np.inf if self.nan_modes[f] == 2 else -np.inf
            with np.errstate(invalid="ignore"):
                out[:, f] = (v[:, None] > b[None, :]).sum(axis=1)
        return out

    def predict(self, x, bias):
        bins = self.bins(x)
        acc = np.full((len(x), self.dim), np.float32(bias), np.float32)
        for splits, leaves in self.trees:
            leaves = np.asarray(leaves, np.float32).reshape(-1, self.dim)
            idx = np.zeros(len(x), np.int64)
            if not self.non_symmetric:
                for d, (f, b, kind) in enumerate(splits):
                    cond = bins[:, f] == b if kind else bins[:, f] > b
                    idx += cond.astype(np.int64) << d
            elif splits:
                for r in range(len(x)):
                    node = leaf = 0
                    while True:
                        f, b, kind, left, right = splits[node]
                        if (bins[r, f] == b) if kind else (bins[r, f] > b):
                            leaf += left
                            if right == 1:
                                break
                            node += left
                        else:
                            if left == 1:
                                break
                            node += 1
                    idx[r] = leaf
            acc = acc + leaves[idx]
        return acc


def random_non_symmetric(rng, n_leaves, pick):
    """Pre-order nodes of a random tree with n_leaves leaves; pick() gives (feature, bin, kind)."""
    if n_leaves == 1:
        return []
    left = int(rng.integers(1, n_leaves))
    return [pick() + (left, n_leaves - left)] + random_non_symmetric(rng, left, pick) + \
        random_non_symmetric(rng, n_leaves - left, pick)


def random_model(rng, n_cols, n_trees, dim, max_depth, non_symmetric, counts=(0, 1, 3, 15, 40)):
    borders, one_hot = [], []
    for f in range(n_cols):
        c = int(rng.choice(counts))
        borders.append(np.sort(rng.choice(np.arange(-8, 9) / 4, c, replace=c > 17)).astype(np.float32))
        one_hot.append(int(c > 0 and rng.random() < 0.2))
    nan_modes = rng.choice([1, 2, 3], n_cols)

    def pick():
        f = int(rng.integers(n_cols))
        return f, int(rng.integers(0, len(borders[f]) + 1)), int(one_hot[f]) * int(rng.choice([1, 2, -1]))

    trees = []
    for _ in range(n_trees):
        if non_symmetric:
            n_leaves = int(rng.integers(1, 2 ** max_depth + 1))
            splits = random_non_symmetric(rng, n_leaves, pick)
        else:
            splits = [pick() for _ in range(int(rng.integers(0, max_depth + 1)))]
            n_leaves = 2 ** len(splits)
        trees.append((splits, rng.standard_normal((n_leaves, dim)).astype(np.float32)))
    return Model(borders, nan_modes, one_hot, trees, dim, non_symmetric)


def random_rows(rng, n_rows, n_cols):
    x = rng.choice(np.arange(-10, 11) / 4, (n_rows, n_cols)).astype(np.float32)
    x += (rng.random(x.shape) < 0.3) * rng.standard_normal(x.shape).astype(np.float32)
    x.flat[::13] = np.nan
    return x.astype(np.float32)
