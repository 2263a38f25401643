"""deruzo_statespace.mamba3_backward: the entry's refusals and their order, the slots it
writes, every gradient against central differences of the float64 numpy Mamba-3 forward
(loss ⟨grad_output, y⟩) from a zero state, the stage timing lines and the bits."""
import os
import subprocess
import sys

import numpy as np
import pytest

from statespace_support import (SENTINEL, addr, check_gradients_by_differences, check_input_alias, m3_weights,
                                numpy_block3, ss)

NAN = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"
# Gradient slots follow the weights: input, then the nine weights in slot order.
W_ORDER = ["norm", "in_proj", "dt_b", "B_norm", "C_norm", "B_bias", "C_bias", "D", "out_proj"]
PAD = 16  # sentinel values after every gradient buffer: a slot gets exactly its count
STEPS = ["proj_a", "proj_b", "gate_skip", "reduce", "qkdot", "s16_s15", "join_rotary", "seg_adt", "s17_state",
         "s17_operands", "join_s16_s17", "s15_only", "rotary_only", "dacs_to_adt", "join_two", "adt_product",
         "a_heavy_tail", "join_current", "angle", "join_two", "dt_partial", "reduce", "bcnorm", "bcnorm", "reduce",
         "reduce", "pack_in_proj", "proj_a", "proj_b", "block_norm", "reduce"]


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def problem(dm, B, L, seed=1):
    w = m3_weights(dm, seed=seed)
    rng = np.random.default_rng(seed + 100)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    return w, x, g


def padded(shape):
    """A sentinel buffer with PAD extra values, and the view of its first prod(shape)."""
    n = int(np.prod(shape))
    full = np.full(n + PAD, SENTINEL, np.float32)
    return full, full[:n].reshape(shape)


def addresses(w, x, g, outs):
    return [addr(x)] + [addr(w[k]) for k in W_ORDER] + [addr(g)] + [addr(o) for o in outs]


def call(w, x, g, B, L, alias_input=False):
    dm = w["norm"].shape[0]
    bufs = [padded(x.shape)] + [padded(w[k].shape) for k in W_ORDER]
    if alias_input:
        bufs[0] = (None, x)
    assert ss.mamba3_backward(addresses(w, x, g, [b[0] if b[0] is not None else b[1] for b in bufs]),
                              [B, L, dm]) == 0
    for full, _ in bufs:
        if full is not None:
            assert (full[-PAD:] == SENTINEL).all(), "a gradient ran past its slot"
    return dict(zip(["x"] + W_ORDER, [b[1] for b in bufs]))


def loss64(w, x, g, B, L):
    nh = w["norm"].shape[0] // 32
    y, _, _ = numpy_block3(w, x, B, L, np.zeros((B, nh, 32)), np.zeros((B, nh, 64, 128)))
    return float(np.sum(y * g))


@pytest.mark.parametrize("dm", [32, 64])
@pytest.mark.parametrize("L", [1, 7, 64, 65, 130])
def test_gradients_match_central_differences(dm, L):
    B = 2
    w, x, g = problem(dm, B, L, seed=dm + L)
    grads = call(w, x, g, B, L)
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    x64, g64 = x.astype(np.float64), g.astype(np.float64)
    # dt stays far below the softplus switch at 20 and A far from its clamp.
    proj = x64 @ w64["in_proj"].T
    assert np.abs(proj).max() < 10 and w64["dt_b"].max() < 0
    check_gradients_by_differences(grads, w64, x64, lambda ww, xx: loss64(ww, xx, g64, B, L), ["x"] + W_ORDER,
                                   np.random.default_rng(L), 2)


def test_zero_output_projection_passes_grad_output_through():
    B, L, dm = 2, 9, 32
    w, x, g = problem(dm, B, L)
    w["out_proj"][...] = 0
    grads = call(w, x, g, B, L)
    assert grads["x"].tobytes() == g.tobytes()
    assert np.abs(grads["out_proj"]).max() > 0
    for k in W_ORDER[:-1]:
        assert (grads[k] == 0).all(), k


def test_input_gradient_may_overwrite_the_input():
    B, L, dm = 2, 6, 32
    w, x, g = problem(dm, B, L)
    check_input_alias(call, w, x, g, B, L, W_ORDER)


def test_bits_repeat_and_do_not_depend_on_worker_count(monkeypatch):
    B, L, dm = 2, 70, 64
    w, x, g = problem(dm, B, L)
    runs = []
    for t in ("1", "3", None, None):
        if t is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", t)
        runs.append({k: v.tobytes() for k, v in call(w, x, g, B, L).items()})
    assert runs[0] == runs[1] == runs[2] == runs[3]


_TIMED = """import sys
sys.path.insert(0, {tests!r})
from test_statespace_mamba3_backward import call, problem
w, x, g = problem(32, 2, 5)
call(w, x, g, 2, 5)
"""


@pytest.mark.parametrize("value,lines", [(None, 0), ("", 0), ("0", 33), ("false", 33)])
def test_timing_lines(value, lines):
    env = {k: v for k, v in os.environ.items() if k != "DERUZO_MAMBA_TIMING"}
    if value is not None:
        env["DERUZO_MAMBA_TIMING"] = value
    out = subprocess.run([sys.executable, "-c", _TIMED.format(tests=os.path.dirname(__file__))], env=env,
                         capture_output=True, text=True, check=True).stdout.splitlines()
    assert len(out) == lines
    if lines:
        labels = []
        for ln in out:
            head, ms, unit = ln.rsplit(" ", 2)
            assert head.startswith("timing m3bwd.") and unit == "ms" and float(ms) >= 0, ln
            labels.append(head[len("timing m3bwd."):])
        assert labels == ["mamba3_block_forward"] + STEPS + ["downloads"]


def _grads_of(dm, B, L):
    return [np.full(n, SENTINEL, np.float32) for n in
            (B * L * dm, dm, (4 * dm + 3 * (dm // 32) + 288) * dm, dm // 32, 128, 128, 4 * dm, 4 * dm, dm // 32,
             2 * dm * dm)]


# Sizes refused before any buffer is read: the buffers are those of B = 2, L = 3, d_model 32.
@pytest.mark.parametrize("make,text", [
    (lambda a, p: (a[:20], p), "mamba3 backward: expected 21 addresses and 3 scalars"),
    (lambda a, p: (a, p + [1]), "mamba3 backward: expected 21 addresses and 3 scalars"),
    (lambda a, p: (a, [0, 3, 32]), "mamba3 backward: B, L and d_model must be positive"),
    (lambda a, p: ([0] * 21, [2, 0, 32]), "mamba3 backward: B, L and d_model must be positive"),
    (lambda a, p: (a, [2, 3, -32]), "mamba3 backward: B, L and d_model must be positive"),
    (lambda a, p: ([0] * 21, [2048, 65, 2048]),
     "mamba3 backward: B*nc*nheads*8192 must be below 2^31, got 2147483648"),
    (lambda a, p: ([0] * 21, [2048, 64, 2048]),
     "mamba3 backward: B*keep*nheads*323 must be below 2^31, got 2709520384"),
    (lambda a, p: ([0] * 21, [2**16, 2**16, 32]),
     "mamba3 backward: B*L*W must be below 2^31, got " + str(2**32 * 419)),
    (lambda a, p: ([0] * 21, [2**40, 2**40, 32]), "mamba3 backward: B*L*W must be below 2^31, got " + str(2**63 - 1)),
    (lambda a, p: (a[:4] + [0] + a[5:], p), "mamba3 backward: null buffer address at slot 4"),
    (lambda a, p: (a, [2, 3, 48]),
     "Mamba3Dims: d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got 48"),
])
def test_entry_refusals(make, text):
    B, L, dm = 2, 3, 32
    w, x, g = problem(dm, B, L)
    outs = _grads_of(dm, B, L)
    a, p = make(addresses(w, x, g, outs), [B, L, dm])
    assert raises(ss.mamba3_backward, a, p) == text
    for v in outs:
        assert (v == SENTINEL).all()


@pytest.mark.parametrize("spoil,text", [
    (lambda x, g, w: g.reshape(-1).__setitem__(3, np.inf),
     "mamba3 backward: non-finite grad_output at flat index 3"),
    (lambda x, g, w: (g.reshape(-1).__setitem__(5, np.nan), g.reshape(-1).__setitem__(3, np.inf)),
     "mamba3 backward: non-finite grad_output at flat index 3"),
    (lambda x, g, w: (x.reshape(-1).__setitem__(1, np.nan), g.reshape(-1).__setitem__(0, np.nan)),
     "mamba: NaN in x at flat index 1" + NAN),
    (lambda x, g, w: (x.reshape(-1).__setitem__(4, -np.inf), g.reshape(-1).__setitem__(0, np.nan)),
     "mamba: infinity in x at flat index 4 REFUSED (row 39)"),
    (lambda x, g, w: w["C_bias"].reshape(-1).__setitem__(2, np.nan), "mamba: NaN in C_bias at flat index 2" + NAN),
])
def test_nonfinite_refusals_write_nothing(spoil, text):
    B, L, dm = 2, 3, 32
    w, x, g = problem(dm, B, L)
    spoil(x, g, w)
    outs = _grads_of(dm, B, L)
    assert raises(ss.mamba3_backward, addresses(w, x, g, outs), [B, L, dm]) == text
    for v in outs:
        assert (v == SENTINEL).all()
