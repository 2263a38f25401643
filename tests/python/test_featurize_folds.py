"""deruzo_featurize: fold ids, integrality counts, infrequent-category flags, sort keys,
candidate orders and grids, against numpy and plain loops."""
import numpy as np
import pytest

from exact_ref import GAMMA, MASK, mix
from featurize_ref import Program
from testutil import results_per_worker_count, worker_counts  # noqa: F401 (fixture)

NAN = float("nan")
INF = float("inf")
FILL = np.float32(-7.5)


def slots64(v):
    v &= MASK
    return np.array([v & 0xFFFFFFFF, v >> 32], np.uint32).view(np.float32)


def perm_ref(x, N, key):
    """The keyed Feistel permutation of [0, N) with cycle walking, in Python integers."""
    h = 1
    while 4 ** h < N:
        h += 1
    mask = (1 << h) - 1
    while True:
        L, R, K = x >> h, x & mask, (key + 0x0EDBE0CE21BC1745) & MASK
        for _ in range(6):
            f = mix((R * GAMMA + K) & MASK) & mask
            L, R = R, L ^ f
            K = (K + 0xB4D75D91C671DC92) & MASK
        x = (L << h) | R
        if x < N:
            return x


def feistel_np(x, N, key):
    """The same permutation over a uint64 array (numpy wrap-around arithmetic)."""
    h = 1
    while 4 ** h < N:
        h += 1
    mask = np.uint64((1 << h) - 1)
    x = np.asarray(x, np.uint64).copy()
    todo = np.ones(x.size, bool)
    with np.errstate(over="ignore"):
        while todo.any():
            L, R = x[todo] >> np.uint64(h), x[todo] & mask
            K = np.uint64((key + 0x0EDBE0CE21BC1745) & MASK)
            for _ in range(6):
                z = R * np.uint64(GAMMA) + K
                z = (z ^ (z >> np.uint64(30))) * np.uint64(0xBF58476D1CE4E5B9)
                z = (z ^ (z >> np.uint64(27))) * np.uint64(0x94D049BB133111EB)
                f = (z ^ (z >> np.uint64(31))) & mask
                L, R = R, L ^ f
                K = K + np.uint64(0xB4D75D91C671DC92)
            x[todo] = (L << np.uint64(h)) | R
            todo = x >= np.uint64(N)
    return x


def plain_folds(n, k):
    q, rem = (n // k, n % k) if k else (0, 0)
    sizes = [q + 1] * rem + [q] * (k - rem) if k > 0 else []
    return np.repeat(np.arange(len(sizes)), sizes) if sizes else np.zeros(n, np.int64)


# ------------------------------------------------------------------ op 243

def run_kfold(n, k, shuffle, key, items=None):
    items = n if items is None else items
    arena = np.full(2 + items, FILL, np.float32)
    arena[:2] = slots64(key)
    Program().op(243, items, 0, n, k, shuffle, 2).run(arena)
    return arena[2:]


@pytest.mark.parametrize("n,k", [(10, 3), (7, 7), (100, 1), (5, 9), (1000, 6)])
def test_kfold_plain(n, k):
    assert run_kfold(n, k, 0, 0).tolist() == plain_folds(n, k).tolist()


def test_kfold_edge_cases():
    assert run_kfold(10, 3, 0, 0).tolist() == [0, 0, 0, 0, 1, 1, 1, 2, 2, 2]
    assert run_kfold(6, 0, 0, 0).tolist() == [0] * 6
    assert run_kfold(6, 0, 1, 5).tolist() == [0] * 6


@pytest.mark.parametrize("n,k,key", [(1000, 5, 42), (4097, 3, MASK), (1, 2, 7), (100000, 10, 0xABCDEF)])
def test_kfold_shuffled_matches_uint64_feistel(n, k, key, monkeypatch):
    results = results_per_worker_count(monkeypatch, lambda: run_kfold(n, k, 1, key))
    x = feistel_np(np.arange(n), n, key).astype(np.int64)
    want = plain_folds(n, k)[x]
    assert results[0].tolist() == want.tolist()
    assert sorted(results[0].tolist()) == plain_folds(n, k).tolist()
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()


def test_kfold_shuffled_rows_past_n_write_nothing():
    # Items at or past n have no image under the permutation of [0, n): their cells keep
    # the fill, and the run ends (the walk of an outside value would never stop).
    got = run_kfold(5, 2, 1, 3, items=9)
    assert sorted(got[:5].tolist()) == [0, 0, 0, 1, 1]
    assert (got[5:] == FILL).all()
    assert (run_kfold(0, 2, 1, 3, items=3) == FILL).all()


# ------------------------------------------------------------------ op 246

def strat_layout(y, offs, ids):
    """Order (rows grouped by class, stable), starts, sizes and (offset, id) pairs."""
    C = len(offs)
    order = np.argsort(y, kind="stable").astype(np.int32)
    sizes = np.bincount(y, minlength=C).astype(np.int32)
    starts = np.concatenate([[0], np.cumsum(sizes)[:-1]]).astype(np.int32)
    pairs = np.array([v for o, i in zip(offs, ids) for v in (o, i)], np.int32)
    return order, starts, sizes, pairs


def run_strat(y, offs, ids, k, shuffle, key, items=None):
    n, C = y.size, len(offs)
    order, starts, sizes, pairs = strat_layout(y, offs, ids)
    items = n if items is None else items
    o_order, o_start, o_size, o_code, o_pair = 2, 2 + n, 2 + n + C, 2 + n + 2 * C, 2 + 2 * n + 2 * C
    out = o_pair + 2 * C
    arena = np.full(out + n, FILL, np.float32)
    arena[:2] = slots64(key)
    iv = arena.view(np.int32)
    iv[o_order:o_order + n] = order
    iv[o_start:o_start + C] = starts
    iv[o_size:o_size + C] = sizes
    arena[o_code:o_code + n] = y.astype(np.float32)
    iv[o_pair:o_pair + 2 * C] = pairs
    Program().op(246, items, o_order, o_start, o_size, o_code, o_pair, k, 0, shuffle, out).run(arena)
    return arena[out:]


def strat_ref(y, offs, ids, k, shuffle, key):
    order, starts, sizes, _ = strat_layout(y, offs, ids)
    out = np.empty(y.size)
    for a, row in enumerate(order):
        c = y[row]
        rank = int(a - starts[c])
        if shuffle:
            ck = mix(((key ^ 0x2545F4914F6CDD1D) + GAMMA + int(ids[c]) * GAMMA) & MASK)
            rank = perm_ref(rank, int(sizes[c]), ck)
        if k <= 0:
            out[row] = k - 1
            continue
        # deal positions off .. off + size - 1 round-robin; numpy counts per fold
        dealt = (offs[c] + np.arange(sizes[c])) % k
        cnt = np.bincount(dealt, minlength=k)
        out[row] = int(np.searchsorted(np.cumsum(cnt), rank, side="right"))
    return out


def test_strat_fold_edge_cases():
    # a class of size 1 with allocation offset 2 and k = 3 lands in fold 2
    assert run_strat(np.array([0]), [2], [0], 3, 0, 0).tolist() == [2.0]
    assert run_strat(np.array([0, 1, 0]), [0, 1], [0, 1], 0, 0, 0).tolist() == [-1.0] * 3
    assert run_strat(np.array([0, 1, 0]), [0, 1], [0, 1], -2, 1, 9).tolist() == [-3.0] * 3


@pytest.mark.parametrize("shuffle,key", [(0, 0), (1, 12345), (1, MASK)])
def test_strat_folds_match_numpy(shuffle, key, monkeypatch):
    rng = np.random.default_rng(7 + shuffle)
    C, k = 5, 4
    y = rng.integers(0, C, 3000)
    sizes = np.bincount(y, minlength=C)
    offs = list(np.concatenate([[0], np.cumsum(sizes)[:-1]]) % k)
    ids = list(range(C))
    results = results_per_worker_count(monkeypatch, lambda: run_strat(y, offs, ids, k, shuffle, key))
    want = strat_ref(y, offs, ids, k, shuffle, key)
    assert results[0].tolist() == want.tolist()
    # every class is spread evenly: per fold counts differ by at most one
    for c in range(C):
        per = np.bincount(results[0][y == c].astype(int), minlength=k)
        assert per.max() - per.min() <= 1
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()


def test_strat_fold_shuffled_rank_outside_its_class_writes_nothing():
    # Positions past the order's classes: item 3 reads row 0 again with rank 3 in a class of
    # size 2, so it has no image and leaves the cells as they are.
    y = np.array([0, 0, 1])
    got = run_strat(y, [0, 0], [0, 1], 2, 1, 4)
    again = run_strat(y, [0, 0], [0, 1], 2, 1, 4, items=3)
    assert got.tolist() == again.tolist()
    n, C = 3, 2
    order, starts, sizes, pairs = strat_layout(y, [0, 0], [0, 1])
    arena = np.full(2 + n + 2 * C + n + 2 * C + n, FILL, np.float32)
    iv = arena.view(np.int32)
    o_start, o_size, o_code, o_pair = 2 + n, 2 + n + C, 2 + n + 2 * C, 2 + 2 * n + 2 * C
    iv[2:2 + n] = order
    iv[o_start:o_start + C] = [5, 5]  # every rank comes out negative
    iv[o_size:o_size + C] = sizes
    arena[o_code:o_code + n] = y
    iv[o_pair:o_pair + 2 * C] = pairs
    out = o_pair + 2 * C
    Program().op(246, n, 2, o_start, o_size, o_code, o_pair, 2, 0, 1, out).run(arena)
    assert (arena[out:] == FILL).all()


# ------------------------------------------------------------------ op 247

def test_integral_counts_float32_cases():
    v = np.array([0, -0.0, 1.5, 3, 1e-45, NAN, INF, -INF, 2.0 ** 23 + 1, 0.5, -7, 16777216.0], np.float32)
    arena = np.full(v.size + 4, FILL, np.float32)
    arena[:v.size] = v
    Program().op(247, 3, 0, 0, v.size, 5, v.size).run(arena)
    # chunks [0,5), [5,10), [10,12)
    assert arena[v.size:v.size + 3].view(np.int32).tolist() == [2, 4, 0]
    assert arena[v.size + 3] == FILL


@pytest.mark.parametrize("etype", [0, 4])
def test_integral_counts_match_numpy(etype, monkeypatch):
    rng = np.random.default_rng(etype)
    n, chunk = 10000, 333
    dt = np.float64 if etype == 4 else np.float32
    v = np.round(rng.standard_normal(n) * 1e3).astype(dt)
    pick = rng.random(n)
    v[pick < 0.2] += dt(0.5)
    v[pick > 0.95] = np.nan
    v[(pick > 0.9) & (pick <= 0.95)] = np.inf
    v[(pick > 0.85) & (pick <= 0.9)] = dt(2.0 ** 60) * dt(3)
    v[(pick > 0.8) & (pick <= 0.85)] = dt(1e-3)
    cells = v.view(np.float32)
    nch = -(-n // chunk)

    def run():
        arena = np.full(cells.size + nch, FILL, np.float32)
        arena[:cells.size] = cells
        Program().op(247, nch, 0, etype, n, chunk, cells.size).run(arena)
        return arena[cells.size:].view(np.int32).copy()

    results = results_per_worker_count(monkeypatch, run)
    bad = ~np.isfinite(v)
    frac, _ = np.modf(np.where(bad, 0, v))
    bad |= frac != 0
    want = [int(bad[c * chunk:(c + 1) * chunk].sum()) for c in range(nch)]
    assert results[0].tolist() == want
    for other in results[1:]:
        assert other.tolist() == want


# ------------------------------------------------------------------ op 250

def inf_ref(counts, ncat, flags, M):
    out = []
    for j in range(len(counts)):
        if j >= ncat:
            out.append(0)
        elif M <= 0 or ncat - sum(flags[:ncat]) + 1 <= M:
            out.append(flags[j])
        elif M == 1:
            out.append(1)
        else:
            rank = sum(1 for l in range(ncat) if counts[l] < counts[j] or (counts[l] == counts[j] and l < j))
            out.append(1 if rank < ncat - M + 1 else flags[j])
    return out


INF_CASES = [
    # (counts, ncat, min-frequency flags, max_categories)
    ([5, 1, 3, 3, 9], 5, [0, 1, 0, 0, 0], 3),     # ties ranked by position
    ([5, 1, 3, 3, 9], 5, [0, 1, 0, 0, 0], 1),     # every category infrequent
    ([5, 1, 3, 3, 9], 5, [0, 1, 1, 0, 0], 4),     # already fits: keeps the flags
    ([5, 1, 3, 3, 9], 5, [0, 1, 0, 0, 0], 0),     # no limit
    ([5, 1, 3, 3, 9], 3, [0, 0, 0, 1, 1], 2),     # past the column's count: 0
    ([2, 2, 2, 2, 2], 5, [0, 0, 0, 0, 0], 2),
]


def test_infrequent_flags_match_loop():
    W = 5
    for counts, ncat, flags, M in INF_CASES:
        arena = np.full(3 * W + 1 + W, FILL, np.float32)
        arena.view(np.int32)[:W] = counts
        arena[W] = ncat
        arena.view(np.int32)[W + 1:2 * W + 1] = flags
        out = 2 * W + 1
        Program().op(250, W, 0, W, W, W + 1, M, out).run(arena)
        assert arena[out:out + W].view(np.int32).tolist() == inf_ref(counts, ncat, flags, M), (counts, ncat, flags, M)


def test_infrequent_flags_random_columns(monkeypatch):
    rng = np.random.default_rng(250)
    cols, W = 40, 12
    counts = rng.integers(0, 6, (cols, W)).astype(np.int32)
    ncat = rng.integers(0, W + 1, cols).astype(np.float32)
    flags = (rng.random((cols, W)) < 0.3).astype(np.int32)
    M = 4
    size = 3 * cols * W + cols

    def run():
        arena = np.full(size, FILL, np.float32)
        arena.view(np.int32)[:cols * W] = counts.ravel()
        arena[cols * W:cols * W + cols] = ncat
        f, o = cols * W + cols, 2 * cols * W + cols
        arena.view(np.int32)[f:f + cols * W] = flags.ravel()
        Program().op(250, cols * W, 0, cols * W, W, f, M, o).run(arena)
        return arena[o:].view(np.int32).copy()

    results = results_per_worker_count(monkeypatch, run)
    want = sum((inf_ref(list(counts[c]), int(ncat[c]), list(flags[c]), M) for c in range(cols)), [])
    assert results[0].tolist() == want
    for other in results[1:]:
        assert other.tolist() == want


# ------------------------------------------------------------------ op 253

def key_ref(values_f64):
    """Order-preserving uint64 keys of float64 values, numpy uint64."""
    b = np.asarray(values_f64, np.float64).copy()
    b[np.isnan(b)] = -np.inf
    b[b == 0] = 0.0
    u = b.view(np.uint64)
    neg = (u >> np.uint64(63)) != 0
    return np.where(neg, ~u, u | np.uint64(1 << 63))


def run_keys(cells, etype, n):
    arena = np.full(cells.size + 2 * n, FILL, np.float32)
    arena[:cells.size] = cells
    Program().op(253, n, 0, etype, cells.size).run(arena)
    return arena[cells.size:].view(np.uint64).copy()


def test_key_edge_cases():
    v = np.array([-INF, NAN, -0.0, 0.0, 1e-45, -1e-45], np.float32)
    k = run_keys(v, 0, v.size).tolist()
    assert k[0] == k[1] == 0x000FFFFFFFFFFFFF
    assert k[2] == k[3] == 0x8000000000000000
    assert k[4] > k[3] > k[5]


@pytest.mark.parametrize("etype", [0, 1, 3, 4, 9])
def test_keys_match_numpy_and_sort_the_values(etype, monkeypatch):
    rng = np.random.default_rng(253 + etype)
    n = 5000
    if etype == 0:
        v = (rng.standard_normal(n) * 10.0 ** rng.integers(-40, 38, n)).astype(np.float32)
        v[:6] = [NAN, -INF, INF, -0.0, 0.0, 1e-42]
        as64 = v.astype(np.float64)
    elif etype == 1:
        v = rng.integers(-2 ** 31, 2 ** 31, n).astype(np.int32)
        as64 = v.astype(np.float64)
    elif etype == 3:
        v = rng.integers(-2 ** 63, 2 ** 63 - 1, n, dtype=np.int64)
        v[:4] = [2 ** 53 + 1, 2 ** 53 + 3, -(2 ** 63), 2 ** 63 - 1]
        as64 = v.astype(np.float64)  # numpy rounds to nearest, ties to even
    else:
        v = rng.standard_normal(n) * 10.0 ** rng.integers(-300, 300, n)
        v[:5] = [NAN, -INF, INF, -0.0, 5e-324]
        as64 = v
    cells = np.ascontiguousarray(v).view(np.float32)
    results = results_per_worker_count(monkeypatch, lambda: run_keys(cells, etype, n))
    want = key_ref(as64)
    assert results[0].tolist() == want.tolist()
    ok = ~np.isnan(as64)
    order = np.argsort(results[0][ok], kind="stable")
    assert (np.diff(as64[ok][order]) >= 0).all()
    for other in results[1:]:
        assert other.tolist() == results[0].tolist()


# ------------------------------------------------------------------ op 261

def ii_rand_ref(flags, mode, key, c):
    n = len(flags)
    L = [r for r in range(n) if mode == 0 or flags[r] > 0]
    e = len(L)
    if e >= 2:
        state = (key + GAMMA * (1 + c * (e - 1))) & MASK
        for j in range(e, 1, -1):
            t = mix(state) % j
            L[j - 1], L[t] = L[t], L[j - 1]
            state = (state + GAMMA) & MASK
    return [r for r in L if flags[r] > 0]


def run_ii_rand(flags, mode, key, cols):
    n = len(flags)
    lists = 2 + n
    lens = lists + cols * n
    arena = np.full(lens + cols, FILL, np.float32)
    arena[:2] = slots64(key)
    arena.view(np.int32)[2:2 + n] = flags
    Program().op(261, cols, 2, n, mode, 0, lists, lens).run(arena)
    iv = arena.view(np.int32)
    return [iv[lists + c * n:lists + c * n + iv[lens + c]].tolist() for c in range(cols)]


@pytest.mark.parametrize("mode", [0, 1])
def test_candidate_orders_match_fisher_yates(mode, monkeypatch):
    rng = np.random.default_rng(261 + mode)
    n, cols, key = 700, 6, 0x5EED5EED5EED
    flags = np.where(rng.random(n) < 0.4, rng.integers(1, 3, n), rng.integers(-2, 1, n)).astype(np.int32)
    results = results_per_worker_count(monkeypatch, lambda: run_ii_rand(flags, mode, key, cols))
    want = [ii_rand_ref(list(flags), mode, key, c) for c in range(cols)]
    assert results[0] == want
    for other in results[1:]:
        assert other == want


def test_candidate_orders_edge_cases():
    got = run_ii_rand(np.ones(50, np.int32), 0, 3, 2)
    assert sorted(got[0]) == list(range(50)) and got[0] != got[1]
    assert run_ii_rand(np.zeros(10, np.int32), 0, 3, 1) == [[]]
    assert run_ii_rand(np.zeros(10, np.int32), 1, 3, 1) == [[]]
    assert run_ii_rand(np.array([0, 0, 1], np.int32), 1, 3, 1) == [[2]]
    # n <= 0: length 0
    arena = np.full(8, FILL, np.float32)
    Program().op(261, 2, 0, 0, 0, 0, 4, 6).run(arena)
    assert arena[6:8].view(np.int32).tolist() == [0, 0]


# ------------------------------------------------------------------ op 263

def grid_ref(cnt, W, mode):
    out = []
    for k in range(W):
        if k < cnt:
            K, C = np.float64(k), np.float64(cnt)
            x = K * (100.0 / C) if mode == 0 else K / C if mode == 1 else 100.0 * (K * (1.0 / C))
            out.append(np.float32(x))
        elif k == cnt:
            out.append(np.float32((1.0 if cnt else 0.0) if mode == 1 else 100.0))
        else:
            out.append(np.float32(0.0))
    return out


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_grids_match_numpy_float64_bit_for_bit(mode, monkeypatch):
    counts = np.array([4, 0, 1, 3, 7, 49, 97, 333, 1000, -2, NAN, 12.9], np.float32)
    G, W = counts.size, 1002

    def run():
        arena = np.full(G + G * W, FILL, np.float32)
        arena[:G] = counts
        Program().op(263, G * W, 0, W, mode, G).run(arena)
        return arena[G:].copy()

    results = results_per_worker_count(monkeypatch, run)
    cn = [int(c) if np.isfinite(c) else -(2 ** 63) for c in counts]
    want = np.array(sum((grid_ref(c, W, mode) for c in cn), []), np.float32)
    assert results[0].view(np.uint32).tolist() == want.view(np.uint32).tolist()
    for other in results[1:]:
        assert other.tobytes() == results[0].tobytes()
    if mode == 1:
        assert results[0][:6].tolist() == [0, 0.25, 0.5, 0.75, 1.0, 0.0]
    if mode == 0:
        assert results[0][W] == 100.0

