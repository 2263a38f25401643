"""deruzo_proximity element and row steps with their output laid exactly over an input (same
start, same length): element i (or row i) of the output comes from element i (row i) of that
input alone, read before it is stored, so such a call keeps its parallel path and gives the
bits of the same call with its buffers apart, at every worker count. And the calls that read
or copy every input before their first store, with an output laid over the start of an
input: the same."""
import struct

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
        # Local outlier scores: neighbour lists into 500 reference rows, their densities, the
        # query densities and the scores.
        "nb": rng.integers(0, 500, N * 4).astype(I32), "ref_lrd": (rng.random(500) + 0.5).astype(F),
        "lrd": (rng.random(N) + 0.5).astype(F), "score": np.zeros(N, F),
        # Centroid shrinkage: 40 classes of 50 features.
        "X": rng.standard_normal((N, 50)).astype(F), "cent": rng.standard_normal((40, 50)).astype(F),
        "counts": rng.integers(1, 100, 40).astype(F), "sd": (rng.random(50) + 0.1).astype(F),
        "R": np.zeros((40, 50), F), "D": np.zeros((40, 50), F),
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
    "lof_score_over_query_densities": (lambda b: xp.xn_lof_score(
        [addr(b["nb"]), addr(b["ref_lrd"]), addr(b["lrd"]), addr(b["score"])], [4, N, 0], None), "score", "lrd"),
    "nc_shrink_over_centroids": (lambda b: xp.xn_nc_shrink(
        [addr(b["X"]), addr(b["cent"]), addr(b["counts"]), addr(b["sd"]), addr(b["R"]), addr(b["D"])],
        [N, 50, 40, 1], [0.1, 0.5]), "R", "cent"),
    "nc_shrink_unshrunk_over_centroids": (lambda b: xp.xn_nc_shrink(
        [addr(b["X"]), addr(b["cent"]), addr(b["counts"]), addr(b["sd"]), addr(b["R"]), addr(b["D"])],
        [N, 50, 40, 0], [0.1, 0.5]), "R", "cent"),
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


TOL = struct.unpack("<Q", struct.pack("<d", 1e-7))[0]


def read_first_arrays(seed):
    rng = np.random.default_rng(seed)
    n = 300
    A = (rng.random((n, n)) < 0.05).astype(F) * rng.random((n, n)).astype(F)
    S = A + A.T
    P = A / np.maximum(A.sum(1, keepdims=True), F(1))
    M = rng.standard_normal((n, n)).astype(F)
    return {
        "A": A, "S": S, "P": P.astype(F), "M": (M + M.T).astype(F), "x": np.full(n, 1 / n, F),
        "v": np.full(n, 1 / n, F), "w": np.full(n, 1 / n, F), "dmask": (A.sum(1) == 0).astype(I32),
        "F": rng.random((n, 3)).astype(F), "Y": (rng.random((n, 3)) < 0.3).astype(F),
        "umask": rng.integers(0, 2, n).astype(I32), "labels": np.arange(n, dtype=I32),
        "a": rng.standard_normal(9000).astype(F), "b": rng.standard_normal(9000).astype(F),
        "info": np.zeros(2, I32), "stats": np.zeros(2, F), "sum": np.zeros(1, F), "rounds": np.zeros(1, np.uint32),
        "flags": np.zeros(2, I32), "comm": np.zeros(n, I32), "ev": np.zeros(n, F), "V": np.zeros((n, n), F),
    }


# name -> (call(buffers), the output, the input whose start it is laid over)
READ_FIRST = {
    "absdiff_sum": (lambda b: xp.xn_absdiff_sum([addr(b["a"]), addr(b["b"]), addr(b["sum"])], [9000], None),
                    "sum", "a"),
    "graph_symmetry": (lambda b: xp.xn_graph_symmetry([addr(b["A"]), addr(b["flags"])], [300], None), "flags", "A"),
    "pr_iterate_info_over_the_matrix": (lambda b: xp.xn_pr_iterate(
        [addr(b["P"]), addr(b["x"]), addr(b["v"]), addr(b["w"]), addr(b["dmask"]), addr(b["info"])],
        [300, 50, TOL >> 32, TOL & 0xFFFFFFFF], [0.85]), "info", "P"),
    "pr_iterate_ranks_over_the_teleport": (lambda b: xp.xn_pr_iterate(
        [addr(b["P"]), addr(b["x"]), addr(b["v"]), addr(b["w"]), addr(b["dmask"]), addr(b["info"])],
        [300, 50, TOL >> 32, TOL & 0xFFFFFFFF], [0.85]), "x", "v"),
    "cc_iterate": (lambda b: xp.xn_cc_iterate([addr(b["S"]), addr(b["labels"]), addr(b["rounds"])], [300], None),
                   "rounds", "S"),
    "lp_iterate_F_over_Y": (lambda b: xp.xn_lp_iterate(
        [addr(b["P"]), addr(b["F"]), addr(b["Y"]), addr(b["umask"]), addr(b["info"])],
        [300, 3, 30, 0, TOL >> 32, TOL & 0xFFFFFFFF], [0.5]), "F", "Y"),
    "louvain": (lambda b: xp.xn_louvain([addr(b["S"]), addr(b["comm"]), addr(b["stats"])], [300, 10], [1.0, 1e-7]),
                "comm", "S"),
    "eigh_vectors_over_the_matrix": (lambda b: xp.xn_eigh([addr(b["M"]), addr(b["ev"]), addr(b["V"])], [300], None),
                                     "V", "M"),
    "eigh_values_over_the_matrix": (lambda b: xp.xn_eigh([addr(b["M"]), addr(b["ev"]), addr(b["V"])], [300], None),
                                    "ev", "M"),
}


@pytest.mark.parametrize("name", list(READ_FIRST))
def test_output_over_an_input_read_first_gives_the_apart_bits(monkeypatch, name):
    call, out, over = READ_FIRST[name]

    def over_start(b):
        return b[over].reshape(-1).view(b[out].dtype)[:b[out].size].reshape(b[out].shape)

    # Apart, the output starts as the bytes it holds when laid over the input (the start
    # vectors and labels are read before they are overwritten).
    apart = read_first_arrays(3)
    apart[out][...] = over_start(apart)
    call(apart)

    def placed():
        b = read_first_arrays(3)
        b[out] = over_start(b)
        call(b)
        return {k: b[k].copy() for k in b}

    for got in results_per_worker_count(monkeypatch, placed):
        assert got[out].tobytes() == apart[out].tobytes()
        for k in got:
            if k not in (out, over):
                assert got[k].tobytes() == apart[k].tobytes(), k
