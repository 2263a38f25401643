"""Call helpers and plain numpy references for the deruzo_approxnn tests, demo and bench."""
import numpy as np
import pytest

import deruzo_approxnn as A

F32 = np.float32
I32 = np.int32
M64 = (1 << 64) - 1
NULL_F32 = "deruzo: null float32 buffer address"
NULL_I32 = "deruzo: null int32 buffer address"


def refusal(fn, *args):
    """The message of the base Exception that fn(*args) raises."""
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def addr(a):
    return a.ctypes.data


def mix64(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


# ---- builds (outputs pre-filled so that untouched buffers show) ---------------------------

def pq_shapes(n, dim, n_lists, pq_dim, pq_bits):
    pq_len = -(-dim // pq_dim)
    return dict(centres=((n_lists, dim), F32), offsets=((n_lists + 1,), I32), ids=((n,), I32),
                codebooks=((pq_dim, 1 << pq_bits, pq_len), F32), codes=((n, pq_dim), I32))


def sq_shapes(n, dim, n_lists):
    return dict(centres=((n_lists, dim), F32), offsets=((n_lists + 1,), I32), ids=((n,), I32),
                vp=((dim,), F32), dp=((dim,), F32), codes=((n, dim), I32))


def rabitq_words(dim):
    d_pad = 1
    while d_pad < dim:
        d_pad *= 2
    return d_pad, -(-d_pad // 32)


def rabitq_shapes(n, dim, n_lists):
    return dict(centres=((n_lists, dim), F32), offsets=((n_lists + 1,), I32), ids=((n,), I32),
                codes=((n, rabitq_words(dim)[1]), I32), np=((n,), F32), ipp=((n,), F32))


def outputs(shapes, fill=-7):
    return {k: np.full(s, fill, t) for k, (s, t) in shapes.items()}


def pq_build(x, n_lists, pq_dim, pq_bits, iters=5, pq_iters=5, seed=0):
    n, dim = x.shape
    ix = outputs(pq_shapes(n, dim, n_lists, pq_dim, pq_bits))
    assert A.x_ann_ivf_pq_build([addr(x)] + [addr(a) for a in ix.values()],
                                [n, dim, n_lists, iters, seed, pq_dim, pq_bits, pq_iters]) == n
    return ix


def sq_build(x, n_lists, iters=5, seed=0):
    n, dim = x.shape
    ix = outputs(sq_shapes(n, dim, n_lists))
    assert A.x_ann_ivf_sq_build([addr(x)] + [addr(a) for a in ix.values()], [n, dim, n_lists, iters, seed]) == n
    return ix


def rabitq_build(x, n_lists, iters=5, seed=0):
    n, dim = x.shape
    ix = outputs(rabitq_shapes(n, dim, n_lists))
    assert A.x_ann_ivf_rabitq_build([addr(x)] + [addr(a) for a in ix.values()], [n, dim, n_lists, iters, seed]) == n
    return ix


# ---- searches ---------------------------------------------------------------------------

def result_buffers(m, k):
    return np.full((m, k), -5, F32), np.full((m, k), 5, I32), np.full(m, -5, I32)


def pq_search(ix, q, k, n_probes, mask=None):
    n, pq_dim = ix["codes"].shape
    n_lists, dim = ix["centres"].shape
    pq_bits = int(np.log2(ix["codebooks"].shape[1]))
    mask = np.ones(n, I32) if mask is None else mask
    dist, idx, cnt = result_buffers(q.shape[0], k)
    addrs = [addr(ix[k_]) for k_ in ("centres", "offsets", "ids", "codebooks", "codes")]
    addrs += [addr(q), addr(dist), addr(idx), addr(cnt), addr(mask)]
    assert A.x_ann_ivf_pq_search(addrs, [n, dim, n_lists, pq_dim, pq_bits, q.shape[0], k, n_probes]) == q.shape[0]
    return dist, idx, cnt


def sq_search(ix, q, k, n_probes, mask=None):
    n, dim = ix["codes"].shape
    n_lists = ix["centres"].shape[0]
    mask = np.ones(n, I32) if mask is None else mask
    dist, idx, cnt = result_buffers(q.shape[0], k)
    addrs = [addr(ix[k_]) for k_ in ("centres", "offsets", "ids", "vp", "dp", "codes")]
    addrs += [addr(mask), addr(q), addr(dist), addr(idx), addr(cnt)]
    assert A.x_ann_ivf_sq_search(addrs, [n, dim, n_lists, q.shape[0], k, n_probes]) == q.shape[0]
    return dist, idx, cnt


def rabitq_search(ix, q, k, n_probes, seed=0, mask=None):
    n = ix["np"].shape[0]
    n_lists, dim = ix["centres"].shape
    mask = np.ones(n, I32) if mask is None else mask
    dist, idx, cnt = result_buffers(q.shape[0], k)
    addrs = [addr(ix[k_]) for k_ in ("centres", "offsets", "ids", "codes", "np", "ipp")]
    addrs += [addr(mask), addr(q), addr(dist), addr(idx), addr(cnt)]
    assert A.x_ann_ivf_rabitq_search(addrs, [n, dim, n_lists, seed, q.shape[0], k, n_probes]) == q.shape[0]
    return dist, idx, cnt


def refine(x, q, cand, k, sqrt=None):
    m = q.shape[0]
    dist, idx, _ = result_buffers(m, k)
    params = [x.shape[0], x.shape[1], m, cand.shape[1], k] + ([] if sqrt is None else [sqrt])
    assert A.x_ann_refine([addr(x), addr(q), addr(cand), addr(dist), addr(idx)], params) == m
    return dist, idx


# ---- references -------------------------------------------------------------------------

def labels_of(ix):
    off, ids = ix["offsets"], ix["ids"]
    lab = np.empty(ids.size, I32)
    for l in range(off.size - 1):
        lab[ids[off[l]:off[l + 1]]] = l
    return lab


def probes_ref(centres, q, n_probes):
    d = ((centres.astype(np.float64) - q.astype(np.float64)) ** 2).sum(1)
    return np.lexsort((np.arange(d.size), d))[:n_probes]


def ivf_search_ref(ix, q, k, n_probes, score, mask=None):
    """For each query: rows of the n_probes nearest lists (list order, mask applied) scored by
    score(query, list, rows) in float64; the k best by (value, id) and the count."""
    off, ids = ix["offsets"], ix["ids"]
    out = []
    for qi in q:
        vals, rows = [], []
        for l in probes_ref(ix["centres"], qi, n_probes):
            r = ids[off[l]:off[l + 1]]
            if mask is not None:
                r = r[mask[r] != 0]
            if r.size:
                vals.append(score(qi, l, r))
                rows.append(r)
        v = np.concatenate(vals) if vals else np.zeros(0)
        r = np.concatenate(rows) if rows else np.zeros(0, I32)
        order = np.lexsort((r, v))[:k]
        out.append((v[order], r[order], r.size))
    return out


def pq_score(ix):
    cb = ix["codebooks"].astype(np.float64)
    pq_dim, _, pq_len = cb.shape
    dim = ix["centres"].shape[1]

    def score(qi, l, rows):
        res = np.zeros(pq_dim * pq_len)
        res[:dim] = qi.astype(np.float64) - ix["centres"][l].astype(np.float64)
        res = res.reshape(pq_dim, pq_len)
        lut = ((cb - res[:, None, :]) ** 2).sum(2)  # pq_dim × K
        return lut[np.arange(pq_dim)[None, :], ix["codes"][rows]].sum(1)
    return score


def sq_decoded(ix):
    return ix["codes"].astype(np.float64) * ix["dp"].astype(np.float64) + ix["vp"].astype(np.float64)


def sq_score(ix):
    dec = sq_decoded(ix)

    def score(qi, l, rows):
        res = qi.astype(np.float64) - ix["centres"][l].astype(np.float64)
        return ((dec[rows] - res) ** 2).sum(1)
    return score


def rabitq_signs(seed, dim):
    out = []
    for j in range(dim):
        h = ((seed & M64) * 0x9E3779B97F4A7C15 + j * 0xBF58476D1CE4E5B9) & M64
        lo = (h ^ (h >> 31)) & 0xFFFFFFFF
        lo = (lo * 0x133111EB) & 0xFFFFFFFF
        out.append(-1.0 if (lo ^ (lo >> 29)) & 1 else 1.0)
    return np.array(out)


def rotate64(v, signs, d_pad):
    u = np.zeros(d_pad)
    u[:v.size] = v * signs
    h = 1
    while h < d_pad:
        u = u.reshape(-1, 2, h)
        u = np.stack([u[:, 0] + u[:, 1], u[:, 0] - u[:, 1]], 1).reshape(-1)
        h *= 2
    return u / np.sqrt(d_pad)


def rabitq_score(ix, seed):
    dim = ix["centres"].shape[1]
    d_pad, words = rabitq_words(dim)
    signs = rabitq_signs(seed, dim)
    bits = ((ix["codes"].view(np.uint32)[:, :, None] >> np.arange(32, dtype=np.uint32)) & 1).reshape(
        ix["codes"].shape[0], -1)[:, :d_pad]
    xbar = (2.0 * bits - 1.0) / np.sqrt(d_pad)

    def score(qi, l, rows):
        qr = rotate64(qi.astype(np.float64) - ix["centres"][l].astype(np.float64), signs, d_pad)
        qn2 = (qr ** 2).sum()
        n = ix["np"][rows].astype(np.float64)
        f = ix["ipp"][rows].astype(np.float64)
        ok = f > 0
        ip = n * (xbar[rows] @ qr) / np.where(ok, f, 1.0)
        return np.where(ok, qn2 + n * n - 2 * ip, qn2)
    return score
