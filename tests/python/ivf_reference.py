"""Plain numpy references and call helpers for the IVF-Flat module tests."""
import numpy as np
import pytest

F32 = np.float32
NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"
NULL_U32 = "deruzo: null uint32 buffer address"


def int_rows(seed, n, d, lo=-8, hi=9):
    return np.random.default_rng(seed).integers(lo, hi, size=(n, d)).astype(F32)


def small_index(mod):
    """400 integer rows of 6 columns in 12 lists: clear margins, exact distances."""
    x = int_rows(0, 400, 6)
    return x, build(mod, x, 12, iters=5)


def refusal(fn, *args):
    """The message of the plain Exception that fn(*args) raises."""
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def flush(a):
    a = np.asarray(a, dtype=F32).copy()
    bits = a.view(np.uint32)
    sub = (bits & 0x7F800000) == 0
    bits[sub] &= 0x80000000
    return a


def l2_rows(q, rows):
    """The search's distance: float32 ops in feature order, flushed, no fusing."""
    q = flush(q)
    rows = flush(np.atleast_2d(rows))
    acc = np.zeros(rows.shape[0], dtype=F32)
    for j in range(rows.shape[1]):
        d = flush(q[j] - rows[:, j])
        acc = flush(acc + flush(d * d))
    return np.where(acc <= 0, F32(0), acc).astype(F32)


def build(mod, x, n_lists, iters=20, metric=0, seed=0):
    n, dim = x.shape
    out = dict(centers=np.full((n_lists, dim), -7, F32), norms=np.full(n_lists, -7, F32),
               offsets=np.full(n_lists + 1, -7, np.int32), ids=np.full(n, 7, np.uint32),
               data=np.full((n, dim), -7, F32))
    addrs = [x.ctypes.data] + [out[k].ctypes.data for k in ("centers", "norms", "offsets", "ids", "data")]
    assert mod.ivf_flat_build(addrs, [n, dim, n_lists, iters, metric, seed]) == 0
    return out


def index_addrs(ix):
    return [ix[k].ctypes.data for k in ("centers", "norms", "offsets", "ids", "data")]


def search(mod, ix, q, k, n_probes, metric=0, partial=False, filt=None):
    m = q.shape[0]
    n, dim = ix["data"].shape
    n_lists = ix["norms"].shape[0]
    dist = np.full((m, k), -5, F32)
    idx = np.full((m, k), 5, np.uint32)
    cnt = np.full(m, -5, np.int32)
    addrs = index_addrs(ix) + [q.ctypes.data, dist.ctypes.data, idx.ctypes.data, cnt.ctypes.data]
    if filt is not None:
        addrs.append(filt.ctypes.data)
    fn = mod.ivf_flat_partial_search if partial else mod.ivf_flat_search
    assert fn(addrs, [n, dim, n_lists, metric, m, k, n_probes]) == 0
    return dist, idx, cnt


def probes_ref(ix, q, n_probes):
    d = l2_rows(q, ix["centers"])
    order = np.lexsort((np.arange(d.size), d))
    return order[:n_probes]


def search_ref(ix, q, k, n_probes, partial=False, filt=None, sqrt=False):
    """Brute force over the probed lists, ties by row id; (+0, 0) padding."""
    m = q.shape[0]
    dist = np.zeros((m, k), F32)
    idx = np.zeros((m, k), np.uint32)
    cnt = np.zeros(m, np.int32)
    off = ix["offsets"]
    for i in range(m):
        slots = np.concatenate([np.arange(off[l], off[l + 1]) for l in probes_ref(ix, q[i], n_probes)])
        ids = ix["ids"][slots]
        if filt is not None:
            keep = filt[ids] != 0
            slots, ids = slots[keep], ids[keep]
        cnt[i] = ids.size
        if ids.size == 0:
            continue
        d = l2_rows(q[i], ix["data"][slots])
        order = np.lexsort((ids, d))[:k]
        v = order.size
        dist[i, :v] = d[order]
        idx[i, :v] = ids[order]
    return dist, idx, cnt
