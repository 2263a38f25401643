"""Argument descriptions of deruzo_density for the entry fuzzer."""
import importlib.util
import os

from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

_spec = importlib.util.spec_from_file_location(
    "fuzz_table_densitypred_shared", os.path.join(os.path.dirname(os.path.abspath(__file__)), "deruzo_densitypred.py"))
_pred = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_pred)

MODULE = "deruzo_density"

N, D = Size("n"), Size("d")
SIZES = {"n": 60, "d": 3}

ENTRIES = [Entry(name, []) for name in (
    "hdbscan_host_numeric_mode", "hdbscan_host_vendor", "hdbscan_host_column", "hdbscan_host_sabotage",
    "hdbscan_vendor", "hdbscan_numeric_mode", "hdbscan_host_predict_sabotage")] + [
    Entry("hdbscan_fit", [
        Seq((Addr("f32", "n*d"), Addr("i32", "n", out=True), Addr("f32", "n", out=True), Addr("i32", 5, out=True),
             Addr("i32", "2*n", out=True), Addr("i32", "2*n", out=True), Addr("f32", "2*n", out=True),
             Addr("i32", "2*n", out=True), Addr("i32", "n", out=True), Addr("f32", "n", out=True))),
        Seq((N, D, Int(4), Int(8), Int(0), Float(1.0), Code((0, 1)), Code((0, 1)), Float(0.0), Code((1,))))],
        dict(SIZES)),
    Entry("hdbscan_generate_prediction_data", [
        Seq((Addr("i32", "nl", fill="labels:ns"), Addr("i32", "ne", fill="values:8"), Addr("i32", "ne", fill="range:0,1"),
             Addr("f32", "ne", fill="uniform"), Addr("i32", "ne", fill="ones"), Addr("i32", "ns", fill="zeros"),
             Addr("f32", "nc", out=True), Addr("i32", "ns", out=True), Addr("i32", "nl", out=True),
             Addr("i32", "ns+1", out=True), Addr("i32", "ne+1", out=True))),
        Seq((Size("nl"), Size("ne"), Size("nc"), Size("ns")))],
        {"nl": 8, "ne": 8, "nc": 1, "ns": 1}, limits={"nl": 2**31 - 1, "ne": 2**31 - 2}),
] + _pred.PREDICT
