"""deruzo_dask.knn_search and ivf_search on a cluster of three worker processes: the blocks'
and the shards' merged results are the one search's bits (ties across blocks, empty shards,
more shards than lists), at every worker count inside the workers; the IVF shards stay
resident on their workers between searches until close(), and outlive the loss of a worker;
refusals are the one call's."""
import os
import signal
import time

import numpy as np
import pytest

from dask_support import THREADS, cluster_fixture, distributed, part_workers, use_threads
from ivf_reference import build, int_rows

import deruzo_base as db
import deruzo_dask as dd
import deruzo_dask._cluster as dask_cluster
import deruzo_dask.ivf as dask_ivf
import deruzo_invlists as L

pytestmark = pytest.mark.xdist_group("dask_search")
dask_client = cluster_fixture()
F = np.float32

# Small integer rows, each twice: equal distances everywhere, across blocks too.
BASE = np.random.default_rng(5).integers(-2, 3, size=(70, 4)).astype(F)
INDEX = np.concatenate([BASE, BASE[::-1]])
QUERIES = np.random.default_rng(6).integers(-2, 3, size=(23, 4)).astype(F)


def plain_knn(index, queries, k, metric):
    dist = np.empty((len(queries), k), F)
    ids = np.empty((len(queries), k), np.uint32)
    db.knn_search(index.ctypes.data, queries.ctypes.data, dist.ctypes.data, ids.ctypes.data,
                  [len(index), len(queries), index.shape[1], k, 0, 0], (metric, 2.0, 0))
    return dist, ids


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("bounds", [[], [70], [50, 90], [0, 40, 40, 100, 139]])
@pytest.mark.parametrize("metric", [0, 1, 6])
def test_blocks_merge_into_one_brute_search(dask_client, metric, bounds, threads):
    use_threads(dask_client, threads)
    k = 9
    want = plain_knn(INDEX, QUERIES, k, metric)
    # the ties are real: some query's k-th and (k+1)-th distances are equal
    wider = plain_knn(INDEX, QUERIES, k + 1, metric)[0]
    assert (wider[:, k - 1] == wider[:, k]).any()
    with distributed.get_task_stream(dask_client) as stream:
        got = dd.knn_search(dask_client, np.split(INDEX, bounds), QUERIES, k, metric=metric)
    # merged from the blocks, not answered by the one search
    assert not part_workers(stream, "_one_search")
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()


def test_blocks_as_futures_and_parts_on_several_workers(dask_client):
    use_threads(dask_client, None)
    blocks = dask_client.scatter(np.split(INDEX, [30, 60, 100]))
    with distributed.get_task_stream(dask_client) as stream:
        got = dd.knn_search(dask_client, blocks, QUERIES, 5)
    want = plain_knn(INDEX, QUERIES, 5, 0)
    assert got[0].tobytes() == want[0].tobytes() and got[1].tobytes() == want[1].tobytes()
    assert len(part_workers(stream, "deruzo-knn-part")) > 1


def test_queries_of_another_width_are_refused(dask_client):
    with pytest.raises(ValueError, match="rows of 4 values"):
        dd.knn_search(dask_client, [INDEX], QUERIES[:, :3], 3)
    with pytest.raises(ValueError, match="rows of 6 values"):
        dd.ivf_search(dask_client, INDEXES[0], IVF_QUERIES[:, :5], 3, 2, 2)


def test_knn_refusal_is_the_one_calls(dask_client):
    with pytest.raises(Exception) as e:
        dd.knn_search(dask_client, np.split(INDEX, [50]), QUERIES, 141)
    assert type(e.value) is Exception
    assert str(e.value) == ("knn_search: k (141) exceeds n_index (140); the upstream's short-index fill is not "
                            "implemented")


def ivf_index(metric, n=400, n_lists=12):
    x = int_rows(0, n, 6)
    ix = build(L, x, n_lists, iters=5, metric=metric)
    return dict(ix, metric=metric)


INDEXES = {m: ivf_index(m) for m in (0, 1)}
# 20 rows in 4 lists: 25 shards leave five of them empty
SMALL = {m: ivf_index(m, 20, 4) for m in (0, 1)}
IVF_QUERIES = int_rows(14, 25, 6)


def plain_ivf(ix, q, k, n_probes):
    return dask_ivf.full_search(dask_ivf._index_arrays(ix)[0], ix["metric"], q, k, n_probes)


def same(got, want):
    return all(g.tobytes() == w.tobytes() for g, w in zip(got, want))


@pytest.mark.parametrize("threads", THREADS)
@pytest.mark.parametrize("size,n_shards", [("400", 1), ("400", 2), ("400", 3), ("400", 20), ("20", 25)])
@pytest.mark.parametrize("metric", [0, 1])
def test_ivf_shards_give_the_unsharded_search(dask_client, monkeypatch, metric, size, n_shards, threads):
    use_threads(dask_client, threads)
    ix = (INDEXES if size == "400" else SMALL)[metric]
    want = plain_ivf(ix, IVF_QUERIES, 6, 3)
    # merged from the shards, not answered by the one search
    monkeypatch.setattr(dask_ivf, "full_search", None)
    got = dd.ivf_search(dask_client, ix, IVF_QUERIES, 6, 3, n_shards)
    assert same(got, want)


def test_ivf_shards_stay_resident_until_close(dask_client):
    use_threads(dask_client, None)
    ix = INDEXES[0]
    shards = dd.ivf_prepare(dask_client, ix, 4)
    homes = {t: shards.homes[i % len(shards.homes)] for i, t in enumerate(shards.tokens)}
    held = dask_client.run(dask_ivf.resident_tokens)
    for token, home in homes.items():
        assert token in held[home]
    with distributed.get_task_stream(dask_client) as stream:
        for seed, k in ((20, 6), (21, 11)):
            q = int_rows(seed, 17, 6)
            assert same(dd.ivf_search(dask_client, shards, q, k, 4, 4), plain_ivf(ix, q, k, 4))
    assert len(part_workers(stream, "deruzo-ivf-part")) > 1
    # the searches prepared nothing new: each shard is still held by its home alone
    held = dask_client.run(dask_ivf.resident_tokens)
    assert sorted(t for tokens in held.values() for t in tokens if t in homes) == sorted(homes)
    shards.close()
    held = dask_client.run(dask_ivf.resident_tokens)
    assert not any(t in homes for tokens in held.values() for t in tokens)
    with pytest.raises(ValueError, match="closed"):
        shards.search(IVF_QUERIES, 6, 3)


@pytest.mark.parametrize("k,n_probes", [(200, 1), (0, 3), (6, 0)])
def test_ivf_refusal_is_the_one_calls(dask_client, k, n_probes):
    ix = INDEXES[0]
    with pytest.raises(Exception) as plain:
        plain_ivf(ix, IVF_QUERIES, k, n_probes)
    with pytest.raises(Exception) as e:
        dd.ivf_search(dask_client, ix, IVF_QUERIES, k, n_probes, 3)
    assert type(e.value) is Exception and str(e.value) == str(plain.value)


def test_ivf_shards_survive_the_loss_of_a_home_worker(dask_client, monkeypatch):
    use_threads(dask_client, None)
    ix = INDEXES[1]
    q = int_rows(22, 19, 6)
    want = plain_ivf(ix, q, 7, 5)
    shards = dd.ivf_prepare(dask_client, ix, 3)
    # the cluster's memory manager, which runs every 2 s, keeps one replica of data that no
    # task waits for: run it now, so the loss comes after it
    dask_client.amm.run_once()
    pids = dask_client.run(os.getpid)
    victim = shards.homes[0]
    os.kill(pids[victim], signal.SIGKILL)
    deadline = time.monotonic() + 60
    while victim in dask_client.scheduler_info()["workers"] and time.monotonic() < deadline:
        time.sleep(0.05)
    # shard 0 comes back from its second copy and is prepared where it now runs (not
    # answered by the one search)
    monkeypatch.setattr(dask_ivf, "full_search", None)
    assert same(dd.ivf_search(dask_client, shards, q, 7, 5, 3), want)
    shards.close()
    dask_client.wait_for_workers(3, timeout=60)


def test_arrays_rebuilt_at_an_odd_byte_are_realigned():
    # what a worker may hold after receiving bytes: int64 ids starting one byte into a buffer
    raw = np.frombuffer(bytes(1) + np.arange(3, dtype=np.int64).tobytes(), np.int64, 3, offset=1)
    assert not raw.flags.aligned
    fixed = dask_cluster.ready(raw)
    assert fixed.flags.aligned and fixed.flags.c_contiguous and fixed.tolist() == [0, 1, 2]
