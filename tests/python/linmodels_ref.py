"""Float64 references and call helpers for the deruzo_linmodels tests."""
import numpy as np

import deruzo_linmodels as lm

UNTRUSTED = np.float32(3.0e38)


def addr(a):
    return a.ctypes.data


def fit(kind, X, y, ip, fp, n_out, n_fwork=0, n_iwork=0, n=None, d=None, n_y=None, out=None):
    """Calls x_linear_fit with sizes taken from the arrays; returns (result, out)."""
    n = X.shape[0] if n is None else n
    d = (X.shape[1] if X.ndim == 2 else 1) if d is None else d
    out = np.full(n_out, 7.0, np.float32) if out is None else out
    sizes = [n, d, X.size, y.size if n_y is None else n_y, n_out, n_fwork, n_iwork, len(ip), len(fp)]
    r = lm.x_linear_fit(kind, addr(X), addr(y), sizes, list(ip), list(fp), addr(out))
    return r, out


def ridge_fwork(n, d, k, m):
    return 2 * d * d + 2 * d + k + d * k + (d + 2 * n if m >= 2 else 0)


def ridge_loo_ref(X, Y, alphas, w=None, intercept=True):
    """Leave-one-out MSE of target 0 per penalty, and coefficients and intercepts of every
    target at each penalty, in float64 (weighted when w is given)."""
    X = X.astype(np.float64)
    Y = Y.astype(np.float64).reshape(len(X), -1)
    n, d = X.shape
    wv = np.ones(n) if w is None else w.astype(np.float64)
    W = wv.sum()
    xm = (wv @ X) / W if intercept else np.zeros(d)
    ym = (wv @ Y) / W if intercept else np.zeros(Y.shape[1])
    Xc, Yc = X - xm, Y - ym
    G = Xc.T @ (wv[:, None] * Xc)
    B = Xc.T @ (wv[:, None] * Yc)
    res = []
    for a in alphas:
        A = G + a * np.eye(d)
        coef = np.linalg.solve(A, B) if d else np.zeros((0, Y.shape[1]))
        hat = wv * np.einsum("ij,ij->i", Xc, np.linalg.solve(A, Xc.T).T) if d else np.zeros(n)
        if intercept:
            hat = hat + (wv / W if w is not None else 1.0 / n)
        e = Yc[:, 0] - Xc @ coef[:, 0]
        q = e / (1 - hat)
        mse = np.sum(wv * q * q) / n
        res.append((mse, coef.T, ym - xm @ coef))
    return res


def kfold_ridge_r2(X, y, alphas, k, intercept=True):
    """Mean held-out R^2 per penalty of an unshuffled k-fold ridge, in float64."""
    X = X.astype(np.float64)
    y = y.astype(np.float64)
    n, d = X.shape
    q, r = divmod(n, k)
    sums = np.zeros(len(alphas))
    for f in range(k):
        s = f * q + min(f, r)
        e = s + (q + 1 if f < r else q)
        keep = np.r_[0:s, e:n]
        Xt, yt = X[keep], y[keep]
        xm = Xt.mean(0) if intercept and len(keep) else np.zeros(d)
        ym = yt.mean() if intercept and len(keep) else 0.0
        for i, a in enumerate(alphas):
            coef = np.linalg.solve((Xt - xm).T @ (Xt - xm) + a * np.eye(d), (Xt - xm).T @ (yt - ym))
            if e == s:
                sums[i] += 1.0
                continue
            pred = X[s:e] @ coef + (ym - xm @ coef)
            yh = y[s:e]
            sst = np.sum((yh - yh.mean()) ** 2)
            sse = np.sum((yh - pred) ** 2)
            sums[i] += (1.0 if sse == 0 else 0.0) if sst == 0 else 1 - sse / sst
    return sums / k
