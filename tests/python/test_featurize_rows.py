"""deruzo_featurize: K-fold and stratified fold builders, and the imputer row helpers."""
import math

import numpy as np
import pytest

import deruzo_featurize as fz
from testutil import refusal as raises

M64 = (1 << 64) - 1
FOLDS = "x_prep: invalid fold buffers"


class SplitMix64:
    def __init__(self, seed):
        self.s = np.uint64(seed)

    def below(self, m):
        with np.errstate(over="ignore"):
            self.s = self.s + np.uint64(0x9E3779B97F4A7C15)
            z = self.s
            z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
            z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
            z = z ^ (z >> np.uint64(31))
        return int(z % np.uint64(m))


def shuffle(lst, rng):
    for i in range(len(lst) - 1, 0, -1):
        j = rng.below(i + 1)
        lst[i], lst[j] = lst[j], lst[i]


def ref_kfold(n, k, seed, shuf):
    perm = list(range(n))
    if shuf and n > 1:
        shuffle(perm, SplitMix64(seed))
    out = [None] * n
    q, r = divmod(n, k)
    pos = 0
    for t in range(k):
        for _ in range(q + (t < r)):
            out[perm[pos]] = t
            pos += 1
    return out


def ref_strat(labels, k, seed, shuf):
    code, enc = {}, []
    for v in labels:
        code.setdefault(v, len(code))
        enc.append(code[v])
    classes = len(code)
    count = np.bincount(enc, minlength=classes)
    if (count < k).all():
        return None
    start = np.concatenate([[0], np.cumsum(count)])
    members = [[s for s in range(len(labels)) if enc[s] == c] for c in range(classes)]
    rng = SplitMix64(seed)
    out = [None] * len(labels)
    for c in range(classes):
        lst = sorted(p % k for p in range(start[c], start[c + 1]))
        if shuf:
            shuffle(lst, rng)
        for s, f in zip(members[c], lst):
            out[s] = f
    return out


def kfold(n, k, shuf=0, seed=(0, 0), fill=-9):
    out = np.full(max(n, 1), fill, np.int32)
    assert fz.x_prep_kfold_folds(out.ctypes.data, (n, k, shuf), seed) == 0
    return out[:n].tolist()


def strat(labels, k, C=None, shuf=0, seed=(0, 0)):
    lab = np.asarray(labels, np.int32)
    out = np.full(max(len(lab), 1), -9, np.int32)
    C = (max(labels) + 1 if labels else 1) if C is None else C
    r = fz.x_prep_strat_folds(lab.ctypes.data, out.ctypes.data, (len(lab), C, k, shuf), seed)
    return r, out[:len(lab)].tolist()


@pytest.mark.parametrize("n,k,want", [(10, 3, [0, 0, 0, 0, 1, 1, 1, 2, 2, 2]), (2, 5, [0, 1]), (0, 3, [])])
def test_kfold_examples(n, k, want):
    assert kfold(n, k) == want


def test_kfold_shuffle_matches_numpy_splitmix_fisher_yates():
    n, k, seed = 100000, 7, (0x89ABCDEF, 0x01234567)
    got = kfold(n, k, 1, seed)
    assert got == ref_kfold(n, k, (seed[1] << 32) | seed[0], True)
    assert kfold(n, k, 1, seed) == got
    assert kfold(1, 3, 1, seed) == [0]


def test_strat_example_and_edges():
    assert strat([1, 1, 0, 0, 1, 0], 2) == (0, [0, 0, 0, 1, 1, 1])
    assert strat([1, 1, 0, 0, 1, 0], 4) == (-1, [-9] * 6)
    assert strat([0, 0, 0, 1], 3)[0] == 0 and -9 not in strat([0, 0, 0, 1], 3)[1]
    assert strat([], 2) == (-1, [])


@pytest.mark.parametrize("n,classes,k", [(100000, 10, 5), (5000, 37, 3), (300, 2, 7)])
def test_strat_shuffle_matches_reference(n, classes, k):
    rng = np.random.default_rng(n)
    labels = rng.integers(0, classes, n).tolist()
    seed = (12345, 678)
    r, got = strat(labels, k, C=classes + 5, shuf=1, seed=seed)
    assert r == 0
    assert got == ref_strat(labels, k, (seed[1] << 32) | seed[0], True)
    assert strat(labels, k, C=classes, shuf=0)[1] == ref_strat(labels, k, 0, False)


def test_seed_pair_reading():
    # (5, 1) is 2^32 + 5; (-1, 0) sets every bit.
    for pair, seed in [((5, 1), (1 << 32) + 5), ((-1, 0), M64)]:
        assert kfold(50, 4, 1, pair) == ref_kfold(50, 4, seed, True)


@pytest.mark.parametrize("call,case", [
    ("kfold", "out0"), ("kfold", "n-1"), ("kfold", "k0"), ("kfold", "k-2"), ("kfold", "n-huge"),
    ("strat", "labels0"), ("strat", "out0"), ("strat", "n-1"), ("strat", "k0"), ("strat", "k-1"),
    ("strat", "label-neg"), ("strat", "label-C"), ("strat", "n-huge"), ("strat", "k0-n0"),
])
def test_fold_refusals_leave_out_untouched(call, case):
    lab = np.array([0, 1, 0, 1, 1, 0], np.int32)
    out = np.full(6, -9, np.int32)
    n, k, C, o, la = 6, 2, 2, out.ctypes.data, lab.ctypes.data
    if case.startswith("out0"):
        o = 0
    elif case == "labels0":
        la = 0
    elif case == "n-1":
        n = -1
    elif case == "n-huge":
        n = 2 ** 61 + 1
    elif case == "k0":
        k = 0
    elif case == "k-2" or case == "k-1":
        k = -2
    elif case == "label-neg":
        lab[3] = -1
    elif case == "label-C":
        lab[3] = 2
    elif case == "k0-n0":
        k, n = 0, 0
    if call == "kfold":
        assert raises(fz.x_prep_kfold_folds, o, (n, k, 1), (1, 2)) == FOLDS
    else:
        assert raises(fz.x_prep_strat_folds, la, o, (n, C, k, 1), (1, 2)) == FOLDS
    assert out.tolist() == [-9] * 6


# k <= 0 would write no fold and report success: refused (a kept mend), out untouched.
@pytest.mark.parametrize("params,seed", [([20, 0, 1], [5, 0]), ([20, 0, 0], [5, 0]), ([20, -4, 1], [0, 0]),
                                         ([0, 0, 1], [5, 0])])
def test_kfold_without_folds_is_refused(params, seed):
    out = np.full(20, -9, np.int32)
    assert raises(fz.x_prep_kfold_folds, out.ctypes.data, params, seed) == FOLDS
    assert out.tolist() == [-9] * 20


# ------------------------------------------------------------------ imputer row helpers

def test_ii_rows():
    flags = np.array([[0.0, 1.0], [-0.0, np.nan], [np.nan, 0.0], [1e-40, 0.0]], np.float32)
    out = np.full(4, -1, np.int32)
    a = flags.ctypes.data
    assert fz.x_prep_ii_rows(a, out.ctypes.data, (4, 2, 0, 1)) == 2
    assert out[:2].tolist() == [2, 3]
    assert fz.x_prep_ii_rows(a, out.ctypes.data, (4, 2, 0, 0)) == 2
    assert out[:2].tolist() == [0, 1]
    assert fz.x_prep_ii_rows(a, out.ctypes.data, (4, 2, 1, True)) == 2
    assert out[:2].tolist() == [0, 1]
    out[:] = -1
    assert fz.x_prep_ii_rows(a, out.ctypes.data, (0, 2, 1, 1)) == 0
    assert (out == -1).all()


@pytest.mark.parametrize("shape", [(4, 2, 2, 1), (4, 2, -1, 1), (-1, 2, 0, 1), (4, 0, 0, 1), (2 ** 61, 4, 0, 1)])
def test_ii_rows_refusals(shape):
    flags = np.zeros(8, np.float32)
    out = np.full(4, -1, np.int32)
    assert raises(fz.x_prep_ii_rows, flags.ctypes.data, out.ctypes.data, shape) == \
        "x_prep ii_rows: invalid buffers or shape"
    assert raises(fz.x_prep_ii_rows, 0, out.ctypes.data, (1, 2, 0, 1)) == "x_prep ii_rows: invalid buffers or shape"
    assert (out == -1).all()


def test_ii_gather():
    X = np.arange(12, dtype=np.float32).reshape(4, 3)
    X.view(np.uint32)[1, 2] = 0x7F800001
    rows = np.array([3, 1], np.int32)
    cols = np.array([2, 0], np.int32)
    out = np.full(4, -1.0, np.float32)
    tgt = np.full(2, -1.0, np.float32)
    args = (X.ctypes.data, rows.ctypes.data, cols.ctypes.data, out.ctypes.data, tgt.ctypes.data)
    assert fz.x_prep_ii_gather(*args, (3, 2, 2, 1)) == 2
    assert out.view(np.uint32).tolist() == np.array([11, 9, X[1, 2], 3], np.float32).view(np.uint32).tolist()
    assert tgt.tolist() == [10, 4]
    out[:] = -1
    tgt[:] = -1
    assert fz.x_prep_ii_gather(*args, (3, 2, 0, 0)) == 2
    assert (out == -1).all() and tgt.tolist() == [9, 3]
    tgt[:] = -1
    assert fz.x_prep_ii_gather(*args[:4], 0, (3, 2, 0, -1)) == 2
    assert (out == -1).all() and (tgt == -1).all()
    cols[1] = -1
    assert raises(fz.x_prep_ii_gather, *args, (3, 2, 2, 1)) == "x_prep ii_gather: a column is out of range"
    cols[1] = 3
    assert raises(fz.x_prep_ii_gather, *args, (3, 2, 2, 1)) == "x_prep ii_gather: a column is out of range"
    for shape in [(3, 2, 2, 3), (3, -1, 2, 1), (3, 2, -1, 1), (0, 2, 2, -1), (3, 2 ** 31, 2 ** 31, 1), (2 ** 61, 2, 2, 1)]:
        assert raises(fz.x_prep_ii_gather, *args, shape) == "x_prep ii_gather: invalid buffers or shape"
    assert raises(fz.x_prep_ii_gather, *args[:4], 0, (3, 2, 2, 1)) == "x_prep ii_gather: invalid buffers or shape"
    assert (out == -1).all() and (tgt == -1).all()


def test_ii_scatter():
    X = np.zeros((3, 2), np.float32)
    rows = np.array([0, 1, 2], np.int32)
    vals = np.array([2.5, -3.0, np.nan])
    a = (X.ctypes.data, rows.ctypes.data, vals.ctypes.data)
    assert fz.x_prep_ii_scatter(*a, (2, 3, 1, 1), (0.0, 1.0)) == 3
    assert X[:, 1].tolist()[:2] == [1.0, 0.0] and np.isnan(X[2, 1])
    vals[:] = [0.1, 1e300, -2.0]
    assert fz.x_prep_ii_scatter(*a, (2, 3, 0, 0), (0.0, 1.0)) == 3
    assert X[:, 0].tolist() == [np.float32(0.1), np.inf, -2.0]
    assert "invalid buffers" not in raises(fz.x_prep_ii_scatter, *a, (2, 3, 0, 0), (0.0,))
    for shape in [(2, 3, 2, 0), (2, -1, 0, 0), (0, 3, 0, 0), (2, 2 ** 61, 0, 0), (2 ** 61, 3, 0, 0)]:
        assert raises(fz.x_prep_ii_scatter, *a, shape, (0.0, 1.0)) == "x_prep ii_scatter: invalid buffers or shape"


def test_ii_conv_against_fsum():
    rng = np.random.default_rng(4)
    n, d = 200, 33
    new = (rng.standard_normal((n, d)) * 10.0 ** rng.integers(-8, 8, (n, d))).astype(np.float32)
    old = (new + rng.standard_normal((n, d)).astype(np.float32)).astype(np.float32)
    rows = [math.fsum(abs(float(a) - float(b)) for a, b in zip(r1, r2)) for r1, r2 in zip(new, old)]
    got = fz.x_prep_ii_conv(new.ctypes.data, old.ctypes.data, (n, d, 1))
    assert got == max(rows)
    plain = fz.x_prep_ii_conv(new.ctypes.data, old.ctypes.data, (n, d, 0))
    plain_rows = []
    for r1, r2 in zip(new, old):
        s = 0.0
        for a, b in zip(r1, r2):
            s += abs(float(a) - float(b))
        plain_rows.append(s)
    assert plain == max(plain_rows)


def test_ii_conv_cases():
    a = np.array([[1, 2], [4, 0]], np.float32)
    z = np.zeros((2, 2), np.float32)
    assert fz.x_prep_ii_conv(a.ctypes.data, a.ctypes.data, (2, 2, 0)) == 0.0
    assert fz.x_prep_ii_conv(a.ctypes.data, z.ctypes.data, (2, 2, 0)) == 4.0
    b = np.array([[np.nan, 0], [4, 0]], np.float32)
    assert math.isnan(fz.x_prep_ii_conv(b.ctypes.data, z.ctypes.data, (2, 2, 1)))
    assert fz.x_prep_ii_conv(b[::-1].copy().ctypes.data, z.ctypes.data, (2, 2, 1)) == 4.0
    for shape in [(0, 2, 0), (2, 0, 0), (2 ** 40, 2 ** 40, 0)]:
        assert raises(fz.x_prep_ii_conv, a.ctypes.data, z.ctypes.data, shape) == \
            "x_prep ii_conv: invalid buffers or shape"
