"""deruzo_clustering entry 12: spectral label assignment (discretisation and pivoted QR)
against a float64 re-implementation, its fixtures and refusals."""
import math

import numpy as np
import pytest

from clustering_ref import SplitMix64, call


def svd_ref(a):
    """One-sided Jacobi in float64 (same sweeps, tolerance and completion)."""
    k = len(a)
    x = a.copy()
    w = np.eye(k)
    for _ in range(80 if k > 1 else 0):
        rotated = False
        for p in range(k - 1):
            for q in range(p + 1, k):
                al, be, ga = x[:, p] @ x[:, p], x[:, q] @ x[:, q], x[:, p] @ x[:, q]
                if ga == 0 or 2.0 ** -52 * math.sqrt(be * al) >= abs(ga):
                    continue
                z = (be - al) / (2 * ga)
                t = math.copysign(1 / (abs(z) + math.sqrt(z * z + 1)), z) if z != 0 else 1.0
                cs = 1 / math.sqrt(t * t + 1)
                sn = t * cs
                for m in (x, w):
                    mp, mq = m[:, p].copy(), m[:, q].copy()
                    m[:, p], m[:, q] = cs * mp - sn * mq, sn * mp + cs * mq
                rotated = True
        if not rotated:
            break
    s = np.sqrt((x * x).sum(0))
    u = np.zeros((k, k))
    done = s != 0
    u[:, done] = x[:, done] / s[done]
    b = 0
    for p in range(k):
        while not done[p]:
            e = np.zeros(k)
            e[b] = 1
            b += 1
            for q in range(k):
                if done[q]:
                    e -= (u[:, q] @ e) * u[:, q]
            nu = math.sqrt(e @ e)
            if nu > 1e-8:
                u[:, p] = e / nu
                done[p] = True
    return u, s, w


def discretize_ref(emb, seed, n_iter_max):
    n, k = emb.shape
    v = emb.astype(np.float64)
    v = math.sqrt(n) * (v / np.sqrt((v * v).sum(0)))
    v[:, v[0] > 0] *= -1
    v = v / np.sqrt((v * v).sum(1))[:, None]
    rot = np.zeros((k, k))
    rot[:, 0] = v[SplitMix64(seed).below(n)]
    acc = np.zeros(n)
    for j in range(1, k):
        acc += np.abs(v @ rot[:, j - 1])
        rot[:, j] = v[int(np.argmin(acc))]
    last, it = 0.0, 0
    while True:
        it += 1
        lab = (v @ rot).argmax(1)
        m = np.zeros((k, k))
        for r in range(n):
            m[lab[r]] += v[r]
        u, s, w = svd_ref(m)
        ncut = 2 * (n - s.sum())
        if abs(ncut - last) < 2.0 ** -52 or it > n_iter_max:
            return lab, it
        last = ncut
        rot = w @ u.T


def qr_ref(emb):
    n, k = emb.shape
    v = emb.astype(np.float64)
    taken = np.zeros(n, bool)
    piv = []
    for c in range(k):
        s = np.where(taken, -1.0, (v[:, c:] ** 2).sum(1))
        p = int(np.argmax(s))
        taken[p] = True
        piv.append(p)
        if c == k - 1 or s[p] == 0:
            continue
        h = np.zeros(k)
        h[c:] = v[p, c:]
        h[c] += math.copysign(math.sqrt(s[p]), v[p, c]) if v[p, c] != 0 else math.sqrt(s[p])
        hh = h @ h
        rows = ~taken
        rows[p] = True
        v[rows] -= np.outer(2 * (v[rows] @ h) / hh, h)
    u, _, w = svd_ref(emb[piv].T.astype(np.float64))
    return np.abs(emb.astype(np.float64) @ (u @ w.T)).argmax(1)


def embedding(n, k, seed, noise=0.15):
    g = np.random.default_rng(seed)
    truth = g.integers(0, k, n)
    e = np.eye(k)[truth] * g.uniform(0.5, 1.5, (n, 1)) + g.normal(0, noise, (n, k))
    return e.astype(np.float32), truth


@pytest.mark.parametrize("n,k,seed", [(200, 3, 1), (300, 5, 2), (150, 4, 7), (60, 2, 11)])
def test_both_methods_against_float64(n, k, seed):
    emb, truth = embedding(n, k, seed)
    _, (lab,), (iters,) = call(12, emb, None, [n, k, 0, seed, 1, 30])
    want, want_it = discretize_ref(emb, seed, 30)
    assert list(lab) == list(want) and iters == want_it
    _, (lab,), (zero,) = call(12, emb, None, [n, k, 1])
    assert list(lab) == list(qr_ref(emb)) and zero == 0.0
    # The pivoted QR recovers the planted groups up to a few noisy rows.
    agree = sum(np.bincount(np.array(lab)[truth == t]).max() for t in range(k))
    assert agree >= 0.97 * n


def test_fixtures():
    emb = np.array([[1, 0], [0, 1], [1, 0], [0, 1]], np.float32)
    lab = list(call(12, emb, None, [4, 2, 1])[1][0])
    assert lab[0] == lab[2] != lab[1] == lab[3]
    one = np.random.default_rng(0).normal(0, 1, (7, 1)).astype(np.float32) + 3
    assert list(call(12, one, None, [7, 1, 1])[1][0]) == [0] * 7
    _, (lab,), (iters,) = call(12, one, None, [7, 1, 0, 3, 1, 5])
    assert list(lab) == [0] * 7 and iters >= 1
    # n_iter_max = 0 runs exactly one iteration.
    emb, _ = embedding(100, 3, 4, noise=0.6)
    assert call(12, emb, None, [100, 3, 0, 1, 1, 0])[2] == [1.0]


@pytest.mark.parametrize("x,ints,msg", [
    ([1, 2, 3], [2, 2, 0, 1, 1, 5], "x_cluster spectral_assign: the embedding is not n x k"),
    ([1, 2], [0, 2, 0, 1, 1, 5], "x_cluster spectral_assign: the embedding is not n x k"),
    ([1, 2], [2, 0, 0, 1, 1, 5], "x_cluster spectral_assign: the embedding is not n x k"),
    ([1, 2, 3, 4], [2, 2, 2], "x_cluster spectral_assign: unknown method 2"),
    ([1, 2, 3, 4], [2, 2, -1], "x_cluster spectral_assign: unknown method -1"),
    ([1, 2, 3, 4, 5, 6], [2, 3, 1], "x_cluster spectral_assign: the pivoted QR method needs n >= k, got n=2, k=3"),
    ([1, 0, 2, 0], [2, 2, 0, 1, 1, 5], "SpectralClustering discretize: an embedding column is all zeros"),
    ([1, 0, 0, 0, 0, 2], [3, 2, 0, 1, 1, 5], "SpectralClustering discretize: an embedding row is all zeros"),
    ([1, 2, 3, 4], [2, 2, 0, 1, 0, 5], "SpectralClustering discretize: SVD did not converge"),
    ([1, 2, 3, 4], [2, 2, 0, 1, 1], "x_cluster entry 12: ints must hold at least 6 values, got 5"),
    ([1, 2, 3, 4], [2, 2], "x_cluster entry 12: ints must hold at least 3 values, got 2"),
])
def test_refusals(x, ints, msg):
    with pytest.raises(Exception) as e:
        call(12, np.array(x, np.float32), None, ints)
    assert str(e.value) == msg
