"""Calls that copy every input before their first store: the general transformer and Mamba
forwards, the sequence executor's entries. An output laid exactly over an input changes
nothing they read, so the call keeps its workers (it enters no one-worker scope) and gives
the bits of its buffers apart; two outputs over each other send it under the one-worker
scope, and every byte it leaves is the same at every worker count."""
import ctypes
import os

import numpy as np
import pytest

import deruzo_attention as da
import deruzo_nets as dn
import deruzo_seqmodel as sm
import deruzo_statespace as ss
import statespace_support
from statespace_support import M2, M3, inputs
from testutil import WORKER_COUNTS, addr, use_worker_count

RUNTIME = ctypes.CDLL(os.path.join(os.path.dirname(dn.__file__), "libderuzo_runtime.so"))
RUNTIME.deruzo_runtime_scopes_entered.restype = ctypes.c_int64

F32 = np.float32
# How the outputs lie: apart, the first output exactly over the call's input x, or the first
# output at the start of another output.
APART, OVER_INPUT, OVER_OUTPUT = "apart", "over input", "over output"


def inside(block, like):
    """A view shaped as `like` at the start of `block` (which holds at least as many bytes)."""
    flat = block.reshape(-1).view(np.uint8)
    return flat[:like.nbytes].view(like.dtype).reshape(like.shape)


D, H, HKV, HD, FF, MAX, B, L = 256, 4, 2, 64, 1024, 48, 2, 9


def transformer(module, place):
    """A prefill of L positions; y placed as asked (over x, or over the K cache)."""
    rng = np.random.default_rng(3)
    r = lambda *s: (rng.standard_normal(s) * 0.06).astype(F32)  # noqa: E731
    w = [1 + r(D), 1 + r(D), r(H * HD, D), r(HKV * HD, D), r(HKV * HD, D), r(D, H * HD), r(FF, D), r(FF, D),
         r(D, FF)]
    K, V = np.zeros((B, HKV, MAX, HD), F32), np.zeros((B, HKV, MAX, HD), F32)
    x = rng.standard_normal((B, L, D)).astype(F32)
    y = {APART: np.zeros_like(x), OVER_INPUT: x, OVER_OUTPUT: inside(K, x)}[place]
    module.transformer_forward([addr(x)] + [addr(a) for a in w] + [addr(K), addr(V), addr(y)],
                               [B, L, D, H, HKV, HD, FF, MAX, 0, 0])
    return [y.tobytes(), K.tobytes(), V.tobytes()]


def mamba(module, cls, place, monkeypatch):
    """A forward of 20 rows from a fresh state; y placed as asked (over x, or over the
    first of the output states)."""
    monkeypatch.setattr(statespace_support, "ss", module)
    blk = cls(64, 2, seed=4)
    x = inputs(2, 20, 64, seed=5)
    last = blk.h_final if cls is M2 else blk.outs["h"]
    y = {APART: None, OVER_INPUT: x, OVER_OUTPUT: inside(last, x)}[place]
    y = blk.forward(x, 20, y=y)
    outs = {"h_final": blk.h_final} if cls is M2 else blk.outs
    return [y.tobytes()] + [v.tobytes() for v in blk.state.values()] + [v.tobytes() for v in outs.values()]


T, MD, MF, E, TOPK = 300, 48, 16, 8, 2


def moe(place):
    """The mixture of experts; y placed as asked (over x, or over the router logits)."""
    rng = np.random.default_rng(6)
    x = rng.standard_normal((T, MD)).astype(F32)
    router = (rng.standard_normal((E, MD)) * 0.3).astype(F32)
    gate_up = (rng.standard_normal((E, 2 * MF, MD)) * 0.2).astype(F32)
    down = (rng.standard_normal((E, MD, MF)) * 0.2).astype(F32)
    logits = np.full((T, E), 7, F32)
    sel, wts = np.full((T, TOPK), 7, F32), np.full((T, TOPK), 7, F32)
    # y is wider than the logits: the logits go at y's start when the two meet.
    y = {APART: np.full((T, MD), 7, F32), OVER_INPUT: x, OVER_OUTPUT: np.full((T, MD), 7, F32)}[place]
    if place == OVER_OUTPUT:
        logits = inside(y, logits)
    sm.moe_forward([addr(x), addr(router), addr(gate_up), addr(down), addr(y), addr(logits), addr(sel), addr(wts)],
                   [T, MD, MF, E, TOPK, 1])
    return [y.tobytes(), logits.tobytes(), sel.tobytes(), wts.tobytes()]


CALLS = {
    "nets transformer": lambda place, mp: transformer(dn, place),
    "attention transformer": lambda place, mp: transformer(da, place),
    "statespace mamba2": lambda place, mp: mamba(ss, M2, place, mp),
    "nets mamba3": lambda place, mp: mamba(dn, M3, place, mp),
    "seqmodel moe": lambda place, mp: moe(place),
}


def scoped(run):
    """run()'s result and the one-worker scopes it entered."""
    before = RUNTIME.deruzo_runtime_scopes_entered()
    got = run()
    return got, RUNTIME.deruzo_runtime_scopes_entered() - before


@pytest.mark.parametrize("call", CALLS)
def test_output_over_input_keeps_the_workers_and_the_bits(call, monkeypatch):
    use_worker_count(monkeypatch, "1")
    want, _ = scoped(lambda: CALLS[call](APART, monkeypatch))
    for workers in WORKER_COUNTS:
        use_worker_count(monkeypatch, workers)
        got, scopes = scoped(lambda: CALLS[call](OVER_INPUT, monkeypatch))
        assert scopes == 0, f"workers {workers}"
        assert got[1:] == want[1:], f"workers {workers}"
        # y was written over x, so it holds y: the bytes of y apart.
        assert got[0] == want[0], f"workers {workers}"


@pytest.mark.parametrize("call", CALLS)
def test_outputs_over_each_other_run_as_one_worker(call, monkeypatch):
    results = []
    for workers in WORKER_COUNTS:
        use_worker_count(monkeypatch, workers)
        got, scopes = scoped(lambda: CALLS[call](OVER_OUTPUT, monkeypatch))
        assert scopes >= 1, f"workers {workers}"
        results.append(got)
    assert all(r == results[0] for r in results[1:])
