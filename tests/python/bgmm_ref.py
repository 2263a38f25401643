"""Float64 references of the Bayesian Gaussian mixture (entry 8) and mixture prediction
(entry 9) of the clustering module, and the call helpers of their tests."""
import math

import numpy as np

from clustering_ref import SplitMix64, call
from test_factorize_lda_rows import digamma64 as digamma  # ψ by recurrence and series

LN2PI = math.log(2 * math.pi)
FLOOR = 10 * 2.0 ** -23


def lgamma(x):
    return np.vectorize(math.lgamma)(np.asarray(x, np.float64))


def distinct_rows(g, n, k):
    """The partial Fisher-Yates shuffle over an implicit identity."""
    swap, out = {}, []
    for i in range(k):
        t = swap.get(i, i)
        u = g.next()
        j = i if n == i else i + u % (n - i)
        w = swap.get(j, j)
        swap[i] = w
        swap[j] = t
        out.append(w)
    return out


def bgmm_call(x, k, cov_type=0, stick=1, plain=0, max_iter=100, n_init=1, init=3, seed=7, tol=1e-3,
              reg=1e-6, priors=(-1.0, -1.0, -1.0), y=None, extra=(), previous=None):
    """Entry 8 on float32 rows; `extra` continues ints from position 13."""
    n, d = x.shape
    ints = [n, d, k, stick, max_iter, n_init, init, seed, 0, 0, cov_type, 1 if previous is not None else 0, plain]
    ints += list(extra)
    floats = list(priors) + [reg, tol] + ([previous] if previous is not None else [])
    return call(8, x, y, ints, floats)


def moments(r, x, reg):
    nk = r.sum(0) + FLOOR
    xk = r.T @ x / nk[:, None]
    sk = np.stack([(r[:, k, None] * (x - xk[k])).T @ (x - xk[k]) / nk[k] for k in range(r.shape[1])])
    return nk, xk, sk + reg * np.eye(x.shape[1])


def upper_factor(c):
    """(L⁻¹)ᵀ of c = L·Lᵀ."""
    return np.linalg.inv(np.linalg.cholesky(c)).T


def bgmm_ref(x32, k, cov_type, stick, plain, max_iter, resp0, reg=1e-6):
    """The variational (or plain) EM in float64 from the initial responsibilities:
    weights, means, covariances (full), bound."""
    x = x32.astype(np.float64)
    n, d = x.shape
    wcp, beta0, nu0 = 1.0 / k, 1.0, float(d)
    m0 = x.mean(0)
    w0 = np.cov(x.T, ddof=1).reshape(d, d)
    if cov_type == 3:
        w0 = np.eye(d) * np.trace(w0) / d
    st = {}

    def update(r):
        nk, xk, sk = moments(r, x, reg)
        if plain:
            a, b, beta, nu = nk / nk.sum(), np.zeros(k), np.ones(k), np.zeros(k)
            means = xk.copy()
            if cov_type == 0:
                cov = sk
            elif cov_type == 1:
                t = (nk[:, None, None] * (sk - reg * np.eye(d))).sum(0) / nk.sum() + reg * np.eye(d)
                cov = np.stack([t] * k)
            elif cov_type == 2:
                cov = np.stack([np.diag(np.diag(s)) for s in sk])
            else:
                cov = np.stack([np.eye(d) * np.trace(s) / d for s in sk])
        else:
            if stick:
                a = 1 + nk
                b = wcp + np.array([nk[j + 1:].sum() for j in range(k)])
            else:
                a, b = wcp + nk, np.zeros(k)
            beta = beta0 + nk
            nu = nu0 + (np.full(k, nk.sum() / k) if cov_type == 1 else nk)
            means = (beta0 * m0 + nk[:, None] * xk) / beta[:, None]
            dl = xk - m0
            if cov_type == 0:
                cov = np.stack([(w0 + nk[j] * sk[j] + nk[j] * beta0 / beta[j] * np.outer(dl[j], dl[j])) / nu[j]
                                for j in range(k)])
            elif cov_type == 1:
                st_ = (nk[:, None, None] * (sk - reg * np.eye(d))).sum(0) / nk.sum() + reg * np.eye(d)
                mm = sum(nk[j] / beta[j] * np.outer(dl[j], dl[j]) for j in range(k))
                z = w0 + nk.sum() / k * st_ + beta0 / k * mm
                cov = np.stack([z / nu[j] for j in range(k)])
            elif cov_type == 2:
                cov = np.stack([np.diag((np.diag(w0) + nk[j] * (np.diag(sk[j]) + beta0 / beta[j] * dl[j] ** 2))
                                        / nu[j]) for j in range(k)])
            else:
                cov = np.stack([np.eye(d) * (w0[0, 0] + nk[j] * (np.trace(sk[j]) / d + beta0 / beta[j]
                                                                  * (dl[j] ** 2).mean())) / nu[j] for j in range(k)])
        u = np.stack([upper_factor(c) for c in cov])
        logdet = np.log(np.stack([np.diag(f) for f in u])).sum(1)
        if plain:
            const = np.log(a) - d / 2 * LN2PI + logdet
            bound_terms = np.zeros(k)
        else:
            if stick:
                ds = digamma(a + b)
                lwa, lwb = digamma(a) - ds, digamma(b) - ds
                wln = lgamma(a) + lgamma(b) - lgamma(a + b)
                w = lwa + np.concatenate([[0.0], np.cumsum(lwb)[:-1]])
            else:
                lwa, wln = digamma(a), lgamma(a)
                w = lwa - digamma(a.sum())
            js = np.arange(d)
            g = d * math.log(2) + np.array([digamma((nu[j] - js) / 2).sum() for j in range(k)])
            lg = np.array([lgamma((nu[j] - js) / 2).sum() for j in range(k)])
            uu = d / 2 * np.log(nu)
            const = logdet - d / 2 * LN2PI - uu + 0.5 * (g - d / beta) + w
            bound_terms = nu * (logdet - uu) + nu * d / 2 * math.log(2) + lg + wln - d / 2 * np.log(beta)
        st.update(a=a, b=b, means=means, cov=cov, u=u, const=const, bt=bound_terms)

    def log_resp():
        q = np.stack([(((x - st["means"][j]) @ st["u"][j]) ** 2).sum(1) for j in range(k)], 1)
        v = st["const"] - q / 2
        m = v.max(1, keepdims=True)
        lse = (m + np.log(np.exp(v - m).sum(1, keepdims=True)))[:, 0]
        return v - lse[:, None], lse

    update(resp0)
    bound = 0.0
    for _ in range(max_iter):
        lr, lse = log_resp()
        r = np.exp(lr)
        update(r)
        if plain:
            bound = lse.sum() / n
        else:
            t = st["bt"].sum() - (0 if stick else math.lgamma(st["a"].sum()))
            bound = t - (r * lr).sum()
    a, b = st["a"], st["b"]
    if plain:
        weights = a
    else:
        if stick:
            frac = a / (a + b)
            weights = frac * np.concatenate([[1.0], np.cumprod(b / (a + b))[:-1]])
        else:
            weights = a.copy()
        weights = weights / weights.sum()
    return weights, st["means"], st["cov"], bound


def one_hot_rows(n, k, seed):
    """The initial responsibilities of the random-rows start from `seed`."""
    r = np.zeros((n, k))
    for j, i in enumerate(distinct_rows(SplitMix64(seed), n, k)):
        r[i, j] = 1.0
    return r


def predict_ref(x, means, factors, consts):
    """Entry 9 in float64: log-responsibilities, log-normalisers, labels, probabilities."""
    x = x.astype(np.float64)
    k = len(consts)
    q = np.stack([(((x - means[j]) @ np.triu(factors[j])) ** 2).sum(1) for j in range(k)], 1)
    v = consts.astype(np.float64) - q / 2
    m = v.max(1, keepdims=True)
    lse = (m + np.log(np.exp(v - m).sum(1, keepdims=True)))[:, 0]
    lr = v - lse[:, None]
    return lr, lse, lr.argmax(1), np.exp(lr)


def rand_resp(n, k, seed):
    """Random responsibilities: draw i·K + j + 1 after `seed` as a 53-bit uniform, rows
    divided by their sums."""
    g = SplitMix64(seed)
    u = np.array([(g.next() >> 11) * 2.0 ** -53 for _ in range(n * k)]).reshape(n, k)
    return u / u.sum(1, keepdims=True)
