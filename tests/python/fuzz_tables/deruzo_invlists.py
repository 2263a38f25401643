"""Argument descriptions of deruzo_invlists for the entry fuzzer."""
import numpy as np

from fuzzlib import Addr, Built, Code, Entry, Int, Seq, Size

MODULE = "deruzo_invlists"

# A stored index of one row per list: offsets 0, 1, ..., ids a permutation.
INDEX = dict(n=3, dim=4, n_lists=3, m=5, k=1, n_probes=2)
INDEX_ADDRS = (Addr("f32", "n_lists*dim"), Addr("f32", "n_lists"), Addr("i32", "n_lists+1", "sorted"),
               Addr("u32", "n", "perm:n"), Addr("f32", "n*dim"))
SEARCH_ADDRS = Seq(INDEX_ADDRS + (Addr("f32", "m*dim"), Addr("f32", "m*k", out=True), Addr("u32", "m*k", out=True),
                                  Addr("i32", "m", out=True)))
SEARCH_PARAMS = Seq((Size("n"), Size("dim"), Size("n_lists"), Code((0, 1)), Size("m"), Size("k"), Size("n_probes")))
# Row ids and offsets are 32-bit.
LIMITS = {"n": 2**31 - 1}

_KEEP = []


def _resident(module, sizes):
    """A handle of the baseline index (one row per list), whatever the sizes: a call that
    names other sizes is refused as naming another index."""
    n, dim = INDEX["n"], INDEX["dim"]
    arrays = [np.arange(n * dim, dtype=np.float32).reshape(n, dim), np.zeros(n, np.float32),
              np.arange(n + 1, dtype=np.int32), np.arange(n, dtype=np.uint32),
              np.arange(n * dim, dtype=np.float32).reshape(n, dim)]
    _KEEP.extend(arrays)
    return module.ivf_flat_index_prepare([a.ctypes.data for a in arrays], [n, dim, n, 0, 0])


RESIDENT = Built(_resident)
INDEX_PARAMS = (Size("n"), Size("dim"), Size("n_lists"), Code((0, 1)))


def _shard(rows):
    """Distances, local ids, candidate counts (2 per query) and the id map of one shard."""
    return (Addr("f32", "m*k", "uniform"), Addr("i32", "m*k", f"index:{rows}"), Addr("i32", "m", "values:2"),
            Addr("i32", rows, f"perm:{rows}"))

SHARED = [
    Entry("ivf_vendor", []),
    Entry("ivf_numeric_mode", []),
    Entry("ivf_flat_search", [SEARCH_ADDRS, SEARCH_PARAMS], dict(INDEX), limits=LIMITS),
    Entry("ivf_flat_partial_search", [SEARCH_ADDRS, SEARCH_PARAMS], dict(INDEX), limits=LIMITS),
    Entry("ivf_finalize_distances", [Addr("f32", "count", "uniform", out=True), Size("count"), Code((0, 1))],
          dict(count=7)),
    Entry("ivf_flat_extend",
          [Seq(INDEX_ADDRS + (Addr("f32", "n_new*dim"), Addr("i32", "n_lists+1", out=True),
                              Addr("u32", "n+n_new", out=True), Addr("f32", "(n+n_new)*dim", out=True),
                              Addr("u32", "n_new", out=True))),
           Seq(INDEX_PARAMS + (Size("n_new"),))],
          dict(INDEX, n_new=5), limits={"n": 2**31 - 1, "n+n_new": 2**31 - 1}),
    Entry("ivf_flat_index_prepare", [Seq(INDEX_ADDRS), Seq(INDEX_PARAMS + (Code((0, 1)),))], dict(INDEX),
          limits=LIMITS),
    Entry("ivf_flat_index_search",
          [RESIDENT,
           Seq((Addr("f32", "m*dim"), Addr("f32", "m*k", out=True), Addr("u32", "m*k", out=True),
                Addr("i32", "m", out=True), Addr("i32", "n", "ones"))),
           Seq(INDEX_PARAMS + (Size("m"), Size("k"), Size("n_probes"), Code((0, 1))))],
          dict(INDEX), limits=LIMITS),
    Entry("ivf_flat_index_release", [RESIDENT]),
    Entry("ivf_merge_shards",
          [Seq((Addr("f32", "m*k", out=True), Addr("i32", "m*k", out=True), Addr("i32", "m", out=True))
               + _shard("r0") + _shard("r1")),
           Seq((Int(2), Size("m"), Size("k"), Size("r0"), Size("r1")))],
          dict(m=3, k=2, r0=4, r1=3)),
]

BUILD = dict(n=40, dim=3, n_lists=4)
ENTRIES = [
    Entry("ivf_host_numeric_mode", []),
    Entry("ivf_host_vendor", []),
    Entry("ivf_host_column", []),
    Entry("ivf_host_sabotage", []),
    Entry("ivf_flat_build_and_search",
          [Seq((Addr("f32", "n*dim"), Addr("f32", "m*dim"), Addr("f32", "m*k", out=True), Addr("u32", "m*k", out=True),
                Addr("i32", "m", out=True))),
           Seq((Size("n"), Size("dim"), Size("m"), Size("k"), Size("n_lists"), Size("n_probes"), Int(3, cap=64),
                Code((0, 1)), Int(0)))],
          dict(BUILD, m=6, k=2, n_probes=4), limits=LIMITS),
    Entry("ivf_flat_build",
          [Seq((Addr("f32", "n*dim"), Addr("f32", "n_lists*dim", out=True), Addr("f32", "n_lists", out=True),
                Addr("i32", "n_lists+1", out=True), Addr("u32", "n", out=True), Addr("f32", "n*dim", out=True))),
           Seq((Size("n"), Size("dim"), Size("n_lists"), Int(3, cap=64), Code((0, 1)), Int(0)))],
          dict(BUILD), limits=LIMITS),
] + SHARED + [
    Entry("ivf_shard_plan",
          [Seq((Addr("i32", "n", "perm:n"), Addr("i32", "n_lists+1", "sorted"),
                Addr("i32", "shards*(n_lists+1)", out=True), Addr("i32", "n", out=True), Addr("i32", "n", out=True))),
           Seq((Size("n"), Size("n_lists"), Size("shards")))],
          dict(n=5, n_lists=5, shards=3)),
]
