"""A plain re-implementation of the isolation forest: XORWOW with skip-ahead by a GF(2)
matrix power, counter-based row and feature sampling, random splits and float32 scores."""
import functools
import math

import numpy as np

from knn_reference import F, expf, flush, fma32, logf

M64 = (1 << 64) - 1
M32 = (1 << 32) - 1
G = 0x9E3779B97F4A7C15
C2 = 0xB4D75D91C671DC92


def mix64(z):
    z &= M64
    z = ((z ^ (z >> 30)) * 0xBF58476D1CE4E5B9) & M64
    z = ((z ^ (z >> 27)) * 0x94D049BB133111EB) & M64
    return z ^ (z >> 31)


class Xorwow:
    def __init__(self, seed):
        w = (seed ^ 0xF7DCEFDDAAD26B49) & M64
        s0, s1 = w & M32, w >> 32
        t0, t1 = (1099087573 * s0) & M32, (2591861531 * s1) & M32
        self.v = [(123456789 + t0) & M32, 362436069 ^ t0, (521288629 + t1) & M32, 88675123 ^ t1,
                  (5783321 + t0) & M32]
        self.d = (6615241 + t1 + t0) & M32

    def next(self):
        v = self.v
        t = v[0] ^ (v[0] >> 2)
        new = (v[4] ^ ((v[4] << 4) & M32)) ^ (t ^ ((t << 1) & M32))
        self.v = v[1:] + [new]
        self.d = (self.d + 362437) & M32
        return (new + self.d) & M32

    def draw64(self):
        a = self.next()
        return (a << 32) | self.next()

    def uniform(self):
        x = float(np.float32(self.next()))
        return F(x * 2.0 ** -32 + 2.0 ** -33)  # exact in float64, one rounding to float32

    def register(self):
        return sum(w << (32 * i) for i, w in enumerate(self.v))

    def set_register(self, r):
        self.v = [(r >> (32 * i)) & M32 for i in range(5)]


def _step_register(r):
    s = Xorwow(0)
    s.set_register(r)
    s.next()
    return s.register()


def step_matrix():
    return [_step_register(1 << j) for j in range(160)]


def apply(x, A):
    out = 0
    j = 0
    while x:
        if x & 1:
            out ^= A[j]
        x >>= 1
        j += 1
    return out


def matmul(A, B):
    return [apply(row, B) for row in A]


def matpow(A, e):
    result = [1 << j for j in range(160)]
    while e:
        if e & 1:
            result = matmul(result, A)
        A = matmul(A, A)
        e >>= 1
    return result


@functools.lru_cache(maxsize=None)
def subsequence_jump(t):
    """M^(2^67 t) by square-and-multiply."""
    return tuple(matpow(matpow(step_matrix(), 1 << 67), t))


def stream(seed, t):
    s = Xorwow(seed)
    if t:
        s.set_register(apply(s.register(), list(subsequence_jump(t))))
    return s


def c_n(n):
    if n < 2:
        return F(0)
    if n == 2:
        return F(1)
    b = F(n)
    a = F(b - F(1))
    h = flush(F(logf(a) + F(0.5772157)))
    q = flush(F((a + a) / b))
    return flush(fma32(h, F(2), -q))


def c64(n):
    if n < 2:
        return 0.0
    if n == 2:
        return 1.0
    a = float(n - 1)
    return (math.log(a) + 0.5772156649015329) * 2 - (a + a) / n


def smallest_keys(key, n, k):
    if k >= n:
        return list(range(n))
    words = sorted(((mix64(key + (i + 1) * G) >> 32) << 32) | i for i in range(n))
    return sorted(w & M32 for w in words[:k])


def below(z, n):
    lim = M64 - (M64 % n)
    j = 1
    while z >= lim:
        z = mix64(z + j * C2)
        j += 1
    return z % n


def fit(X, n_estimators, psi, max_depth, m, bootstrap, seed):
    """Trees as (split_feature, threshold, left, right) lists; also c(psi)."""
    n_rows, n_features = X.shape
    psi = min(psi, n_rows)
    if max_depth > 0:
        L = max_depth
    else:
        L = 0
        while (1 << L) < psi:
            L += 1
        L = max(L, 1)
    m = m if 1 <= m < n_features else n_features
    K = min(2 * psi - 1, (1 << (L + 1)) - 1) if L < 30 else 2 * psi - 1
    B = mix64(seed + G)
    trees = []
    for t in range(n_estimators):
        state = stream(seed, t)
        kt = mix64(B + t * G + 1)
        if bootstrap:
            rows = [0 if n_rows < 2 else below(mix64(kt + (i + 1) * G), n_rows) for i in range(psi)]
        else:
            rows = smallest_keys(kt, n_rows, psi)
        feats = smallest_keys(mix64(B + t * G + C2 + 1), n_features, m) if m < n_features else []
        cols = feats if feats else list(range(m))
        sample = X[np.ix_(rows, cols)].astype(F)
        nodes = {}
        nxt = [1]

        def build(idx, node, depth):
            n = len(idx)
            if node >= K:
                return
            if depth < L and n >= 2 and nxt[0] + 2 <= K:
                r = 0
                if m >= 2:
                    lim = M64 - (M64 % m)
                    u64 = state.draw64()
                    while u64 >= lim:
                        u64 = state.draw64()
                    r = u64 % m
                for kk in range(m):
                    col = (r + kk) % m
                    vals = sample[idx, col]
                    mn, mx = vals.min(), vals.max()
                    if not mx > mn:
                        continue
                    u = state.uniform()
                    thr = flush(fma32(u, flush(F(mx - mn)), mn))
                    left = [p for p in idx if thr > sample[p, col]]
                    if len(left) in (0, n):
                        thr = mx
                        left = [p for p in idx if thr > sample[p, col]]
                    right = [p for p in idx if not thr > sample[p, col]]
                    a = nxt[0]
                    nxt[0] += 2
                    nodes[node] = (cols[col], thr, a, a + 1)
                    build(left, a, depth + 1)
                    build(right, a + 1, depth + 1)
                    return
            nodes[node] = (-1, flush(F(c_n(n) + F(depth))), -1, -1)

        build(list(range(psi)), 0, 0)
        trees.append(nodes)
    return trees, c64(psi)


def scores(trees, c_psi, X):
    T = len(trees)
    out = []
    for x in np.asarray(X, F):
        s = F(0)
        for nodes in trees:
            node = 0
            while nodes[node][0] >= 0:
                f, thr, a, b = nodes[node]
                node = a if thr > x[f] else b
            s = flush(F(s + nodes[node][1]))
        p = flush(F(s / F(T)))
        if c_psi <= 2.0 ** -150:
            out.append(F(0.5))
            continue
        e = flush(F(-p / F(c_psi)))
        out.append(F(1) if e == 0 else flush(expf(F(e * F(0.6931472)))))
    return np.array(out, F)
