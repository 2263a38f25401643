"""deruzo_trainer: optimizer_step and clip_grad_norm over flat parameter buffers."""
import numpy as np
import pytest

import deruzo_trainer as dt

NAN_ROW39 = " REFUSED (row 39: NaN payloads are vendor-shaped; no stage may record one)"


class Opt:
    """The seven buffers of one optimizer_step call."""

    def __init__(self, sizes, seed=0, flags=None):
        rng = np.random.default_rng(seed)
        n = int(sum(sizes))
        self.off = np.concatenate([[0], np.cumsum(sizes)]).astype(np.int32)
        self.p = rng.normal(size=n).astype(np.float32)
        self.g = rng.normal(size=n).astype(np.float32)
        self.m = (rng.normal(size=n) * 0.1).astype(np.float32)
        self.v = (np.abs(rng.normal(size=n)) * 0.1).astype(np.float32)
        self.flags = np.array(flags if flags is not None else [0] * len(sizes), np.int32)
        self.report = np.full(3, -5.0, np.float32)

    def addrs(self):
        return [self.p.ctypes.data, self.g.ctypes.data, self.m.ctypes.data, self.v.ctypes.data,
                self.off.ctypes.data, self.flags.ctypes.data, self.report.ctypes.data]

    def step(self, params, addrs=None):
        return dt.optimizer_step(*(addrs or self.addrs()), params)

    def snapshot(self):
        return [a.copy() for a in (self.p, self.g, self.m, self.v, self.flags, self.report)]


def P(nt, kind, t, nesterov=0, lr=0.01, b1=0.9, b2=0.999, eps=1e-8, wd=0.0, mom=0.0, damp=0.0, max_norm=0.0,
      maximize=None):
    p = [nt, kind, t, nesterov, lr, b1, b2, eps, wd, mom, damp, max_norm]
    return p + ([maximize] if maximize is not None else [])


OPT_REFUSALS = [
    ("11 params", P(2, 2, 1)[:11], "optimizer_step: params must contain 12 or 13 values, got 11"),
    ("14 params", P(2, 2, 1) + [0, 0], "optimizer_step: params must contain 12 or 13 values, got 14"),
    ("bool maximize", P(2, 2, 1, maximize=True), "training host: integers expected, not booleans"),
    ("bool kind", [2, True, 1, 0, 0.1, 0.9, 0.99, 1e-8, 0, 0, 0, 0], "training host: integers expected, not booleans"),
    ("kind 3", P(2, 3, 1), "deruzo training: kind must be 0 (SGD), 1 (Adam) or 2 (AdamW), got 3"),
    ("kind -1", P(2, -1, 1), "deruzo training: kind must be 0 (SGD), 1 (Adam) or 2 (AdamW), got -1"),
    ("t 0 sgd", P(2, 0, 0), "deruzo training: t is ONE-BASED and the first step of a run is t = 1, got 0 (at t = 0"
     " the bias correction 1 - beta^0 is exactly 0 and step_scalars divides by it)"),
    ("tensors 0", P(0, 2, 1), "deruzo training: n_tensors must be at least 1, got 0"),
    ("tensors huge", P(2**61, 2, 1), "optimizer_step: size product overflows int64"),
    # The largest and a negative count: refused before the offsets are listed at n_tensors + 1.
    ("tensors max", P(2**63 - 1, 2, 1), "optimizer_step: size product overflows int64"),
    ("tensors -3", P(-3, 2, 1), "deruzo training: n_tensors must be at least 1, got -3"),
    ("lr nan", P(2, 2, 1, lr=float("nan")), "optimizer: NaN in lr at flat index 0" + NAN_ROW39),
    ("momentum inf", P(2, 0, 1, mom=float("inf")), "optimizer: infinity in momentum at flat index 0 REFUSED (row 39)"),
    ("max_norm nan", P(2, 2, 1, max_norm=float("nan")), "optimizer: NaN in max_norm at flat index 0" + NAN_ROW39),
    ("adam beta1 1", P(2, 1, 1, b1=1.0), "deruzo training: beta1 must be in [0, 1), got 1.0 (at beta1 = 1 the bias"
     " correction 1 - beta1^t is exactly 0 and step_scalars divides by it)"),
    ("adam beta2 -", P(2, 1, 1, b2=-0.5), "deruzo training: beta2 must be in [0, 1), got -0.5"),
    ("adam eps -", P(2, 2, 1, eps=-1.0), "deruzo training: eps must be >= 0, got -1.0"),
]


@pytest.mark.parametrize("case,params,msg", OPT_REFUSALS)
def test_optimizer_step_refusals_write_nothing(case, params, msg):
    o = Opt([3, 4])
    before = o.snapshot()
    with pytest.raises(Exception) as e:
        o.step(params)
    assert str(e.value) == msg and type(e.value) is Exception
    for a, b in zip(before, o.snapshot()):
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("offsets,msg", [
    ([1, 5], "deruzo training: offsets[0] is 1, must be 0 (offsets index the flat buffer from its first element;"
             " optimizer contract 3.3)"),
    ([0, 3, 2], "deruzo training: tensor 1 spans -1 elements (offsets 3 .. 2); offsets must be strictly ascending"
                " and an empty tensor is REFUSED, not skipped"),
    ([0, 2, 2, 5], "deruzo training: tensor 1 spans 0 elements (offsets 2 .. 2); offsets must be strictly"
                   " ascending and an empty tensor is REFUSED, not skipped"),
])
def test_offsets_table_refusals(offsets, msg):
    o = Opt([3, 4])
    o.off = np.array(offsets, np.int32)
    before = o.snapshot()
    with pytest.raises(Exception) as e:
        o.step(P(len(offsets) - 1, 2, 1))
    assert str(e.value) == msg
    for a, b in zip(before, o.snapshot()):
        assert np.array_equal(a, b, equal_nan=True)


@pytest.mark.parametrize("slot", range(7))
def test_null_address_messages(slot):
    o = Opt([3, 4])
    a = o.addrs()
    a[slot] = 0
    with pytest.raises(Exception) as e:
        o.step(P(2, 2, 1), a)
    kind = "int32" if slot in (4, 5) else "float32"
    assert str(e.value) == f"deruzo: null {kind} buffer address"


@pytest.mark.parametrize("name,index,value,msg", [
    ("p", 2, np.nan, "optimizer: NaN in input.param at flat index 2" + NAN_ROW39),
    ("g", 0, np.inf, "optimizer: infinity in input.grad at flat index 0 REFUSED (row 39)"),
    ("m", 5, -np.inf, "optimizer: infinity in state.m at flat index 5 REFUSED (row 39)"),
    ("v", 6, np.nan, "optimizer: NaN in state.v at flat index 6" + NAN_ROW39),
])
def test_nonfinite_inputs_refused_in_list_order(name, index, value, msg):
    o = Opt([3, 4])
    getattr(o, name)[index] = value
    if name != "p":
        o.p[index + 1 if index < 6 else 0] = np.float32(1.0)
    before = o.snapshot()
    with pytest.raises(Exception) as e:
        o.step(P(2, 2, 1))
    assert str(e.value) == msg
    for a, b in zip(before, o.snapshot()):
        assert np.array_equal(a, b, equal_nan=True)


def test_nonfinite_update_is_refused_not_written():
    # eps 0, zero gradient on zero moments: 0/0 at every element from index 3 on.
    o = Opt([4, 4])
    o.g[3:] = 0
    o.m[:] = 0
    o.v[:] = 0
    before = o.snapshot()
    with pytest.raises(Exception) as e:
        o.step(P(2, 2, 1, eps=0.0))
    assert str(e.value) == "optimizer: NaN in output.param at flat index 3" + NAN_ROW39
    for a, b in zip(before, o.snapshot()):
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))
    # A huge learning rate: the new parameter overflows.
    o = Opt([2])
    o.g[:] = [10.0, -10.0]
    with pytest.raises(Exception) as e:
        o.step(P(1, 0, 1, lr=3e38))
    assert "infinity in output.param" in str(e.value)


def ref_step(p, g, m, v, flags, off, kind, t, nesterov=0, lr=0.01, b1=0.9, b2=0.999, eps=1e-8, wd=0.0, mom=0.0,
             damp=0.0, max_norm=0.0, maximize=0):
    """One float64 step of the usual update rules (torch-style SGD, Adam, AdamW)."""
    f32 = lambda x: float(np.float32(x))
    lr, b1, b2, eps, wd, mom, damp, max_norm = map(f32, (lr, b1, b2, eps, wd, mom, damp, max_norm))
    g = -g if maximize else g.copy()
    clip = None
    if max_norm > 0:
        norm = np.sqrt((g * g).sum())
        factor = min(max_norm / (norm + 1e-6), 1.0)
        g = g * factor
        clip = (norm, factor)
    p, m, v, flags = p.copy(), m.copy(), v.copy(), flags.copy()
    if kind == 0:
        gg = g + wd * p if wd else g
        for k in range(len(off) - 1):
            s = slice(off[k], off[k + 1])
            if mom:
                m[s] = (mom * m[s] + (1 - damp) * gg[s]) if flags[k] else gg[s]
                d = gg[s] + mom * m[s] if nesterov else m[s]
                flags[k] = 1
            else:
                d = gg[s]
            p[s] = p[s] - lr * d
    else:
        if wd and kind == 2:
            p = p * (1 - lr * wd)
        gg = g + wd * p if (wd and kind == 1) else g
        m = b1 * m + (1 - b1) * gg
        v = b2 * v + (1 - b2) * gg * gg
        denom = np.sqrt(v) / np.sqrt(1 - b2 ** t) + eps
        p = p - lr / (1 - b1 ** t) * m / denom
    return p, g if clip else None, m, v, flags, clip


CONFIGS = [
    ("sgd plain", dict(kind=0)),
    ("sgd momentum", dict(kind=0, mom=0.9)),
    ("sgd dampening", dict(kind=0, mom=0.8, damp=0.3)),
    ("sgd nesterov decay", dict(kind=0, mom=0.9, nesterov=1, wd=0.01)),
    ("sgd decay", dict(kind=0, wd=0.05)),
    ("adam", dict(kind=1)),
    ("adam decay", dict(kind=1, wd=0.1)),
    ("adamw", dict(kind=2, wd=0.1)),
    ("adamw maximize", dict(kind=2, wd=0.01, maximize=1)),
    ("sgd maximize clip", dict(kind=0, mom=0.9, maximize=1, max_norm=0.5)),
    ("adam clip", dict(kind=1, max_norm=1.0)),
]


@pytest.mark.parametrize("name,cfg", CONFIGS)
def test_five_steps_match_float64(name, cfg):
    sizes = [5, 17, 40]
    o = Opt(sizes, seed=4, flags=[0, 3, 0])
    rp, rm, rv = (a.astype(np.float64) for a in (o.p, o.m, o.v))
    rflags = o.flags.copy()
    rng = np.random.default_rng(9)
    for t in range(1, 6):
        o.g[:] = rng.normal(size=o.g.size).astype(np.float32)
        g0 = o.g.astype(np.float64)
        c = dict(cfg)
        maximize = c.pop("maximize", None)
        params = P(len(sizes), c.pop("kind"), t, nesterov=c.pop("nesterov", 0),
                   **{k: c[k] for k in c}, maximize=maximize)
        rp, rg, rm, rv, rflags, clip = ref_step(rp, g0, rm, rv, rflags, o.off, cfg["kind"], t,
                                                **{k: v for k, v in cfg.items() if k != "kind"})
        assert o.step(params) == o.p.size
        for got, want in ((o.p, rp), (o.m, rm), (o.v, rv)):
            assert np.all(np.abs(got - want) <= 1e-5 * np.maximum(np.abs(want), 1e-2)), name
        if cfg["kind"] == 0 and cfg.get("mom"):
            assert (o.flags == 1).all()
        else:
            assert list(o.flags) == [0, 1, 0]
        if clip:
            assert o.report[0] == 1.0
            assert abs(o.report[1] - clip[0]) <= 1e-5 * clip[0] and abs(o.report[2] - clip[1]) <= 1e-5
            # slot 1 holds the clipped gradient in the caller's sign
            want_g = (-rg if maximize else rg)
            assert np.all(np.abs(o.g - want_g) <= 1e-5 * np.maximum(np.abs(want_g), 1e-2))
        else:
            assert list(o.report) == [0.0, 0.0, 0.0]
            assert np.array_equal(o.g.astype(np.float64), g0)  # slot 1 untouched


def test_clip_example_three_four_exact():
    g = np.array([3.0, 0.0, 0.0, 4.0], np.float32)
    off = np.array([0, 1, 4], np.int32)
    out = np.zeros(2, np.float32)
    assert dt.clip_grad_norm(g.ctypes.data, off.ctypes.data, out.ctypes.data, [2, 1.0]) == 4
    factor = np.float32(1.0) / (np.float32(5.0) + np.float32(1e-6))
    assert out[0] == np.float32(5.0) and out[1] == factor
    assert np.array_equal(g, np.array([3.0, 0.0, 0.0, 4.0], np.float32) * factor)


@pytest.mark.parametrize("sizes,max_norm", [([7], 0.5), ([3, 100, 1000], 2.0), ([50, 50], 1e6)])
def test_clip_grad_norm_matches_float64(sizes, max_norm):
    o = Opt(sizes, seed=len(sizes))
    g64 = o.g.astype(np.float64)
    norm = np.sqrt((g64 * g64).sum())
    factor = min(max_norm / (norm + 1e-6), 1.0)
    out = np.zeros(2, np.float32)
    dt.clip_grad_norm(o.g.ctypes.data, o.off.ctypes.data, out.ctypes.data, [len(sizes), max_norm])
    assert abs(out[0] - norm) <= 1e-5 * norm and abs(out[1] - factor) <= 1e-5
    assert np.all(np.abs(o.g - g64 * factor) <= 1e-5 * np.maximum(np.abs(g64 * factor), 1e-3))


@pytest.mark.parametrize("params,msg", [
    ([2], "clip_grad_norm: params must contain 2 values, got 1"),
    ([2, 0.0], "deruzo training: max_norm must be > 0, got 0.0; this entry point IS the clip, and 'no clipping' is"
               " spelled by not calling it (the optimizer step takes max_norm <= 0 as OFF because it has another"
               " job)"),
    ([2, float("-inf")], "deruzo training: max_norm must be > 0, got -inf; this entry point IS the clip, and 'no"
                         " clipping' is spelled by not calling it (the optimizer step takes max_norm <= 0 as OFF"
                         " because it has another job)"),
    ([2, float("nan")], "optimizer: NaN in max_norm at flat index 0" + NAN_ROW39),
    ([2, float("inf")], "optimizer: infinity in max_norm at flat index 0 REFUSED (row 39)"),
    ([True, 1.0], "training host: integers expected, not booleans"),
    ([0, 1.0], "deruzo training: n_tensors must be at least 1, got 0"),
    ([-3, 1.0], "deruzo training: n_tensors must be at least 1, got -3"),
    ([2**63 - 1, 1.0], "clip_grad_norm: size product overflows int64"),
])
def test_clip_grad_norm_refusals(params, msg):
    o = Opt([3, 4])
    g0 = o.g.copy()
    out = np.full(2, 9.0, np.float32)
    with pytest.raises(Exception) as e:
        dt.clip_grad_norm(o.g.ctypes.data, o.off.ctypes.data, out.ctypes.data, params)
    assert str(e.value) == msg
    assert np.array_equal(o.g, g0) and (out == 9.0).all()


def test_clip_total_norm_overflow_refused():
    o = Opt([2, 2])
    o.g[:] = 3e38
    g0 = o.g.copy()
    out = np.zeros(2, np.float32)
    with pytest.raises(Exception) as e:
        dt.clip_grad_norm(o.g.ctypes.data, o.off.ctypes.data, out.ctypes.data, [2, 1.0])
    assert str(e.value) == "optimizer: infinity in clip.total_norm at flat index 0 REFUSED (row 39)"
    assert np.array_equal(o.g, g0)


def test_flags_and_untouched_gradient():
    o = Opt([2, 2, 2], flags=[5, 0, -1])
    g0 = o.g.copy()
    o.step(P(3, 2, 1))
    assert list(o.flags) == [1, 0, 1] and np.array_equal(o.g, g0)
    o.step(P(3, 0, 2, mom=0.0))
    assert list(o.flags) == [1, 0, 1]
    o.step(P(3, 0, 3, mom=0.5))
    assert list(o.flags) == [1, 1, 1]


def test_sgd_accepts_any_finite_betas_and_adamw_without_decay_is_adam():
    o = Opt([4])
    o.step(P(1, 0, 1, b1=1.0, eps=-1.0))
    a, b = Opt([33], seed=2), Opt([33], seed=2)
    a.step(P(1, 1, 4, eps=-0.0))
    b.step(P(1, 2, 4, eps=-0.0))
    assert np.array_equal(a.p.view(np.uint32), b.p.view(np.uint32))


@pytest.mark.parametrize("kind", [1, 2])
def test_maximize_equals_a_negated_gradient(kind):
    # maximize runs on copies of the buffers, the plain Adam step on the caller's own
    # memory: the two forms must give the same bits.
    a, b = Opt([700, 6000], seed=8), Opt([700, 6000], seed=8)
    b.g[:] = -b.g
    a.step(P(2, kind, 3, wd=0.1, maximize=1))
    b.step(P(2, kind, 3, wd=0.1))
    for x, y in ((a.p, b.p), (a.m, b.m), (a.v, b.v)):
        assert np.array_equal(x.view(np.uint32), y.view(np.uint32))


def test_outputs_may_alias():
    # m and v passed as one buffer: each element ends as the last slot written (v).
    o = Opt([4, 4])
    a = o.addrs()
    o.m[:] = np.abs(o.m)
    o.v[:] = o.m
    a[3] = a[2]
    o.step(P(2, 2, 1), a)
    # with v = m the step differs; just check the alias holds the v of that step
    sep = Opt([4, 4])
    sep.m[:] = np.abs(sep.m)
    sep.v[:] = sep.m
    sep.step(P(2, 2, 1))
    assert np.array_equal(o.p, sep.p) and np.array_equal(o.m, sep.v)


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("kind", [0, 2])
def test_step_bits_do_not_depend_on_workers(monkeypatch, threads, kind):
    sizes = [7000, 30001, 12]
    monkeypatch.setenv("DERUZO_CPU_THREADS", "1")
    base = Opt(sizes, seed=5)
    base.step(P(3, kind, 2, mom=0.9, wd=0.01, max_norm=10.0))
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    o = Opt(sizes, seed=5)
    o.step(P(3, kind, 2, mom=0.9, wd=0.01, max_norm=10.0))
    for a, b in zip(base.snapshot(), o.snapshot()):
        assert np.array_equal(a.view(np.uint32), b.view(np.uint32))


@pytest.mark.parametrize("threads", ["1", "3", None])
@pytest.mark.parametrize("kind,eps", [(1, 1e-8), (2, 1e-8), (2, 1e-40), (2, 0.0)])
def test_adam_rows_match_the_reference_step(monkeypatch, threads, kind, eps):
    # Without clipping Adam and AdamW run the row pass on the caller's memory; a clip whose
    # factor is 1 takes the reference step on copies. The parameters and moments agree.
    if threads is None:
        monkeypatch.delenv("DERUZO_CPU_THREADS", raising=False)
    else:
        monkeypatch.setenv("DERUZO_CPU_THREADS", threads)
    sizes = [7000, 300001, 13]
    rows, ref = Opt(sizes, seed=9), Opt(sizes, seed=9)
    rows.m[::5] = 0
    rows.v[::5] = 0
    ref.m[:], ref.v[:] = rows.m, rows.v
    rows.step(P(3, kind, 4, wd=0.05, eps=eps))
    ref.step(P(3, kind, 4, wd=0.05, eps=eps, max_norm=1e30))
    assert ref.report[0] == 1 and ref.report[2] == 1
    for x, y in ((rows.p, ref.p), (rows.m, ref.m), (rows.v, ref.v)):
        assert np.array_equal(x.view(np.uint32), y.view(np.uint32))
