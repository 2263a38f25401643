"""deruzo_linmodels kind 1 (SGD, per sample and mini-batch) against a float64 replay of
the update steps, convergence to float64 optima, class preparation, contracts, and the
same bits on any core count."""
import math

import numpy as np
import pytest

import deruzo_linmodels as lm
from linmodels_ref import addr, fit, outputs_on_core_counts
from testutil import refusal

M64 = (1 << 64) - 1
NO_TOL = -3.2e38


def mix(z):
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


def feistel_order(seed, e, n):
    key = mix((seed + e * 0x9E3779B97F4A7C15) & M64)
    h = 1
    while 4 ** h < n:
        h += 1
    mask = (1 << h) - 1
    out = []
    for i in range(n):
        x = i
        while True:
            L, R, r = x >> h, x & mask, key
            for _ in range(4):
                f = mix(r ^ R)
                r = (r + 0xB4D75D91C671DC92) & M64
                L, R = R, L ^ (f & mask)
            x = (L << h) | R
            if x < n:
                break
        out.append(x)
    return out


def loss64(code, y, p, eps):
    z, r = y * p, p - y
    if code in (0, 4):
        t = 1.0 if code == 0 else 0.0
        return (t - z, -y) if z <= t else (0.0, 0.0)
    if code == 1:
        return math.log1p(math.exp(-z)), -y / (math.exp(z) + 1)
    if code == 2:
        if z >= 1:
            return 0.0, 0.0
        return ((1 - z) ** 2, -2 * y * (1 - z)) if z >= -1 else (-4 * z, -4 * y)
    if code == 3:
        return ((1 - z) ** 2, -2 * y * (1 - z)) if 1 - z > 0 else (0.0, 0.0)
    if code == 10:
        return 0.5 * r * r, r
    if code == 11:
        return (0.5 * r * r, r) if abs(r) <= eps else (eps * abs(r) - 0.5 * eps * eps, eps if r > 0 else -eps)
    u = abs(y - p) - eps
    g = -1.0 if y - p > eps else (1.0 if y - p < -eps else 0.0)
    if code == 12:
        return max(u, 0.0), g
    return (u * u if u > 0 else 0.0), (2 * g * u if u > 0 else 0.0)


def schedule64(lr, alpha, eta0, power_t, loss, eps):
    if lr == 1:
        typw = math.sqrt(1 / math.sqrt(alpha))
        g = loss64(loss, 1.0, -typw, eps)[1]
        opt = 1 / ((typw / (1.0 if g < 1 else g)) * alpha)
        return lambda t, eta: 1 / ((t + opt - 1) * alpha)
    if lr == 2:
        return lambda t, eta: eta0 / t ** power_t
    return lambda t, eta: eta


def sgd_ref(X, lab, loss, penalty, lr, alpha, l1r, eta0, power_t, eps, epochs, seed, shuffle=True,
            intercept=True, one_class=False, sw=None, cw=(1.0, 1.0), batch=0, bsum=False):
    """Float64 replay of one problem for `epochs` epochs (no stopping test)."""
    X = X.astype(np.float64)
    n, d = X.shape
    l1 = 0.0 if penalty == 1 else (1.0 if penalty == 2 else l1r)
    w = np.zeros(d)
    b = 1.0 if one_class else 0.0
    u, q = 0.0, np.zeros(d)
    t, eta = 1, eta0
    rate = schedule64(lr, alpha, eta0, power_t, loss, eps)
    for e in range(1, epochs + 1):
        order = feistel_order(seed, e, n) if shuffle else list(range(n))
        if batch == 0:
            for s in order:
                x, ys = X[s], float(lab[s])
                eta = rate(t, eta)
                m = x @ w + b - 1
                p = x @ w + b
                if lr in (5, 6):
                    L = loss64(loss, ys, p, eps)[0]
                    nrm = x @ x
                    if lr == 5:
                        if nrm == 0:
                            continue
                        upd = min(eta0, L / nrm)
                    else:
                        upd = L / (nrm + 0.5 / eta0)
                    upd = upd * ys if loss == 0 else (-upd if ys - p < 0 else upd)
                else:
                    g = (-1.0 if m <= 0 else 0.0) if one_class else loss64(loss, ys, p, eps)[1]
                    upd = -eta * min(max(g, -1e12), 1e12)
                upd *= (cw[0] if ys > 0 else cw[1]) * (1.0 if sw is None else float(sw[s]))
                if penalty in (1, 3):
                    w *= max(1 - eta * (1 - l1) * alpha, 0.0)
                w += upd * x
                if intercept:
                    b += (upd - eta * alpha) if one_class else upd
                if penalty in (2, 3):
                    u += eta * l1 * alpha
                    for j in range(d):
                        z = w[j]
                        if z > 0:
                            w[j] = max(0.0, z - (u + q[j]))
                        elif z < 0:
                            w[j] = min(0.0, z + (u - q[j]))
                        q[j] += w[j] - z
                t += 1
        else:
            for pos in range(0, n, batch):
                rows = order[pos:pos + batch]
                Bc = len(rows)
                eta = 1.0 if lr in (5, 6) else rate(t, eta)
                gi = np.zeros(Bc)
                step = 0.0
                if one_class:
                    m = X[rows] @ w + b - 1
                    if intercept:
                        def stp(k):
                            return (k - alpha * Bc) * eta if bsum else (k / Bc - alpha) * eta
                        lo, hi = 0, Bc
                        while lo < hi:
                            mid = (lo + hi) // 2
                            if mid < np.sum(stp(mid) + m <= 0):
                                lo = mid + 1
                            else:
                                hi = mid
                        k = lo
                        viol = stp(k) + m <= 0
                        for i in range(Bc):
                            if viol.sum() >= k:
                                break
                            if not viol[i] and stp(k - 1) + m[i] <= 0:
                                viol[i] = True
                        gi[viol] = -1.0
                        step = stp(k)
                    else:
                        gi[m <= 0] = -1.0
                else:
                    for i, s in enumerate(rows):
                        ys = float(lab[s])
                        g = loss64(loss, ys, X[s] @ w + b, eps)[1]
                        gi[i] = min(max(g, -1e12), 1e12) * (cw[0] if ys > 0 else cw[1]) * \
                            (1.0 if sw is None else float(sw[s]))
                gsum = X[rows].T @ gi
                sg = np.sign(w)
                if not bsum:
                    gm = gsum / Bc
                    gr = {1: alpha * w + gm, 2: gm + alpha * sg, 3: gm + alpha * (w * (1 - l1r) + sg * l1r)}.get(penalty, gm)
                    w = w - gr * eta
                else:
                    gr = gsum + (sg * Bc * alpha * l1 if penalty in (2, 3) else 0)
                    f = (1 - eta * alpha * (1 - l1)) ** Bc if penalty in (1, 3) else 1.0
                    w = w * f - gr * eta
                if intercept:
                    b = b + step if one_class else b - (gi.sum() if bsum else gi.sum() / Bc) * eta
                t += Bc if bsum else 1
    return w, (1 - b if one_class else b)


def sgd_call(X, y, k, loss, penalty, lr, max_iter, batch=0, bsum=0, alpha=1e-3, l1r=0.15, eta0=0.05, power_t=0.25,
             eps=0.1, tol=NO_TOL, nic=5, shuffle=1, seed=(42, 0), intercept=1, sw=None, cw=None):
    n, d = X.shape
    P = k if k >= 3 else 1
    yy = y.astype(np.float32) if sw is None else np.concatenate([y, sw]).astype(np.float32)
    ip = [k, loss, penalty, lr, intercept, max_iter, nic, shuffle, seed[0], seed[1], int(sw is not None),
          int(cw is not None), batch, bsum]
    fp = [alpha, l1r, eta0, power_t, eps, tol] + ([] if cw is None else list(cw))
    return fit(1, X, yy, ip, fp, P * (d + 1) + 2, P * (n + d + 1), P * n)[1]


SMALL_X = np.array([[0.5, -1.0, 2.0], [1.5, 0.2, -0.3], [-0.7, 0.9, 0.4], [0.1, -0.2, -1.1],
                    [2.0, 1.0, 0.0], [-1.2, -0.4, 0.8], [0.3, 0.6, -0.9]], np.float32)
SMALL_R = np.array([1.0, -0.5, 2.0, 0.3, -1.2, 0.8, 0.1], np.float32)
SMALL_C = np.array([1, 0, 1, 1, 0, 0, 1], np.float32)


@pytest.mark.parametrize("loss, penalty, lr, batch, bsum", [
    (10, 1, 0, 0, 0), (10, 2, 2, 0, 0), (10, 3, 1, 0, 0), (11, 0, 0, 0, 0), (12, 1, 0, 0, 0), (13, 2, 0, 0, 0),
    (0, 1, 1, 0, 0), (1, 3, 2, 0, 0), (2, 1, 0, 0, 0), (3, 0, 0, 0, 0), (0, 0, 5, 0, 0), (0, 1, 6, 0, 0),
    (10, 1, 0, 3, 0), (10, 1, 0, 3, 1), (1, 2, 1, 2, 0), (0, 3, 2, 4, 1), (10, 0, 0, 10, 0)])
def test_short_run_matches_float64_replay(loss, penalty, lr, batch, bsum):
    classify = loss < 10
    y = SMALL_C if classify else SMALL_R
    k = 2 if classify else 0
    out = sgd_call(SMALL_X, y, k, loss, penalty, lr, 2, batch=batch, bsum=bsum, alpha=0.05, eta0=0.1, power_t=0.5)
    lab = np.where(y == 1, 1.0, -1.0) if classify else y
    w, b = sgd_ref(SMALL_X, lab, loss, penalty, lr, 0.05, 0.15, 0.1, 0.5, 0.1, 2, 42, batch=batch, bsum=bool(bsum))
    np.testing.assert_allclose(out[:3], w, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(out[3], b, rtol=1e-4, atol=1e-5)
    assert out[4] == 2.0 and out[5] == 0.0


@pytest.mark.parametrize("batch, bsum, weighted", [(0, 0, False), (3, 0, False), (3, 1, False), (0, 0, True)])
def test_one_class_replay(batch, bsum, weighted):
    sw = np.linspace(0.5, 1.5, 7).astype(np.float32) if weighted else None
    out = sgd_call(SMALL_X, SMALL_R, 1, 0, 1, 0, 2, batch=batch, bsum=bsum, alpha=0.05, eta0=0.1, sw=sw)
    w, b = sgd_ref(SMALL_X, np.ones(7), 0, 1, 0, 0.05, 0.15, 0.1, 0.25, 0.1, 2, 42, one_class=True, sw=sw, batch=batch,
                   bsum=bool(bsum))
    np.testing.assert_allclose(out[:3], w, rtol=1e-4, atol=1e-5)
    np.testing.assert_allclose(out[3], b, rtol=1e-4, atol=1e-5)


def test_weights_and_one_vs_rest_labels():
    codes = np.array([0, 1, 2, 1, 0, 2, 2], np.float32)
    sw = np.linspace(0.5, 2.0, 7).astype(np.float32)
    cw = [1.0, 2.0, 0.5, 1.5, 1.0, 0.7]  # positive weights of 3 problems, then negative ones
    out = sgd_call(SMALL_X, codes, 3, 0, 1, 0, 2, alpha=0.05, eta0=0.1, sw=sw, cw=cw)
    for p in range(3):
        lab = np.where(codes == p, 1.0, -1.0)
        w, b = sgd_ref(SMALL_X, lab, 0, 1, 0, 0.05, 0.15, 0.1, 0.25, 0.1, 2, 42 + p * 1000003, sw=sw,
                       cw=(cw[p], cw[3 + p]))
        np.testing.assert_allclose(out[p * 3:p * 3 + 3], w, rtol=1e-4, atol=1e-5)
        np.testing.assert_allclose(out[9 + p], b, rtol=1e-4, atol=1e-5)


def test_one_class_batch_example():
    X = np.zeros((4, 2), np.float32)
    out = sgd_call(X, np.zeros(4, np.float32), 1, 0, 0, 0, 1, batch=4, alpha=0.1, eta0=0.2, shuffle=0)
    assert np.float32(1.0) - out[2] == np.float32(1.03)  # b.hi = 1.03; the offset is (1 - b.hi) - b.lo
    assert abs(out[2] + 0.03) < 3e-9


def test_epoch_limits_and_divergence():
    out = sgd_call(SMALL_X, SMALL_R, 0, 10, 1, 0, 0)
    np.testing.assert_array_equal(out, 0.0)
    # tol switched off: max_iter epochs with nic >= 1; one epoch with nic = 0 per sample.
    assert sgd_call(SMALL_X, SMALL_R, 0, 10, 1, 0, 6, nic=1)[4] == 6.0
    assert sgd_call(SMALL_X, SMALL_R, 0, 10, 1, 0, 6, nic=0)[4] == 1.0
    assert sgd_call(SMALL_X, SMALL_R, 0, 10, 1, 0, 6, nic=0, batch=2)[4] == 6.0
    # A huge constant rate on squared error diverges: zero coefficients, status -1.
    big = (SMALL_X * 1e3).astype(np.float32)
    out = sgd_call(big, SMALL_R, 0, 10, 0, 0, 50, eta0=1e30)
    np.testing.assert_array_equal(out[:4], 0.0)
    assert out[5] == -1.0
    # Seed halves: ip[8] = -1, ip[9] = 0 is the seed 2^32 - 1.
    out = sgd_call(SMALL_X, SMALL_R, 0, 10, 1, 0, 2, seed=(-1, 0), alpha=0.05, eta0=0.1)
    w, b = sgd_ref(SMALL_X, SMALL_R, 10, 1, 0, 0.05, 0.15, 0.1, 0.25, 0.1, 2, 2 ** 32 - 1)
    np.testing.assert_allclose(out[:3], w, rtol=1e-4, atol=1e-5)


def test_squared_loss_reaches_the_ridge_optimum():
    rng = np.random.default_rng(0)
    n, d, alpha = 2000, 5, 1e-3
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = (X @ np.arange(1, d + 1) + 0.5 + 0.1 * rng.standard_normal(n)).astype(np.float32)
    Xc = X.astype(np.float64) - X.mean(0, dtype=np.float64)
    w = np.linalg.solve(Xc.T @ Xc / n + alpha * np.eye(d), Xc.T @ (y - y.mean()) / n)
    for batch in (0, 16):
        out = sgd_call(X, y, 0, 10, 1, 2, 200, batch=batch, alpha=alpha, eta0=0.01)
        np.testing.assert_allclose(out[:d], w, rtol=1e-2)


def test_log_loss_approaches_the_logistic_optimum():
    rng = np.random.default_rng(1)
    n, d, alpha = 1500, 3, 1e-2
    X = rng.standard_normal((n, d)).astype(np.float32)
    y = (X @ np.array([1.5, -1.0, 0.5]) + 0.8 * rng.standard_normal(n) > 0).astype(np.float32)
    out = sgd_call(X, y, 2, 1, 1, 1, 100, alpha=alpha)  # the optimal schedule
    lab = np.where(y == 1, 1.0, -1.0)
    A = np.hstack([X.astype(np.float64), np.ones((n, 1))])
    c = np.zeros(d + 1)
    for _ in range(50):  # Newton on mean log loss + alpha/2 |w|^2
        z = lab * (A @ c)
        s = 1 / (1 + np.exp(z))
        g = -(A.T @ (lab * s)) / n + np.r_[alpha * c[:d], 0]
        H = (A.T * (s * (1 - s))) @ A / n + np.diag(np.r_[np.full(d, alpha), 0])
        c -= np.linalg.solve(H, g)
    np.testing.assert_allclose(out[:d + 1], c, rtol=1e-2, atol=1e-3)


def test_sgd_contract():
    X = np.zeros((10, 2), np.float32)
    y = np.zeros(20, np.float32)
    out = np.full(20, 7.0, np.float32)
    ip = [3, 0, 1, 0, 1, 5, 5, 1, 0, 0, 1, 1, 0, 0]
    assert refusal(lm.x_linear_fit, 1, addr(X), addr(y), [10, 2, 20, 20, 11, 39, 29, 14, 12], ip, [0] * 12,
                   addr(out)).startswith("x_linear: kind 1 needs ip >= 14, fp >= 12, y >= 20, out >= 11, float work "
                                         ">= 39 and int work >= 30")
    assert refusal(lm.x_linear_fit, 1, addr(X), addr(y), [2 ** 31, 2, 20, 20, 11, 39, 30, 14, 12], ip, [0] * 12,
                   addr(out)) == "x_linear: kind 1: n must be below 2^31 (int32 sample order), got 2147483648"
    np.testing.assert_array_equal(out, 7.0)
    # A batch larger than n is one batch of n, and a huge one costs no allocation.
    X7 = SMALL_X
    a = sgd_call(X7, SMALL_R, 0, 10, 1, 0, 2, batch=7)
    b = sgd_call(X7, SMALL_R, 0, 10, 1, 0, 2, batch=2 ** 31 - 1)
    np.testing.assert_array_equal(a[:4], b[:4])


# ---- class preparation -----------------------------------------------------------------

def prep(codes, k, balanced=0, weighted=0, sw=None, cw=None, row=True):
    n = len(codes)
    codes = np.asarray(codes, np.int32)
    cwv = np.zeros(k, np.float32) if cw is None else np.asarray(cw, np.float32)
    swv = None if sw is None else np.asarray(sw, np.float32)
    rw = np.full(n, -7.0, np.float32)
    r = lm.x_linear_class_prep(addr(codes), 0 if swv is None else addr(swv), addr(cwv), [n, k, balanced, weighted],
                               addr(rw) if row else 0)
    return r, cwv, rw


def test_class_prep_examples():
    r, cw, _ = prep([0, 0, 0, 1], 2, balanced=1)
    assert r == 3 and cw.tolist() == [np.float32(4 / 6), 2.0]
    r, cw, rw = prep([0, 0, 0, 1], 2, balanced=1, weighted=1, sw=[1, 1, 2, 4])
    assert cw.tolist() == [1.0, 1.0] and rw.tolist() == [1, 1, 2, 4]
    _, _, rw = prep([1, 0], 2, cw=[2, 3])
    assert rw.tolist() == [3, 2]


def test_class_prep_balanced_vs_numpy():
    rng = np.random.default_rng(4)
    n, k = 10000, 7
    codes = rng.integers(0, k - 1, n)  # class k-1 stays empty
    sw = rng.uniform(0.1, 3, n).astype(np.float32)
    r, cw, rw = prep(codes, k, balanced=1)
    counts = np.bincount(codes, minlength=k)
    assert r == counts.max()
    np.testing.assert_allclose(cw[:-1], n / (k * counts[:-1]), rtol=1e-6)
    assert cw[-1] == 0.0
    r, cw, rw = prep(codes, k, balanced=1, weighted=1, sw=sw)
    sums = np.bincount(codes, weights=sw.astype(np.float64), minlength=k)
    np.testing.assert_allclose(cw[:-1], sums.sum() / (k * sums[:-1]), rtol=1e-5)
    np.testing.assert_allclose(rw, sw * cw[codes], rtol=1e-6)


def test_class_prep_codes_outside_classes():
    # Without row weights codes -1 and k are ignored in the counts.
    r, cw, rw = prep([0, -1, 2, 0, 1], 2, balanced=1, row=False)
    assert r == 2 and cw.tolist() == [np.float32(5 / 4), np.float32(5 / 2)]
    assert (rw == -7).all()
    codes = np.array([0, 1, 0, 5], np.int32)
    cw = np.full(2, 9.0, np.float32)
    rw = np.full(4, -7.0, np.float32)
    assert refusal(lm.x_linear_class_prep, addr(codes), 0, addr(cw), [4, 2, 1, 0], addr(rw)) == \
        "x_linear class prep: code 5 of row 3 is outside 0 .. k-1"
    assert (cw == 9).all() and (rw == -7).all()


def test_class_prep_refusals():
    codes = np.zeros(3, np.int32)
    cw = np.zeros(2, np.float32)
    msg = "x_linear class prep: n > 0, k > 0, codes and class weights required"
    assert refusal(lm.x_linear_class_prep, addr(codes), 0, addr(cw), [0, 2, 0, 0], 0) == msg
    assert refusal(lm.x_linear_class_prep, addr(codes), 0, addr(cw), [3, 0, 0, 0], 0) == msg
    assert refusal(lm.x_linear_class_prep, 0, 0, addr(cw), [3, 2, 0, 0], 0) == msg
    assert refusal(lm.x_linear_class_prep, addr(codes), 0, 0, [3, 2, 0, 0], 0) == msg
    assert refusal(lm.x_linear_class_prep, addr(codes), 0, addr(cw), [3, 2, 0, 1], 0) == \
        "x_linear class prep: weighted counts need sample weights"


# ---- the same bits on any core count ---------------------------------------------------

CHILD = r"""
import sys, numpy as np
from linmodels_ref import fit
rng = np.random.default_rng(2)
n, d, P = 3000, 6, 5
codes = rng.integers(0, P, n)
X = (rng.standard_normal((P, d))[codes] + rng.standard_normal((n, d))).astype(np.float32)
outs = []
for batch in (0, 64):
    outs.append(fit(1, X, codes.astype(np.float32), [P, 0, 1, 1, 1, 3, 5, 1, 7, 0, 0, 0, batch, 0],
                    [1e-4, 0.15, 0.01, 0.25, 0.1, 1e-3], P * (d + 1) + 2, P * (n + d + 1), P * n)[1])
sys.stdout.write(np.concatenate(outs).view(np.uint32).tobytes().hex())
"""


def test_one_vs_rest_same_bits_on_1_3_and_all_cores():
    one, three, every = outputs_on_core_counts(CHILD)
    assert one == three == every
