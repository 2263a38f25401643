"""deruzo_proximity element and row steps with their output laid exactly over an input (same
start, same length): element i (or row i) of the output comes from element i (row i) of that
input alone, read before it is stored, so such a call keeps its parallel path and gives the
bits of the same call with its buffers apart, at every worker count."""
import numpy as np
import pytest

import deruzo_proximity as xp
from testutil import addr, results_per_worker_count

F = np.float32
I32 = np.int32


def arrays(seed):
    rng = np.random.default_rng(seed)
    n, c = 3000, 5
    x = (rng.standard_normal(n * c) * 3).astype(F)
    x[::97] = 0.0
    return {
        "x": x, "y": rng.standard_normal(n * c).astype(F), "u": (rng.random(n * c) * 1.5).astype(F),
        "flags": rng.integers(0, 2, c).astype(I32), "mask": rng.integers(0, 2, n).astype(I32),
        "A": rng.random((300, 300)).astype(F), "deg": (rng.random(300) * 40).astype(F),
        "px": rng.random(300).astype(F), "pv": rng.random(300).astype(F), "pw": rng.random(300).astype(F), "pm": rng.integers(0, 2, 300).astype(I32),
        "out": np.zeros(n * c, F), "iout": np.zeros(n * c, I32), "L": np.zeros((300, 300), F),
        "pout": np.zeros(300, F),
    }


N, C = 3000, 5

# name -> (call(buffers), the output, the input it is laid over)
CASES = {
    "mask_value": (lambda b: xp.xn_p2v_mask_value([addr(b["x"]), addr(b["out"])], [N * C], [0.0]), "out", "x"),
    "sign_label": (lambda b: xp.xn_p2v_sign_label([addr(b["x"]), addr(b["iout"])], [N * C, 1], [0.0]), "iout", "x"),
    "negate": (lambda b: xp.xn_p2v_negate([addr(b["x"]), addr(b["out"])], [N * C], None), "out", "x"),
    "zero_cols": (lambda b: xp.xn_p2v_zero_cols([addr(b["x"]), addr(b["flags"]), addr(b["out"])], [N, C], None),
                  "out", "x"),
    "skew_weights": (lambda b: xp.xn_skew_weights([addr(b["u"]), addr(b["out"])], [N * C], None), "out", "u"),
    "ls_clamp_over_x": (lambda b: xp.xn_ls_clamp([addr(b["x"]), addr(b["y"]), addr(b["out"])], [N * C], [0.5]),
                        "out", "x"),
    "ls_clamp_over_y": (lambda b: xp.xn_ls_clamp([addr(b["x"]), addr(b["y"]), addr(b["out"])], [N * C], [0.5]),
                        "out", "y"),
    "lp_clamp_over_p": (lambda b: xp.xn_lp_clamp([addr(b["u"]), addr(b["y"]), addr(b["mask"]), addr(b["out"])],
                                                 [N, C], None), "out", "u"),
    "lp_clamp_over_y": (lambda b: xp.xn_lp_clamp([addr(b["u"]), addr(b["y"]), addr(b["mask"]), addr(b["out"])],
                                                 [N, C], None), "out", "y"),
    "softmax": (lambda b: xp.xn_softmax([addr(b["x"]), addr(b["out"])], [N, C], None), "out", "x"),
    "log_softmax": (lambda b: xp.xn_log_softmax([addr(b["x"]), addr(b["out"])], [N, C], None), "out", "x"),
    "row_normalize": (lambda b: xp.xn_row_normalize([addr(b["u"]), addr(b["out"])], [N, C], None), "out", "u"),
    "ls_laplacian": (lambda b: xp.xn_ls_laplacian([addr(b["A"]), addr(b["L"])], [300], None), "L", "A"),
    "ls_laplacian_deg": (lambda b: xp.xn_ls_laplacian_deg([addr(b["A"]), addr(b["deg"]), addr(b["L"])], [300], None),
                         "L", "A"),
    "pagerank_step_over_v": (lambda b: xp.xn_pagerank_step(
        [addr(b["A"]), addr(b["px"]), addr(b["pv"]), addr(b["pw"]), addr(b["pm"]), addr(b["pout"])], [300], [0.85]),
        "pout", "pv"),
    "pagerank_step_over_w": (lambda b: xp.xn_pagerank_step(
        [addr(b["A"]), addr(b["px"]), addr(b["pv"]), addr(b["pw"]), addr(b["pm"]), addr(b["pout"])], [300], [0.85]),
        "pout", "pw"),
}


@pytest.mark.parametrize("name", list(CASES))
def test_output_exactly_over_its_input_gives_the_apart_bits(monkeypatch, name):
    call, out, over = CASES[name]
    apart = arrays(7)
    call(apart)

    def in_place():
        b = arrays(7)
        b[out] = b[over].view(b[out].dtype)
        call(b)
        return b[out].copy()

    for got in results_per_worker_count(monkeypatch, in_place):
        assert got.tobytes() == apart[out].tobytes()
