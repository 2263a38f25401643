"""Plain float32 reference of the brute-force k-NN search and k-NN prediction.

Every operation is an elementwise IEEE float32 numpy operation (vectorised over the
query x index pairs, never across the features of one sum), with explicit flushes and
fused multiply-adds rounded once.
"""
import os

import numpy as np
import pytest

F = np.float32
U = np.uint32

# Worker counts every parallel path is checked at (None: the variable unset).
THREADS = ["1", "3", None]


@pytest.fixture
def threads():
    """Sets DERUZO_CPU_THREADS (None unsets it) for the test; restores it afterwards."""
    old = os.environ.get("DERUZO_CPU_THREADS")

    def use(value):
        if value is None:
            os.environ.pop("DERUZO_CPU_THREADS", None)
        else:
            os.environ["DERUZO_CPU_THREADS"] = value

    yield use
    use(old)


def bits(a):
    return np.asarray(a, F).view(U)


def from_bits(b):
    return np.asarray(b, U).view(F)


def flush(a):
    b = bits(np.asarray(a, F).copy())
    tiny = (b & U(0x7F800000)) == 0
    return from_bits(np.where(tiny, b & U(0x80000000), b))


def fma32(a, b, c):
    """float32 a*b + c with one rounding. The product of two float32 is exact in float64;
    the float64 sum's error comes from TwoSum, and it can change the float32 rounding only
    when the float64 sum sits exactly on a float32 midpoint."""
    a, b, c = np.broadcast_arrays(np.asarray(a, F), np.asarray(b, F), np.asarray(c, F))
    with np.errstate(all="ignore"):
        p = a.astype(np.float64) * b.astype(np.float64)
        c64 = c.astype(np.float64)
        s = p + c64
        bp = s - c64
        err = (p - (s - bp)) + (c64 - bp)
        r = s.astype(F)
        toward = np.where(err > 0, F(np.inf), F(-np.inf)).astype(F)
        other = np.nextafter(r, toward)
        mid = (r.astype(np.float64) + other.astype(np.float64)) / 2
        fix = np.isfinite(s) & np.isfinite(other) & (err != 0) & (s == mid)
    return np.where(fix, other, r).astype(F)


def sqrt32(v):
    """portable_sqrtf: tiny -> +0, NaN unchanged, negative -> 0x7FC00000, else correctly rounded."""
    v = np.asarray(v, F)
    with np.errstate(all="ignore"):
        r = np.sqrt(np.where(v > 0, v, F(1))).astype(F)
    r = np.where(v < 0, from_bits(U(0x7FC00000)), r)
    r = np.where(np.isnan(v), v, r)
    r = np.where(np.abs(v) < F(2.0 ** -126), F(0), r)
    return r.astype(F)


LOG_P = [7.0376836292E-2, -1.1514610310E-1, 1.1676998740E-1, -1.2420140846E-1, 1.4249322787E-1,
         -1.6668057665E-1, 2.0000714765E-1, -2.4999993993E-1, 3.3333331174E-1]
EXP_Q = [1.9875691500E-4, 1.3981999507E-3, 8.3334519073E-3, 4.1665795894E-2, 1.6666665459E-1]


def logf(a):
    a = np.asarray(a, F)
    with np.errstate(all="ignore"):
        b = bits(a)
        field = ((b >> U(23)) & U(0xFF)).astype(np.int64)
        m = from_bits((b & U(0x007FFFFF)) | U(0x3F000000))
        small = m < F(0.70710677)
        m = np.where(small, m + m, m).astype(F)
        e = np.where(small, field - 127, field - 126)
        m = (m - F(1)).astype(F)
        z = (m * m).astype(F)
        poly = np.full_like(m, F(LOG_P[0]))
        for c in LOG_P[1:]:
            poly = fma32(poly, m, F(c))
        y = ((m * z).astype(F) * poly).astype(F)
        fe = e.astype(F)
        y = fma32(fe, F(-2.12194440e-4), y)
        y = fma32(F(-0.5), z, y)
        r = fma32(fe, F(0.693359375), (m + y).astype(F))
        r = np.where(np.isinf(a) & (a > 0), a, r)
        r = np.where(a < 0, F(np.nan), r)
        r = np.where((b & U(0x7F800000)) == 0, F(-np.inf), r)
        r = np.where(np.isnan(a), a, r)
    return r.astype(F)


def expf(t):
    t = np.asarray(t, F)
    with np.errstate(all="ignore"):
        tt = np.where(np.isfinite(t), t, F(0)).astype(F)
        n = np.floor(fma32(tt, F(1.44269502), F(0.5))).astype(F)
        r = fma32(n, F(-0.693359375), tt)
        r = fma32(n, F(2.12194440e-4), r)
        q = np.full_like(r, F(EXP_Q[0]))
        for c in EXP_Q[1:]:
            q = fma32(q, r, F(c))
        q = fma32(q, r, F(0.5))
        s = (fma32((r * r).astype(F), q, r) + F(1)).astype(F)
        ni = np.clip(n, -200, 200).astype(np.int64)
        h = ni >> 1
        s = (s * np.ldexp(F(1), h).astype(F)).astype(F)
        s = (s * np.ldexp(F(1), ni - h).astype(F)).astype(F)
        s = np.where(np.abs(s) < F(2.0 ** -126), F(0), s)
        s = np.where(t > F(88.7228317), F(np.inf), s)
        s = np.where(t < F(-87.3365479), F(0), s)
        s = np.where(np.isnan(t), t, s)
    return s.astype(F)


def pow32(a, y):
    return expf((np.asarray(y, F) * logf(a)).astype(F))


def row_norms(rows, take_sqrt=False):
    rows = flush(np.asarray(rows, F))
    n, d = rows.shape
    lanes = np.zeros((n, 128), F)
    for j in range(d):
        lanes[:, j % 128] = flush(fma32(rows[:, j], rows[:, j], lanes[:, j % 128]))
    s = 64
    while s >= 1:
        lanes[:, :s] = (lanes[:, :s] + lanes[:, s:2 * s]).astype(F)
        s //= 2
    q = flush(lanes[:, 0])
    if take_sqrt:
        q = flush(sqrt32(np.where(q <= 0, F(0), q)))
    return q


def pair_distances(code, queries, index, p=F(2)):
    """nq x ni distances of an effective code."""
    q = flush(np.asarray(queries, F))
    x = flush(np.asarray(index, F))
    nq, d = q.shape
    ni = x.shape[0]
    shape = (nq, ni)
    zero = np.zeros(shape, F)
    with np.errstate(all="ignore"):
        U_ = [np.broadcast_to(q[:, j][:, None], shape) for j in range(d)]
        V_ = [np.broadcast_to(x[:, j][None, :], shape) for j in range(d)]
        if code in (0, 1, 2):
            acc = zero.copy()
            for u, v in zip(U_, V_):
                acc = flush(fma32(u, v, acc))
            if code == 2:
                den = flush(row_norms(q, True)[:, None] * row_norms(x, True)[None, :])
                r = flush((acc / den).astype(F))
                return flush((F(1) - r).astype(F))
            s = flush(row_norms(q)[:, None] + row_norms(x)[None, :])
            e = flush(fma32(acc, F(-2), s))
            e = np.where((e > 0) | np.isnan(e), e, F(0)).astype(F)
            return flush(sqrt32(e)) if code == 1 else e
        if code == 3:
            acc = zero.copy()
            for u, v in zip(U_, V_):
                acc = flush((np.abs(flush(u - v)) + acc).astype(F))
            return acc
        if code == 6:
            acc = zero.copy()
            for u, v in zip(U_, V_):
                acc = flush(fma32(v, u, acc))
            return flush((F(0) - acc).astype(F))
        if code == 7:
            acc = zero.copy()
            for u, v in zip(U_, V_):
                t = np.abs(flush(u - v))
                acc = np.where(t > acc, t, acc).astype(F)
            return acc
        if code == 8:
            acc = zero.copy()
            for u, v in zip(U_, V_):
                den = flush((np.abs(u) + np.abs(v)).astype(F))
                term = flush((np.abs(flush(u - v)) / den).astype(F))
                acc = np.where(den == 0, acc, flush((acc + term).astype(F))).astype(F)
            return acc
        if code == 9:
            p = F(p)
            acc = zero.copy()
            for u, v in zip(U_, V_):
                w = flush(u - v)
                term = np.where(w == 0, F(0), np.where(np.isnan(w), w, pow32(np.abs(w), p))).astype(F)
                acc = flush((flush(term) + acc).astype(F))
            rp = flush(F(1) / p)
            if rp == 0:
                return np.ones(shape, F)
            out = flush(pow32(np.where(acc > 0, acc, F(1)), rp))
            out = np.where(acc == 0, F(0), out)
            out = np.where((acc < 0) | np.isnan(acc), from_bits(U(0x7FC00000)), out)
            return out.astype(F)
        if code == 10:
            sq = np.zeros(nq, F)
            sx = np.zeros(ni, F)
            for j in range(d):
                sq = flush((sq + q[:, j]).astype(F))
                sx = flush((sx + x[:, j]).astype(F))
            mq = flush((sq / F(d)).astype(F))
            mx = flush((sx / F(d)).astype(F))
            sxx, sqq, sqx = zero.copy(), zero.copy(), zero.copy()
            for u, v in zip(U_, V_):
                cq = flush((u - mq[:, None]).astype(F))
                cx = flush((v - mx[None, :]).astype(F))
                sxx = flush(fma32(cx, cx, sxx))
                sqq = flush(fma32(cq, cq, sqq))
                sqx = flush(fma32(cq, cx, sqx))
            den = flush(sqrt32(flush((sqq * sxx).astype(F))))
            out = flush((F(1) - flush((sqx / den).astype(F))).astype(F))
            return np.where(den == 0, F(1), out).astype(F)
        if code == 14:
            sn, sd = zero.copy(), zero.copy()
            for u, v in zip(U_, V_):
                sn = flush((sn + np.abs(flush(u - v))).astype(F))
                sd = flush((sd + np.abs(flush(u + v))).astype(F))
            out = flush((sn / sd).astype(F))
            out = np.where(sd == 0, np.where(sn == 0, F(0), F(np.inf)), out)
            return out.astype(F)
        if code == 15:
            def ln0(v):
                return np.where(v == 0, F(0), flush(logf(v))).astype(F)
            acc = zero.copy()
            for u, v in zip(U_, V_):
                m = flush((flush(u + v) * F(0.5)).astype(F))
                lm = ln0(m)
                ta = flush((u * flush(ln0(u) - lm)).astype(F))
                tb = flush((v * flush(ln0(v) - lm)).astype(F))
                acc = flush((acc + flush(ta + tb)).astype(F))
            h = flush((acc * F(0.5)).astype(F))
            out = flush(sqrt32(np.where(h > 0, h, F(1))))
            return np.where(h > 0, out, F(0)).astype(F)
    raise ValueError(code)


def image(dist):
    b = bits(dist).astype(np.uint64)
    return np.where(b & 0x80000000, (~b) & 0xFFFFFFFF, b | 0x80000000)


def select(dist, k):
    """k smallest (image, row) keys per query, written nearest first, then the final pass."""
    nq, ni = dist.shape
    keys = (image(dist) << np.uint64(32)) | np.arange(ni, dtype=np.uint64)[None, :]
    keys = np.sort(keys, axis=1)[:, :k]
    idx = (keys & np.uint64(0xFFFFFFFF)).astype(U)
    hi = (keys >> np.uint64(32)).astype(np.uint64)
    b = np.where(hi & 0x80000000, hi & 0x7FFFFFFF, (~hi) & 0xFFFFFFFF).astype(U)
    out_d = b.view(F).copy()
    out_i = idx.copy()
    for r in range(nq):
        dd = [F(v) for v in out_d[r]]
        ii = [int(v) for v in out_i[r]]
        for s in range(1, k):
            dv, rv = dd[s], ii[s]
            j = s
            while j > 0:
                dn, rn = dd[j - 1], ii[j - 1]
                if dv > dn or (dv == dn and rn <= rv):
                    break
                dd[j], ii[j] = dn, rn
                j -= 1
            dd[j], ii[j] = dv, rv
        out_d[r] = np.array(dd, F)
        out_i[r] = np.array(ii, U)
    return out_d, out_i


def knn(code, queries, index, k, p=F(2)):
    return select(pair_distances(code, queries, index, p), k)
