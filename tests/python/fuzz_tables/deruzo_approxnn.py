"""Argument descriptions of deruzo_approxnn for the entry fuzzer."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

MODULE = "deruzo_approxnn"
EXCEPTIONS = ("Exception",)

# Row ids and list offsets are 32-bit.
LIMITS = {"n": 2**31 - 1}
BUILD = dict(n=64, dim=6, n_lists=4)
# A stored index of one row per list: offsets 0, 1, ..., ids a permutation.
INDEX = dict(n=4, dim=5, n_lists=4, m=3, k=2, n_probes=2)
LISTS = (Addr("f32", "n_lists*dim"), Addr("i32", "n_lists+1", "sorted"), Addr("i32", "n", "perm:n"))
OUTS = (Addr("f32", "m*k", out=True), Addr("i32", "m*k", out=True), Addr("i32", "m", out=True))
KMEANS = (Int(3, cap=64), Int(0))
# Upper bounds where the element count depends on pq_bits or a rounded-up dimension.
PQ_BOOKS = "pq_dim*256*(dim//max(pq_dim,1)+1)"
RABITQ_WORDS = "n*(dim//16+1)"

ENTRIES = [Entry(name, []) for name in (
    "x_ann_py2dizu", "x_ann_numeric_mode", "x_ann_vendor", "x_ann_host_numeric_mode", "x_ann_host_vendor",
    "x_ann_host_column", "x_ann_host_sabotage")] + [
    Entry("x_ann_ivf_pq_build",
          [Seq((Addr("f32", "n*dim"), Addr("f32", "n_lists*dim", out=True), Addr("i32", "n_lists+1", out=True),
                Addr("i32", "n", out=True), Addr("f32", PQ_BOOKS, out=True), Addr("i32", "n*pq_dim", out=True))),
           Seq((Size("n"), Size("dim"), Size("n_lists")) + KMEANS + (Size("pq_dim"), Int(3), Int(2, cap=64)))],
          dict(BUILD, pq_dim=3), limits=LIMITS, exact_counts=False),
    Entry("x_ann_ivf_pq_search",
          [Seq(LISTS + (Addr("f32", PQ_BOOKS), Addr("i32", "n*pq_dim", "index:8"), Addr("f32", "m*dim")) + OUTS +
               (Addr("i32", "n", "ones"),)),
           Seq((Size("n"), Size("dim"), Size("n_lists"), Size("pq_dim"), Int(3), Size("m"), Size("k"),
                Size("n_probes")))],
          dict(INDEX, pq_dim=2), limits=LIMITS, exact_counts=False),
    Entry("x_ann_ivf_sq_build",
          [Seq((Addr("f32", "n*dim"), Addr("f32", "n_lists*dim", out=True), Addr("i32", "n_lists+1", out=True),
                Addr("i32", "n", out=True), Addr("f32", "dim", out=True), Addr("f32", "dim", out=True),
                Addr("i32", "n*dim", out=True))),
           Seq((Size("n"), Size("dim"), Size("n_lists")) + KMEANS)],
          dict(BUILD), limits=LIMITS),
    Entry("x_ann_ivf_sq_search",
          [Seq(LISTS + (Addr("f32", "dim"), Addr("f32", "dim", "uniform"), Addr("i32", "n*dim", "index:256"),
                        Addr("i32", "n", "ones"), Addr("f32", "m*dim")) + OUTS),
           Seq((Size("n"), Size("dim"), Size("n_lists"), Size("m"), Size("k"), Size("n_probes")))],
          dict(INDEX), limits=LIMITS),
    Entry("x_ann_ivf_rabitq_build",
          [Seq((Addr("f32", "n*dim"), Addr("f32", "n_lists*dim", out=True), Addr("i32", "n_lists+1", out=True),
                Addr("i32", "n", out=True), Addr("i32", RABITQ_WORDS, out=True), Addr("f32", "n", out=True),
                Addr("f32", "n", out=True))),
           Seq((Size("n"), Size("dim"), Size("n_lists")) + KMEANS)],
          dict(BUILD), limits=LIMITS, exact_counts=False),
    Entry("x_ann_ivf_rabitq_search",
          [Seq(LISTS + (Addr("i32", RABITQ_WORDS), Addr("f32", "n"), Addr("f32", "n"), Addr("i32", "n", "ones"),
                        Addr("f32", "m*dim")) + OUTS),
           Seq((Size("n"), Size("dim"), Size("n_lists"), Int(0), Size("m"), Size("k"), Size("n_probes")))],
          dict(INDEX), limits=LIMITS, exact_counts=False),
    Entry("x_ann_refine",
          [Seq((Addr("f32", "n*d"), Addr("f32", "m*d"), Addr("i32", "m*c", "index:n"), Addr("f32", "m*k", out=True),
                Addr("i32", "m*k", out=True))),
           Seq((Size("n"), Size("d"), Size("m"), Size("c"), Size("k"), Code((0, 1))))],
          dict(n=20, d=4, m=5, c=6, k=3)),
    Entry("x_ann_cagra_build",
          [Seq((Addr("f32", "n*d"), Addr("i32", "n*g", out=True))),
           Seq((Size("n"), Size("d"), Int(6, cap=64), Size("g")))],
          dict(n=30, d=3, g=4), limits=LIMITS),
    Entry("x_ann_cagra_search",
          [Seq((Addr("f32", "n*d"), Addr("i32", "n*g", "index:n"), Addr("f32", "m*d"), Addr("f32", "m*k", out=True),
                Addr("i32", "m*k", out=True))),
           Seq((Size("n"), Size("d"), Size("g"), Size("m"), Size("k"), Int(8, cap=4096), Int(2, cap=64),
                Int(4, cap=64), Int(3, cap=4096), Int(7)))],
          dict(n=30, d=3, g=4, m=5, k=3), limits=LIMITS),
    Entry("x_ann_filter_topk",
          [Seq((Addr("f32", "m*t"), Addr("i32", "m*t", "index:n"), Addr("i32", "n", "ones"),
                Addr("f32", "m*k", out=True), Addr("i32", "m*k", out=True))),
           Seq((Size("m"), Size("n"), Size("t"), Size("k")))],
          dict(m=4, n=12, t=6, k=3)),
    # O(n²) work per iteration.
    Entry("x_ann_tsne_fit",
          [Seq((Addr("f32", "n*d"), Addr("f32", "2*n", nullable=True), Addr("f32", "2*n", out=True),
                Addr("f32", 1, out=True))),
           Seq((Size("n", cap=2000), Size("d"), Int(20, cap=200), Int(5, cap=200), Float(5.0), Float(12.0),
                Float(100.0), Code((1, 0, 2)), Int(3), Int(0)))],
          dict(n=30, d=3)),
]
