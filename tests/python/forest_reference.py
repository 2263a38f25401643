"""Random flat forests and plain numpy walks of them, for the tree-ensemble tests."""
import numpy as np


def flush(a):
    """float32 subnormals become the zero of their sign, decided on the bits."""
    a = np.asarray(a, np.float32)
    bits = a.view(np.uint32)
    return np.where((bits & 0x7F800000) == 0, (bits & 0x80000000).view(np.float32), a).astype(np.float32)


class Forest:
    """The five flat arrays and their counts; `arrays` keeps them alive for the calls."""

    def __init__(self, offsets, feature, threshold, left, leaves, n_cols, num_outputs):
        self.offsets = np.ascontiguousarray(offsets, np.int32)
        self.feature = np.ascontiguousarray(feature, np.int32)
        self.threshold = np.ascontiguousarray(threshold, np.float32)
        self.left = np.ascontiguousarray(left, np.int32)
        self.leaves = np.ascontiguousarray(leaves, np.float32).reshape(-1)
        self.n_cols = n_cols
        self.num_outputs = num_outputs

    @property
    def n_trees(self):
        return len(self.offsets) - 1

    @property
    def n_nodes(self):
        return len(self.feature)

    def addrs(self):
        return [a.ctypes.data for a in (self.offsets, self.feature, self.threshold, self.left, self.leaves)]

    def leaf_index(self, x, t, subnormal_as_zero):
        """Global leaf index of every row of x in tree t: left when x <= threshold."""
        start = self.offsets[t]
        node = np.zeros(len(x), np.int64)
        rows = np.arange(len(x))
        while True:
            g = start + node
            lc = self.left[g]
            internal = lc != -1
            if not internal.any():
                return g
            col = np.where(internal, self.feature[g], 0)
            v = x[rows, col]
            if subnormal_as_zero:
                v = flush(v)
            with np.errstate(invalid="ignore"):
                go_left = self.threshold[g] >= v
            node = np.where(internal, np.where(go_left, lc, lc + 1), node)


def random_forest(rng, n_trees, n_cols, num_outputs, max_depth, grid=None, split=0.8):
    """Trees grown breadth first (children after their parent, adjacent); thresholds on a
    coarse grid when `grid` is given so that rows drawn from it tie with them."""
    offsets, feature, threshold, left = [0], [], [], []
    for _ in range(n_trees):
        depth = [0]
        tf, tt, tl = [], [], []
        i = 0
        while i < len(depth):
            if depth[i] < max_depth and (i == 0 or rng.random() < split):
                tl.append(len(depth))
                depth += [depth[i] + 1, depth[i] + 1]
                tf.append(int(rng.integers(n_cols)))
                tt.append(rng.choice(grid) if grid is not None else rng.standard_normal())
            else:
                tl.append(-1)
                tf.append(int(rng.integers(-3, n_cols)))
                tt.append(rng.standard_normal())
            i += 1
        feature += tf
        threshold += tt
        left += tl
        offsets.append(offsets[-1] + len(depth))
    n_nodes = offsets[-1]
    leaves = rng.random((n_nodes, num_outputs)).astype(np.float32)
    if num_outputs > 1:
        leaves /= leaves.sum(axis=1, keepdims=True)
    return Forest(offsets, feature, threshold, left, leaves, n_cols, num_outputs)


def flat_predict(forest, x, family):
    """Trees summed in index order in float32 from +0, then one float32 division."""
    acc = np.zeros((len(x), forest.num_outputs), np.float32)
    leaves = forest.leaves.reshape(-1, forest.num_outputs)
    for t in range(forest.n_trees):
        acc = acc + leaves[forest.leaf_index(x, t, family == 0)]
    return acc / np.float32(forest.n_trees)


def resident_predict(forest, x, family):
    """32 lanes (tree t into lane t mod 32), the pairwise fold, every step flushed."""
    lanes = np.zeros((len(x), 32, forest.num_outputs), np.float32)
    leaves = forest.leaves.reshape(-1, forest.num_outputs)
    for t in range(forest.n_trees):
        j = t % 32
        lanes[:, j] = flush(flush(lanes[:, j]) + flush(leaves[forest.leaf_index(x, t, family == 0)]))
    h = 16
    while h >= 1:
        lanes[:, :h] = flush(flush(lanes[:, :h]) + flush(lanes[:, h:2 * h]))
        h //= 2
    return flush(flush(lanes[:, 0]) / np.float32(forest.n_trees))
