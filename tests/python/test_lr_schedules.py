"""Learning-rate schedule tables of deruzo_base: exact values against fractions.Fraction and a
high-precision decimal cosine, the float64 tables and their allowances, lr_decide and the exact
completion of undecided entries."""
import decimal
import math
import struct
from fractions import Fraction

import numpy as np
import pytest

import deruzo_base as db
from testutil import addr

NULL_F64 = "lr table: null float64 buffer"
NULL_OUT = "lr table: null output buffer"

# ---------------------------------------------------------------------------------------------
# Reference arithmetic, independent of the module.

F32_MIN_NORMAL = Fraction(1, 2**126)


def f32_round(x):
    """(overflow, value): x rounded once to float32, ties to even, below 2^-126 -> +0.0."""
    x = Fraction(x)
    if x == 0:
        return False, 0.0
    neg, a = x < 0, abs(x)
    e = a.numerator.bit_length() - a.denominator.bit_length()
    while Fraction(2) ** e > a:
        e -= 1
    while Fraction(2) ** (e + 1) <= a:
        e += 1
    scaled = a / Fraction(2) ** (e - 23)
    q, r = divmod(scaled.numerator, scaled.denominator)
    if 2 * r > scaled.denominator or (2 * r == scaled.denominator and q % 2 == 1):
        q += 1
    if q == 2**24:
        q, e = 2**23, e + 1
    if e > 127:
        return True, 0.0
    if e < -126:
        return False, 0.0
    v = math.ldexp(q, e - 23)
    return False, -v if neg else v


def as_status(rounded):
    overflow, v = rounded
    return (1, 0.0) if overflow else (0, v)


DEC = decimal.Context(prec=110)


def dec(fr):
    fr = Fraction(fr)
    return DEC.divide(decimal.Decimal(fr.numerator), decimal.Decimal(fr.denominator))


def dec_pi():
    ctx = decimal.Context(prec=DEC.prec + 5)
    three = decimal.Decimal(3)
    lasts, t, s, n, na, d, da = 0, three, 3, 1, 0, 0, 24
    while s != lasts:
        lasts = s
        n, na = n + na, na + 8
        d, da = d + da, da + 32
        t = ctx.divide(ctx.multiply(t, n), d)
        s = ctx.add(s, t)
    return s


PI = dec_pi()


def dec_cos(x):
    ctx = decimal.Context(prec=DEC.prec + 5)
    i, lasts, s, fact, num, sign = 0, 0, decimal.Decimal(1), 1, decimal.Decimal(1), 1
    while s != lasts:
        lasts = s
        i += 2
        fact *= i * (i - 1)
        num = ctx.multiply(num, ctx.multiply(x, x))
        sign = -sign
        s = ctx.add(s, ctx.divide(num, fact) * sign)
    return s


def cos_value(base, amp, t):
    """Decimal of base + amp (1 + cos(pi t)) to about 100 digits."""
    c = dec_cos(DEC.multiply(PI, dec(t)))
    return DEC.add(dec(base), DEC.multiply(dec(amp), DEC.add(1, c)))


def cos_rounded(base, amp, t):
    v = cos_value(base, amp, t)
    margin = abs(v) * decimal.Decimal("1e-90") + decimal.Decimal("1e-300")
    lo, hi = f32_round(Fraction(v - margin)), f32_round(Fraction(v + margin))
    assert lo == hi, "reference too close to a rounding boundary"
    return lo


def schedule_ref(kind, base, final, warmup, total, step):
    b, f = Fraction(base), Fraction(final)
    if step <= warmup:
        return as_status(f32_round(b * step / warmup if step else 0))
    if total < 0:
        return as_status(f32_round(b))
    if step >= total:
        return as_status(f32_round(f))
    t = Fraction(step - warmup, total - warmup)
    if kind == 2:
        return as_status(cos_rounded(f, (b - f) / 2, t))
    if kind == 1:
        return as_status(f32_round(b + (f - b) * t))
    return as_status(f32_round(b))


def onecycle_ref(linear, three, max_lr, div, fdiv, p1, p2, total, step):
    m = Fraction(max_lr)
    i = m / Fraction(div)
    f = i / Fraction(fdiv)
    if three:
        phases = [(Fraction(p1), i, m), (Fraction(p2), m, i), (Fraction(total - 1), i, f)]
    else:
        phases = [(Fraction(p1), i, m), (Fraction(total - 1), m, f)]
    s, k = Fraction(0), 0
    while k + 1 < len(phases) and step > phases[k][0]:
        s, k = phases[k][0], k + 1
    e, a, b = phases[k]
    if e == s:
        return as_status(f32_round(b))
    pct = (step - s) / (e - s)
    if linear:
        return as_status(f32_round(a + (b - a) * pct))
    if pct <= 0:
        return as_status(f32_round(a))
    if pct == 1:
        return as_status(f32_round(b))
    if pct > 1:
        pct = 2 - pct
    if pct < 0:
        return 3, 0.0
    return as_status(cos_rounded(b, (a - b) / 2, pct))


def pow_ref(scale, ratio, n):
    return as_status(f32_round(Fraction(scale) * Fraction(ratio) ** n))


def f32_bits(v):
    return struct.unpack("<I", struct.pack("<f", v))[0]


def same_f32(a, b):
    return f32_bits(float(a)) == f32_bits(float(b))


# ---------------------------------------------------------------------------------------------
# Exact single values.

SCHEDULES = [
    (1, 0.1, 0.001, 10, 100),
    (2, 0.1, 0.001, 10, 100),
    (2, 3e-4, 1e-6, 500, 10000),
    (1, 1.0, 0.0, 0, 7),
    (2, 0.05, 0.0, 3, 10),
    (0, 0.1, 0.001, 10, 100),
    (1, 0.1, 0.001, 10, -1),
    (2, 0.7, 0.2, 4, 9),
    (1, 0.1, 2.0**-126 - 2.0**-150, 10, 40),  # past total: float32 conversion gives 2^-126, exact +0.0
    (1, -0.001, 0.0011, 3, 777),  # the line crosses zero from below
    (1, -0.001, 0.001, 0, 1000),
    (2, 0.001, -0.5, 5, 60),
]


def steps_of(warmup, total):
    top = total if total >= 0 else warmup + 20
    picks = {0, 1, warmup - 1, warmup, warmup + 1, (warmup + top) // 2, top - 1, top, top + 1, top + 5}
    return sorted(s for s in picks if s >= 0)


@pytest.mark.parametrize("kind,base,final,warmup,total", SCHEDULES)
def test_schedule_exact_matches_the_true_schedule(kind, base, final, warmup, total):
    for step in steps_of(warmup, total):
        got = db.lr_schedule_exact([kind, warmup, total, step], [base, final])
        want = schedule_ref(kind, base, final, warmup, total, step)
        assert type(got) is list and type(got[0]) is int and type(got[1]) is float
        assert got[0] == want[0] and same_f32(got[1], want[1]), (step, got, want)


def test_schedule_exact_long_cosine_run():
    kind, base, final, warmup, total = 2, 3e-4, 1e-6, 500, 10000
    for step in range(warmup + 1, total, 97):
        got = db.lr_schedule_exact([kind, warmup, total, step], [base, final])
        want = schedule_ref(kind, base, final, warmup, total, step)
        assert got[0] == 0 and same_f32(got[1], want[1]), step


@pytest.mark.parametrize(
    "ints,floats,want",
    [
        ([1, 0, 10, 5], [1.0, 0.0], [0, 0.5]),
        ([2, 0, 10, 5], [1.0, 0.0], [0, 0.5]),
        ([1, 10, 100, 0], [0.1, 0.0], [0, 0.0]),
        ([1, 0, 100, 0], [0.1, 0.0], [0, 0.0]),
        ([1, 10, 100, 100], [0.1, 1e39], [1, 0.0]),
        ([1, 10, 100, 5], [1e300, 0.0], [1, 0.0]),
        ([1, 10, 100, -5], [0.1, 0.0], [0, -0.05000000074505806]),
        ([1, 10, 100, 5], [1e-38, 0.0], [0, 0.0]),
        ([0, 10, -1, 999], [0.25, 0.0], [0, 0.25]),
        ([1, -4, 20, -6], [0.5, 0.0], [0, 0.75]),
        ([1, 10, 100, 10], [1 + 2**-24, 0.0], [0, 1.0]),  # ties go to the even neighbour
        ([1, 10, 100, 10], [1 + 3 * 2**-24, 0.0], [0, 1 + 2**-22]),
        ([1, 10, 100, 20], [1.0, 1 + 2**-23 * 9 / 8], [0, 1.0]),
        ([1, 10, 100, 50], [1.0, 1 + 2**-23 * 9 / 4], [0, 1 + 2**-23]),
    ],
)
def test_schedule_exact_cases(ints, floats, want):
    assert db.lr_schedule_exact(ints, floats) == want


ONECYCLES = [
    (True, False, 0.1, 25.0, 1e4, 30.0, 0.0, 100),
    (False, False, 0.1, 25.0, 1e4, 30.0, 0.0, 100),
    (True, True, 0.01, 10.0, 100.0, 24.5, 70.0, 120),
    (False, True, 0.01, 10.0, 100.0, 24.5, 70.0, 120),
    (False, False, 0.003, 4.0, 1e3, 0.0, 0.0, 50),
]


@pytest.mark.parametrize("linear,three,max_lr,div,fdiv,p1,p2,total", ONECYCLES)
def test_onecycle_exact_matches_the_true_schedule(linear, three, max_lr, div, fdiv, p1, p2, total):
    marks = {0, 1, int(p1) - 1, int(p1), int(p1) + 1, int(p2), total // 2, total - 2, total - 1, total, total + 7}
    for step in sorted(s for s in marks if s >= 0) + [-1]:
        got = db.lr_onecycle_exact([int(linear), int(three), total, step], [max_lr, div, fdiv, p1, p2])
        want = onecycle_ref(linear, three, max_lr, div, fdiv, p1, p2, total, step)
        assert got[0] == want[0] and same_f32(got[1], want[1]), (step, got, want)


def test_onecycle_exact_past_the_end():
    floats = [0.1, 25.0, 1e4, 30.0, 0.0]
    linear_far = db.lr_onecycle_exact([1, 0, 91, 160], floats)
    assert linear_far == list(onecycle_ref(True, False, 0.1, 25.0, 1e4, 30.0, 0.0, 91, 160))
    assert db.lr_onecycle_exact([0, 0, 91, 100], floats) == db.lr_onecycle_exact([0, 0, 91, 80], floats)
    assert db.lr_onecycle_exact([0, 0, 91, 160], floats) == [3, 0.0]


@pytest.mark.parametrize("where", [1, 2])
@pytest.mark.parametrize("zero", [0.0, -0.0])
def test_onecycle_exact_zero_divisor(where, zero):
    floats = [0.1, 25.0, 1e4, 30.0, 60.0]
    floats[where] = zero
    with pytest.raises(Exception) as e:
        db.lr_onecycle_exact([1, 1, 100, 5], floats)
    assert type(e.value) is Exception and str(e.value) == "bigrat: division by zero"


def test_negative_step_of_a_warmup_without_steps_is_refused():
    with pytest.raises(Exception) as e:
        db.lr_schedule_exact([1, 0, 100, -1], [0.1, 0.0])
    assert str(e.value) == "schedule_exact: negative step with a warm-up of 0 steps"


# ---------------------------------------------------------------------------------------------
# Power tables.

POWERS = [
    (0.1, 0.9, 0, 40, 7),
    (0.1, 0.9, 3, 6, 4),
    (2.5, -0.75, 0, 9, 1),
    (1e-3, 0.5, 0, 5, 0),
    (0.1, 0.9, -2, 5, 1),
    (0.3, 1.5, -7, 9, -2),
    (1.0, 0.999, 0, 4, -700),
    (2.0**-126 - 2.0**-150, 1.0, 0, 3, 1),  # 24-bit rounding below 2^-126 flushes to +0.0
    (2.0**-125 - 2.0**-149, 0.5, 0, 3, 1),
    (2.0**-125 - 2.0**-150, 0.5, 0, 3, 1),  # a tie just below 2^-126 rounds up to it
]


def exponents(offset, count, period):
    return [0 if period == 0 else (offset + j) // period for j in range(count)]


@pytest.mark.parametrize("scale,ratio,offset,count,period", POWERS)
def test_pow_values_match_exact_powers(scale, ratio, offset, count, period):
    out = np.full(count + 2, -7.0, np.float32)
    assert db.lr_pow_values([scale, ratio], [offset, count, period], addr(out)) == [0, count]
    for j, q in enumerate(exponents(offset, count, period)):
        want = pow_ref(scale, ratio, q)
        assert want[0] == 0 and same_f32(out[j], want[1]), (j, q)
    assert (out[count:] == -7.0).all()


@pytest.mark.parametrize(
    "scale,ratio,n",
    [(1.0, math.nextafter(1.0, 2.0), 2**56), (1e-30, 1.0001, 500000), (3.0, 0.9999, 10**6), (2.0, 1.0001, -400000)],
)
def test_pow_values_long_powers_against_decimal(scale, ratio, n):
    # Far too long for an exact product: the trimmed intervals must still decide correctly.
    ctx = decimal.Context(prec=90)
    d = decimal.Decimal
    x = ctx.multiply(d(scale), ctx.exp(ctx.multiply(d(n), ctx.ln(d(ratio)))))
    margin = x * d("1e-70")
    lo, hi = f32_round(Fraction(x - margin)), f32_round(Fraction(x + margin))
    assert lo == hi and not lo[0]
    out = np.zeros(1, np.float32)
    assert db.lr_pow_values([scale, ratio], [n, 1, 1], addr(out)) == [0, 1]
    assert same_f32(out[0], lo[1])


def test_pow_values_ties_to_even():
    out = np.zeros(3, np.float32)
    assert db.lr_pow_values([float(2**24 + 1), 1.0], [0, 1, 1], addr(out)) == [0, 1]
    assert out[0] == 2.0**24
    assert db.lr_pow_values([float(2**24 + 3) / 8, 2.0], [0, 3, 1], addr(out)) == [0, 3]
    assert out.tolist() == [(2**24 + 4) / 8, (2**24 + 4) / 4, (2**24 + 4) / 2]


def test_pow_values_exponent_schedule():
    assert exponents(3, 6, 4) == [0, 1, 1, 1, 1, 2]
    assert exponents(-2, 2, 1) == [-2, -1]
    out = np.zeros(6, np.float32)
    db.lr_pow_values([1.0, 0.5], [3, 6, 4], addr(out))
    assert out.tolist() == [1.0, 0.5, 0.5, 0.5, 0.5, 0.25]
    db.lr_pow_values([1.0, 0.5], [-2, 2, 1], addr(out))
    assert out[:2].tolist() == [4.0, 2.0]


@pytest.mark.parametrize("count", [0, -3])
def test_pow_values_empty(count):
    assert db.lr_pow_values([1.0, 0.5], [0, count, 1], 0) == [0, count]


def test_pow_values_stop_at_overflow():
    out = np.full(8, -1.0, np.float32)
    assert db.lr_pow_values([1.0, 2.0**40], [0, 8, 1], addr(out)) == [1, 4]
    assert out.tolist() == [1.0, 2.0**40, 2.0**80, 2.0**120, -1.0, -1.0, -1.0, -1.0]


def test_pow_values_huge_exponents_finish():
    out = np.full(3, -1.0, np.float32)
    assert db.lr_pow_values([1.0, 0.9999999], [2**62, 3, 1], addr(out)) == [0, 3]
    assert out.tolist() == [0.0, 0.0, 0.0]
    assert db.lr_pow_values([1.0, 1.0000001], [2**62, 3, 1], addr(out)) == [1, 0]
    assert db.lr_pow_values([1.0, 3.0], [2**63 - 2, 3, 1], addr(out)) == [1, 0]
    assert db.lr_pow_values([0.5, 1.0], [2**63 - 2, 3, 1], addr(out)) == [0, 3]
    assert out.tolist() == [0.5, 0.5, 0.5]


@pytest.mark.parametrize(
    "floats,ints,message",
    [
        ([0.1, 0.0], [-2, 4, 1], "pow_exact: zero ratio with a negative exponent"),
        ([0.1, 0.5], [0, 4, 1], NULL_OUT),
    ],
)
def test_pow_values_refusals(floats, ints, message):
    out = np.zeros(4, np.float32)
    address = 0 if message == NULL_OUT else addr(out)
    with pytest.raises(Exception) as e:
        db.lr_pow_values(floats, ints, address)
    assert type(e.value) is Exception and str(e.value) == message


# ---------------------------------------------------------------------------------------------
# Float64 tables: the formulas bit for bit, and allowances that contain the exact value.

TWO_M = {k: 2.0**-k for k in (43, 45, 48, 49, 50)}
PI_F64 = 3.141592653589793


def series(a):
    a2 = a * a
    ts, tc, ss, sc = a, 1.0, 0.0, 0.0
    for k in range(3, 54, 2):
        ss += ts
        sc += tc
        ts = ((-ts) * a2) / float((k - 1) * k)
        tc = ((-tc) * a2) / float((k - 2) * (k - 1))
    return ss, sc


def cos_run(x0, span, n):
    h = 1.0 / span
    if not (h * PI_F64 <= 0.5):
        return None
    t = x0 / span
    u = 1.0 - t if t > 0.5 else t
    s, c = series(u * PI_F64)
    if t > 0.5:
        c = -c
    sb, cb = series(h * PI_F64)
    cos, bnd = [], []
    for j in range(n):
        cos.append(c)
        bnd.append(float(j) * TWO_M[45] + TWO_M[43])
        c, s = cb * c - sb * s, sb * c + cb * s
    return cos, bnd


def schedule_values_ref(kind, base, final, w, t, start, stop):
    """The float64 tables: (result, {step: (value, bound)})."""
    table = {}
    for s in range(start, min(stop, w + 1)):
        v = (base * float(s)) / float(w) if w else math.nan
        table[s] = (v, v * TWO_M[50])
    lo = max(start, w + 1)
    if lo >= stop:
        return 0, table
    span, diff = t - w, base - final
    if kind == 1:
        if span > 2**29 - 1:
            return 1, table
        rows = [(s, ((final - base) * float(s - w)) / float(span) + base) for s in range(lo, stop)]
        rows = [(s, v, ((abs(base) + abs(final)) + abs(v)) * TWO_M[50]) for s, v in rows]
    elif kind == 2:
        run = None if span > 2**52 - 1 or not diff > 0 else cos_run(float(lo - w), float(span), stop - lo)
        if run is None:
            return 1, table
        rows = []
        for j, (c, cb) in enumerate(zip(*run)):
            v = ((1.0 + c) * diff) * 0.5 + final
            rows.append((lo + j, v, (abs(v) + base) * TWO_M[49] + diff * cb))
    else:
        return 1, table
    for s, v, b in rows:
        if t < 0:
            v, b = base, 0.0
        elif s > t:
            v, b = final, 0.0
        table[s] = (v, b)
    return 0, table


def bits64(v):
    return struct.unpack("<Q", struct.pack("<d", v))[0]


def same64(a, b):
    return bits64(a) == bits64(b) or (math.isnan(a) and math.isnan(b))


def exact_schedule_value(kind, base, final, w, t, s):
    """Exact value (Fraction or Decimal) for containment checks, None where undefined."""
    b, f = Fraction(base), Fraction(final)
    if s <= w:
        return b * s / w if w else None
    if t < 0:
        return b
    if s >= t:
        return f
    frac = Fraction(s - w, t - w)
    if kind == 2:
        return Fraction(cos_value(f, (b - f) / 2, frac))
    return b + (f - b) * frac


def range_of(warmup, total):
    return 0, (total + 6 if total >= 0 else warmup + 20)


@pytest.mark.parametrize("kind,base,final,warmup,total", SCHEDULES)
def test_schedule_tables_pipeline(kind, base, final, warmup, total):
    start, stop = range_of(warmup, total)
    n = stop - start
    values, bounds = np.full(n, -9.0), np.full(n, -9.0)
    ret = db.lr_schedule_values([kind, base, final, warmup, total, start, stop], addr(values), addr(bounds))
    want_ret, table = schedule_values_ref(kind, base, final, warmup, total, start, stop)
    assert ret == want_ret
    for k in range(n):
        if start + k in table:
            v, b = table[start + k]
            assert same64(values[k], v) and same64(bounds[k], b), start + k
            exact = exact_schedule_value(kind, base, final, warmup, total, start + k)
            if exact is not None and math.isfinite(v):
                # A negative warm-up value carries the sign into its allowance; lr_decide never settles it.
                assert abs(Fraction(float(values[k])) - exact) <= abs(Fraction(float(bounds[k]))), start + k
        else:
            assert values[k] == -9.0 and bounds[k] == -9.0
    out = np.zeros(n, np.float32)
    flags = np.full(n, 7, np.uint8)
    if ret == 0:
        undecided = db.lr_decide(addr(values), addr(bounds), n, addr(out), addr(flags))
        assert undecided == int((flags == 0).sum()) and set(flags.tolist()) <= {0, 1}
    else:
        flags[:] = 0
    refs = [schedule_ref(kind, base, final, warmup, total, start + k) for k in range(n)]
    for k in np.flatnonzero(flags):
        assert same_f32(out[k], refs[k][1]), start + k  # a decided entry is the exact value
    out[flags != 0] = np.float32(np.nan)  # block must leave these alone
    assert db.lr_schedule_exact_block([kind, warmup, total, start, n], [base, final], addr(out), addr(flags)) == [0, 0]
    for k in range(n):
        if flags[k]:
            assert np.isnan(out[k])
        else:
            assert same_f32(out[k], refs[k][1]), start + k


def test_steps_past_total_are_exact_and_decided():
    values, bounds = np.zeros(6), np.zeros(6)
    assert db.lr_schedule_values([2, 0.1, 0.001, 10, 100, 98, 104], addr(values), addr(bounds)) == 0
    assert values[3:].tolist() == [0.001] * 3 and bounds[3:].tolist() == [0.0] * 3
    assert bounds[2] > 0.0  # step 100 itself keeps its formula
    values, bounds = np.zeros(4), np.zeros(4)
    assert db.lr_schedule_values([1, 0.1, 0.001, 10, -1, 11, 15], addr(values), addr(bounds)) == 0
    assert values.tolist() == [0.1] * 4 and bounds.tolist() == [0.0] * 4


ONECYCLE_FILLS = [(True, 0.1, 25.0, 1e4, 30, 100), (False, 0.1, 25.0, 1e4, 30, 100), (False, 2e-3, 8.0, 50.0, 11, 40)]


@pytest.mark.parametrize("linear,max_lr,div,fdiv,p1,total", ONECYCLE_FILLS)
def test_onecycle_tables_pipeline(linear, max_lr, div, fdiv, p1, total):
    m = max_lr
    i = m / div
    f = i / fdiv
    values, bounds = np.full(total, -9.0), np.full(total, -9.0)
    phases = [(0, 0, p1 + 1, 0.0, float(p1), i, m), (p1 + 1, p1 + 1, total - 1 - p1, float(p1), float(total - 1), m, f)]
    for offset, first, count, a, b, y0, y1 in phases:
        assert db.lr_onecycle_fill([int(linear), offset, first, count, a, b, y0, y1], addr(values), addr(bounds)) == 0
        # The formulas bit for bit.
        width, sumabs = b - a, abs(y0) + abs(y1)
        run = None if linear else cos_run(float(first) - a, width, count)
        for j in range(count):
            if linear:
                v = (y1 - y0) * ((float(first + j) - a) / width) + y0
                bd = (abs(v) + sumabs) * TWO_M[48]
            else:
                v = ((y0 - y1) * 0.5) * (1.0 + run[0][j]) + y1
                bd = (abs(v) + sumabs) * TWO_M[48] + abs(y0 - y1) * run[1][j]
            assert bits64(values[offset + j]) == bits64(v) and bits64(bounds[offset + j]) == bits64(bd)
    out = np.zeros(total, np.float32)
    flags = np.zeros(total, np.uint8)
    undecided = db.lr_decide(addr(values), addr(bounds), total, addr(out), addr(flags))
    assert undecided == int((flags == 0).sum())
    refs = [onecycle_ref(linear, False, max_lr, div, fdiv, float(p1), 0.0, total, s) for s in range(total)]
    for k in np.flatnonzero(flags):
        assert same_f32(out[k], refs[k][1]), k
    out[flags != 0] = np.float32(np.nan)
    ints = [int(linear), 0, total, 1, total]
    floats = [max_lr, div, fdiv, float(p1), 0.0]
    assert db.lr_onecycle_exact_block(ints, floats, addr(out), addr(flags)) == [0, 0]
    for k in range(total):
        assert np.isnan(out[k]) if flags[k] else same_f32(out[k], refs[k][1]), k


# One-cycle tables over steps outside the phases: before the first phase starts (negative steps),
# inside, at the end and up to one last-phase length past it (the mirrored cosine), and further
# on, where the one-cycle value does not exist (status 3).
ONECYCLE_WIDE = [
    # linear, three, max_lr, div, fdiv, p1, p2, total, first step, one past the last step
    (False, False, 0.1, 25.0, 1e4, 30.0, 0.0, 100, -10, 300),
    (False, False, 0.1, 25.0, 1e4, 30.0, 0.0, 100, -95, 240),  # the first run starts 3 phases early
    (False, False, 2e-3, 8.0, 50.0, 11.0, 0.0, 40, -3, 150),
    (False, True, 0.01, 10.0, 100.0, 24.5, 70.0, 120, -12, 260),
    (True, False, 0.1, 25.0, 1e4, 30.0, 0.0, 100, -10, 300),
    (True, True, 0.01, 10.0, 100.0, 24.5, 70.0, 120, -12, 260),
]


def onecycle_phases(three, max_lr, div, fdiv, p1, p2, total):
    """(start, end, start value, end value) of each phase, rates rounded as a caller would."""
    m = max_lr
    i = m / div
    f = i / fdiv
    if three:
        return [(0.0, p1, i, m), (p1, p2, m, i), (p2, float(total - 1), i, f)]
    return [(0.0, p1, i, m), (p1, float(total - 1), m, f)]


@pytest.mark.parametrize("linear,three,max_lr,div,fdiv,p1,p2,total,lo,hi", ONECYCLE_WIDE)
def test_onecycle_tables_outside_the_phases(linear, three, max_lr, div, fdiv, p1, p2, total, lo, hi):
    n = hi - lo
    values, bounds = np.full(n, -9.0), np.full(n, -9.0)
    phases = onecycle_phases(three, max_lr, div, fdiv, p1, p2, total)
    first = lo
    for k, (a, b, y0, y1) in enumerate(phases):
        last = hi - 1 if k == len(phases) - 1 else math.floor(b)
        count = last - first + 1
        scalars = [int(linear), first - lo, first, count, a, b, y0, y1]
        assert db.lr_onecycle_fill(scalars, addr(values), addr(bounds)) == 0
        first = last + 1
    assert (bounds != -9.0).all()

    out = np.zeros(n, np.float32)
    flags = np.full(n, 7, np.uint8)
    undecided = db.lr_decide(addr(values), addr(bounds), n, addr(out), addr(flags))
    assert undecided == int((flags == 0).sum())
    refs = [onecycle_ref(linear, three, max_lr, div, fdiv, p1, p2, total, lo + j) for j in range(n)]
    for j in np.flatnonzero(flags):
        assert refs[j][0] == 0 and same_f32(out[j], refs[j][1]), lo + j  # decided means exact
    # The float64 side settles steps before the start and, for cosine phases, on the mirrored
    # curve past the end (a linear last phase extrapolates below zero there).
    assert any(flags[j] for j in range(0, -lo))
    end = total - 1
    assert linear or any(flags[j - lo] for j in range(end + 1, min(hi, 2 * end - int(phases[-1][0]))))

    out[flags != 0] = np.float32(np.nan)
    ints = [int(linear), int(three), total, lo + 1, n]
    floats = [max_lr, div, fdiv, p1, p2]
    stop = next((j for j in range(n) if refs[j][0] != 0), None)
    got = db.lr_onecycle_exact_block(ints, floats, addr(out), addr(flags))
    if stop is None:
        assert linear and got == [0, 0]
        stop = n
    else:
        assert not linear and got == [refs[stop][0], stop]
        assert all(refs[j][0] == 3 and flags[j] == 0 for j in range(stop, n))
    for j in range(stop):
        if flags[j]:
            assert np.isnan(out[j]), lo + j
        else:
            assert same_f32(out[j], refs[j][1]), lo + j


def phase_ref(linear, a, b, y0, y1, x):
    """(status, float32) of one phase from a to b, start value y0, end value y1, at step x."""
    a, b, y0, y1 = Fraction(a), Fraction(b), Fraction(y0), Fraction(y1)
    pct = (x - a) / (b - a)
    if linear:
        return as_status(f32_round(y0 + (y1 - y0) * pct))
    if pct <= 0:
        return as_status(f32_round(y0))
    if pct == 1:
        return as_status(f32_round(y1))
    if pct > 1:
        pct = 2 - pct
    if pct < 0:
        return 3, 0.0
    return as_status(cos_rounded(y1, (y0 - y1) / 2, pct))


@pytest.mark.parametrize(
    "linear,first,count,a,b,y0,y1",
    [
        (False, -40, 120, 0.0, 30.0, 0.004, 0.1),
        (False, 60, 40, 0.5, 24.5, 0.1, 0.004),  # starts past the mirrored curve
        (False, 40, 30, 24.5, 50.0, 0.1, 0.004),
        (False, -10, 150, 60.0, 20.0, 0.03, 0.5),  # a phase whose end lies before its start
        (False, 0, 30, 3.0, 1.0, 0.03, 0.5),  # ... by less than 2 pi: steps beyond half a turn
        (False, 2**60 + 1, 40, 2.0**60, 2.0**60 + 512, 0.5, 0.25),  # steps float64 cannot hold
        (True, 2**60 + 1, 40, 2.0**60, 2.0**60 + 512, 0.5, 0.25),
        (True, -40, 120, 0.0, 30.0, 0.004, 0.1),
    ],
)
def test_onecycle_fill_decides_only_exact_values(linear, first, count, a, b, y0, y1):
    values, bounds = np.full(count, -9.0), np.full(count, -9.0)
    assert db.lr_onecycle_fill([int(linear), 0, first, count, a, b, y0, y1], addr(values), addr(bounds)) == 0
    out, flags = np.zeros(count, np.float32), np.zeros(count, np.uint8)
    db.lr_decide(addr(values), addr(bounds), count, addr(out), addr(flags))
    for j in range(count):
        want = phase_ref(linear, a, b, y0, y1, first + j)
        if flags[j]:
            assert want[0] == 0 and same_f32(out[j], want[1]), first + j
    exact_somewhere = any(phase_ref(linear, a, b, y0, y1, first + j)[0] == 0 for j in range(count))
    assert flags.any() == (exact_somewhere and abs(first) < 2**53)


def test_schedule_values_edge_cases():
    def run(scalars, n=8):
        values, bounds = np.full(n, -9.0), np.full(n, -9.0)
        return db.lr_schedule_values(scalars, addr(values), addr(bounds)), values, bounds

    r, v, _ = run([1, 0.1, 0.0, 10, 100, 5, 5])
    assert r == 0 and (v == -9.0).all()
    r, v, _ = run([1, 0.1, 0.0, 10, 100, 7, 3])
    assert r == 0 and (v == -9.0).all()
    r, v, _ = run([1, 0.1, 0.0, 536870912, 536870999, 536870910, 536870915])
    assert r == 1 and (v == -9.0).all()
    r, v, _ = run([1, 0.1, 0.0, 536870912, 536870999, 536870913, 536870915])
    assert r == 0 and (v[:2] != -9.0).all()
    r, v, _ = run([0, 0.1, 0.0, 4, 100, 2, 8])
    assert r == 1 and (v[:3] != -9.0).all() and (v[3:] == -9.0).all()
    r, v, _ = run([0, 0.1, 0.0, 10, 100, 2, 8])
    assert r == 0
    assert run([2, 0.1, 0.1, 4, 100, 5, 8])[0] == 1
    assert run([2, 0.1, 0.0, 4, 10, 5, 8])[0] == 1
    assert run([2, 0.1, 0.0, 4, 11, 5, 8])[0] == 0
    assert run([1, 0.1, 0.0, 4, 4 + 2**29, 5, 8])[0] == 1
    assert run([1, 0.1, 0.0, 4, 3 + 2**29, 5, 8])[0] == 0
    r, v, b = run([1, 0.3, 0.0, 7, 100, 0, 8])
    assert v[7] == (0.3 * 7.0) / 7.0 and b[7] == v[7] * 2.0**-50
    assert v[0] == 0.0 and b[0] == 0.0
    r, v, b = run([1, 0.3, 0.0, 0, 100, 0, 1], n=1)
    assert math.isnan(v[0]) and math.isnan(b[0])
    out, flags = np.zeros(1, np.float32), np.ones(1, np.uint8)
    assert db.lr_decide(addr(v), addr(b), 1, addr(out), addr(flags)) == 1 and flags[0] == 0


def test_onecycle_fill_edge_cases():
    values, bounds = np.full(4, -9.0), np.full(4, -9.0)
    assert db.lr_onecycle_fill([0, 0, 0, 4, 0.0, 6.0, 0.1, 0.01], addr(values), addr(bounds)) == 0
    assert (values == -9.0).all() and (bounds == -9.0).all()
    assert db.lr_onecycle_fill([1, 0, 0, 4, 0.0, 6.0, 0.1, 0.01], addr(values), addr(bounds)) == 0
    assert (values != -9.0).all()
    y0, y1 = 0.1, 0.01
    assert db.lr_onecycle_fill([0, 1, 0, 1, 0.0, 7.0, y0, y1], addr(values), addr(bounds)) == 0
    v = ((y0 - y1) * 0.5) * 2.0 + y1
    assert values[1] == v and bounds[1] == (abs(v) + y0 + y1) * 2.0**-48 + abs(y0 - y1) * 2.0**-43
    before = values.copy()
    assert db.lr_onecycle_fill([0, 0, 0, -2, 0.0, 9.0, y0, y1], addr(values), addr(bounds)) == 0
    assert (values == before).all()


# ---------------------------------------------------------------------------------------------
# lr_decide.

TOP = struct.unpack("<d", bytes.fromhex("FFFFFFEFFFFFEF47"))[0]
BOTTOM = struct.unpack("<d", bytes.fromhex("000000E0FFFF0F38"))[0]
MID = 1.0 + 2.0**-24  # halfway between 1.0 and the next float32


@pytest.mark.parametrize(
    "value,bound,flag,out",
    [
        (0.1, 1e-12, 1, np.float32(0.1)),
        (-0.5, 0.0, 0, -0.5),
        (MID, 2.0**-40, 0, 1.0),
        (MID - 2.0**-30, 2.0**-40, 1, 1.0),
        (TOP, 0.0, 1, np.float32(3.4028235e38)),
        (math.nextafter(TOP, math.inf), 0.0, 0, math.inf),
        (TOP, 1e30, 0, np.float32(3.4028235e38)),
        (BOTTOM, 0.0, 0, 2.0**-126),  # converts to 2^-126, but its exact rounding is +0.0
        (2.0**-126 - 2.0**-151, 0.0, 0, 2.0**-126),
        (2.0**-126, 0.0, 1, 2.0**-126),
        (2.0**-126, 2.0**-160, 0, 2.0**-126),
        # An end rounded onto a float32 midpoint from the side that rounds the other way.
        (1 + 3 * 2.0**-24 + 2.0**-40, 2.0**-40 + 2.0**-70, 0, 1 + 2.0**-22),
        (MID - 2.0**-40, 2.0**-40 + 2.0**-70, 0, 1.0),
        (1 + 3 * 2.0**-24 + 2.0**-40, 2.0**-41, 1, 1 + 2.0**-22),
        (0.1, -1e-12, 0, np.float32(0.1)),  # a negative allowance is no allowance
        (math.nextafter(BOTTOM, 0.0), 0.0, 0, np.float32(math.nextafter(BOTTOM, 0.0))),
        (0.0, 0.0, 0, 0.0),
        (math.nan, 0.0, 0, math.nan),
        (0.25, math.nan, 0, math.nan),
    ],
)
def test_decide_entries(value, bound, flag, out):
    values, bounds = np.array([value, 0.5]), np.array([bound, 0.0])
    got, flags = np.zeros(2, np.float32), np.full(2, 9, np.uint8)
    assert db.lr_decide(addr(values), addr(bounds), 2, addr(got), addr(flags)) == 1 - flag + 0
    assert flags.tolist() == [flag, 1]
    assert same_f32(got[0], out) or (math.isnan(out) and np.isnan(got[0]))


def test_decide_null_addresses():
    v = np.zeros(1)
    o, f = np.zeros(1, np.float32), np.zeros(1, np.uint8)
    assert db.lr_decide(addr(v), addr(v), 0, 0, 0) == 0
    assert db.lr_decide(addr(v), addr(v), -5, 0, 0) == 0
    cases = [
        ((0, addr(v), 1, addr(o), addr(f)), NULL_F64),
        ((addr(v), 0, 0, 0, 0), NULL_F64),
        ((addr(v), addr(v), 1, 0, addr(f)), NULL_OUT),
        ((addr(v), addr(v), 1, addr(o), 0), NULL_OUT),
    ]
    for args, message in cases:
        with pytest.raises(Exception) as e:
            db.lr_decide(*args)
        assert type(e.value) is Exception and str(e.value) == message


def test_table_fillers_refuse_null_float64_tables():
    v = np.zeros(4)
    for fn, scalars in [(db.lr_schedule_values, [1, 0.1, 0.0, 2, 10, 0, 0]),
                        (db.lr_onecycle_fill, [1, 0, 0, 0, 0.0, 7.0, 0.1, 0.0])]:
        for args in [(scalars, 0, addr(v)), (scalars, addr(v), 0)]:
            with pytest.raises(Exception) as e:
                fn(*args)
            assert str(e.value) == NULL_F64


# ---------------------------------------------------------------------------------------------
# Block functions.

def test_blocks_step_numbering():
    out = np.zeros(3, np.float32)
    floats = [0.1, 25.0, 1e4, 30.0, 0.0]
    assert db.lr_onecycle_exact_block([0, 0, 100, 1, 3], floats, addr(out), 0) == [0, 0]
    assert out.tolist() == [db.lr_onecycle_exact([0, 0, 100, s], floats)[1] for s in (0, 1, 2)]
    assert db.lr_schedule_exact_block([1, 10, 100, 1, 3], [0.1, 0.0], addr(out), 0) == [0, 0]
    assert out.tolist() == [db.lr_schedule_exact([1, 10, 100, s], [0.1, 0.0])[1] for s in (1, 2, 3)]


@pytest.mark.parametrize("block", [db.lr_schedule_exact_block, db.lr_onecycle_exact_block])
def test_blocks_skip_decided_entries_without_reading_slots(block):
    out = np.full(4, -1.0, np.float32)
    flags = np.array([1, 2, 255, 1], np.uint8)
    assert block([None, None, None, 0, 4], [], addr(out), addr(flags)) == [0, 0]
    assert (out == -1.0).all()
    assert block([None, None, None, 0, -4], [], 0, 0) == [0, 0]


@pytest.mark.parametrize("block", [db.lr_schedule_exact_block, db.lr_onecycle_exact_block])
def test_blocks_refuse_a_null_output(block):
    with pytest.raises(Exception) as e:
        block([1, 0, 100, 0, 2], [0.1, 25.0, 1e4, 30.0, 0.0], 0, 0)
    assert type(e.value) is Exception and str(e.value) == NULL_OUT


def test_blocks_stop_at_a_status():
    out = np.full(8, -1.0, np.float32)
    assert db.lr_schedule_exact_block([1, 2, 10, 0, 8], [1.0, 1e39], addr(out), 0) == [1, 5]
    want = [schedule_ref(1, 1.0, 1e39, 2, 10, s)[1] for s in range(5)]
    assert all(same_f32(a, b) for a, b in zip(out[:5], want)) and (out[5:] == -1.0).all()
    out[:] = -1.0
    assert db.lr_onecycle_exact_block([0, 0, 91, 150, 8], [0.1, 25.0, 1e4, 30.0, 0.0], addr(out), 0) == [3, 2]
    assert (out[2:] == -1.0).all() and (out[:2] != -1.0).all()


STEP_RANGE = "lr table: a step of the block passes int64"


@pytest.mark.parametrize("scalars,message", [
    ([1, 1.0, 0.0, 0, 10, -2**63, 2**63 - 1], "lr table: stop - start overflows int64"),
    ([2, 1.0, 0.0, 5, 100, -2**63, 20], "lr table: stop - start overflows int64"),
    ([1, 1.0, 0.0, 0, 10, -1, 2**63 - 1], "lr table: stop - start overflows int64"),
])
def test_schedule_values_refuse_a_range_longer_than_int64(scalars, message):
    values, bounds = np.full(56, -9.0), np.full(56, -9.0)
    with pytest.raises(Exception) as e:
        db.lr_schedule_values(scalars, addr(values), addr(bounds))
    assert type(e.value) is Exception and str(e.value) == message
    assert (values == -9.0).all() and (bounds == -9.0).all()


def test_schedule_values_longest_ranges_that_can_be_formed():
    values, bounds = np.full(4, -9.0), np.full(4, -9.0)
    # Empty ranges whose difference would wrap are no table at all.
    assert db.lr_schedule_values([1, 1.0, 0.0, 0, 10, 2**63 - 1, -2**63], addr(values), addr(bounds)) == 0
    # A range just below the top of int64 is written where the table says.
    assert db.lr_schedule_values([1, 1.0, 0.0, 0, -1, 2**63 - 3, 2**63 - 1], addr(values), addr(bounds)) == 0
    assert (values[:2] == 1.0).all() and (values[2:] == -9.0).all()


@pytest.mark.parametrize("scalars,message", [
    ([1, -1, 0, 4, 0.0, 10.0, 0.1, 1.0], "lr table: offset must be non-negative, got -1"),
    ([0, -1, 0, 4, 0.0, 10.0, 0.1, 1.0], "lr table: offset must be non-negative, got -1"),
    ([1, -2**63, 0, 0, 0.0, 10.0, 0.1, 1.0], "lr table: offset must be non-negative, got -9223372036854775808"),
    ([1, 2**63 - 1, 0, 2, 0.0, 10.0, 0.1, 1.0], "lr table: offset + count overflows int64"),
    ([0, 2**62, 0, 2**62, 0.0, 10.0, 0.1, 1.0], "lr table: offset + count overflows int64"),
])
def test_onecycle_fill_refuses_positions_outside_the_tables(scalars, message):
    values, bounds = np.full(8, -9.0), np.full(8, -9.0)
    with pytest.raises(Exception) as e:
        db.lr_onecycle_fill(scalars, addr(values[2:]), addr(bounds[2:]))
    assert type(e.value) is Exception and str(e.value) == message
    assert (values == -9.0).all() and (bounds == -9.0).all()


def test_onecycle_fill_last_position_of_int64_is_accepted_when_nothing_is_written():
    values, bounds = np.full(2, -9.0), np.full(2, -9.0)
    assert db.lr_onecycle_fill([1, 2**63 - 1, 0, 0, 0.0, 10.0, 0.1, 1.0], addr(values), addr(bounds)) == 0
    assert (values == -9.0).all()


TABLE_BYTES = "lr table: size product overflows int64"


# Tables whose length passes int64 bytes cannot exist: refused before the first entry.
@pytest.mark.parametrize("fill,first,second", [
    (db.lr_schedule_values, [1, 0.1, 0.01, 2, 10, 4, 2**62], None),
    (db.lr_schedule_values, [1, 0.1, 0.01, 2, 10, 2**32, 2**62 + 1], None),
    (db.lr_onecycle_fill, [1, 2**33, 0, 2**62, 0.0, 10.0, 0.1, 1.0], None),
    (db.lr_onecycle_fill, [1, 2**31 - 1, 0, 2**61, 0.0, 10.0, 0.1, 1.0], None),
    (db.lr_onecycle_fill, [1, 8, 0, 2**61 + 1, 0.0, 10.0, 0.1, 1.0], None),
    (db.lr_pow_values, [0.1, 0.5], [0, 2**61 + 1, 3]),
    (db.lr_pow_values, [0.1, 0.5], [0, 2**63 - 1, 3]),
])
def test_table_functions_refuse_tables_past_int64_bytes(fill, first, second):
    values, bounds = np.full(8, -9.0), np.full(8, -9.0)
    with pytest.raises(Exception) as e:
        if fill is db.lr_pow_values:
            fill(first, second, addr(values))
        else:
            fill(first, addr(values), addr(bounds))
    assert type(e.value) is Exception and str(e.value) == TABLE_BYTES
    assert (values == -9.0).all() and (bounds == -9.0).all()


@pytest.mark.parametrize("block", [db.lr_schedule_exact_block, db.lr_onecycle_exact_block])
def test_blocks_refuse_a_count_past_int64_bytes(block):
    out = np.full(4, -1.0, np.float32)
    floats = [1.0, 0.0] if block is db.lr_schedule_exact_block else [1.0, 25.0, 1e4, 30.0, 60.0]
    with pytest.raises(Exception) as e:
        block([1, 0, 100, 3, 2**62], floats, addr(out), 0)
    assert type(e.value) is Exception and str(e.value) == TABLE_BYTES
    assert (out == -1.0).all()


def test_decide_refuses_a_count_past_int64_bytes():
    values, bounds = np.ones(4), np.zeros(4)
    out, flags = np.full(4, -1.0, np.float32), np.full(4, 7, np.uint8)
    with pytest.raises(Exception) as e:
        db.lr_decide(addr(values), addr(bounds), 2**61, addr(out), addr(flags))
    assert type(e.value) is Exception and str(e.value) == TABLE_BYTES
    assert (out == -1.0).all() and (flags == 7).all()


@pytest.mark.parametrize("block,ints,ok", [
    (db.lr_schedule_exact_block, [2, 2, 10, 2**63 - 1, 3], False),
    (db.lr_schedule_exact_block, [2, 2, 10, 2**63 - 2, 2], True),
    (db.lr_schedule_exact_block, [2, 2, 10, 2**63 - 2, 3], False),
    (db.lr_onecycle_exact_block, [1, 0, 100, -2**63, 1], False),
    (db.lr_onecycle_exact_block, [1, 0, 100, -2**63 + 1, 1], True),
    (db.lr_onecycle_exact_block, [1, 0, 100, 2**63 - 1, 3], False),
    (db.lr_onecycle_exact_block, [1, 0, 100, 2**63 - 1, 2], True),
])
def test_blocks_refuse_steps_past_int64(block, ints, ok):
    out = np.full(4, -1.0, np.float32)
    floats = [1.0, 0.0] if block is db.lr_schedule_exact_block else [1.0, 25.0, 1e4, 30.0, 60.0]
    if ok:
        assert block(ints, floats, addr(out), 0)[0] in (0, 1, 2)
        return
    with pytest.raises(Exception) as e:
        block(ints, floats, addr(out), 0)
    assert type(e.value) is Exception and str(e.value) == STEP_RANGE
    assert (out == -1.0).all()


def test_refusals_inside_tables():
    out = np.full(4, -1.0, np.float32)
    with pytest.raises(Exception) as e:
        db.lr_schedule_exact_block([1, 0, 100, -2, 4], [0.1, 0.0], addr(out), 0)
    assert str(e.value) == "schedule_exact: negative step with a warm-up of 0 steps"
    assert (out == -1.0).all()
    # Exponents 2, 1, 0, -1: the entries before the refused one stay written.
    with pytest.raises(Exception) as e:
        db.lr_pow_values([0.5, 0.0], [-2, 4, -1], addr(out))
    assert str(e.value) == "pow_exact: zero ratio with a negative exponent"
    assert out.tolist() == [0.0, 0.0, 0.5, -1.0]


# ---------------------------------------------------------------------------------------------
# Calling conventions.

ARITIES = [
    ("lr_schedule_values", 3), ("lr_onecycle_fill", 3), ("lr_decide", 5), ("lr_schedule_exact", 2),
    ("lr_onecycle_exact", 2), ("lr_pow_values", 3), ("lr_schedule_exact_block", 4), ("lr_onecycle_exact_block", 4),
]


@pytest.mark.parametrize("name,arity", ARITIES)
def test_arity(name, arity):
    fn = getattr(db, name)
    with pytest.raises(Exception) as e:
        fn(*([0] * (arity + 1)))
    assert str(e.value) == (
        f"TypeError: <dizu function>() takes {arity} positional arguments but {arity + 1} were given")
    with pytest.raises(Exception) as e:
        fn(*([0] * (arity - 1)))
    assert str(e.value) == "TypeError: <dizu function>() missing 1 required positional argument"


@pytest.mark.parametrize(
    "ints,floats,want",
    [
        ((True, 0, 10, 5), (1.0, 0.0), [0, 0.5]),
        ([1, 0.9, 10.7, 5.2], [1.0, 0.0], [0, 0.5]),
        ([1, 0, 10, "5"], [1, False], [0, 0.5]),
        ([1, 10, 100, 2.9], [1.0, 0.0], [0, 0.20000000298023224]),
        ([1, 10, 100, True], [1.0, 0.0], [0, 0.10000000149011612]),
    ],
)
def test_slot_conversions(ints, floats, want):
    assert db.lr_schedule_exact(ints, floats) == want


@pytest.mark.parametrize(
    "ints,floats,message",
    [
        ([1, 0, 10], [1.0, 0.0], "list index out of range"),
        ([1, 0, 10, 5], [1.0], "list index out of range"),
        ([1, 0, 10, 2**64], [1.0, 0.0], "int too big to convert"),
        ([1, 0, 10, "x"], [1.0, 0.0], "invalid literal for int() with base 10: 'x'"),
        ([1, 0, 10, 5], [1.0, "a"], "must be real number, not str"),
    ],
)
def test_slot_failures(ints, floats, message):
    with pytest.raises(Exception) as e:
        db.lr_schedule_exact(ints, floats)
    assert type(e.value) is Exception and str(e.value) == message
