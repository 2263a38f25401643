"""deruzo_statespace.mamba2_backward: the entry's refusals, and every gradient against
central differences of a float64 numpy forward (loss ⟨grad_output, y⟩) from a zero state."""
import numpy as np
import pytest

from statespace_support import SENTINEL, addr, check_gradients_by_differences, m2_weights, numpy_block2, ss

W_ORDER = ["norm", "in_proj", "conv_w", "conv_b", "dt_b", "A_log", "D", "norm_g", "out_proj"]
LO, HI = 1e-4, 10.0


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def buffers(w, x):
    return {"x": np.full_like(x, SENTINEL)} | {k: np.full_like(w[k], SENTINEL) for k in W_ORDER}


def addrs(w, x, g, grads):
    return [addr(x)] + [addr(w[k]) for k in W_ORDER] + [addr(g)] + [addr(grads["x"])] + [addr(grads[k]) for k in W_ORDER]


def call(w, x, g, B, L, lo=LO, hi=HI):
    grads = buffers(w, x)
    dm = w["norm"].shape[0]
    assert ss.mamba2_backward(addrs(w, x, g, grads), [B, L, dm, lo, hi]) == 0
    return grads


def loss64(w, x, g, B, L):
    dm = w["norm"].shape[0]
    di, nh = 2 * dm, dm // 32
    y, _, _ = numpy_block2(w, x, B, L, np.zeros((B, di + 256, 4)), np.zeros((B, nh, 64, 128)), LO, HI)
    return float(np.sum(y * g))


@pytest.mark.parametrize("dm", [32, 64])
@pytest.mark.parametrize("L", [1, 7, 300, 512])
def test_gradients_match_central_differences(dm, L):
    B = 2
    w = m2_weights(dm, seed=dm + L)
    rng = np.random.default_rng(L)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    grads = call(w, x, g, B, L)
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    x64, g64 = x.astype(np.float64), g.astype(np.float64)

    check_gradients_by_differences(grads, w64, x64, lambda ww, xx: loss64(ww, xx, g64, B, L), ["x"] + W_ORDER, rng,
                                   1)


def test_clamped_dt_and_zero_output_projection():
    B, L, dm = 2, 9, 32
    w = m2_weights(dm)
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    # dt_hi below every softplus value: dt never reaches the clamp's inside, no dt_bias gradient.
    grads = call(w, x, g, B, L, lo=1e-6, hi=1e-6)
    assert (grads["dt_b"] == 0).all()
    w["out_proj"][...] = 0
    grads = call(w, x, g, B, L)
    assert grads["x"].tobytes() == g.tobytes()


def test_bits_do_not_depend_on_worker_count(monkeypatch):
    B, L, dm = 2, 300, 32
    w = m2_weights(dm)
    rng = np.random.default_rng(3)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    runs = []
    for t in ("1", "3", None):
        if t is None:
            monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
        else:
            monkeypatch.setenv("DERUZO_CPU_THREADS", t)
        runs.append({k: v.tobytes() for k, v in call(w, x, g, B, L).items()})
    assert runs[0] == runs[1] == runs[2]


def spoil(kind):
    def f(x, g, w):
        if kind == "g":
            g.reshape(-1)[5] = np.nan
            g.reshape(-1)[3] = np.inf
        elif kind == "xg":
            x.reshape(-1)[2] = np.nan
            g.reshape(-1)[0] = np.nan
    return f


@pytest.mark.parametrize("make,text", [
    (lambda a, p: (a[:20], p), "mamba2 backward: expected 21 addresses and 5 scalars"),
    (lambda a, p: (a, p[:3]), "mamba2 backward: expected 21 addresses and 5 scalars"),
    (lambda a, p: (a, [0] + p[1:]), "mamba2 backward: B, L and d_model must be positive"),
    (lambda a, p: (a, [2**20, 2**12, 32, LO, HI]),
     "mamba2 backward: B*nc*256*d_inner must be below 2^31, got " + str(2**20 * 16 * 256 * 64)),
    (lambda a, p: (a, [1, 256, 2**22, LO, HI]), "mamba2 backward: B*nc*256*d_inner must be below 2^31, got 2147483648"),
    (lambda a, p: (a[:3] + [0] + a[4:], p[:3] + ["x", HI]), "mamba2 backward: null buffer address at slot 3"),
    (lambda a, p: (a, p[:3] + ["x", HI]), "must be real number, not str"),
    (lambda a, p: (a, [2, 3, 48, LO, HI]),
     "Mamba2Dims: d_model must be a multiple of 32 so that nheads = 2*d_model/64 is whole; got 48"),
    (spoil("g"), "mamba2 backward: non-finite grad_output at flat index 3"),
    (spoil("xg"), "mamba: NaN in x at flat index 2 REFUSED (row 39: NaN payloads are vendor-shaped; no stage may "
                  "record one)"),
])
def test_refusals_write_nothing(make, text):
    B, L, dm = 2, 3, 32
    w = m2_weights(dm)
    rng = np.random.default_rng(4)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    grads = buffers(w, x)
    a, p = addrs(w, x, g, grads), [B, L, dm, LO, HI]
    if make.__code__.co_argcount == 3:
        make(x, g, w)
    else:
        a, p = make(a, p)
    assert raises(ss.mamba2_backward, a, p) == text
    for v in grads.values():
        assert (v == SENTINEL).all()


def test_each_gradient_fills_exactly_its_slot():
    # One spare element past every gradient buffer: written up to the count, never past it.
    B, L, dm = 1, 2, 64
    w = m2_weights(dm)
    rng = np.random.default_rng(6)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    counts = {"x": B * L * dm, "norm": dm, "in_proj": (256 + 256 + 2) * dm, "conv_w": 4 * 384, "conv_b": 384,
              "dt_b": 2, "A_log": 2, "D": 2, "norm_g": 128, "out_proj": dm * 128}
    grads = {k: np.full(n + 1, SENTINEL, np.float32) for k, n in counts.items()}
    assert ss.mamba2_backward(addrs(w, x, g, grads), [B, L, dm, LO, HI]) == 0
    for k, n in counts.items():
        assert grads[k][n] == SENTINEL and not (grads[k][:n] == SENTINEL).any(), k
