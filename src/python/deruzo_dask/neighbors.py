"""Exact k-NN over row blocks of an index held on several workers: each block is searched by
brute force for its own k candidates, and the shard merge joins them by (distance, global
row), the order one brute search over the blocks laid end to end gives."""
import numpy as np

from . import _cluster

# The inner-product code: the search hands back the products, its own order is their negations.
INNER_PRODUCT = 6


def _brute(block, queries, k, metric, metric_arg):
    import deruzo_base as db
    block, queries = _cluster.ready(np.asarray(block, np.float32)), _cluster.ready(queries)
    n, d = block.shape if block.ndim == 2 else (block.shape[0], queries.shape[1])
    m = queries.shape[0]
    dist = np.empty((m, k), np.float32)
    ids = np.empty((m, k), np.uint32)
    db.knn_search(block.ctypes.data, queries.ctypes.data, dist.ctypes.data, ids.ctypes.data,
                  [n, m, d, k, 0, 0], (metric, metric_arg, 0))
    return dist, ids


def _block_rows(block):
    return int(np.shape(block)[0])


def _block_part(block, queries, k, metric, metric_arg):
    n = _block_rows(block)
    if n == 0:
        return 0, None, None
    _cluster.same_width("knn_search", queries, np.shape(block)[1])
    dist, ids = _brute(block, queries, min(k, n), metric, metric_arg)
    if metric == INNER_PRODUCT:
        dist = (dist.view(np.uint32) ^ np.uint32(0x80000000)).view(np.float32)
    return n, dist, ids.astype(np.int64)


def _one_search(queries, k, metric, metric_arg, *blocks):
    whole = np.concatenate([np.asarray(b, np.float32).reshape(_block_rows(b), -1) for b in blocks])
    return _brute(whole, queries, k, metric, metric_arg)


def merge_blocks(parts, k):
    """shard_topk_merge_f32 over the blocks' candidates; None when they hold fewer than k."""
    import deruzo_base as db
    m = parts[0][1].shape[0]
    rows, keep, base = [], [], 0
    for n, dist, ids in parts:
        dist, ids = _cluster.ready(dist), _cluster.ready(ids)
        keep += [dist, ids]
        rows.append([dist.ctypes.data, ids.ctypes.data, base, base + n, dist.shape[1] if n else 0])
        base += n
    table = np.array(rows, np.int64)
    out_dist = np.empty((m, k), np.float32)
    out_ids = np.empty((m, k), np.uint32)
    status = db.shard_topk_merge_f32(table.ctypes.data, len(rows), m, k, out_dist.ctypes.data, out_ids.ctypes.data)
    return (out_dist, out_ids) if status == 0 else None


def knn_search(client, index_parts, queries, k, metric=0, metric_arg=2.0):
    """The k nearest rows of the blocks of index_parts laid end to end, for every query row:
    (distances m x k float32, row numbers m x k uint32), what deruzo_base.knn_search returns
    on the whole index with the distance code `metric` (0 squared Euclidean, the default),
    ties included. index_parts: numpy row blocks, or futures of blocks on the workers."""
    queries = _cluster.ready(np.asarray(queries, np.float32))
    blocks = list(index_parts)
    given = [b for b in blocks if not hasattr(b, "key")]
    for b in given:
        _cluster.same_width("knn_search", queries, np.shape(b)[1])
    if given:
        sent = iter(_cluster.scatter_blocks(client, [np.ascontiguousarray(b, np.float32) for b in given]))
        blocks = [b if hasattr(b, "key") else next(sent) for b in blocks]
    (q_f,) = _cluster.scatter_everywhere(client, [queries])
    one = (_one_search, q_f, k, metric, metric_arg, *blocks)
    k = _cluster.plain_int(k) if _cluster.plain_int(k) is not None else k
    if not blocks or queries.shape[0] < 1 or not isinstance(k, int) or k < 1:
        return client.submit(*one, pure=False).result()
    futures = _cluster.run_parts(client, "deruzo-knn-part", _block_part,
                                 [(b, q_f, k, metric, metric_arg) for b in blocks])
    joined, parts = _cluster.gather_or_one_call(client, futures, *one)
    if not joined:
        return parts
    merged = merge_blocks([p for p in parts if p[0]], k) if any(p[0] for p in parts) else None
    if merged is None:
        return client.submit(*one, pure=False).result()
    dist, ids = merged
    if metric == INNER_PRODUCT:
        dist = (dist.view(np.uint32) ^ np.uint32(0x80000000)).view(np.float32)
    return dist, ids
