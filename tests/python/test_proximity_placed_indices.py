"""deruzo_proximity: an output laid over the index table a call checks (row numbers, columns,
neighbour lists, sketch buckets and signs, labels) changes neither the call's course nor its
output. The call reads each index as it was checked: the output holds the bits of the same
call with its buffers apart, at every worker count."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, results_per_worker_count

F = np.float32
I32 = np.int32


def over(under, shape, dtype, offset):
    """`under`'s contents in a fresh block, and a `shape` buffer of `dtype` that starts
    `offset` elements into it (the block enlarged to hold both)."""
    size = np.dtype(dtype).itemsize
    start = offset * under.itemsize
    block = np.zeros(max(under.nbytes, start + int(np.prod(shape)) * size), np.uint8)
    block[:under.nbytes] = under.reshape(-1).view(np.uint8)
    base = block[:under.nbytes].view(under.dtype).reshape(under.shape)
    return base, block[start:start + int(np.prod(shape)) * size].view(dtype).reshape(shape)


def take_rows(b):
    m, d = b["Y"].shape
    xp.xn_take_rows([addr(b["X"]), addr(b["I"]), addr(b["Y"])], [m, d, len(b["X"])], None)


def take_cols(b):
    (n, d), m = b["X"].shape, len(b["J"])
    xp.xn_take_cols([addr(b["X"]), addr(b["J"]), addr(b["Y"])], [n, d, m], None)


def nan_indicator(b):
    (n, d), g, h = b["src"].shape, b["cur"].shape[1], len(b["cols"])
    xp.xn_p2v_nan_indicator([addr(b["src"]), addr(b["cur"]), addr(b["cols"]), addr(b["res"])], [n, d, g, h], None)


def knn_graph(b):
    n, k = b["nb"].shape
    xp.xn_lp_knn_graph([addr(b["nb"]), addr(b["idx"]), addr(b["w"])], [n, n, k, 1], None)


def knn_product(b):
    (n, k), (r, c) = b["idx"].shape, b["Y"].shape
    xp.xn_lp_knn_product([addr(b["idx"]), addr(b["w"]), addr(b["Y"]), addr(b["out"])], [n, r, k, c], None)


def sketch(fn):
    def run(b):
        (n, d), (K, f) = b["X"].shape, b["H"].shape
        D = b["out"].shape[-1]
        getattr(xp, fn)([addr(b["X"]), addr(b["H"]), addr(b["S"]), addr(b["out"])], [n, d, f, D, K], [0.5, 1.0])
    return run


def buffers(name):
    rng = np.random.default_rng(sum(map(ord, name)))
    if name == "take_rows":
        return {"X": rng.standard_normal((40, 16)).astype(F), "I": rng.integers(0, 40, 3000).astype(I32),
                "Y": np.zeros((3000, 16), F)}
    if name == "take_cols":
        return {"X": rng.standard_normal((300, 30)).astype(F), "J": rng.integers(0, 30, 20).astype(I32),
                "Y": np.zeros((300, 20), F)}
    if name == "nan_indicator":
        src = rng.standard_normal((900, 8)).astype(F)
        src[rng.random(src.shape) < 0.3] = np.nan
        return {"src": src, "cur": rng.standard_normal((900, 3)).astype(F), "cols": rng.integers(0, 8, 5).astype(I32),
                "res": np.zeros((900, 8), F)}
    if name == "knn_graph":
        nb = rng.integers(-1, 600, (600, 6)).astype(I32)
        return {"nb": nb, "idx": np.zeros(nb.shape, I32), "w": np.zeros(nb.shape, F)}
    if name == "knn_product":
        idx = np.sort(rng.choice(500, (700, 6)), axis=1).astype(I32)
        idx[:, 4:] = -1
        return {"idx": idx, "w": rng.random((700, 6)).astype(F), "Y": rng.standard_normal((500, 4)).astype(F),
                "out": np.zeros((700, 4), F)}
    K, f, D = 3, 8, 64
    out = np.zeros((400, K, D) if name == "xn_pcs_sketch" else (400, D), F)
    return {"X": rng.standard_normal((400, 6)).astype(F), "H": rng.integers(0, D, (K, f)).astype(I32),
            "S": rng.choice([-1, 1], (K, f)).astype(I32), "out": out}


# (buffers, call, its outputs, the output placed, the index table it lies over)
CASES = [
    ("take_rows", take_rows, ("Y",), "Y", "I"),
    ("take_cols", take_cols, ("Y",), "Y", "J"),
    ("nan_indicator", nan_indicator, ("res",), "res", "cols"),
    ("knn_graph", knn_graph, ("idx", "w"), "idx", "nb"),
    ("knn_graph", knn_graph, ("idx", "w"), "w", "nb"),
    ("knn_product", knn_product, ("out",), "out", "idx"),
] + [(fn, sketch(fn), ("out",), "out", table) for fn in ("xn_pcs", "xn_pcs_resident", "xn_pcs_sketch") for table in "HS"]


@pytest.mark.parametrize("offset", [0, 3])
@pytest.mark.parametrize("name, run, outs, out, table", CASES, ids=[f"{c[0]}-{c[3]}-over-{c[4]}" for c in CASES])
def test_output_over_the_index_table_keeps_the_apart_bits(monkeypatch, name, run, outs, out, table, offset):
    apart = buffers(name)
    run(apart)

    def placed():
        b = buffers(name)
        b[table], b[out] = over(b[table], b[out].shape, b[out].dtype, offset)
        run(b)
        return {k: b[k].copy() for k in outs}

    for got in results_per_worker_count(monkeypatch, placed):
        for k in outs:
            np.testing.assert_array_equal(got[k].view(np.uint32), apart[k].view(np.uint32), err_msg=k)


def relabel(labels, codes=None):
    summary = np.zeros(2, I32)
    codes = np.zeros(len(labels), I32) if codes is None else codes
    xp.xn_p2v_relabel([addr(labels), addr(codes), addr(summary)], [len(labels)], None)
    return codes.copy(), summary


def test_relabel_in_place_and_codes_over_later_labels():
    labels = np.random.default_rng(3).integers(-2, 900, 1000).astype(I32)
    want, summary = relabel(labels)
    held = labels.copy()
    got, s = relabel(held, held)  # codes exactly over the labels: each label read before its code lands
    np.testing.assert_array_equal(got, want)
    np.testing.assert_array_equal(s, summary)
    # Codes a few places in: every code lands on a label not yet read; each is still checked
    # as it is read, so the codes stay in range and the call runs to its end.
    base, codes = over(labels.copy(), labels.shape, I32, 5)
    got, s = relabel(base, codes)
    assert s[0] <= len(labels) and ((got >= -1) & (got < s[0])).all()
