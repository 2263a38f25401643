"""deruzo_featurize op 18: batched symmetric eigen-decompositions against np.linalg.eigh in
float64 (both solvers), the sign rule, the descending order, scaling, worker counts."""
import numpy as np
import pytest

from featurize_ref import Program
from test_featurize_colstats import run_arena


def sym(n, seed, scale=1.0):
    rng = np.random.default_rng(seed)
    B = rng.standard_normal((n, n))
    return ((B + B.T) / 2 * scale).astype(np.float32)


def run_eigh(monkeypatch, mats, force_cyclic=0):
    m, n = len(mats), mats[0].shape[0]
    nn = n * n
    W, V = m * nn, m * nn + m * n
    out = run_arena(monkeypatch, V + m * nn, [(0, np.stack(mats))],
                    Program().op(18, m, 0, n, nn, W, V, force_cyclic))
    return out[W:W + m * n].reshape(m, n), out[V:V + m * nn].reshape(m, n, n), out[:m * nn].reshape(m, n, n)


@pytest.mark.parametrize("n,force,scale", [(1, 0, 1.0), (5, 0, 1.0), (23, 0, 1.0), (24, 0, 1.0), (40, 0, 1.0),
                                           (24, 0, 2.0 ** 40), (30, 0, 2.0 ** -40), (100, 1, 1.0)])
def test_eigh_against_numpy(n, force, scale, monkeypatch):
    mats = [sym(n, n + s) for s in range(3)]
    mats = [(A * np.float32(scale)).astype(np.float32) for A in mats]
    w, V, left = run_eigh(monkeypatch, mats, force)
    for k, A in enumerate(mats):
        A64 = A.astype(np.float64)
        ref = np.linalg.eigh(A64)[0][::-1]
        big = np.abs(ref).max()
        assert np.max(np.abs(w[k] - ref)) <= 1e-5 * big
        assert (np.diff(w[k]) <= 0).all()
        resid = np.abs(A64 @ V[k] - V[k] * w[k][None, :]).max()
        assert resid <= 1e-4 * big
        lead = np.argmax(np.abs(V[k]), axis=0)
        assert (V[k][lead, np.arange(n)] > 0).all()
        if n > 23 and not force:
            assert not left[k].any()      # the round-robin solver leaves zeros behind


@pytest.mark.parametrize("n", [6, 30])
def test_diagonal_and_zero_matrices(n, monkeypatch):
    d = np.array([3, -1, 7, 0, 2, 5] * (n // 6), np.float32)
    w, V, _ = run_eigh(monkeypatch, [np.diag(d), np.zeros((n, n), np.float32)])
    order = np.argsort(-d, kind="stable")
    assert w[0].tolist() == d[order].tolist()
    assert V[0].tolist() == np.eye(n, dtype=np.float32)[:, order].tolist()
    assert w[1].tolist() == [0.0] * n
    assert V[1].tolist() == np.eye(n).tolist()


def test_one_by_one(monkeypatch):
    w, V, _ = run_eigh(monkeypatch, [np.array([[1e-40]], np.float32), np.array([[-4.0]], np.float32)])
    assert w.ravel().tolist() == [0.0, -4.0] and V.ravel().tolist() == [1.0, 1.0]
