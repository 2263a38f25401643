"""An IVF-Flat index cut into shards that stay prepared on the workers between searches: each
search runs the shards' partial searches where they live, merges them by (distance, global
row) and finishes the distances, which gives the unsharded search's bits."""
import threading
import uuid
import weakref

import numpy as np

from . import _cluster

ARRAYS = ("centers", "norms", "offsets", "ids", "data")

# Worker side: shard token -> handle of its resident partial index in this process.
_RESIDENT = {}
_RESIDENT_LOCK = threading.Lock()


def _shard_params(shard, metric):
    n, dim = shard["data"].shape
    return [n, dim, shard["norms"].shape[0], metric]


def _resident(token, shard, metric):
    """The handle of the shard in this worker process, prepared on first use (a part that runs
    again on another worker after a loss prepares the shard there from its copy)."""
    import deruzo_invlists as L
    with _RESIDENT_LOCK:
        handle = _RESIDENT.get(token)
        if handle is None:
            shard = {a: _cluster.ready(v) if a in ARRAYS else v for a, v in shard.items()}
            addrs = [shard[a].ctypes.data for a in ARRAYS]
            handle = L.ivf_flat_index_prepare(addrs, _shard_params(shard, metric) + [1])
            _RESIDENT[token] = handle
        return handle


def _prepare(token, shard, metric):
    _resident(token, shard, metric)
    return token


def _search(token, shard, metric, queries, k, n_probes):
    import deruzo_invlists as L
    handle = _resident(token, shard, metric)
    queries = _cluster.ready(queries)
    m = queries.shape[0]
    dist = np.empty((m, k), np.float32)
    ids = np.empty((m, k), np.uint32)
    counts = np.empty(m, np.int32)
    L.ivf_flat_index_search(handle, [queries.ctypes.data, dist.ctypes.data, ids.ctypes.data, counts.ctypes.data],
                            _shard_params(shard, metric) + [m, k, n_probes, 1])
    return dist, ids, counts


def _release(tokens):
    import deruzo_invlists as L
    with _RESIDENT_LOCK:
        for t in tokens:
            handle = _RESIDENT.pop(t, None)
            if handle is not None:
                L.ivf_flat_index_release(handle)


def _index_arrays(index):
    out = {a: _cluster.ready(index[a]) for a in ARRAYS}
    out["ids"] = out["ids"].view(np.uint32)
    return out, int(index.get("metric", 0))


def full_search(index, metric, queries, k, n_probes):
    """The unsharded search of the whole index, in this process."""
    import deruzo_invlists as L
    m = queries.shape[0] if queries.ndim == 2 else 0
    n, dim = index["data"].shape
    dist = np.empty((m, k), np.float32) if k > 0 else np.empty(0, np.float32)
    ids = np.empty((m, k), np.uint32) if k > 0 else np.empty(0, np.uint32)
    counts = np.empty(max(m, 1), np.int32)
    addrs = [index[a].ctypes.data for a in ARRAYS] + [queries.ctypes.data, dist.ctypes.data, ids.ctypes.data,
                                                       counts.ctypes.data]
    L.ivf_flat_search(addrs, [n, dim, index["norms"].shape[0], metric, m, k, n_probes])
    return dist, ids, counts[:m]


def plan_shards(index, n_shards):
    """ivf_shard_plan's cut: per shard its rows [a, b), its partial index and its global ids."""
    import deruzo_invlists as L
    n = index["data"].shape[0]
    n_lists = index["norms"].shape[0]
    so = np.zeros((n_shards, n_lists + 1), np.int32)
    local = np.zeros(max(n, 1), np.int32)
    glob = np.zeros(max(n, 1), np.int32)
    code = L.ivf_shard_plan([index["ids"].view(np.int32).ctypes.data, index["offsets"].ctypes.data, so.ctypes.data,
                             local.ctypes.data, glob.ctypes.data], [n, n_lists, n_shards])
    if code != 0:
        raise ValueError(f"ivf_shard_plan: the index is not a valid IVF-Flat layout (code {code})")
    shards = []
    for s in range(n_shards):
        a, b = s * n // n_shards, (s + 1) * n // n_shards
        if a == b:
            continue  # an empty shard holds no candidate
        shards.append((dict(centers=index["centers"], norms=index["norms"], offsets=np.ascontiguousarray(so[s]),
                            ids=np.ascontiguousarray(local[a:b]).view(np.uint32),
                            data=np.ascontiguousarray(index["data"][a:b])),
                       np.ascontiguousarray(glob[a:b])))
    return shards


def merge_shards(parts, maps, k):
    """ivf_merge_shards of the partial results, then the metric's finish; None on a merge code."""
    import deruzo_invlists as L
    m = parts[0][0].shape[0]
    out_d = np.empty((m, k), np.float32)
    out_i = np.empty((m, k), np.int32)
    out_c = np.empty(max(m, 1), np.int32)
    addrs = [out_d.ctypes.data, out_i.ctypes.data, out_c.ctypes.data]
    params = [len(parts), m, k]
    keep = []
    for (d, i, c), mp in zip(parts, maps):
        arrs = [_cluster.ready(d), _cluster.ready(i).view(np.int32), _cluster.ready(c), mp]
        keep.append(arrs)
        addrs += [a.ctypes.data for a in arrs]
        params.append(len(mp))
    code = L.ivf_merge_shards(addrs, params)
    if code != [0, 0]:
        return None
    return out_d, out_i.view(np.uint32), out_c[:m]


class IvfShards:
    """An IVF-Flat index cut into n_shards shards, each prepared as a resident partial index on
    one worker (its arrays kept there, with a copy of its own on a second worker), until
    close()."""

    def __init__(self, client, index, n_shards):
        self.client = client
        self.closed = False
        self.index, self.metric = _index_arrays(index)
        n_shards = _cluster.positive("ivf_search: n_shards", n_shards)
        _validate_whole(self.index, self.metric)
        cut = plan_shards(self.index, n_shards)
        self.maps = [g for _, g in cut]
        # shard i's home is the worker it is first sent to, homes[i % len(homes)]; its prepares and
        # searches go there (home[i]), and after its loss to its second copy's worker
        self.homes = _cluster.worker_addresses(client)
        self.shards, self.spares, self.spare_homes = _cluster.scatter_spared(client, [sh for sh, _ in cut])
        self.home = [self.homes[i % len(self.homes)] for i in range(len(self.shards))]
        self.tokens = [uuid.uuid4().hex for _ in cut]
        ready = _cluster.run_parts(client, "deruzo-ivf-prepare", _prepare,
                                   [(t, sh, self.metric) for t, sh in zip(self.tokens, self.shards)], self.home)
        self._closer = weakref.finalize(self, _close, client, list(self.tokens))
        client.gather(ready)

    def search(self, queries, k, n_probes):
        """(distances m x k float32, row ids m x k uint32, candidate counts m int32), what
        ivf_flat_search of the whole index returns."""
        if self.closed:
            raise ValueError("ivf_search: these shards were closed; prepare the index again")
        queries = _cluster.ready(np.asarray(queries, np.float32))
        _cluster.same_width("ivf_search", queries, self.index["data"].shape[1])
        k = _cluster.plain_int(k) if _cluster.plain_int(k) is not None else k
        if not self.shards or queries.shape[0] < 1 or not isinstance(k, int) or k < 1:
            return full_search(self.index, self.metric, queries, k, n_probes)
        (q_f,) = _cluster.scatter_everywhere(self.client, [queries])
        parts = self._parts(q_f, k, n_probes)
        if parts is None:
            return full_search(self.index, self.metric, queries, k, n_probes)
        merged = merge_shards(parts, self.maps, k)
        if merged is None:
            return full_search(self.index, self.metric, queries, k, n_probes)
        import deruzo_invlists as L
        dist, ids, counts = merged
        L.ivf_finalize_distances(dist.ctypes.data, dist.size, self.metric)
        return dist, ids, counts

    def _parts(self, q_f, k, n_probes):
        """The shards' partial results, or None when a part refuses or a shard is gone. A shard
        lost with its worker is searched from its second copy, where that copy lives (and
        prepared there on first use); the copy stands for the shard from then on. Parts are
        only ever submitted on shards that stand: the cluster cancels a part that meets lost
        data, and with it the other parts of its search, which then run once more."""
        for _ in range(2):
            for i, shard in enumerate(self.shards):
                if shard.status != "finished" and self.spares[i] is not None:
                    self.shards[i], self.spares[i], self.home[i] = self.spares[i], None, self.spare_homes[i]
            if any(shard.status != "finished" for shard in self.shards):
                return None
            futures = _cluster.run_parts(self.client, "deruzo-ivf-part", _search,
                                         [(t, sh, self.metric, q_f, k, n_probes)
                                          for t, sh in zip(self.tokens, self.shards)], self.home)
            _settle(futures)
            if not all(f.status in ("finished", "error") for f in futures):
                continue  # lost with a worker while it ran
            try:
                return self.client.gather(futures)
            except Exception:  # noqa: BLE001 - the one call says what it refuses
                return None
        self.client.cancel(futures)
        return None

    def close(self):
        """Releases every shard's resident index on the workers and drops their arrays."""
        self._closer()
        self.shards, self.spares, self.closed = [], [], True

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def _settle(futures):
    """Waits until every future is done, finished or not."""
    from distributed import wait
    try:
        wait(futures)
    except Exception:  # noqa: BLE001 - cancelled ones raise here; the caller reads each status
        pass


def _validate_whole(index, metric):
    """The whole index's own checks, with the unsharded search's words: a resident prepare of
    it, released at once."""
    import deruzo_invlists as L
    n, dim = index["data"].shape
    handle = L.ivf_flat_index_prepare([index[a].ctypes.data for a in ARRAYS],
                                      [n, dim, index["norms"].shape[0], metric, 0])
    L.ivf_flat_index_release(handle)


def _close(client, tokens):
    if client.status == "running":
        try:
            client.run(_release, tokens)
        except Exception:  # noqa: BLE001 - a cluster that is gone holds nothing any more
            pass


def ivf_prepare(client, index, n_shards):
    """Cuts index (a dict of the arrays centers, norms, offsets, ids, data and an optional
    metric code) into n_shards shards resident on the workers; returns an IvfShards."""
    return IvfShards(client, index, n_shards)


def ivf_search(client, index, queries, k, n_probes, n_shards):
    """The unsharded IVF-Flat search of index, run as n_shards resident partial indexes on the
    cluster. index: the dict of ivf_prepare, or an IvfShards to search it again."""
    if isinstance(index, IvfShards):
        return index.search(queries, k, n_probes)
    with IvfShards(client, index, n_shards) as shards:
        return shards.search(queries, k, n_probes)


def resident_tokens():
    """The shards resident in this worker process (what close() releases)."""
    with _RESIDENT_LOCK:
        return sorted(_RESIDENT)
