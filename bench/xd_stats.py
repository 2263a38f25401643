"""Decomposition estimators: LDA batch fit and FastICA beside numpy runs of the same algorithms.

LDA: 20,000 documents x 10,000 words (about 1 % non-zero counts), 64 topics, 10 batch
iterations of 5 document rounds each, against a numpy batch variational Bayes with dense
products and the digamma of the same series. FastICA: 32 x 1,000,000 whitened rows, parallel
algorithm, logcosh, 100 iterations, against numpy (float32 products, eigh decorrelation).
All cores (DERUZO_CPU_THREADS unset unless given); numpy runs in the same process.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/xd_stats.py [--docs N] [--samples N]
"""
import argparse
import time

from peer_report import pick_blas_kernels
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_factorize as fz

F = np.float32


def digamma(x):
    """Upward recurrence to 6, then the asymptotic series (as the module's op table)."""
    x = x.astype(F, copy=True)
    acc = np.zeros_like(x)
    for _ in range(6):
        small = x < 6
        if not small.any():
            break
        acc -= np.where(small, 1 / np.where(small, x, 1), 0)
        x = np.where(small, x + 1, x)
    inv2 = 1 / (x * x)
    return acc + np.log(x) - 0.5 / x - inv2 * (F(1 / 12) - inv2 * (F(1 / 120) - inv2 / F(252)))


def exp_dirichlet(m):
    return np.exp(digamma(m) - digamma(m.sum(1, keepdims=True)))


def numpy_lda(X, comps, iters, rounds, alpha, eta, rng):
    etw = exp_dirichlet(comps)
    for _ in range(iters):
        gamma = rng.gamma(100.0, 0.01, (X.shape[0], comps.shape[0])).astype(F)
        E = exp_dirichlet(gamma)
        for _ in range(rounds):
            ratio = X / (E @ etw + F(2.0**-52))
            gamma = alpha + E * (ratio @ etw.T)
            E = exp_dirichlet(gamma)
        ratio = X / (E @ etw + F(2.0**-52))
        comps = (E.T @ ratio) * etw + eta
        etw = exp_dirichlet(comps)
    return comps


def numpy_ica(X, W, iters, alpha=1.0):
    def sym(W):
        lam, E = np.linalg.eigh(W @ W.T)
        lam = np.maximum(lam, max(lam[-1] * 2.0**-23, 2.0**-126))
        return ((E / np.sqrt(lam)) @ E.T @ W).astype(F)

    W = sym(W)
    n = F(1.0 / X.shape[1])
    for _ in range(iters):
        G = np.tanh(alpha * (W @ X))
        gbar = (alpha * (1 - G * G)).sum(1) * n
        W = sym((G @ X.T) * n - gbar[:, None] * W)
    return W


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def bench_lda(docs, words, topics, iters):
    rng = np.random.default_rng(0)
    X = np.zeros((docs, words), F)
    nz = int(docs * words * 0.01)
    X[rng.integers(0, docs, nz), rng.integers(0, words, nz)] = rng.integers(1, 5, nz)
    comps = rng.gamma(100.0, 0.01, (topics, words)).astype(F)
    etw = exp_dirichlet(comps)

    def ours():
        c, e = comps.copy(), etw.copy()
        fz.x_decomp_lda_fit(X.ctypes.data, c.ctypes.data, e.ctypes.data,
                            [docs, words, topics, iters, 0, 128, 5, 1, 0, 0, 0],
                            [1.0 / topics, 1.0 / topics, 10.0, 0.7, 0.0, float(docs), 0.0])
        return c

    t_ours, _ = timed(ours)
    t_np, _ = timed(lambda: numpy_lda(X, comps, iters, 5, F(1.0 / topics), F(1.0 / topics), rng))
    print(f"lda batch {docs} x {words}, {topics} topics, {iters} iterations: deruzo {t_ours:.2f} s, "
          f"numpy {t_np:.2f} s, numpy/deruzo {t_np / t_ours:.2f}")


def ica_problem(k, samples, iters):
    """Whitened-like Laplace data, a start W and the module's parallel logcosh solve on them."""
    rng = np.random.default_rng(1)
    X = rng.laplace(size=(k, samples)).astype(F)
    X /= X.std(1, keepdims=True)
    W0 = rng.standard_normal((k, k)).astype(F)

    def ours():
        W = W0.copy()
        fz.x_decomp_ica_solve(X.ctypes.data, W.ctypes.data, [k, k, samples, 0, 0, iters], [1.0, 0.0])
        return W

    return X, W0, ours


def bench_ica(k, samples, iters):
    X, W0, ours = ica_problem(k, samples, iters)
    t_ours, _ = timed(ours)
    t_np, _ = timed(lambda: numpy_ica(X, W0, iters))
    print(f"fastica parallel logcosh {k} x {samples}, {iters} iterations: deruzo {t_ours:.2f} s, "
          f"numpy {t_np:.2f} s, numpy/deruzo {t_np / t_ours:.2f}")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--docs", type=int, default=20000)
    ap.add_argument("--words", type=int, default=10000)
    ap.add_argument("--samples", type=int, default=1000000)
    args = ap.parse_args()
    bench_lda(args.docs, args.words, 64, 10)
    bench_ica(32, args.samples, 100)


if __name__ == "__main__":
    main()
