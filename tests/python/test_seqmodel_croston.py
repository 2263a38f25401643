"""deruzo_seqmodel's Croston entries through the module: refusals, the worked levels, float64
SES references and the same bits for every worker count."""
import math
import os
import subprocess
import sys

import numpy as np
import pytest

import deruzo_seqmodel as m

SENT = np.float32(-7.25)


def A(a):
    return a.ctypes.data


def raises(fn, *args):
    with pytest.raises(Exception) as e:
        fn(*args)
    assert type(e.value) is Exception
    return str(e.value)


def croston(y, variant):
    y = np.ascontiguousarray(np.atleast_2d(y), np.float32)
    B, n = y.shape
    mean = np.full(B, SENT, np.float32)
    assert m.croston([A(y), A(mean)], [B, n, variant]) == B
    return mean


def split64(y):
    sizes, intervals, last = [], [], 0
    for t, v in enumerate(np.asarray(y, np.float64)):
        if v > 0:
            sizes.append(v)
        if v != 0:
            intervals.append(t + 1 - last)
            last = t + 1
    return np.array(sizes), np.array(intervals, np.float64)


def ses64(x, alpha):
    L = x[0]
    for v in x:
        L = alpha * v + (1 - alpha) * L
    return L if len(x) > 1 else x[0]


def sse64(x, alpha):
    L, s = x[0], 0.0
    for k in range(1, len(x)):
        L = alpha * x[k - 1] + (1 - alpha) * L
        s += (x[k] - L) ** 2
    return s


def golden64(x, a=0.1, b=0.3):
    phi = (1 + math.sqrt(5)) / 2
    c, d = b - (b - a) / phi, a + (b - a) / phi
    gc, gd = sse64(x, c), sse64(x, d)
    for _ in range(200):
        if abs(b - a) < 1e-12:
            break
        if gd > gc:
            b, d, gd = d, c, gc
            c = b - (b - a) / phi
            gc = sse64(x, c)
        elif gc > gd:
            a, c, gc = c, d, gd
            d = a + (b - a) / phi
            gd = sse64(x, d)
        else:
            break
    return (a + b) / 2


def level64(y, variant):
    s, q = split64(y)
    if len(s) == 0:
        return float(np.float32(y[-1]))
    if variant == 1:
        a_s, a_i = golden64(s), golden64(q)
    else:
        a_s = a_i = 0.1
    z, p = ses64(s, a_s), ses64(q, a_i)
    lv = z / p if p != 0 else z
    return lv * 0.95 if variant == 2 else lv


def intermittent(rng, B, n, p=0.3):
    hit = rng.random((B, n)) < p
    return np.where(hit, rng.gamma(2.0, 3.0, (B, n)), 0.0).astype(np.float32)


@pytest.mark.parametrize("y,variant,want", [
    ([0, 0, 0, 0], 0, 0.0),              # no demand at all: the last value
    ([0, -2, 0, -5], 0, -5.0),           # only negative values: no sizes, the last value
    ([0, 0, 3], 0, 1.0),                 # one size over one interval of 3
    ([0, 0, 3], 2, np.float32(1.0) * np.float32(0.95)),
    ([4.5], 0, 4.5),                     # a single value is not smoothed
    ([4.5], 1, 4.5),
    ([0, 2, 0, 0, 2], 0, np.float32(2.0) / np.float32(np.float32(0.1) * 3 + np.float32(0.9) * 2)),
    ([np.nan, 0, 6], 0, np.float32(6.0) / np.float32(np.float32(0.1) * 2 + np.float32(0.9) * 1)),
    ([0, np.inf, 0], 0, np.inf),
])
def test_croston_worked_levels(y, variant, want):
    got = croston(np.array(y, np.float32), variant)
    assert got[0] == np.float32(want) or (np.isnan(want) and np.isnan(got[0]))


def test_optimized_single_size_stops_at_midpoint():
    # One size and one interval: the SSE is 0 everywhere, so the search stops at (0.1 + 0.3)/2.
    y = np.array([0, 0, 0, 5, 0], np.float32)
    assert croston(y, 1)[0] == croston(y, 0)[0] == np.float32(5.0) / np.float32(4.0)


# The optimized weights come from a float32 SSE whose minimum is shallow: rounding moves the
# chosen alpha by up to a few 1e-4 (the alphas themselves are checked in the unit tests).
@pytest.mark.parametrize("variant,tol", [(0, 1e-6), (2, 1e-6), (1, 2e-3)])
def test_croston_against_float64_formula(variant, tol):
    rng = np.random.default_rng(7 + variant)
    y = intermittent(rng, 24, 90)
    got = croston(y, variant)
    for i in range(len(y)):
        ref = level64(y[i], variant)
        assert abs(got[i] - ref) <= tol * max(1.0, abs(ref)), i


def test_optimized_differs_from_classic_on_trending_sizes():
    y = np.zeros(60, np.float32)
    y[::3] = np.linspace(1, 40, 20)
    assert croston(y, 1)[0] != croston(y, 0)[0]


@pytest.mark.parametrize("B,h", [(1, 1), (3, 5), (700, 50)])
def test_croston_forecast_copies_levels(B, h):
    rng = np.random.default_rng(B)
    lv = rng.normal(size=B).astype(np.float32)
    lv[0] = np.float32(1e-40)  # a subnormal level reads as +0
    fc = np.full((B, h), SENT, np.float32)
    assert m.croston_forecast([A(lv), A(fc)], [B, h]) == B * h
    want = np.repeat(lv[:, None], h, axis=1)
    want[0] = 0.0
    assert np.array_equal(fc.view(np.uint32), want.view(np.uint32))


def test_croston_refusals_in_order_leave_outputs():
    y = np.ones((2, 5), np.float32)
    mean = np.full(2, SENT, np.float32)
    ok = [A(y), A(mean)]
    cases = [
        ((ok,), "TypeError: <dizu function>() missing 1 required positional argument"),
        ((ok, [2, 5]), "croston: requires 2 addresses and 3 integer parameters"),
        (([A(y)], [2, 5, 0]), "croston: requires 2 addresses and 3 integer parameters"),
        ((ok, [0, 5, 0]), "croston: B, n >= 1 and variant 0 (classic), 1 (optimized) or 2 (SBA)"),
        ((ok, [2, 0, 0]), "croston: B, n >= 1 and variant 0 (classic), 1 (optimized) or 2 (SBA)"),
        ((ok, [2, 5, 3]), "croston: B, n >= 1 and variant 0 (classic), 1 (optimized) or 2 (SBA)"),
        ((ok, [2, 5, -1]), "croston: B, n >= 1 and variant 0 (classic), 1 (optimized) or 2 (SBA)"),
        ((ok, [2**40, 2**40, 0]), "croston: size product overflows int64"),
        ((ok, [2**30, 2**30, 0]), "croston: size product overflows int64"),  # 2·B·n floats
        (([0, A(mean)], [2, 5, 0]), "sequence: null float32 buffer for y"),
    ]
    for args, msg in cases:
        assert raises(m.croston, *args) == msg, msg
        assert np.all(mean == SENT)
    assert raises(m.croston, [A(y), 0], [2, 5, 0]) == "sequence: null float32 buffer for mean"
    assert np.all(mean == SENT)


def test_croston_forecast_refusals_in_order():
    lv = np.ones(3, np.float32)
    fc = np.full((3, 4), SENT, np.float32)
    ok = [A(lv), A(fc)]
    cases = [
        ((ok, [3, 4], 1), "TypeError: <dizu function>() takes 2 positional arguments but 3 were given"),
        ((ok, [3]), "croston_forecast: requires 2 addresses and 2 integer parameters"),
        ((ok, [0, 4]), "croston_forecast: B >= 1 and h >= 1"),
        ((ok, [3, 0]), "croston_forecast: B >= 1 and h >= 1"),
        ((ok, [2**33, 2**33]), "croston_forecast: size product overflows int64"),
        (([0, A(fc)], [3, 4]), "sequence: null float32 buffer for mean"),
        (([A(lv), 0], [3, 4]), "sequence: null float32 buffer for forecast"),
    ]
    for args, msg in cases:
        assert raises(m.croston_forecast, *args) == msg, msg
        assert np.all(fc == SENT)


_WORKER = r"""
import sys, numpy as np, deruzo_seqmodel as m
rng = np.random.default_rng(3)
hit = rng.random((40, 120)) < 0.25
y = np.where(hit, rng.gamma(2.0, 3.0, (40, 120)), 0.0).astype(np.float32)
out = []
for v in (0, 1, 2):
    mean = np.zeros(40, np.float32)
    m.croston([y.ctypes.data, mean.ctypes.data], [40, 120, v])
    out.append(mean)
fc = np.zeros((40, 1000), np.float32)
m.croston_forecast([out[1].ctypes.data, fc.ctypes.data], [40, 1000])
sys.stdout.write(np.concatenate(out + [fc.ravel()]).tobytes().hex())
"""


def test_croston_bits_for_every_worker_count():
    outs = []
    for threads in ("1", "3", None):
        env = dict(os.environ)
        env.pop("DERUZO_CPU_THREADS", None)
        if threads:
            env["DERUZO_CPU_THREADS"] = threads
        outs.append(subprocess.run([sys.executable, "-c", _WORKER], env=env, capture_output=True, text=True,
                                   check=True).stdout)
    assert outs[0] == outs[1] == outs[2] and len(outs[0]) > 0
