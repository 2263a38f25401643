"""deruzo_factorize's manifold-learning entries for the entry fuzzer (joined to its table)."""
from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

I31 = 2**31 - 1


def _graph(name, args, sizes, **kw):
    return Entry("x_decomp_graph_" + name, args, sizes, **kw)


def _neighbour_matrix(name):
    return _graph(name, [Addr("f32", "n*k", fill="index:n"), Addr("f32", "n*k"), Addr("f32", "n*n", out=True),
                         Seq((Size("n", cap=512), Size("k")))], {"n": 6, "k": 3}, limits={"n": I31, "k": I31})


ENTRIES = [
    Entry("x_decomp_lle_local", [Addr("f32", "n*d"), Addr("f32", "n*k", fill="index:n"),
                                 Addr("f32", "n*k*n", out=True),
                                 Seq((Code((1, 0, 2)), Size("n", cap=128), Size("d", cap=64), Size("k", cap=24),
                                      Size("m", cap=4))), Seq((Float(1e-3),))],
          {"n": 7, "d": 3, "k": 5, "m": 1},
          limits={"n*n*k": I31, "n*k*k": I31, "n": 2**24 - 1, "d": I31, "k": I31, "m": I31},
          exact_counts=False),
    Entry("x_decomp_lle_apply", [Addr("f32", "n*k"), Addr("f32", "n*k", fill="index:nf"), Addr("f32", "nf*c"),
                                 Addr("f32", "n*c", out=True), Seq((Size("n"), Size("nf"), Size("k"), Size("c")))],
          {"n": 5, "nf": 7, "k": 3, "c": 2}, limits={"n*c": I31, "nf*c": I31, "n*k": I31}),
    Entry("x_decomp_dijkstra_rows", [Addr("f32", "n*n"), Addr("f32", "n*n", out=True), Addr("f32", "n", out=True),
                                     Seq((Size("n", cap=512),))], {"n": 6}, limits={"n": I31}),
    _graph("knn", [Addr("f32", "rows*cols"), Addr("f32", "rows*k", out=True), Addr("f32", "rows*k", out=True),
                   Seq((Size("rows"), Size("cols"), Size("k"), Code((1, 0))))],
           {"rows": 5, "cols": 6, "k": 3}, limits={"rows": I31, "cols": 2**24 - 1, "k": I31}),
    _neighbour_matrix("knn_dense"),
    _neighbour_matrix("lle_iw"),
    _graph("radius", [Addr("f32", "n*n"), Addr("f32", "n*n", out=True), Seq((Size("n", cap=512),)), Float(1.5)],
           {"n": 6}, limits={"n": I31}),
    _graph("radius_geo", [Addr("f32", "n*m", fill="uniform"), Addr("f32", "m*m"), Addr("f32", "n*m", out=True),
                          Seq((Size("n", cap=512), Size("m", cap=512))), Float(0.5)],
           {"n": 4, "m": 6}, limits={"n": I31, "m": I31}),
    _graph("components", [Addr("f32", "n*n"), Addr("f32", "n", out=True), Seq((Size("n", cap=512),))], {"n": 6},
           limits={"n": I31}),
    _graph("join", [Addr("f32", "n*n", out=True), Addr("f32", "n*n"), Addr("f32", "n", fill="labels:h"),
                    Seq((Size("n", cap=512), Size("h", cap=512)))], {"n": 8, "h": 3}, limits={"n": I31, "h": I31}),
    _graph("dijkstra", [Addr("f32", "n*n"), Addr("f32", "n*n", out=True), Seq((Size("n", cap=512),))], {"n": 6},
           limits={"n": I31}),
]

# One 3-point pair order (pairs 1, 2, 5 of the matrix; dissimilarities 1, 2, 2 in two groups).
_PAIRS = (Addr("f32", "m", fill="values:1,2,2"), Addr("i32", "m", fill="values:1,2,5"),
          Addr("i32", "m", fill="values:1,2,2"), Addr("i32", "g+1", fill="values:0,1,3"),
          Addr("f32", "g", out=True), *(Addr("i32", "g", out=True) for _ in range(5)), Addr("f32", "g", out=True))

ENTRIES += [
    Entry("x_decomp_mds_setup", [Addr("f32", "n*n"), Addr("f32", "max(n*(n-1)//2, 1)", out=True),
                                 Addr("i32", "max(n*(n-1)//2, 1)", out=True),
                                 Addr("i32", "max(n*(n-1)//2, 1)", out=True),
                                 Addr("i32", "max(n*(n-1)//2, 1)+1", out=True), Seq((Size("n", cap=256),))],
          {"n": 6}, limits={"n": 46340}),
    Entry("x_decomp_mds_disp", [Addr("f32", "n*n", fill="uniform"), Addr("f32", "n*n", out=True), Seq(_PAIRS),
                                Seq((Size("n"), Size("m"), Size("g"), Code((0, 1))))],
          {"n": 3, "m": 3, "g": 2}, limits={"n": 46340}),
]

ENTRIES += [
    Entry("x_decomp_mds_fit", [Addr("f32", "n*n", fill="uniform"), Addr("f32", "n*s*k"), Addr("f32", "n*k", out=True),
                               Seq((Size("n", cap=64), Size("k", cap=8), Size("s", cap=4), Int(5, cap=40),
                                    Code((1, 0)), Code((0, 1)))), Seq((Float(1e-3),))],
          {"n": 7, "k": 2, "s": 2}, limits={"n*n": I31, "n*s*k": I31, "n": I31, "k": I31, "s": I31}),
]

ENTRIES += [
    Entry("x_decomp_lle_iterate", [Addr("f32", "n*n"), Addr("f32", "n*n", fill="ones"), Addr("f32", "n", fill="perm:n"),
                                   Addr("f32", "n", fill="perm:n"), Addr("f32", "n"),
                                   Seq((Addr("f32", "nr*p", out=True), Addr("f32", "nr*k", out=True),
                                        Addr("f32", "p", out=True))),
                                   Seq((Size("n", cap=48), Size("nr", cap=48), Size("k", cap=8), Size("p", cap=8),
                                        Int(3, cap=20), Int(7))), Seq((Float(0.0), Float(1e-3), Float(0.0)))],
          {"n": 8, "nr": 7, "k": 2, "p": 3}, limits={"n*n": I31, "n": I31, "nr": I31, "k": I31, "p": I31}),
]
