"""IVF-Flat serving calls: extend, resident indexes by handle, shard plan and merge."""
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest

import deruzo_invlists as L
import deruzo_invsearch as S
from ivf_reference import (F32, NULL_F32, NULL_I32, index_addrs, int_rows, refusal, search,
                          search_ref, small_index)
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)

UNKNOWN = "unknown or released resident IVF-Flat index handle"
ANOTHER = "ivf_flat_index_search: the handle holds another index than the call names"
BOTH = [L, S]


@pytest.fixture(scope="module")
def small():
    return small_index(L)


# ---- extend ---------------------------------------------------------------------------------

def extend(mod, ix, new, metric=0):
    n, dim = ix["data"].shape
    n_lists = ix["norms"].shape[0]
    n_new = new.shape[0]
    out = dict(centers=ix["centers"], norms=ix["norms"], offsets=np.full(n_lists + 1, -3, np.int32),
               ids=np.full(n + n_new, 3, np.uint32), data=np.full((n + n_new, dim), -3, F32))
    labels = np.full(n_new, 3, np.uint32)
    addrs = index_addrs(ix) + [new.ctypes.data] + [out[k].ctypes.data for k in ("offsets", "ids", "data")] + \
        [labels.ctypes.data]
    assert mod.ivf_flat_extend(addrs, [n, dim, n_lists, metric, n_new]) == 0
    return out, labels


@pytest.mark.parametrize("mod", BOTH)
def test_extend_twice_equals_once_and_labels_are_nearest_centres(small, mod):
    x, ix = small
    a, b = int_rows(1, 70, 6), int_rows(2, 45, 6)
    ab = np.vstack([a, b])
    once, lab = extend(mod, ix, ab)
    first, _ = extend(mod, ix, a)
    twice, _ = extend(mod, first, b, metric=1)
    for key in ("offsets", "ids", "data"):
        assert once[key].tobytes() == twice[key].tobytes()
    d = ((ab[:, None, :].astype(np.float64) - ix["centers"][None].astype(np.float64)) ** 2).sum(-1)
    s = np.sort(d, 1)
    clear = s[:, 1] - s[:, 0] > 1e-3 * (1 + s[:, 0])
    assert clear.sum() > 100 and (lab[clear] == d.argmin(1)[clear]).all()
    # old rows stay in place; new row r carries id n + r after its list's old rows
    off_old, off_new = ix["offsets"], once["offsets"]
    for li in range(12):
        old = ix["ids"][off_old[li]:off_old[li + 1]]
        got = once["ids"][off_new[li]:off_new[li + 1]]
        assert (got[:old.size] == old).all()
        assert (got[old.size:] == 400 + np.flatnonzero(lab == li)).all()
    assert (once["data"][np.argsort(once["ids"])] == np.vstack([x, ab])).all()


@pytest.mark.parametrize("mod", BOTH)
def test_extend_ties_go_to_lower_list_and_slot_one_plays_no_part(mod):
    # list 1 is empty before the call; its start still moves by the rows added to list 0
    centers = np.array([[0, 0], [2, 0], [9, 9]], F32)
    ix = dict(centers=centers, norms=np.full(3, 123.0, F32), offsets=np.array([0, 2, 2, 3], np.int32),
              ids=np.array([0, 2, 1], np.uint32), data=np.array([[0, 0], [0, 1], [9, 9]], F32))
    out, lab = extend(mod, ix, np.array([[1, 0], [9, 8], [2, 1], [1, 5]], F32))
    assert list(lab) == [0, 2, 1, 0]
    assert list(out["offsets"]) == [0, 4, 5, 7] and list(out["ids"]) == [0, 2, 3, 6, 5, 1, 4]
    assert out["data"].tolist() == [[0, 0], [0, 1], [1, 0], [1, 5], [2, 1], [9, 9], [9, 8]]


def extend_refusal(mod, ix, params, new_addr=None, null_slot=None):
    n, dim = ix["data"].shape
    new = np.zeros((2, dim), F32)
    outs = [np.full(64, -4, F32) for _ in range(4)]
    addrs = index_addrs(ix) + [new.ctypes.data if new_addr is None else new_addr] + [o.ctypes.data for o in outs]
    if null_slot is not None:
        addrs[null_slot] = 0
    msg = refusal(mod.ivf_flat_extend, addrs, params)
    assert all((o == -4).all() for o in outs)
    return msg


def tiny_index(dim=2):
    return dict(centers=np.arange(3 * dim, dtype=F32).reshape(3, dim), norms=np.zeros(3, F32),
                offsets=np.array([0, 1, 2, 4], np.int32), ids=np.array([0, 1, 2, 3], np.uint32),
                data=np.arange(4 * dim, dtype=F32).reshape(4, dim))


@pytest.mark.parametrize("mod", BOTH)
@pytest.mark.parametrize("params,new_addr,null_slot,message", [
    ([4, 2, 3, 0], None, None, "ivf_flat_extend: params must contain 5 values (see bindings/ivf_index_arrays), got 4"),
    ([4, 2, 3, 2, 1], None, None, "ivf_flat index: metric code 2 is not 0 (L2Expanded) or 1 (L2SqrtExpanded)"),
    ([4, 2, 3, 0, True], None, None, "ivf_flat: n_new must be an integer, not a boolean"),
    ([4, 2, 3, 0, -1], None, None, "ivf_flat: n_new must be in [0, 2^31), got -1"),
    ([4, 2, 3, 0, 0], None, None, "ivf_flat_extend: n_new must be at least 1, got 0"),
    # a total of 2^31 - 1 passes the bound (then slot 5 = 0 is read); one more does not
    ([4, 2, 3, 0, 2**31 - 5], 0, None, NULL_F32),
    ([4, 2, 3, 0, 2**31 - 4], 0, None, "ivf_flat_extend: n + n_new = 4 + 2147483644 would carry an id past 2^31 - 1"),
    # the whole computation runs before the outputs are fetched; a null slot writes none
    ([4, 2, 3, 0, 2], None, 6, NULL_I32),
    ([4, 2, 3, 0, 2], None, 7, NULL_I32),
    ([4, 2, 3, 0, 2], None, 8, NULL_F32),
    ([4, 2, 3, 0, 2], None, 9, NULL_I32),
])
def test_extend_refusals(mod, params, new_addr, null_slot, message):
    assert extend_refusal(mod, tiny_index(), params, new_addr, null_slot) == message


@pytest.mark.parametrize("mod", BOTH)
def test_extend_refuses_bad_rows_and_sizes(mod):
    ix = tiny_index()
    bad = np.array([[0, 1], [np.inf, 0]], F32)
    outs = [np.full(64, -4, F32) for _ in range(4)]
    addrs = index_addrs(ix) + [bad.ctypes.data] + [o.ctypes.data for o in outs]
    assert refusal(mod.ivf_flat_extend, addrs, [4, 2, 3, 0, 2]).startswith(
        "ivf_flat: extension rows value at flat position 2 (row 1, column 0) is not finite.")
    assert refusal(mod.ivf_flat_extend, addrs[:9], [4, 2, 3, 0, 2]) == \
        "ivf_flat_extend: addrs must contain 10 addresses (see bindings/ivf_index_arrays), got 9"
    assert all((o == -4).all() for o in outs)
    # finite rows below 2^63 whose squared norm overflows have no finite distance to any centre
    ix20 = tiny_index(20)
    huge = np.vstack([np.zeros(20, F32), np.full(20, 9e18, F32)])
    addrs = index_addrs(ix20) + [huge.ctypes.data] + [o.ctypes.data for o in outs]
    assert refusal(mod.ivf_flat_extend, addrs, [4, 20, 3, 0, 2]) == \
        "extend_list_layout: new row 1 carries label 4294967295, outside [0, 3)"
    assert all((o == -4).all() for o in outs)
    # 4 rows of 1024 pass the reader; 4 + 2^30 rows of 1024 pass the id bound but not the cells
    assert extend_refusal(mod, tiny_index(1024), [4, 1024, 3, 0, 2**30], 0) == \
        "ivf_flat: (n + n_new) * dim exceeds 2^40 cells"


# ---- resident indexes ------------------------------------------------------------------------

RESIDENT_SCRIPT = textwrap.dedent("""
    import numpy as np, sys
    sys.path.insert(0, {tests!r})
    import deruzo_invlists as L, deruzo_invsearch as S
    from ivf_reference import build, index_addrs, int_rows
    ix = build(L, int_rows(3, 300, 5), 6, iters=3)
    a = index_addrs(ix)
    p = [300, 5, 6, 0, 0]
    out = [L.ivf_flat_index_prepare(a, p), S.ivf_flat_index_prepare(a, p)]
    bad = list(a); bad[2] = 0
    try:
        S.ivf_flat_index_prepare(bad, p)
    except Exception as e:
        out.append(str(e))
    out.append(S.ivf_flat_index_release(1))
    out.append(L.ivf_flat_index_prepare(a, p))
    for h in (1, 0, -5):
        try:
            L.ivf_flat_index_release(h)
        except Exception as e:
            out.append(str(e))
    out.append(L.ivf_flat_index_release(2))
    print(out)
""")


def test_handles_are_process_wide_and_never_reused():
    tests = os.path.dirname(__file__)
    r = subprocess.run([sys.executable, "-c", RESIDENT_SCRIPT.format(tests=tests)], capture_output=True, text=True,
                       env=dict(os.environ), timeout=600)
    assert r.returncode == 0, r.stderr
    assert r.stdout.strip() == str([1, 2, NULL_I32, 0, 3, UNKNOWN, UNKNOWN, UNKNOWN, 0])


def prepare(mod, ix, metric=0, partial=0):
    n, dim = ix["data"].shape
    return mod.ivf_flat_index_prepare(index_addrs(ix), [n, dim, ix["norms"].shape[0], metric, partial])


def search_handle(mod, h, ix, q, k, n_probes, metric=0, partial=False, filt=None):
    m = q.shape[0]
    n, dim = ix["data"].shape
    dist = np.full((m, k), -5, F32)
    idx = np.full((m, k), 5, np.uint32)
    cnt = np.full(m, -5, np.int32)
    addrs = [q.ctypes.data, dist.ctypes.data, idx.ctypes.data, cnt.ctypes.data]
    if filt is not None:
        addrs.append(filt.ctypes.data)
    assert mod.ivf_flat_index_search(h, addrs, [n, dim, ix["norms"].shape[0], metric, m, k, n_probes,
                                                int(partial)]) == 0
    return dist, idx, cnt


@pytest.mark.parametrize("metric,partial,with_filter,k,n_probes", [
    (0, False, False, 5, 3), (1, False, True, 7, 4), (1, True, False, 60, 1), (0, True, True, 9, 2),
])
def test_resident_search_equals_stateless(small, metric, partial, with_filter, k, n_probes):
    x, ix = small
    q = int_rows(9, 30, 6)
    filt = (np.arange(400) % 3 != 0).astype(np.int32) if with_filter else None
    h = prepare(L, ix, metric, int(partial))
    try:
        got = search_handle(S, h, ix, q, k, n_probes, metric, partial, filt)
        if partial and with_filter:
            # the stateless partial search takes no filter: the plain reference stands in
            ref = search_ref(ix, q, k, n_probes, partial=True, filt=filt)
        else:
            ref = search(L, ix, q, k, n_probes, metric=metric, partial=partial, filt=filt)
        for g, r in zip(got, ref):
            assert g.tobytes() == r.tobytes()
    finally:
        L.ivf_flat_index_release(h)


@pytest.mark.parametrize("mod", BOTH)
def test_resident_search_refusals(small, mod):
    x, ix = small
    h = prepare(mod, ix)
    q = np.zeros((2, 6), F32)
    out = np.full(64, -6, F32)
    addrs = [q.ctypes.data, out.ctypes.data, out.ctypes.data, out.ctypes.data]
    good = [400, 6, 12, 0, 2, 3, 2, 0]
    try:
        for slot, value in ((0, 401), (1, 5), (2, 11), (3, 1), (7, 1)):
            params = list(good)
            params[slot] = value
            assert refusal(mod.ivf_flat_index_search, h, addrs, params) == ANOTHER
        for bad in (good[:7], good + [0]):
            assert refusal(mod.ivf_flat_index_search, -1, addrs, bad) == \
                "ivf_flat_index_search: params must contain 8 values (n, dim, n_lists, metric, m, k, n_probes, partial)"
        assert refusal(mod.ivf_flat_index_search, 0, addrs, good) == UNKNOWN
        assert refusal(mod.ivf_flat_index_search, h, addrs + [0], good) == NULL_I32
        assert refusal(mod.ivf_flat_index_search, h, addrs, good[:6] + [13, 0]).startswith(
            "ivf_flat search: n_probes (13) exceeds n_lists (12).")
        assert refusal(mod.ivf_flat_index_search, h, [0] + addrs[1:], good) == NULL_F32
        # the outputs are fetched after the search, slot by slot; a null one writes nothing
        for slot, message in ((1, NULL_F32), (2, NULL_I32), (3, NULL_I32)):
            assert refusal(mod.ivf_flat_index_search, h, addrs[:slot] + [0] + addrs[slot + 1:], good) == message
        assert (out == -6).all()
        assert "missing 1 required positional argument" in refusal(mod.ivf_flat_index_search, h, addrs)
    finally:
        mod.ivf_flat_index_release(h)
    assert refusal(mod.ivf_flat_index_search, h, addrs, good) == UNKNOWN
    assert refusal(L.ivf_flat_index_release, h) == UNKNOWN


@pytest.mark.parametrize("mod", BOTH)
@pytest.mark.parametrize("n_addrs,params,message", [
    # the partial flag is read first, so a short params fails on the interpreter's indexing
    (5, [400, 6, 12, 0], "list index out of range"),
    (4, [400, 6, 12, 0, 0], "ivf_flat_search: addrs must contain 5 addresses (see bindings/ivf_index_arrays), got 4"),
    (5, [400, 6, 12, 0, 0, 0], "ivf_flat_search: params must contain 5 values (see bindings/ivf_index_arrays), got 6"),
    (5, [400, 6, 12, 3, 0], "ivf_flat index: metric code 3 is not 0 (L2Expanded) or 1 (L2SqrtExpanded)"),
    (5, [400, True, 12, 0, 0], "ivf_flat: dim must be an integer, not a boolean"),
])
def test_prepare_refusals(small, mod, n_addrs, params, message):
    x, ix = small
    assert refusal(mod.ivf_flat_index_prepare, index_addrs(ix)[:n_addrs], params) == message


def test_partial_prepare_admits_fewer_rows_than_lists():
    ix = dict(centers=np.arange(6, dtype=F32).reshape(3, 2), norms=np.zeros(3, F32),
              offsets=np.array([0, 1, 1, 2], np.int32), ids=np.array([0, 1], np.uint32),
              data=np.arange(4, dtype=F32).reshape(2, 2))
    assert refusal(S.ivf_flat_index_prepare, index_addrs(ix), [2, 2, 3, 0, 0]) == \
        "ivf_flat index: number of rows (2) can't be less than n_lists (3)"
    h = S.ivf_flat_index_prepare(index_addrs(ix), [2, 2, 3, 0, True])
    d, i, c = search_handle(L, h, ix, np.zeros((1, 2), F32), 4, 3, partial=True)
    assert list(i[0]) == [0, 1, 0, 0] and c[0] == 2
    L.ivf_flat_index_release(h)


def test_release_while_other_threads_search(small):
    x, ix = small
    q = int_rows(12, 1000, 6)
    ref = search(S, ix, q, 10, 4)
    h = prepare(L, ix)
    results, errors = [], []
    go = threading.Event()

    def searcher():
        go.wait()
        for _ in range(6):
            try:
                results.append(search_handle(S, h, ix, q, 10, 4))
            except Exception as e:
                errors.append(str(e))

    def releaser():
        go.wait()
        others = [prepare(S, ix) for _ in range(3)]
        L.ivf_flat_index_release(h)
        others += [prepare(L, ix) for _ in range(3)]
        for o in others:
            S.ivf_flat_index_release(o)

    workers = [threading.Thread(target=searcher) for _ in range(4)] + [threading.Thread(target=releaser)]
    for w in workers:
        w.start()
    go.set()
    for w in workers:
        w.join()
    assert len(results) + len(errors) == 24
    assert all(e == UNKNOWN for e in errors)
    for got in results:
        for g, r in zip(got, ref):
            assert g.tobytes() == r.tobytes()


# ---- shard plan and merge ---------------------------------------------------------------------

def plan(ids, offsets, shards, n=None):
    n = len(ids) if n is None else n
    ids = np.asarray(ids, np.int32)
    offsets = np.asarray(offsets, np.int32)
    n_lists = offsets.size - 1
    so = np.full(shards * (n_lists + 1), -1, np.int32)
    loc = np.full(max(n, 1), -1, np.int32)
    glob = np.full(max(n, 1), -1, np.int32)
    code = L.ivf_shard_plan([ids.ctypes.data, offsets.ctypes.data, so.ctypes.data, loc.ctypes.data,
                             glob.ctypes.data], [n, n_lists, shards])
    return code, so.reshape(shards, n_lists + 1), loc[:n], glob[:n]


def test_shard_plan_examples():
    ids = [4, 0, 8, 1, 5, 6, 9, 2, 3, 7]
    code, so, loc, glob = plan(ids, [0, 3, 7, 10], 2)
    assert code == 0 and so.tolist() == [[0, 3, 5, 5], [0, 0, 2, 5]]
    assert glob.tolist() == [0, 1, 4, 5, 8, 2, 3, 6, 7, 9]
    assert loc.tolist() == [2, 0, 4, 1, 3, 2, 4, 0, 1, 3]
    code, so, loc, glob = plan(ids, [0, 3, 7, 10], 1)
    assert code == 0 and glob.tolist() == list(range(10)) and loc.tolist() == ids
    code, so, loc, glob = plan([1, 0], [0, 1, 2], 3)
    assert code == 0 and so.tolist() == [[0, 0, 0], [0, 1, 1], [0, 0, 1]] and glob.tolist() == [1, 0]
    code, so, _, _ = plan([], [0, 0], 2, n=0)
    assert code == 0 and so.tolist() == [[0, 0], [0, 0]]
    assert plan([0, 1, 2], [0, 2, 1, 3], 2)[0] == 2
    assert plan([0, 1, 2], [1, 2, 2, 3], 2)[0] == 2
    assert plan([0, 1, 1], [0, 1, 2, 3], 2)[0] == 1
    assert plan([0, 1, 3], [0, 1, 2, 3], 2)[0] == 1
    code, so, _, _ = plan([0, 1, 1], [0, 2, 1, 3], 2)
    assert code == 2 and (so == -1).all()


@pytest.mark.parametrize("slot,at", [(4, 0), (4, 3), (3, 1), (3, 0)])
def test_shard_plan_output_over_the_ids(slot, at):
    # The global ids (slot 4) or the local ids (slot 3) laid over the ids, at their start or
    # some ids in: the plan is the one of the ids as passed, not of what the outputs wrote.
    ids, offsets = [4, 0, 8, 1, 5, 6, 9, 2, 3, 7], [0, 3, 7, 10]
    _, so_ref, loc_ref, glob_ref = plan(ids, offsets, 2)
    n = len(ids)
    arena = np.full(n + at, -1, np.int32)
    arena[:n] = ids
    offs = np.asarray(offsets, np.int32)
    so = np.full(2 * offs.size, -1, np.int32)
    outs = {3: np.full(n, -1, np.int32), 4: np.full(n, -1, np.int32)}
    over = arena[at:at + n]
    outs[slot] = over
    code = L.ivf_shard_plan([arena.ctypes.data, offs.ctypes.data, so.ctypes.data, outs[3].ctypes.data,
                             outs[4].ctypes.data], [n, offs.size - 1, 2])
    assert code == 0
    assert so.reshape(2, -1).tolist() == so_ref.tolist()
    assert outs[3].tolist() == loc_ref.tolist() and outs[4].tolist() == glob_ref.tolist()


@pytest.mark.parametrize("addrs_len,params,message", [
    (5, [3, 0, 1], "ivf_shard_plan: needs 5 addresses, n >= 0, n_lists >= 1 and shards >= 1"),
    (5, [-1, 1, 1], "ivf_shard_plan: needs 5 addresses, n >= 0, n_lists >= 1 and shards >= 1"),
    (4, [3, 1, 1], "ivf_shard_plan: needs 5 addresses, n >= 0, n_lists >= 1 and shards >= 1"),
    (5, [3, 1, 2**62], "ivf_shard_plan: size product overflows int64"),
    (5, [3, 2**63 - 1, 1], "ivf_shard_plan: size product overflows int64"),
    # n int32 ids past int64 bytes: no index has them.
    (5, [2**62, 4, 3], "ivf_shard_plan: size product overflows int64"),
    (5, [2**61 + 1, 5, 3], "ivf_shard_plan: size product overflows int64"),
])
def test_shard_plan_refusals(addrs_len, params, message):
    buf = np.zeros(8, np.int32)
    assert refusal(L.ivf_shard_plan, [buf.ctypes.data] * addrs_len, params) == message
    addrs = [buf.ctypes.data] * 5
    addrs[3] = 0
    assert refusal(L.ivf_shard_plan, addrs, [3, 1, 1]) == NULL_I32


def merge(shards, m, k):
    """shards: list of (dist m x k, local ids m x k, counts m, map)."""
    od = np.full((m, k), -1, F32)
    oi = np.full((m, k), -1, np.int32)
    ot = np.full(max(m, 1), -1, np.int32)
    addrs = [od.ctypes.data, oi.ctypes.data, ot.ctypes.data]
    params = [len(shards), m, k]
    keep = []
    for d, i, c, mp in shards:
        arrs = [np.ascontiguousarray(d, F32), np.ascontiguousarray(i, np.int32), np.ascontiguousarray(c, np.int32),
                np.ascontiguousarray(mp, np.int32)]
        keep.append(arrs)
        addrs += [a.ctypes.data for a in arrs]
        params.append(len(mp))
    code = S.ivf_merge_shards(addrs, params)
    return code, od, oi, ot[:m]


def test_merge_examples():
    # ids 3 (shard 0) and 7 (shard 1) at the same distance: 3 first; a count above k adds to the total
    s0 = ([[0.5, 2.0, 3.0]], [[0, 1, 2]], [5], [3, 4, 10, 11, 12])
    s1 = ([[0.5, -0.0, 9.0]], [[1, 0, 0]], [2], [6, 7])
    code, od, oi, ot = merge([s0, s1], 1, 3)
    assert code == [0, 0] and oi.tolist() == [[6, 3, 7]] and ot.tolist() == [7]
    assert od[0, 0] == 0 and od[0, 1:].tolist() == [0.5, 0.5]
    # one shard with equal distances in the wrong id order comes out by id
    code, od, oi, _ = merge([([[1.0, 1.0, 1.0]], [[2, 0, 1]], [3], [9, 5, 7])], 1, 3)
    assert code == [0, 0] and oi.tolist() == [[5, 7, 9]]
    # query 2 has too few candidates: queries 0 and 1 written, 2 and 3 not
    d = np.ones((4, 2), F32)
    code, od, oi, ot = merge([(d, np.zeros((4, 2)), [2, 3, 1, 2], [0, 1])], 4, 2)
    assert code == [1, 1] and oi[0].tolist() == [0, 0] and (oi[1:] == -1).all()
    code, od, oi, ot = merge([(d, np.zeros((4, 2)), [1, 1, 0, 1], [0]), (d, np.zeros((4, 2)), [1, 1, 0, 1], [5])],
                             4, 2)
    assert code == [3, 2] and oi[:2].tolist() == [[0, 5], [0, 5]] and (oi[2:] == -1).all()
    assert ot[:2].tolist() == [2, 2] and (ot[2:] == -1).all()
    nan = np.array([[1.0, np.nan]], F32)
    assert merge([(nan, [[0, 1]], [1], [0, 1])], 1, 1)[0] == [0, 0]
    assert merge([(nan, [[0, 1]], [2], [0, 1])], 1, 2)[0] == [4, 0]
    assert merge([(nan, [[0, 2]], [2], [0, 1])], 1, 2)[0] == [2, 0]
    assert merge([(nan, [[0, 1]], [-1], [0, 1])], 1, 2)[0] == [1, 0]


@pytest.mark.parametrize("addrs,params,message", [
    ([1] * 7, [0, 1, 1, 3], "ivf_merge_shards: need at least one shard and k >= 1"),
    ([1] * 7, [1, 1, 0, 3], "ivf_merge_shards: need at least one shard and k >= 1"),
    ([1] * 7, [1, -1, 1, 3], "ivf_merge_shards: need at least one shard and k >= 1"),
    ([1] * 6, [1, 1, 1, 3], "ivf_merge_shards: address or parameter count differs from the shard count"),
    ([1] * 7, [1, 1, 1], "ivf_merge_shards: address or parameter count differs from the shard count"),
    ([1] * 7, [1, 2**40, 2**40, 3], "ivf_merge_shards: size product overflows int64"),
    # A shard's id map of that many int32 ids cannot exist.
    ([1] * 7, [1, 3, 2, 2**63 - 1], "ivf_merge_shards: size product overflows int64"),
    ([1] * 11, [2, 3, 2, 4, 2**61 + 1], "ivf_merge_shards: size product overflows int64"),
    ([0] + [1] * 6, [1, 1, 1, 3], NULL_F32),
    ([1, 1, 0] + [1] * 4, [1, 1, 1, 3], NULL_I32),
])
@pytest.mark.parametrize("mod", BOTH)
def test_merge_refusals(mod, addrs, params, message):
    assert refusal(mod.ivf_merge_shards, addrs, params) == message


def test_merge_null_shard_address_after_earlier_queries():
    d = np.ones((2, 1), F32)
    i = np.zeros((2, 1), np.int32)
    c = np.array([1, 1], np.int32)
    mp = np.array([4], np.int32)
    od, oi, ot = np.full(2, -1, F32), np.full(2, -1, np.int32), np.full(2, -1, np.int32)
    out = [od.ctypes.data, oi.ctypes.data, ot.ctypes.data]
    assert S.ivf_merge_shards(out + [0, 0, 0, 0], [1, 0, 1, 1]) == [0, 0]
    assert refusal(S.ivf_merge_shards, out + [d.ctypes.data, i.ctypes.data, 0, mp.ctypes.data], [1, 2, 1, 1]) == \
        NULL_I32
    assert refusal(S.ivf_merge_shards, out + [0, i.ctypes.data, c.ctypes.data, mp.ctypes.data], [1, 2, 1, 1]) == \
        NULL_F32
    assert (oi == -1).all()


def shard_arrays(ix, so, loc, start, end, s):
    return dict(centers=ix["centers"], norms=ix["norms"], offsets=np.ascontiguousarray(so[s]),
                ids=np.ascontiguousarray(loc[start:end]).view(np.uint32),
                data=np.ascontiguousarray(ix["data"][start:end]))


@pytest.mark.parametrize("shards", [1, 3, 500])
@pytest.mark.parametrize("metric", [0, 1])
def test_sharded_search_equals_full_search(small, shards, metric):
    x, ix = small
    n = 400
    q = int_rows(14, 25, 6)
    k, n_probes = 6, 3
    code, so, loc, glob = plan(ix["ids"].view(np.int32), ix["offsets"], shards)
    assert code == 0
    parts = []
    for s in range(shards):
        a, b = s * n // shards, (s + 1) * n // shards
        if a == b:
            parts.append((np.zeros((25, k), F32), np.zeros((25, k), np.int32), np.zeros(25, np.int32), [0]))
            continue
        sh = shard_arrays(ix, so, loc, a, b, s)
        if s % 2:
            h = prepare(S, sh, metric, 1)
            d, i, c = search_handle(L, h, sh, q, k, n_probes, metric, partial=True)
            S.ivf_flat_index_release(h)
        else:
            d, i, c = search(S, sh, q, k, n_probes, metric=metric, partial=True)
        parts.append((d, i.view(np.int32), c, glob[a:b]))
    code, od, oi, ot = merge(parts, 25, k)
    assert code == [0, 0]
    assert S.ivf_finalize_distances(od.ctypes.data, od.size, metric) == 0
    d, i, c = search(L, ix, q, k, n_probes, metric=metric)
    assert od.tobytes() == d.tobytes() and (oi == i.view(np.int32)).all() and (ot == c).all()


# ---- worker counts --------------------------------------------------------------------------

def test_serving_bits_do_not_depend_on_worker_count(threads, small):
    x, ix = small
    new = np.random.default_rng(30).standard_normal((500, 6)).astype(F32)
    q = np.random.default_rng(31).standard_normal((150, 6)).astype(F32)
    seen = []
    for t in THREADS:
        threads(t)
        out, lab = extend(L, ix, new)
        ext = dict(ix, offsets=out["offsets"], ids=out["ids"], data=out["data"])
        h = prepare(S, ext)
        res = search_handle(L, h, ext, q, 10, 5)
        S.ivf_flat_index_release(h)
        seen.append(b"".join(a.tobytes() for a in [lab, out["offsets"], out["ids"], out["data"]] + list(res)))
    assert seen[0] == seen[1] == seen[2]
