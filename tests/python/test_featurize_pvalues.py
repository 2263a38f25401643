"""deruzo_featurize F-test p-values against SciPy's F survival function (a peer, measured):
the finishing units over a grid of degrees of freedom and p-values, and the per-column and
blocked F tests at 10^4 to 10^7 rows, the large ones at the F and degrees of freedom such
row counts give."""
import numpy as np
import pytest
from scipy.special import fdtrc
from scipy.stats import f as f_dist

from featurize_ref import Program
from test_featurize_colstats import run_arena
from test_featurize_select_blocked import B, blocked_f_tests

# A few float32 ulps of the value, plus 1e-6.
ULPS = 4


def assert_p(p, d1, d2, F):
    """Every p (float32) against fdtrc at the stored F: within ULPS ulps + 1e-6, inside [0, 1]."""
    p, F = np.asarray(p, np.float32), np.asarray(F, np.float32)
    d2 = np.broadcast_to(np.asarray(d2, np.float64), F.shape)
    ref = fdtrc(d1, d2, F.astype(np.float64))
    tol = ULPS * np.spacing(ref.astype(np.float32)).astype(np.float64) + 1e-6
    err = np.abs(p.astype(np.float64) - ref)
    assert np.all((p >= 0) & (p <= 1)), p
    worst = int(np.argmax(err / tol))
    assert np.all(err <= tol), f"d1 {d1} d2 {d2[worst]} F {F[worst]}: p {p[worst]} vs {ref[worst]}"


def anova_finish(d1, d2, targets):
    """Op 167 alone over K = d1 + 1 classes and N = d2 + K rows, one column per target F:
    the within sum d2 sits in block 0 (MSW = 1), class 1's mean sqrt(F·d1) gives SSB ≈ F·d1."""
    K = d1 + 1
    N = int(d2) + K
    nb, d = -(-N // B), len(targets)
    wp, cnt, mean = 0, nb * d, nb * d + K
    Fo = mean + K * d
    a = np.zeros(Fo + 2 * d, np.float32)
    a[wp:wp + d] = np.float32(d2)
    a[cnt] = N - d1
    a[cnt + 1:cnt + K] = 1
    a[mean + d:mean + 2 * d] = np.sqrt(np.asarray(targets) * d1)
    Program().op(167, d, wp, N, d, nb, K, cnt, mean, Fo, Fo + d).run(a)
    return a[Fo:Fo + d], a[Fo + d:Fo + 2 * d]


def regression_finish(N, targets, centre=1):
    """Op 171 alone over N rows: Sxx = Syy = 1 and Sxy = r in block 0, with r^2 = F / (F + dof)."""
    dof = N - 2 if centre else N - 1
    nb, d = -(-N // B), len(targets)
    xy, xx, yy = 0, nb * d, 2 * nb * d
    Fo = yy + nb
    a = np.zeros(Fo + 3 * d, np.float32)
    t = np.asarray(targets, np.float64)
    a[xy:xy + d] = np.sqrt(t / (t + dof))
    a[xx:xx + d] = 1
    a[yy] = 1
    Program().op(171, d, xy, xx, yy, nb, d, N, centre, Fo, Fo + d, Fo + 2 * d, 0).run(a)
    return a[Fo:Fo + d], a[Fo + d:Fo + 2 * d], dof


P_TARGETS = [1e-8, 1e-6, 1e-4, 1e-2, 0.05, 0.25, 0.5, 0.75, 0.95, 0.999]


@pytest.mark.parametrize("d2", [1, 2, 5, 10, 30, 100, 1000, 10**4, 10**5, 10**6, 10**7, 10**8])
@pytest.mark.parametrize("d1", [1, 2, 3, 7, 20, 50, 99])
def test_anova_p_values_against_scipy(d1, d2):
    F, p = anova_finish(d1, d2, f_dist.isf(P_TARGETS, d1, d2))
    assert_p(p, d1, d2, F)
    # The grid spans the p scale: its ends are reached within a factor of ten.
    assert p.min() < 1e-7 and p.max() > 0.99


@pytest.mark.parametrize("N", [10**4, 10**5, 10**6, 10**7, 10**8])
@pytest.mark.parametrize("centre", [1, 0])
def test_regression_p_values_against_scipy(N, centre):
    F, p, dof = regression_finish(N, f_dist.isf(P_TARGETS, 1, N - 2 + (1 - centre)), centre)
    assert_p(p, 1, dof, F)


def class_data(N, K, cols, seed):
    """N rows of `cols` columns with class effects from none to strong, labels 0..K-1, and a
    target that leans on some columns."""
    rng = np.random.default_rng(seed)
    g = rng.integers(0, K, N)
    scale = 3.0 / np.sqrt(N)
    shift = np.array([0.0, 0.3, 1.0, 2.0, 4.0, 8.0][:cols]) * scale
    X = (rng.standard_normal((N, cols)) + shift[None, :] * g[:, None]).astype(np.float32)
    y = (X @ np.array([0.0, 0.5, 1.0, 2.0, 4.0, 8.0][:cols]) * scale + rng.standard_normal(N)).astype(np.float32)
    return g, X, y


@pytest.mark.parametrize("N", [10**4, 10**5, 10**6])
def test_column_units_at_many_rows(N, monkeypatch):
    """Ops 63 and 64 (8 classes), every p against fdtrc at the stored F."""
    K, cols = 8, 6
    g, X, y = class_data(N, K, cols, N)
    lab = X.size
    cnt = lab + N
    means = cnt + K
    yo = means + K * cols
    out = yo + N
    prog = (Program().op(16, K * cols, 0, N, cols, lab, K, cnt, means, -1, -1)
            .op(63, cols, 0, N, cols, lab, K, cnt, means, out, out + cols)
            .op(64, cols, 0, N, cols, yo, 1, out + 2 * cols, out + 3 * cols, out + 4 * cols, 1)
            .op(64, cols, 0, N, cols, yo, 0, out + 5 * cols, out + 6 * cols, out + 7 * cols, 1))
    a = run_arena(monkeypatch, out + 8 * cols, [(0, X), (lab, g.astype(np.float32)), (yo, y)], prog)
    r = a[out:].reshape(8, cols)
    assert_p(r[1], K - 1, N - K, r[0])
    assert_p(r[3], 1, N - 2, r[2])
    assert_p(r[6], 1, N - 1, r[5])
    assert r[1].min() < 1e-3 and r[1].max() > 0.05


@pytest.mark.parametrize("N", [10**4, 10**5, 10**6])
def test_blocked_f_tests_at_many_rows(N, monkeypatch):
    K, cols = 8, 6
    g, X, y = class_data(N, K, cols, N + 1)
    cnt = np.bincount(g, minlength=K).astype(np.float32)
    means = (np.stack([np.bincount(g, X[:, j].astype(np.float64), K) for j in range(cols)], 1)
             / cnt[:, None]).astype(np.float32)
    prog, o, end, inputs = blocked_f_tests(X, g.astype(np.float32), y, K, cnt, means)
    a = run_arena(monkeypatch, end, inputs, prog)
    assert_p(a[o["p"]:o["p"] + cols], K - 1, N - K, a[o["F"]:o["F"] + cols])
    assert_p(a[o["Rp"]:o["Rp"] + cols], 1, N - 2, a[o["RF"]:o["RF"] + cols])


def test_blocked_anova_finish_at_ten_million_rows():
    """10^7 rows and 8 classes, at the F such data give (op 167 on its partials)."""
    F, p = anova_finish(7, 10**7 - 8, f_dist.isf(P_TARGETS, 7, 10**7 - 8))
    assert_p(p, 7, 10**7 - 8, F)
