"""deruzo_embed and deruzo_embedpred: the embedding layer's gather and gradient scatter."""
import numpy as np
import pytest

import deruzo_embed as de
import deruzo_embedpred as dp

SENT = np.float32(-2.25)
NAN_ROW39 = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"


def a(x):
    return x.ctypes.data


def ftz(x):
    x = np.ascontiguousarray(x, np.float32).copy()
    b = x.view(np.uint32)
    b[(b & 0x7F800000) == 0] &= 0x80000000
    return x


def bits(x):
    return np.ascontiguousarray(x).view(np.uint32)


@pytest.mark.parametrize("mod,names", [
    (de, [("embedding_host_numeric_mode", 1), ("embedding_host_vendor", "cpu"), ("embedding_host_column", "cpu"),
          ("embedding_host_sabotage", False), ("embedding_vendor", "cpu"), ("embedding_numeric_mode", 1)]),
    (dp, [("embedding_infer_host_numeric_mode", 1), ("embedding_infer_host_vendor", "cpu"),
          ("embedding_infer_host_column", "cpu"), ("embedding_infer_host_sabotage", False),
          ("embedding_vendor", "cpu"), ("embedding_numeric_mode", 1)]),
])
def test_probes(mod, names):
    for name, value in names:
        got = getattr(mod, name)()
        assert got == value and type(got) is type(value)
        with pytest.raises(Exception):
            getattr(mod, name)(0)
    assert not hasattr(dp, "embedding_backward")


def backward(dy, ids, dw, V, d, T, pad=-1, acc=0, plan=None, mod=de):
    p = [V, d, T, pad, acc] + ([] if plan is None else [plan])
    return mod.embedding_backward([a(dy), a(ids), a(dw)], p)


@pytest.mark.parametrize("mod", [de, dp])
def test_forward_gathers_rows_flushed(mod):
    W = np.arange(8, dtype=np.float32).reshape(4, 2)
    W[3, 1] = -1e-40
    ids = np.array([3, 0, 3], np.int32)
    y = np.full((3, 2), SENT, np.float32)
    assert mod.embedding_forward([a(W), a(ids), a(y)], [4, 2, 3]) == 6
    assert np.array_equal(bits(y), bits(ftz(W[ids])))
    assert np.signbit(y[0, 1]) and y[0, 1] == 0


@pytest.mark.parametrize("mod", [de, dp])
@pytest.mark.parametrize("threads", ["1", "3"])
@pytest.mark.parametrize("rows_in", [0, 1, 40])
def test_forward_output_over_the_table(monkeypatch, mod, threads, rows_in):
    # The output starts `rows_in` rows into the table it gathers from, over enough rows for
    # the gather to run in several tasks: every row is the table's row as passed.
    monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    rng = np.random.default_rng(11)
    V, d, T = 64, 64, 2048
    W = rng.normal(size=(V, d)).astype(np.float32)
    ids = rng.integers(0, V, T).astype(np.int32)
    arena = np.full(max(V, rows_in + T) * d, SENT, np.float32)
    arena[:V * d] = W.ravel()
    y = arena[rows_in * d:(rows_in + T) * d]
    assert mod.embedding_forward([a(arena), a(ids), a(y)], [V, d, T]) == T * d
    assert np.array_equal(bits(y), bits(ftz(W[ids]).ravel()))


FORWARD_REFUSALS = [
    ([4, 2, 3], [0, 4, 1], "embedding: id 4 at position 1 is outside [0, 4) REFUSED (contract 8; never clamped)"),
    ([4, 2, 3], [0, -1, 1], "embedding: id -1 at position 1 is outside [0, 4) REFUSED (contract 8; never clamped)"),
    ([0, 2, 3], [0, 0, 0], "embedding: V = 0 REFUSED; every id would be out of range (contract 8)"),
    ([4, -1, 3], [0, 0, 0], "embedding: d = -1 REFUSED"),
    ([4, 2, -3], [0, 0, 0], "embedding: T = -3 REFUSED"),
    ([4, 2, 2**30], [0, 0, 0], "embedding: T = 1073741824 exceeds EMB_MAX_POSITIONS = 1073741823 (contract 3, the key"
                               " packing's own bound)"),
    ([4, 2**62, 3], [0, 0, 0], "embedding_forward: size product overflows int64"),
    ([4, 2, 3, 0], [0, 0, 0], "embedding_forward: params must contain 3 values (V, d, T), got 4"),
]


@pytest.mark.parametrize("mod", [de, dp])
@pytest.mark.parametrize("params,ids,msg", FORWARD_REFUSALS)
def test_forward_refusals_write_nothing(mod, params, ids, msg):
    W = np.ones((4, 2), np.float32)
    ids = np.array(ids, np.int32)
    y = np.full(6, SENT, np.float32)
    with pytest.raises(Exception) as e:
        mod.embedding_forward([a(W), a(ids), a(y)], params)
    assert str(e.value) == msg
    assert (y == SENT).all()


@pytest.mark.parametrize("mod", [de, dp])
def test_forward_argument_order(mod):
    W = np.ones((4, 2), np.float32)
    W[1, 1] = np.nan
    ids = np.array([0, 1, 2], np.int32)
    y = np.full(6, SENT, np.float32)
    with pytest.raises(Exception) as e:
        mod.embedding_forward([a(W), a(ids)], [4, 2, 3])
    assert str(e.value) == "embedding_forward: addrs must contain 3 addresses (weight, ids, y_out), got 2"
    with pytest.raises(Exception) as e:
        mod.embedding_forward([a(W), a(ids), a(y)], [4, 2, 3])
    assert str(e.value) == "embedding: NaN in W at flat index 3" + NAN_ROW39
    W[1, 1] = 0
    with pytest.raises(Exception) as e:
        mod.embedding_forward([a(W), a(ids), 0], [4, 2, 3])
    assert str(e.value) == "deruzo: null float32 buffer address"
    with pytest.raises(Exception) as e:
        mod.embedding_forward([0, a(ids), a(y)], [4, 0, 3])  # d = 0 still checks the weight address
    assert str(e.value) == "deruzo: null float32 buffer address"
    assert mod.embedding_forward([a(W), a(ids), a(y)], [4, 0, 3]) == 0
    assert mod.embedding_forward([a(W), a(ids), a(y)], [4, 2, 0]) == 0
    assert (y == SENT).all()


BACKWARD_REFUSALS = [
    ([4, 2, 3, -1], "embedding_backward: params must contain 5 or 6 values (V, d, T, padding_idx, accumulate[, plan]),"
                    " got 4"),
    ([4, 2, 3, -1, 0, 0, 0], "embedding_backward: params must contain 5 or 6 values (V, d, T, padding_idx,"
                             " accumulate[, plan]), got 7"),
    ([4, 2, 3, -1, 0, 2], "embedding_backward: plan must be 0 (PLAN_SCAN) or 1 (PLAN_SORT), got 2"),
    ([4, 2, 3, -1, 0, -1], "embedding_backward: plan must be 0 (PLAN_SCAN) or 1 (PLAN_SORT), got -1"),
    ([4, 2, 3, 9, 2], "embedding_backward: accumulate must be 0 or 1, got 2"),
    ([4, 2, 3, 4, 0], "embedding: padding_idx = 4 is outside [0, 4) REFUSED (contract 8; -1 means no padding row)"),
    ([4, 2, 3, -2, 0], "embedding: padding_idx = -2 is outside [0, 4) REFUSED (contract 8; -1 means no padding row)"),
    ([4, 2**62, 3, -1, 0], "embedding_backward: size product overflows int64"),
    ([4, 2, 3, None, 0], None),
]


@pytest.mark.parametrize("params,msg", BACKWARD_REFUSALS)
def test_backward_refusals_write_nothing(params, msg):
    dy = np.ones((3, 2), np.float32)
    ids = np.array([0, 1, 2], np.int32)
    dw = np.full((4, 2), SENT, np.float32)
    with pytest.raises(Exception) as e:
        de.embedding_backward([a(dy), a(ids), a(dw)], params)
    if msg is not None:
        assert str(e.value) == msg
    assert type(e.value) is Exception
    assert (dw == SENT).all()


def test_backward_carried_and_upstream_nonfinite():
    dy = np.ones((3, 2), np.float32)
    ids = np.array([0, 1, 2], np.int32)
    dw = np.zeros((4, 2), np.float32)
    dw[2, 1] = np.inf
    before = dw.copy()
    with pytest.raises(Exception) as e:
        backward(dy, ids, dw, 4, 2, 3, acc=1)
    assert str(e.value) == "embedding: infinity in the carried dW at flat index 5 REFUSED (contract 9.1)"
    assert np.array_equal(dw, before)
    dy[2, 1] = np.nan
    with pytest.raises(Exception) as e:
        backward(dy, ids, dw, 4, 2, 3, acc=0)
    assert str(e.value) == "embedding: NaN in dY at flat index 5" + NAN_ROW39


def ref_backward(dy, ids, V, pad, carried=None):
    ref = np.zeros((V, dy.shape[1])) if carried is None else carried.astype(np.float64).copy()
    keep = ids != pad
    np.add.at(ref, ids[keep], dy[keep].astype(np.float64))
    if 0 <= pad < V:
        ref[pad] = 0
    return ref


@pytest.mark.parametrize("T", [0, 1, 5, 1000, 65536])
@pytest.mark.parametrize("pad,acc", [(-1, 0), (3, 0), (3, 1)])
def test_backward_plans_agree_and_match_add_at(T, pad, acc):
    rng = np.random.default_rng(T + 7 * (pad + 1) + acc)
    V, d = 37, 5 if T < 65536 else 3
    ids = rng.integers(0, V, T).astype(np.int32)  # unsorted, repeated
    if T >= 5:
        ids[:4] = [9, 9, 3, 9]
    dy = rng.normal(size=(T, d)).astype(np.float32)
    carried = rng.normal(size=(V, d)).astype(np.float32)
    outs = []
    for plan in (None, 0, 1):
        dw = carried.copy() if acc else np.full((V, d), SENT, np.float32)
        assert backward(dy, ids, dw, V, d, T, pad, acc, plan) == V * d
        outs.append(dw)
    assert np.array_equal(bits(outs[0]), bits(outs[1])) and np.array_equal(bits(outs[1]), bits(outs[2]))
    ref = ref_backward(dy, ids, V, pad, carried if acc else None)
    scale = np.maximum(np.abs(ref).max(1, keepdims=True), 1e-3)
    assert np.all(np.abs(outs[0] - ref) <= 1e-5 * scale)
    if 0 <= pad < V:
        assert (outs[0][pad] == 0).all() and not np.signbit(outs[0][pad]).any()


def test_backward_carried_subnormal_and_signed_zero_rules():
    V, d = 4, 2
    ids = np.array([1, 1], np.int32)
    dy = np.array([[-0.0, 1e-40], [-0.0, 2.0]], np.float32)
    carried = np.array([[1e-40, -1e-40], [-0.0, 3e-39], [-0.0, 5.0], [7.0, 7.0]], np.float32)
    for plan in (0, 1):
        dw = carried.copy()
        backward(dy, ids, dw, V, d, 2, pad=3, acc=1, plan=plan)
        # row 0: no position reaches it, the carried subnormals stay as they were
        assert np.array_equal(bits(dw[0]), bits(carried[0]))
        # row 1: -0 + -0 + -0 stays -0; a carried subnormal is flushed before the first add
        assert dw[1, 0] == 0 and np.signbit(dw[1, 0])
        assert dw[1, 1] == np.float32(2.0)
        assert np.array_equal(bits(dw[2]), bits(carried[2]))
        assert (dw[3] == 0).all() and not np.signbit(dw[3]).any()
        fresh = np.full((V, d), SENT, np.float32)
        backward(dy, ids, fresh, V, d, 2, plan=plan)
        assert fresh[1, 0] == 0 and not np.signbit(fresh[1, 0])  # starts at +0


def test_backward_shapes_t0_and_d0():
    ids = np.zeros(1, np.int32)
    dy = np.zeros(1, np.float32)
    dw = np.full((4, 2), SENT, np.float32)
    assert backward(dy, ids, dw, 4, 2, 0, pad=1) == 8
    assert (dw == 0).all() and not np.signbit(dw).any()
    dw[:] = SENT
    assert backward(dy, ids, dw, 4, 0, 0) == 0
    assert (dw == SENT).all()
    with pytest.raises(Exception) as e:
        de.embedding_backward([a(dy), a(ids), 0], [4, 0, 0, -1, 0])
    assert str(e.value) == "deruzo: null float32 buffer address"


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_backward_bits_do_not_depend_on_workers(monkeypatch, threads):
    rng = np.random.default_rng(5)
    T, V, d = 20000, 300, 40
    ids = rng.integers(0, V, T).astype(np.int32)
    dy = rng.normal(size=(T, d)).astype(np.float32)

    def run():
        res = []
        for plan in (0, 1):
            dw = np.zeros((V, d), np.float32)
            backward(dy, ids, dw, V, d, T, pad=5, plan=plan)
            res.append(dw.tobytes())
        W = rng.normal(size=(V, d)).astype(np.float32)
        y = np.zeros((T, d), np.float32)
        de.embedding_forward([a(W), a(ids), a(y)], [V, d, T])
        return res + [y.tobytes()]

    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    rng = np.random.default_rng(6)
    base = run()
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    rng = np.random.default_rng(6)
    assert run() == base and base[0] == base[1]
