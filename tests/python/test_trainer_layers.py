"""deruzo_trainer: embedding, linear and RMS-norm layer operations and gradient accumulation."""
import json
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_trainer as dt

SENT = np.float32(-3.5)


def a(x):
    return x.ctypes.data


def ftz(x):
    x = np.ascontiguousarray(x, np.float32).copy()
    b = x.view(np.uint32)
    b[(b & 0x7F800000) == 0] &= 0x80000000
    return x


# ---- argument refusals shared by the six layer calls ---------------------------------------

LAYERS = {
    "embedding_forward": (3, [2, 5, 3]),
    "embedding_backward": (3, [2, 5, 3]),
    "linear_forward": (3, [2, 3, 4]),
    "linear_backward": (5, [2, 3, 4]),
    "rms_norm_forward": (3, [2, 4, 1e-6]),
    "rms_norm_backward": (5, [2, 4, 1e-6]),
}


@pytest.mark.parametrize("name", sorted(LAYERS))
def test_layer_address_and_param_counts(name):
    slots, params = LAYERS[name]
    fn = getattr(dt, name)
    buf = np.zeros(64, np.float32)
    with pytest.raises(Exception) as e:
        fn([a(buf)] * (slots + 1), params)
    assert str(e.value) == f"{name}: addresses must contain {slots} entries, got {slots + 1}"
    addrs = [a(buf)] * slots
    addrs[1] = 0
    with pytest.raises(Exception) as e:
        fn(addrs, params)
    assert str(e.value) == f"{name}: null buffer address at slot 1"
    with pytest.raises(Exception) as e:
        fn([a(buf)] * slots, params + [1])
    assert str(e.value) == f"{name}: params must contain 3 values, got 4"
    with pytest.raises(Exception):
        fn([a(buf)] * slots)


@pytest.mark.parametrize("name,params,msg", [
    ("embedding_forward", [0, 5, 3], "deruzo samba ops: embedding shape must be positive"),
    ("embedding_backward", [2, 5, False], "deruzo samba ops: embedding shape must be positive"),
    ("linear_forward", [2, -1, 4], "deruzo samba ops: linear shape must be positive"),
    ("linear_backward", [2, 3, 0], "deruzo samba ops: linear shape must be positive"),
    ("rms_norm_forward", [0, 4, 1e-6], "deruzo samba ops: rms_norm shape must be positive"),
    ("rms_norm_backward", [2, 0, -1.0], "deruzo samba ops: rms_norm shape must be positive"),
    ("rms_norm_forward", [2, 4, -1.0], "deruzo samba ops: rms_norm eps must be finite and >= 0"),
    ("rms_norm_forward", [2, 4, float("nan")], "deruzo samba ops: rms_norm eps must be finite and >= 0"),
    ("rms_norm_backward", [2, 4, float("inf")], "deruzo samba ops: rms_norm eps must be finite and >= 0"),
    ("rms_norm_backward", [2, 4, -1e-45], "deruzo samba ops: rms_norm eps must be finite and >= 0"),
    # Products that wrap int64 are refused before any copy.
    ("linear_backward", [2**40, 2**40, 4], "linear_backward: size product overflows int64"),
    ("embedding_backward", [2**40, 5, 2**40], "embedding_backward: size product overflows int64"),
    ("rms_norm_forward", [2**40, 2**40, 0.0], "rms_norm_forward: size product overflows int64"),
])
def test_layer_shape_refusals_write_nothing(name, params, msg):
    slots, _ = LAYERS[name]
    bufs = [np.full(64, SENT, np.float32) for _ in range(slots)]
    with pytest.raises(Exception) as e:
        getattr(dt, name)([a(b) for b in bufs], params)
    assert str(e.value) == msg
    assert all((b == SENT).all() for b in bufs)


def test_params_use_int_conversion():
    W = np.arange(15, dtype=np.float32).reshape(5, 3)
    ids = np.array([4, 1, 0], np.int32)
    out = np.full((3, 3), SENT, np.float32)
    # 3.9 reads as 3, True as 1
    assert dt.embedding_forward([a(out), a(W), a(ids)], [3.9, 5, 3]) == 9
    assert np.array_equal(out, W[ids])
    out1 = np.full(3, SENT, np.float32)
    assert dt.embedding_forward([a(out1), a(W), a(ids)], [True, 5, 3]) == 3
    assert np.array_equal(out1, W[4])


NAN = float("nan")


@pytest.mark.parametrize("name,slot,index,value,msg", [
    ("embedding_forward", 1, 4, np.inf, "deruzo samba ops: non-finite embedding weight at flat index 4"),
    ("embedding_backward", 1, 2, NAN, "deruzo samba ops: non-finite embedding upstream gradient at flat index 2"),
    ("linear_forward", 1, 0, NAN, "deruzo samba ops: non-finite linear input at flat index 0"),
    ("linear_forward", 2, 5, -np.inf, "deruzo samba ops: non-finite linear weight at flat index 5"),
    ("linear_backward", 2, 1, NAN, "deruzo samba ops: non-finite linear upstream gradient at flat index 1"),
    ("linear_backward", 4, 3, NAN, "deruzo samba ops: non-finite linear weight at flat index 3"),
    ("rms_norm_forward", 2, 3, np.inf, "deruzo samba ops: non-finite rms_norm weight at flat index 3"),
    ("rms_norm_backward", 3, 6, NAN, "deruzo samba ops: non-finite rms_norm input at flat index 6"),
    ("rms_norm_backward", 2, 7, NAN, "deruzo samba ops: non-finite rms_norm upstream gradient at flat index 7"),
])
def test_layer_nonfinite_refusals(name, slot, index, value, msg):
    slots, params = LAYERS[name]
    bufs = [np.full(64, 0.5, np.float32) for _ in range(slots)]
    if name.startswith("embedding"):
        bufs[2] = np.array([1, 0, 4] + [0] * 61, np.int32)
    outs = 2 if slots == 5 else 1
    for o in bufs[:outs]:
        o[:] = SENT
    bufs[slot][index] = value
    if name == "linear_backward" and slot == 4:
        bufs[2][:] = 0.5  # dY finite, so the weight is the first offender after the input
    with pytest.raises(Exception) as e:
        getattr(dt, name)([a(b) for b in bufs], params)
    assert str(e.value) == msg
    assert all((o == SENT).all() for o in bufs[:outs])


@pytest.mark.parametrize("name", ["embedding_forward", "embedding_backward"])
@pytest.mark.parametrize("bad,pos", [(-1, 1), (5, 2)])
def test_embedding_ids_refused_never_clamped(name, bad, pos):
    W = np.ones(15, np.float32)
    ids = np.array([0, 1, 2], np.int32)
    ids[pos] = bad
    out = np.full(15, SENT, np.float32)
    with pytest.raises(Exception) as e:
        getattr(dt, name)([a(out), a(W), a(ids)], [3, 5, 3])
    assert str(e.value) == f"embedding: id {bad} at position {pos} is outside [0, 5) REFUSED (contract 8; never clamped)"
    assert (out == SENT).all()


# ---- values ---------------------------------------------------------------------------------

def test_embedding_gather_is_numpy_take_flushed():
    rng = np.random.default_rng(0)
    W = rng.normal(size=(50, 7)).astype(np.float32)
    W[3, 2] = 1e-40
    W[3, 4] = -1e-41
    ids = rng.integers(0, 50, 300).astype(np.int32)
    ids[:3] = 3
    out = np.full((300, 7), SENT, np.float32)
    assert dt.embedding_forward([a(out), a(W), a(ids)], [300, 50, 7]) == 2100
    assert np.array_equal(out.view(np.uint32), ftz(W[ids]).view(np.uint32))


def row_scale_close(got, want, tol):
    scale = np.maximum(np.abs(want).max(axis=-1, keepdims=True), 1e-3)
    return np.all(np.abs(got - want) <= tol * scale)


def test_trainer_embedding_backward_matches_add_at():
    rng = np.random.default_rng(1)
    T, V, d = 400, 30, 9
    dY = rng.normal(size=(T, d)).astype(np.float32)
    ids = rng.integers(0, V - 5, T).astype(np.int32)  # the last ids never occur
    dW = np.full((V, d), SENT, np.float32)
    assert dt.embedding_backward([a(dW), a(dY), a(ids)], [T, V, d]) == V * d
    ref = np.zeros((V, d))
    np.add.at(ref, ids, dY.astype(np.float64))
    assert row_scale_close(dW, ref, 1e-5)
    assert (dW[V - 5:] == 0).all() and not np.signbit(dW[V - 5:]).any()


def ref_rms(x, w, eps):
    x = x.astype(np.float64)
    return x / np.sqrt((x * x).mean(1, keepdims=True) + eps) * w


@pytest.mark.parametrize("rows,cols", [(1, 1), (3, 5), (40, 300), (130, 257)])
def test_rms_norm_forward_matches_float64(rows, cols):
    rng = np.random.default_rng(rows * cols)
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    w = rng.normal(size=cols).astype(np.float32)
    y = np.full((rows, cols), SENT, np.float32)
    assert dt.rms_norm_forward([a(y), a(x), a(w)], [rows, cols, 1e-6]) == rows * cols
    assert row_scale_close(y, ref_rms(x, w, np.float64(np.float32(1e-6))), 1e-5)


def central(f, x, eps=1e-6):
    g = np.zeros_like(x)
    it = np.nditer(x, flags=["multi_index"])
    for _ in it:
        i = it.multi_index
        xp, xm = x.copy(), x.copy()
        xp[i] += eps
        xm[i] -= eps
        g[i] = (f(xp) - f(xm)) / (2 * eps)
    return g


def test_rms_norm_backward_matches_central_differences():
    rng = np.random.default_rng(7)
    rows, cols, eps = 4, 6, 1e-5
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    w = rng.normal(size=cols).astype(np.float32)
    dY = rng.normal(size=(rows, cols)).astype(np.float32)
    dx = np.full((rows, cols), SENT, np.float32)
    dw = np.full(cols, SENT, np.float32)
    assert dt.rms_norm_backward([a(dx), a(dw), a(dY), a(x), a(w)], [rows, cols, eps]) == rows * cols
    e64 = np.float64(np.float32(eps))
    x64, w64, d64 = x.astype(np.float64), w.astype(np.float64), dY.astype(np.float64)
    gx = central(lambda xx: (ref_rms(xx, w64, e64) * d64).sum(), x64)
    gw = central(lambda ww: (ref_rms(x64, ww, e64) * d64).sum(), w64)
    assert np.all(np.abs(dx - gx) <= 1e-4 * np.maximum(np.abs(gx), 1.0))
    assert np.all(np.abs(dw - gw) <= 1e-4 * np.maximum(np.abs(gw), 1.0))


def test_rms_norm_zero_row_with_zero_eps_is_nan():
    x = np.zeros((2, 3), np.float32)
    x[1] = [1, 2, 3]
    w = np.ones(3, np.float32)
    y = np.zeros((2, 3), np.float32)
    dt.rms_norm_forward([a(y), a(x), a(w)], [2, 3, 0.0])
    assert np.isnan(y[0]).all() and np.isfinite(y[1]).all()
    dx, dw = np.zeros((2, 3), np.float32), np.zeros(3, np.float32)
    dY = np.ones((2, 3), np.float32)
    dt.rms_norm_backward([a(dx), a(dw), a(dY), a(x), a(w)], [2, 3, -0.0])
    assert np.isnan(dx[0]).all() and np.isnan(dw).all()


@pytest.mark.parametrize("m,n,k", [(1, 1, 1), (5, 3, 4), (33, 17, 70)])
def test_linear_forward_and_backward(m, n, k):
    rng = np.random.default_rng(m + n + k)
    x = rng.normal(size=(m, k)).astype(np.float32)
    W = rng.normal(size=(n, k)).astype(np.float32)
    dY = rng.normal(size=(m, n)).astype(np.float32)
    y = np.full((m, n), SENT, np.float32)
    assert dt.linear_forward([a(y), a(x), a(W)], [m, n, k]) == m * n
    assert row_scale_close(y, x.astype(np.float64) @ W.astype(np.float64).T, 1e-5)
    dx, dW = np.full((m, k), SENT, np.float32), np.full((n, k), SENT, np.float32)
    assert dt.linear_backward([a(dx), a(dW), a(dY), a(x), a(W)], [m, n, k]) == m * k
    if m * n * k < 100:
        x64, W64, d64 = (v.astype(np.float64) for v in (x, W, dY))
        gx = central(lambda xx: ((xx @ W64.T) * d64).sum(), x64)
        gW = central(lambda ww: ((x64 @ ww.T) * d64).sum(), W64)
    else:
        gx = dY.astype(np.float64) @ W.astype(np.float64)
        gW = dY.astype(np.float64).T @ x.astype(np.float64)
    assert np.all(np.abs(dx - gx) <= 1e-4 * np.maximum(np.abs(gx), 1.0))
    assert np.all(np.abs(dW - gW) <= 1e-4 * np.maximum(np.abs(gW), 1.0))


def test_outputs_alias_inputs():
    rng = np.random.default_rng(3)
    m, k = 6, 5
    x = rng.normal(size=(m, k)).astype(np.float32)
    w = rng.normal(size=k).astype(np.float32)
    y = np.zeros_like(x)
    dt.rms_norm_forward([a(y), a(x), a(w)], [m, k, 1e-6])
    xa = x.copy()
    dt.rms_norm_forward([a(xa), a(xa), a(w)], [m, k, 1e-6])
    assert np.array_equal(xa, y)
    W = rng.normal(size=(k, k)).astype(np.float32)
    y2 = np.zeros((m, k), np.float32)
    dt.linear_forward([a(y2), a(x), a(W)], [m, k, k])
    xb = x.copy()
    dt.linear_forward([a(xb), a(xb), a(W)], [m, k, k])
    assert np.array_equal(xb, y2)
    # RMS backward: dx into a disjoint buffer, or over its own upstream gradient.
    dY = rng.normal(size=(m, k)).astype(np.float32)
    dx, dw = np.zeros_like(x), np.zeros(k, np.float32)
    dt.rms_norm_backward([a(dx), a(dw), a(dY), a(x), a(w)], [m, k, 1e-6])
    dYa, dwa = dY.copy(), np.zeros(k, np.float32)
    dt.rms_norm_backward([a(dYa), a(dwa), a(dYa), a(x), a(w)], [m, k, 1e-6])
    assert np.array_equal(dYa, dx) and np.array_equal(dwa, dw)


def runtime_counts():
    """(tasks run on the pool, one-worker scopes entered) so far in this process."""
    import ctypes
    import pathlib
    lib = ctypes.CDLL(str(pathlib.Path(dt.__file__).with_name("libderuzo_runtime.so")))
    for fn in (lib.deruzo_runtime_pool_tasks, lib.deruzo_runtime_scopes_entered):
        fn.restype = ctypes.c_int64
    return lib.deruzo_runtime_pool_tasks(), lib.deruzo_runtime_scopes_entered()


# (call, slot of the output, slot of the input it lies over, offset in rows, keeps its workers):
# row r of the output comes from row r of x alone (and w, and the row sums all taken first), so
# laid exactly over x it runs in place, on its workers; a row further on, it reads rows already
# stored and runs as one worker. RMS backward reads dY after storing dx: dx over dY is not in place.
RMS_PLACED = [
    ("rms_norm_forward", 0, 1, 0, True),
    ("rms_norm_forward", 0, 1, 1, False),
    ("rms_norm_backward", 0, 3, 0, True),
    ("rms_norm_backward", 0, 3, 1, False),
    ("rms_norm_backward", 0, 2, 0, False),
]


@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("name,out,over,shift,kept", RMS_PLACED)
def test_rms_output_over_its_input(monkeypatch, threads, name, out, over, shift, kept):
    m, k = 256, 256  # rows split into several tasks at 3 workers
    rng = np.random.default_rng(7)
    inputs = {1: rng.normal(size=(m, k)), 2: rng.normal(size=(m, k)), 3: rng.normal(size=(m, k)),
              4: rng.normal(size=k)} if name == "rms_norm_backward" else {1: rng.normal(size=(m, k)),
                                                                            2: rng.normal(size=k)}
    fn = getattr(dt, name)

    def run(placed):
        bufs = {s: v.astype(np.float32) for s, v in inputs.items()}
        bufs[0] = np.zeros((m, k), np.float32)
        if name == "rms_norm_backward":
            bufs[1] = np.zeros(k, np.float32)
        back = None
        if placed:  # the input shift rows into a longer buffer, the output at its start
            back = np.zeros(((m + shift), k), np.float32)
            back[shift:] = bufs[over]
            bufs[over], bufs[out] = back[shift:], back[:m]
        before = runtime_counts()
        fn([a(bufs[s]) for s in range(len(bufs))], [m, k, 1e-6])
        after = runtime_counts()
        return [bufs[out].copy()] + ([bufs[1].copy()] if name == "rms_norm_backward" else []), before, after

    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    one, _, _ = run(True)
    monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    got, before, after = run(True)
    assert all(np.array_equal(x.view(np.uint32), y.view(np.uint32)) for x, y in zip(got, one))
    if shift == 0 and over != 2:
        apart, _, _ = run(False)
        assert all(np.array_equal(x.view(np.uint32), y.view(np.uint32)) for x, y in zip(got, apart))
    assert (after[1] == before[1]) == kept
    if threads == "3" and kept:
        assert after[0] - before[0] > 1


# ---- accumulation ---------------------------------------------------------------------------

@pytest.mark.parametrize("A", [1, 2, 8])
def test_accumulate_matches_float64(A):
    rng = np.random.default_rng(A)
    n = 1000
    parts = rng.normal(size=(A, n)).astype(np.float32)
    out = np.full(n, SENT, np.float32)
    assert dt.accumulate([a(out), a(parts)], [n, A, -1]) == n
    want = parts.astype(np.float64).sum(0)
    assert np.all(np.abs(out - want) <= 1e-6 * np.maximum(np.abs(want), 1.0) + 1e-7 * A)
    if A == 1:
        assert np.array_equal(out, parts[0])


@pytest.mark.parametrize("params,msg", [
    ([0, 2, -1], "deruzo samba ops: accumulate n and accumulation_steps must be at least 1"),
    ([4, 0, -1], "deruzo samba ops: accumulate n and accumulation_steps must be at least 1"),
    ([4, 3, -1], "deruzo samba ops: accumulation_steps must be a POWER OF TWO (optimizer contract clause 9.2"
                 " condition 4), got 3"),
    ([4, 6, 768], "deruzo samba ops: accumulation_steps must be a POWER OF TWO (optimizer contract clause 9.2"
                  " condition 4), got 6"),
    ([4, 2, 0], "deruzo samba ops: t_tokens must be >= 1 or -1"),
    ([4, 2, -2], "deruzo samba ops: t_tokens must be >= 1 or -1"),
    ([4, 4, 256], "deruzo samba ops: MISALIGNED microbatch split, T = 256 tokens at A = 4 does not satisfy optimizer"
                  " contract clause 9.2 (leaf size, T mod L, A divides P, A a power of two); this accumulation would"
                  " be a different numerical experiment from the unsplit step"),
    ([2**62, 4, -1], "accumulate: size product overflows int64"),
    ([4, 2, True, 0], "accumulate: params must contain 3 values, got 4"),
])
def test_accumulate_refusals(params, msg):
    parts = np.ones(64, np.float32)  # room for every n·A the cases pass
    out = np.full(4, SENT, np.float32)
    with pytest.raises(Exception) as e:
        dt.accumulate([a(out), a(parts)], params)
    assert str(e.value) == msg
    assert (out == SENT).all()


def test_accumulate_nonfinite_and_addresses():
    parts = np.ones(8, np.float32)
    parts[5] = np.nan
    out = np.full(4, SENT, np.float32)
    with pytest.raises(Exception) as e:
        dt.accumulate([a(out), a(parts)], [4, 2, 256])
    assert str(e.value) == "deruzo samba ops: non-finite accumulate parts at flat index 5"
    with pytest.raises(Exception) as e:
        dt.accumulate([a(out), 0], [4, 2, -1])
    assert str(e.value) == "accumulate: null buffer address at slot 1"
    with pytest.raises(Exception) as e:
        dt.accumulate([a(out)], [4, 2, -1])
    assert str(e.value) == "accumulate: addresses must contain 2 entries, got 1"
    # True as n reads as 1; 2.9 as the step count reads as 2.
    parts[:] = [1, 2, 3, 4, 5, 6, 7, 8]
    assert dt.accumulate([a(out), a(parts)], [True, 2.9, -1]) == 1
    assert out[0] == 3.0


@pytest.mark.parametrize("T,A,aligned", [(256, 2, 1), (1024, 8, 1), (100, 1, 1), (128, 1, 1), (256, 4, 0), (96, 3, 0),
                                         (6, 2, 0), (0, 1, 0), (8, 0, 0), (384, 3, 0), (262144, 2, 0),
                                         (131072, 2, 1), (-4, 2, 0)])
def test_accumulation_is_aligned_table(T, A, aligned):
    got = dt.accumulation_is_aligned([T, A])
    assert got == aligned and type(got) is int


def test_accumulation_is_aligned_arguments():
    with pytest.raises(Exception) as e:
        dt.accumulation_is_aligned([1])
    assert str(e.value) == "accumulation_is_aligned: params must contain 2 values, got 1"
    with pytest.raises(Exception):
        dt.accumulation_is_aligned([256, 2], 1)


# ---- worker counts --------------------------------------------------------------------------

def layer_outputs():
    rng = np.random.default_rng(21)
    T, V, d = 3000, 200, 64
    W = rng.normal(size=(V, d)).astype(np.float32)
    ids = rng.integers(0, V, T).astype(np.int32)
    dY = rng.normal(size=(T, d)).astype(np.float32)
    g = np.zeros((T, d), np.float32)
    dW = np.zeros((V, d), np.float32)
    dt.embedding_forward([a(g), a(W), a(ids)], [T, V, d])
    dt.embedding_backward([a(dW), a(dY), a(ids)], [T, V, d])
    rows, cols = 300, 200
    x = rng.normal(size=(rows, cols)).astype(np.float32)
    w = rng.normal(size=cols).astype(np.float32)
    dyr = rng.normal(size=(rows, cols)).astype(np.float32)
    y, dx, dw = np.zeros_like(x), np.zeros_like(x), np.zeros(cols, np.float32)
    dt.rms_norm_forward([a(y), a(x), a(w)], [rows, cols, 1e-6])
    dt.rms_norm_backward([a(dx), a(dw), a(dyr), a(x), a(w)], [rows, cols, 1e-6])
    parts = rng.normal(size=(8, 50000)).astype(np.float32)
    acc = np.zeros(50000, np.float32)
    dt.accumulate([a(acc), a(parts)], [50000, 8, -1])
    return [v.tobytes().hex() for v in (g, dW, y, dx, dw, acc)]


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_layer_bits_do_not_depend_on_workers(monkeypatch, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = layer_outputs()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert layer_outputs() == base


PINNED = """
import os, sys, json
cpus = sorted(os.sched_getaffinity(0))[:int(sys.argv[1])]
os.sched_setaffinity(0, cpus)
sys.path.insert(0, sys.argv[2])
import test_trainer_layers as t
print(json.dumps(t.layer_outputs()))
"""


def test_rms_rows_same_bits_pinned_to_one_and_three_cores():
    here = os.path.dirname(os.path.abspath(__file__))
    outs = []
    for cores in (1, 3):
        if len(os.sched_getaffinity(0)) < cores:
            pytest.skip("fewer cores than the pinning needs")
        r = subprocess.run([sys.executable, "-c", PINNED, str(cores), here], capture_output=True, text=True,
                           env=dict(os.environ), check=True)
        outs.append(json.loads(r.stdout))
    assert outs[0] == outs[1] == layer_outputs()
