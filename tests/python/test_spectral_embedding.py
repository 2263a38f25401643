"""deruzo_scoring: spectral_embedding_dataset and spectral_embedding_graph."""
import numpy as np
import pytest

import deruzo_scoring as ms
from testutil import addr as A, refusal as raises, results_per_worker_count

F, I32 = np.float32, np.int32
NULL_I32 = "deruzo: null int32 buffer address"
NULL_F32 = "deruzo: null float32 buffer address"
SENTINEL = F(-7.25)


def blobs(n, d, gap, seed):
    rng = np.random.default_rng(seed)
    x = rng.normal(0.0, 1.0, (n, d))
    x[n // 2:] += gap
    return x.astype(F)


def knn_graph(x, nn):
    """The symmetrised k-NN connectivity graph 0.5 (A + Aᵀ) as a dense float64 matrix."""
    d = ((x[:, None, :].astype(np.float64) - x[None, :, :]) ** 2).sum(-1)
    idx = np.argsort(d, axis=1, kind="stable")[:, :nn]
    a = np.zeros((len(x), len(x)))
    np.put_along_axis(a, idx, 1.0, axis=1)
    return 0.5 * (a + a.T)


def laplacian(a, normalized):
    """The dense Laplacian of a graph (self loops do not count) and the square-root degrees."""
    deg = a.sum(1) - np.diag(a)
    lap = -a.copy()
    np.fill_diagonal(lap, deg)
    if not normalized:
        return lap, np.ones(len(a))
    ds = np.sqrt(deg)
    ds[ds == 0] = 1.0
    lap = lap / ds[:, None] / ds[None, :]
    np.fill_diagonal(lap, 1.0)
    return lap, ds


def embed_dataset(x, k, nn, normalized=1, drop_first=0, seed=0, cols=None, tol=None):
    n, d = x.shape
    cols = k - (1 if drop_first else 0) if cols is None else cols
    out = np.full((n, cols), SENTINEL, F)
    params = [n, d, k, cols, nn, normalized, drop_first, seed] + ([] if tol is None else [tol])
    return ms.spectral_embedding_dataset(A(x), A(out), params), out


def embed_graph(rows, cols_, vals, n, k, normalized=1, drop_first=0, seed=0, tol=None):
    m = k - (1 if drop_first else 0)
    out = np.full((n, m), SENTINEL, F)
    params = [n, len(vals), k, m, normalized, drop_first, seed] + ([] if tol is None else [tol])
    return ms.spectral_embedding_graph(A(rows), A(cols_), A(vals), A(out), params), out


def coo(a):
    r, c = np.nonzero(a)
    return r.astype(I32), c.astype(I32), a[r, c].astype(F)


# ---------------------------------------------------------------- refusals

X8 = blobs(40, 3, 2.0, 1)
GR, GC, GV = coo(knn_graph(X8, 6))
NOSELF = GR != GC


def dataset_call(params, x=None, out=None):
    xa = A(X8) if x is None else x
    return lambda o: ms.spectral_embedding_dataset(xa, A(o) if out is None else out, params)


def graph_call(params, rows=None, cols=None, vals=None, out=None, r=GR, c=GC, v=GV):
    return lambda o: ms.spectral_embedding_graph(A(r) if rows is None else rows, A(c) if cols is None else cols,
                                                 A(v) if vals is None else vals, A(o) if out is None else out, params)


NAN_X = X8.copy()
NAN_X[5, 1] = np.inf
SELF = np.arange(40, dtype=I32)
OFF = np.flatnonzero(NOSELF)[0]
DUP_R, DUP_C, DUP_V = np.r_[GR, GR[OFF]], np.r_[GC, GC[OFF]], np.r_[GV, F(2)]
NEG_V = GV.copy()
NEG_V[3] = F(-0.5)
BAD_C = GC.copy()
BAD_C[2] = 40
GUARD = "spectral embedding: the kernel returned 80 floats in 2 columns, but the output buffer was sized for 40 x 3"
INT32 = "spectral embedding: the graph would hold {} entries, past the int32 range; refused by name"
E = len(GV)

REFUSALS = [
    ("ds params 10", dataset_call([40, 3, 3, 3, 6, 1, 0, 0, 1e-5, 0]),
     "spectral_embedding_dataset: params must contain 8 values, got 10"),
    ("ds params 7", dataset_call([40, 3, 3, 3, 6, 1, 0]),
     "spectral_embedding_dataset: params must contain 8 values, got 7"),
    ("gr params 9", graph_call([40, E, 3, 3, 1, 0, 0, 1e-5, 0]),
     "spectral_embedding_graph: params must contain 7 values, got 9"),
    ("ds bool", dataset_call([40, 3, 3, 3, 6, True, 0, 0]), "metrics host: integers expected, not booleans"),
    ("gr bool addr", graph_call([40, E, 3, 3, 1, 0, 0], rows=True), "metrics host: integers expected, not booleans"),
    ("ds float slot", dataset_call([40, 3.0, 3, 3, 6, 1, 0, 0]), "'float' object cannot be interpreted as an integer"),
    ("ds tol str", dataset_call([40, 3, 3, 3, 6, 1, 0, 0, "x"]), "must be real number, not str"),
    ("ds null X", dataset_call([40, 3, 3, 3, 6, 1, 0, 0], x=0), NULL_F32),
    ("ds negative count", dataset_call([-2, 3, 3, 3, 6, 1, 0, 0]), "deruzo: negative float32 copy length"),
    ("ds negative count null X", dataset_call([-2, 3, 3, 3, 6, 1, 0, 0], x=0), NULL_F32),
    ("ds null out", dataset_call([40, 3, 3, 3, 6, 1, 0, 0], out=0), NULL_F32),
    ("gr null rows", graph_call([40, E, 3, 3, 1, 0, 0], rows=0), NULL_I32),
    ("gr null cols", graph_call([40, E, 3, 3, 1, 0, 0], cols=0), NULL_I32),
    ("gr null vals", graph_call([40, E, 3, 3, 1, 0, 0], vals=0), NULL_F32),
    ("gr null out", graph_call([40, E, 3, 3, 1, 0, 0], out=0), NULL_F32),
    ("ds X product", dataset_call([2**40, 2**40, 3, 3, 6, 1, 0, 0]),
     "spectral_embedding_dataset: size product overflows int64"),
    ("ds out product", dataset_call([40, 3, 3, 2**62, 6, 1, 0, 0]),
     "spectral_embedding_dataset: size product overflows int64"),
    ("gr out product", graph_call([2**40, E, 3, 2**40, 1, 0, 0]),
     "spectral_embedding_graph: size product overflows int64"),
    ("ds int32 slots", dataset_call([2**31, 1, 3, 3, 1, 1, 0, 0]), INT32.format(2**32)),
    ("ds int32 nodes", dataset_call([2**31, 1, 3, 3, 0, 1, 0, 0]), INT32.format(2**31)),
    ("gr int32 entries", graph_call([1, 2**31, 3, 3, 1, 0, 0]), INT32.format(2**31 + 1)),
    ("gr int32 nodes", graph_call([2**31, 0, 3, 3, 1, 0, 0]), INT32.format(2**31)),
    ("ds n_neighbors", dataset_call([40, 3, 3, 3, 41, 1, 0, 0]),
     "spectral: n_neighbors=41 must satisfy 1 <= n_neighbors <= n_samples (40)"),
    ("ds zero rows", dataset_call([0, 3, 3, 3, 6, 1, 0, 0]),
     "spectral: dataset must be n_samples x n_features with both positive"),
    ("ds non-finite", dataset_call([40, 3, 3, 3, 6, 1, 0, 0], x=A(NAN_X)),
     "spectral: dataset has a non-finite value at index 16 -- refused by name (a NaN may not reach a card)"),
    ("ds ncv", dataset_call([40, 3, 40, 3, 6, 1, 0, 0]), "Please set `ncv` to a value in (0, n_samples)"),
    ("ds n_components 0", dataset_call([40, 3, 0, 3, 6, 1, 0, 0]), "lanczos: need 1 <= n_components < n, got 0 for n=40"),
    ("ds ncv bound", dataset_call([40, 3, 20, 3, 6, 1, 0, 0]),
     "lanczos: need n_components + 1 < ncv <= n, got ncv=20 n_components=20 n=40"),
    ("gr n_samples", graph_call([0, E, 3, 3, 1, 0, 0]), "spectral embedding: n_samples must be positive, got 0"),
    ("gr no entries", graph_call([40, -1, 3, 3, 1, 0, 0]), "spectral embedding: the connectivity graph has no entries"),
    ("gr self loops only", graph_call([40, 40, 3, 3, 1, 0, 0], r=SELF, c=SELF, v=np.ones(40, F)),
     "spectral embedding: the connectivity graph has no off-diagonal entries"),
    ("gr negative", graph_call([40, E, 3, 3, 1, 0, 0], v=NEG_V),
     "spectral: connectivity_graph has a negative value at entry 3 -- refused by name (sqrt of a negative degree "
     "is NaN in theirs)"),
    ("gr index", graph_call([40, E, 3, 3, 1, 0, 0], c=BAD_C),
     f"connectivity_graph: entry 2 has (row, col) = ({GR[2]}, 40) outside [0, 40)"),
    ("gr repeated", graph_call([40, E + 1, 3, 3, 1, 0, 0], r=DUP_R, c=DUP_C, v=DUP_V),
     f"connectivity_graph: repeated (row, col) pair ({GR[OFF]}, {GC[OFF]}) -- refused by name (DEVIATION 775)"),
    ("ds guard after drop_first", dataset_call([40, 3, 3, 3, 6, 1, 1, 0]), GUARD),
    ("gr guard after drop_first", graph_call([40, E, 3, 3, 1, 1, 0]), GUARD),
]


@pytest.mark.parametrize("call,message", [r[1:] for r in REFUSALS], ids=[r[0] for r in REFUSALS])
def test_refusals_leave_the_output_untouched(call, message):
    out = np.full((40, 3), SENTINEL, F)
    assert raises(call, out) == message
    assert (out.view(I32) == np.full(1, SENTINEL).view(I32)).all()


def test_arity_is_checked_first():
    assert raises(ms.spectral_embedding_graph, 0, 0, 0, 0) == (
        "TypeError: <dizu function>() missing 1 required positional argument")
    assert raises(ms.spectral_embedding_dataset, 0, 0, 0, 0) == (
        "TypeError: <dizu function>() takes 3 positional arguments but 4 were given")


# ---------------------------------------------------------------- parameters

def test_default_tolerance_flags_and_seed():
    assert np.array(1e-5, F).view(np.uint32) == 0x3727C5AC
    m, base = embed_dataset(X8, 3, 6)
    assert m == 3
    for tol in (F(1e-5), 1e-5):
        assert np.array_equal(embed_dataset(X8, 3, 6, tol=tol)[1].view(I32), base.view(I32))
    assert not np.array_equal(embed_dataset(X8, 3, 6, tol=0.5)[1], base)
    for flag in (2, -1):
        assert np.array_equal(embed_dataset(X8, 3, 6, normalized=flag)[1].view(I32), base.view(I32))
    assert not np.array_equal(embed_dataset(X8, 3, 6, normalized=0)[1], base)
    assert embed_dataset(X8, 3, 6, seed=-1)[0] == 3
    # The integer 1 is a tolerance too.
    assert embed_graph(GR, GC, GV, 40, 3, tol=1)[0] == 3


def test_drop_first_leaves_out_the_leading_vector():
    _, full = embed_dataset(X8, 3, 6)
    m, drop = embed_dataset(X8, 3, 6, drop_first=1)
    assert m == 2 and drop.shape == (40, 2)
    assert np.array_equal(drop.view(I32), full[:, 1:].view(I32))


def test_graph_entry_drops_self_loops():
    a = embed_graph(GR, GC, GV, 40, 3)[1]
    b = embed_graph(GR[NOSELF], GC[NOSELF], GV[NOSELF], 40, 3)[1]
    assert np.array_equal(a.view(I32), b.view(I32))


def test_only_the_embedding_is_written():
    x = blobs(30, 2, 2.0, 4)
    out = np.full(30 * 2 + 16, SENTINEL, F)
    assert ms.spectral_embedding_dataset(A(x), A(out), [30, 2, 2, 2, 5, 1, 0, 0]) == 2
    assert (out[60:] == SENTINEL).all() and not (out[:60] == SENTINEL).any()


# ---------------------------------------------------------------- against numpy eigh

@pytest.mark.parametrize("normalized", [1, 0])
@pytest.mark.parametrize("via", ["dataset", "graph"])
def test_columns_are_the_laplacian_eigenvectors(normalized, via):
    x = blobs(300, 4, 2.5, 0)
    k, nn, tol = 3, 10, 1e-5
    a = knn_graph(x, nn)
    if via == "dataset":
        m, emb = embed_dataset(x, k, nn, normalized=normalized, tol=tol)
    else:
        m, emb = embed_graph(*coo(a), len(x), k, normalized=normalized, tol=tol)
    assert m == k
    lap, ds = laplacian(a, normalized)
    w, v = np.linalg.eigh(lap)
    for c in range(k):
        gap = min(w[c] - w[c - 1] if c else np.inf, w[c + 1] - w[c])
        got = emb[:, c].astype(np.float64) * ds
        ref = v[:, c]
        err = min(np.abs(got - ref).max(), np.abs(got + ref).max())
        assert err <= 10 * tol / gap + 1e-5, (c, err, gap)


def test_two_disjoint_clusters_give_a_leading_column_constant_on_each():
    # Two rings of 30 nodes with chords, no edge between them.
    rows, cols = [], []
    for base in (0, 30):
        for i in range(30):
            for step in (1, 2, 7):
                j = base + (i + step) % 30
                rows += [base + i, j]
                cols += [j, base + i]
    a = np.zeros((60, 60))
    a[rows, cols] = 1.0
    r, c, v = coo(a)
    _, emb = embed_graph(r, c, v, 60, 3, tol=1e-6)
    for part in (emb[:30, 0], emb[30:, 0]):
        assert np.ptp(part) <= 1e-4 * np.abs(part).max()


# ---------------------------------------------------------------- worker counts

def test_bits_do_not_depend_on_the_worker_count(monkeypatch):
    x = blobs(4000, 6, 3.0, 7)
    r, c, v = coo(knn_graph(x[:1500], 8))

    def run():
        return (embed_dataset(x, 4, 12, tol=1e-4)[1].view(I32).copy(),
                embed_graph(r, c, v, 1500, 4, normalized=0, tol=1e-4)[1].view(I32).copy())

    first, *rest = results_per_worker_count(monkeypatch, run)
    for other in rest:
        assert np.array_equal(first[0], other[0]) and np.array_equal(first[1], other[1])
