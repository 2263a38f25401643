"""Float64 numpy references of the Gaussian mixture, its Philox stream and the model
buffers the two mixture modules read and write."""
import numpy as np

from testutil import addr

F = np.float32
MASK = np.uint64(0xFFFFFFFF)
FLOOR = 10 * 2.0 ** -23


def philox(c0, c1, c2, c3, seed):
    """Philox4x32-10 on numpy uint64 lanes; seed is the 64-bit key."""
    c = [np.asarray(v, np.uint64) & MASK for v in (c0, c1, c2, c3)]
    c = np.broadcast_arrays(*c)
    c = [np.array(v) for v in c]
    k0, k1 = np.uint64(seed & 0xFFFFFFFF), np.uint64((seed >> 32) & 0xFFFFFFFF)
    for r in range(10):
        if r:
            k0, k1 = (k0 + np.uint64(0x9E3779B9)) & MASK, (k1 + np.uint64(0xBB67AE85)) & MASK
        p0, p1 = np.uint64(0xD2511F53) * c[0], np.uint64(0xCD9E8D57) * c[2]
        c = [(p1 >> np.uint64(32)) ^ c[1] ^ k0, p1 & MASK, (p0 >> np.uint64(32)) ^ c[3] ^ k1, p0 & MASK]
    return c


def uniform(w):
    return (w >> np.uint64(8)).astype(np.float64) * 2.0 ** -24


def random_start(n, k, seed):
    i = np.arange(n, dtype=np.uint64)[:, None]
    j = np.arange(k, dtype=np.uint64)[None, :]
    u = uniform(philox(i, i >> np.uint64(32), j, 0, seed)[0])
    return u / u.sum(1, keepdims=True)


def m_step(x, resp, reg, by_n):
    x = x.astype(np.float64)
    nk = resp.sum(0) + FLOOR
    weights = nk / (len(x) if by_n else nk.sum())
    means = resp.T @ x / nk[:, None]
    covs = np.empty((len(nk), x.shape[1], x.shape[1]))
    for j in range(len(nk)):
        diff = x - means[j]
        covs[j] = (resp[:, j, None] * diff).T @ diff / nk[j] + reg * np.eye(x.shape[1])
    return weights, means, covs


def precision_chol(covs):
    prec = np.empty_like(covs)
    for j, c in enumerate(covs):
        prec[j] = np.linalg.inv(np.linalg.cholesky(c)).T
    return prec, np.log(np.diagonal(prec, axis1=1, axis2=2)).sum(1)


def e_step(x, weights, means, prec, log_det):
    x = x.astype(np.float64)
    n, d = x.shape
    lp = np.empty((n, len(weights)))
    for j in range(len(weights)):
        y = x @ prec[j] - means[j] @ prec[j]
        lp[:, j] = -0.5 * (d * np.log(2 * np.pi) + (y * y).sum(1)) + log_det[j]
    wlp = lp + np.log(weights)
    m = wlp.max(1, keepdims=True)
    lpn = (m + np.log(np.exp(wlp - m).sum(1, keepdims=True)))[:, 0]
    return wlp, lpn, wlp - lpn[:, None]


def em(x, resp, reg, iters, tol=0.0):
    """The EM loop from initial responsibilities: (weights, means, covs, prec, log_det, n_iter, lb)."""
    w, mu, cov = m_step(x, resp, reg, True)
    prec, ld = precision_chol(cov)
    prev, lb, it = -np.inf, -np.inf, 0
    for it in range(1, iters + 1):
        _, lpn, lr = e_step(x, w, mu, prec, ld)
        lb = lpn.mean()
        w, mu, cov = m_step(x, np.exp(lr), reg, False)
        prec, ld = precision_chol(cov)
        if abs(lb - prev) < tol:
            break
        prev = lb
    return w, mu, cov, prec, ld, it, lb


def blobs(n, d, k, seed=0, spread=6.0):
    """Well-separated Gaussian blobs (float32) and their true labels."""
    rng = np.random.default_rng(seed)
    centres = rng.normal(0, spread, (k, d))
    labels = np.arange(n) % k
    scales = rng.uniform(0.5, 1.5, (k, d))
    x = centres[labels] + rng.normal(0, 1, (n, d)) * scales[labels]
    return x.astype(F), labels


class Model:
    """The caller's model buffers, filled by gmm_fit and read by the scoring calls."""

    def __init__(self, k, d, fill=np.nan):
        self.k, self.d = k, d
        self.weights = np.full(k, fill, F)
        self.means = np.full((k, d), fill, F)
        self.covariances = np.full((k, d, d), fill, F)
        self.precisions_chol = np.full((k, d, d), fill, F)
        self.log_det_chol = np.full(k, fill, F)
        self.scalars = np.full(3, fill)

    def arrays(self):
        return [self.weights, self.means, self.covariances, self.precisions_chol, self.log_det_chol, self.scalars]

    def fit_addrs(self, x):
        return [addr(x)] + [addr(a) for a in self.arrays()]

    def addrs(self, x, out):
        return [addr(a) for a in self.arrays()[:5]] + [addr(x), addr(out)]

    def params(self, n):
        return [self.k, self.d, 0, 0, 0.0, n]

    def snapshot(self):
        return b"".join(a.tobytes() for a in self.arrays())


def fit(mod, x, k, cov="full", tol=1e-3, reg=1e-6, max_iter=100, init="kmeans", seed=0):
    m = Model(k, x.shape[1])
    n_iter = mod.gmm_fit(m.fit_addrs(x), [x.shape[0], x.shape[1], k, cov, tol, reg, max_iter, init, seed])
    return m, n_iter


def score_all(mod, m, x):
    """The outputs of the four scoring calls: labels, probabilities, per-row scores, (mean, BIC, AIC)."""
    n = len(x)
    outs = [np.full(n, -7, np.int32), np.full((n, m.k), np.nan, F), np.full(n, np.nan, F), np.full(3, np.nan)]
    for fn, out in zip((mod.gmm_predict, mod.gmm_predict_proba, mod.gmm_score_samples, mod.gmm_score_bic_aic), outs):
        assert fn(m.addrs(x, out), m.params(n)) == 0
    return outs
