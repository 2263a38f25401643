"""deruzo_gaussproc: the log-marginal-likelihood gradient and the bounded L-BFGS optimiser of
the free log-hyperparameters."""
import math

import numpy as np
import pytest

import deruzo_gaussproc as gp
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from test_gausspred import CONST, MATERN, PROD, RBF, SUM, WHITE, Kernel, data
from test_gausspred import serial_blas  # noqa: F401 (autouse fixture)
from testutil import addr, refusal

F = np.float32
JITTER = 2.0 ** -20


def slots(nodes, free):
    """(node, length-scale index or None) of every free log-hyperparameter, in slot order."""
    out = []
    for j, (node, fl) in enumerate(zip(nodes, free)):
        if fl and node[0] in (RBF, MATERN):
            out += [(j, k) for k in range(len(np.atleast_1d(node[2])))]
        elif fl:
            out.append((j, None))
    return out


def with_value(nodes, slot, factor):
    """The nodes with one hyperparameter multiplied by factor."""
    j, k = slot
    nodes = [list(n) for n in nodes]
    if k is None:
        nodes[j][1] = float(F(nodes[j][1])) * factor  # from the float32 value the module reads
    else:
        ls = np.atleast_1d(np.asarray(nodes[j][2], F)).astype(np.float64)
        ls[k] *= factor
        nodes[j][2] = ls
    return [tuple(n) for n in nodes]


def lml64(nodes, x, y, alpha=JITTER):
    """float64 log marginal likelihood (hyperparameters not rounded)."""
    K = Kernel(nodes).matrix(x, x, same=True, exact=True) + alpha * np.eye(len(x))
    L = np.linalg.cholesky(K)
    a = np.linalg.solve(K, y.astype(np.float64))
    return -0.5 * y @ a - np.log(np.diag(L)).sum() - 0.5 * len(x) * math.log(2 * math.pi)


def grad64(nodes, free, x, y, alpha=JITTER, h=1e-5):
    """Central differences in log space, and 0.5 tr((a a^T - K^-1) dK) with dK by central
    differences of the float64 kernel matrix."""
    K = Kernel(nodes).matrix(x, x, same=True, exact=True) + alpha * np.eye(len(x))
    Kinv = np.linalg.inv(K)
    a = Kinv @ y.astype(np.float64)
    fd, trace = [], []
    for s in slots(nodes, free):
        up, down = with_value(nodes, s, math.exp(h)), with_value(nodes, s, math.exp(-h))
        fd.append((lml64(up, x, y, alpha) - lml64(down, x, y, alpha)) / (2 * h))
        dK = (Kernel(up).matrix(x, x, same=True, exact=True) - Kernel(down).matrix(x, x, same=True, exact=True)) / (2 * h)
        trace.append(0.5 * np.trace((np.outer(a, a) - Kinv) @ dK))
    return np.array(fd), np.array(trace)


class Grad:
    def __init__(self, nodes, free, n=40, d=3, seed=0):
        self.kernel = Kernel(nodes)
        self.nodes, self.free = nodes, np.array(free, np.int32)
        self.x = data(n, d, seed)
        self.y = np.sin(self.x.sum(1)).astype(F)
        self.n, self.d = n, d
        self.n_free = len(slots(nodes, free))
        self.grad = np.full(max(self.n_free, 1) + 1, 7.0)
        self.scalars = np.full(2, 7.0)

    def addrs(self, **over):
        a = [addr(self.x), addr(self.y)] + self.kernel.addrs() + [addr(self.free), addr(self.grad),
                                                                  addr(self.scalars)]
        for i, v in over.items():
            a[int(i[1:])] = v
        return a

    def params(self, alpha=JITTER, n=None):
        return [self.n if n is None else n, self.d, len(self.nodes), self.kernel.n_ls, alpha]

    def call(self, **kw):
        return gp.gpr_lml_grad(self.addrs(), self.params(**kw))


GRAD_CASES = {
    "rbf_iso_white_sum": ([(RBF, 0, 1.3), (WHITE, 0.2), (SUM,)], [1, 1, 0]),
    "rbf_ard_white_sum": ([(RBF, 0, [0.8, 1.5, 2.0]), (WHITE, 0.2), (SUM,)], [1, 1, 0]),
    "matern05": ([(MATERN, 0.5, 1.1), (WHITE, 0.1), (SUM,)], [1, 0, 0]),
    "matern15_ard": ([(MATERN, 1.5, [0.9, 1.2, 1.7]), (WHITE, 0.1), (SUM,)], [1, 1, 0]),
    "matern25": ([(MATERN, 2.5, 1.4), (WHITE, 0.1), (SUM,)], [1, 0, 0]),
    "const_rbf_prod_white_sum": ([(CONST, 2.0), (RBF, 0, [1.0, 1.5, 0.7]), (PROD,), (WHITE, 0.3), (SUM,)],
                                 [1, 1, 0, 1, 0]),
    "white_prod_matern_const": ([(WHITE, 0.5), (MATERN, 2.5, [1.0, 2.0, 3.0]), (CONST, 0.7), (SUM,), (PROD,),
                                 (CONST, 0.2), (SUM,)], [1, 1, 1, 0, 0, 0, 0]),
}


@pytest.mark.parametrize("name", sorted(GRAD_CASES))
def test_gradient_matches_float64(name):
    nodes, free = GRAD_CASES[name]
    g = Grad(nodes, free)
    assert g.call() == 0
    fd, trace = grad64(nodes, free, g.x, g.y)
    got = g.grad[:g.n_free]
    scale = np.abs(trace).max()
    np.testing.assert_allclose(got, trace, rtol=1e-4, atol=1e-4 * scale)
    np.testing.assert_allclose(got, fd, rtol=1e-4, atol=2e-4 * scale)
    assert g.grad[g.n_free] == 7.0  # nothing past the slots
    assert g.scalars[0] == 0 and g.scalars[1] == pytest.approx(lml64(nodes, g.x, g.y), rel=1e-5)
    assert all(np.float32(v) == v for v in got)
    # The likelihood is gpr_fit's, bit for bit.
    l, dual, s = np.zeros((g.n, g.n), F), np.zeros(g.n, F), np.zeros(5)
    gp.gpr_fit([addr(g.x), addr(g.y)] + g.kernel.addrs() + [addr(l), addr(dual), addr(s)], g.params())
    assert s[4] == g.scalars[1]


def test_gradient_flags_and_failed_factor(threads):
    # No free flag: only the scalars are written.
    g = Grad([(RBF, 0, 1.0), (WHITE, 0.1), (SUM,)], [0, 0, 0])
    assert g.call() == 0 and (g.grad == 7).all() and g.scalars[0] == 0 and g.scalars[1] < 0
    # Duplicate rows without a ridge: the factor's info, lml +0 and a zero gradient.
    g = Grad([(RBF, 0, [1.0, 2.0, 3.0])], [1], n=6)
    g.x[4] = g.x[1]
    info = g.call(alpha=0.0)
    assert info > 0 and g.scalars.tolist() == [info, 0.0]
    assert g.grad[:3].tolist() == [0, 0, 0] and g.grad[3] == 7
    # The same bits for every worker count.
    g = Grad(GRAD_CASES["const_rbf_prod_white_sum"][0], GRAD_CASES["const_rbf_prod_white_sum"][1], n=70)
    outs = []
    for t in THREADS:
        threads(t)
        g.call()
        outs.append(g.grad.tobytes() + g.scalars.tobytes())
    assert outs[0] == outs[1] == outs[2]


def test_gradient_refusals():
    g = Grad([(RBF, 0, 1.0), (WHITE, 0.1), (SUM,)], [1, 1, 0], n=6)
    a, p = g.addrs, g.params
    free_sum = np.array([0, 0, 1], np.int32)
    two, minus = np.array([1, 2, 0], np.int32), np.array([-1, 2, 0], np.int32)
    cases = [
        (a()[:8], p(), "gpr_lml_grad: addrs must contain 9 addresses (x, y, kinds, kparams, ls_len, ls, free, "
         "grad_out, scalars_out), got 8"),
        (a(), p()[:4], "gpr_lml_grad: params must contain 5 values (n_train, n_features, n_nodes, n_ls, alpha), "
         "got 4"),
        (a(a2=0, a7=0), p(), "deruzo: null int32 buffer address"),
        (a(a6=0, a7=0), p(), "deruzo: null int32 buffer address"),
        (a(a7=0, a0=0), p(), "deruzo: null float64 buffer address"),
        (a(a8=0, a0=0), p(), "deruzo: null float64 buffer address"),
        (a(a0=0), p(), "deruzo: null float32 buffer address"),
        (a(), p(n=2**32), "gpr_lml_grad: size product overflows int64"),
        (a(), p(n=0), "gpr: X must have at least one row, got 0"),
        (a(), p(alpha=1e-3), "gpr_fit_host: NUMERIC_IDENTICAL refuses the unpinned alpha 0x3a83126f."),
        (a(a6=addr(free_sum)), p(), "gpr_lml_grad: node 2 is a Sum or Product marked free; only leaves carry "
         "hyperparameters"),
        (a(a6=addr(two)), p(), "gpr_lml_grad: node 1 has free flag 2; a flag is 0 (fixed) or 1 (free)"),
        (a(a6=addr(minus)), p(), "gpr_lml_grad: node 0 has free flag -1; a flag is 0 (fixed) or 1 (free)"),
        ([1] * 9, [6, "x", 3, 1, 0.0], "invalid literal for int() with base 10: 'x'"),
    ]
    for aa, pp, message in cases:
        assert refusal(gp.gpr_lml_grad, aa, pp).startswith(message)
    assert (g.grad == 7).all() and (g.scalars == 7).all()
    # True -> 1, 3.9 -> 3, "7" -> 7 where an integer is expected.
    h = Grad([(RBF, 0, 1.0), (WHITE, 0.1), (SUM,)], [1, 1, 0], n=7, d=1)
    assert gp.gpr_lml_grad(h.addrs(), ["7", True, 3.9, 1, JITTER]) == 0
    first = h.grad.tobytes()
    assert gp.gpr_lml_grad(h.addrs(), (7, 1, 3, 1, JITTER)) == 0 and h.grad.tobytes() == first


# ---- the optimiser ------------------------------------------------------------------------

class Opt:
    def __init__(self, nodes, free, bounds, n=200, d=2, seed=3, n_restarts=3):
        self.g = Grad(nodes, free, n=n, d=d, seed=seed)
        rng = np.random.default_rng(seed)
        self.g.y = (np.sin(2 * self.g.x[:, 0]) + 0.3 * rng.standard_normal(n)).astype(F)
        self.bounds = np.array(bounds, F).ravel()
        k = self.g.n_free
        self.theta, self.values = np.full(k, 7.0), np.full(k, 7.0)
        self.runs = np.full(4 * (n_restarts + 1), 7.0)
        self.n_restarts = n_restarts

    def addrs(self, **over):
        a = self.g.addrs()[:7] + [addr(self.bounds), addr(self.theta), addr(self.values), addr(self.runs)]
        for i, v in over.items():
            a[int(i[1:])] = v
        return a

    def params(self, alpha=JITTER, n_restarts=None, seed=(11, 0)):
        r = self.n_restarts if n_restarts is None else n_restarts
        return self.g.params(alpha=alpha) + [r, *seed]

    def call(self, **kw):
        return gp.gpr_optimize(self.addrs(), self.params(**kw))

    def lml_at(self, values):
        """gpr_lml_grad's lml with the free hyperparameters set to values."""
        g = self.g
        nodes = [list(nd) for nd in g.nodes]
        for (j, k), v in zip(slots(g.nodes, g.free), values):
            if k is None:
                nodes[j][1] = v
            else:
                nodes[j][2] = np.atleast_1d(np.asarray(nodes[j][2], np.float64)).copy()
                nodes[j][2][k] = v
        h = Grad([tuple(nd) for nd in nodes], g.free, n=g.n, d=g.d)
        h.x, h.y = g.x, g.y
        h.call()
        return h.scalars[1]


RBF_WHITE = [(RBF, 0, 1.0), (WHITE, 0.5), (SUM,)]


def test_optimize_beats_a_fine_grid():
    o = Opt(RBF_WHITE, [1, 1, 0], [(0.05, 20.0), (1e-3, 2.0)])
    best = o.call()
    runs = o.runs.reshape(-1, 4)
    assert best == int(np.argmin(runs[:, 3])) and runs[best, 3] < np.delete(runs[:, 3], best).min(initial=np.inf) \
        or (runs[:best, 3] > runs[best, 3]).all()
    assert set(runs[:, 2]) <= {1, 3, 4} and (runs[:, 1] >= runs[:, 0] + 1).all()
    # The reported objective is -lml at the reported values, bit for bit.
    assert runs[best, 3] == -o.lml_at(o.values)
    assert gp.gp_theta_params(o.theta.tolist()) == o.values.tolist()
    assert np.log(o.values) == pytest.approx(o.theta, abs=1e-6)
    x, y = o.g.x, o.g.y
    grid = max(lml64([(RBF, 0, math.exp(a)), (WHITE, math.exp(b)), (SUM,)], x, y)
               for a in np.linspace(math.log(0.05), math.log(20.0), 40)
               for b in np.linspace(math.log(1e-3), math.log(2.0), 40))
    assert -runs[best, 3] >= grid - 1e-4 * abs(grid)


def test_optimize_run_rules(threads):
    # One run from the current values, clamped into the bounds.
    o = Opt(RBF_WHITE, [1, 1, 0], [(0.05, 20.0), (0.6, 2.0)], n=40, n_restarts=0)
    assert o.call() == 0 and o.runs.size == 4 and o.runs[2] in (1, 3, 4)
    # Equal bounds: the projected gradient is zero at the start, one evaluation per run.
    o = Opt(RBF_WHITE, [1, 1, 0], [(2.0, 2.0), (0.1, 0.1)], n=40, n_restarts=2)
    assert o.call() == 0
    assert o.runs.reshape(-1, 4)[:, :3].tolist() == [[0, 1, 1]] * 3
    assert len(set(o.runs.reshape(-1, 4)[:, 3])) == 1
    assert o.values.tolist() == gp.gp_theta_params(gp.gp_log64([np.float32(2.0), np.float32(0.1)])) or \
        np.allclose(o.values, [2.0, 0.1], rtol=1e-6)
    # One row repeated and no ridge: every start fails to factor; run 0 stays the best with
    # its clamped start point.
    o = Opt([(RBF, 0, 0.25)], [1], [(1.0, 4.0)], n=8, n_restarts=2)
    o.g.x[:] = o.g.x[0]
    assert o.call(alpha=0.0) == 0
    assert o.runs.reshape(-1, 4).tolist() == [[0, 1, 6, math.inf]] * 3
    assert o.theta.tolist() == [0.0] and o.values.tolist() == [1.0]  # ln 0.25 clamped to ln 1
    # A length scale so long that K is all ones fails at the start; a restart succeeds.
    o = Opt([(RBF, 0, 1e6)], [1], [(0.1, 1e7)], n=8, n_restarts=3)
    best = o.call(alpha=0.0)
    runs = o.runs.reshape(-1, 4)
    assert runs[0].tolist() == [0, 1, 6, math.inf] and best > 0 and np.isfinite(runs[best, 3])
    # The restart starts depend on the seed only: more restarts keep the first runs.
    o3 = Opt(RBF_WHITE, [1, 1, 0], [(0.05, 20.0), (1e-3, 2.0)], n=30, n_restarts=2)
    o3.call(seed=(5, 9))
    o4 = Opt(RBF_WHITE, [1, 1, 0], [(0.05, 20.0), (1e-3, 2.0)], n=30, n_restarts=3)
    o4.call(seed=(5, 9))
    assert o4.runs[:12].tobytes() == o3.runs.tobytes()
    # The same bits for every worker count.
    first = o4.theta.tobytes() + o4.runs.tobytes()
    for t in THREADS:
        threads(t)
        o4.call(seed=(5, 9))
        assert o4.theta.tobytes() + o4.runs.tobytes() == first


def test_optimize_refusals():
    o = Opt(RBF_WHITE, [1, 1, 0], [(0.05, 20.0), (1e-3, 2.0)], n=10)
    fixed = np.zeros(3, np.int32)
    a, p = o.addrs, o.params
    cases = [
        (a()[:10], p(), "gpr_optimize: addrs must contain 11 addresses (x, y, kinds, kparams, ls_len, ls, free, "
         "bounds, theta_out, values_out, runs_out), got 10"),
        (a(), p()[:7], "gpr_optimize: params must contain 8 values (n_train, n_features, n_nodes, n_ls, alpha, "
         "n_restarts, seed_lo, seed_hi), got 7"),
        (a(a6=addr(np.array([1, 1, 1], np.int32))), p(), "gpr_lml_grad: node 2 is a Sum or Product marked free"),
        (a(a7=0, a8=0), p(), "deruzo: null float32 buffer address"),
        (a(a10=0, a0=0), p(), "deruzo: null float64 buffer address"),
        (a(a0=0), p(), "deruzo: null float32 buffer address"),
        (a(a6=addr(fixed), a7=0), p(), "deruzo: null float32 buffer address"),
        (a(a6=addr(fixed)), p(), "gpr_optimize: the kernel has no free hyperparameter"),
        (a(), p(n_restarts=-1), "gpr_optimize: n_restarts cannot be negative"),
        (a(), p(n_restarts=2**62), "gpr_optimize: size product overflows int64"),
        (a(), p(alpha=0.5), "gpr_fit_host: NUMERIC_IDENTICAL refuses the unpinned alpha 0x3f000000."),
    ]
    for aa, pp, message in cases:
        assert refusal(gp.gpr_optimize, aa, pp).startswith(message)
    assert (o.theta == 7).all() and (o.values == 7).all() and (o.runs == 7).all()
