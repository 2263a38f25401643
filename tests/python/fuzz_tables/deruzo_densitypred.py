"""Argument descriptions of deruzo_densitypred for the entry fuzzer. The baseline model is
a condensed tree whose root is the one selected cluster; deruzo_density reuses PREDICT."""
from fuzzlib import Addr, Entry, Int, Seq, Size

MODULE = "deruzo_densitypred"

M, D, NE, NC, NS, NX, NQ, CNT = (Size(s) for s in ("m", "d", "ne", "nc", "ns", "nx", "nq", "cnt"))
SIZES = {"m": 8, "d": 2, "ne": 8, "nc": 1, "ns": 1, "nx": 1, "nq": 3, "cnt": 4}
LIMITS = {"m": 2**31 - 1, "ne": 2**31 - 2}

X = Addr("f32", "m*d")
CORE = Addr("f32", "m", fill="uniform")
LABELS = Addr("i32", "m", fill="labels:ns")
PARENTS = Addr("i32", "ne", fill="values:8")
LAMBDAS = Addr("f32", "ne", fill="uniform")
DEATHS = Addr("f32", "nc", fill="ones")
SELECTED = Addr("i32", "ns", fill="values:8")
IIC = Addr("i32", "ne+1", fill="range:0,1")
EXEMPLARS = Addr("i32", "nx", fill="index:m")
OFFSETS = Addr("i32", "ns+1", fill="range:0,1")
POINTS = Addr("f32", "nq*d")

PREDICT = [
    Entry("hdbscan_approximate_predict", [
        Seq((X, CORE, LABELS, LAMBDAS, DEATHS, SELECTED, IIC, POINTS, Addr("i32", "nq", out=True),
             Addr("f32", "nq", out=True))),
        Seq((M, D, NE, NC, NS, NQ, Int(2)))], dict(SIZES), limits=dict(LIMITS)),
    Entry("hdbscan_membership_vector", [
        Seq((X, CORE, LABELS, PARENTS, LAMBDAS, DEATHS, SELECTED, IIC, EXEMPLARS, OFFSETS, POINTS,
             Addr("f32", "nq*ns", out=True))),
        Seq((M, D, NE, NC, NS, NX, NQ, Int(2)))], dict(SIZES), limits=dict(LIMITS)),
    Entry("hdbscan_all_points_membership_vectors", [
        Seq((X, PARENTS, LAMBDAS, DEATHS, SELECTED, IIC, EXEMPLARS, OFFSETS, Addr("f32", "cnt*ns", out=True))),
        Seq((M, D, NE, NC, NS, NX, Int(2), CNT))], dict(SIZES), limits=dict(LIMITS)),
]

ENTRIES = [Entry(name, []) for name in (
    "hdbscan_infer_host_numeric_mode", "hdbscan_infer_host_vendor", "hdbscan_infer_host_column",
    "hdbscan_infer_host_sabotage", "hdbscan_vendor", "hdbscan_numeric_mode")] + PREDICT
