"""deruzo_gausspred: GP regression and Laplace-classification prediction, one-vs-rest
combination, the kernel rebuilt from the front end's four arrays, and the refusals."""
import ctypes
import math

import numpy as np
import pytest

import deruzo_gausspred as gp
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)
from testutil import addr, refusal

F = np.float32
CONST, WHITE, RBF, MATERN, SUM, PROD = range(6)


class Kernel:
    """The four kernel arrays of the front end: postfix kinds, one parameter per node,
    length-scale counts, and the table the RBF/Matern leaves consume in order."""

    def __init__(self, nodes):
        self.nodes = nodes
        self.kinds = np.array([n[0] for n in nodes], np.int32)
        self.kparams = np.array([n[1] if len(n) > 1 else 0.0 for n in nodes], F)
        scales = [np.atleast_1d(np.asarray(n[2], F)) if n[0] in (RBF, MATERN) else np.zeros(0, F) for n in nodes]
        self.ls_len = np.array([len(s) for s in scales], np.int32)
        self.ls = np.concatenate(scales + [np.zeros(1, F)])[: max(1, sum(len(s) for s in scales))].astype(F)
        self.n_ls = int(self.ls_len.sum())

    def addrs(self):
        return [addr(self.kinds), addr(self.kparams), addr(self.ls_len), addr(self.ls)]

    def matrix(self, X, Y, same=False, exact=False):
        """float64 reference of the kernel matrix; the hyperparameters are rounded to float32
        as the module reads them, or taken as they are with exact."""
        X, Y = np.asarray(X, np.float64), np.asarray(Y, np.float64)
        P = np.float64 if exact else F
        stack = []
        for n in self.nodes:
            kind = n[0]
            if kind == CONST:
                stack.append(np.full((len(X), len(Y)), float(P(n[1]))))
            elif kind == WHITE:
                stack.append(float(P(n[1])) * np.eye(len(X), len(Y)) if same else np.zeros((len(X), len(Y))))
            elif kind in (RBF, MATERN):
                ls = np.atleast_1d(np.asarray(n[2], P)).astype(np.float64)
                d2 = (((X / ls)[:, None, :] - (Y / ls)[None, :, :]) ** 2).sum(-1)
                r = np.sqrt(d2)
                if kind == RBF:
                    stack.append(np.exp(-0.5 * d2))
                elif n[1] == 0.5:
                    stack.append(np.exp(-r))
                elif n[1] == 1.5:
                    stack.append((1 + math.sqrt(3) * r) * np.exp(-math.sqrt(3) * r))
                else:
                    stack.append((1 + math.sqrt(5) * r + 5 * r * r / 3) * np.exp(-math.sqrt(5) * r))
            else:
                b, a = stack.pop(), stack.pop()
                stack.append(a + b if kind == SUM else a * b)
        return stack[0]

    def diag(self):
        return self.matrix(np.zeros((1, 1)), np.zeros((1, 1)), same=True)[0, 0]


@pytest.fixture(autouse=True, scope="module")
def serial_blas():
    """The numpy references are tiny: one BLAS thread keeps them quick on a busy machine."""
    try:
        blas = ctypes.CDLL("libopenblas.so.0")
        before = blas.openblas_get_num_threads()
    except (OSError, AttributeError):
        yield
        return
    blas.openblas_set_num_threads(1)
    yield
    blas.openblas_set_num_threads(before)


def data(n, d, seed):
    return np.random.default_rng(seed).standard_normal((n, d)).astype(F)


class Regression:
    """A regression fit made in numpy (float64, rounded to float32), and its prediction call."""

    def __init__(self, kernel, n_train=40, n_star=30, d=3, seed=0, noise=0.1):
        self.kernel = kernel
        self.xtrain = data(n_train, d, seed)
        self.xstar = data(n_star, d, seed + 1)
        self.y = np.sin(self.xtrain.sum(1)).astype(F)
        K = kernel.matrix(self.xtrain, self.xtrain, same=True) + noise * np.eye(n_train)
        self.K = K
        self.l = np.linalg.cholesky(K).astype(F)
        self.dual = np.linalg.solve(K, self.y.astype(np.float64)).astype(F)
        self.n_train, self.n_star, self.d = n_train, n_star, d
        self.mean = np.zeros(n_star, F)
        self.var = np.zeros(n_star, F)
        self.std = np.zeros(n_star, F)
        self.clamped = np.full(n_star, 7, np.int32)

    def addrs(self, **over):
        a = [addr(self.xtrain), addr(self.l), addr(self.dual), addr(self.xstar)] + self.kernel.addrs() + [
            addr(self.mean), addr(self.var), addr(self.std), addr(self.clamped)]
        for i, v in over.items():
            a[int(i[1:])] = v
        return a

    def params(self, return_std=1, info=0, extra=None, **over):
        p = [self.n_train, self.d, self.n_star, len(self.kernel.nodes), self.kernel.n_ls, return_std, info]
        for k, v in over.items():
            p[["n_train", "d", "n_star", "n_nodes", "n_ls"].index(k)] = v
        return p + (extra or [])

    def call(self, *args, **kw):
        return gp.gpr_predict(self.addrs(), self.params(*args, **kw))

    def reference(self):
        """Posterior mean and variance in float64 from the float32 arrays passed."""
        Ks = self.kernel.matrix(self.xtrain, self.xstar)
        mean = Ks.T @ self.dual.astype(np.float64)
        L = self.l.astype(np.float64)
        V = np.linalg.solve(L, Ks)
        var = self.kernel.diag() - (V * V).sum(0)
        return mean, var


KERNELS = {
    "rbf_iso": [(RBF, 0, 1.3)],
    "rbf_ard": [(RBF, 0, [0.8, 1.5, 2.0])],
    "matern05": [(MATERN, 0.5, 1.1)],
    "matern15_ard": [(MATERN, 1.5, [0.9, 1.2, 1.7])],
    "matern25": [(MATERN, 2.5, 1.4)],
    "const_rbf_prod_white_sum": [(CONST, 2.0), (RBF, 0, [1.0, 1.5, 0.7]), (PROD,), (WHITE, 0.3), (SUM,)],
    "rbf_plus_matern": [(RBF, 0, 1.0), (MATERN, 2.5, [1.0, 2.0, 3.0]), (SUM,)],
    "const_sum_const": [(CONST, 1.0), (CONST, 2.0), (SUM,), (RBF, 0, 2.0), (PROD,)],
}


def test_probes_and_arity():
    assert [gp.gp_infer_host_numeric_mode(), gp.gp_infer_host_vendor(), gp.gp_infer_host_column(),
            gp.gp_infer_host_sabotage(), gp.gp_vendor(), gp.gp_numeric_mode(), gp.gp_py2dizu()] == [
                1, "cpu", "cpu", False, "cpu", 1, 1]
    assert refusal(gp.gp_vendor, 1) == "TypeError: <dizu function>() takes 0 positional arguments but 1 were given"
    assert refusal(gp.gpr_predict, []) == "TypeError: <dizu function>() missing 1 required positional argument"


@pytest.mark.parametrize("name", sorted(KERNELS))
def test_regression_matches_numpy(name):
    r = Regression(Kernel(KERNELS[name]))
    count = r.call()
    mean, var = r.reference()
    np.testing.assert_allclose(r.mean, mean, rtol=2e-4, atol=2e-4)
    clamped = var <= 0
    np.testing.assert_allclose(r.var, np.maximum(var, 0), rtol=1e-3, atol=1e-4)
    np.testing.assert_allclose(r.std, np.sqrt(r.var), rtol=1e-6)
    assert count == int(r.clamped.sum())
    assert set(np.unique(r.clamped)) <= {0, 1}
    assert np.all(r.clamped[clamped & (np.abs(var) > 1e-4)] == 1)


def test_normalize_y_and_defaults():
    r = Regression(Kernel(KERNELS["rbf_ard"]))
    r.call()
    mean, var, std = r.mean.copy(), r.var.copy(), r.std.copy()
    # Ten params with normalize_y = 0 ignore y_std and y_mean.
    r.call(extra=[0, 5.0, 9.0])
    assert r.mean.tobytes() == mean.tobytes() and r.std.tobytes() == std.tobytes()
    r.call(extra=[1, 2.0, 10.0])
    assert r.var.tobytes() == var.tobytes()  # never rescaled
    np.testing.assert_array_equal(r.mean, (F(10) + (F(2) * mean)).astype(F))
    np.testing.assert_allclose(r.std, 2 * std, rtol=1e-6)


def test_exact_small_case():
    # A normalised mean 0.5 and variance 0.25 under y_std 2, y_mean 10 give 11 and std 1.
    k = Kernel([(CONST, 1.0)])
    r = Regression(k, n_train=1, n_star=1, d=1)
    r.l[:] = 2.0   # L = [2], Ks = 1: V = 0.5, var = 1 - 0.25 = 0.75
    r.dual[:] = 0.5
    r.call(extra=[1, 2.0, 10.0])
    assert r.mean[0] == F(11.0) and r.var[0] == F(0.75)
    np.testing.assert_allclose(r.std[0], math.sqrt(3.0), rtol=1e-6)


def test_noise_free_repeat_row_is_clamped():
    k = Kernel([(RBF, 0, 1.0)])
    r = Regression(k, n_train=6, n_star=6, noise=0.0)
    r.xstar[:] = r.xtrain
    count = r.call()
    assert count == int(r.clamped.sum())
    for j in range(6):
        if r.clamped[j]:
            assert r.var[j] == 0 and np.signbit(r.var[j]) == False and r.std[j] == 0  # noqa: E712
        assert r.var[j] < 1e-3


def test_return_std_off_leaves_outputs_alone():
    r = Regression(Kernel(KERNELS["rbf_iso"]))
    assert gp.gpr_predict(r.addrs(a9=0, a10=0, a11=0), r.params(return_std=0)) == 0
    assert np.all(r.clamped == 7)


@pytest.mark.parametrize("name", ["rbf_ard", "const_rbf_prod_white_sum", "matern15_ard"])
def test_regression_bits_do_not_depend_on_workers(name, threads):
    r = Regression(Kernel(KERNELS[name]), n_train=150, n_star=70)
    outs = []
    for t in THREADS:
        threads(t)
        r.call()
        outs.append(b"".join(a.tobytes() for a in (r.mean, r.var, r.std, r.clamped)))
    assert outs[0] == outs[1] == outs[2]


# ---- kernel rebuild refusals -------------------------------------------------------------

REBUILD_CASES = [
    ([(RBF, 0, 1.0)], {"n_nodes": 0}, "gpr_predict: the kernel spec must have at least one postfix node, got 0"),
    ([(RBF, 0, 1.0)], {"n_ls": -1}, "gpr_predict: n_ls cannot be negative, got -1"),
    ([(CONST, float("nan"))], {}, "gp_kernel_const: constant_value is NaN; refused by name (DEVIATION 1768)"),
    ([(CONST, -1.0)], {}, "gp_kernel_const: constant_value must be non-negative, got bits 0xbf800000. A negative "
     "constant kernel is not positive semi-definite, so the factorization would refuse at a pivot several stages "
     "downstream of the actual mistake"),
    ([(WHITE, float("nan"))], {}, "gp_kernel_white: noise_level is NaN; refused by name (DEVIATION 1768)"),
    ([(WHITE, -0.5)], {}, "gp_kernel_white: noise_level must be non-negative, got bits 0xbf000000"),
    ([(RBF, 0, 0.0)], {}, "gp_kernel_rbf: length_scale[0] must be strictly positive, got bits 0x00000000. A zero or "
     "negative length scale divides every coordinate by it, and sklearn's own length_scale_bounds refuse the same "
     "range"),
    ([(RBF, 0, [1.0, -0.0, 1.0])], {}, "gp_kernel_rbf: length_scale[1] must be strictly positive, got bits "
     "0x80000000. A zero or negative length scale divides every coordinate by it, and sklearn's own "
     "length_scale_bounds refuse the same range"),
    ([(MATERN, 1.5, [1.0, float("nan"), 1.0])], {}, "gp_kernel_matern: length_scale[1] is NaN; refused by name "
     "(DEVIATION 1768)"),
    ([(RBF, 0, float("inf"))], {}, "gp_kernel_rbf: length_scale[0] is infinite; refused by name"),
    ([(MATERN, 1.0, 1.0)], {}, "gp_kernel_matern: refusing nu with bits 0x3f800000. Only the three CLOSED FORMS are "
     "implemented -- nu = 0.5 (bits 0x3f000000), 1.5 (0x3fc00000) and 2.5 (0x40200000), scikit-learn "
     "kernels.py:1722-1730. The general case needs kv, a modified Bessel function of the second kind, which has no "
     "implementation in this repository on any column. nu = inf is the RBF and is refused here too. DEVIATION 1765"),
    ([(RBF, 0, 1.0), (SUM,)], {}, "gpr_predict: node 1 combines a stack of 1 operands; the postfix expression is "
     "malformed"),
    ([(RBF, 0, 1.0), (RBF, 0, 1.0)], {}, "gpr_predict: the postfix expression leaves 2 operands on the stack; a "
     "well-formed kernel leaves exactly one"),
    ([(6,)], {}, "gpr_predict: node 0 has unknown kind 6. The GP_K_* codes are 0 CONST, 1 WHITE, 2 RBF, 3 MATERN, "
     "4 SUM, 5 PROD, mirrored in _gp_impl.py"),
    ([(-1,)], {}, "gpr_predict: node 0 has unknown kind -1. The GP_K_* codes are 0 CONST, 1 WHITE, 2 RBF, 3 MATERN, "
     "4 SUM, 5 PROD, mirrored in _gp_impl.py"),
    ([(RBF, 0, 1.0)], {"n_ls": 3}, "gpr_predict: the leaves consumed 1 length scales of the 3 sent; the two sides "
     "of this boundary disagree about the table"),
    ([(RBF, 0, [1.0, 1.0, 1.0])], {"n_ls": 2}, "gpr_predict: node 0 consumes length scales [0, 3) of a table "
     "holding 2; the two sides of this boundary disagree about the table"),
    # An earlier structural fault wins over a bad leaf later on.
    ([(SUM,), (CONST, -1.0)], {}, "gpr_predict: node 0 combines a stack of 0 operands; the postfix expression is "
     "malformed"),
    # Structure checks of the assembled expression.
    ([(CONST, 1.0)] * 5 + [(SUM,)] * 4, {}, "gp_kernel: the expression needs an operand stack 5 deep and "
     "GP_MAX_STACK is 4. That is a pinned CAPACITY (DEVIATION 1756). Refused rather than grown silently"),
    ([(CONST, 1.0)] + [(CONST, 1.0), (SUM,)] * 8, {}, "gp_kernel: the composed expression has 17 postfix nodes and "
     "GP_MAX_NODES is 16. That is a pinned CAPACITY, not a numerical parameter (no bit depends on it), and it is "
     "refused rather than grown silently because the device operand stack is allocated from it. DEVIATION 1756"),
    ([(RBF, 0, [1.0, 2.0])], {}, "gp_validate_kernel: node 0 has a length scale of 2 entries; scikit-learn's "
     "_check_length_scale (kernels.py:34-48) accepts 1 (isotropic) or n_features=3 (ARD) and nothing between"),
]


@pytest.mark.parametrize("nodes,over,message", REBUILD_CASES)
def test_kernel_refusals(nodes, over, message):
    r = Regression(Kernel([(RBF, 0, 1.0)]))
    r.kernel = Kernel(nodes)
    mean = r.mean.copy()
    assert refusal(gp.gpr_predict, r.addrs(), r.params(**over)) == message
    assert r.mean.tobytes() == mean.tobytes()


@pytest.mark.parametrize("slot,message", [(0, "deruzo: null int32 buffer address"),
                                          (1, "deruzo: null float32 buffer address"),
                                          (2, "deruzo: null int32 buffer address"),
                                          (3, "deruzo: null float32 buffer address")])
def test_kernel_null_addresses(slot, message):
    r = Regression(Kernel([(CONST, 1.0)]))
    assert refusal(gp.gpr_predict, r.addrs(**{f"a{4 + slot}": 0}), r.params(n_ls=0)) == message


def test_accepted_kernel_edge_values():
    # -0.0 and +inf constants, any RBF parameter (NaN included), n_ls 0 with leaves that need none.
    for nodes in ([(CONST, -0.0)], [(CONST, float("inf")), (WHITE, 0.0), (SUM,)], [(RBF, float("nan"), 1.0)]):
        r = Regression(Kernel([(RBF, 0, 1.0)]), n_train=3, n_star=2)
        r.kernel = Kernel(nodes)
        r.call(return_std=0)


# ---- regression refusals and their order ------------------------------------------------

def test_regression_refusal_order():
    r = Regression(Kernel(KERNELS["rbf_iso"]))
    p = r.params
    cases = [
        ((r.addrs()[:11], p()), "gpr_predict: addrs must contain 12 addresses (xtrain, l, dual, xstar, kinds, "
         "kparams, ls_len, ls, mean_out, var_out, std_out, clamped_out), got 11"),
        ((r.addrs(), p()[:6]), "gpr_predict: params must contain 7 values (n_train, n_features, n_star, n_nodes, "
         "n_ls, return_std, info), or 10 (+ normalize_y, y_std, y_mean), got 6"),
        ((r.addrs(a0=0), p()), "deruzo: null float32 buffer address"),
        ((r.addrs(a3=0), p()), "deruzo: null float32 buffer address"),
        ((r.addrs(), p(info=3)), "gpr_predict_host: refusing to predict from a FAILED fit (info=3). The factor's "
         "columns from 2 onward are unfinished, and solving against them returns infinities that look like numbers. "
         "DEVIATION 1634"),
        ((r.addrs(), p(info=-1)), "gpr_predict_host: refusing to predict from a FAILED fit (info=-1). The factor's "
         "columns from -2 onward are unfinished, and solving against them returns infinities that look like "
         "numbers. DEVIATION 1634"),
        ((r.addrs(), p(info=-2**63)), "gpr_predict_host: refusing to predict from a FAILED fit "
         "(info=-9223372036854775808). The factor's columns from -9223372036854775809 onward are unfinished, and "
         "solving against them returns infinities that look like numbers. DEVIATION 1634"),
        ((r.addrs(), p(info=3, n_star=0)), "gpr_predict_host: refusing to predict from a FAILED fit (info=3). The "
         "factor's columns from 2 onward are unfinished, and solving against them returns infinities that look like "
         "numbers. DEVIATION 1634"),
        ((r.addrs(), p(n_star=0)), "gpr_predict_host: n_star must be positive, got 0"),
        ((r.addrs(), p(n_train=0)), "gp_kernel_matrix: m, n and d must all be positive, got 0, 30, 3"),
        ((r.addrs(), p(d=0)), "gpr: X_star must have at least one feature, got 0"),
        ((r.addrs(), p(n_train=2**32)), "gpr_predict: size product overflows int64"),
        ((r.addrs(), p(n_star=2**61 + 1)), "gpr_predict: size product overflows int64"),
        ((r.addrs(), p(n_star=2**61 + 1, d=0)), "gpr_predict: size product overflows int64"),
        # n_star * d fits, the n_train x n_star cross kernel does not.
        ((r.addrs(), p(n_train=2**29, d=0, n_star=2**34)), "gpr_predict: size product overflows int64"),
    ]
    for (a, pp), message in cases:
        assert refusal(gp.gpr_predict, a, pp) == message
    assert not r.mean.any()
    with pytest.raises(Exception):
        gp.gpr_predict(r.addrs(), p()[:6] + ["x"])


@pytest.mark.parametrize("value,where,message", [
    (np.nan, 7, "gpr: X_star contains NaN at row 2, feature 1; refused by name before any launch, because a NaN "
     "carries the VENDOR's payload and every stage here is a certified card stage (IDENTITY_PATHS row 39)"),
    (-np.inf, 4, "gpr: X_star contains infinity at row 1, feature 1 (bits 0xff800000); refused by name. An "
     "infinite coordinate reaches exp and returns a zero or a NaN rather than an error"),
])
def test_query_rows_refused_by_name(value, where, message):
    r = Regression(Kernel(KERNELS["rbf_iso"]))
    r.xstar.reshape(-1)[where] = value
    r.xstar.reshape(-1)[20] = np.nan  # a later fault is not the one reported
    assert refusal(gp.gpr_predict, r.addrs(), r.params()) == message


@pytest.mark.parametrize("slot,message", [(8, "deruzo: null float32 buffer address"),
                                          (9, "deruzo: null float32 buffer address"),
                                          (10, "deruzo: null float32 buffer address"),
                                          (11, "deruzo: null int32 buffer address")])
def test_late_null_outputs(slot, message):
    r = Regression(Kernel(KERNELS["rbf_iso"]))
    assert refusal(gp.gpr_predict, r.addrs(**{f"a{slot}": 0}), r.params()) == message
    # mean_out is written before the variance outputs are checked.
    assert r.mean.any() == (slot != 8)
    assert not r.var.any()


def test_conversion_errors_pass_through():
    r = Regression(Kernel(KERNELS["rbf_iso"]))
    msg = refusal(gp.gpr_predict, r.addrs(), r.params() + [1, "x", 0.0])
    assert "could not convert" in msg or "must be real number" in msg
    # int() reads booleans, floats (truncated) and numeric strings.
    r2 = Regression(Kernel(KERNELS["rbf_iso"]), n_train=1, n_star=4)
    assert gp.gpr_predict(r2.addrs(), [True, 3.9, "4", 1, 1, 1, 0]) >= 0
    assert r2.mean.all()


# ---- classification ------------------------------------------------------------------------

class Classification:
    """A Laplace state made in numpy: f from a few Newton steps, pi, W_sr and L of
    B = I + W_sr K W_sr."""

    def __init__(self, kernel, n_train=40, n_star=30, d=3, seed=0):
        self.kernel = kernel
        self.xtrain = data(n_train, d, seed)
        self.xstar = data(n_star, d, seed + 1)
        self.y = (self.xtrain[:, 0] + 0.3 * self.xtrain[:, -1] > 0).astype(F)
        K = kernel.matrix(self.xtrain, self.xtrain, same=True)
        f = np.zeros(n_train)
        for _ in range(20):
            pi = 1 / (1 + np.exp(-f))
            W = pi * (1 - pi)
            sw = np.sqrt(W)
            B = np.eye(n_train) + sw[:, None] * K * sw[None, :]
            Lb = np.linalg.cholesky(B)
            b = W * f + (self.y - pi)
            a = b - sw * np.linalg.solve(Lb.T, np.linalg.solve(Lb, sw * (K @ b)))
            f = K @ a
        pi = 1 / (1 + np.exp(-f))
        sw = np.sqrt(pi * (1 - pi))
        B = np.eye(n_train) + sw[:, None] * K * sw[None, :]
        self.pi = pi.astype(F)
        self.wsr = sw.astype(F)
        self.l = np.linalg.cholesky(B).astype(F)
        self.n_train, self.n_star, self.d = n_train, n_star, d
        self.mean = np.zeros(n_star, F)
        self.var = np.zeros(n_star, F)
        self.proba = np.zeros(n_star, np.float64)
        self.labels = np.zeros(n_star, np.int64)
        self.pairs = np.zeros((n_star, 2), np.float64)

    def addrs(self, **over):
        a = [addr(self.xtrain), addr(self.y), addr(self.pi), addr(self.wsr), addr(self.l), addr(self.xstar)] + \
            self.kernel.addrs() + [addr(self.mean), addr(self.var), addr(self.proba)]
        for i, v in over.items():
            i = int(i[1:])
            if i == len(a):
                a.append(v)
            else:
                a[i] = v
        return a

    def params(self, want_proba=1, out_kind=None, **over):
        p = [self.n_train, self.d, self.n_star, len(self.kernel.nodes), self.kernel.n_ls, want_proba]
        for k, v in over.items():
            p[["n_train", "d", "n_star"].index(k)] = v
        return p + ([] if out_kind is None else [out_kind])

    def reference(self):
        Ks = self.kernel.matrix(self.xtrain, self.xstar)
        mean = Ks.T @ (self.y.astype(np.float64) - self.pi)
        V = np.linalg.solve(self.l.astype(np.float64), self.wsr.astype(np.float64)[:, None] * Ks)
        return mean, self.kernel.diag() - (V * V).sum(0)


def proba_reference(m, v):
    """The five-erf approximation of the logistic integral, with math.erf."""
    pairs = [(0.41, -1854.8214151), (0.4, 3516.89893646), (0.37, 221.29346712), (0.44, 128.12323805),
             (0.39, -2010.49422654)]
    m, v = float(m), float(v)
    s = 0.0
    if v > 0:
        a = 1 / (2 * v)
        for lam, w in pairs:
            s += w * math.erf(lam * m * math.sqrt(a / (lam * lam + a))) * math.sqrt(math.pi / a) / (
                2 * math.sqrt(2 * v * math.pi))
    else:
        for lam, w in pairs:
            s += w * 0.5 * math.erf(lam * m)
    return s + 0.49999999500016656


@pytest.mark.parametrize("name", ["rbf_ard", "const_rbf_prod_white_sum", "matern25"])
def test_classification_matches_numpy(name):
    c = Classification(Kernel(KERNELS[name]))
    assert gp.gpc_predict(c.addrs(), c.params()) == 0
    mean, var = c.reference()
    np.testing.assert_allclose(c.mean, mean, rtol=1e-4, atol=1e-4)
    np.testing.assert_allclose(c.var, var, rtol=1e-3, atol=1e-4)
    ref = [proba_reference(m, v) for m, v in zip(c.mean, c.var)]
    np.testing.assert_allclose(c.proba, ref, rtol=0, atol=1e-12)


@pytest.mark.parametrize("pi1,w", [(1.0, 0.0), (1.0, 1.0), (1.0, 2.0), (-39.0, 1.5), (3.5, 0.8),
                                   (-2.2, 0.99), (-7.0, 0.1), (16.0, 0.0), (0.999, 0.999)])
def test_proba_formula_branches(pi1, w):
    # A constant kernel 1 on two rows with L = I: latent mean 1 - pi1 and variance 1 - w^2,
    # so both branches (variance positive, zero or negative) are reached.
    c = Classification(Kernel([(CONST, 1.0)]), n_train=2, n_star=1, d=1)
    c.y[:] = [0.0, 1.0]
    c.pi[:] = [0.0, pi1]
    c.wsr[:] = [0.0, w]
    c.l[:] = np.eye(2, dtype=F)
    gp.gpc_predict(c.addrs(), c.params())
    assert c.mean[0] == F(1) - F(pi1) and c.var[0] == F(1) - F(w) * F(w)
    # The alternating series loses a few digits to cancellation as its argument nears 3.
    tol = 1e-12 if abs(c.mean[0]) < 5 else 1e-10
    assert c.proba[0] == pytest.approx(proba_reference(c.mean[0], c.var[0]), abs=tol)
    if c.mean[0] == 0 and c.var[0] <= 0:
        assert c.proba[0] == 0.49999999500016656


def test_classification_outputs_and_kinds():
    c = Classification(Kernel(KERNELS["rbf_ard"]))
    gp.gpc_predict(c.addrs(a13=addr(c.labels)), c.params(out_kind=1))
    np.testing.assert_array_equal(c.labels, (c.mean > 0).astype(np.int64))
    gp.gpc_predict(c.addrs(a13=addr(c.pairs)), c.params(out_kind=2))
    np.testing.assert_array_equal(c.pairs[:, 1], c.proba)
    np.testing.assert_array_equal(c.pairs[:, 0], 1.0 - c.proba)
    # Without want_proba only the latent mean is written; var/proba may be 0.
    c2 = Classification(Kernel(KERNELS["rbf_ard"]))
    assert gp.gpc_predict(c2.addrs(a11=0, a12=0), c2.params(want_proba=0)) == 0
    np.testing.assert_array_equal(c2.mean, c.mean)
    # Seven params with kind 0 behave as six.
    gp.gpc_predict(c2.addrs(), c2.params(out_kind=0))
    assert c2.proba.tobytes() == c.proba.tobytes()


def test_classification_refusals():
    c = Classification(Kernel(KERNELS["rbf_ard"]))
    p = c.params
    msg13 = ("gpc_predict: addrs must contain 13 addresses (xtrain, y, pi, wsr, l, xstar, kinds, kparams, ls_len, "
             "ls, mean_out, var_out, proba_out), got ")
    ones = Classification(Kernel(KERNELS["rbf_ard"]))
    ones.y[:] = 1
    bad = Classification(Kernel(KERNELS["rbf_ard"]))
    bad.y[5] = 0.5
    bad.y[9] = np.nan
    cases = [
        (c.addrs(a13=addr(c.labels)), p(), msg13 + "14"),
        (c.addrs(a13=addr(c.labels)), p(out_kind=0), msg13 + "14"),
        (c.addrs()[:12], p(), msg13 + "12"),
        (c.addrs(), p()[:5], "gpc_predict: params must contain 6 values (n_train, n_features, n_star, n_nodes, n_ls, "
         "want_proba), got 5"),
        (c.addrs(a13=0), p(out_kind=1), "deruzo: null int64 buffer address"),
        (c.addrs(a13=0), p(out_kind=2), "deruzo: null float64 buffer address"),
        (c.addrs(a13=addr(c.pairs)), p(want_proba=0, out_kind=2), "gpc_predict: output kind 2 needs want_proba"),
        (c.addrs(a4=0), p(), "deruzo: null float32 buffer address"),
        (c.addrs(), p(n_star=0), "gpc_predict_host: n_star must be positive, got 0"),
        (c.addrs(), p(n_train=0), "gpr: X_train must have at least one row, got 0"),
        (ones.addrs(), ones.params(), "gpc_fit_host: a binary Laplace fit requires 2 classes; got 1 class. "
         "scikit-learn refuses the same data (_gpc.py:207-212)"),
        (bad.addrs(), bad.params(), "gpc_fit_host: the binary target at index 5 is not 0 or 1; the surface encodes "
         "the classes before the binding is reached, so this boundary disagrees with it"),
        (c.addrs(), p(n_train=2**32), "gpc_predict: size product overflows int64"),
        (c.addrs(), p(n_star=2**61 + 1), "gpc_predict: size product overflows int64"),
        (c.addrs(), p(n_train=2**29, d=0, n_star=2**34), "gpc_predict: size product overflows int64"),
    ]
    for a, pp, message in cases:
        assert refusal(gp.gpc_predict, a, pp) == message, message
    assert not c.mean.any() and not c.labels.any() and not c.pairs.any()
    # The kernel check runs before the targets: an ARD slice of the wrong width.
    k = Classification(Kernel(KERNELS["rbf_ard"]))
    k.kernel = Kernel([(RBF, 0, [1.0, 2.0])])
    k.y[:] = 1
    assert refusal(gp.gpc_predict, k.addrs(), k.params()).startswith("gp_validate_kernel: node 0 has a length scale")
    # Thirteen addresses with a conversion: the missing slot is an index error before the run.
    assert "index out of range" in refusal(gp.gpc_predict, c.addrs(), p(out_kind=1))
    assert not c.mean.any()
    # Unknown kind: the run writes its outputs, then the kind is refused.
    assert refusal(gp.gpc_predict, c.addrs(a13=addr(c.labels)), p(out_kind=3)) == \
        "gpc_predict: unknown output kind 3"
    assert c.mean.any() and c.proba.any()
    # Late nulls: mean written first.
    c3 = Classification(Kernel(KERNELS["rbf_ard"]))
    assert refusal(gp.gpc_predict, c3.addrs(a12=0), c3.params()) == "deruzo: null float64 buffer address"
    assert c3.mean.any() and not c3.var.any()
    assert refusal(gp.gpc_predict, c3.addrs(a10=0), c3.params()) == "deruzo: null float32 buffer address"


def test_classification_bits_do_not_depend_on_workers(threads):
    c = Classification(Kernel(KERNELS["const_rbf_prod_white_sum"]), n_train=60, n_star=300)
    outs = []
    for t in THREADS:
        threads(t)
        gp.gpc_predict(c.addrs(), c.params())
        outs.append(c.mean.tobytes() + c.var.tobytes() + c.proba.tobytes())
    assert outs[0] == outs[1] == outs[2]


# ---- one-vs-rest combination ------------------------------------------------------------------

def combine(cols, n=None):
    n = len(cols[0]) if n is None else n
    cols = [np.ascontiguousarray(c, np.float64) for c in cols]
    proba = np.full((max(n, 1), len(cols)), -7.0)
    codes = np.full(max(n, 1), -7, np.int32)
    gp.gpc_ovr_combine([addr(proba), addr(codes)] + [addr(c) for c in cols], [n])
    return proba, codes


def test_ovr_combine_against_numpy(threads):
    rng = np.random.default_rng(3)
    cols = [rng.random(257) for _ in range(4)]
    cols[2][10] = cols[1][10] = 0.9  # tie keeps the lower class
    cols[0][11] = np.nan
    outs = []
    for t in THREADS:
        threads(t)
        proba, codes = combine(cols)
        outs.append(proba.tobytes() + codes.tobytes())
    assert outs[0] == outs[1] == outs[2]
    m = np.stack(cols, 1)
    s = np.zeros(257)
    for c in range(4):
        s = s + m[:, c]
    finite = np.isfinite(m).all(1)
    np.testing.assert_array_equal(proba[finite], (m / s[:, None])[finite])
    assert np.isnan(proba[11]).all()
    for r in range(257):
        best, arg = m[r, 0], 0
        for c in range(1, 4):
            if m[r, c] > best:
                best, arg = m[r, c], c
        assert codes[r] == arg
    assert codes[10] == 1


def test_ovr_combine_rows_of_note():
    proba, codes = combine([[0.2, 0.5, 0.0, 1.0], [0.6, 0.5, 0.0, -1.0], [0.2, 0.0, 0.0, 0.0]])
    assert codes.tolist() == [1, 0, 0, 0]
    assert proba[0].tolist() == [0.2 / 1.0, 0.6 / 1.0, 0.2 / 1.0]
    # All-zero row: 0/0 is the default NaN; a zero sum of non-zero values gives infinities.
    assert np.isnan(proba[2]).all() and proba[2].view(np.uint64).tolist() == [0x7FF8000000000000] * 3
    assert proba[3].tolist() == [np.inf, -np.inf, np.nan] or (proba[3][0] == np.inf and proba[3][1] == -np.inf)
    p1, c1 = combine([[0.3, 0.0, 2.0]])
    assert p1[:, 0].tolist()[0] == 1.0 and p1[2, 0] == 1.0 and np.isnan(p1[1, 0]) and c1.tolist() == [0, 0, 0]


def test_ovr_combine_refusals():
    col = np.ones(3)
    proba, codes = np.zeros((3, 1)), np.zeros(3, np.int32)
    cases = [
        ([addr(proba), addr(codes)], [3], "gpc_ovr_combine: addrs must contain proba_out, codes_out and at least one "
         "class column, got 2 addresses"),
        ([addr(proba), addr(codes), addr(col)], [3, 1], "gpc_ovr_combine: params must contain 1 value (n), got 2"),
        ([addr(proba), addr(codes), addr(col)], [0], "gpc_ovr_combine: n and k must be positive, got n=0 k=1"),
        ([addr(proba), addr(codes), addr(col)], [-4], "gpc_ovr_combine: n and k must be positive, got n=-4 k=1"),
        ([0, addr(codes), addr(col)], [3], "deruzo: null float64 buffer address"),
        ([addr(proba), 0, addr(col)], [3], "deruzo: null int32 buffer address"),
        ([addr(proba), addr(codes), 0], [3], "deruzo: null float64 buffer address"),
        ([addr(proba), addr(codes)] + [addr(col)] * 3, [2**62], "gpc_ovr_combine: size product overflows int64"),
    ]
    for a, p, message in cases:
        assert refusal(gp.gpc_ovr_combine, a, p) == message
    assert not proba.any() and not codes.any()
