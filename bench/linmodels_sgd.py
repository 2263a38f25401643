"""SGD one-vs-rest: deruzo_linmodels kind 1 against a numpy mini-batch SGD.

n = 1,000,000 rows, d = 100, 10 classes one-vs-rest, hinge loss, L2 (alpha 1e-4), optimal
schedule, 5 epochs, shuffled; per sample and with batch = 256 (mean form); all cores.
numpy: float32 mini-batch SGD (batch 256) of the same loss, penalty, schedule and epochs,
all classes at once with matrix products.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/linmodels_sgd.py [n d]
"""
import math
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_linmodels as lm


def addr(a):
    return a.ctypes.data


def ours(X, y, K, batch, epochs, alpha):
    n, d = X.shape
    out = np.zeros(K * (d + 1) + 2, np.float32)
    ip = [K, 0, 1, 1, 1, epochs, 5, 1, 7, 0, 0, 0, batch, 0]
    fp = [alpha, 0.15, 0.0, 0.5, 0.1, -3.2e38]
    lm.x_linear_fit(1, addr(X), addr(y), [n, d, X.size, y.size, len(out), K * (n + d + 1), K * n, 14, 6], ip, fp,
                    addr(out))
    return out[:K * d].reshape(K, d), out[K * d:K * d + K]


def numpy_sgd(X, codes, K, batch, epochs, alpha):
    n, d = X.shape
    Y = np.where(codes[:, None] == np.arange(K), 1.0, -1.0).astype(np.float32)
    W = np.zeros((K, d), np.float32)
    b = np.zeros(K, np.float32)
    typw = math.sqrt(1 / math.sqrt(alpha))
    opt = 1 / (typw * alpha)
    rng = np.random.default_rng(0)
    t = 1
    for _ in range(epochs):
        order = rng.permutation(n)
        for pos in range(0, n, batch):
            rows = order[pos:pos + batch]
            Xb, Yb = X[rows], Y[rows]
            eta = np.float32(1 / ((t + opt - 1) * alpha))
            g = -(Yb * ((Yb * (Xb @ W.T + b)) <= 1))  # hinge derivative
            W -= eta * ((g.T @ Xb) / len(rows) + alpha * W)
            b -= eta * g.mean(0)
            t += 1
    return W, b


def accuracy(X, codes, W, b):
    return float(np.mean(np.argmax(X @ W.T + b, 1) == codes))


def main():
    n, d = (int(v) for v in sys.argv[1:3]) if len(sys.argv) > 2 else (1_000_000, 100)
    K, epochs, alpha = 10, 5, 1e-4
    rng = np.random.default_rng(0)
    codes = rng.integers(0, K, n)
    X = (rng.standard_normal((K, d))[codes] * 0.5 + rng.standard_normal((n, d))).astype(np.float32)
    y = codes.astype(np.float32)
    t0 = time.perf_counter()
    Wn, bn = numpy_sgd(X, codes, K, 256, epochs, alpha)
    t_np = time.perf_counter() - t0
    print(f"SGD one-vs-rest n={n} d={d} classes={K} hinge L2 optimal, {epochs} epochs")
    print(f"  numpy mini-batch (256): {t_np:.3f} s, training accuracy {accuracy(X, codes, Wn, bn):.4f}")
    for batch, name in ((0, "per sample"), (256, "batch 256")):
        t0 = time.perf_counter()
        W, b = ours(X, y, K, batch, epochs, alpha)
        t = time.perf_counter() - t0
        print(f"  deruzo_linmodels {name}: {t:.3f} s, training accuracy {accuracy(X, codes, W, b):.4f}, "
              f"ratio (ours / numpy): {t / t_np:.2f}")


if __name__ == "__main__":
    main()
