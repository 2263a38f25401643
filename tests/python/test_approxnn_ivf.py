import numpy as np
import pytest

import deruzo_approxnn as A
import deruzo_invlists as L
from approxnn_reference import (F32, I32, NULL_F32, NULL_I32, addr, ivf_search_ref, labels_of, mix64, outputs,
                                pq_build, pq_score, pq_search, pq_shapes, rabitq_build, rabitq_score, rabitq_search,
                                rabitq_shapes, rabitq_signs, rabitq_words, refine, refusal, rotate64, sq_build,
                                sq_score, sq_search, sq_shapes)
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)

NEG_F32 = "deruzo: negative float32 copy length"
DIMS = "IVF-PQ: positive dimensions required"
LISTS = "IVF-PQ: n_lists must be in [1, n_rows]"
ROWS_PER_CODE = "IVF-PQ: 2**pq_bits codes need at least that many rows"
BITS = "IVF-PQ: pq_bits must be in [1, 8]"
EXTENTS = "x_ann: search needs at least one query and k >= 1"
PROBES = "x_ann: n_probes must be in [1, n_lists]; it is not clamped"


def rows(seed, n, dim):
    return np.random.default_rng(seed).standard_normal((n, dim)).astype(F32)


def close(a, b, tol=1e-5):
    a, b = np.asarray(a, np.float64), np.asarray(b, np.float64)
    return np.all(np.abs(a - b) <= tol * (1 + np.abs(b)))


def check_search(got, ref, k, tol=1e-5):
    """Distances within tol of the float64 reference, ids equal where neighbouring
    reference values are clearly apart, counts exact, (+inf, -1) padding."""
    dist, idx, cnt = got
    for q, (v, r, c) in enumerate(ref):
        assert cnt[q] == c
        h = v.size
        assert close(dist[q, :h], v, tol)
        assert np.all(np.isinf(dist[q, h:])) and np.all(idx[q, h:] == -1)
        gaps = np.diff(v) > 1e-3 * (1 + np.abs(v[1:])) if h > 1 else np.ones(0, bool)
        clear = np.ones(h, bool)
        clear[:-1] &= np.r_[True, gaps[:-1]] & gaps if h > 1 else True
        clear[1:] &= gaps
        if h == k and h > 1:
            clear[-1] = False  # the k-th entry may tie with the first one left out
        assert np.array_equal(idx[q, :h][clear], r[clear])


# ---- module entry ------------------------------------------------------------------------

NAMES = {"x_ann_ivf_pq_build", "x_ann_ivf_pq_search", "x_ann_ivf_sq_build", "x_ann_ivf_sq_search", "x_ann_refine",
         "x_ann_py2dizu", "x_ann_ivf_rabitq_build", "x_ann_ivf_rabitq_search", "x_ann_numeric_mode", "x_ann_vendor",
         "x_ann_host_numeric_mode", "x_ann_host_vendor", "x_ann_host_column", "x_ann_host_sabotage",
         "x_ann_cagra_build", "x_ann_cagra_search", "x_ann_filter_topk", "x_ann_tsne_fit"}


def test_probes_names_and_arity():
    assert {n for n in dir(A) if n.startswith("x_ann_")} == NAMES
    assert A.x_ann_numeric_mode() == A.x_ann_host_numeric_mode() == A.x_ann_py2dizu() == 1
    assert A.x_ann_vendor() == A.x_ann_host_vendor() == A.x_ann_host_column() == "cpu"
    assert A.x_ann_host_sabotage() is False
    for probe in (A.x_ann_vendor, A.x_ann_host_numeric_mode, A.x_ann_host_sabotage):
        assert refusal(probe, 1).endswith("() takes 0 positional arguments but 1 were given")
    for entry in (A.x_ann_ivf_pq_build, A.x_ann_ivf_sq_search, A.x_ann_refine):
        msg = refusal(entry, [])
        assert msg.startswith("TypeError: ") and msg.endswith("() missing 1 required positional argument")


def refine_case(m=12):
    x = rows(1, 30, 4)
    q = rows(2, m, 4)
    cand = np.tile(np.arange(5, dtype=I32), (m, 1))
    return x, q, cand


@pytest.mark.parametrize("value,expect", [(3.9, 3), (True, 1), ("12", 12), (np.int64(7), 7)])
def test_params_are_read_with_int(value, expect):
    x, q, cand = refine_case()
    out = np.zeros((12, 2), F32), np.zeros((12, 2), I32)
    assert A.x_ann_refine([addr(x), addr(q), addr(cand), addr(out[0]), addr(out[1])],
                          (30, 4, value, 5, 2, 0, "ignored")) == expect


@pytest.mark.parametrize("params,message", [
    ([30, 4, None, 5, 2], "int() argument must be a string, a bytes-like object or a real number, not 'NoneType'"),
    ([30, 4, 12, 5], "list index out of range"),
    ((30, 4, 12), "tuple index out of range"),
    ([30, 4, 2**63, 5, 2], "Python int too large to convert to C ssize_t"),
    ([30, -2**63 - 1, 12, 5, 2], "Python int too large to convert to C ssize_t"),
])
def test_params_failures_carry_the_interpreter_text(params, message):
    x, q, cand = refine_case()
    out = np.full((12, 2), 3, I32)
    assert refusal(A.x_ann_refine, [addr(x), addr(q), addr(cand), addr(out), addr(out)], params) == message
    assert np.all(out == 3)


# ---- builds: refusals ---------------------------------------------------------------------

BUILD_X = rows(3, 40, 6)


def pq_call(params, x_addr=None, outs=None):
    n, dim, n_lists, _, _, pq_dim, pq_bits, _ = params
    ix = outs or outputs(pq_shapes(40, 6, 4, 3, 3))
    addrs = [addr(BUILD_X) if x_addr is None else x_addr] + [addr(a) if not isinstance(a, int) else a
                                                               for a in ix.values()]
    return refusal(A.x_ann_ivf_pq_build, addrs, params), ix


PQ_OK = [40, 6, 4, 3, 0, 3, 3, 2]


def with_slot(base, slot, value):
    p = list(base)
    p[slot] = value
    return p


@pytest.mark.parametrize("slot,value,message", [
    (0, 0, DIMS), (1, 0, DIMS), (0, 2**31, "IVF-PQ: n_rows = 2147483648 does not fit int32 list offsets and ids "
                                           "(at most 2^31 - 1)"),
    (2, 0, LISTS), (2, 41, LISTS), (5, 0, "IVF-PQ: pq_dim must be in [1, dim]"),
    (5, 7, "IVF-PQ: pq_dim must be in [1, dim]"), (6, 0, BITS), (6, 9, BITS), (6, 6, ROWS_PER_CODE),
    (7, 0, "IVF-PQ: pq_kmeans_n_iters must be >= 1"),
    (3, 0, "ivf_flat build: kmeans_n_iters must be at least 1, got 0"),
    (0, -1, NEG_F32),
])
def test_pq_build_refusals_write_nothing(slot, value, message):
    msg, ix = pq_call(with_slot(PQ_OK, slot, value))
    assert msg == message
    assert all(np.all(a == -7) for a in ix.values())


def test_build_value_rule_and_null_addresses():
    bad = BUILD_X.copy()
    bad[2, 1] = np.nan
    msg, _ = pq_call(PQ_OK, x_addr=addr(bad))
    assert msg.startswith("ivf_flat: dataset value at flat position 13 (row 2, column 1) is not finite.")
    assert pq_call(PQ_OK, x_addr=0)[0] == NULL_F32
    # A zero output address is refused after the build, before any output is written.
    for slot, message in ((1, NULL_F32), (3, NULL_I32), (5, NULL_I32)):
        ix = outputs(pq_shapes(40, 6, 4, 3, 3))
        outs = dict(ix)
        outs[list(ix)[slot - 1]] = 0
        assert pq_call(PQ_OK, outs=outs)[0] == message
        assert all(np.all(a == -7) for a in ix.values())


@pytest.mark.parametrize("builder,shapes", [(A.x_ann_ivf_sq_build, sq_shapes), (A.x_ann_ivf_rabitq_build,
                                                                              rabitq_shapes)])
@pytest.mark.parametrize("params,message", [
    ([0, 6, 1, 3, 0], DIMS), ([40, 0, 1, 3, 0], DIMS), ([1, 6, 1, 3, 0], ROWS_PER_CODE), ([1, 6, 2, 3, 0], LISTS),
    ([40, 6, 0, 3, 0], LISTS), ([2**31, 6, 2, 3, 0], "IVF-PQ: n_rows = 2147483648 does not fit int32 list offsets "
                                                     "and ids (at most 2^31 - 1)"),
    ([40, 6, 4, 0, 0], "ivf_flat build: kmeans_n_iters must be at least 1, got 0"),
])
def test_sq_and_rabitq_build_refusals(builder, shapes, params, message):
    ix = outputs(shapes(40, 6, 4))
    assert refusal(builder, [addr(BUILD_X)] + [addr(a) for a in ix.values()], params) == message
    assert all(np.all(a == -7) for a in ix.values())


@pytest.mark.parametrize("builder,n_params", [(A.x_ann_ivf_pq_build, 8), (A.x_ann_ivf_sq_build, 5),
                                              (A.x_ann_ivf_rabitq_build, 5)])
@pytest.mark.parametrize("rows_at,n_rows,dim,message", [
    (None, 2**30, 2**40, "list index out of range"), (0, 2**30, 2**40, NULL_F32), (0, 2**31, 6, NULL_F32),
    ("x", 2**31, -1, NEG_F32), ("x", 2**31, 6, "IVF-PQ: n_rows = 2147483648 does not fit int32 list offsets and "
                                              "ids (at most 2^31 - 1)"),
    ("x", 2**30, 2**40, "x_ann: size product overflows int64"),
    # Two negative factors describe no rows either, although their product is positive.
    ("x", -2**31, -2**31, NEG_F32), ("x", -1, -7, NEG_F32),
])
def test_build_reads_the_rows_address_before_their_length(builder, n_params, rows_at, n_rows, dim, message):
    addrs = [] if rows_at is None else [addr(BUILD_X) if rows_at == "x" else 0]
    assert refusal(builder, addrs, [n_rows, dim] + [1] * (n_params - 2)) == message


# ---- coarse quantiser ---------------------------------------------------------------------

def test_coarse_lists_are_the_ivf_flat_quantiser():
    x = rows(4, 500, 6)
    ref = dict(centers=np.zeros((7, 6), F32), norms=np.zeros(7, F32), offsets=np.zeros(8, I32),
               ids=np.zeros(500, np.uint32), data=np.zeros((500, 6), F32))
    assert L.ivf_flat_build([addr(x)] + [addr(a) for a in ref.values()], [500, 6, 7, 4, 0, 9]) == 0
    for ix in (pq_build(x, 7, 3, 4, iters=4, seed=9), sq_build(x, 7, iters=4, seed=9),
               rabitq_build(x, 7, iters=4, seed=9)):
        assert np.array_equal(ix["centres"], ref["centers"])
        assert np.array_equal(ix["offsets"], ref["offsets"])
        assert np.array_equal(ix["ids"], ref["ids"].astype(I32))


# ---- IVF-PQ -------------------------------------------------------------------------------

def pq_reference_codebooks(x, ix, pq_dim, pq_bits, seed):
    """One seeding and one update of the batched codebook training, in float64."""
    n, dim = x.shape
    K = 1 << pq_bits
    pq_len = -(-dim // pq_dim)
    res = np.zeros((n, pq_dim * pq_len))
    res[:, :dim] = x.astype(np.float64) - ix["centres"][labels_of(ix)].astype(np.float64)
    res32 = res.astype(F32).astype(np.float64)  # the build's residuals are float32
    N = min(n, 256 * K)
    step = max(1, N // K)
    low = (seed & 0xFFFFFFFF) - ((seed & 0x80000000) << 1)
    books = np.zeros((pq_dim, K, pq_len))
    for j in range(pq_dim):
        o = mix64((((j + 1) * 0x9E3779B97F4A7C15) & ((1 << 64) - 1)) ^ (low & ((1 << 64) - 1))) % step
        for c in range(K):
            p = min(c * step + o, N - 1)
            books[j, c] = res32[p * n // N, j * pq_len:(j + 1) * pq_len]
    train = res32[np.arange(N) * n // N].reshape(N, pq_dim, pq_len)
    for j in range(pq_dim):
        codes = ((train[:, j, None, :] - books[j][None]) ** 2).sum(2).argmin(1)
        for c in range(K):
            if np.any(codes == c):
                books[j, c] = train[codes == c, j].mean(0)
    return books, res32


@pytest.mark.parametrize("dim,pq_dim,pq_bits,seed", [(8, 4, 3, 0), (10, 4, 3, 7), (6, 6, 2, -3), (12, 3, 4, 1)])
def test_pq_build_one_iteration_matches_float64(dim, pq_dim, pq_bits, seed):
    x = rows(10 + dim, 600, dim)
    ix = pq_build(x, 5, pq_dim, pq_bits, pq_iters=1, seed=seed)
    books, res = pq_reference_codebooks(x, ix, pq_dim, pq_bits, seed)
    assert close(ix["codebooks"], books)
    # Codes: the nearest returned codeword per sub-space (where the nearest is clear).
    cb = ix["codebooks"].astype(np.float64)
    sub = res.reshape(600, pq_dim, 1, -1)
    d = ((sub - cb[None]) ** 2).sum(3)
    srt = np.sort(d, 2)
    clear = srt[:, :, 1] - srt[:, :, 0] > 1e-4
    assert np.array_equal(ix["codes"][clear], d.argmin(2)[clear])
    if dim % pq_dim:
        assert np.all(res[:, dim:] == 0)  # the padded tail trains as zeros


def test_pq_seed_low_bits_and_long_subvectors():
    x = rows(20, 400, 12)
    a, b, c = (pq_build(x, 4, 3, 4, seed=s) for s in (5, 2**32 + 5, 6))
    assert all(np.array_equal(a[k], b[k]) for k in a)
    assert not np.array_equal(a["codebooks"], c["codebooks"])
    # pq_len 20 takes the per-sub-space k-means; codes stay the nearest codewords.
    x = rows(21, 300, 40)
    ix = pq_build(x, 3, 2, 3, pq_iters=3)
    res = x.astype(np.float64) - ix["centres"][labels_of(ix)].astype(np.float64)
    d = ((res.reshape(300, 2, 1, 20) - ix["codebooks"].astype(np.float64)[None]) ** 2).sum(3)
    srt = np.sort(d, 2)
    clear = srt[:, :, 1] - srt[:, :, 0] > 1e-3
    assert np.array_equal(ix["codes"][clear], d.argmin(2)[clear])


@pytest.fixture(scope="module")
def pq_indexes():
    x = rows(30, 700, 10)
    # pq_bits 3: lists longer than the 8 codes (full tables); pq_bits 8: shorter than 256.
    return x, {bits: pq_build(x, 6, 4, bits, seed=3) for bits in (3, 8)}


@pytest.mark.parametrize("bits", [3, 8])
@pytest.mark.parametrize("k,n_probes,masked", [(10, 2, False), (5, 6, True), (300, 1, True)])
def test_pq_search_equals_float64_adc(pq_indexes, bits, k, n_probes, masked):
    x, ixs = pq_indexes
    ix = ixs[bits]
    q = rows(31, 9, 10)
    mask = (np.arange(700) % 3 != 0).astype(I32) if masked else None
    got = pq_search(ix, q, k, n_probes, mask)
    check_search(got, ivf_search_ref(ix, q, k, n_probes, pq_score(ix), mask), k)


def test_pq_search_without_subspaces_scores_zero():
    ix, arrs, base, fn, _ = tiny("pq")
    dist, idx, cnt = arrs[6], arrs[7], arrs[8]
    assert fn([addr(a) for a in arrs], with_slot(base, 3, 0)) == 2
    assert np.all(dist == 0) and np.all(cnt == 10) and idx.tolist() == [[0, 1, 2]] * 2


def test_search_with_empty_mask_pads_everything(pq_indexes):
    _, ixs = pq_indexes
    q = rows(32, 3, 10)
    dist, idx, cnt = pq_search(ixs[3], q, 4, 6, np.zeros(700, I32))
    assert np.all(np.isinf(dist)) and np.all(idx == -1) and np.all(cnt == 0)


# ---- searches: refusals and corrupted index arrays ------------------------------------------

def tiny(kind):
    """A ten-row index of two lists with the search's address list and params."""
    x = rows(40, 10, 4)
    q = rows(41, 2, 4)
    mask = np.ones(10, I32)
    out = [np.full((2, 3), -5, F32), np.full((2, 3), 5, I32), np.full(2, -5, I32)]
    if kind == "pq":
        ix = pq_build(x, 2, 2, 2)
        arrs = [ix[k] for k in ("centres", "offsets", "ids", "codebooks", "codes")] + [q] + out + [mask]
        return ix, arrs, [10, 4, 2, 2, 2, 2, 3, 2], A.x_ann_ivf_pq_search, {"n_queries": 5, "k": 6, "n_probes": 7}
    if kind == "sq":
        ix = sq_build(x, 2)
        arrs = [ix[k] for k in ("centres", "offsets", "ids", "vp", "dp", "codes")] + [mask, q] + out
        return ix, arrs, [10, 4, 2, 2, 3, 2], A.x_ann_ivf_sq_search, {"n_queries": 3, "k": 4, "n_probes": 5}
    ix = rabitq_build(x, 2)
    arrs = [ix[k] for k in ("centres", "offsets", "ids", "codes", "np", "ipp")] + [mask, q] + out
    return ix, arrs, [10, 4, 2, 0, 2, 3, 2], A.x_ann_ivf_rabitq_search, {"n_queries": 4, "k": 5, "n_probes": 6}


def search_refusal(kind, params=None, change=None, null_slot=None):
    ix, arrs, base, fn, _ = tiny(kind)
    if change:
        change(ix)
    addrs = [addr(a) for a in arrs]
    if null_slot is not None:
        addrs[null_slot] = 0
    outs = [a for a in arrs if a.dtype in (F32, I32) and a.shape in ((2, 3), (2,))][-3:]
    before = [o.copy() for o in outs]
    msg = refusal(fn, addrs, params or base)
    assert all(np.array_equal(o, b) for o, b in zip(outs, before))
    return msg


KINDS = ["pq", "sq", "rabitq"]


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("name,value,message", [
    ("n_queries", 0, EXTENTS), ("k", 0, EXTENTS), ("n_probes", 0, PROBES), ("n_probes", 3, PROBES)])
def test_search_extent_refusals(kind, name, value, message):
    base, slots = tiny(kind)[2], tiny(kind)[4]
    assert search_refusal(kind, params=with_slot(base, slots[name], value)) == message


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("n_lists", [2**61 + 1, 2**62, 2**63 - 1])
def test_search_refuses_list_offsets_past_int64_bytes(kind, n_lists):
    # The n_lists + 1 offsets are checked before the list checks read them.
    base = tiny(kind)[2]
    assert search_refusal(kind, params=with_slot(base, 2, n_lists)) == "x_ann: size product overflows int64"


def set_at(key, pos, value):
    def change(ix):
        ix[key][pos] = value
    return change


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("params,change,message", [
    ({0: 0}, None, "x_ann: n_rows = 0 is outside [1, 2^31)"),
    ({0: 2**31}, None, "x_ann: n_rows = 2147483648 is outside [1, 2^31)"),
    ({0: 9}, None, "x_ann: list offsets must run from 0 to n_rows = 9, got 0 to 10"),
    (None, set_at("offsets", 0, 1), "x_ann: list offsets must run from 0 to n_rows = 10, got 1 to 10"),
    (None, set_at("offsets", 1, 11), "x_ann: list offsets decrease at list 1 (11 then 10)"),
    (None, set_at("ids", 7, 10), "x_ann: list slot 7 carries row id 10, outside [0, 10)"),
    (None, set_at("ids", 0, -1), "x_ann: list slot 0 carries row id -1, outside [0, 10)"),
    ({1: -1}, None, "x_ann: dim must be non-negative, got -1"),
])
def test_search_refuses_mismatched_index_arrays(kind, params, change, message):
    base = tiny(kind)[2]
    p = list(base)
    for slot, v in (params or {}).items():
        p[slot] = v
    assert search_refusal(kind, params=p, change=change) == message


@pytest.mark.parametrize("params,change,message", [
    ({3: -1}, None, "x_ann: pq_dim must be non-negative, got -1"),
    ({4: 0}, None, BITS), ({4: 9}, None, BITS),
    (None, set_at("codes", (3, 1), 4), "x_ann: code 4 of row 3, sub-space 1 is outside [0, 4)"),
    (None, set_at("codes", (0, 0), -2), "x_ann: code -2 of row 0, sub-space 0 is outside [0, 4)"),
])
def test_pq_search_refuses_bad_codes(params, change, message):
    p = list(tiny("pq")[2])
    for slot, v in (params or {}).items():
        p[slot] = v
    assert search_refusal("pq", params=p, change=change) == message


@pytest.mark.parametrize("bad", [[(4500, 3, 300), (4100, 9, -1)], [(100, 0, 256), (4500, 3, 300)],
                                 [(4100, 9, -1), (4100, 10, 999)]])
def test_pq_search_names_the_first_bad_code_of_a_large_index(threads, bad):
    """Codes over several pieces of the check: the refusal names the first bad one in row
    order, at every worker count, and nothing is written."""
    x = rows(72, 6000, 16)
    pq = pq_build(x, 8, 16, 8, iters=2, pq_iters=1)
    for r, sp, v in bad:
        pq["codes"][r, sp] = v
    r, sp, v = min(bad)
    q, mask = rows(73, 4, 16), np.ones(6000, I32)
    for t in THREADS:
        threads(t)
        dist, idx, cnt = (np.full((4, 5), 7, F32), np.full((4, 5), 7, I32), np.full(4, 7, I32))
        addrs = [addr(pq[k_]) for k_ in ("centres", "offsets", "ids", "codebooks", "codes")]
        addrs += [addr(q), addr(dist), addr(idx), addr(cnt), addr(mask)]
        assert refusal(A.x_ann_ivf_pq_search, addrs, [6000, 16, 8, 16, 8, 4, 5, 2]) == \
            f"x_ann: code {v} of row {r}, sub-space {sp} is outside [0, 256)"
        assert np.all(dist == 7) and np.all(idx == 7) and np.all(cnt == 7)


@pytest.mark.parametrize("kind,slot,message", [
    ("pq", 0, NULL_F32), ("pq", 2, NULL_I32), ("pq", 6, NULL_F32), ("pq", 9, NULL_I32),
    ("sq", 3, NULL_F32), ("sq", 6, NULL_I32), ("sq", 10, NULL_I32),
    ("rabitq", 3, NULL_I32), ("rabitq", 5, NULL_F32), ("rabitq", 8, NULL_F32)])
def test_search_null_addresses(kind, slot, message):
    assert search_refusal(kind, null_slot=slot) == message


# ---- IVF-SQ -------------------------------------------------------------------------------

def sq_reference(x, ix):
    rp = x - ix["centres"][labels_of(ix)]
    mn, mx = rp.min(0), rp.max(0)
    rng = mx - mn
    margin = rng * F32(0.05)
    dp = np.where(rng > 0, ((margin + margin) + rng) / F32(255), F32(1)).astype(F32)
    vp = (mn - margin).astype(F32)
    q = ((rp - vp) / dp).astype(F32)
    b = np.trunc(q)
    e = np.minimum(b + ((q - b) >= 0.5), 255)
    return vp, dp, np.where(q > 0, e, 0).astype(I32), rp


def test_sq_build_is_exact():
    x = rows(50, 300, 5)
    x[:, 3] = 0.75  # a constant dimension
    ix = sq_build(x, 1)
    vp, dp, codes, rp = sq_reference(x, ix)
    assert np.array_equal(ix["vp"], vp) and np.array_equal(ix["dp"], dp) and np.array_equal(ix["codes"], codes)
    assert ix["dp"][3] == 1 and np.all(ix["codes"][:, 3] == 0) and ix["vp"][3] == rp[0, 3]
    for j in (0, 1, 2, 4):
        assert ix["codes"][rp[:, j].argmin(), j] == 12 and ix["codes"][rp[:, j].argmax(), j] == 243
    ix4 = sq_build(x, 4)
    assert all(np.array_equal(a, b) for a, b in zip(sq_reference(x, ix4)[:3], (ix4["vp"], ix4["dp"], ix4["codes"])))


def test_sq_range_ends_and_midpoint():
    # One list whose centre is 0 (symmetric rows): residuals -0.5, 0, 0.5 in every dimension.
    x = np.tile(np.array([[-0.5], [0.0], [0.5]], F32), (4, 3))
    ix = sq_build(x, 1)
    assert np.all(ix["centres"] == 0)
    assert ix["codes"][:3].tolist() == [[12] * 3, [128] * 3, [243] * 3]
    assert np.all(ix["dp"] == np.float32(np.float32(1.1) / np.float32(255)))
    assert np.all(ix["vp"] == np.float32(-0.5) - np.float32(0.05))


@pytest.mark.parametrize("k,n_probes,masked", [(10, 2, False), (7, 5, True), (200, 1, False)])
def test_sq_search_equals_float64_over_decoded_codes(k, n_probes, masked):
    x = rows(51, 500, 7)
    ix = sq_build(x, 5)
    ix["codes"][3, 2] = 300  # outside the table: decoded by the fused formula
    q = rows(52, 8, 7)
    mask = (np.arange(500) % 4 != 1).astype(I32) if masked else None
    check_search(sq_search(ix, q, k, n_probes, mask), ivf_search_ref(ix, q, k, n_probes, sq_score(ix), mask), k)


# ---- IVF-RaBitQ ---------------------------------------------------------------------------

def test_rabitq_signs_of_seed_zero():
    assert "".join("+" if s > 0 else "-" for s in rabitq_signs(0, 16)) == "+-+-++-+++-+++-+"


@pytest.mark.parametrize("dim,seed", [(1, 0), (5, 3), (16, 0), (33, -9)])
def test_rabitq_build_matches_float64(dim, seed):
    x = rows(60 + dim, 200, dim)
    ix = rabitq_build(x, 3, seed=seed)
    d_pad, words = rabitq_words(dim)
    assert ix["codes"].shape == (200, words)
    signs = rabitq_signs(seed, dim)
    res = x.astype(np.float64) - ix["centres"][labels_of(ix)].astype(np.float64)
    u = np.array([rotate64(r, signs, d_pad) for r in res])
    bits = (ix["codes"].view(np.uint32)[:, :, None] >> np.arange(32, dtype=np.uint32)) & 1
    bits = bits.reshape(200, -1)
    assert np.all(bits[:, d_pad:] == 0)
    clear = np.abs(u) > 1e-5
    assert np.array_equal(bits[:, :d_pad][clear], (u > 0)[clear])
    norm = np.sqrt((u ** 2).sum(1))
    assert close(ix["np"], norm, 1e-5)
    assert close(ix["ipp"], np.abs(u).sum(1) / np.sqrt(d_pad) / norm, 1e-5)


@pytest.mark.parametrize("dim,k,n_probes,masked", [(12, 10, 2, False), (33, 6, 4, True), (1, 3, 1, False)])
def test_rabitq_search_equals_float64_estimate(dim, k, n_probes, masked):
    x = rows(70 + dim, 400, dim)
    ix = rabitq_build(x, 4, seed=11)
    q = rows(71, 6, dim)
    mask = (np.arange(400) % 5 != 2).astype(I32) if masked else None
    got = rabitq_search(ix, q, k, n_probes, seed=11, mask=mask)
    check_search(got, ivf_search_ref(ix, q, k, n_probes, rabitq_score(ix, 11), mask), k, tol=1e-4)


# ---- refinement ---------------------------------------------------------------------------

@pytest.mark.parametrize("sqrt", [None, 0, 1])
def test_refine_equals_float64_reranking(sqrt):
    x = rows(80, 50, 6)
    x[7] = x[3]  # equal distances: the smaller id first
    q = rows(81, 4, 6)
    cand = np.array([[3, 7, -1, 12, 12, 49, 50, 0],
                     [-1, -1, -1, -1, -1, -1, 5, 5],
                     [1, 2, 3, 4, 5, 6, 7, 8],
                     [9, 9, 9, 9, 9, 9, 9, 9]], I32)
    dist, idx = refine(x, q, cand, 4, sqrt)
    for i in range(4):
        c = [r for j, r in enumerate(cand[i]) if 0 <= r < 50 and r not in cand[i][:j]]
        d = ((x[c].astype(np.float64) - q[i].astype(np.float64)) ** 2).sum(1)
        order = np.lexsort((c, d))[:4]
        want_d = np.sqrt(d[order]) if sqrt else d[order]
        h = order.size
        assert np.array_equal(idx[i, :h], np.array(c)[order])
        assert close(dist[i, :h], want_d)
        assert np.all(np.isinf(dist[i, h:])) and np.all(idx[i, h:] == -1)


@pytest.mark.parametrize("params,null,message", [
    ([0, 6, 2, 3, 2], None, "refine: need positive shapes and 1 <= k <= n_candidates"),
    ([10, 6, 2, 3, 4], None, "refine: need positive shapes and 1 <= k <= n_candidates"),
    ([10, 0, 2, 3, 1], None, "refine: need positive shapes and 1 <= k <= n_candidates"),
    ([10, 6, 2, 3, 2], 2, NULL_I32), ([10, 6, 2, 3, 2], 3, NULL_F32)])
def test_refine_refusals(params, null, message):
    x, q = rows(82, 10, 6), rows(83, 2, 6)
    cand = np.zeros((2, 3), I32)
    out = np.full((2, 4), 9, I32)
    addrs = [addr(x), addr(q), addr(cand), addr(out), addr(out)]
    if null is not None:
        addrs[null] = 0
    assert refusal(A.x_ann_refine, addrs, params) == message
    assert np.all(out == 9)


@pytest.mark.parametrize("case", ["plain", "ties", "repeated ids", "nan entry"])
def test_pq_large_call_walks_as_query_by_query(threads, case):
    """A call of many queries (grouped by list) gives the bits of the same queries searched
    a few at a time (query by query), including the ties, repeated ids and NaN entries
    whose outcome depends on the order the candidates are offered in."""
    x = rows(70, 2400, 12) if case == "plain" else np.repeat(rows(70, 600, 12), 4, axis=0)
    q = rows(71, 600, 12)
    pq = pq_build(x, 12, 6, 8, pq_iters=2)
    if case == "repeated ids":
        pq["ids"][::5] = pq["ids"][::-5][:pq["ids"][::5].size]
    if case == "nan entry":
        pq["codebooks"].reshape(6, 256, -1)[2, pq["codes"][7, 2], 0] = np.nan
    mask = (np.arange(2400) % 5 != 1).astype(I32)
    for t in THREADS:
        threads(t)
        whole = pq_search(pq, q, 20, 5, mask)
        parts = [pq_search(pq, q[i:i + 100], 20, 5, mask) for i in range(0, 600, 100)]
        for got, want in zip(whole, zip(*parts)):
            assert got.tobytes() == np.concatenate(want).tobytes()


# ---- worker counts and vector widths -------------------------------------------------------

def test_bits_do_not_depend_on_worker_count(threads):
    x = rows(90, 3000, 24)
    q = rows(91, 300, 24)
    mask = (np.arange(3000) % 7 != 3).astype(I32)
    seen = []
    for t in THREADS:
        threads(t)
        pq = pq_build(x, 16, 8, 8, pq_iters=3)
        sq = sq_build(x, 16)
        rb = rabitq_build(x, 16, seed=4)
        res = (pq_search(pq, q, 50, 4, mask) + sq_search(sq, q, 10, 3, mask) + rabitq_search(rb, q, 10, 3, 4, mask))
        res += refine(x, q, res[1], 10, 1)
        seen.append(b"".join(a.tobytes() for ix in (pq, sq, rb) for a in ix.values()) +
                    b"".join(a.tobytes() for a in res))
    assert seen[0] == seen[1] == seen[2]
