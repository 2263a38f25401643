"""Plain numpy float64 references of UMAP's curve fit, fuzzy graph and layout epochs.

They follow the same algorithm in float64 (hardware exp, log and pow, no flushing), so the
module's float32 results are compared to them with float32 tolerances; the random draws
(Philox4x32-10 on uint32 words) and the edge numbering are the module's exactly.
"""
import numpy as np

M32 = 0xFFFFFFFF


def curve_fit(min_dist, spread):
    """64 Levenberg-Marquardt steps on 300 points over [0, 3 spread]: (a, b) in float64."""
    md, s = float(np.float32(min_dist)), float(np.float32(spread))
    x = (np.arange(300, dtype=np.float64) * (s * 3.0)) / 299.0
    y = np.where(md > x, 1.0, np.exp(-(x - md) / s))

    def power(b):
        p = np.empty(300)
        p[0] = 0.0
        p[1:] = x[1:] ** (b + b)
        return p

    def error(a, b):
        r = 1.0 / (1.0 + a * power(b)) - y
        return float(np.sum(r * r))

    a, b, lam = 1.0, 1.0, 0.001
    e = error(a, b)
    for _ in range(64):
        p = power(b)[1:]
        d = 1.0 + a * p
        r = 1.0 / d - y[1:]
        q = d * d
        ja = -p / q
        jb = (2.0 * p * -a * np.log(x[1:])) / q
        saa, sbb, sab = ja @ ja, jb @ jb, ja @ jb
        ga, gb = r @ ja, r @ jb
        det = (sbb + lam) * (saa + lam) - sab * sab
        da = (sab * gb - (sbb + lam) * ga) / det
        db = (sab * ga - (saa + lam) * gb) / det
        a2, b2 = a + da, b + db
        if a2 > 1e-12 and b2 > 1e-12:
            e2 = error(a2, b2)
            if e > e2:
                a, b, e, lam = a2, b2, e2, lam * 0.5
            else:
                lam *= 10.0
        else:
            lam *= 10.0
        lam = min(lam, 1e30)
    return a, b


def knn(x, k):
    """Euclidean neighbours of every row among the rows, self first: (indices, distances)."""
    x = x.astype(np.float64)
    d = np.sqrt(np.maximum(((x[:, None, :] - x[None, :, :]) ** 2).sum(-1), 0.0))
    order = np.argsort(d, axis=1, kind="stable")[:, :k]
    return order, np.take_along_axis(d, order, 1)


def fuzzy_graph(x, k, local_connectivity=1.0, mix=1.0):
    """The symmetrised membership matrix (mix 1: fuzzy union, 0: intersection), dense n x n,
    with rho and sigma."""
    idx, dist = knn(x, k)
    n = len(x)
    target = np.log2(k)
    rho = np.zeros(n)
    for i in range(n):
        pos = dist[i][dist[i] > 0]
        m = int(local_connectivity)
        if len(pos) and m >= 1:
            rho[i] = pos[min(m, len(pos)) - 1]
    delta = dist[:, 1:] - rho[:, None]

    def psum(s):
        return np.where(delta > 0, np.exp(-np.maximum(delta, 0) / s[:, None]), 1.0).sum(1)

    hi = np.ones(n)
    while True:
        low = psum(hi) < target
        if not low.any():
            break
        hi = np.where(low, hi * 2, hi)
    lo = np.zeros(n)
    mid = hi
    for _ in range(64):
        mid = (lo + hi) * 0.5
        up = psum(mid) > target
        hi = np.where(up, mid, hi)
        lo = np.where(up, lo, mid)
    sigma = mid
    w = np.where(delta > 0, np.exp(-np.maximum(delta, 0) / sigma[:, None]), 1.0)
    P = np.zeros((n, n))
    for i in range(n):
        for j in range(1, k):
            P[i, idx[i, j]] = max(P[i, idx[i, j]], w[i, j - 1])
    # In float32 steps, as the module rounds them: which edges reach the largest weight
    # (rate 1) decides which are sampled in early epochs.
    P = P.astype(np.float32)
    prod = P * P.T
    r = np.float32(mix)
    return (prod * (np.float32(1) - r) + r * ((P + P.T) - prod)).astype(np.float64), rho, sigma


def philox(c, key):
    """Philox4x32-10 of four uint32 counter words under a two-word key."""
    c = [int(v) & M32 for v in c]
    k0, k1 = key[0] & M32, key[1] & M32
    for rnd in range(10):
        if rnd:
            k0 = (k0 + 0x9E3779B9) & M32
            k1 = (k1 + 0xBB67AE85) & M32
        p0 = 0xD2511F53 * c[0]
        p1 = 0xCD9E8D57 * c[2]
        c = [((p1 >> 32) ^ c[1] ^ k0) & M32, p1 & M32, ((p0 >> 32) ^ c[3] ^ k1) & M32, p0 & M32]
    return c


def layout(start, W, epochs, a, b, lr=1.0, nsr=5, rs=1.0, seed=0):
    """Synchronous epochs over the positive entries of the symmetric matrix W, in float64."""
    n, d = start.shape
    rows, cols = np.nonzero(W)
    rates = (W[rows, cols] / W.max()).astype(np.float32)
    offsets = np.searchsorted(rows, np.arange(n + 1))
    pos = start.astype(np.float64)
    key = (seed & M32, seed >> 32)
    for e in range(epochs):
        alpha = lr * (epochs - e) / epochs
        new = pos.copy()
        for v in range(n):
            x = pos[v]
            acc = np.zeros(d)
            for k in range(offsets[v], offsets[v + 1]):
                r = rates[k]
                if not np.floor(np.float32(e + 1) * r) > np.floor(r * np.float32(e)):
                    continue
                delta = x - pos[cols[k]]
                D = delta @ delta
                if D > 0:
                    w = D ** b
                    g = (-2.0 * a * b * w / D) / (1.0 + a * w)
                    acc += 2 * alpha * np.clip(g * delta, -4, 4)
                block = None
                for s in range(nsr):
                    if s % 4 == 0:
                        block = philox((k, 0, e, s // 4), key)
                    y = block[s % 4] % n
                    if y == v:
                        continue
                    delta = x - pos[y]
                    D = delta @ delta
                    if D > 0:
                        w = D ** b
                        g = 2.0 * rs * b / ((1.0 + a * w) * (D + 0.001))
                        acc += alpha * np.clip(g * delta, -4, 4)
            new[v] = x + acc
        pos = new
    return pos
