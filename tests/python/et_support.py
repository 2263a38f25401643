"""Shared helpers of the deruzo_randtrees tests: parameter lists, data, numpy walks and a
plain re-implementation of the keyed draws and the exact root split."""
from fractions import Fraction
import struct

import numpy as np

FIELDS = ["n_rows", "n_features", "n_classes", "n_estimators", "max_depth", "min_samples_split",
          "min_samples_leaf", "min_weight_fraction_leaf", "max_features", "max_features_fraction",
          "min_impurity_decrease", "bootstrap", "oob_score", "seed", "warm_start", "ccp_alpha", "class_weight",
          "monotonic_cst", "max_samples", "max_leaf_nodes", "device", "criterion"]
DEFAULTS = dict(n_estimators=6, max_depth=-1, min_samples_split=2, min_samples_leaf=1,
                min_weight_fraction_leaf=0.0, max_features=-1, max_features_fraction=0.0,
                min_impurity_decrease=0.0, bootstrap=0, oob_score=0, seed=11, warm_start=0, ccp_alpha=0.0,
                class_weight=0, monotonic_cst=0, max_samples=0, max_leaf_nodes=-1, device=1.0)
M32 = 0xFFFFFFFF
M64 = (1 << 64) - 1


def params(n_rows, n_features, n_classes=0, **kw):
    d = dict(DEFAULTS, n_rows=n_rows, n_features=n_features, n_classes=n_classes,
             criterion=0 if n_classes else 2)
    d.update(kw)
    return [d[f] for f in FIELDS]


def data(n_rows, n_features, n_classes=0, seed=0):
    """Row-major X (float32) and class ids (as float32) or targets."""
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((n_rows, n_features)).astype(np.float32)
    s = x[:, 0] + 0.5 * x[:, min(1, n_features - 1)]
    if n_classes:
        y = np.digitize(s, np.quantile(s, np.linspace(0, 1, n_classes + 1)[1:-1])).astype(np.float32)
    else:
        y = (3.0 * s + 0.25 * rng.standard_normal(n_rows)).astype(np.float32)
    return x, y


def worker_counts(monkeypatch):
    """Sets DERUZO_CPU_THREADS to 1, 3 and unset in turn, yielding each setting."""
    for threads in ("1", "3", None):
        if threads is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
        yield threads


def col_major(x):
    return np.ascontiguousarray(x.T)


def flat(forest):
    """The five arrays of forest lists in their caller dtypes."""
    return (np.array(forest[0], np.int32), np.array(forest[1], np.int32), np.array(forest[2], np.float32),
            np.array(forest[3], np.int32), np.array(forest[4], np.float32))


def route(arrays, x):
    """Global node index every row reaches in every tree, (n_trees, n_rows); NaN goes right."""
    offsets, feature, threshold, left, _ = arrays
    rows = np.arange(x.shape[0])
    out = []
    for t in range(len(offsets) - 1):
        g = np.full(x.shape[0], offsets[t])
        while True:
            inner = left[g] != -1
            if not inner.any():
                break
            v = x[rows, feature[g]]
            g = np.where(inner, offsets[t] + left[g] + np.where(v <= threshold[g], 0, 1), g)
        out.append(g)
    return np.array(out)


def predict(arrays, x, num_outputs):
    """The flat-forest mean: per row, float32 sums over trees in order, divided by n_trees."""
    leaves = route(arrays, x)
    lv = arrays[4].reshape(-1, num_outputs)
    acc = np.zeros((x.shape[0], num_outputs), np.float32)
    for t in range(leaves.shape[0]):
        acc = (acc + lv[leaves[t]]).astype(np.float32)
    return (acc / np.float32(leaves.shape[0])).astype(np.float32)


# --- keyed draws -------------------------------------------------------------------------

def fnv_word(h, word):
    for b in range(4):
        h ^= (word >> (8 * b)) & 0xFF
        h = (h * 0x01000193) & M32
    return h


def fmix32(z):
    z ^= z >> 16
    z = (z * 0x85EBCA6B) & M32
    z ^= z >> 13
    z = (z * 0xC2B2AE35) & M32
    return z ^ (z >> 16)


class Pcg32:
    def __init__(self, seed, seq):
        self.inc = (2 * seq + 1) & M64
        self.state = ((seed + self.inc) * 0x5851F42D4C957F2D + self.inc) & M64

    def next(self):
        s = self.state
        x = (((s >> 18) ^ s) >> 27) & M32
        r = s >> 59
        self.state = (s * 0x5851F42D4C957F2D + self.inc) & M64
        return ((x >> r) | (x << ((32 - r) & 31))) & M32


def f32(v):
    return struct.unpack("<f", struct.pack("<f", float(v)))[0]


def f32_exact(fr):
    """A Fraction rounded once to float32 (nearest, ties to even), as a Python float."""
    return float(np.float32(_round_f32(fr)))


def _round_f32(fr):
    if fr == 0:
        return 0.0
    sign = -1 if fr < 0 else 1
    a = abs(fr)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    if Fraction(2) ** e > a:
        e -= 1
    ulp = Fraction(2) ** (max(e, -126) - 23)
    q, r = divmod(a, ulp)
    q = int(q)
    if r * 2 > ulp or (r * 2 == ulp and q % 2 == 1):
        q += 1
    return sign * float(q * ulp)


def root_split_gini(x, y, seed, tree_id, n_classes):
    """The exact Gini root split of an unsampled tree with every column a candidate:
    (column, threshold, n_left), or None."""
    n, d = x.shape
    h_tie = fnv_word(fnv_word(0x46DCA2B2, tree_id), 0)
    best = None
    for c in range(d):
        col = x[:, c]
        lo, hi = float(col.min()), float(col.max())
        if hi <= f32(lo + f32(1e-7)):
            continue
        h = fnv_word(fnv_word(fnv_word(0xABA55F42, c), tree_id), 0)
        u = Fraction(Pcg32(seed, h).next() >> 8, 1 << 24)
        dd = f32_exact(Fraction(hi) - Fraction(lo))
        thr = f32_exact(u * Fraction(dd) + Fraction(lo))
        if thr == hi:
            thr = lo
        left = col <= np.float32(thr)
        nl = int(left.sum())
        nr = n - nl
        if nl == 0 or nr == 0:
            continue
        tot = np.bincount(y.astype(int), minlength=n_classes)
        if tot.max() == n:
            continue
        lc = np.bincount(y[left].astype(int), minlength=n_classes)
        rc = tot - lc
        score = Fraction(int((lc * lc).sum()), nl) + Fraction(int((rc * rc).sum()), nr)
        key = (score, fmix32(fnv_word(h_tie, c)), c)
        if best is None or key > best[0]:
            best = (key, c, thr, nl)
    return None if best is None else best[1:]


# --- bootstrap rows (Philox-4x32-10 lanes) -------------------------------------------------

def tree_key(seed, tree):
    h = 0x811C9DC5
    h = fnv_word(h, seed & M32)
    if seed >> 32:
        h = fnv_word(h, seed >> 32)
    return fnv_word(h, tree)


def philox_block(ctr, k0, k1):
    c = list(ctr)
    for rnd in range(10):
        if rnd:
            k0 = (k0 + 0x9E3779B9) & M32
            k1 = (k1 + 0xBB67AE85) & M32
        p0 = 0xD2511F53 * c[0]
        p1 = 0xCD9E8D57 * c[2]
        c = [((p1 >> 32) ^ c[1] ^ k0) & M32, p1 & M32, ((p0 >> 32) ^ c[3] ^ k1) & M32, p0 & M32]
    return c


def bootstrap_first_draws(seed, tree, n_rows, m):
    """Rows of a tree whose m draws are all below 110592: each lane's first accepted draw."""
    key = tree_key(seed, tree)
    rows = []
    for lane in range(m):
        ctr, words, used = [0, 0, lane & M32, lane >> 32], None, 4

        def draw():
            nonlocal ctr, words, used
            if used == 4:
                words = philox_block(ctr, key, 0)
                for i in range(4):
                    ctr[i] = (ctr[i] + 1) & M32
                    if ctr[i]:
                        break
                used = 0
            used += 1
            return words[used - 1]

        p = draw() * n_rows
        if p & M32 < n_rows:
            t = ((1 << 32) - n_rows) % n_rows
            while p & M32 < t:
                p = draw() * n_rows
        rows.append(p >> 32)
    return rows
