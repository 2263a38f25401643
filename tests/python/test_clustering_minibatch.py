"""deruzo_clustering entry 2: mini-batch k-means against a float64 re-implementation with
the same draws, its refusals, and its bits for several worker counts."""
import numpy as np
import pytest

import deruzo_clustering as dc
from clustering_ref import call, minibatch_ref, outputs_for_worker_counts, partial_ref
from testutil import refusal


def blobs(n, k, d, seed):
    g = np.random.default_rng(seed)
    centres = g.normal(0, 8, (k, d))
    x = (centres[g.integers(0, k, n)] + g.normal(0, 0.5, (n, d))).astype(np.float32)
    return x


def ints_of(n, d, k, max_iter, batch, max_no_imp, init_size, n_init, has_init, seed, random_init=0, weighted=0):
    return [n, d, k, max_iter, batch, max_no_imp, init_size, n_init, has_init, seed, random_init, weighted]


@pytest.mark.parametrize("case", [
    dict(k=5, batch=64, max_no_imp=10, n_init=3, ratio=0.01, tol=0.0),
    dict(k=5, batch=64, max_no_imp=-1, n_init=1, ratio=0.5, tol=0.0),         # heavy re-seeding
    dict(k=6, batch=50, max_no_imp=3, n_init=2, ratio=0.01, tol=1e-4, weights=True),
    dict(k=4, batch=40, max_no_imp=10, n_init=2, ratio=0.01, tol=0.0, random_init=True),
    dict(k=4, batch=40, max_no_imp=10, n_init=2, ratio=0.01, tol=0.0, random_init=True, weights=True),
    dict(k=5, batch=64, max_no_imp=10, n_init=1, ratio=0.01, tol=0.0, given=True),
    dict(k=3, batch=1000, max_no_imp=-1, n_init=1, ratio=0.0, tol=0.0, max_iter=2),
])
def test_fit_equals_the_float64_reimplementation(case):
    n, d, k = 600, 4, case["k"]
    x = blobs(n, k, d, seed=k)
    g = np.random.default_rng(1)
    w = g.uniform(0.5, 2.0, n).astype(np.float32) if case.get("weights") else None
    init = x[:k * 7:7].copy() if case.get("given") else None
    max_iter = case.get("max_iter", 20)
    seed = 12345 - 2 ** 63  # a 64-bit pattern with the top bit set, passed as int64
    ys = [a for a in (init, w) if a is not None]
    y = np.concatenate([a.ravel() for a in ys]) if ys else None
    got = call(2, x, y, ints_of(n, d, k, max_iter, case["batch"], case["max_no_imp"], 0, case["n_init"],
                                int(init is not None), seed, int(case.get("random_init", False)), int(w is not None)),
               [case["tol"], case["ratio"]])
    ref = minibatch_ref(x, k, max_iter, case["batch"], case["max_no_imp"], 0, case["n_init"], seed, case["tol"],
                        case["ratio"], init=init, w=w, random_init=case.get("random_init", False))
    centres, counts, labels, inertia, n_steps, n_iter = ref
    assert got[2][1:] == [float(n_steps), float(n_iter)]
    np.testing.assert_allclose(np.array(got[0][0]).reshape(k, d), centres, rtol=1e-5, atol=1e-5)
    np.testing.assert_allclose(np.array(got[0][1]), counts, rtol=1e-5)
    assert list(got[1][0]) == list(labels)
    assert got[2][0] == pytest.approx(inertia, rel=1e-5)


def test_stops_and_budget():
    x = blobs(300, 3, 2, seed=3)
    base = ints_of(300, 2, 3, 10, 30, 0, 0, 1, 0, 7)
    assert call(2, x, None, base, [0.0, 0.01])[2][1:] == [2.0, 1.0]
    # No step: the kept candidate, zero counts.
    r = call(2, x, None, ints_of(300, 2, 3, 0, 30, 0, 0, 1, 0, 7), [0.0, 0.01])
    assert r[2][1:] == [0.0, 0.0] and list(r[0][1]) == [0.0, 0.0, 0.0]
    # Same arguments, same bits.
    assert call(2, x, None, base, [0.0, 0.01]) == call(2, x, None, base, [0.0, 0.01])


@pytest.mark.parametrize("ints,floats,y,message", [
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1)[:9], [0.0, 0.0], None, "x_cluster entry 2: ints must hold at least 10 values, got 9"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1), [0.0], None, "x_cluster entry 2: floats must hold at least 2 values, got 1"),
    (ints_of(10, -2, 3, 5, 4, 1, 0, 1, 0, 1), [0.0, 0.0], None, "x_cluster entry 2: sizes must be non-negative, got n=10, d=-2, k=3"),
    (ints_of(10, 2, 3, 2 ** 62, 4, 1, 0, 1, 0, 1), [0.0, 0.0], None, "x_cluster entry 2: size product overflows int64"),
    (ints_of(2 ** 31, 0, 3, 5, 4, 1, 0, 1, 0, 1), [0.0, 0.0], None, "x_cluster entry 2: n must be below 2^31, got 2147483648"),
    (ints_of(11, 2, 3, 5, 4, 1, 0, 1, 0, 1), [0.0, 0.0], None, "x_cluster entry 2: x holds 20 values, 22 needed"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 1, 1, 0, 1), [0.0, 0.0], np.ones(15), "x_cluster entry 2: y holds 15 values, 16 needed"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1, 0, 1), [0.0, 0.0], -np.ones(10), "MiniBatchKMeans: sample_weight must be non-negative"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1, 0, 1), [0.0, 0.0], np.zeros(10), "MiniBatchKMeans: sample_weight must have a positive sum"),
    (ints_of(10, 2, 11, 5, 4, 1, 0, 1, 0, 1), [0.0, 0.0], None, "MiniBatchKMeans: n_samples=10 should be >= n_clusters=11"),
    (ints_of(10, 2, 0, 5, 4, 1, 0, 1, 0, 1), [0.0, 0.0], None, "MiniBatchKMeans: n_samples=10 should be >= n_clusters=0"),
    (ints_of(10, 2, 3, 5, 0, 1, 0, 1, 0, 1), [0.0, 0.0], None, "MiniBatchKMeans: batch_size must be >= 1"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1), [0.0, -0.5], None, "reassignment_ratio should be >= 0"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 0, 0, 1), [0.0, 0.0], None, "MiniBatchKMeans: n_init must be >= 1 without given centres, got 0"),
    (ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1, 1, 1), [0.0, 0.0], np.r_[np.ones(2), np.zeros(8)],
     "MiniBatchKMeans: fewer positive-weight rows than n_clusters in the init sample"),
])
def test_refusals(ints, floats, y, message):
    x = np.arange(20, dtype=np.float32)
    assert refusal(call, 2, x, y, ints, floats) == message


CHILD = """
import hashlib, numpy as np
from clustering_ref import call
g = np.random.default_rng(4)
c = g.normal(0, 6, (12, 8))
x = (c[g.integers(0, 12, 20000)] + g.normal(0, 1, (20000, 8))).astype(np.float32)
r = call(2, x, None, [20000, 8, 12, 3, 512, 10, 0, 2, 0, 99], [0.0, 0.01])
print(hashlib.sha256(repr(r).encode()).hexdigest())
"""


def test_worker_counts_give_the_same_bits():
    outs = outputs_for_worker_counts(CHILD)
    assert outs[0] == outs[1] == outs[2] and outs[0].strip()


@pytest.mark.parametrize("init,weighted,init_size,ratio", [
    (0, False, 60, 0.01), (0, True, 60, 0.3), (1, False, 1000, 0.01), (1, True, 50, 0.01), (2, False, 60, 0.2),
])
def test_partial_steps_equal_the_float64_reimplementation(init, weighted, init_size, ratio):
    k, d, n = 4, 3, 120
    g = np.random.default_rng(init + 10 * weighted)
    c0 = g.normal(0, 8, (k, d))
    state = (0xDEADBEEF << 32) | 0x12345678
    centres = counts = None
    ref_c = ref_n = None
    counter = 0
    ref_state = state
    for step in range(5):
        x = (c0[g.integers(0, k, n)] + g.normal(0, 0.5, (n, d))).astype(np.float32)
        w = g.uniform(0.2, 3.0, n).astype(np.float32) if weighted else None
        first = step == 0
        parts = []
        if first and init == 2:
            centres = x[:k].copy()
            ref_c = centres
        if first and init == 2:
            parts.append(centres.ravel())
        if not first:
            parts += [np.asarray(centres, np.float32).ravel(), np.asarray(counts, np.float32)]
        if w is not None:
            parts.append(w)
        y = np.concatenate(parts) if parts else None
        got = call(10, x, y, [n, d, k, int(first), init, init_size, counter, n, state >> 32, state & 0xFFFFFFFF,
                              int(weighted)], [ratio])
        ref = partial_ref(x, k, first, init, init_size, counter, n, ref_state, ratio, ref_c, ref_n, w)
        rc, rn, rl, ri, rcount, ref_state = ref
        np.testing.assert_allclose(np.array(got[0][0]).reshape(k, d), rc, rtol=1e-5, atol=1e-5)
        np.testing.assert_allclose(np.array(got[0][1]), rn, rtol=1e-5)
        assert list(got[1][0]) == list(rl)
        assert got[2][0] == pytest.approx(ri, rel=1e-5)
        assert got[2][1] == rcount
        state = (int(got[2][2]) << 32) | int(got[2][3])
        assert state == ref_state
        centres, counts, counter = got[0][0], got[0][1], int(got[2][1])
        ref_c, ref_n = np.array(centres, np.float64), np.array(counts, np.float64)


@pytest.mark.parametrize("ints,y_len,message", [
    ([10, 2, 3, 1, 0, 5, 0, 0, 0, 1], 0, "x_cluster entry 10: ints must hold at least 11 values, got 10"),
    ([10, 2, 3, 0, 0, 5, 0, 0, 0, 1, 0], 8, "x_cluster entry 10: y holds 8 values, 9 needed"),
    ([10, 2, 11, 1, 0, 5, 0, 0, 0, 1, 0], 0, "MiniBatchKMeans: n_samples=10 should be >= n_clusters=11"),
    ([10, 2, 3, 1, 0, 0, 0, 0, 0, 1, 0], 0, "MiniBatchKMeans: init_size must be >= 1 for the k-means++ start, got 0"),
    ([10, 2, 3, 1, 1, 2, 0, 0, 0, 1, 0], 0,
     "MiniBatchKMeans: fewer positive-weight rows than n_clusters in the init sample"),
])
def test_partial_refusals(ints, y_len, message):
    x = np.arange(20, dtype=np.float32)
    y = np.ones(9, np.float32)
    assert refusal(dc.x_cluster_call, 10, x.ctypes.data, 20, y.ctypes.data, y_len, ints, [0.0]) == message
    # A batch longer than n * d is refused by the copy into its slot.
    assert refusal(dc.x_cluster_call, 10, x.ctypes.data, 20, y.ctypes.data, 9, [9, 2, 3, 0, 0, 5, 0, 0, 0, 1, 0],
                   [0.0]) == "x_cluster host: set of 20 values into a slot of 18"


# A non-finite row or given centre is refused before any slot is made: a NaN centre wins no
# row under the first-minimum rule, so the fit would end with every label 0 and a NaN inertia.
X_BAD = "MiniBatchKMeans: X contains a non-finite value at flat index {}; refused by name"
INIT_BAD = "MiniBatchKMeans: init contains a non-finite value at flat index {}; refused by name"


@pytest.mark.parametrize("entry,ints,where,at,value,message", [
    (2, ints_of(10, 2, 3, 5, 4, 1, 0, 1, 0, 1), "x", 7, np.nan, X_BAD.format(7)),
    (2, ints_of(10, 2, 3, 5, 4, 1, 0, 1, 1, 1), "x", 0, -np.inf, X_BAD.format(0)),
    (2, ints_of(10, 2, 3, 5, 4, 1, 0, 1, 1, 1), "y", 4, np.nan, INIT_BAD.format(4)),
    (2, ints_of(10, 2, 3, 5, 4, 1, 0, 1, 1, 1, 0, 1), "y", 5, np.inf, INIT_BAD.format(5)),
    (10, [10, 2, 3, 1, 0, 5, 0, 0, 0, 1, 0], "x", 7, np.nan, X_BAD.format(7)),
    (10, [10, 2, 3, 1, 2, 5, 0, 0, 0, 1, 0], "y", 5, np.nan, INIT_BAD.format(5)),
    (10, [10, 2, 3, 0, 0, 5, 0, 0, 0, 1, 0], "x", 19, np.inf, X_BAD.format(19)),
])
def test_non_finite_rows_and_centres_are_refused(entry, ints, where, at, value, message):
    x = np.arange(20, dtype=np.float32)
    y = np.ones(16, np.float32)
    (x if where == "x" else y)[at] = value
    floats = [0.0, 0.0] if entry == 2 else [0.0]
    assert refusal(dc.x_cluster_call, entry, x.ctypes.data, 20, y.ctypes.data, 16, ints, floats) == message
