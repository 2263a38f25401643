"""The curve_out and auc_xy program ops: ROC, precision-recall and DET arrays equal to the
epilogues' (without thinning), the thinning keep rule, the header statuses, and the blocked
trapezoid area against the epilogue's exactly rounded one and by its worked examples."""
import math

import numpy as np
import pytest

import deruzo_scoringplus as sp
from xmetrics_ref import Arena, arena_bits_per_worker_count, rec
from test_scoringplus_curves import Case, curve_points, random_case

F32, F64, I32 = np.float32, np.float64, np.int32
MODES = {"roc": 0, "det": 2, "pr": 1}


def run_curve_out(fps, tps, thr, mode, thin=False, K=None):
    n = len(fps)
    a = Arena()
    b = dict(fps=a.take(n), tps=a.take(n), thr=a.take(n), K=a.take(1), out=a.take(6 * (n + 1)), hdr=a.take(6))
    a.build(fill=-7.0)
    a.f[b["fps"]:b["fps"] + n], a.f[b["tps"]:b["tps"] + n], a.f[b["thr"]:b["thr"] + n] = fps, tps, thr
    a.i[b["K"]] = n if K is None else K
    a.run(rec(63, 1, mode, n, b["fps"], b["tps"], b["thr"], b["K"], int(thin), b["out"], b["hdr"]))
    outs = [a.f[b["out"] + 2 * k * (n + 1):b["out"] + 2 * (k + 1) * (n + 1)].view(F64) for k in range(3)]
    hdr = a.i[b["hdr"]:b["hdr"] + 2].tolist(), a.f[b["hdr"] + 2:b["hdr"] + 6].view(F64).tolist()
    return outs, hdr


def bits(x):
    return np.asarray(x, F64).view(np.uint64).tolist()


@pytest.mark.parametrize("n,weighted,ties", [(7, False, True), (400, True, True), (3000, False, False)])
@pytest.mark.parametrize("kind", ["roc", "pr", "det"])
def test_arrays_equal_the_epilogues(kind, n, weighted, ties):
    c = random_case(np.random.default_rng(n), n, weighted, ties)
    m = getattr(c, kind)(drop=False)
    fps, tps, thr = (c.arena[o:o + c.n] for o in c.off[:3])
    outs, (hdr, NP) = run_curve_out(fps, tps, thr, MODES[kind])
    count = m + 1 if kind == "pr" else m  # the precision-recall epilogue returns its threshold count
    assert hdr == [count, 0]
    assert NP == [float(fps[-1]), float(tps[-1])]
    lens = [count, count, m]
    for k in range(3):
        assert bits(outs[k][:lens[k]]) == bits(c.out[k][:lens[k]]), k


def test_thinning_keeps_the_turning_points():
    fps, tps, thr = F32([0, 1, 2, 3]), F32([1, 1, 1, 2]), F32([4, 3, 2, 1])
    outs, (hdr, _) = run_curve_out(fps, tps, thr, 0, thin=True)
    assert hdr == [4, 0]  # points 0, 2, 3 plus the origin
    assert outs[0][:4].tolist() == [0.0, 0.0, 2 / 3, 1.0] and outs[2][1:4].tolist() == [4.0, 2.0, 1.0]
    rng = np.random.default_rng(5)
    f, t, th = curve_points(rng.integers(0, 300, 5000).astype(F32), (rng.random(5000) < 0.3).astype(np.int64))
    full, _ = run_curve_out(f, t, th, 0)
    thin, (hdr, _) = run_curve_out(f, t, th, 0, thin=True)
    keep = np.r_[True, [not (t[i - 1] == t[i] == t[i + 1]) for i in range(1, len(t) - 1)], True]
    assert hdr[0] == int(keep.sum()) + 1
    sel = np.r_[0, np.flatnonzero(keep) + 1]
    for k in range(3):
        assert bits(thin[k][:hdr[0]]) == bits(full[k][sel])


@pytest.mark.parametrize("mode", [0, 1, 2])
def test_no_point(mode):
    outs, (hdr, _) = run_curve_out(F32([1, 2]), F32([1, 2]), F32([2, 1]), mode, K=0)
    assert hdr == [0, 1]
    assert all((o.view(np.uint32) == np.float32(-7.0).view(np.uint32)).all() for o in [x.view(F32) for x in outs])


def test_roc_without_negatives_and_det_single_class():
    outs, (hdr, _) = run_curve_out(F32([0, 0, 0]), F32([1, 2, 3]), F32([3, 2, 1]), 0)
    assert hdr == [4, 0] and all(math.isnan(v) for v in outs[0][:4])
    assert outs[1][:4].tolist() == [0.0, 1 / 3, 2 / 3, 1.0]
    outs, (hdr, NP) = run_curve_out(F32([0, 0, 0]), F32([1, 2, 3]), F32([3, 2, 1]), 2)
    assert hdr == [0, 2] and NP == [0.0, 3.0]


def test_precision_recall_positions():
    outs, (hdr, _) = run_curve_out(F32([0, 1, 2]), F32([1, 1, 2]), F32([3, 2, 1]), 1)
    assert hdr == [4, 0]
    assert outs[0][:4].tolist() == [0.5, 0.5, 1.0, 1.0] and outs[1][:4].tolist() == [1.0, 0.5, 0.5, 0.0]
    assert outs[2][:3].tolist() == [1.0, 2.0, 3.0] and outs[2][3].view(np.uint64) != np.float64(0).view(np.uint64)


@pytest.mark.parametrize("mode,thin", [(0, False), (1, False), (2, False), (2, True)])
def test_count_past_n_is_reported(mode, thin):
    with pytest.raises(Exception) as e:
        run_curve_out(F32([1, 2]), F32([1, 2]), F32([2, 1]), mode, thin=thin, K=3)
    assert str(e.value) == "x_metrics: an index read from the arena is out of range"


# ------------------------------------------------------------------------------ auc_xy

def run_auc(x, y, B):
    n = len(x)
    a = Arena()
    xo, yo, ro = a.take(2 * n), a.take(2 * n), a.take(3)
    a.build(fill=-7.0)
    a.f[xo:xo + 2 * n] = np.asarray(x, F64).view(F32)
    a.f[yo:yo + 2 * n] = np.asarray(y, F64).view(F32)
    a.run(rec(67, 1, n, xo, yo, ro, B))
    return float(a.f[ro:ro + 2].view(F64)[0]), int(a.i[ro + 2])


@pytest.mark.parametrize("x,y,want,flags", [
    ([0, 1, 2], [0, 1, 0], 1.0, 2),
    ([2, 1, 0], [0, 1, 0], 1.0, 1),
    ([0, 1, 0.5], [0, 1, 0], None, 3),
    ([0, 1, 2], [0, math.inf, 0], math.inf, 2 | 8),
    ([0, 1, 2], [0, math.nan, 0], math.nan, 2 | 4),
    ([0, 1], [1, 1], 1.0, 2),
])
@pytest.mark.parametrize("B", [1, 2, 64])
def test_auc_xy_examples(x, y, want, flags, B):
    got, f = run_auc(x, y, B)
    assert f == flags
    if want is not None:
        assert (math.isnan(want) and math.isnan(got)) or got == want


@pytest.mark.parametrize("seed,B", [(0, 1), (1, 7), (2, 1000), (3, 4096)])
def test_auc_xy_against_the_epilogue(seed, B):
    rng = np.random.default_rng(seed)
    n = 20000
    x = np.sort(rng.random(n))
    if seed % 2:
        x = x[::-1].copy()
    y = rng.random(n) * 1e3
    got, f = run_auc(x, y, B)
    want = sp.x_metrics_auc_xy(x.ctypes.data, y.ctypes.data, n)
    assert f in (1, 2) and abs(got - want) <= math.ulp(want)


def test_curve_ops_bits_do_not_depend_on_workers(monkeypatch):
    def make():
        rng = np.random.default_rng(8)
        f, t, th = curve_points(rng.integers(0, 5000, 60000).astype(F32), (rng.random(60000) < 0.3).astype(np.int64))
        n = len(f)
        a = Arena()
        b = [a.take(n) for _ in range(3)] + [a.take(1), a.take(6 * (n + 1)), a.take(6), a.take(2 * n), a.take(3)]
        a.build(0.0)
        for k, col in enumerate((f, t, th)):
            a.f[b[k]:b[k] + n] = col
        a.i[b[3]] = n
        a.f[b[6]:b[6] + 2 * n] = np.sort(rng.random(n)).view(F32)
        return a, [rec(63, 1, 2, n, b[0], b[1], b[2], b[3], 1, b[4], b[5]),
                   rec(67, 1, n, b[6], b[4], b[7], 512)]

    results = arena_bits_per_worker_count(monkeypatch, make)
    assert results[0] == results[1] == results[2]
