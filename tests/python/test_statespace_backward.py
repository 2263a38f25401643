"""deruzo_statespace.mamba1_backward: the entry's refusals, and every gradient against
central differences of a float64 numpy forward (loss ⟨grad_output, y⟩) from a zero state."""
import numpy as np
import pytest

from statespace_support import (SENTINEL, addr, check_gradients_by_differences, check_input_alias, m1_weights,
                                numpy_block, ss)

NAN = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"
# Gradient slots follow the weights: input, then the ten weights in slot order.
W_ORDER = ["norm", "in_proj", "conv_w", "conv_b", "x_proj", "dt_proj", "dt_b", "A_log", "D", "out_proj"]


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def call(w, x, g, B, L, grads=None, alias_input=False):
    dm = w["norm"].shape[0]
    grads = grads if grads is not None else {"x": np.full_like(x, SENTINEL)} | {
        k: np.full_like(w[k], SENTINEL) for k in W_ORDER}
    if alias_input:
        grads["x"] = x
    a = [addr(x)] + [addr(w[k]) for k in W_ORDER] + [addr(g)] + [addr(grads["x"])] + [addr(grads[k]) for k in W_ORDER]
    assert ss.mamba1_backward(a, [B, L, dm]) == 0
    return grads


def loss64(w, x, g, B, L):
    dm = w["norm"].shape[0]
    di = 2 * dm
    y, _, _ = numpy_block(w, x, B, L, np.zeros((B, di, 4)), np.zeros((B, di, 16)))
    return float(np.sum(y * g))


@pytest.mark.parametrize("dm", [16, 80])
@pytest.mark.parametrize("L", [1, 7, 130])
def test_gradients_match_central_differences(dm, L):
    B = 2
    w = m1_weights(dm, seed=dm + L)
    rng = np.random.default_rng(L)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    grads = call(w, x, g, B, L)
    w64 = {k: v.astype(np.float64) for k, v in w.items()}
    x64, g64 = x.astype(np.float64), g.astype(np.float64)

    check_gradients_by_differences(grads, w64, x64, lambda ww, xx: loss64(ww, xx, g64, B, L), ["x"] + W_ORDER, rng,
                                   2)


def test_zero_output_projection_passes_grad_output_through():
    B, L, dm = 2, 5, 16
    w = m1_weights(dm)
    w["out_proj"][...] = 0
    rng = np.random.default_rng(1)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    grads = call(w, x, g, B, L)
    assert grads["x"].tobytes() == g.tobytes()


def test_input_gradient_may_overwrite_the_input():
    B, L, dm = 2, 6, 16
    w = m1_weights(dm)
    rng = np.random.default_rng(2)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    check_input_alias(call, w, x, g, B, L, W_ORDER)


def test_bits_do_not_depend_on_worker_count(monkeypatch):
    B, L, dm = 2, 40, 48
    w = m1_weights(dm)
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


def spoil_g(index, value):
    def f(x, g, w):
        g[index] = value
    return f


def spoil_x_and_g(x, g, w):
    x[0, 1] = np.nan
    g[0, 0] = np.nan


@pytest.mark.parametrize("make,text", [
    (lambda a, p: (a[:22], p), "mamba1 backward: expected 23 addresses and B, L, d_model"),
    (lambda a, p: (a, p + [1]), "mamba1 backward: expected 23 addresses and B, L, d_model"),
    (lambda a, p: (a, [0, 2, 16]), "mamba1 backward: B, L and d_model must be positive"),
    (lambda a, p: ([0] * 23, [2, 0, 16]), "mamba1 backward: B, L and d_model must be positive"),
    (lambda a, p: (a, [0, 2, None]), "int() argument must be a string, a bytes-like object or a real number, "
                                     "not 'NoneType'"),
    (lambda a, p: (a, [2**10, 2**10, 2**10]), "mamba1 backward: B*L*d_inner must be below 2^31, got 2147483648"),
    (lambda a, p: (a, [2**62, 2**62, 16]), "mamba1 backward: B*L*d_inner must be below 2^31, got "
                                          + str(2**62 * 2**62 * 32)),
    (lambda a, p: (a[:5] + [0] + a[6:], p), "mamba1 backward: null buffer address at slot 5"),
])
def test_entry_refusals(make, text):
    B, L, dm = 2, 3, 16
    w = m1_weights(dm)
    x = np.zeros((B * L, dm), np.float32)
    g = np.zeros((B * L, dm), np.float32)
    grads = {"x": np.full_like(x, SENTINEL)} | {k: np.full_like(w[k], SENTINEL) for k in W_ORDER}
    a = [addr(x)] + [addr(w[k]) for k in W_ORDER] + [addr(g)] + [addr(grads["x"])] + [addr(grads[k]) for k in W_ORDER]
    a, p = make(a, [B, L, dm])
    assert raises(ss.mamba1_backward, a, p) == text
    for v in grads.values():
        assert (v == SENTINEL).all()


@pytest.mark.parametrize("spoil,text", [
    (spoil_g((0, 3), np.inf), "mamba1 backward: non-finite grad_output at flat index 3"),
    (lambda x, g, w: (g.reshape(-1).__setitem__(9, np.nan), g.reshape(-1).__setitem__(3, np.inf)),
     "mamba1 backward: non-finite grad_output at flat index 3"),
    (spoil_x_and_g, "mamba: NaN in x at flat index 1" + NAN),
    (lambda x, g, w: w["A_log"].reshape(-1).__setitem__(2, -np.inf),
     "mamba: infinity in A_log at flat index 2 REFUSED (row 39)"),
])
def test_nonfinite_refusals_write_nothing(spoil, text):
    B, L, dm = 2, 3, 16
    w = m1_weights(dm)
    rng = np.random.default_rng(4)
    x = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    g = rng.uniform(-1, 1, (B * L, dm)).astype(np.float32)
    spoil(x, g, w)
    grads = {"x": np.full_like(x, SENTINEL)} | {k: np.full_like(w[k], SENTINEL) for k in W_ORDER}
    a = [addr(x)] + [addr(w[k]) for k in W_ORDER] + [addr(g)] + [addr(grads["x"])] + [addr(grads[k]) for k in W_ORDER]
    assert raises(ss.mamba1_backward, a, [B, L, dm]) == text
    for v in grads.values():
        assert (v == SENTINEL).all()


@pytest.mark.parametrize("name,args,text", [
    ("mamba2_backward", ([1] * 21, [2, 3, 64]), "mamba2 backward: expected 21 addresses and 5 scalars"),
    ("mamba2_backward", ([1] * 21, [2, 0, 64, 0.1, 1.0]), "mamba2 backward: B, L and d_model must be positive"),
    ("mamba2_backward", ([1] * 20 + [0], [2, 3, 64, "x", 1.0]), "mamba2 backward: null buffer address at slot 20"),
    ("mamba2_backward", ([1] * 21, [2, 3, 64, "x", 1.0]), "must be real number, not str"),
    ("mamba3_backward", ([0] * 21, [2, 0, 64]), "mamba3 backward: B, L and d_model must be positive"),
    ("mamba3_backward", ([1] * 21, [2, 3, 64, 1]), "mamba3 backward: expected 21 addresses and 3 scalars"),
    ("mamba3_backward", ([0] * 21, [2048.9, 65, 2048]),
     "mamba3 backward: B*nc*nheads*8192 must be below 2^31, got 2147483648"),
])
def test_later_family_entries(name, args, text):
    assert raises(getattr(ss, name), *args) == text
