"""Argument descriptions of deruzo_gaussproc's entries for the entry fuzzer."""
import importlib.util
import pathlib

from fuzzlib import Addr, Code, Entry, Float, Int, Seq, Size

# The prediction entries are the same code as in deruzo_gausspred: one description of them.
_spec = importlib.util.spec_from_file_location("_gausspred_table",
                                               pathlib.Path(__file__).with_name("deruzo_gausspred.py"))
_pred = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(_pred)
_PRED, KERNEL, SIZES = _pred.ENTRIES, _pred.KERNEL, _pred.SIZES

MODULE = "deruzo_gaussproc"
EXCEPTIONS = ("Exception",)

_SHARED = {"gp_vendor", "gp_numeric_mode", "gp_py2dizu", "gpr_predict", "gpc_predict", "gpc_ovr_combine"}
_N = Size("nt", cap=600)
# RBF (isotropic) + WHITE in postfix order, and free flags for the two leaves.
_RBF_WHITE = (Addr("i32", "nn", fill="values:2,1,4"), Addr("f32", "nn", fill="ones"),
              Addr("i32", "nn", fill="values:1,0,0"), Addr("f32", "max(nls, 1)", fill="ones"))
_FREE = Addr("i32", "nn", fill="values:1,1,0")

ENTRIES = [e for e in _PRED if e.name in _SHARED] + [
    Entry(name, []) for name in ("gp_host_numeric_mode", "gp_host_vendor", "gp_host_column", "gp_host_sabotage",
                                 "cholesky_profile_jitter")] + [
    Entry("gpr_fit",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt")) + KERNEL
               + (Addr("f32", "nt*nt", out=True), Addr("f32", "nt", out=True), Addr("f64", 5, out=True))),
           Seq((_N, Size("d"), Size("nn", cap=64), Size("nls", cap=64), Float(2.0 ** -20)))],
          dict(SIZES)),
    Entry("gpr_predict_cov",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt*nt", fill="ones"), Addr("f32", "nt"), Addr("f32", "ns*d"))
               + KERNEL + (Addr("f32", "ns", out=True), Addr("f32", "ns*ns", out=True))),
           Seq((_N, Size("d"), Size("ns", cap=600), Size("nn", cap=64), Size("nls", cap=64), Code((0, 2)),
                Code((1, 0)), Float(2.0), Float(3.0)))],
          dict(SIZES)),
    # A factor of 100s keeps V = L^-1 K* small, so the posterior covariance factors.
    Entry("gpr_sample_y",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt*nt", fill="values:100"), Addr("f32", "nt"), Addr("f32", "ns*d"))
               + KERNEL + (Addr("f32", "ns*s", out=True),)),
           Seq((_N, Size("d"), Size("ns", cap=600), Size("nn", cap=64), Size("nls", cap=64), Code((0, 2)),
                Size("s", cap=4096), Int(5), Int(0), Code((1, 0)), Float(2.0), Float(3.0)))],
          dict(SIZES, s=4)),
    Entry("cholesky_factor",
          [Seq((Addr("f32", "n*n", fill="ones"), Addr("f32", "n*n", out=True), Addr("f64", 4, out=True))),
           Seq((Size("n", cap=600), Float(2.0 ** -20)))],
          {"n": 5}),
    Entry("cholesky_solve",
          [Seq((Addr("f32", "n*n", fill="ones"), Addr("f32", "n*r"), Addr("f32", "n*r", out=True))),
           Seq((Size("n", cap=600), Size("r", cap=600), Code((0, 1)), Code((32,)), Float(0.0), Float(0.0)))],
          {"n": 5, "r": 3}),
    # RBF + WHITE with both leaves free; the gradient has at most nn + nls slots.
    Entry("gpr_lml_grad",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt")) + _RBF_WHITE
               + (_FREE, Addr("f64", "nn+nls", out=True), Addr("f64", 2, out=True))),
           Seq((Size("nt", cap=300), Size("d"), Size("nn", cap=64), Size("nls", cap=64), Float(2.0 ** -20)))],
          dict(SIZES, nn=3, nls=1), exact_counts=False),
    # Bounds of ones pin every slot (one evaluation per run) unless the fuzzer changes them.
    Entry("gpr_optimize",
          [Seq((Addr("f32", "nt*d"), Addr("f32", "nt")) + _RBF_WHITE
               + (_FREE, Addr("f32", "2*(nn+nls)", fill="ones"),
                  Addr("f64", "nn+nls", out=True), Addr("f64", "nn+nls", out=True), Addr("f64", "4*(r+1)", out=True))),
           Seq((Size("nt", cap=100), Size("d"), Size("nn", cap=64), Size("nls", cap=64), Float(2.0 ** -20),
                Size("r", cap=8), Int(5), Int(0)))],
          dict(SIZES, nn=3, nls=1, r=2), exact_counts=False),
    # The one-vs-rest form with targets_out: class codes and the class k.
    Entry("gpc_fit",
          [Seq((Addr("f32", "nt*d"), Addr("i32", "nt", fill="labels:3")) + KERNEL
               + (Addr("f32", "nt*nt", out=True), Addr("f32", "nt", out=True), Addr("f32", "nt", out=True),
                  Addr("f64", 3, out=True), Addr("f32", "nt", out=True))),
           Seq((Size("nt", cap=300), Size("d"), Size("nn", cap=64), Size("nls", cap=64), Int(20, cap=100), Int(1)))],
          dict(SIZES)),
    Entry("gp_log64", [Seq((Float(1.0), Float(0.5), Float(3.0)))]),
    Entry("gp_theta_params", [Seq((Float(0.0), Float(-1.5), Float(2.0)))]),
    Entry("gp_restart_uniforms", [Seq((Int(3, cap=4096), Int(2, cap=4096), Int(42), Int(7)))]),
]
