"""deruzo_approxnn searches with an output laid over an index array they check (list offsets,
list ids, product-quantiser codes, the CAGRA graph): the array is read once, after its checks
and before anything is written, so the call neither crashes nor sees its own output, and gives
the bits of the same call with its buffers apart, at every worker count."""
import numpy as np
import pytest

import deruzo_approxnn as A
from approxnn_reference import F32, I32, addr, pq_build, rabitq_build, sq_build
from testutil import use_worker_count

RNG = np.random.default_rng(5)
N, DIM, LISTS, QUERIES, K, PROBES = 600, 16, 16, 400, 8, 4
X = RNG.standard_normal((N, DIM)).astype(F32)
Q = RNG.standard_normal((QUERIES, DIM)).astype(F32)
MASK = (np.arange(N) % 7 != 3).astype(I32)

# The index arrays of each search in addrs order, then the queries and outputs around them.
IVF = {
    "pq": (lambda: pq_build(X, LISTS, 4, 3), ("centres", "offsets", "ids", "codebooks", "codes")),
    "sq": (lambda: sq_build(X, LISTS), ("centres", "offsets", "ids", "vp", "dp", "codes")),
    "rabitq": (lambda: rabitq_build(X, LISTS, seed=3), ("centres", "offsets", "ids", "codes", "np", "ipp")),
}
INDEXES = {}


def index_of(kind):
    if kind not in INDEXES:
        INDEXES[kind] = IVF[kind][0]()
    return INDEXES[kind]


def ivf_search(kind, arrays, out):
    """Runs the search over `arrays` (name -> array) into out = (dist, idx, count)."""
    names = IVF[kind][1]
    ins = [addr(arrays[a]) for a in names]
    outs = [addr(o) for o in out]
    if kind == "pq":
        bits = int(np.log2(arrays["codebooks"].shape[1]))
        A.x_ann_ivf_pq_search(ins + [addr(Q)] + outs + [addr(MASK)],
                              [N, DIM, LISTS, 4, bits, QUERIES, K, PROBES])
    elif kind == "sq":
        A.x_ann_ivf_sq_search(ins + [addr(MASK), addr(Q)] + outs, [N, DIM, LISTS, QUERIES, K, PROBES])
    else:
        A.x_ann_ivf_rabitq_search(ins + [addr(MASK), addr(Q)] + outs, [N, DIM, LISTS, 3, QUERIES, K, PROBES])


def fresh_outputs():
    return [np.full((QUERIES, K), -5, F32), np.full((QUERIES, K), 5, I32), np.full(QUERIES, -5, I32)]


def overlaid(array, out_like):
    """A copy of `array` and an output shaped as `out_like`, both at the start of one block."""
    size = max(array.nbytes, out_like.nbytes)
    block = np.zeros(size, np.uint8)
    block[:array.nbytes] = array.view(np.uint8).reshape(-1)
    held = block[:array.nbytes].view(array.dtype).reshape(array.shape)
    out = block[:out_like.nbytes].view(out_like.dtype).reshape(out_like.shape)
    return held, out


# (search, index array, output laid over it: 0 distances, 1 ids, 2 counts)
IVF_CASES = [("pq", "offsets", 2), ("pq", "ids", 1), ("pq", "codes", 1), ("pq", "codes", 0),
             ("sq", "offsets", 2), ("sq", "ids", 1), ("sq", "ids", 0),
             ("rabitq", "offsets", 2), ("rabitq", "ids", 1)]


@pytest.mark.parametrize("workers", ["1", "3", None])
@pytest.mark.parametrize("kind, name, slot", IVF_CASES)
def test_ivf_output_over_a_checked_index_array(monkeypatch, workers, kind, name, slot):
    use_worker_count(monkeypatch, workers)
    ix = index_of(kind)
    want = fresh_outputs()
    ivf_search(kind, ix, want)
    out = fresh_outputs()
    arrays = dict(ix)
    arrays[name], out[slot] = overlaid(ix[name], out[slot])
    ivf_search(kind, arrays, out)
    for got, exp in zip(out, want):
        assert got.tobytes() == exp.tobytes()


G_N, G_DIM, DEGREE, G_QUERIES, G_K = 400, 8, 8, 300, 16
GX = RNG.standard_normal((G_N, G_DIM)).astype(F32)
GQ = RNG.standard_normal((G_QUERIES, G_DIM)).astype(F32)


def cagra_graph():
    graph = np.zeros((G_N, DEGREE), I32)
    assert A.x_ann_cagra_build([addr(GX), addr(graph)], [G_N, G_DIM, 12, DEGREE]) == G_N
    return graph


def cagra_search(graph, dist, idx):
    A.x_ann_cagra_search([addr(GX), addr(graph), addr(GQ), addr(dist), addr(idx)],
                         [G_N, G_DIM, DEGREE, G_QUERIES, G_K, 32, 2, 4, 8])


@pytest.mark.parametrize("workers", ["1", "3", None])
@pytest.mark.parametrize("slot", [0, 1])
def test_cagra_output_over_the_graph(monkeypatch, workers, slot):
    use_worker_count(monkeypatch, workers)
    graph = cagra_graph()
    want = [np.zeros((G_QUERIES, G_K), F32), np.zeros((G_QUERIES, G_K), I32)]
    cagra_search(graph, *want)
    out = [np.full((G_QUERIES, G_K), 9, F32), np.full((G_QUERIES, G_K), 9, I32)]
    held, out[slot] = overlaid(graph, out[slot])
    cagra_search(held, *out)
    for got, exp in zip(out, want):
        assert got.tobytes() == exp.tobytes()
