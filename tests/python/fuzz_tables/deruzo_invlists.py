"""Argument descriptions of deruzo_invlists for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Int, Seq, Size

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

SHARED = [
    Entry("ivf_vendor", []),
    Entry("ivf_numeric_mode", []),
    Entry("ivf_flat_search", [SEARCH_ADDRS, SEARCH_PARAMS], dict(INDEX), limits=LIMITS),
    Entry("ivf_flat_partial_search", [SEARCH_ADDRS, SEARCH_PARAMS], dict(INDEX), limits=LIMITS),
    Entry("ivf_finalize_distances", [Addr("f32", "count", "uniform", out=True), Size("count"), Code((0, 1))],
          dict(count=7)),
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
] + SHARED
