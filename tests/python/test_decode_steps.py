"""Decode steps: called from several Python threads at once, each call's working storage is
its own (kept per calling thread, and per worker while a weight range is multiplied), so
sequences decoded side by side give the bits of the same sequences decoded one after another,
for every worker count; a NaN or infinity anywhere a step reads is refused with the general
path's text and first index, every buffer left as it was; y laid over x keeps the step's
workers and gives the bits of its buffers apart."""
import ctypes
import os
import threading

import numpy as np
import pytest

import deruzo_attention as da
import deruzo_nets as dn
import deruzo_statespace as ss
import statespace_support
from attention_reference import Block
from statespace_support import M2, M3, inputs
from testutil import WORKER_COUNTS, addr, use_worker_count

THREADS = 4


def run_side_by_side(jobs):
    """Runs every job on its own thread, all released together; returns their results in order."""
    out, errors = [None] * len(jobs), []
    barrier = threading.Barrier(len(jobs))

    def run(i):
        try:
            barrier.wait()
            out[i] = jobs[i]()
        except Exception as e:  # noqa: BLE001 (re-raised below)
            errors.append(e)

    threads = [threading.Thread(target=run, args=(i,)) for i in range(len(jobs))]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    if errors:
        raise errors[0]
    return out


# ---- transformer ----------------------------------------------------------------------------

D, H, HKV, HD, F, MAX = 256, 4, 2, 64, 1024, 48


def transformer_weights(seed):
    rng = np.random.default_rng(seed)
    r = lambda *s: (rng.standard_normal(s) * 0.06).astype(np.float32)  # noqa: E731
    return [1 + r(D), 1 + r(D), r(H * HD, D), r(HKV * HD, D), r(HKV * HD, D), r(D, H * HD), r(F, D), r(F, D),
            r(D, F)]


def transformer_sequence(module, w, seed, prefill, steps, window=0):
    """A prefill, then decode steps; every y and the final caches, as bytes."""
    rng = np.random.default_rng(seed)
    B, cap = 2, window or MAX
    K, V = np.zeros((B, HKV, cap, HD), np.float32), np.zeros((B, HKV, cap, HD), np.float32)
    x = rng.standard_normal((B, prefill, D)).astype(np.float32)
    y = np.zeros((B, prefill, D), np.float32)
    wa = [addr(a) for a in w]
    n = module.transformer_forward([addr(x)] + wa + [addr(K), addr(V), addr(y)],
                                   [B, prefill, D, H, HKV, HD, F, MAX, 0, window])
    got = []
    for _ in range(steps):
        xt, yt = rng.standard_normal((B, D)).astype(np.float32), np.zeros((B, D), np.float32)
        n = module.transformer_decode_step([addr(xt)] + wa + [addr(K), addr(V), addr(yt)],
                                           [B, D, H, HKV, HD, F, MAX, n, window])
        got.append(yt.tobytes())
    return got + [K.tobytes(), V.tobytes(), n]


@pytest.mark.parametrize("module", [dn, da], ids=["deruzo_nets", "deruzo_attention"])
@pytest.mark.parametrize("workers", WORKER_COUNTS, ids=lambda v: f"workers={v}")
def test_transformer_decode_side_by_side(module, workers, monkeypatch):
    use_worker_count(monkeypatch, workers)
    w = transformer_weights(1)
    # Different prefill lengths and windows, so the threads' caches differ in size.
    specs = [(11 + i, 3 + 2 * i, 0 if i % 2 == 0 else 16) for i in range(THREADS)]
    serial = [transformer_sequence(module, w, seed, p, 8, win) for seed, p, win in specs]
    jobs = [lambda seed=seed, p=p, win=win: transformer_sequence(module, w, seed, p, 8, win) for seed, p, win in specs]
    assert run_side_by_side(jobs) == serial


# A step moves each compact cache row on in place (row g by g positions): many rows of few
# positions move further than they are long, long rows move in several runs, and values the
# caller left past the rows are cleared; a ring takes the new position in its slot. Steps
# give the bits of one forward over every token.
@pytest.mark.parametrize("B,Hkv,hd,prefill,max_tokens,window", [
    (2, 4, 8, 1, 8, 0),
    (1, 2, 64, 1030, 1040, 0),
    (2, 2, 16, 5, 12, 3),
], ids=["short_rows", "long_rows", "ring"])
@pytest.mark.parametrize("workers", WORKER_COUNTS, ids=lambda v: f"workers={v}")
def test_transformer_decode_cache_moves_in_place(B, Hkv, hd, prefill, max_tokens, window, workers, monkeypatch):
    use_worker_count(monkeypatch, workers)
    H = 2 * Hkv if hd < 64 else Hkv
    blk, steps, slots = Block(d=H * hd, H=H, Hkv=Hkv, hd=hd, inter=48, seed=11), 3, window or max_tokens
    x = np.random.default_rng(12).standard_normal((B, prefill + steps, blk.d)).astype(np.float32)
    kf, vf = blk.cache_buffers(B, slots)
    yf = np.zeros((B, prefill + steps, blk.d), np.float32)
    blk.forward(da, x, kf, vf, yf, max_tokens, 0, window)
    kc, vc = blk.cache_buffers(B, slots)
    blk.forward(da, np.ascontiguousarray(x[:, :prefill]), kc, vc, np.zeros((B, prefill, blk.d), np.float32),
                max_tokens, 0, window)
    if window == 0:
        for c in (kc, vc):
            c[B * Hkv * (prefill + 1) * hd + 5:] = 3.0
    for t in range(prefill, prefill + steps):
        yt = np.zeros((B, 1, blk.d), np.float32)
        assert blk.decode(dn, np.ascontiguousarray(x[:, t:t + 1]), kc, vc, yt, max_tokens, t, window) == t + 1
        assert yt.tobytes() == np.ascontiguousarray(yf[:, t:t + 1]).tobytes()
    assert kc.tobytes() == kf.tobytes() and vc.tobytes() == vf.tobytes()


# ---- Mamba ----------------------------------------------------------------------------------

def mamba_sequence(cls, seed, prefill, steps):
    """A prefill, then decode steps on one block; every y and every state and output buffer."""
    blk = cls(64, 2, seed=seed)
    blk.forward(inputs(2, prefill, 64, seed=seed), prefill)
    ys = [blk.forward(inputs(2, 1, 64, seed=seed + 100 + t), 1, decode=True).tobytes() for t in range(steps)]
    outs = blk.outs if cls is M3 else {"h_final": blk.h_final}
    return ys + [v.tobytes() for v in blk.state.values()] + [v.tobytes() for v in outs.values()] + [blk.buf_len]


# Eight heads and two sequences: enough pairs that a task done with its own takes over
# others', and enough in_proj rows for several runs. Steps that cross the end of a chunk give
# the bits at every worker count, and the first two state lists (conv_win or theta, and h)
# of one forward over every row.
@pytest.mark.parametrize("cls,prefill,steps", [(M2, 250, 8), (M3, 60, 8)], ids=["mamba2", "mamba3"])
def test_mamba_decode_of_many_pairs_keeps_its_bits(cls, prefill, steps, monkeypatch):
    def run():
        blk = cls(256, 2, seed=8)
        blk.forward(inputs(2, prefill, 256, seed=8), prefill)
        ys = [blk.forward(inputs(2, 1, 256, seed=80 + t), 1, decode=True).tobytes() for t in range(steps)]
        return ys + [v.tobytes() for v in blk.state.values()] + [blk.buf_len]

    got = []
    for workers in WORKER_COUNTS:
        use_worker_count(monkeypatch, workers)
        got.append(run())
    assert got[1] == got[0] and got[2] == got[0]
    whole = cls(256, 2, seed=8)
    x = np.concatenate([inputs(2, prefill, 256, seed=8).reshape(2, prefill, 256)] +
                       [inputs(2, 1, 256, seed=80 + t).reshape(2, 1, 256) for t in range(steps)], axis=1)
    whole.forward(np.ascontiguousarray(x).reshape(-1, 256), prefill + steps)
    assert [v.tobytes() for v in list(whole.state.values())[:2]] == got[0][steps:steps + 2]
    assert whole.buf_len == got[0][-1]


@pytest.mark.parametrize("module", [ss, dn], ids=["deruzo_statespace", "deruzo_nets"])
@pytest.mark.parametrize("cls", [M2, M3], ids=["mamba2", "mamba3"])
@pytest.mark.parametrize("workers", WORKER_COUNTS, ids=lambda v: f"workers={v}")
def test_mamba_decode_side_by_side(module, cls, workers, monkeypatch):
    # The two modules take the same slots and parameters for these entries.
    monkeypatch.setattr(statespace_support, "ss", module)
    use_worker_count(monkeypatch, workers)
    # Open chunks of different lengths, one of them completing during the steps.
    specs = [(5 + i, (250 if cls is M2 else 60) + 7 * i) for i in range(THREADS)]
    serial = [mamba_sequence(cls, seed, p, 9) for seed, p in specs]
    jobs = [lambda seed=seed, p=p: mamba_sequence(cls, seed, p, 9) for seed, p in specs]
    assert run_side_by_side(jobs) == serial


# ---- y over x --------------------------------------------------------------------------------

# A step reads every input before its first store: y over x (a caller stepping its residual
# stream in place) runs outside the one-worker scope, with the bits of y apart from x.
RUNTIME = ctypes.CDLL(os.path.join(os.path.dirname(dn.__file__), "libderuzo_runtime.so"))
RUNTIME.deruzo_runtime_scopes_entered.restype = ctypes.c_int64


def transformer_in_place(module, in_place):
    """A prefill, then decode steps with y over x (or apart); every y, the caches, and the
    one-worker scopes the steps entered."""
    w = transformer_weights(7)
    rng = np.random.default_rng(8)
    B = 2
    K, V = np.zeros((B, HKV, MAX, HD), np.float32), np.zeros((B, HKV, MAX, HD), np.float32)
    x = rng.standard_normal((B, 9, D)).astype(np.float32)
    y = np.zeros_like(x)
    wa = [addr(a) for a in w]
    n = module.transformer_forward([addr(x)] + wa + [addr(K), addr(V), addr(y)],
                                   [B, 9, D, H, HKV, HD, F, MAX, 0, 0])
    got, scopes = [], RUNTIME.deruzo_runtime_scopes_entered()
    for _ in range(4):
        xt = rng.standard_normal((B, D)).astype(np.float32)
        yt = xt if in_place else np.zeros_like(xt)
        n = module.transformer_decode_step([addr(xt)] + wa + [addr(K), addr(V), addr(yt)],
                                           [B, D, H, HKV, HD, F, MAX, n, 0])
        got.append(yt.tobytes())
    return got + [K.tobytes(), V.tobytes(), n], RUNTIME.deruzo_runtime_scopes_entered() - scopes


def mamba_in_place(cls, in_place):
    blk = cls(64, 2, seed=6)
    blk.forward(inputs(2, 20, 64, seed=6), 20)
    got, scopes = [], RUNTIME.deruzo_runtime_scopes_entered()
    for t in range(4):
        xt = inputs(2, 1, 64, seed=60 + t)
        got.append(blk.forward(xt, 1, y=xt if in_place else None, decode=True).tobytes())
    outs = blk.outs if cls is M3 else {"h_final": blk.h_final}
    got += [v.tobytes() for v in blk.state.values()] + [v.tobytes() for v in outs.values()] + [blk.buf_len]
    return got, RUNTIME.deruzo_runtime_scopes_entered() - scopes


@pytest.mark.parametrize("module", [dn, da], ids=["deruzo_nets", "deruzo_attention"])
def test_transformer_decode_with_y_over_x_keeps_its_workers(module, monkeypatch):
    use_worker_count(monkeypatch, "1")
    want, _ = transformer_in_place(module, False)
    for workers in WORKER_COUNTS:
        use_worker_count(monkeypatch, workers)
        assert transformer_in_place(module, True) == (want, 0), f"workers {workers}"


@pytest.mark.parametrize("module", [ss, dn], ids=["deruzo_statespace", "deruzo_nets"])
@pytest.mark.parametrize("cls", [M2, M3], ids=["mamba2", "mamba3"])
def test_mamba_decode_with_y_over_x_keeps_its_workers(module, cls, monkeypatch):
    monkeypatch.setattr(statespace_support, "ss", module)
    use_worker_count(monkeypatch, "1")
    want, _ = mamba_in_place(cls, False)
    for workers in WORKER_COUNTS:
        use_worker_count(monkeypatch, workers)
        assert mamba_in_place(cls, True) == (want, 0), f"workers {workers}"


# ---- refusals -------------------------------------------------------------------------------

def spoiled_transformer_step(module, where, index, bad=np.nan):
    w = transformer_weights(2)
    rng = np.random.default_rng(3)
    B = 2
    K, V = (rng.standard_normal((B, HKV, MAX, HD)).astype(np.float32) for _ in range(2))
    xt, yt = rng.standard_normal((B, D)).astype(np.float32), np.full((B, D), 13, np.float32)
    {"x": xt, "down_proj.weight": w[8], "k_cache": K, "v_cache": V}[where].reshape(-1)[index] = bad
    before = [K.tobytes(), V.tobytes(), yt.tobytes()]
    with pytest.raises(Exception) as e:
        module.transformer_decode_step([addr(xt)] + [addr(a) for a in w] + [addr(K), addr(V), addr(yt)],
                                       [B, D, H, HKV, HD, F, MAX, 20, 0])
    assert [K.tobytes(), V.tobytes(), yt.tobytes()] == before
    return str(e.value)


@pytest.mark.parametrize("module", [dn, da], ids=["deruzo_nets", "deruzo_attention"])
@pytest.mark.parametrize("where,index", [("x", 333), ("down_proj.weight", 200001), ("k_cache", 777),
                                         ("v_cache", 777)])
def test_transformer_decode_refuses_the_first_nonfinite(module, where, index):
    # Index 777 of a cache buffer holds position 777 // 64 = 12 of (row 0, head 0): a carried
    # position, at the same flat index in the block's own cache.
    assert spoiled_transformer_step(module, where, index) == (
        f"transformer: NaN in {where} at flat index {index} REFUSED (row 39: NaN payloads are vendor-shaped; no stage may "
        "record one)")


# A carried infinity of either sign, in the first or the last carried position of a row or
# between them, in a key or a value, is refused as a NaN is (the step finds it from what
# attention makes of it), at its index in the block's own cache (MAX slots a row).
@pytest.mark.parametrize("where", ["k_cache", "v_cache"])
@pytest.mark.parametrize("row,pos,col", [(0, 0, 0), (0, 12, 9), (0, 19, HD - 1), (3, 0, 5), (3, 19, 0)])
@pytest.mark.parametrize("bad", [np.inf, -np.inf], ids=["inf", "-inf"])
def test_transformer_decode_refuses_a_carried_infinity(where, row, pos, col, bad):
    got = spoiled_transformer_step(dn, where, (row * 20 + pos) * HD + col, bad)
    assert f"in {where} at flat index {(row * MAX + pos) * HD + col} REFUSED" in got


# The first bad value: past the open chunk's rows (read by no step, scanned by every one;
# None), or in what one head's task of the step reads for itself (d_model 64, B 2: two heads):
# head 1's x channel 69 of row 3 of sequence 1 (384 channels a row, 256 rows a sequence), head
# 1's key and value rows of that row (135 = 2·(64 + 3) + 1), the state; or in the B and C
# channels of a carried row (from channel 128), read by every head. A NaN follows two
# values on. The open chunk holds the prefill's rows; a full Mamba-3 chunk (64) makes the step
# work over two chunks, where the state is copied before its two advances.
@pytest.mark.parametrize("cls,name,part,key,at,prefill", [
    (M2, "state.buf_xbc", "state", "buf_xbc", None, 5),
    (M2, "in_proj.weight", "w", "in_proj", None, 5),
    (M3, "state.buf_adt", "state", "buf_adt", None, 5),
    (M3, "out_proj.weight", "w", "out_proj", None, 5),
    (M2, "state.buf_xbc", "state", "buf_xbc", 259 * 384 + 69, 5),
    (M2, "state.buf_xbc", "state", "buf_xbc", 258 * 384 + 328, 5),
    (M2, "state.h", "state", "h", 20000, 5),
    (M3, "state.buf_krot", "state", "buf_krot", 135 * 128 + 7, 5),
    (M3, "state.buf_v", "state", "buf_v", 135 * 64 + 7, 5),
    (M3, "state.h", "state", "h", 20000, 5),
    (M3, "state.buf_krot", "state", "buf_krot", 135 * 128 + 7, 64),
    (M3, "state.buf_v", "state", "buf_v", 135 * 64 + 7, 64),
    (M3, "state.h", "state", "h", 20000, 64)])
def test_mamba_decode_refuses_the_first_nonfinite(cls, name, part, key, at, prefill):
    blk = cls(64, 2, seed=4)
    blk.forward(inputs(2, prefill, 64, seed=4), prefill)
    target = getattr(blk, part)[key]
    first = target.size - 3 if at is None else at
    target.reshape(-1)[first] = np.inf
    target.reshape(-1)[first + 2] = np.nan
    outs = blk.outs if cls is M3 else {"h_final": blk.h_final}
    before = [v.tobytes() for v in blk.state.values()] + [v.tobytes() for v in outs.values()]
    with pytest.raises(Exception) as e:
        blk.forward(inputs(2, 1, 64, seed=5), 1, decode=True)
    assert str(e.value) == f"mamba: infinity in {name} at flat index {first} REFUSED (row 39)"
    assert [v.tobytes() for v in blk.state.values()] + [v.tobytes() for v in outs.values()] == before
