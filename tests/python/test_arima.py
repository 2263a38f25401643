"""deruzo_predictts ARIMA entries against a float64 Kalman filter of the same state-space form."""
import numpy as np
import pytest

import deruzo_predictts as pt
from testutil import addr as A, refusal as raises, results_per_worker_count

F = np.float32
NULL_F32 = "deruzo: null float32 buffer address"


def unpack(block, p, q, P, k, n_exog):
    at = 0
    mu = block[at] if k else 0.0
    at += 1 if k else 0
    beta = block[at:at + n_exog]
    at += n_exog
    ar, ma = block[at:at + p], block[at + p:at + p + q]
    at += p + q
    sar = block[at:at + P]
    sigma2 = block[at + P]
    return float(mu), beta.astype(np.float64), ar, ma, sar, float(sigma2)


def state_space(ar, ma, sar, s, p, q, P):
    n_phi, n_theta = p + s * P, q
    r = max(n_phi, n_theta + 1)
    T = np.zeros((r, r))
    for i in range(n_phi):
        lag = i + 1
        O, rho = (lag // s, lag % s) if s else (0, lag)
        a = 1.0 if rho == 0 else (-float(ar[rho - 1]) if rho <= p else 0.0)
        b = 1.0 if O == 0 else (-float(sar[O - 1]) if O <= P else 0.0)
        T[i, 0] = -(a * b)
    for j in range(1, r):
        T[j - 1, j] = 1
    R = np.zeros(r)
    R[0] = 1
    for i in range(n_theta):
        R[i + 1] = float(ma[i])
    return T, R, r


def ref_filter(y, x, x_fut, T, R, r, sigma2, mu, k):
    RQR = sigma2 * np.outer(R, R)
    P = np.linalg.solve(np.eye(r * r) - np.kron(T, T), RQR.flatten("F")).reshape((r, r), order="F")
    a = np.zeros(r)
    if k:
        a = mu * np.linalg.solve(np.eye(r) - T, np.eye(r)[:, 0])
    pred = []
    for t in range(len(y)):
        yhat = x[t] + a[0]
        pred.append(yhat)
        v = y[t] - yhat
        Fv = P[0, 0]
        TP = T @ P
        K = TP[:, 0] / Fv
        a = T @ a + K * v
        a[0] += mu
        L = T.copy()
        L[:, 0] -= K
        P = TP @ L.T + RQR
    fc = []
    for h in range(len(x_fut)):
        fc.append(x_fut[h] + a[0])
        a = T @ a
        a[0] += mu
    return np.array(pred), np.array(fc)


def ref_arima(y, params, exog, exog_fut, order, start, end):
    """In-sample predictions over [start, min(end, n_obs)) then forecasts up to end, per series."""
    p, d, q, P, D, Q, s, k, n_exog = order
    batch, n_obs = y.shape
    lag = 1 if d else s
    g = d + s * D
    n_fc = max(end - n_obs, 0)
    out = []
    for b in range(batch):
        mu, beta, ar, ma, sar, sigma2 = unpack(params[b].astype(np.float64), p, q, P, k, n_exog)
        yy = y[b].astype(np.float64)
        xo = exog[b].astype(np.float64) @ beta if n_exog else np.zeros(n_obs)
        xf = exog_fut[b].astype(np.float64) @ beta if n_exog else np.zeros(n_fc)
        if d + D:
            yd = yy[lag:] - yy[:-lag]
            xall = np.concatenate([xo, xf])
            xd_all = xall[lag:] - xall[:-lag]
            xd, xfd = xd_all[:n_obs - lag], xd_all[n_obs - lag:]
        else:
            yd, xd, xfd = yy, xo, xf
        T, R, r = state_space(ar, ma, sar, s, p, q, P)
        pred, fc = ref_filter(yd, xd, xfd, T, R, r, sigma2, mu, k)
        row = []
        for t in range(start, min(end, n_obs)):
            if t < g:
                row.append(np.nan)
            elif d + D:
                row.append(yy[t - lag] + pred[t - g])
            else:
                row.append(pred[t])
        hist = list(yy)
        for h in range(n_fc):
            v = fc[h] + (hist[n_obs + h - lag] if d + D else 0.0)
            hist.append(v)
            row.append(v)
        out.append(row)
    return np.array(out)


ORDERS = {
    "ar1": ((1, 0, 0, 0, 0, 0, 0, 0, 0), [0.6, 1.0]),
    "ma1": ((0, 0, 1, 0, 0, 0, 0, 0, 0), [0.4, 0.8]),
    "arma11c": ((1, 0, 1, 0, 0, 0, 0, 1, 0), [2.0, 0.5, 0.3, 1.2]),
    "sar1": ((1, 0, 0, 1, 0, 0, 4, 0, 0), [0.3, 0.5, 1.0]),
    "d1": ((1, 1, 1, 0, 0, 0, 0, 1, 0), [0.1, 0.4, -0.2, 1.0]),
    "D1s4": ((1, 0, 0, 0, 1, 0, 4, 0, 0), [0.5, 1.0]),
    "exog2": ((1, 0, 0, 0, 0, 0, 0, 1, 2), [1.0, 0.7, -1.5, 0.5, 0.9]),
}


def make_case(name, batch=3, n_obs=60, n_steps=7, seed=0):
    order, base = ORDERS[name]
    rng = np.random.default_rng(seed)
    params = np.array([np.array(base) * (1 + 0.05 * (b % 3)) for b in range(batch)], F)
    y = np.cumsum(rng.standard_normal((batch, n_obs)), axis=1).astype(F) * F(0.3) + rng.standard_normal(
        (batch, n_obs)).astype(F)
    n_exog = order[8]
    exog = rng.standard_normal((batch, n_obs, max(n_exog, 1))).astype(F)[:, :, :n_exog].copy()
    exog_fut = rng.standard_normal((batch, n_steps, max(n_exog, 1))).astype(F)[:, :, :n_exog].copy()
    return order, params, y, exog, exog_fut


def buf(a):
    return a if a.size else np.zeros(1, F)


@pytest.mark.parametrize("name", list(ORDERS))
def test_against_float64_kalman(name):
    order, params, y, exog, exog_fut = make_case(name)
    batch, n_obs = y.shape
    n_steps = exog_fut.shape[1]
    ex, exf = buf(exog), buf(exog_fut)
    fc = np.full(batch * n_steps, -7, F)
    assert pt.arima_forecast(A(y), A(ex), A(exf), A(params), A(fc),
                             [batch, n_obs, n_steps, *order, 0]) == batch * n_steps
    want = ref_arima(y, params, exog, exog_fut, order, n_obs, n_obs + n_steps)
    assert np.allclose(fc.reshape(batch, n_steps), want, rtol=1e-4, atol=1e-4)
    start, end = 0, n_obs + n_steps
    pred = np.full(batch * (end - start), -7, F)
    assert pt.arima_predict(A(y), A(ex), A(exf), A(params), A(pred), [batch, n_obs, start, end, *order]) == \
        batch * (end - start)
    want = ref_arima(y, params, exog, exog_fut, order, start, end)
    got = pred.reshape(batch, end - start)
    assert np.array_equal(np.isnan(got), np.isnan(want))
    assert np.allclose(got[~np.isnan(got)], want[~np.isnan(want)], rtol=1e-4, atol=1e-4)
    # start = n_obs is the forecast itself
    tail = np.full(batch * n_steps, -7, F)
    pt.arima_predict(A(y), A(ex), A(exf), A(params), A(tail), [batch, n_obs, n_obs, n_obs + n_steps, *order])
    assert np.array_equal(tail.view(np.uint32), fc.view(np.uint32))


def test_differencing_examples():
    # d = 1, intercept-only differences: the first prediction is NaN, forecasts integrate.
    order = (0, 1, 0, 0, 0, 0, 0, 1, 0)
    y = np.array([[1, 3, 6, 10]], F)
    params = np.array([[2.0, 1.0]], F)
    out = np.full(6, -7, F)
    pt.arima_predict(A(y), A(y), A(y), A(params), A(out), [1, 4, 0, 6, *order])
    assert np.isnan(out[0]) and list(out[1:4]) == [3, 5, 8] and list(out[4:]) == [12, 14]
    order = (1, 0, 0, 0, 1, 0, 4, 0, 0)
    y = np.arange(8, dtype=F).reshape(1, 8) ** 2
    out = np.full(3, -7, F)
    pt.arima_predict(A(y), A(y), A(y), A(np.array([[0.5, 1.0]], F)), A(out), [1, 8, 0, 3, *order])
    assert np.isnan(out).all()


@pytest.mark.parametrize("fn,params,msg", [
    ("forecast", [1, 10, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0], "arima_forecast: params must contain 13 values (batch_size, "
     "n_obs, n_steps, p, d, q, P, D, Q, s, k, n_exog, reserved), got 12"),
    ("predict", [1, 10, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0], "arima_predict: params must contain 13 values "
     "(batch_size, n_obs, start, end, p, d, q, P, D, Q, s, k, n_exog), got 14"),
    ("forecast", [1, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 1], "arima_forecast: params[12] is reserved and must be 0, got "
     "1. cuML's `level` (confidence intervals) is the parameter this slot is held for and it is NOT IMPLEMENTED "
     "(arima/NOT_IMPLEMENTED.tsv): the confidence_intervals kernel at batched_kalman.cu:824-838 and the P = T P T' "
     "+ RR' propagation beside it have no implementation"),
    ("forecast", [1, 10, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0], "arima_forecast: n_steps must be >= 1 (n_steps=0)"),
    ("forecast", [1, 10, 3, 1, 0, 0, 1, 0, 0, 0, 0, 0, 0], "ARIMA: invalid period for seasonal ARIMA: s=0"),
    ("forecast", [1, 10, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0], "ARIMA: invalid order, at least one of p, q, P, Q, "
     "fit_intercept must be non-zero"),
    ("forecast", [1, 10, 3, 1, 0, 0, 0, 0, 0, 0, 0, 18, 0], "ARIMA: n_exog=18 exogenous regressors is above "
     "EXOG_MAX = 17, the widest least-squares system estimate_x0's Householder QR solves (LS_MAX_COLS, "
     "arima/impl/linalg/batched/least_squares); refused by name"),
    ("forecast", [1, 10, 3, 1, 0, 0, 1, 0, 0, 5, 0, 0, 0], "ARIMA: r = max(p + s*P, q + s*Q + 1) = 6 > 5 selects "
     "cuML's Schur/Sylvester Lyapunov solver, which is not implemented; refused by name (arima/NOT_IMPLEMENTED.tsv)"),
    ("forecast", [1, 10, 3, 1, -1, 0, 0, 0, 0, 0, 0, 0, 0], "ARIMA: invalid order, required p, d, q, P, D, Q, s, k "
     ">= 0 (d=-1); refused by name"),
    ("forecast", [1, 10, 3, 1, 0, -2, 0, 0, 0, 0, 0, 0, 0], "ARIMA: invalid order, required p, d, q, P, D, Q, s, k "
     ">= 0 (q=-2); refused by name"),
    ("forecast", [0, 10, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0], "arima_forecast: batch_size must be >= 1 (batch_size=0)"),
    ("forecast", [1, 1, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0], "arima_forecast: n_obs must be at least 2 (n_obs=1)"),
    ("forecast", [1, 10, 3, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0], "arima_forecast: no CPU implementation of ARIMA with p=2 "
     "(the Jones recursion and test_invparams past one AR coefficient); the host restatement (arima/host/"
     "arima_oracle) covers p, q and P of at most 1, Q = 0, d + D of at most 1 and p + q + k of at least 1, the arms "
     "the arima, arima-011 and arima-seasonal-c lanes reach and the CPU identity gate holds to the GPU columns"),
    ("forecast", [1, 4, 3, 1, 0, 0, 0, 1, 0, 4, 0, 0, 0], "arima_forecast: n_obs (4) must exceed d + s*D (4); "
     "refused by name"),
    ("predict", [1, 10, 3, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0], "arima_predict: need 0 <= start < end (start=3, end=3)"),
    ("predict", [1, 10, 11, 13, 1, 0, 0, 0, 0, 0, 0, 0, 0], "arima_predict: there can't be a gap between the data "
     "and the prediction (start=11, n_obs=10)"),
    ("predict", [1, 10, 0, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0], None),
])
def test_refusals(fn, params, msg):
    y = np.arange(10, dtype=F)
    out = np.full(16, -7, F)
    par = np.array([2.0, 0.5, 1.0, 1.0], F)
    f = pt.arima_forecast if fn == "forecast" else pt.arima_predict
    if msg is None:  # addresses: all five refused when 0, before any params slot is read
        for i in range(5):
            a = [A(y), A(y), A(y), A(par), A(out)]
            a[i] = 0
            assert raises(f, *a, params) == NULL_F32
        y[3] = np.nan
        assert raises(f, A(y), A(y), A(y), A(par), A(out), params) == \
            "batched_loglike: y contains a non-finite value at index 3; missing observations are not implemented " \
            "and are refused by name (arima/NOT_IMPLEMENTED.tsv)"
    else:
        assert raises(f, A(y), A(y), A(y), A(par), A(out), params) == msg
    assert (out == -7).all()


def test_kalman_refusals():
    y = np.arange(10, dtype=F)
    out = np.full(3, -7, F)
    assert raises(pt.arima_forecast, A(y), A(y), A(y), A(np.array([1.0, 1.0], F)), A(out),
                  [1, 10, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]) == \
        "batched_kalman_filter: series 0: the initial-state system (I - T (x) T, or I - T* for the intercept) is " \
        "singular at column 1; a unit-root parameter set is refused by name rather than filtered with a non-finite P0"
    assert raises(pt.arima_forecast, A(y), A(y), A(y), A(np.array([0.5, 0.0], F)), A(out),
                  [1, 10, 3, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0]) == \
        "batched_kalman_filter: series 0: innovation variance F <= 0 at step 0; refused by name rather than " \
        "carrying log(F) into the likelihood"
    ex = np.zeros(10, F)
    ex[3] = np.inf
    assert raises(pt.arima_forecast, A(y), A(ex), A(ex), A(np.array([1.0, 0.5, 0.5, 1.0], F)), A(out),
                  [1, 10, 3, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0]) == \
        "ARIMA: exog contains a non-finite value at series 0, row 3, regressor 0; exogenous regressors have no " \
        "missing-value arm and a non-finite one is refused by name (DEVIATION 997)"
    assert (out == -7).all()


def test_worker_counts_give_identical_bits(monkeypatch):
    order, params, y, exog, exog_fut = make_case("arma11c", batch=400, n_obs=200, n_steps=10, seed=4)

    def run():
        fc = np.zeros(400 * 10, F)
        pred = np.zeros(400 * 210, F)
        pt.arima_forecast(A(y), A(buf(exog)), A(buf(exog_fut)), A(params), A(fc), [400, 200, 10, *order, 0])
        pt.arima_predict(A(y), A(buf(exog)), A(buf(exog_fut)), A(params), A(pred), [400, 200, 0, 210, *order])
        return fc.tobytes(), pred.tobytes()

    r = results_per_worker_count(monkeypatch, run)
    assert r[0] == r[1] == r[2]


def test_intercept_state_floor_and_intercept_only():
    # AR(1) with intercept and phi = 0.9995: 1 - phi is raised to 0.001 for the initial state.
    y = np.zeros(5, F)
    out = np.zeros(1, F)
    pt.arima_predict(A(y), A(y), A(y), A(np.array([2.0, 0.9995, 1.0], F)), A(out),
                     [1, 5, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 0])
    assert out[0] == F(2.0) * (F(1) / F(0.001))
    # p = q = 0 with an intercept: every prediction and forecast is mu.
    pred = np.zeros(8, F)
    pt.arima_predict(A(y), A(y), A(y), A(np.array([3.5, 1.0], F)), A(pred), [1, 5, 0, 8, 0, 0, 0, 0, 0, 0, 0, 1, 0])
    assert (pred == 3.5).all()
