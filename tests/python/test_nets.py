"""deruzo_nets: the module frame (probes, argument readers) and the layer and MLP entries."""
import numpy as np
import pytest

import deruzo_nets as dn

BOOL_MSG = "neural host: integers expected, not booleans"


def a(x):
    return x.ctypes.data


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


NAMES = ["neural_arithmetic_profile", "neural_host_numeric_mode", "neural_host_vendor", "neural_host_column",
         "neural_host_sabotage", "mlp_forward_logits", "transformer_forward_fresh", "transformer_forward",
         "transformer_forward_int15", "transformer_decode_step", "mamba1_forward_fresh", "mamba1_forward",
         "mamba1_decode_step", "mamba2_forward_fresh", "mamba2_forward", "mamba2_decode_step",
         "mamba3_forward_fresh", "mamba3_forward", "mamba3_decode_step", "embedding_forward", "rms_norm_forward",
         "linear_forward"]
ENTRIES = [n for n in NAMES[5:] if hasattr(dn, n)]


def test_registered_names_are_the_table_in_order():
    got = [n for n in dir(dn) if not n.startswith("__")]
    assert sorted(got) == sorted(n for n in NAMES if hasattr(dn, n))
    assert set(NAMES[:5]) | {"mlp_forward_logits", "embedding_forward", "rms_norm_forward", "linear_forward"} <= set(got)


@pytest.mark.parametrize("name,value", [
    ("neural_arithmetic_profile", "deruzo.neural-training.fp32.v1"), ("neural_host_numeric_mode", 1),
    ("neural_host_vendor", "cpu"), ("neural_host_column", "cpu"), ("neural_host_sabotage", False)])
def test_probes(name, value):
    fn = getattr(dn, name)
    assert fn() == value and type(fn()) is type(value)
    assert raises(fn, 1).endswith("() takes 0 positional arguments but 1 were given")


@pytest.mark.parametrize("name", ENTRIES)
def test_entry_arity_texts(name):
    fn = getattr(dn, name)
    msg1 = raises(fn, [1])
    assert msg1.startswith("TypeError: ") and msg1.endswith("() missing 1 required positional argument")
    assert raises(fn).endswith("() missing 2 required positional arguments")
    assert raises(fn, [], [], []).endswith("() takes 2 positional arguments but 3 were given")
    label = msg1[len("TypeError: "):msg1.index("(")]
    assert raises(dn.neural_host_vendor, 1).startswith("TypeError: " + label + "()")
    with pytest.raises(TypeError):
        fn(addrs=[], params=[])


BUF = np.zeros(64, np.float32)


@pytest.mark.parametrize("bad", [True, False, np.bool_(True)])
def test_booleans_refused_in_addresses_and_params(bad):
    assert raises(dn.embedding_forward, [a(BUF), bad, a(BUF)], [1, 1, 1]) == BOOL_MSG
    assert raises(dn.embedding_forward, [a(BUF)] * 3, [2, 5, bad]) == BOOL_MSG


def test_reader_conversions():
    assert "integer" in raises(dn.linear_forward, [a(BUF), 1.0, a(BUF)], [1, 1, 1])
    assert "len()" in raises(dn.linear_forward, 5, [1, 1, 1])
    out = np.zeros(1, np.float32)
    x, w = np.array([3.0], np.float32), np.array([-2.0], np.float32)
    assert dn.linear_forward((np.int64(a(out)), a(x), a(w)), (np.int32(1), 1, 1)) == 1
    assert out[0] == -6.0
    assert raises(dn.embedding_forward, [a(BUF), a(BUF), 0], [1, 1, 1]) == "embedding_forward: address 2 is null"
    assert raises(dn.embedding_forward, [a(BUF)] * 4, [1, 1, 1]) == "embedding_forward: expected 3 addresses, got 4"


# ---- layer entries --------------------------------------------------------------------------

@pytest.mark.parametrize("name,naddr,params,msg", [
    ("embedding_forward", 3, [4, 10], "embedding_forward: params must be [n_positions, vocab, width]"),
    ("embedding_forward", 3, [4, 0, 3], "embedding_forward: the embedding shape must be positive"),
    ("embedding_forward", 3, [-1, 2, 3], "embedding_forward: the embedding shape must be positive"),
    ("linear_forward", 3, [1, 1], "linear_forward: params must be [m, n, k]"),
    ("linear_forward", 3, [1, 1, 0], "linear_forward: the shape must be positive"),
    ("rms_norm_forward", 3, [1, 1, 1e-6, 1], "rms_norm_forward: params must be [m, dm, eps]"),
    ("rms_norm_forward", 3, [0, 4, 1e-6], "rms_norm_forward: the shape must be positive"),
    ("mlp_forward_logits", 6, [1, 2], "mlp_forward_logits: params must be [rows]"),
    ("mlp_forward_logits", 6, [0], "mlp_forward_logits: rows must be in [1, 256], got 0"),
    ("mlp_forward_logits", 6, [257], "mlp_forward_logits: rows must be in [1, 256], got 257"),
    ("linear_forward", 3, [2**40, 2**40, 2**40], "linear_forward: size product overflows int64"),
    ("embedding_forward", 3, [2**62, 2, 4], "embedding_forward: size product overflows int64"),
    ("rms_norm_forward", 3, [2**61, 4, 1e-6], "rms_norm_forward: size product overflows int64"),
])
def test_layer_shape_refusals_read_nothing(name, naddr, params, msg):
    # Address 8 is never readable: a refusal here proves nothing was read.
    assert raises(getattr(dn, name), [8] * naddr, params) == msg


def test_rms_eps_conversion():
    x, w, y = np.ones(4, np.float32), np.ones(4, np.float32), np.zeros(4, np.float32)
    for eps in (0, False, True, 1e-6):
        assert dn.rms_norm_forward([a(y), a(x), a(w)], [1, 4, eps]) == 4
    assert raises(dn.rms_norm_forward, [a(y), a(x), a(w)], [1, 4, "x"]) == "must be real number, not str"
    y[:] = 7
    assert raises(dn.rms_norm_forward, [a(y), a(x), a(w)], [1, 4, 1e300]) == \
        "deruzo samba ops: rms_norm eps must be finite and >= 0"  # past float32: infinity
    assert (y == 7).all()
    for eps in (-0.0, 1e-45):
        assert dn.rms_norm_forward([a(y), a(x), a(w)], [1, 4, eps]) == 4


def rel_close(got, want, tol=1e-5):
    want = np.asarray(want, np.float64)
    scale = np.maximum(np.abs(want).max(axis=-1, keepdims=True), 1e-30)
    assert (np.abs(got - want) <= tol * scale).all()


@pytest.mark.parametrize("m,n,k", [(1, 1, 1), (3, 5, 7), (17, 9, 33)])
def test_linear_against_float64(m, n, k):
    rng = np.random.default_rng(m * 100 + k)
    x, W = rng.standard_normal((m, k), np.float32), rng.standard_normal((n, k), np.float32)
    y = np.full((m, n), -9, np.float32)
    assert dn.linear_forward([a(y), a(x), a(W)], [m, n, k]) == m * n
    rel_close(y, x.astype(np.float64) @ W.T.astype(np.float64))


@pytest.mark.parametrize("m,dm", [(1, 4), (5, 33), (64, 600)])
def test_rms_norm_against_float64(m, dm):
    rng = np.random.default_rng(dm)
    x, w = rng.standard_normal((m, dm), np.float32), rng.standard_normal(dm, np.float32)
    y = np.zeros((m, dm), np.float32)
    assert dn.rms_norm_forward([a(y), a(x), a(w)], [m, dm, 1e-5]) == m * dm
    x64 = x.astype(np.float64)
    want = w * x64 / np.sqrt((x64 ** 2).mean(axis=1, keepdims=True) + np.float64(np.float32(1e-5)))
    rel_close(y, want)


def test_embedding_gathers_rows():
    table = np.arange(30, dtype=np.float32).reshape(10, 3)
    ids = np.array([3, 0, 9, 3], np.int32)
    out = np.zeros((4, 3), np.float32)
    assert dn.embedding_forward([a(out), a(table), a(ids)], [4, 10, 3]) == 12
    assert (out == table[ids]).all()


# Each case breaks its own rule and every later one of its entry (where it can); the
# earliest text wins and the output keeps its contents.
@pytest.mark.parametrize("name,bad,msg", [
    ("embedding_forward", {"ids": (2, 10), "w": (4, np.nan)},
     "deruzo samba ops: non-finite embedding weight at flat index 4"),
    ("embedding_forward", {"ids": (2, 10)}, "embedding: id 10 at position 2 is outside [0, 10) REFUSED (contract 8; "
                                            "never clamped)"),
    ("embedding_forward", {"ids": (1, -1)}, "embedding: id -1 at position 1 is outside [0, 10) REFUSED (contract 8; "
                                            "never clamped)"),
    ("rms_norm_forward", {"eps": -1e-45, "x": (1, np.nan)}, "deruzo samba ops: rms_norm eps must be finite and >= 0"),
    ("rms_norm_forward", {"eps": np.inf}, "deruzo samba ops: rms_norm eps must be finite and >= 0"),
    ("rms_norm_forward", {"x": (5, np.inf), "w": (0, np.nan)}, "deruzo samba ops: non-finite rms_norm input at flat "
                                                              "index 5"),
    ("rms_norm_forward", {"w": (2, -np.inf)}, "deruzo samba ops: non-finite rms_norm weight at flat index 2"),
    ("linear_forward", {"x": (3, np.nan), "w": (0, np.inf)}, "deruzo samba ops: non-finite linear input at flat "
                                                            "index 3"),
    ("linear_forward", {"w": (7, np.inf)}, "deruzo samba ops: non-finite linear weight at flat index 7"),
])
def test_layer_kernel_refusals_in_order_write_nothing(name, bad, msg):
    out = np.full(40, 5, np.float32)
    x, w = np.ones(40, np.float32), np.ones(40, np.float32)
    ids = np.array([3, 0, 9, 3], np.int32)
    for key, arr in (("x", x), ("w", w), ("ids", ids)):
        if key in bad:
            arr[bad[key][0]] = bad[key][1]
    if name == "embedding_forward":
        addrs, params = [a(out), a(w), a(ids)], [4, 10, 3]
    elif name == "rms_norm_forward":
        addrs, params = [a(out), a(x), a(w)], [2, 4, bad.get("eps", 1e-6)]
    else:
        addrs, params = [a(out), a(x), a(w)], [2, 3, 4]
    assert raises(getattr(dn, name), addrs, params) == msg
    assert (out == 5).all()


def mlp_inputs(rows, seed=0):
    rng = np.random.default_rng(seed)
    return [rng.standard_normal(s, np.float32) for s in ((rows, 8), (16, 8), 16, (3, 16), 3)]


def mlp_call(rows, ins):
    out = np.full((rows, 3), 11, np.float32)
    n = dn.mlp_forward_logits([a(v) for v in ins] + [a(out)], [rows])
    return n, out


@pytest.mark.parametrize("rows", [1, 7, 256])
def test_mlp_against_float64(rows):
    ins = mlp_inputs(rows, rows)
    n, out = mlp_call(rows, ins)
    x, W1, b1, W2, b2 = (v.astype(np.float64) for v in ins)
    assert n == rows * 3
    rel_close(out, np.maximum(x @ W1.T + b1, 0) @ W2.T + b2)


def test_mlp_relu_of_zero_is_positive_zero_and_logits_may_be_negative():
    x, W1, b1, W2, b2 = [np.zeros(s, np.float32) for s in ((1, 8), (16, 8), 16, (3, 16), 3)]
    b1[:] = -1.0
    b2[:] = [-2.0, 0.0, 3.0]
    W2[:] = 1.0
    n, out = mlp_call(1, [x, W1, b1, W2, b2])
    assert out.tolist() == [[-2.0, 0.0, 3.0]] and not np.signbit(out[0, 1])


@pytest.mark.parametrize("slot,msg", [
    (0, "mlp_forward_logits: the first projection is not finite"),
    (1, "mlp_forward_logits: the first projection is not finite"),
    (3, "mlp_forward_logits: the second projection is not finite"),
    (2, "small MLP operation has nonfinite input or output"),
    (4, "small MLP operation has nonfinite input or output")])
def test_mlp_nonfinite_refused_without_writing(slot, msg):
    ins = mlp_inputs(2)
    ins[slot].reshape(-1)[0] = np.nan
    ins[1][:] = np.abs(ins[1])
    ins[0][:] = np.abs(ins[0])
    ins[0].reshape(-1)[0] = np.nan if slot == 0 else 1.0
    ins[2][:] = 1.0 if slot != 2 else np.nan
    out = np.full((2, 3), 11, np.float32)
    assert raises(dn.mlp_forward_logits, [a(v) for v in ins] + [a(out)], [2]) == msg
    assert (out == 11).all()


def test_mlp_null_output_slot():
    ins = mlp_inputs(1)
    assert raises(dn.mlp_forward_logits, [a(v) for v in ins] + [0], [1]) == "mlp_forward_logits: address 5 is null"


def layer_outputs():
    rng = np.random.default_rng(5)
    x, W = rng.standard_normal((300, 130), np.float32), rng.standard_normal((70, 130), np.float32)
    y = np.zeros((300, 70), np.float32)
    dn.linear_forward([a(y), a(x), a(W)], [300, 70, 130])
    r = np.zeros((300, 130), np.float32)
    dn.rms_norm_forward([a(r), a(x), a(W[0])], [300, 130, 1e-6])
    _, z = mlp_call(256, mlp_inputs(256, 3))
    return [v.tobytes() for v in (y, r, z)]


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_layer_bits_do_not_depend_on_workers(monkeypatch, threads):
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = layer_outputs()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    assert layer_outputs() == base
