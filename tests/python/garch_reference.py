"""float64 versions of the GARCH likelihood (the sequential path), the variance forecast
and a bounded adaptive Nelder-Mead search, written from the model description."""
import math

import numpy as np


class Garch:
    def __init__(self, y, p, o, q, mean):
        self.y = np.asarray(y, np.float64)
        self.p, self.o, self.q, self.mean = p, o, q, bool(mean)
        n = len(self.y)
        self.m0 = self.y.mean() if mean else 0.0
        e0 = self.y - self.m0
        N = min(n, 75)
        w = 0.94 ** np.arange(N)
        self.b = (w * e0[:N] ** 2).sum() / w.sum()
        v = ((e0 - e0.mean()) ** 2).mean()
        M = (e0 ** 2).max()
        self.tau = (e0 ** 2).mean()
        s = np.empty(n)
        s[0] = self.b
        for t in range(1, n):
            s[t] = 0.06 * e0[t - 1] ** 2 + 0.94 * s[t - 1]
        self.L = np.maximum(s / 1e6, v / 1e8)
        self.U = np.minimum(np.maximum(s * 1e6, M + 1), (M + 1) * 1e7)
        self.k = int(self.mean) + 1 + p + o + q

    def split(self, x):
        x = list(map(float, x))
        mu = x[0] if self.mean else 0.0
        c = x[1:] if self.mean else x
        p, o = self.p, self.o
        return mu, c[0], c[1:1 + p], c[1 + p:1 + p + o], c[1 + p + o:]

    def recursion(self, x):
        mu, om, al, ga, be = self.split(x)
        e = self.y - mu
        n = len(e)
        var = np.empty(n)
        b, hb = self.b, self.b / 2
        for t in range(n):
            s = om
            for j, a in enumerate(al, 1):
                s += a * (b if t - j < 0 else e[t - j] ** 2)
            for j, g in enumerate(ga, 1):
                if t - j < 0:
                    s += g * hb
                elif e[t - j] < 0:
                    s += g * e[t - j] ** 2
            for j, bb in enumerate(be, 1):
                s += bb * (b if t - j < 0 else var[t - j])
            d = self.U[t] if math.isnan(s) else s
            var[t] = self.L[t] if d < self.L[t] else (self.U[t] + math.log(d / self.U[t]) if d > self.U[t] else d)
        return e, var

    def nll(self, x):
        e, var = self.recursion(x)
        return 0.5 * float((e * e / var + np.log(var) + math.log(2 * math.pi)).sum())

    def objective(self, x):
        mu, om, al, ga, be = self.split(x)
        if sum(al) + 0.5 * sum(ga) + sum(be) > 1:
            return 1e30
        v = self.nll(x)
        return min(v, 3e38) if not math.isnan(v) else 3e38

    def forecast(self, x, h):
        mu, om, al, ga, be = self.split(x)
        e, var = self.recursion(x)
        m = max(self.p, self.o, self.q)
        E = list(e[-m:] ** 2) if m else []
        D = [v if ee < 0 else 0.0 for v, ee in zip(E, e[-m:])]
        V = list(var[-m:])
        out = []
        for s in range(h):
            f = om
            for j, a in enumerate(al, 1):
                f += a * E[m + s - j]
            for j, g in enumerate(ga, 1):
                f += g * D[m + s - j]
            for j, bb in enumerate(be, 1):
                f += bb * V[m + s - j]
            E.append(f)
            D.append(0.5 * f)
            V.append(f)
            out.append(f)
        return np.sqrt(var), np.array(out)

    def grid_start(self):
        best, x0 = 3e38, np.zeros(self.k)
        p, o, q = self.p, self.o, self.q
        for al in (0.01, 0.05, 0.1, 0.2):
            for ga in (0.01, 0.05, 0.1, 0.2):
                for a in (0.5, 0.7, 0.9, 0.98):
                    c = [(1 - a) * self.tau]
                    if p:
                        c += [al / p] * p
                        a -= al
                    if o:
                        c += [ga / o] * o
                        a -= ga * 0.5
                    if q:
                        c += [a / q] * q
                    x = ([self.m0] if self.mean else []) + c
                    v = self.nll(x)
                    v = 3e38 if math.isnan(v) else min(v, 3e38)
                    if v < best:
                        best, x0 = v, np.array(x)
        if self.mean:
            x0[0] = self.m0
        return x0

    def box(self):
        lo, up = [], []
        if self.mean:
            R = 10 * np.abs(self.y).max() + 1
            lo.append(-R)
            up.append(R)
        lo.append(self.tau * 1e-8)
        up.append(self.tau * 10)
        lo += [0.0] * self.p
        up += [1.0] * self.p
        lo += [-1.0 if j < self.p else 0.0 for j in range(self.o)]
        up += [2.0] * self.o
        lo += [0.0] * self.q
        up += [1.0] * self.q
        return np.array(lo), np.array(up)


def nelder_mead(f, x0, lo, up, limit=2000, eps=1e-10):
    """Bounded adaptive Nelder-Mead in float64 (start simplex of 5 % steps)."""
    n = len(x0)
    g, r, s = 1 + 2 / n, 0.75 - 1 / (2 * n), 1 - 1 / n
    clamp = lambda v: np.minimum(np.maximum(v, lo), up)
    X = np.tile(clamp(np.asarray(x0, np.float64)), (n + 1, 1))
    for k in range(n):
        X[k, k] = 1e-4 if X[k, k] == 0 else X[k, k] * 1.05
        X[k] = clamp(X[k])
    F = np.array([f(x) for x in X])
    for _ in range(limit):
        order = np.argsort(F, kind="stable")
        X, F = X[order], F[order]
        if np.std(F) < eps:
            break
        c = X[:-1].mean(axis=0)
        xr = clamp(2 * c - X[-1])
        fr = f(xr)
        if fr < F[0]:
            xe = clamp(c + g * (xr - c))
            fe = f(xe)
            X[-1], F[-1] = (xe, fe) if fe < fr else (xr, fr)
        elif fr < F[-2]:
            X[-1], F[-1] = xr, fr
        else:
            xc = clamp(c + r * (xr - c)) if fr < F[-1] else clamp(c - r * (xr - c))
            fc = f(xc)
            if (fc <= fr) if fr < F[-1] else (fc < F[-1]):
                X[-1], F[-1] = xc, fc
            else:
                for j in range(1, n + 1):
                    X[j] = clamp(X[0] + s * (X[j] - X[0]))
                    F[j] = f(X[j])
    i = int(np.argmin(F))
    return X[i], F[i]


def simulate(rng, n, omega, alpha, gamma, beta, mu=0.0):
    p, o, q = len(alpha), len(gamma), len(beta)
    m = max(p, o, q, 1)
    e = np.zeros(n + m)
    v = np.full(n + m, omega / max(1e-3, 1 - sum(alpha) - 0.5 * sum(gamma) - sum(beta)))
    for t in range(m, n + m):
        s = omega
        s += sum(a * e[t - j] ** 2 for j, a in enumerate(alpha, 1))
        s += sum(g * e[t - j] ** 2 * (e[t - j] < 0) for j, g in enumerate(gamma, 1))
        s += sum(b * v[t - j] for j, b in enumerate(beta, 1))
        v[t] = s
        e[t] = math.sqrt(s) * rng.standard_normal()
    return (mu + e[m:]).astype(np.float32)
