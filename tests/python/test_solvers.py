"""deruzo_solvers: elastic-net coordinate descent against a float64 numpy coordinate
descent on both paths, cd_predict, and single linkage against a numpy Prim and cut;
refusals by name; bits independent of the worker count."""
import subprocess
import sys

import numpy as np
import pytest

import deruzo_solvers as ds
from testutil import addr as A, assert_arity_messages, refusal as raises

F, I32 = np.float32, np.int32
BOOL = "solver host: integers expected, not booleans"


def test_names_probes_and_arity():
    names = [k for k, v in vars(ds).items() if callable(v)]
    assert names == ["solver_host_numeric_mode", "solver_host_vendor", "solver_host_column", "solver_host_sabotage",
                     "solver_vendor", "cd_fit", "cd_predict", "linkage_fit"]
    assert ds.solver_host_numeric_mode() == 1
    assert ds.solver_host_vendor() == ds.solver_host_column() == ds.solver_vendor() == "cpu"
    assert ds.solver_host_sabotage() is False
    for fn, arity in ((ds.solver_vendor, 0), (ds.cd_fit, 5), (ds.cd_predict, 4), (ds.linkage_fit, 5)):
        assert_arity_messages(fn, arity)


# ---------------------------------------------------------------- coordinate descent

def cd_reference(X, y, alpha, l1_ratio, fit_intercept=True):
    """Cyclic coordinate descent in float64, run to convergence."""
    X, y = X.astype(np.float64), y.astype(np.float64)
    n, p = X.shape
    mu, ym = (X.mean(0), y.mean()) if fit_intercept else (np.zeros(p), 0.0)
    X, y = X - mu, y - ym
    l1, l2 = alpha * l1_ratio * n, alpha * (1 - l1_ratio) * n
    norms = (X * X).sum(0)
    w, r = np.zeros(p), y.copy()
    for _ in range(20000):
        moved = 0.0
        for j in range(p):
            r += X[:, j] * w[j]
            rho = X[:, j] @ r
            new = np.sign(rho) * max(abs(rho) - l1, 0.0) / (norms[j] + l2) if norms[j] + l2 > 1e-5 else 0.0
            moved = max(moved, abs(new - w[j]))
            w[j] = new
            r -= X[:, j] * new
        if moved < 1e-13:
            break
    return w, ym - mu @ w


def problem(n, p, seed):
    rng = np.random.default_rng(seed)
    X = rng.standard_normal((n, p)).astype(F)
    y = (X[:, :min(p, 5)] @ np.arange(1.0, 1.0 + min(p, 5)) + 0.1 * rng.standard_normal(n) + 3).astype(F)
    return X, y


def cd_fit(X, y, alpha=0.1, l1_ratio=0.5, tol=1e-7, max_iter=5000, fit_intercept=1, row_major=None):
    n, p = X.shape
    coef, ic = np.full(p, -7, F), np.full(1, -7, F)
    data = np.ascontiguousarray(X) if row_major else np.asfortranarray(X)
    params = [n, p, fit_intercept, max_iter, alpha, l1_ratio, tol, 0, 0] + ([row_major] if row_major is not None else [])
    it = ds.cd_fit(A(data), A(y), A(coef), A(ic), params)
    return it, coef, ic[0]


@pytest.mark.parametrize("n,p,alpha,l1_ratio,fit_intercept", [
    (200, 20, 0.1, 0.5, 1),     # Gram path
    (200, 300, 0.1, 0.5, 1),    # residual path: 300 columns never take the Gram path
    (200, 20, 0.05, 1.0, 0),    # lasso without intercept
    (130, 60, 0.2, 0.0, 1),     # ridge penalty, residual path (fewer than 4 rows per column)
])
def test_cd_matches_float64_descent(n, p, alpha, l1_ratio, fit_intercept):
    X, y = problem(n, p, seed=p)
    it, coef, ic = cd_fit(X, y, alpha, l1_ratio, fit_intercept=fit_intercept)
    w, b = cd_reference(X, y, alpha, l1_ratio, fit_intercept)
    assert 1 <= it < 5000
    assert np.all(np.abs(coef - w) <= 1e-4 * (1 + np.abs(w)))
    assert abs(ic - (b if fit_intercept else 0.0)) <= 1e-4 * (1 + abs(b))
    for row_major in (0, 1):
        again = cd_fit(X, y, alpha, l1_ratio, fit_intercept=fit_intercept, row_major=row_major)
        assert again[0] == it and again[1].tobytes() == coef.tobytes() and np.float32(again[2]) == np.float32(ic)


# (rows, columns, fit_intercept) of Gram-path fits whose Gram is tiled: rows filling no group
# (the padded group alone), groups with leaves past them, an odd column count, the long-leaf
# regime.
TILED_FITS = [(1000, 92, 1), (4709, 50, 1), (12547, 37, 0), (140001, 11, 1)]


def tiled_fits_case():
    """The case child_bits runs: each fit of TILED_FITS from column-major X, whose Gram the
    tasks lay out and centre span by span, with the bits of the same fit from row-major X,
    laid out first; a column of tiny values puts chains on the least normal."""
    out = []
    for n, p, fit_intercept in TILED_FITS:
        X, y = problem(n, p, seed=n)
        X[:, 1] *= np.float32(1e-19)
        fits = [cd_fit(X, y, 1e-3, 0.5, tol=-1.0, max_iter=7, fit_intercept=fit_intercept, row_major=rm)
                for rm in (0, 1)]
        (it, coef, ic), (it2, coef2, ic2) = fits
        assert it == it2 == 7 and coef.tobytes() == coef2.tobytes()
        assert np.float32(ic).tobytes() == np.float32(ic2).tobytes()
        out += [coef.tobytes(), np.float32(ic).tobytes()]
    return b"".join(out)


def test_cd_tiled_gram_fit_bits_match_the_laid_out_form_at_every_worker_count():
    import child_bits
    found = child_bits.runs("test_solvers", "tiled_fits_case")
    assert len({r.digest for r in found.values()}) == 1, found


@pytest.mark.parametrize("case,want_iter", [
    (dict(max_iter=0), 0),                         # nothing moves: zero coefficients, intercept = mean of y
    (dict(alpha=1e6, tol=1e-4), 1),                # every update is zero: stops after one sweep
    (dict(alpha=1e6, tol=0.0, max_iter=7), 7),     # 0 / 0 never stops the fit
    (dict(alpha=1e6, tol=-1.0, max_iter=5), 5),
])
def test_cd_stopping_rule(case, want_iter):
    X, y = problem(50, 4, seed=1)
    it, coef, ic = cd_fit(X, y, **case)
    assert it == want_iter and (coef == 0).all()
    assert ic == np.float32(y.astype(np.float64).mean()) or abs(ic - y.mean()) < 1e-5


def test_cd_zero_column_and_identity_trace_path():
    X, y = problem(200, 20, seed=4)
    X[:, 3] = 0
    it, coef, ic = cd_fit(X, y, alpha=0.1, l1_ratio=1.0)
    assert coef[3] == 0
    # With the identity trace on, the same fit takes the residual path: the same solution
    # to float32 accuracy.
    code = f"""
import numpy as np, deruzo_solvers as ds
X = np.frombuffer(bytes.fromhex('{np.asfortranarray(X).tobytes(order="F").hex()}'), np.float32).copy()
y = np.frombuffer(bytes.fromhex('{y.tobytes().hex()}'), np.float32).copy()
coef, ic = np.zeros(20, np.float32), np.zeros(1, np.float32)
it = ds.cd_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, ic.ctypes.data, [200, 20, 1, 5000, 0.1, 1.0, 1e-7, 0, 0])
print(it, *coef.tolist(), ic[0])
"""
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True,
                         env=_env(DERUZO_IDENTITY_TRACE="/dev/null")).stdout.split()
    coef2 = np.array(out[1:21], np.float64)
    assert np.all(np.abs(coef2 - coef) <= 1e-4 * (1 + np.abs(coef)))


def _env(**extra):
    import os
    env = {k: v for k, v in os.environ.items() if k not in ("DERUZO_CPU_THREADS", "DERUZO_IDENTITY_TRACE")}
    env.update({k: v for k, v in extra.items() if v is not None})
    return env


def _good_cd_params():
    return [50, 4, 1, 10, 0.1, 0.5, 1e-4, 0, 0]


CD_REFUSALS = [
    ("params_len", dict(params=[1] * 8), "cd_fit: params must contain 9 or 10 values, got 8"),
    ("params_len11", dict(params=[1] * 11), "cd_fit: params must contain 9 or 10 values, got 11"),
    ("bool_row_major_first", dict(slot={9: True, 0: True}, coef=0), BOOL),
    ("null_before_bool", dict(slot={0: True}, coef=0), "deruzo: null float32 buffer address"),
    ("null_intercept", dict(ic=0), "deruzo: null float32 buffer address"),
    ("bool_flag", dict(slot={2: np.bool_(True)}), BOOL),
    ("sizes", dict(slot={0: 0}), "cd_fit_host needs n_rows and n_cols >= 1: got 0, 4"),
    ("max_iter_first", dict(slot={0: 1, 3: -1}), "cd_fit_host: max_iter cannot be negative, got -1"),
    ("one_row", dict(slot={0: 1}), "Parameter n_rows: number of rows cannot be less than two"),
    ("weights", dict(slot={8: 1, 7: 1}), "Parameter sample_weight: REFUSED BY NAME. cd.cuh:136-163 and :240-251 "
     "(the weighted preprocess, the sqrt-weight scaling of input and labels, and their undo) are not implemented"),
    ("shuffle", dict(slot={7: 2}), "Parameter shuffle: REFUSED BY NAME (cuML selection='random'). std::shuffle's "
     "algorithm is unspecified by the C++ standard, so cuML's permutation is not a pure function of its seed; only "
     "the cyclic order (shuffle=false, selection='cyclic') is implemented. See solver/impl/shuffle"),
    ("alpha_neg", dict(slot={4: -1.0}), "Expected alpha >= 0, got -1.0"),
    ("l1_high", dict(slot={5: 1.0000001}), "Expected 0.0 <= l1_ratio <= 1.0, got 1.0000001"),
    ("alpha_nan", dict(slot={4: float("nan")}), "Parameter alpha: must be a finite number, got nan"),
    ("alpha_huge", dict(slot={4: 1e300}), "Parameter alpha: must be a finite number, got inf"),
    ("l1_nan", dict(slot={5: float("nan")}), "Parameter l1_ratio: must not be NaN"),
    ("tol_nan", dict(slot={6: float("nan")}), "Parameter tol: must not be NaN"),
    ("index_float", dict(slot={1: 4.0}), "'float' object cannot be interpreted as an integer"),
    ("overflow", dict(slot={0: 2**62, 1: 2**62}), "cd_fit: size product overflows int64"),
]


@pytest.mark.parametrize("case,msg", [c[1:] for c in CD_REFUSALS], ids=[c[0] for c in CD_REFUSALS])
def test_cd_fit_refusals_write_nothing(case, msg):
    X, y = problem(50, 4, seed=2)
    Xf = np.asfortranarray(X)
    coef, ic = np.full(4, -7, F), np.full(1, -7, F)
    params = case.get("params", _good_cd_params())
    for k, v in case.get("slot", {}).items():
        params = params + [0] * (k + 1 - len(params))
        params[k] = v
    addrs = [A(Xf), A(y), case.get("coef", A(coef)), case.get("ic", A(ic))]
    assert raises(ds.cd_fit, *addrs, params) == msg
    assert (coef == -7).all() and (ic == -7).all()


def test_cd_l1_ratio_narrowing_accepts_one():
    X, y = problem(50, 4, seed=2)
    assert cd_fit(X, y, l1_ratio=1.00000005)[0] >= 1


def test_cd_predict():
    rng = np.random.default_rng(3)
    X = rng.standard_normal((300, 7)).astype(F)
    coef = rng.standard_normal(7).astype(F)
    Xf = np.asfortranarray(X)
    outs = {}
    for b in (0.0, -0.0, 1.5):
        out = np.full(300, -7, F)
        assert ds.cd_predict(A(Xf), A(coef), A(out), [300, 7, b]) == 0
        outs[b] = out
    assert outs[0.0].tobytes() == outs[-0.0].tobytes()
    assert np.allclose(outs[0.0], X.astype(np.float64) @ coef, atol=1e-5)
    np.testing.assert_array_equal(outs[1.5], outs[0.0] + np.float32(1.5))
    out = np.full(300, -7, F)
    for args, msg in (([300, 7], "cd_predict: params must contain n_rows, n_cols, intercept"),
                      ([1, 7, 0.0], "Parameter n_rows: number of rows cannot be less than two"),
                      ([300, 0, 0.0], "cd_predict_host needs n_rows and n_cols >= 1: got 300, 0"),
                      ([300, True, 0.0], BOOL)):
        assert raises(ds.cd_predict, A(Xf), A(coef), A(out), args) == msg
    assert raises(ds.cd_predict, A(Xf), A(coef), 0, [300, 7, 0.0]) == "deruzo: null float32 buffer address"
    assert (out == -7).all()


# ---------------------------------------------------------------- single linkage

def prim_reference(x, take_sqrt):
    x = x.astype(np.float64)
    n = len(x)
    d2 = ((x[:, None, :] - x[None, :, :]) ** 2).sum(-1)
    dist = np.sqrt(d2) if take_sqrt else d2
    in_tree = np.zeros(n, bool)
    in_tree[0] = True
    best, src = dist[0].copy(), np.zeros(n, int)
    edges = []
    for _ in range(n - 1):
        j = int(np.argmin(np.where(in_tree, np.inf, best)))
        edges.append((min(src[j], j), max(src[j], j), best[j]))
        in_tree[j] = True
        closer = dist[j] < best
        best[closer], src[closer] = dist[j][closer], j
    return sorted(edges, key=lambda e: (e[2], e[0], e[1]))


def cut_reference(edges, n, k):
    """Labels of the clusters left after the first n - k merges, numbered by descending
    cluster id (a merged cluster's id is n + its merge index)."""
    comp = list(range(n))
    cid = list(range(n))
    for e, (a, b, _) in enumerate(edges[:n - k]):
        ra, rb = comp[a], comp[b]
        comp = [ra if c == rb else c for c in comp]
        cid[ra] = n + e
    roots = sorted(set(comp), key=lambda r: -cid[r])
    return [roots.index(c) for c in comp]


def linkage(x, k, metric=0):
    n, d = x.shape
    ch, lab, meta = np.full(2 * n - 2, -7, I32), np.full(n, -7, I32), np.full(2, -7, I32)
    assert ds.linkage_fit(A(x), A(ch), A(lab), A(meta), [n, d, k, metric, 0]) == -1
    assert meta.tolist() == [-1, 1]
    return ch, lab


def children_of(edges, n):
    children, parent = [], {}
    for e, (a, b, _) in enumerate(edges):
        for v in (a, b):
            while v in parent:
                v = parent[v]
            children.append(v)
        parent[children[-2]] = parent[children[-1]] = n + e
    return children


@pytest.mark.parametrize("metric", [0, 1])
@pytest.mark.parametrize("n,d,k", [(2, 1, 2), (60, 3, 4), (300, 5, 7)])
def test_linkage_matches_numpy_prim_and_cut(n, d, k, metric):
    x = np.random.default_rng(n).uniform(-5, 5, (n, d)).astype(F)
    ch, lab = linkage(x, k, metric)
    edges = prim_reference(x, metric == 1)
    assert ch.tolist() == children_of(edges, n)
    assert lab.tolist() == cut_reference(edges, n, k)


def prim_exact(x, take_sqrt):
    """Prim by the kernel's keys over integer points whose norms stay below 2^23: every
    expanded distance is then the exact squared distance rounded once to float32."""
    xi, n = x.astype(np.int64), len(x)
    ids = np.arange(n, dtype=np.uint64)
    best = np.full(n, np.iinfo(np.uint64).max, np.uint64)
    live = np.ones(n, bool)
    live[0], cur, keys = False, 0, []
    for _ in range(n - 1):
        t = ((xi - xi[cur]) ** 2).sum(1).astype(F)
        if take_sqrt:
            t = np.sqrt(t)
        c = np.uint64(cur)
        key = (((t.view(np.uint32).astype(np.uint64) | np.uint64(0x80000000)) << np.uint64(32))
               | (np.minimum(ids, c) << np.uint64(16)) | np.maximum(ids, c))
        best = np.where(live, np.minimum(best, key), best)
        cur = int(np.argmin(np.where(live, best, np.iinfo(np.uint64).max)))
        keys.append(int(best[cur]))
        live[cur] = False
    return [((k >> 16) & 0xFFFF, k & 0xFFFF, k >> 32) for k in sorted(keys)]


# Row 2 (at the origin) ties after rounding: row 4 lies at squared distance 4888921 and row 1,
# taken in later, at 4888922, both with the root 2211.0825; row 1 wins by the tie break, and
# 1 joins 3 (also at that root) after 1 joins 2, so taking the larger square's root or not
# changes the children. Rows 0 and 4, 4 and 3 are close. Filler rows far off in the third
# quadrant make the case large enough to split into three segments.
TIE_ROWS = [(2251, -10), (211, 2201), (0, 0), (2296, 1465), (2211, 20)]


@pytest.fixture(scope="module", params=[0, 1])
def tie_case(request):
    assert np.sqrt(F(4888921)) == np.sqrt(F(4888922))
    rng = np.random.default_rng(3)
    angle, radius = rng.uniform(np.pi + 0.05, 1.5 * np.pi - 0.05, 12300), rng.uniform(2400, 2890, 12300)
    fill = np.stack([radius * np.cos(angle), radius * np.sin(angle)], 1).round()
    x = np.concatenate([np.array(TIE_ROWS, F), fill.astype(F)])
    edges = prim_exact(x, request.param == 1)
    if request.param == 1:
        pairs = [e[:2] for e in edges]
        assert (1, 2) in pairs and (1, 3) in pairs and (2, 4) not in pairs
    return x, request.param, children_of(edges, len(x))


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_linkage_root_ties_after_rounding(tie_case, threads, monkeypatch):
    x, metric, children = tie_case
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert linkage(x, 3, metric)[0].tolist() == children


@pytest.mark.parametrize("rows,k,want_children,want_labels", [
    ([0, 1, 3, 6], 1, [0, 1, 4, 2, 5, 3], [0, 0, 0, 0]),
    ([0, 1, 3, 6], 2, [0, 1, 4, 2, 5, 3], [0, 0, 0, 1]),
    ([0, 1, 3, 6], 3, [0, 1, 4, 2, 5, 3], [0, 0, 2, 1]),
    ([0, 1, 3, 6], 4, [0, 1, 4, 2, 5, 3], [3, 2, 1, 0]),
    ([0, 1, 10, 12], 2, [0, 1, 2, 3, 4, 5], [1, 1, 0, 0]),
    ([5, 5, 5], 1, [0, 1, 3, 2], [0, 0, 0]),
    ([0, 2], 2, [0, 1], [1, 0]),
])
def test_linkage_chains(rows, k, want_children, want_labels):
    ch, lab = linkage(np.array(rows, F)[:, None], k)
    assert ch.tolist() == want_children and lab.tolist() == want_labels


LINK_REFUSALS = [
    ([5, 1, 2, 0, 0, 0], "linkage_fit: params must contain 5 values, got 6"),
    ([1, 1, 1, 0, 0], "linkage_fit_host needs n_rows >= 2, got 1"),
    ([5, 0, 1, 0, 0], "linkage_fit_host needs n_cols >= 1, got 0"),
    ([5, 1, 6, 0, 0], "hierarchy.single_linkage: n_clusters must be less than or equal to the number of data "
                      "points (n_clusters=6, n_rows=5)"),
    ([5, 1, 0, 0, 0], "hierarchy.single_linkage: n_clusters=0 < 1 refused by name (their extract_flattened_clusters "
                      "would index children at a negative offset)"),
    ([5, 1, 2, 0, 1], "hierarchy.get_distance_graph: Linkage::KNN_GRAPH (connectivity='knn', c=15) refused by name: "
                      "the knn-graph connectivity (connectivities.cuh:60-108, knn_graph.cuh) and the cross-component "
                      "connection it needs (mst.cuh:75-123, cross_component_nn.cuh) are rung 2 and not implemented; "
                      "use connectivity='pairwise'"),
    ([46341, 1, 2, 0, 0], "hierarchy.pairwise_distances: n_rows=46341 > 46340; their `int nnz = m * m` "
                          "(connectivities.cuh:145) overflows and the dense connectivity matrix is refused by name"),
    ([5, 1, 2, -1, 0], "hierarchy.pairwise_distances: metric=-1 refused by name; only L2SqrtExpanded (1, cuML's "
                       "'euclidean'/'l2') and L2Expanded (0) are implemented (pairwise_distance_kmeans raises on "
                       "every other metric too, kmeans_common.cuh:320)"),
    ([5, 1, 2, 0, True], BOOL),
]


@pytest.mark.parametrize("params,msg", LINK_REFUSALS)
def test_linkage_refusals_write_nothing(params, msg):
    x = np.arange(5, dtype=F)
    ch, lab, meta = np.full(8, -7, I32), np.full(5, -7, I32), np.full(2, -7, I32)
    assert raises(ds.linkage_fit, A(x), A(ch), A(lab), A(meta), params) == msg
    assert raises(ds.linkage_fit, A(x), A(ch), A(lab), 0, [5, 1, 2, 0, 0]) == "deruzo: null int32 buffer address"
    assert (ch == -7).all() and (lab == -7).all() and (meta == -7).all()


def test_linkage_nan_row_joins_last():
    x = np.array([[0, 0], [np.nan, 1], [1, 0], [3, 0]], F)
    ch, lab = linkage(x, 2)
    assert lab.tolist() == [0, 1, 0, 0]


_WORKERS = """
import sys, numpy as np, deruzo_solvers as ds
rng = np.random.default_rng(11)
x = rng.uniform(-3, 3, (3000, 3)).astype(np.float32)
ch, lab, meta = np.zeros(5998, np.int32), np.zeros(3000, np.int32), np.zeros(2, np.int32)
ds.linkage_fit(x.ctypes.data, ch.ctypes.data, lab.ctypes.data, meta.ctypes.data, [3000, 3, 6, 1, 0])
out = [ch.tobytes(), lab.tobytes()]
for n, p in ((2000, 300), (4000, 40)):
    X = np.asfortranarray(rng.uniform(-1, 1, (n, p)).astype(np.float32))
    y = (X[:, :3].sum(1) + 1).astype(np.float32)
    coef, ic = np.zeros(p, np.float32), np.zeros(1, np.float32)
    it = ds.cd_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, ic.ctypes.data, [n, p, 1, 2, 0.01, 0.5, 0.0, 0, 0])
    out += [coef.tobytes(), ic.tobytes(), bytes([it])]
import hashlib
print(hashlib.sha256(b"".join(out)).hexdigest())
"""


def test_worker_counts_give_identical_bits():
    digests = {subprocess.run([sys.executable, "-c", _WORKERS], capture_output=True, text=True, check=True,
                              env=_env(DERUZO_CPU_THREADS=t)).stdout for t in ("1", "3", None)}
    assert len(digests) == 1
