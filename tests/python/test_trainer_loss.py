"""deruzo_trainer: module entry, probes, argument readers and ce_loss."""
import numpy as np
import pytest

import deruzo_trainer as dt

NAN_ROW39 = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"
SENTINEL = np.float32(-7.25)

PROBES = [
    ("neural_arithmetic_profile", "deruzo.neural-training.fp32.v1"),
    ("training_host_numeric_mode", 1),
    ("training_host_vendor", "cpu"),
    ("training_host_column", "cpu"),
    ("training_host_sabotage", False),
    ("training_numeric_mode", 1),
    ("training_vendor", "cpu"),
    ("training_chunked_lm_head_enabled", False),
    ("training_experiment_profile", "baseline"),
]


@pytest.mark.parametrize("name,value", PROBES)
def test_probes_answer_and_refuse_arguments(name, value):
    fn = getattr(dt, name)
    got = fn()
    assert got == value and type(got) is type(value)
    with pytest.raises(Exception):
        fn(1)


@pytest.mark.parametrize("name,arity", [("optimizer_step", 8), ("ce_loss", 6), ("clip_grad_norm", 4)])
def test_arity_is_exact(name, arity):
    fn = getattr(dt, name)
    for n in (arity - 1, arity + 1):
        with pytest.raises(Exception) as e:
            fn(*([0] * n))
        assert type(e.value) is Exception


class Ce:
    """Caller buffers of one ce_loss call, outputs filled with a sentinel."""

    def __init__(self, logits, targets):
        self.logits = np.ascontiguousarray(logits, dtype=np.float32)
        self.targets = np.ascontiguousarray(targets, dtype=np.int32)
        n, v = self.logits.shape
        self.loss = np.full(1, SENTINEL, np.float32)
        self.rows = np.full(n, SENTINEL, np.float32)
        self.grad = np.full((n, v), SENTINEL, np.float32)

    def call(self, params, addrs=None):
        a = addrs or [self.loss.ctypes.data, self.rows.ctypes.data, self.grad.ctypes.data,
                      self.logits.ctypes.data, self.targets.ctypes.data]
        return dt.ce_loss(*a, params)

    def untouched(self):
        return (self.loss == SENTINEL).all() and (self.rows == SENTINEL).all() and (self.grad == SENTINEL).all()


def params(n, v, ignore=-100, red=2, items=0, grad=1, ls=0.0):
    return [n, v, ignore, red, items, grad, ls]


def small():
    rng = np.random.default_rng(1)
    return Ce(rng.normal(size=(4, 5)), [0, 4, -100, 2])


CE_REFUSALS = [
    ("count6", params(4, 5)[:6], "ce_loss: params must contain 7 values, got 6"),
    ("count8", params(4, 5) + [0], "ce_loss: params must contain 7 values, got 8"),
    ("bool slot", [4, 5, -100, True, 0, 1, 0.0], "training host: integers expected, not booleans"),
    ("reduction -1", params(4, 5, red=-1), "deruzo training: reduction must be 0 (none), 1 (sum) or 2 (mean), got -1"),
    ("reduction 3", params(4, 5, red=3), "deruzo training: reduction must be 0 (none), 1 (sum) or 2 (mean), got 3"),
    ("grad none", params(4, 5, red=0),
     "deruzo training: REDUCTION_NONE has no backward (loss contract section 11); ask for a gradient with"
     " reduction 'sum' or 'mean'"),
    ("rows 0", params(0, 5), "deruzo training: n_rows must be at least 1, got 0"),
    ("vocab 0", params(4, 0), "deruzo training: vocab must be at least 1, got 0"),
    ("vocab big", params(4, 16777217),
     "ce: vocab 16777217 exceeds CE_MAX_EXACT_COUNT; Float32(vocab) would round and seam L10's divide would stop"
     " being checkable by hand"),
    # A wrapping n_rows·vocab is stopped by the contract's bounds before any copy.
    ("rows big", params(2**62, 5),
     "ce: N 4611686018427387904 exceeds CE_MAX_ROWS; the batch fold's k would leave the range gemm v1's own sweep"
     " has exercised (contract section 3)"),
    ("rows max+1", params(4000001, 5),
     "ce: N 4000001 exceeds CE_MAX_ROWS; the batch fold's k would leave the range gemm v1's own sweep has"
     " exercised (contract section 3)"),
    ("ls nan", params(4, 5, ls=float("nan")), "ce: label_smoothing is not finite REFUSED"),
    ("ls one", params(4, 5, ls=0.99999999), "ce: label_smoothing must be in [0, 1) (contract section 3)"),
    ("ls neg", params(4, 5, ls=-0.1), "ce: label_smoothing must be in [0, 1) (contract section 3)"),
    ("items neg", params(4, 5, red=1, items=-1),
     "ce: num_items_in_batch -1 is negative; pass 0 for 'not supplied' (contract 5.5)"),
    ("items big", params(4, 5, red=1, items=16777217),
     "ce: num_items 16777217 exceeds CE_MAX_EXACT_COUNT; Float32(num_items) would round (contract section 3)"),
]


@pytest.mark.parametrize("case,p,msg", CE_REFUSALS)
def test_ce_loss_refusals_write_nothing(case, p, msg):
    ce = small()
    with pytest.raises(Exception) as e:
        ce.call(p)
    assert str(e.value) == msg and type(e.value) is Exception
    assert ce.untouched()


@pytest.mark.parametrize("what,expect", [
    ("nan logit", "ce: NaN in logits at flat index 7" + NAN_ROW39),
    ("inf before nan", "ce: infinity in logits at flat index 3 REFUSED (row 39)"),
    ("target -1", "ce: target -1 at row 1 is neither ignore_index nor in [0, vocab) REFUSED"),
    ("target V", "ce: target 5 at row 3 is neither ignore_index nor in [0, vocab) REFUSED"),
    ("nan beats target", "ce: NaN in logits at flat index 7" + NAN_ROW39),
    ("mean all ignored",
     "ce: MEAN over zero unignored rows REFUSED. Torch returns NaN here and a NaN payload is vendor-shaped (row 39:"
     " 0x7fc00000 Apple, 0x7fffffff NVIDIA, 0xffc00000 AMD). Contract section 11."),
])
def test_ce_loss_contract_refusals(what, expect):
    ce = small()
    if what == "nan logit":
        ce.logits.flat[7] = np.nan
    elif what == "inf before nan":
        ce.logits.flat[3] = np.inf
        ce.logits.flat[7] = np.nan
    elif what == "target -1":
        ce.targets[1] = -1
    elif what == "target V":
        ce.targets[3] = 5
    elif what == "nan beats target":
        ce.logits.flat[7] = np.nan
        ce.targets[0] = 9
    else:
        ce.targets[:] = -100
    with pytest.raises(Exception) as e:
        ce.call(params(4, 5))
    assert str(e.value) == expect
    assert ce.untouched()


@pytest.mark.parametrize("slot,msg", [(0, "deruzo: null float32 buffer address"),
                                      (1, "deruzo: null float32 buffer address"),
                                      (2, "deruzo: null float32 buffer address"),
                                      (3, "deruzo: null float32 buffer address"),
                                      (4, "deruzo: null int32 buffer address")])
def test_ce_loss_null_addresses(slot, msg):
    ce = small()
    a = [ce.loss.ctypes.data, ce.rows.ctypes.data, ce.grad.ctypes.data, ce.logits.ctypes.data, ce.targets.ctypes.data]
    a[slot] = 0
    with pytest.raises(Exception) as e:
        ce.call(params(4, 5, grad=0), a)
    assert str(e.value) == msg
    assert ce.untouched()


def ref_ce(logits, targets, ignore, red, items, ls):
    """float64 log-softmax cross-entropy with smoothing, rows, reduced loss and gradient."""
    x = logits.astype(np.float64)
    n, v = x.shape
    lse = np.log(np.exp(x - x.max(1, keepdims=True)).sum(1)) + x.max(1)
    logp = x - lse[:, None]
    keep = targets != ignore
    t = np.where(keep, targets, 0)
    nll = -logp[np.arange(n), t]
    rows = (1 - ls) * nll + ls * (-logp.mean(1))
    rows = np.where(keep, rows, 0.0)
    d = {1: (items if items else 1), 2: keep.sum()}.get(red, 1)
    soft = np.full((n, v), ls / v)
    soft[np.arange(n), t] += 1 - ls
    grad = (np.exp(logp) - soft) / d
    grad[~keep] = 0
    return rows, rows.sum() / d, grad


@pytest.mark.parametrize("red,items,ls", [(0, 0, 0.0), (1, 0, 0.0), (1, 37, 0.1), (2, 0, 0.0), (2, 0, 0.1)])
@pytest.mark.parametrize("n,v", [(1, 1), (9, 7), (64, 300)])
def test_ce_loss_matches_float64(n, v, red, items, ls):
    rng = np.random.default_rng(n * 100 + v)
    logits = (rng.normal(size=(n, v)) * 3).astype(np.float32)
    targets = rng.integers(0, v, n).astype(np.int32)
    if n > 1:
        targets[1] = -100
    if n > 3:
        logits[3] = 2.5  # an all-equal row
    ce = Ce(logits, targets)
    grad = 0 if red == 0 else 1
    count = ce.call(params(n, v, red=red, items=items, grad=grad, ls=ls))
    rows, loss, g = ref_ce(logits, targets, -100, red, items, ls)
    assert count == int((targets != -100).sum())
    scale = np.maximum(np.abs(rows), 1.0)
    assert np.all(np.abs(ce.rows - rows) <= 1e-5 * scale)
    if red == 0:
        assert ce.loss[0] == 0 and (ce.grad == SENTINEL).all()
    else:
        assert abs(ce.loss[0] - loss) <= 1e-5 * max(abs(loss), 1.0)
        assert np.all(np.abs(ce.grad - g) <= 1e-5 * np.maximum(np.abs(g).max(1, keepdims=True), 1e-3))
    assert np.all(ce.rows[targets == -100] == 0) and not np.signbit(ce.rows[targets == -100]).any()


def test_ce_loss_edge_rows():
    # V = 1: every row has loss -0.0 (the flipped +0), sum and mean give +0.
    ce = Ce(np.array([[3.0], [-2.0]]), [0, 0])
    ce.call(params(2, 1, red=1))
    assert np.signbit(ce.rows).all() and (ce.rows == 0).all()
    assert ce.loss[0] == 0 and not np.signbit(ce.loss[0])
    assert (ce.grad == 0).all()
    # A logit 100 below the row maximum has exponential +0 and gradient +0 (or -1/D as target).
    ce = Ce(np.array([[0.0, -100.0, 0.0], [0.0, -100.0, 0.0]]), [0, 1])
    ce.call(params(2, 3, red=1))
    assert ce.grad[0, 1] == 0 and not np.signbit(ce.grad[0, 1])
    assert ce.grad[1, 1] == np.float32(-1.0)
    # Sum over all-ignored rows: loss +0.
    ce = Ce(np.ones((2, 3)), [-100, -100])
    assert ce.call(params(2, 3, red=1)) == 0
    assert ce.loss[0] == 0 and (ce.grad == 0).all()


def test_ce_loss_outputs_may_alias_inputs():
    rng = np.random.default_rng(3)
    logits = rng.normal(size=(6, 8)).astype(np.float32)
    t = rng.integers(0, 8, 6).astype(np.int32)
    ce = Ce(logits, t)
    ce.call(params(6, 8))
    alias = logits.copy()
    loss = np.zeros(1, np.float32)
    rows = np.zeros(6, np.float32)
    dt.ce_loss(loss.ctypes.data, rows.ctypes.data, alias.ctypes.data, alias.ctypes.data, t.ctypes.data, params(6, 8))
    assert np.array_equal(alias.view(np.uint32), ce.grad.view(np.uint32))
    assert loss.view(np.uint32)[0] == ce.loss.view(np.uint32)[0]


@pytest.mark.parametrize("threads", ["1", "3", None])
def test_ce_loss_bits_do_not_depend_on_workers(monkeypatch, threads):
    rng = np.random.default_rng(11)
    logits = (rng.normal(size=(300, 700)) * 4).astype(np.float32)
    t = rng.integers(0, 700, 300).astype(np.int32)
    t[::7] = -100
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = Ce(logits, t)
    base.call(params(300, 700, ls=0.1))
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    ce = Ce(logits, t)
    ce.call(params(300, 700, ls=0.1))
    for a, b in ((ce.grad, base.grad), (ce.rows, base.rows), (ce.loss, base.loss)):
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("n,v,red,ls", [(300, 700, 2, 0.0), (37, 50000, 1, 0.1), (70, 65536, 2, 0.0), (5, 131073, 2, 0.2)])
def test_ce_loss_rows_pass_matches_the_stage_path(monkeypatch, threads, n, v, red, ls):
    # A gradient apart from the logits is stored row by row by the fused pass; laid exactly
    # over a copy of the logits it takes the staged forward and backward. Same bits.
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    rng = np.random.default_rng(n + v)
    logits = (rng.normal(size=(n, v)) * 4).astype(np.float32)
    t = rng.integers(0, v, n).astype(np.int32)
    t[::4] = -100
    fused = Ce(logits, t)
    fused.call(params(n, v, red=red, items=11 if red == 1 else 0, ls=ls))
    staged = Ce(logits, t)
    over = logits.copy()
    staged.call(params(n, v, red=red, items=11 if red == 1 else 0, ls=ls),
                [staged.loss.ctypes.data, staged.rows.ctypes.data, over.ctypes.data, over.ctypes.data,
                 staged.targets.ctypes.data])
    assert np.array_equal(fused.grad.view(np.uint32), over.view(np.uint32))
    assert np.array_equal(fused.rows.view(np.uint32), staged.rows.view(np.uint32))
    assert fused.loss.view(np.uint32)[0] == staged.loss.view(np.uint32)[0]
