"""Instructions per call of small calls, counted by callgrind, with their buffers apart, one
worker: what listing the buffers and asking whether they meet costs the calls where it weighs
most. Each count is the inclusive cost of the entry function over 1 + CALLS calls in one process
(the interpreter's loop and dispatch left out), per call. A column per build, and the ratio of the last
to the first.

  PYTHONPATH=<any build>/python /usr/bin/python3 bench/placement_instructions.py BUILD [BUILD ...]

BUILD is a build tree (its python/ folder holds the modules). Needs valgrind.
"""
import os
import subprocess
import sys
import tempfile
from concurrent.futures import ThreadPoolExecutor

HERE = os.path.dirname(os.path.abspath(__file__))
CALLS = 500
# How an entry function's name ends (METH_FASTCALL).
ENTRY_SIGNATURE = "(_object*, _object* const*, long)"
# (label, module table, entry, sizes): one row, one query or a few values each.
ROWS = [
    ("x_metrics_scatter_rows", "deruzo_scoringplus", "x_metrics_scatter_rows", {}),
    ("x_ann_ivf_sq_search, one query", "deruzo_approxnn", "x_ann_ivf_sq_search", {"m": 1}),
    ("x_cnn_softmax_xent, one row", "deruzo_convnet", "x_cnn_softmax_xent", {"rows": 1}),
    ("x_cnn_add, 16 values", "deruzo_convnet", "x_cnn_add", {"n": 16}),
    ("x_cnn_relu_backward, 16 values", "deruzo_convnet", "x_cnn_relu_backward", {"n": 16}),
    ("x_ann_ivf_pq_search, one query", "deruzo_approxnn", "x_ann_ivf_pq_search", {"m": 1}),
    ("ivf_flat_search, one query", "deruzo_invlists", "ivf_flat_search", {"m": 1}),
    ("gather_f64 (base)", "deruzo_base", "gather_f64", {"n": 16}),
    ("gather_f64 (treeinfer)", "deruzo_treeinfer", "gather_f64", {"n": 16}),
    ("x_ann_refine, one query", "deruzo_approxnn", "x_ann_refine", {"m": 1}),
    ("x_decomp_rowsum 4x4", "deruzo_factorize", "x_decomp_rowsum", {"rows": 4, "cols": 4}),
    ("scale_shift_ftz_f32, 16", "deruzo_base", "scale_shift_ftz_f32", {"n": 16}),
    ("x_linear_decision, one row", "deruzo_linmodels", "x_linear_decision", {"n": 1}),
    ("xn_nc_decision, one row", "deruzo_proximity", "xn_nc_decision", {"m": 1}),
    ("optimizer_step (seqmodel)", "deruzo_seqmodel", "optimizer_step", {}),
    ("x_trees_tree_shap, one row", "deruzo_treetools", "x_trees_tree_shap", {"n_rows": 1}),
    ("xn_svgp_predict, one row", "deruzo_proximity", "xn_svgp_predict", {"nt": 1}),
    ("xn_sqdist, one row", "deruzo_proximity", "xn_sqdist", {"n": 1}),
    ("x_trees_softmax_rows, small", "deruzo_treetools", "x_trees_softmax_rows", {}),
    ("x_trees_isotonic_predict, small", "deruzo_treetools", "x_trees_isotonic_predict", {}),
    # The other calls bench/placement_check.py times.
    ("x_cnn_gemm 4x4x4", "deruzo_convnet", "x_cnn_gemm", {"M": 4, "NN": 4, "K": 4}),
    ("x_cnn_linear_forward, one row", "deruzo_convnet", "x_cnn_linear_forward", {"rows": 1}),
    ("xn_knn_sq, 1 row against 256", "deruzo_proximity", "xn_knn_sq", {"n": 1, "m": 256, "d": 16, "k": 5}),
    ("x_cnn_sgd, 16 values", "deruzo_convnet", "x_cnn_sgd", {"n": 16}),
    ("rms_norm_forward, one row", "deruzo_trainer", "rms_norm_forward", {"m": 1}),
    ("mamba3_decode_step, small", "deruzo_statespace", "mamba3_decode_step", {}),
    ("cast_f64_to_f32, 16", "deruzo_base", "cast_f64_to_f32", {"n": 16}),
    ("cast_elements, 16", "deruzo_base", "cast_elements", {"n": 16}),
    ("cd_fit, 160x20 (Gram path)", "deruzo_solvers", "cd_fit", {}),
    # One-output scores, whose rows share the lanes of a vector from eight rows on.
    ("qn_decision_function, one row", "deruzo_models", "qn_decision_function", {"n": 1, "k": 1}),
    ("qn_decision_function, 24 rows", "deruzo_models", "qn_decision_function", {"n": 24, "k": 1}),
    ("qn_predict_binary, one row", "deruzo_models", "qn_predict_binary", {"n": 1}),
    ("ols_predict, one row", "deruzo_models", "ols_predict", {"n": 1}),
    # Flat-forest predictions, which read their rows where they lie.
    ("rf_predict_proba, small", "deruzo_randforest", "rf_predict_proba", {}),
    ("forest_host_rf_predict_proba, small", "deruzo_treeinfer", "forest_host_rf_predict_proba", {}),
]

CHILD = """
import sys
sys.path.insert(0, {bench!r})
from placement_check import table_call
call = table_call({module!r}, {entry!r}, {sizes!r})
for _ in range({calls}):
    call()
"""


def count(build, module, entry, sizes):
    """Instructions per call inside the module's entry function (inclusive of all it calls),
    or None when the run failed."""
    with tempfile.TemporaryDirectory() as tmp:
        out = os.path.join(tmp, "cg.out")
        env = dict(os.environ, PYTHONPATH=os.path.join(build, "python"), DERUZO_CPU_THREADS="1")
        env.pop("DERUZO_PLACEMENT_TRACE", None)
        code = CHILD.format(bench=HERE, module=module, entry=entry, sizes=sizes, calls=CALLS)
        r = subprocess.run(["valgrind", "--tool=callgrind", f"--callgrind-out-file={out}", sys.executable, "-c", code],
                           env=env, capture_output=True, text=True)
        if r.returncode != 0 or not os.path.exists(out):
            return None
        text = subprocess.run(["callgrind_annotate", "--inclusive=yes", "--threshold=100", out],
                              capture_output=True, text=True).stdout
    total = 0
    for line in text.splitlines():
        # "  1,234 (12.3%)  file:ns::name_binding(_object*, _object* const*, long) [module.so]"
        name = line.split(":", 1)[-1]
        if ENTRY_SIGNATURE in name and "{lambda" not in name and "deruzo_" in name:
            total += int(line.split()[0].replace(",", ""))
    # One more call than CALLS: table_call checks the call once.
    return total / (CALLS + 1) if total else None


def main(builds):
    with ThreadPoolExecutor(8) as pool:
        got = {(b, r[0]): pool.submit(count, b, r[1], r[2], r[3]) for b in builds for r in ROWS}
    print(f"{'call':34s}" + "".join(f"{os.path.basename(os.path.normpath(b))[:14]:>16s}" for b in builds) + "   ratio")
    for label, *_ in ROWS:
        v = [got[(b, label)].result() for b in builds]
        cells = "".join(f"{x:16.0f}" if x else f"{'-':>16s}" for x in v)
        ratio = f"{v[-1] / v[0]:8.3f}" if v[0] and v[-1] else ""
        print(f"{label:34s}{cells}{ratio}")


if __name__ == "__main__":
    main(sys.argv[1:])
