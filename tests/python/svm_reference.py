"""References for the support vector module: float64 kernels, the dual problem and its
optimality conditions, a float64 SMO solver, and the float32 kernel cells bit for bit."""
import numpy as np

from knn_reference import F, expf, flush, fma32

import deruzo_supportvec as sv

LINEAR, POLY, RBF, TANH, PRE = 0, 1, 2, 3, 4


def addr(a):
    return a.ctypes.data


# ---- float64 ------------------------------------------------------------------------------

def kernel64(a, b, kind, gamma=1.0, degree=3, coef0=0.0):
    a = np.asarray(a, np.float64)
    b = np.asarray(b, np.float64)
    dot = a @ b.T
    if kind == LINEAR:
        return dot
    if kind == POLY:
        return (gamma * dot + coef0) ** degree
    if kind == TANH:
        return np.tanh(gamma * dot + coef0)
    d2 = (a * a).sum(1)[:, None] + (b * b).sum(1)[None, :] - 2 * dot
    return np.exp(-gamma * d2)


def problem(K, y, svr=False, C=1.0, eps=0.0, bounds=None):
    """The dual as min 1/2 b'Qb + p'b, 0 <= b <= C_i, s'b = 0, over n (SVC) or 2n (SVR)
    entries; returns (Q, p, s, C)."""
    n = len(y)
    y = np.asarray(y, np.float64)
    c = np.full(n, float(C)) if bounds is None else np.asarray(bounds, np.float64)
    if not svr:
        return np.outer(y, y) * K, -np.ones(n), y.copy(), c
    s = np.concatenate([np.ones(n), -np.ones(n)])
    KK = np.block([[K, K], [K, K]])
    return np.outer(s, s) * KK, np.concatenate([eps - y, eps + y]), s, np.concatenate([c, c])


def rebuild(coef, support, n, svr=False, y=None):
    """Dual variables from (dual_coef, support): SVC |coef| per row; SVR the positive and
    negative parts of coef on the two halves."""
    c = np.zeros(n)
    c[np.asarray(support, np.int64)] = np.asarray(coef, np.float64)
    if not svr:
        return np.abs(c)
    return np.concatenate([np.maximum(c, 0), np.maximum(-c, 0)])


def kkt_gap(beta, Q, p, s, C):
    """max over the lower set of s*grad minus min over the upper set (<= 0 at the optimum)."""
    f = s * (Q @ beta + p)
    up = ((s > 0) & (beta < C)) | ((s < 0) & (beta > 0))
    low = ((s > 0) & (beta > 0)) | ((s < 0) & (beta < C))
    return f[low].max() - f[up].min()


def dual_objective(beta, Q, p):
    return 0.5 * beta @ Q @ beta + p @ beta


def smo64(Q, p, s, C, tol=1e-6, max_iter=200000):
    """Float64 SMO: maximal violating first variable, second-order second variable."""
    n = len(p)
    beta = np.zeros(n)
    g = p.copy()
    diag = np.diag(Q).copy()
    for _ in range(max_iter):
        f = -s * g
        up = ((s > 0) & (beta < C)) | ((s < 0) & (beta > 0))
        low = ((s > 0) & (beta > 0)) | ((s < 0) & (beta < C))
        i = np.flatnonzero(up)[np.argmax(f[up])]
        if f[i] - f[low].min() < tol:
            break
        cand = low & (f < f[i])
        b = f[i] - f
        a = diag[i] + diag - 2 * s[i] * s * Q[i]
        a = np.where(a > 1e-12, a, 1e-12)
        score = np.where(cand, b * b / a, -np.inf)
        j = int(np.argmax(score))
        # Two-variable step along s_i e_i - s_j e_j.
        quad = max(diag[i] + diag[j] - 2 * s[i] * s[j] * Q[i, j], 1e-12)
        step = (f[i] - f[j]) / quad
        di = C[i] - beta[i] if s[i] > 0 else beta[i]
        dj = beta[j] if s[j] > 0 else C[j] - beta[j]
        step = min(step, di, dj)
        beta[i] += s[i] * step
        beta[j] -= s[j] * step
        g += Q[:, i] * (s[i] * step) - Q[:, j] * (s[j] * step)
    return beta


# ---- float32 cells, bit for bit -------------------------------------------------------------

def leaf_length(d):
    if d <= 128:
        return d
    if d <= 131072:
        return 128
    return -(-d // 1024)


def dot32(a, b):
    """Leaf dot products of every row of a with every row of b (pairs broadcast)."""
    a = flush(np.asarray(a, F))[:, None, :]
    b = flush(np.asarray(b, F))[None, :, :]
    d = a.shape[2]
    L = leaf_length(d)
    parts = []
    for t in range(0, d, L):
        acc = np.zeros((a.shape[0], b.shape[1]), F)
        for k in range(t, min(t + L, d)):
            acc = flush(fma32(a[:, :, k], b[:, :, k], acc))
        parts.append(flush(acc))
    while len(parts) > 1:
        nxt = [flush((flush(parts[2 * i]) + flush(parts[2 * i + 1])).astype(F)) for i in range(len(parts) // 2)]
        if len(parts) % 2:
            nxt.append(parts[-1])
        parts = nxt
    return flush(parts[0])


def norms32(x):
    x = flush(np.asarray(x, F))
    acc = np.zeros(x.shape[0], F)
    for k in range(x.shape[1]):
        acc = flush(fma32(x[:, k], x[:, k], acc))
    return flush(acc)


def cells32(a, b, kind, gamma=1.0, degree=3, coef0=0.0):
    """K(a_i, b_j) as the module's cells compute it (LINEAR, POLY, RBF)."""
    dot = dot32(a, b)
    g, c0 = F(gamma), F(coef0)
    if kind == LINEAR:
        v = dot
    elif kind == POLY:
        t = flush(fma32(g, dot, c0))
        v = np.ones_like(dot)
        for _ in range(degree):
            v = flush((v * t).astype(F))
    else:
        s = flush((flush(norms32(a))[:, None] + flush(norms32(b))[None, :]).astype(F))
        e = flush((s - flush((dot + dot).astype(F))).astype(F))
        v = flush(expf(flush((e * -g).astype(F))))
    return flush(v)


def decision32(x, svs, coef, b, kind, **kw):
    K = cells32(x, svs, kind, **kw)
    z = np.zeros(len(x), F)
    for u in range(len(coef)):
        z = flush(fma32(K[:, u], F(coef[u]), z))
    return flush((z + F(b)).astype(F))


# ---- calls ------------------------------------------------------------------------------------

def fit(X, y, svr=False, kind=RBF, gamma=0.5, C=1.0, tol=1e-3, inner=-1, stall=10 ** 6, degree=3, coef0=0.0,
        eps=0.1, bounds=None):
    """Runs svc_fit or svr_fit; returns (n_support, dual_coef, support, support_vectors, fit_info)."""
    X = np.ascontiguousarray(X, F)
    y = np.ascontiguousarray(y, F)
    n, d = X.shape
    dual = np.zeros(n, F)
    sup = np.zeros(n, np.int32)
    svs = np.zeros((n, d), F)
    info = np.zeros(3 if svr else 5)
    b_addr = 0 if bounds is None else addr(bounds)
    if svr:
        params = [n, d, kind, gamma, C, eps, tol, inner, stall, b_addr, degree, coef0]
        ns = sv.svr_fit(addr(X), addr(y), addr(dual), addr(sup), addr(svs), addr(info), params)
    else:
        params = [n, d, kind, gamma, C, tol, inner, stall, degree, coef0, b_addr]
        ns = sv.svc_fit(addr(X), addr(y), addr(dual), addr(sup), addr(svs), addr(info), params)
    return ns, dual[:ns].copy(), sup[:ns].copy(), svs[:ns].copy(), info


def decision(X, svs, coef, b, kind=RBF, gamma=0.5, degree=3, coef0=0.0, svr=False):
    X = np.ascontiguousarray(X, F)
    svs = np.ascontiguousarray(svs, F)
    coef = np.ascontiguousarray(coef, F)
    n, d = X.shape
    out = np.zeros(n, F)
    if svr:
        sv.svr_predict(addr(X), addr(coef), addr(svs), addr(out), [n, d, len(coef), b, kind, gamma, 1.0, degree, coef0])
    else:
        sv.svc_predict(addr(X), addr(coef), addr(svs), addr(out),
                       [n, d, len(coef), b, 0.0, 1.0, kind, gamma, 0, 1.0, degree, coef0])
    return out
