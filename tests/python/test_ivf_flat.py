import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_invlists as L
import deruzo_invsearch as S
from ivf_reference import (F32, NULL_F32, NULL_I32, NULL_U32, build, index_addrs, int_rows, refusal, search,
                          search_ref, small_index)
from knn_reference import THREADS, threads  # noqa: F401 (threads: fixture)

BOTH = [L, S]


@pytest.fixture(scope="module")
def small():
    return small_index(L)


# ---- module entries -------------------------------------------------------------------

def test_probes_names_and_arity():
    for mod, prefix in ((L, "ivf_host_"), (S, "ivf_search_host_")):
        assert getattr(mod, prefix + "numeric_mode")() == 1 and mod.ivf_numeric_mode() == 1
        assert getattr(mod, prefix + "vendor")() == "cpu" and mod.ivf_vendor() == "cpu"
        assert getattr(mod, prefix + "column")() == "cpu"
        assert getattr(mod, prefix + "sabotage")() is False
        assert "takes 0 positional arguments but 1 were given" in refusal(mod.ivf_vendor, 0)
        assert "missing 1 required positional argument" in refusal(mod.ivf_flat_search, [])
        with pytest.raises(TypeError):
            mod.ivf_flat_search(addrs=[], params=[])
    for name in ("ivf_flat_build", "ivf_flat_build_and_search", "ivf_shard_plan"):
        assert not hasattr(S, name)


# ---- extents, cells, build refusals ---------------------------------------------------

def build_call(params, x_addr=None, outs=None):
    x = np.zeros(64, F32)
    addrs = [x.ctypes.data if x_addr is None else x_addr] + (outs or [x.ctypes.data] * 5)
    return refusal(L.ivf_flat_build, addrs, params)


@pytest.mark.parametrize("slot,value,message", [
    (0, True, "ivf_flat: n must be an integer, not a boolean"),
    (0, np.bool_(True), "ivf_flat: n must be an integer, not a boolean"),
    (1, -1, "ivf_flat: dim must be in [0, 2^31), got -1"),
    (2, 2**31, "ivf_flat: n_lists must be in [0, 2^31), got 2147483648"),
    (1, 2**20 + 1, "ivf_flat: n * dim exceeds 2^40 cells"),
    (1, 2**20, NULL_F32),
])
def test_build_extents_and_cells(slot, value, message):
    params = [2**20, 3, 2, 1, 0, 0]
    params[slot] = value
    assert build_call(params, x_addr=0) == message


def test_build_counts_and_float_extent():
    assert build_call([1, 2, 3, 4, 5, 6, 7]).endswith("(n, dim, n_lists, kmeans_n_iters, metric, seed), got 7")
    assert refusal(L.ivf_flat_build, [1] * 5, [7]).startswith("ivf_flat_build: addrs must contain 6 addresses")
    # 7.9 reads as 7 rows: 7 < n_lists = 8 then reaches the build's own check
    assert build_call([7.9, 2, 8, 1, 0, 0]).startswith("ivf_flat build: number of rows (7) can't be less")


@pytest.mark.parametrize("params,message", [
    ([0, 2, 0, 1, 0, 0], "ivf_flat build: empty dataset (n_rows=0, dim=2), their RAFT_EXPECTS at ivf_flat_build.cuh:403"),
    ([4, 2, 0, 1, 0, 0], "ivf_flat build: n_lists must be at least 1, got 0"),
    ([4, 2, 2, 0, 0, 0], "ivf_flat build: kmeans_n_iters must be at least 1, got 0"),
    ([4, 2, 2, 1, 2, 0], "ivf_flat build: metric CosineExpanded is not implemented; this implementation carries "
                         "L2Expanded and L2SqrtExpanded (ivf_flat_search.cuh:110-129's arm)."),
    ([4, 2, 2, 1, -1, 0], "ivf_flat build: metric <unknown metric -1> is not implemented; this implementation "
                          "carries L2Expanded and L2SqrtExpanded (ivf_flat_search.cuh:110-129's arm)."),
])
def test_build_refusals(params, message):
    assert build_call(params) == message


def test_build_refuses_bad_rows_and_null_outputs_untouched():
    x = int_rows(1, 40, 4)
    x[2, 3] = np.nan
    out = np.full(400, -3, F32)
    assert refusal(L.ivf_flat_build, [x.ctypes.data] + [out.ctypes.data] * 5, [40, 4, 3, 2, 0, 0]).startswith(
        "ivf_flat: dataset value at flat position 11 (row 2, column 3) is not finite.")
    x[2, 3] = 1
    assert refusal(L.ivf_flat_build, [x.ctypes.data] + [out.ctypes.data] * 4 + [0], [40, 4, 3, 2, 0, 0]) == NULL_F32
    assert (out == -3).all()


# ---- build ------------------------------------------------------------------------------

@pytest.mark.parametrize("n_lists", [3, 10])
def test_one_iteration_is_one_lloyd_step(n_lists):
    x = np.random.default_rng(n_lists).standard_normal((1000, 5)).astype(F32)
    ix = build(L, x, n_lists, iters=1)
    train = x[::2][:500].astype(np.float64)
    start = train[[(l * 500) // n_lists for l in range(n_lists)]]
    lab = ((train[:, None, :] - start[None]) ** 2).sum(-1).argmin(1)
    ref = np.stack([train[lab == l].mean(0) for l in range(n_lists)])
    assert np.all(np.abs(ix["centers"] - ref) <= 1e-6 * (1 + np.abs(ref)))
    # every row sits in the list of its nearest returned centre (clear margins only)
    d = ((x.astype(np.float64)[:, None, :] - ix["centers"].astype(np.float64)[None]) ** 2).sum(-1)
    srt = np.sort(d, 1)
    clear = srt[:, 1] - srt[:, 0] > 1e-4
    label = np.empty(1000, np.int64)
    for l in range(n_lists):
        label[ix["ids"][ix["offsets"][l]:ix["offsets"][l + 1]]] = l
    assert (label[clear] == d.argmin(1)[clear]).all()
    assert (ix["data"] == x[ix["ids"]]).all()
    ref_norms = (ix["centers"].astype(np.float64) ** 2).sum(1)
    assert np.allclose(ix["norms"], ref_norms, rtol=1e-5)


def test_seed_changes_nothing_and_output_passes_reader():
    x = int_rows(3, 300, 5)
    a, b = build(L, x, 7, seed=0), build(L, x, 7, seed=-1)
    for k in a:
        assert a[k].tobytes() == b[k].tobytes()
    q = int_rows(4, 3, 5)
    search(S, a, q, 2, 7)


def test_trace_records_carry_quantizer_prefix(tmp_path):
    trace = tmp_path / "trace.txt"
    code = ("import sys, numpy as np; sys.path.insert(0, %r); import deruzo_invlists as L;"
            "from ivf_reference import build; build(L, np.arange(600, dtype=np.float32).reshape(200, 3) %% 17, 4, 3)"
            % os.path.dirname(__file__))
    env = dict(os.environ, DERUZO_IDENTITY_TRACE=str(trace))
    subprocess.run([sys.executable, "-c", code], env=env, check=True)
    lines = [l for l in trace.read_text().splitlines() if not l.startswith("# format")]
    assert lines and all(l.split("\t")[1].startswith("ivf.quantizer.") for l in lines)
    assert "kmeans n=" not in trace.read_text()


# ---- the index reader -------------------------------------------------------------------

def tiny_index(n_lists=3, offsets=(0, 1, 2, 4), ids=(0, 1, 2, 3), dim=2):
    n = len(ids)
    return dict(centers=np.arange(n_lists * dim, dtype=F32).reshape(n_lists, dim),
                norms=np.zeros(n_lists, F32), offsets=np.array(offsets, np.int32),
                ids=np.array(ids, np.uint32), data=np.arange(n * dim, dtype=F32).reshape(n, dim))


def search_refusal(ix, params=None, partial=False, extra=(), mod=S):
    n, dim = ix["data"].shape
    q = np.zeros((1, dim), F32)
    out = np.full(8, -9, F32)
    addrs = index_addrs(ix) + [q.ctypes.data, out.ctypes.data, out.ctypes.data, out.ctypes.data] + list(extra)
    params = params or [n, dim, ix["norms"].size, 0, 1, 1, 1]
    fn = mod.ivf_flat_partial_search if partial else mod.ivf_flat_search
    msg = refusal(fn, addrs, params)
    assert (out == -9).all()
    return msg


@pytest.mark.parametrize("offsets,ids,message", [
    ((1, 1, 2, 4), (0, 1, 2, 3), "ivf_flat index: list offsets must run from 0 to n_rows = 4, got 1 to 4"),
    ((0, 3, 2, 4), (0, 1, 2, 3), "ivf_flat index: list offsets decrease at list 1 (3 then 2)"),
    ((0, 5, 3, 3), (0, 1, 2), "ivf_flat index: list 0 ends at offset 5, past n_rows = 3"),
    ((0, 1, 2, 4), (0, 1, 2, 4), "ivf_flat index: slot 3 carries row id 4, outside [0, 4)"),
    ((0, 1, 2, 4), (0, 1, 2, 2), "ivf_flat index: row id 2 is stored twice; the carried ids must be a permutation"),
    ((0, 1, 2, 4), (0, 1, 3, 2), "ivf_flat index: list 2 does not carry its ids ascending at slot 3 (DEVIATION 1783)"),
])
def test_reader_refusals(offsets, ids, message):
    ix = tiny_index(offsets=offsets, ids=ids)
    assert search_refusal(ix) == message


def test_reader_accepts_empty_lists_and_ascending_across_lists():
    ix = tiny_index(offsets=(0, 0, 4, 4), ids=(0, 1, 2, 3))
    search(S, ix, np.zeros((1, 2), F32), 1, 3)
    ix = tiny_index(offsets=(0, 2, 3, 4), ids=(1, 3, 0, 2))
    search(S, ix, np.zeros((1, 2), F32), 1, 3)


@pytest.mark.parametrize("where,value,message", [
    ("centers", np.nan, "ivf_flat: index centers value at flat position 3 (row 1, column 1) is not finite."),
    ("data", np.inf, "ivf_flat: index list data value at flat position 3 (row 1, column 1) is not finite."),
    ("norms", 2.0**63, "ivf_flat: index center norms value at flat position 3 has magnitude at or above 2^63; "
                       "the expanded L2 squares it and the square overflows to +inf."),
])
def test_reader_value_rule(where, value, message):
    ix = tiny_index(n_lists=4, offsets=(0, 1, 2, 3, 4))
    ix[where].flat[3] = value
    assert search_refusal(ix).startswith(message)
    ix[where].flat[3] = np.nextafter(F32(2.0**63), F32(0))
    search(S, ix, np.zeros((1, 2), F32), 1, 1)


# Data of several scan pieces (65536 values each): the first offending value is named,
# whichever piece or worker meets another first.
@pytest.mark.parametrize("bad,message", [
    ((140001, 70000, 3), "ivf_flat: index list data value at flat position 3 (row 1, column 1) is not finite."),
    ((140001, 70000), "ivf_flat: index list data value at flat position 70000 (row 35000, column 0) is not finite."),
    ((140001,), "ivf_flat: index list data value at flat position 140001 (row 70000, column 1) is not finite."),
])
@pytest.mark.parametrize("workers", THREADS)
def test_reader_value_rule_in_large_data(bad, message, workers, threads):
    threads(workers)
    n = 75000
    ix = tiny_index(n_lists=1, offsets=(0, n), ids=range(n))
    for at in bad:
        ix["data"].flat[at] = np.nan
    assert search_refusal(ix).startswith(message)


def test_reader_sizes_and_counts():
    ix = tiny_index()
    assert search_refusal(ix, [4, 2, 3, -1, 1, 1, 1]) == \
        "ivf_flat index: metric code -1 is not 0 (L2Expanded) or 1 (L2SqrtExpanded)"
    assert search_refusal(ix, [0, 2, 3, 0, 1, 1, 1]) == \
        "ivf_flat_search: n, dim and n_lists must all be at least 1, got n=0 dim=2 n_lists=3"
    assert search_refusal(ix, [4, 2, 3, 0, 1, 1]) == \
        "ivf_flat_search: params must contain 7 values (see bindings/ivf_index_arrays), got 6"
    assert search_refusal(ix, partial=True, extra=[1]) == \
        "ivf_flat_search: addrs must contain 9 addresses (see bindings/ivf_index_arrays), got 10"
    # slot 3 is read last: a zero there is reported after slots 0, 1, 2 and 4 passed
    addrs = index_addrs(ix)
    addrs[3] = 0
    assert refusal(S.ivf_flat_search, addrs + [1] * 4, [4, 2, 3, 0, 1, 1, 1]) == NULL_U32
    addrs[4] = 0
    assert refusal(S.ivf_flat_search, addrs + [1] * 4, [4, 2, 3, 0, 1, 1, 1]) == NULL_F32
    # metric True reads as 1; fewer rows than lists only for the partial search
    search(S, ix, np.zeros((1, 2), F32), 1, 1, metric=True)
    shard = tiny_index(n_lists=3, offsets=(0, 1, 1, 2), ids=(0, 1))
    assert search_refusal(shard) == "ivf_flat index: number of rows (2) can't be less than n_lists (3)"
    search(S, shard, np.zeros((1, 2), F32), 1, 1, partial=True)


# ---- search -----------------------------------------------------------------------------

@pytest.mark.parametrize("k,n_probes,partial,with_filter", [
    (5, 3, False, False), (1, 12, False, False), (40, 2, True, False), (7, 4, False, True),
    (60, 1, True, False),
])
@pytest.mark.parametrize("mod", BOTH)
def test_search_equals_brute_force_over_probed_lists(small, mod, k, n_probes, partial, with_filter):
    x, ix = small
    q = int_rows(9, 30, 6)
    q[0] = x[5]
    filt = (np.arange(400) % 3 != 0).astype(np.int32) if with_filter else None
    got = search(mod, ix, q, k, n_probes, partial=partial, filt=filt)
    ref = search_ref(ix, q, k, n_probes, filt=filt)
    for g, r in zip(got, ref):
        assert g.tobytes() == r.tobytes()


def test_probe_ties_and_metric_one(small):
    x, ix = small
    q = int_rows(10, 12, 6)
    d0, i0, c0 = search(S, ix, q, 4, 3)
    d1, i1, c1 = search(S, ix, q, 4, 3, metric=1)
    p1, _, _ = search(S, ix, q, 4, 3, metric=1, partial=True)
    assert (i0 == i1).all() and (c0 == c1).all() and p1.tobytes() == d0.tobytes()
    fin = d0.copy()
    assert L.ivf_finalize_distances(fin.ctypes.data, fin.size, 1) == 0
    assert fin.tobytes() == d1.tobytes()
    assert np.allclose(d1, np.sqrt(d0.astype(np.float64)), rtol=1e-7)


def test_centre_ties_go_to_lower_list():
    # two identical centres: a query probes the lower list id with n_probes 1
    ix = tiny_index(n_lists=2, offsets=(0, 2, 4), ids=(0, 2, 1, 3))
    ix["centers"][:] = 1.0
    d, i, c = search(S, ix, np.zeros((1, 2), F32), 2, 1, partial=True)
    assert list(i[0]) == [0, 2] and c[0] == 2


def test_partial_padding_and_empty_probes():
    ix = tiny_index(n_lists=3, offsets=(0, 3, 3, 4), ids=(0, 1, 3, 2))
    ix["centers"][:] = [[0, 0], [100, 100], [50, 50]]
    q = np.array([[0, 0], [100, 100]], F32)
    d, i, c = search(S, ix, q, 5, 1, partial=True)
    assert list(c) == [3, 0]
    assert (i[0, 3:] == 0).all() and (d[0, 3:] == 0).all() and (d[1] == 0).all() and (i[1] == 0).all()
    assert np.signbit(d[1]).sum() == 0


@pytest.mark.parametrize("params,extra,message", [
    ([4, 2, 3, 0, 1, 1, 0], (), "ivf_flat search: n_probes (number of clusters to probe) must be positive, "
                                "their RAFT_EXPECTS at ivf_flat_search.cuh:329"),
    ([4, 2, 3, 0, 1, 1, 4], (), "ivf_flat search: n_probes (4) exceeds n_lists (3). Theirs clamps at "
                                "ivf_flat_search.cuh:331; this implementation REFUSES"),
    ([4, 2, 3, 0, 0, 1, 1], (), "ivf_flat search: n_queries must be positive, got 0"),
    ([4, 2, 3, 0, 1, 0, 1], (), "ivf_flat search: k must be positive, got 0"),
    ([4, 2, 3, 0, 1, 3, 1], (), "ivf_flat search: query 0 probes 1 lists holding 1 vectors between them, fewer "
                                "than k = 3. Their kOutOfBoundsRecord"),
    ([4, 2, 3, 0, 1, 1, 1], ("zeros",), "ivf_flat search: query 0 probes 1 lists holding 0 vectors between them, "
                                        "fewer than k = 1 (after the filter). Their"),
    ([4, 2, 3, 0, 1, 1, True], (), "ivf_flat: n_probes must be an integer, not a boolean"),
    ([4, 2, 3, 0, 2**21, 2**20, 1], (), "ivf_flat: m * k exceeds 2^40 cells"),
])
def test_search_refusals(params, extra, message):
    ix = tiny_index()
    zeros = np.zeros(4, np.int32)
    extra = [zeros.ctypes.data for _ in extra]
    assert search_refusal(ix, params, extra=extra).startswith(message)


def test_search_query_and_output_refusals():
    ix = tiny_index()
    q = np.array([[0, 2.0**63]], F32)
    out = np.full(4, -9, F32)
    base = index_addrs(ix)
    assert refusal(S.ivf_flat_search, base + [q.ctypes.data] + [out.ctypes.data] * 3, [4, 2, 3, 0, 1, 1, 1]) \
        .startswith("ivf_flat: queries value at flat position 1 has magnitude at or above 2^63")
    q[0, 1] = 0
    assert refusal(S.ivf_flat_search, base + [q.ctypes.data, out.ctypes.data, 0, out.ctypes.data],
                   [4, 2, 3, 0, 1, 1, 1]) == NULL_I32
    assert refusal(S.ivf_flat_search, base + [q.ctypes.data] + [out.ctypes.data] * 3 + [0],
                   [4, 2, 3, 0, 1, 1, 1]) == NULL_I32
    assert (out == -9).all()
    ones = np.ones(4, np.int32)
    a = search(S, ix, q, 2, 2, filt=ones)
    b = search(S, ix, q, 2, 2)
    assert all(x.tobytes() == y.tobytes() for x, y in zip(a, b))


def test_selection_capacity():
    x = int_rows(11, 1100, 2, -100, 101)
    ix = build(L, x, 1, iters=1)
    q = int_rows(12, 1, 2)
    msg = search_refusal(ix, [1100, 2, 1, 0, 1, 1025, 1])
    assert msg == "ivf_flat: selection k exceeds the mode's bounded rank capacity 1024"
    search(S, ix, q, 1024, 1)


# ---- finalize -----------------------------------------------------------------------------

def test_finalize_cases():
    v = np.array([4.0, 2.0, 1e-30, -0.0, 1e-40, -1.0, np.inf], F32)
    nan = np.array([0x7FC01234], np.uint32).view(F32)
    v = np.concatenate([v, nan])
    w = v.copy()
    assert L.ivf_finalize_distances(w.ctypes.data, w.size, 1) == 0
    assert w[0] == 2.0 and w[1] == np.sqrt(F32(2.0)) and abs(w[2] - 1e-15) < 1e-21
    assert w[3:5].view(np.uint32).tolist() == [0, 0] and w[5].view(np.uint32) == 0x7FC00000
    assert w[6] == np.inf and w[7].view(np.uint32) == 0x7FC01234
    u = v.copy()
    assert S.ivf_finalize_distances(u.ctypes.data, u.size, 0) == 0 and u.tobytes() == v.tobytes()
    assert refusal(L.ivf_finalize_distances, u.ctypes.data, 3, 2) == \
        "postprocess_distances: metric 2 is not one this implementation carries; there is no arm to run."
    assert u.tobytes() == v.tobytes()
    assert refusal(L.ivf_finalize_distances, 0, -1, 7) == "distance count must be nonnegative"
    assert refusal(L.ivf_finalize_distances, 0, 0, 7) == NULL_F32
    assert L.ivf_finalize_distances(u.ctypes.data, True, 1) == 0 and u[0] == 2.0 and u[1] == v[1]


# A count of float32 distances past int64 bytes cannot exist: refused before anything is
# copied (a zero address still first), in both modules.
@pytest.mark.parametrize("mod", [L, S])
@pytest.mark.parametrize("count", [2**61 + 1, 2**62, 2**63 - 1])
def test_finalize_refuses_counts_past_int64_bytes(mod, count):
    u = np.array([4.0, 9.0], F32)
    assert refusal(mod.ivf_finalize_distances, u.ctypes.data, count, 1) == \
        "ivf_finalize_distances: size product overflows int64"
    assert refusal(mod.ivf_finalize_distances, 0, count, 1) == NULL_F32
    assert u.tolist() == [4.0, 9.0]


# ---- build-and-search ---------------------------------------------------------------------

def test_build_and_search_equals_build_then_search():
    x = int_rows(13, 500, 4)
    q = int_rows(14, 25, 4)
    for metric in (0, 1):
        dist = np.full((25, 6), -1, F32)
        idx = np.zeros((25, 6), np.uint32)
        cnt = np.zeros(25, np.int32)
        assert L.ivf_flat_build_and_search([x.ctypes.data, q.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                                            cnt.ctypes.data], [500, 4, 25, 6, 9, 3, 4, metric, 5]) == 0
        ix = build(L, x, 9, iters=4, metric=metric)
        d, i, c = search(S, ix, q, 6, 3, metric=metric)
        assert d.tobytes() == dist.tobytes() and i.tobytes() == idx.tobytes() and c.tobytes() == cnt.tobytes()


@pytest.mark.parametrize("params,message", [
    ([1] * 6, "ivf_flat_build_and_search: params must contain 9 values (n, dim, m, k, n_lists, n_probes, "
              "kmeans_n_iters, metric, seed), got 6"),
    ([2**31, 1, 1, 1, 1, 1, 1, 0, 0], "ivf_flat_build_and_search: n = 2147483648 does not fit the int32 list "
                                      "layout (at most 2^31 - 1 rows)"),
    ([2**31 - 1, 2**40, 1, 1, 1, 1, 1, 0, 0], "ivf_flat_build_and_search: size product overflows int64"),
    ([4, 2, 2**62, 1, 1, 1, 1, 0, 0], "ivf_flat_build_and_search: size product overflows int64"),
    ([4, 2, 1, 5, 2, 1, 1, 0, 0], "ivf_flat search: query 0 probes 1 lists holding"),
    ([4, 2, 0, 1, 2, 1, 1, 0, 0], "ivf_flat search: n_queries must be positive, got 0"),
    ([-4, -2, 1, 1, 2, 1, 1, 0, 0], "ivf_flat build: empty dataset (n_rows=-4, dim=-2)"),
])
def test_build_and_search_refusals(params, message):
    x = np.arange(8, dtype=F32)
    out = np.full(8, -2, F32)
    addrs = [x.ctypes.data, x.ctypes.data, out.ctypes.data, out.ctypes.data, out.ctypes.data]
    assert refusal(L.ivf_flat_build_and_search, addrs, params).startswith(message)
    assert (out == -2).all()
    addrs[4] = 0
    assert refusal(L.ivf_flat_build_and_search, addrs, [4, 2, 1, 1, 2, 1, 1, 0, 0]) == NULL_I32


def test_build_and_search_reads_booleans_as_integers():
    x = np.arange(8, dtype=F32)
    out = np.full(8, -2, F32)
    addrs = [x.ctypes.data, x.ctypes.data, out.ctypes.data, out.ctypes.data, out.ctypes.data]
    assert L.ivf_flat_build_and_search(addrs, [True, 2, 1, 1, 1, 1, 1, 0, 0]) == 0
    assert out[:1].view(np.int32)[0] == 1  # one candidate; the three outputs share the buffer


# ---- worker counts ------------------------------------------------------------------------

def test_bits_do_not_depend_on_worker_count(threads):
    x = np.random.default_rng(20).standard_normal((3000, 17)).astype(F32)
    q = np.random.default_rng(21).standard_normal((200, 17)).astype(F32)
    filt = (np.arange(3000) % 5 != 1).astype(np.int32)
    seen = []
    for t in THREADS:
        threads(t)
        ix = build(L, x, 20, iters=6)
        res = search(S, ix, q, 10, 5) + search(S, ix, q, 10, 5, filt=filt) + search(S, ix, q, 30, 2, partial=True)
        seen.append(b"".join(a.tobytes() for a in list(ix.values()) + list(res)))
    assert seen[0] == seen[1] == seen[2]
