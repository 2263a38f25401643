import math

import numpy as np
import pytest

import deruzo_treetools as tt
from testutil import refusal


def a(x):
    return x.ctypes.data


# ---- Platt ----------------------------------------------------------------------------------------

def platt_objective(A, B, f, y):
    p1 = float((y > 0).sum())
    p0 = len(y) - p1
    t = np.where(y > 0, (p1 + 1) / (p1 + 2), 1 / (p0 + 2))
    z = A * f + B
    return np.sum(t * np.logaddexp(0, z) + (1 - t) * np.logaddexp(0, -z))


def platt_newton(f, y):
    """The float64 optimum of the smoothed objective by plain Newton steps."""
    p1 = float((y > 0).sum())
    p0 = len(y) - p1
    t = np.where(y > 0, (p1 + 1) / (p1 + 2), 1 / (p0 + 2))
    A, B = 0.0, math.log((p0 + 1) / (p1 + 1))
    for _ in range(200):
        p = 1 / (1 + np.exp(A * f + B))
        d2 = p * (1 - p)
        g = np.array([np.sum(f * (t - p)), np.sum(t - p)])
        H = np.array([[np.sum(f * f * d2), np.sum(f * d2)], [np.sum(f * d2), np.sum(d2)]])
        step = np.linalg.solve(H, -g)
        A, B = A + step[0], B + step[1]
        if np.abs(step).max() < 1e-14:
            break
    return A, B


@pytest.mark.parametrize("n,seed", [(40, 0), (700, 1), (3000, 2)])
def test_platt_fit_reaches_the_optimum(n, seed):
    rng = np.random.default_rng(seed)
    y = rng.integers(0, 2, n).astype(np.int32)
    f = (rng.standard_normal(n) + 1.5 * (y - 0.5)).astype(np.float64)
    out = np.zeros(2)
    assert tt.x_trees_platt_fit(a(f), a(y), a(out), [n]) == n
    A, B = platt_newton(f, y)
    assert out[0] == pytest.approx(A, abs=1e-5) and out[1] == pytest.approx(B, abs=1e-5)
    assert platt_objective(out[0], out[1], f, y) <= platt_objective(A, B, f, y) + 1e-9
    again = np.zeros(2)
    tt.x_trees_platt_fit(a(f), a(y), a(again), [n])
    assert again.tobytes() == out.tobytes()


def test_platt_fit_edges():
    f = np.array([0.3])
    y = np.array([1], np.int32)
    out = np.zeros(2)
    assert tt.x_trees_platt_fit(a(f), a(y), a(out), [1]) == 1
    assert np.isfinite(out).all()
    assert refusal(tt.x_trees_platt_fit, a(f), a(y), a(out), [0]) == "x_trees_platt_fit: no rows"
    assert refusal(tt.x_trees_platt_fit, a(f), 0, a(out), [1]) == "deruzo: null int32 buffer address"
    # Separable balanced data with zero scores: the gradient vanishes at the start.
    f = np.zeros(4)
    y = np.array([1, 0, 1, 0], np.int32)
    tt.x_trees_platt_fit(a(f), a(y), a(out), [4])
    assert out[0] == 0.0 and out[1] == tt.x_trees_log64(1.0)


def test_platt_apply():
    f = np.array([0.0, 1.0, -2.0, 800.0, -800.0, np.nan, 3.0])
    out = np.full(7, -1.0)
    assert tt.x_trees_platt_apply(a(f), a(out), [7, 1.0, 0.0]) == 7
    ref = 1 / (1 + np.exp(np.clip(f, -700, 700)))
    np.testing.assert_allclose(out[:3], ref[:3], rtol=1e-15)
    assert out[0] == 0.5 and out[3] == 0.0 and out[4] == 1.0 and math.isnan(out[5])
    zero = np.full(7, -1.0)
    tt.x_trees_platt_apply(a(f), a(zero), [7, 0.0, 0.0])
    assert (zero[np.isfinite(f)] == 0.5).all()
    assert tt.x_trees_platt_apply(0, 0, [0, 1.0, 0.0]) == 0
    assert refusal(tt.x_trees_platt_apply, a(f), a(out), [-1, 1.0, 0.0]) == "x_trees_platt_apply: negative count"


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_platt_apply_split_over_workers_gives_the_bits_of_blocks_run_alone(monkeypatch, threads):
    # 300001 values split into tasks from 131072; blocks of 65536 stay inline. Strided: every
    # other score into every third output slot.
    rng = np.random.default_rng(5)
    f = rng.standard_normal(2 * 300001 + 1) * 40.0
    m = 300001
    monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    want = np.zeros(m)
    for lo in range(0, m, 65536):
        part = np.ascontiguousarray(f[1 + 2 * lo:1 + 2 * min(m, lo + 65536):2])
        got = np.zeros(len(part))
        tt.x_trees_platt_apply(a(part), a(got), [len(part), -1.5, 0.25])
        want[lo:lo + len(part)] = got
    if threads is not None:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    plain = np.ascontiguousarray(f[1::2][:m])
    out = np.zeros(m)
    assert tt.x_trees_platt_apply(a(plain), a(out), [m, -1.5, 0.25]) == m
    assert out.tobytes() == want.tobytes()
    strided = np.full(3 * m + 2, 7.0)
    assert tt.x_trees_platt_apply_strided(a(f), a(strided), [m, -1.5, 0.25, len(f), 2, 1, len(strided), 3, 2]) == m
    assert strided[2::3].tobytes() == want.tobytes()
    assert (np.delete(strided, np.arange(2, len(strided), 3)) == 7.0).all()


def test_platt_apply_strided():
    f = np.arange(8, dtype=np.float64) - 4
    out = np.full(8, 7.0)
    assert tt.x_trees_platt_apply_strided(a(f), a(out), [3, 0.5, 0.25, 8, 2, 1, 8, 3, 1]) == 3
    plain = np.zeros(3)
    src = f[1::2][:3].copy()
    tt.x_trees_platt_apply(a(src), a(plain), [3, 0.5, 0.25])
    assert out[1::3].tolist() == plain.tolist()
    assert out[[0, 2, 3, 5, 6]].tolist() == [7.0] * 5
    name = "x_trees_platt_apply_strided"
    assert refusal(tt.x_trees_platt_apply_strided, a(f), a(out), [4, 0.5, 0.25, 8, 2, 2, 8, 1, 0]) == \
        name + ": stride or offset out of range"
    assert refusal(tt.x_trees_platt_apply_strided, a(f), a(out), [3, 0.5, 0.25, 8, 2**62, 0, 8, 1, 0]) == \
        name + ": stride or offset out of range"


# ---- isotonic -------------------------------------------------------------------------------------

def pav_reference(x, y):
    """Plain pool-adjacent-violators over tie groups (sorted by x then y), float64."""
    order = sorted(range(len(x)), key=lambda i: (x[i], y[i]))
    groups = []
    for i in order:
        if groups and groups[-1][0] == x[i]:
            groups[-1][1].append(y[i])
        else:
            groups.append((x[i], [y[i]]))
    blocks = []  # [sum, weight, knots]
    for gx, ys in groups:
        blocks.append([sum(ys), len(ys), [gx]])
        while len(blocks) > 1 and blocks[-2][0] / blocks[-2][1] >= blocks[-1][0] / blocks[-1][1]:
            s, w, k = blocks.pop()
            blocks[-1][0] += s
            blocks[-1][1] += w
            blocks[-1][2] += k
    kx, ky = [], []
    for s, w, k in blocks:
        kx += k
        ky += [s / w] * len(k)
    return kx, ky


def iso_fit(x, y):
    x = np.asarray(x, np.float64)
    y = np.asarray(y, np.float64)
    kx = np.zeros(len(x))
    ky = np.zeros(len(x))
    k = tt.x_trees_isotonic_fit(a(x), a(y), a(kx), a(ky), [len(x)])
    return kx[:k].tolist(), ky[:k].tolist()


@pytest.mark.parametrize("x,y,kx,ky", [
    ([5.0], [0.25], [5.0], [0.25]),
    ([1, 2, 3], [1, 3, 2], [1, 2, 3], [1, 2.5, 2.5]),
    ([2, 1, 2], [1, 0, 0], [1, 2], [0, 0.5]),
    ([0.0, -0.0], [1, 0], [0.0], [0.5]),
    ([1, 2, 3], [2, 2, 2], [1, 2, 3], [2, 2, 2]),
])
def test_isotonic_examples(x, y, kx, ky):
    assert iso_fit(x, y) == (kx, ky)


@pytest.mark.parametrize("seed", range(4))
def test_isotonic_against_pav(seed):
    rng = np.random.default_rng(seed)
    n = 500
    x = np.round(rng.standard_normal(n), 1)
    y = (rng.random(n) < 1 / (1 + np.exp(-2 * x))).astype(np.float64)
    kx, ky = iso_fit(x, y)
    rx, ry = pav_reference(x.tolist(), y.tolist())
    assert kx == rx
    np.testing.assert_allclose(ky, ry, rtol=1e-12)
    perm = rng.permutation(n)
    assert iso_fit(x[perm], y[perm]) == (kx, ky)


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_isotonic_predict_split_over_workers_gives_the_bits_of_blocks_run_alone(monkeypatch, threads):
    # 300001 values split into tasks from 131072; blocks of 65536 stay inline. Strided: every
    # other input value into every third output slot, from offsets 1 and 2.
    rng = np.random.default_rng(3)
    kx = np.sort(rng.uniform(-5.0, 5.0, 97))
    ky = np.sort(rng.uniform(0.0, 1.0, 97))
    m = 300001
    x = rng.uniform(-6.0, 6.0, 2 * m + 1)
    x[::11] = kx[rng.integers(0, 97, len(x[::11]))]
    monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    want = np.zeros(m)
    for lo in range(0, m, 65536):
        part = np.ascontiguousarray(x[1 + 2 * lo:1 + 2 * min(m, lo + 65536):2])
        got = np.zeros(len(part))
        tt.x_trees_isotonic_predict(a(kx), a(ky), a(part), a(got), [97, len(part)])
        want[lo:lo + len(part)] = got
    if threads is not None:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    plain = np.ascontiguousarray(x[1::2][:m])
    out = np.full(m, -1.0)
    assert tt.x_trees_isotonic_predict(a(kx), a(ky), a(plain), a(out), [97, m]) == m
    assert out.tobytes() == want.tobytes()
    strided = np.full(3 * m + 2, -1.0)
    assert tt.x_trees_isotonic_predict_strided(a(kx), a(ky), a(x), a(strided),
                                               [97, m, len(x), 2, 1, len(strided), 3, 2]) == m
    assert strided[2::3].tobytes() == want.tobytes()
    assert (np.delete(strided, np.arange(2, len(strided), 3)) == -1.0).all()


def test_isotonic_predict():
    kx = np.array([0.0, 1.0, 3.0])
    ky = np.array([0.0, 0.5, 1.0])
    x = np.array([-1.0, 0.0, 0.5, 1.0, 2.0, 3.0, 9.0, np.nan])
    out = np.zeros(8)
    assert tt.x_trees_isotonic_predict(a(kx), a(ky), a(x), a(out), [3, 8]) == 8
    assert out[:7].tolist() == [0.0, 0.0, 0.25, 0.5, 0.75, 1.0, 1.0] and math.isnan(out[7])
    one = np.zeros(8)
    tt.x_trees_isotonic_predict(a(kx), a(ky), a(x), a(one), [1, 8])
    assert (one == 0.0).all()
    assert refusal(tt.x_trees_isotonic_predict, 0, 0, 0, 0, [0, 0]) == "x_trees_isotonic_predict: no knots"
    assert tt.x_trees_isotonic_predict(0, 0, 0, 0, [1, 0]) == 0
    strided = np.full(6, -1.0)
    assert tt.x_trees_isotonic_predict_strided(a(kx), a(ky), a(x), a(strided), [3, 3, 8, 2, 0, 6, 2, 1]) == 3
    assert strided.tolist() == [-1.0, 0.0, -1.0, 0.25, -1.0, 0.75]
    assert refusal(tt.x_trees_isotonic_predict_strided, a(kx), a(ky), a(x), a(strided), [3, 4, 8, 2, 2, 6, 1, 0]) \
        == "x_trees_isotonic_predict_strided: stride or offset out of range"
    y = np.zeros(1)
    assert refusal(tt.x_trees_isotonic_fit, a(y), a(y), a(y), a(y), [0]) == "x_trees isotonic_fit: no rows"
    assert refusal(tt.x_trees_isotonic_fit, a(y), a(y), 0, a(y), [0]) == "deruzo: null float64 buffer address"


# ---- out-of-bag ------------------------------------------------------------------------------------

def test_count_rows():
    counts = np.zeros(3, np.int32)
    rows = np.array([2, 2, 0], np.int32)
    assert tt.x_trees_count_rows(a(counts), a(rows), [3, 3]) == 3
    assert counts.tolist() == [1, 0, 2]
    bad = np.array([3], np.int32)
    assert refusal(tt.x_trees_count_rows, a(counts), a(bad), [3, 1]) == "x_trees count_rows: row out of range"
    assert counts.tolist() == [1, 0, 2]
    assert tt.x_trees_count_rows(0, 0, [0, 5]) == 5


def test_count_rows_over_its_rows_counts_the_rows_checked():
    # The counts lie over the rows: each increment changes a row index the loop has yet to
    # read. The rows checked are the rows counted, and nothing past the counts is touched.
    block = np.array([1, 1, 7, 7], np.int32)
    assert tt.x_trees_count_rows(a(block), a(block), [2, 2]) == 2
    assert block.tolist() == [1, 3, 7, 7]


def oob(pred_sum, counts, y):
    n = len(y)
    bufs = [np.asarray(pred_sum, np.float64), np.asarray(counts, np.int32), np.asarray(y, np.float32), np.zeros(n),
            np.zeros(4), np.full(4, 9, np.int32)]
    assert tt.x_trees_oob_r2([a(b) for b in bufs], [n]) == n
    return bufs[3], bufs[4], bufs[5]


def test_oob_r2():
    pred, res, flags = oob([0.0], [0], [2.0])
    assert pred.tolist() == [0.0] and res.tolist() == [2.0, 0.0, 4.0, 2.0] and flags.tolist() == [0] * 4
    pred, res, _ = oob([3.0, 3.0, 3.0], [3, 1, 0], [1e8, 1.0, -1e8])
    assert pred.tolist() == [1.0, 3.0, 3.0] and res[0] == 1.0 and res[3] == 1.0 / 3
    rng = np.random.default_rng(5)
    n = 2000
    y = rng.standard_normal(n).astype(np.float32)
    counts = rng.integers(0, 5, n).astype(np.int32)
    sums = rng.standard_normal(n) * counts
    pred, res, flags = oob(sums, counts, y)
    yd = y.astype(np.float64)
    total = math.fsum(yd)
    mean = total / n
    assert res[0] == total and res[3] == mean
    assert res[1] == math.fsum((yd - mean) ** 2)
    assert res[2] == math.fsum((yd - pred) ** 2)
    _, res, flags = oob([0.0, 0.0], [0, 0], [np.nan, 1.0])
    assert flags.tolist() == [1, 0, 0, 0] and res[0] == 1.0 and res[3] == 0.5


def test_oob_r2_refusals():
    z = np.zeros(4)
    assert refusal(tt.x_trees_oob_r2, [a(z)] * 5, [1]) == "x_trees_oob_r2: bufs must hold 6 addresses"
    assert refusal(tt.x_trees_oob_r2, [a(z)] * 6, [0]) == "x_trees_oob_r2: needs 1 <= n <= 2^30"
    assert refusal(tt.x_trees_oob_r2, [a(z)] * 6, [-1]) == "x_trees_oob_r2: negative count"
    assert refusal(tt.x_trees_oob_r2, [a(z), a(z), 0, a(z), a(z), a(z)], [1]) == "deruzo: null float32 buffer address"
