"""Bit-exact float32 references for the quantised IVF indexes and the refinement: every
flush, fused multiply-add and summation order evaluated in numpy float32, compared bit for
bit with the module (the float64 comparisons of test_approxnn_ivf.py allow rounding slack)."""
import numpy as np
import pytest

from approxnn_reference import (F32, I32, labels_of, pq_build, pq_search, rabitq_build, rabitq_search, refine,
                                sq_build, sq_search)
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)

U32 = np.uint32


def fl(a):
    """flush: a subnormal float32 becomes the zero of its sign, decided on the bits."""
    b = np.asarray(a, F32).view(U32)
    return np.where((b & 0x7F800000) == 0, b & 0x80000000, b).astype(U32).view(F32)


def fma32(a, b, c):
    """float32 fma(a, b, c) with one rounding: the product is exact in float64; the sum's
    float64 rounding error (TwoSum) settles the float32 midpoints that a second rounding
    would break the wrong way."""
    a, b, c = (np.asarray(v, F32).astype(np.float64) for v in (a, b, c))
    p = a * b
    s = p + c
    bb = s - p
    e = (p - (s - bb)) + (c - bb)
    mid = (s.view(np.uint64) & np.uint64((1 << 29) - 1)) == np.uint64(1 << 28)
    s = np.where(mid & (e != 0), np.nextafter(s, s + e), s)
    return s.astype(F32)


def first_k(pairs, k):
    """The insertion rule of the quantised searches and the refinement, offer by offer."""
    dist, idx = [np.float32(np.inf)] * k, [-1] * k
    for v, r in pairs:
        j = k - 1
        if not (idx[j] < 0 or v < dist[j] or (v == dist[j] and r < idx[j])):
            continue
        while j > 0 and (idx[j - 1] < 0 or dist[j - 1] > v or (dist[j - 1] == v and idx[j - 1] > r)):
            dist[j], idx[j] = dist[j - 1], idx[j - 1]
            j -= 1
        dist[j], idx[j] = v, r
    return np.array(dist, F32), np.array(idx, I32)


def probes(qf, centres, n_probes):
    t = fl(qf[None, :] - fl(centres))
    acc = np.zeros(centres.shape[0], F32)
    for d in range(centres.shape[1]):
        acc = fl(fma32(t[:, d], t[:, d], acc))
    if not np.isnan(acc).any():
        return np.lexsort((np.arange(acc.size), acc))[:n_probes]
    # With a NaN: one pass per pick, the smallest distance after the previous pick.
    picks = []
    while len(picks) < n_probes:
        choice = None
        for l, v in enumerate(acc):
            lower = choice is None or v < acc[choice]
            after = not picks or v > acc[picks[-1]] or (v == acc[picks[-1]] and l > picks[-1])
            if lower and after:
                choice = l
        if choice is None:
            break
        picks.append(choice)
    return picks


def search_ref(ix, q, k, n_probes, mask, score):
    """score(qf, list, rows) -> float32 values of the admitted rows, in list order."""
    off, ids = ix["offsets"], ix["ids"]
    out_d, out_i, out_c = [], [], []
    for qi in q:
        qf = fl(qi)
        pairs = []
        for l in probes(qf, ix["centres"], n_probes):
            rows = ids[off[l]:off[l + 1]]
            rows = rows[mask[rows] != 0]
            if rows.size:
                pairs += list(zip(score(qf, l, rows), rows))
        d, i = first_k(pairs, k)
        out_d.append(d)
        out_i.append(i)
        out_c.append(len(pairs))
    return np.array(out_d), np.array(out_i), np.array(out_c, I32)


def same_bits(got, want):
    for g, w in zip(got, want):
        assert np.array_equal(np.asarray(g).view(U32) if g.dtype == F32 else g,
                              np.asarray(w, g.dtype).view(U32) if g.dtype == F32 else w)


def rows(seed, n, dim, spread=1.0):
    rng = np.random.default_rng(seed)
    return (rng.standard_normal((n, dim)) * spread).astype(F32)


# ---- IVF-RaBitQ ---------------------------------------------------------------------------

def rq_shape(dim):
    d_pad = 1
    while d_pad < dim:
        d_pad *= 2
    return d_pad, (d_pad + 31) // 32, fl(np.float32(1.0) / fl(np.sqrt(np.float32(d_pad))))


def rq_flips(seed, dim):
    m = (1 << 64) - 1
    out = np.zeros(dim, bool)
    for j in range(dim):
        h = ((seed & m) * 0x9E3779B97F4A7C15 + j * 0xBF58476D1CE4E5B9) & m
        lo = ((h ^ (h >> 31)) & 0xFFFFFFFF) * 0x133111EB & 0xFFFFFFFF
        out[j] = (lo ^ (lo >> 29)) & 1
    return out


def rq_rotate(v, c, flips, d_pad, scale):
    """Rows v (n × dim) against centres c (n × dim or dim): sign flips, padding, the
    Walsh-Hadamard butterflies flushed step by step, the scale."""
    r = fl(fl(v) - fl(c))
    r[:, flips] = -r[:, flips]
    n = r.shape[0]
    u = np.zeros((n, d_pad), F32)
    u[:, :r.shape[1]] = r
    h = 1
    while h < d_pad:
        b = u.reshape(n, -1, 2, h)
        u = np.stack([fl(b[:, :, 0] + b[:, :, 1]), fl(b[:, :, 0] - b[:, :, 1])], 2).reshape(n, d_pad)
        h *= 2
    return fl(scale * u)


def rq_build_ref(x, ix, seed):
    n, dim = x.shape
    d_pad, words, scale = rq_shape(dim)
    u = rq_rotate(x, ix["centres"][labels_of(ix)], rq_flips(seed, dim), d_pad, scale)
    bits = np.zeros((n, words * 32), np.uint64)
    bits[:, :d_pad] = u > 0
    codes = (bits.reshape(n, words, 32) << np.arange(32, dtype=np.uint64)).sum(2).astype(U32).view(I32)
    a = np.zeros(n, F32)
    s2 = np.zeros(n, F32)
    for j in range(d_pad):
        a = fl(a + np.abs(u[:, j]))
        s2 = fl(fma32(u[:, j], u[:, j], s2))
    norm = fl(np.sqrt(s2))
    with np.errstate(divide="ignore", invalid="ignore"):
        ipp = np.where(norm > 0, fl(fl(scale * a) / norm), np.float32(0)).astype(F32)
    return codes, norm, ipp


def rq_score(ix, seed):
    dim = ix["centres"].shape[1]
    d_pad, words, scale = rq_shape(dim)
    flips = rq_flips(seed, dim)

    def score(qf, l, rws):
        qr = rq_rotate(qf[None, :], ix["centres"][l], flips, d_pad, scale)[0]
        qn2 = np.float32(0)
        for j in range(d_pad):
            qn2 = fl(fma32(qr[j], qr[j], qn2))
        code = ix["codes"][rws].view(U32)
        s = np.zeros(rws.size, F32)
        for j in range(d_pad):
            on = (code[:, j // 32] >> U32(j % 32)) & 1
            s = fl(s + np.where(on == 1, qr[j], -qr[j]))
        n, f = ix["np"][rws], ix["ipp"][rws]
        with np.errstate(divide="ignore", invalid="ignore"):
            t = fl(fl(s * scale) / fl(f))
            ip = fl(n * t)
            est = fl(fl(qn2 + fl(n * n)) - fl(ip + ip))
        return np.where(f > 0, est, qn2).astype(F32)
    return score


@pytest.mark.parametrize("dim,seed,spread,n,n_lists", [
    (1, 0, 1.0, 300, 4), (5, 3, 1.0, 300, 4), (24, -9, 1e-19, 300, 4), (33, 2**40 + 1, 1.0, 300, 4),
    (96, 7, 1.0, 300, 4), (6, 5, 1.0, 12, 12)])  # the last: every row is its list's centre
def test_rabitq_build_and_search_bits(dim, seed, spread, n, n_lists):
    x = rows(100 + dim, n, dim, spread)
    x[5] = x[9]
    ix = rabitq_build(x, n_lists, seed=seed)
    for got, want in zip((ix["codes"], ix["np"], ix["ipp"]), rq_build_ref(x, ix, seed)):
        assert np.array_equal(got.view(U32), np.asarray(want).view(U32))
    q = rows(200 + dim, 5, dim, spread)
    q[4, 0] = np.nan  # every coarse distance NaN: list 0 alone, its first rows in list order
    mask = (np.arange(n) % 6 != 1).astype(I32)
    same_bits(rabitq_search(ix, q, 7, 3, seed, mask), search_ref(ix, q, 7, 3, mask, rq_score(ix, seed)))


# ---- IVF-SQ --------------------------------------------------------------------------------

def sq_build_ref(x, ix):
    rp = fl(fl(x) - fl(ix["centres"][labels_of(ix)]))
    mn, mx = rp.min(0), rp.max(0)
    rng = fl(mx - mn)
    margin = fl(rng * np.float32(0.05))
    dp = np.where(rng > 0, fl(fl(fl(margin + margin) + rng) / np.float32(255)), np.float32(1)).astype(F32)
    vp = fl(mn - margin)
    v = fl(rp - vp)
    qv = fl(v / dp)
    b = np.trunc(qv)
    e = np.minimum(np.where(fl(qv - b) >= 0.5, b + 1, b), 255)
    return vp, dp, np.where(qv > 0, e, 0).astype(I32)


def sq_score(ix):
    dp, vp = ix["dp"], ix["vp"]

    def score(qf, l, rws):
        qr = fl(qf - fl(ix["centres"][l]))
        acc = np.zeros(rws.size, F32)
        for d in range(qr.size):
            dec = fl(fma32(ix["codes"][rws, d].astype(F32), dp[d], vp[d]))
            t = fl(qr[d] - dec)
            acc = fl(fma32(t, t, acc))
        return acc
    return score


@pytest.mark.parametrize("dim,spread", [(1, 1.0), (7, 1.0), (16, 1e-18), (40, 3.0)])
def test_sq_build_and_search_bits(dim, spread):
    x = rows(300 + dim, 400, dim, spread)
    ix = sq_build(x, 5)
    for got, want in zip((ix["vp"], ix["dp"], ix["codes"]), sq_build_ref(x, ix)):
        assert np.array_equal(got.view(U32), np.asarray(want).view(U32))
    ix["codes"][3, 0], ix["codes"][7, dim - 1] = -5, 2**24 + 1  # decoded from their int32 values
    q = rows(400 + dim, 5, dim, spread)
    q[4, 0] = np.nan
    mask = (np.arange(400) % 5 != 3).astype(I32)
    same_bits(sq_search(ix, q, 9, 2, mask), search_ref(ix, q, 9, 2, mask, sq_score(ix)))


# ---- IVF-PQ search ---------------------------------------------------------------------------

def pq_score(ix):
    cb = fl(ix["codebooks"])
    pq_dim, _, pq_len = cb.shape
    dim = ix["centres"].shape[1]

    def score(qf, l, rws):
        r = np.zeros(pq_dim * pq_len, F32)
        r[:dim] = fl(qf - fl(ix["centres"][l]))
        r = r.reshape(pq_dim, 1, pq_len)
        lut = np.zeros(cb.shape[:2], F32)
        for j in range(pq_len):
            t = fl(r[:, :, j] - cb[:, :, j])
            lut = fl(fma32(t, t, lut))
        acc = np.zeros(rws.size, F32)
        for s in range(pq_dim):
            acc = fl(acc + lut[s, ix["codes"][rws, s]])
        return acc
    return score


def mix64(z):
    m = (1 << 64) - 1
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & m
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & m
    return z ^ (z >> 31)


def assign_ref(v, books):
    """Nearest codeword per sub-space (ties and NaN keep the lower code)."""
    pq_dim, _, pq_len = books.shape
    v = fl(v[:, :pq_dim * pq_len].reshape(-1, pq_dim, 1, pq_len))
    acc = np.zeros((v.shape[0], pq_dim, books.shape[1]), F32)
    for j in range(pq_len):
        t = fl(v[:, :, :, j] - fl(books[None, :, :, j]))
        acc = fl(fma32(t, t, acc))
    return np.argmin(acc, 2).astype(I32)


def pq_build_ref(x, ix, pq_dim, pq_bits, seed, iters):
    n, dim = x.shape
    K, pq_len = 1 << pq_bits, -(-dim // pq_dim)
    res = np.zeros((n, pq_dim * pq_len), F32)
    res[:, :dim] = fl(fl(x) - fl(ix["centres"][labels_of(ix)]))
    N = min(n, 256 * K)
    low = seed & 0xFFFFFFFF
    low = (low - (1 << 32) if low >= 1 << 31 else low) & ((1 << 64) - 1)
    step = max(1, N // K)
    books = np.zeros((pq_dim, K, pq_len), F32)
    for j in range(pq_dim):
        o = mix64((((j + 1) * 0x9E3779B97F4A7C15) & ((1 << 64) - 1)) ^ low) % step
        for c in range(K):
            books[j, c] = fl(res[min(c * step + o, N - 1) * n // N, j * pq_len:(j + 1) * pq_len])
    train = res[[t * n // N for t in range(N)]]
    sub = np.arange(pq_dim)
    for _ in range(iters):
        codes = assign_ref(train, books)
        sums = np.zeros(books.shape, F32)
        counts = np.zeros((pq_dim, K), np.int64)
        for b0 in range(0, N, 256):
            bs = np.zeros(books.shape, F32)
            for t in range(b0, min(b0 + 256, N)):
                c = codes[t]
                bs[sub, c] = fl(fl(train[t].reshape(pq_dim, pq_len)) + bs[sub, c])
                counts[sub, c] += 1
            sums = fl(sums + bs)
        hit = counts > 0
        books[hit] = fl(fl(sums[hit]) / counts[hit][:, None].astype(F32))
    return books, assign_ref(res, books)


@pytest.mark.parametrize("dim,pq_dim,pq_bits,seed,iters", [
    (10, 4, 3, 2**31 + 1, 2), (12, 12, 2, -3, 1), (8, 2, 6, 2**32 + 5, 2), (8, 2, 8, 9, 1), (20, 4, 1, 0, 3)])
def test_pq_build_and_search_bits(dim, pq_dim, pq_bits, seed, iters):
    x = rows(500 + dim, 600, dim)
    ix = pq_build(x, 6, pq_dim, pq_bits, pq_iters=iters, seed=seed)
    books, codes = pq_build_ref(x, ix, pq_dim, pq_bits, seed, iters)
    assert np.array_equal(ix["codebooks"].view(U32), books.view(U32))
    assert np.array_equal(ix["codes"], codes)
    q = rows(600 + dim, 5, dim)
    q[4, 0] = np.nan
    mask = (np.arange(600) % 7 != 2).astype(I32)
    same_bits(pq_search(ix, q, 12, 3, mask), search_ref(ix, q, 12, 3, mask, pq_score(ix)))


# Lists longer than 2^pq_bits, a batch that takes the packed scan, and sub-spaces enough for
# its looks at the partial sums against the k-th (rows repeated, so sums tie there), at 1, 3
# and the default workers.
@pytest.mark.parametrize("workers", THREADS)
def test_pq_packed_scan_with_many_sub_spaces(workers, threads):
    threads(workers)
    x = rows(91, 3000, 32)
    x[1500:1600] = x[:100]
    ix = pq_build(x, 4, 16, 8, iters=2, pq_iters=1)
    q = rows(92, 24, 32)
    q[:4] = x[[3, 50, 1510, 2999]]
    mask = (np.arange(3000) % 9 != 4).astype(I32)
    same_bits(pq_search(ix, q, 10, 2, mask), search_ref(ix, q, 10, 2, mask, pq_score(ix)))


# ---- refinement --------------------------------------------------------------------------------

@pytest.mark.parametrize("d,sqrt", [(3, None), (17, 1), (40, 0)])
def test_refine_bits(d, sqrt):
    x = rows(700 + d, 90, d)
    x[11] = x[4]
    q = rows(800 + d, 6, d)
    cand = np.random.default_rng(d).integers(-3, 95, (6, 40)).astype(I32)
    cand[:, :2] = [4, 11]
    dist, idx = refine(x, q, cand, 8, sqrt)
    for i in range(6):
        pairs, seen = [], set()
        for r in cand[i]:
            if 0 <= r < 90 and r not in seen:
                seen.add(r)
                t = fl(fl(q[i]) - fl(x[r]))
                acc = np.float32(0)
                for j in range(d):
                    acc = fl(fma32(t[j], t[j], acc))
                pairs.append((acc, r))
        want_d, want_i = first_k(pairs, 8)
        if sqrt:
            want_d = np.sqrt(want_d)
        assert np.array_equal(dist[i].view(U32), want_d.view(U32))
        assert np.array_equal(idx[i], want_i)


# A batch that probes about every list scans each list's own packed codes; one query alone
# reads the caller's codes in row order. Lists above and below 2^pq_bits rows (both scan
# strategies), with no mask, a sparse one and one that empties whole blocks of 16 positions.
@pytest.mark.parametrize("pq_bits,mask_kind", [(4, None), (4, "sparse"), (8, "blocks"), (6, "sparse")])
def test_pq_packed_lists_equal_the_row_order_scan(pq_bits, mask_kind):
    x = rows(77 + pq_bits, 900, 12)
    ix = pq_build(x, 9, 4, pq_bits, pq_iters=1)
    mask = None
    if mask_kind == "sparse":
        mask = (np.arange(900) % 5 != 1).astype(I32)
    elif mask_kind == "blocks":
        mask = ((np.arange(900) // 40) % 2).astype(I32)
    q = rows(78 + pq_bits, 12, 12)
    batch = pq_search(ix, q, 10, 2, mask)
    for i in range(q.shape[0]):
        one = pq_search(ix, q[i:i + 1], 10, 2, mask)
        for got, want in zip(one, batch):
            assert got[0].tobytes() == want[i].tobytes()
