"""deruzo_gaussproc: the Laplace classification fit, binary and one class of a one-vs-rest fit."""
import numpy as np
import pytest

import deruzo_gaussproc as gp
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from test_gausspred import KERNELS, RBF, Classification, Kernel
from test_gausspred import serial_blas  # noqa: F401 (autouse fixture)
from testutil import addr, refusal

F = np.float32


def laplace64(K, y, iterations):
    """float64 Newton iteration of the Laplace approximation: pi, W_sr, L and lml of the last
    iteration, and the lml of the one before."""
    f, lml, prev = np.zeros(len(y)), -np.inf, -np.inf
    for _ in range(iterations):
        pi = 1 / (1 + np.exp(-f))
        W = pi * (1 - pi)
        sw = np.sqrt(W)
        L = np.linalg.cholesky(np.eye(len(y)) + sw[:, None] * K * sw[None, :])
        b = W * f + (y - pi)
        a = b - sw * np.linalg.solve(L.T, np.linalg.solve(L, sw * (K @ b)))
        f = K @ a
        prev, lml = lml, -0.5 * a @ f - np.log1p(np.exp(-(2 * y - 1) * f)).sum() - np.log(np.diag(L)).sum()
    return pi, sw, L, lml, prev


class Fit:
    def __init__(self, kernel, n=50, d=3, seed=0, ovr_k=None, with_targets=False):
        c = Classification(kernel, n_train=n, d=d, seed=seed)
        self.c, self.kernel, self.n, self.d = c, kernel, n, d
        self.x, self.y = c.xtrain, c.y
        self.codes = (self.y * 2 + (c.xtrain[:, 1] > 0)).astype(np.int32)  # four classes
        self.l = np.full((n, n), 9, F)
        self.pi, self.wsr = np.full(n, 9, F), np.full(n, 9, F)
        self.scalars = np.full(3, 9.0)
        self.targets = np.full(n, 9, F)
        self.ovr_k, self.with_targets = ovr_k, with_targets

    def addrs(self, **over):
        y = self.y if self.ovr_k is None else self.codes
        a = [addr(self.x), addr(y)] + self.kernel.addrs() + [addr(self.l), addr(self.pi), addr(self.wsr),
                                                            addr(self.scalars)]
        if self.with_targets:
            a.append(addr(self.targets))
        for i, v in over.items():
            a[int(i[1:])] = v
        return a

    def params(self, max_iter=100, n=None):
        p = [self.n if n is None else n, self.d, len(self.kernel.nodes), self.kernel.n_ls, max_iter]
        return p if self.ovr_k is None else p + [self.ovr_k]

    def call(self, **kw):
        return gp.gpc_fit(self.addrs(), self.params(**kw))


@pytest.mark.parametrize("name", ["rbf_ard", "const_rbf_prod_white_sum", "matern25"])
def test_fit_matches_numpy_newton(name, threads):
    f = Fit(Kernel(KERNELS[name]))
    outs = []
    for t in THREADS:
        threads(t)
        it = f.call()
        outs.append(f.l.tobytes() + f.pi.tobytes() + f.wsr.tobytes() + f.scalars.tobytes())
    assert outs[0] == outs[1] == outs[2]
    assert 2 <= it < 100 and f.scalars[1] == it and f.scalars[2] == 32
    K = f.kernel.matrix(f.x, f.x, same=True)
    pi, sw, L, lml, prev = laplace64(K, f.y.astype(np.float64), it)
    np.testing.assert_allclose(f.pi, pi, atol=2e-5)
    np.testing.assert_allclose(f.wsr, sw, atol=2e-5)
    np.testing.assert_allclose(np.tril(f.l), L, atol=2e-5)
    # The converging iteration reports the likelihood of the one before it.
    assert f.scalars[0] == pytest.approx(prev, rel=1e-5)
    # The fitted state predicts as the numpy one does.
    c = f.c
    gp.gpc_predict(c.addrs(), c.params())
    ref = c.proba.copy()
    c.pi, c.wsr, c.l = f.pi, f.wsr, f.l
    gp.gpc_predict(c.addrs(), c.params())
    np.testing.assert_allclose(c.proba, ref, atol=1e-4)


def test_one_iteration_and_ovr():
    f = Fit(Kernel(KERNELS["rbf_iso"]))
    assert f.call(max_iter=1) == 1 and f.scalars[1] == 1
    K = f.kernel.matrix(f.x, f.x, same=True)
    pi, _, _, lml, _ = laplace64(K, f.y.astype(np.float64), 1)
    assert f.scalars[0] == pytest.approx(lml, rel=1e-5)
    assert (f.pi == F(0.5)).all()  # the logistic of f = 0
    # One-vs-rest: class k's targets are 1 where the code is k; the fit equals the binary fit
    # on those targets.
    for k in range(4):
        o = Fit(Kernel(KERNELS["rbf_iso"]), ovr_k=k, with_targets=True)
        b = Fit(Kernel(KERNELS["rbf_iso"]))
        b.y = (o.codes == k).astype(F)
        assert o.call() == b.call()
        np.testing.assert_array_equal(o.targets, b.y)
        assert o.pi.tobytes() + o.l.tobytes() == b.pi.tobytes() + b.l.tobytes()
    # A class present in every row (or none): refused, the targets already written.
    two = "gpc_fit_host: a binary Laplace fit requires 2 classes; got 1 class. scikit-learn refuses the same data " \
          "(_gpc.py:207-212)"
    for k, fill in [(7, 0), (0, 1)]:
        o = Fit(Kernel(KERNELS["rbf_iso"]), ovr_k=k, with_targets=True)
        o.codes[:] = 0
        assert refusal(o.call) == two
        assert (o.targets == fill).all() and (o.pi == 9).all() and (o.scalars == 9).all()


def test_fit_refusals():
    f = Fit(Kernel([(RBF, 0, 1.0)]), n=8)
    a, p = f.addrs, f.params
    addrs_msg = "gpc_fit: addrs must contain 10 addresses (x, y, kinds, kparams, ls_len, ls, l_out, pi_out, " \
                "wsr_out, scalars_out), got "
    params_msg = "gpc_fit: params must contain 5 values (n_train, n_features, n_nodes, n_ls, max_iter_predict), or " \
                 "6 (+ the one-vs-rest class k, when addrs[1] is the n_train int32 class codes), got "
    labels = f.y.copy()
    labels[5], labels[7] = 2, np.nan
    nan_x = f.x.copy()
    nan_x[1, 2] = np.nan
    cases = [
        (a()[:9], p(), addrs_msg + "9"),
        (a() + [addr(f.targets)], p(), addrs_msg + "11"),
        (a(), p()[:4], params_msg + "4"),
        (a(), p() + [0, 1], params_msg + "7"),
        (a(a6=0, a0=0), p(), "deruzo: null float32 buffer address"),
        (a(a9=0, a0=0), p(), "deruzo: null float64 buffer address"),
        (a(a2=0), p(), "deruzo: null int32 buffer address"),
        (a(a1=0), p(), "deruzo: null float32 buffer address"),
        (a(a1=0), p() + [1], "deruzo: null int32 buffer address"),
        (a() + [0], p() + [1], "deruzo: null float32 buffer address"),
        (a(), p(n=2**32), "gpc_fit: size product overflows int64"),
        (a(), p(n=-1), "gpr: X must have at least one row, got -1"),
        (a(a0=addr(nan_x)), p(), "gpr: X contains NaN at row 1, feature 2;"),
        (a(a1=addr(labels)), p(), "gpc_fit_host: the binary target at index 5 is not 0 or 1; the surface encodes "
         "the classes before the binding is reached, so this boundary disagrees with it"),
        (a(), p(max_iter=0), "gpc_fit_host: max_iter_predict must be at least 1, got 0 (scikit-learn's "
         "Interval(Integral, 1, None))"),
        (a(), [8, 3, 1, 1, "x"], "invalid literal for int() with base 10: 'x'"),
    ]
    for aa, pp, message in cases:
        assert refusal(gp.gpc_fit, aa, pp).startswith(message)
    assert (f.l == 9).all() and (f.pi == 9).all() and (f.wsr == 9).all() and (f.scalars == 9).all()
    # True -> 1, 3.9 -> 3, "7" -> 7 where an integer is expected.
    assert gp.gpc_fit(a(), ["8", 3, True, 1.9, 3.9]) == 3
