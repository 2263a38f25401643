import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import refusal

M64 = (1 << 64) - 1
G = 0x9E3779B97F4A7C15


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def draws(seed, stream, n):
    base = mix((mix((seed + G) & M64) + (stream & M64) * G + 1) & M64)
    return [mix((base + (i + 1) * G) & M64) for i in range(n)]


def keys(seed, stream, n):
    return [d >> 11 for d in draws(seed, stream, n)]


def units(seed, stream, n):
    return np.array(keys(seed, stream, n), np.float64) * 2.0 ** -53


def a(x):
    return x.ctypes.data


@pytest.mark.parametrize("seed,stream", [(0, 0), (42, 7), (-1, -5)])
def test_uniform_and_prefix_stability(seed, stream):
    out = np.zeros(50)
    assert tt.x_trees_uniform(a(out), [50, seed, stream]) == 50
    np.testing.assert_array_equal(out, units(seed, stream, 50))
    short = np.zeros(10)
    tt.x_trees_uniform(a(short), [10, seed, stream])
    np.testing.assert_array_equal(short, out[:10])


def test_sample_with_replacement():
    out = np.zeros(40, np.int32)
    assert tt.x_trees_sample_indices(a(out), [7, 40, 1, 3, 4]) == 40
    assert out.tolist() == [d % 7 for d in draws(3, 4, 40)]


@pytest.mark.parametrize("n_pool,n_draw", [(10, 3), (300, 300), (1000, 1), (513, 200)])
def test_sample_without_replacement(n_pool, n_draw):
    out = np.zeros(n_draw, np.int32)
    tt.x_trees_sample_indices(a(out), [n_pool, n_draw, 0, 11, 2])
    k = keys(11, 2, n_pool)
    want = sorted(sorted(range(n_pool), key=lambda j: (k[j], j))[:n_draw])
    assert out.tolist() == want


def test_sample_refusals():
    out = np.zeros(4, np.int32)
    msg = "x_trees sample_indices: need n_pool > 0 and 0 <= n_draw (<= n_pool without replacement)"
    assert refusal(tt.x_trees_sample_indices, a(out), [3, 4, 0, 0, 0]) == msg
    assert refusal(tt.x_trees_sample_indices, a(out), [0, 4, 1, 0, 0]) == msg
    assert refusal(tt.x_trees_sample_indices, a(out), [2**31, 4, 1, 0, 0]) == \
        "x_trees_sample_indices: row count exceeds int32"
    assert refusal(tt.x_trees_sample_indices, a(out), [3, -1, 0, 0, 0]) == "x_trees_sample_indices: negative count"
    assert tt.x_trees_sample_indices(0, [0, 0, 0, 0, 0]) == 0
    assert refusal(tt.x_trees_sample_indices, 0, [3, 1, 0, 0, 0]) == "deruzo: null int32 buffer address"


@pytest.mark.parametrize("fraction", [0.5, 0.0, float("nan"), 1.0])
def test_bag_rows(fraction):
    out = np.full(30, -1, np.int32)
    got = tt.x_trees_bag_rows(a(out), [30, 5, 6, fraction])
    u = units(5, 6, 30)
    kept = [r for r in range(30) if fraction > u[r]]
    if not kept:
        kept = [int(np.argmin(keys(5, 6, 30)))]
    assert got == len(kept) and out[:got].tolist() == kept


def test_unseen_rows():
    bag = np.array([3, 0, 3, 5], np.int32)
    out = np.full(6, -1, np.int32)
    assert tt.x_trees_unseen_rows(a(bag), a(out), [4, 6]) == 3
    assert out.tolist() == [1, 2, 4, -1, -1, -1]
    out[:] = -1
    assert tt.x_trees_unseen_rows(0, a(out), [0, 3]) == 3 and out[:3].tolist() == [0, 1, 2]
    bad = np.array([6], np.int32)
    out[:] = -1
    assert refusal(tt.x_trees_unseen_rows, a(bad), a(out), [1, 6]) == "x_trees unseen_rows: row out of range"
    assert (out == -1).all()


def weighted_reference(w, n_draw, seed, stream):
    n = len(w)
    nb = (n + 255) // 256
    cum = np.zeros(n)
    tot = np.zeros(nb)
    for b in range(nb):
        s = 0.0
        for j in range(b * 256, min(n, (b + 1) * 256)):
            s = s + w[j]
            cum[j] = s
        tot[b] = s
    J = 1
    while J < nb:
        old = tot.copy()
        tot[J:] = old[J:] + old[:-J]
        J *= 2
    for j in range(256, n):
        cum[j] = tot[j // 256 - 1] + cum[j]
    total = cum[-1]
    u = units(seed, stream, n_draw)
    out = []
    for i in range(n_draw):
        if n == 1:
            out.append(0)
            continue
        t = total * u[i]
        lo, hi = 0, n - 1
        while lo < hi:
            mid = (lo + hi) // 2
            if cum[mid] > t:
                hi = mid
            else:
                lo = mid + 1
        j = lo
        while j > 0 and w[j] == 0.0:
            j -= 1
        out.append(j)
    return out


@pytest.mark.parametrize("n", [1, 5, 300, 1100])
def test_weighted_sample(n):
    rng = np.random.default_rng(n)
    w = rng.random(n) * (rng.random(n) < 0.7)
    w[0] = 0.5
    out = np.zeros(200, np.int32)
    assert tt.x_trees_weighted_sample(a(w), a(out), [n, 200, 9, 1]) == 200
    assert out.tolist() == weighted_reference(w.tolist(), 200, 9, 1)
    assert all(w[j] > 0 for j in out)


def test_weighted_sample_refusals():
    out = np.zeros(2, np.int32)
    for w, msg in [([1.0, -0.5], "x_trees weighted_sample: weights must be nonnegative"),
                   ([1.0, np.nan], "x_trees weighted_sample: weights must be nonnegative"),
                   ([0.0, -0.0], "x_trees weighted_sample: weights must have a positive total")]:
        w = np.array(w)
        assert refusal(tt.x_trees_weighted_sample, a(w), a(out), [2, 0, 0, 0]) == msg
    w = np.ones(2)
    assert refusal(tt.x_trees_weighted_sample, a(w), a(out), [0, 2, 0, 0]) == \
        "x_trees_weighted_sample: n must be positive"


def folds(labels, k, n_classes):
    labels = np.asarray(labels, np.int32)
    n = len(labels)
    f = np.full((k, n), -1, np.int32)
    s = np.full(k + 1, -1, np.int32)
    st = tt.x_trees_device_folds(a(labels), a(f), a(s), [n, k, n_classes])
    return st, f, s


def test_plain_folds():
    st, f, s = folds(np.zeros(7), 3, 0)
    assert st == 0 and s.tolist() == [3, 2, 2, 0]
    assert f[0].tolist() == [3, 4, 5, 6, 0, 1, 2]
    assert f[2].tolist() == [0, 1, 2, 3, 4, 5, 6]
    st, f, s = folds(np.zeros(2), 3, 0)
    assert s.tolist() == [1, 1, 0, 0]


def folds_reference(labels, k):
    """Allocation by class in first-appearance order, then rows fill folds in order."""
    order, count = [], {}
    for c in labels:
        if c not in count:
            order.append(c)
            count[c] = 0
        count[c] += 1
    alloc, J = {}, 0
    for c in order:
        alloc[c] = [(J + count[c] - 1 - f) // k - (J - 1 - f) // k for f in range(k)]
        J += count[c]
    cursor = {c: 0 for c in order}
    fold_of = []
    for c in labels:
        f = cursor[c]
        while alloc[c][f] == 0:
            f += 1
        alloc[c][f] -= 1
        cursor[c] = f
        fold_of.append(f)
    n = len(labels)
    rows = [[r for r in range(n) if fold_of[r] != f] + [r for r in range(n) if fold_of[r] == f] for f in range(k)]
    return rows, [fold_of.count(f) for f in range(k)]


@pytest.mark.parametrize("k,n_classes,seed", [(2, 2, 0), (3, 4, 1), (5, 3, 2)])
def test_stratified_folds(k, n_classes, seed):
    labels = np.random.default_rng(seed).integers(0, n_classes, 41)
    st, f, s = folds(labels, k, n_classes)
    rows, sizes = folds_reference(labels.tolist(), k)
    assert st == 0 and s.tolist() == sizes + [0]
    assert f.tolist() == rows


def test_fold_statuses():
    st, f, s = folds([0, 1, 2], 2, 3)
    assert st == 1 and s.tolist() == [-1, -1, 1] and (f == -1).all()
    st, f, s = folds([0, 5], 2, 3)
    assert st == 2 and s.tolist() == [-1, -1, 2]
    lab = np.zeros(2, np.int32)
    assert refusal(tt.x_trees_device_folds, a(lab), a(lab), a(lab), [2, 1, 0]) == \
        "x_trees_device_folds: n_splits must be >= 2"
    assert tt.x_trees_device_folds(0, 0, 0, [0, 2, 0]) == 0
