"""Quasi-Newton GLM fits: deruzo_models.qn_fit against a numpy float32 objective and gradient.

Binary logistic on 1,500,000 x 100 and softmax with 10 classes on 200,000 x 100, L2 penalty,
50 iterations (tolerances that never stop early), all cores. numpy: the float32 objective and
gradient by matrix products, run once per iteration plus the start (a lower bound on the
fit's evaluations: a line search may try more than one point). scikit-learn (where installed):
the binary fit as LogisticRegression(solver="lbfgs") with the same objective and a zero
tolerance. Its line search ends it once float precision stalls the objective, often well
before the iteration cap, so the row compares like with like: scikit-learn runs first to
find its iteration count k, then ours is fitted with max_iter = k, and both whole fits (each
k iterations) alternate, RUNS times each, medians compared. Ours is also timed on one and on
four workers. n_softmax = 0 skips the softmax fit.
Run: env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=<build>/python /usr/bin/python3
     bench/qn_fit.py [n_binary n_softmax d iterations runs]
"""
import os
import statistics
import sys
import time

from peer_report import peer_report, pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_models as dm


def numpy_eval(X, y, W, b, C, lam):
    z = X @ W + b
    n = X.shape[0]
    if C == 1:
        s = 2 * y - 1
        loss = np.logaddexp(0, -s * z[:, 0]).mean()
        dz = (1 / (1 + np.exp(-z[:, 0])) - y)[:, None]
    else:
        z = z - z.max(axis=1, keepdims=True)
        e = np.exp(z)
        p = e / e.sum(axis=1, keepdims=True)
        loss = -np.log(p[np.arange(n), y.astype(int)]).mean()
        p[np.arange(n), y.astype(int)] -= 1
        dz = p
    gW = X.T @ dz / n + lam * W
    gb = dz.mean(axis=0)
    return loss + 0.5 * lam * np.sum(W * W), gW, gb


def fit_ours(X, y, C, iters, threads=None):
    n, d = X.shape
    K = 1 if C == 2 else C
    coef = np.empty(K * (d + 1), np.float32)
    info = np.empty(2, np.float32)
    params = [n, d, C, 0.0, 1.0, 1e-30, 0.0, iters, 20, 10, 1, 1, 0, 0 if C == 2 else 2]
    if threads:
        os.environ["DERUZO_CPU_THREADS"] = threads
    t0 = time.perf_counter()
    k = dm.qn_fit(X.ctypes.data, y.ctypes.data, coef.ctypes.data, info.ctypes.data, params)
    t = time.perf_counter() - t0
    os.environ.pop("DERUZO_CPU_THREADS", None)
    return t, k, info


def run(name, X, y, C, iters):
    n, d = X.shape
    K = 1 if C == 2 else C
    t_fit, k, info = fit_ours(X, y, C, iters)
    W = np.zeros((d, K), np.float32)
    b = np.zeros(K, np.float32)
    evals = k + 1
    t0 = time.perf_counter()
    for _ in range(evals):
        numpy_eval(X, y, W, b, K, np.float32(1.0 / n))
    t_np = time.perf_counter() - t0
    print(f"{name}: {k} iterations, outcome {int(info[1])}, objective {info[0]:.6f}")
    print(f"  deruzo {t_fit:8.3f} s ({t_fit / evals * 1e3:7.2f} ms per iteration)   numpy x{evals} "
          f"{t_np:8.3f} s ({t_np / evals * 1e3:7.2f} ms per evaluation)   ratio {t_fit / t_np:5.2f}")


def sklearn_peer(X, y, iters, runs):
    try:
        from sklearn.linear_model import LogisticRegression
    except ImportError:
        return

    def fit_peer():
        # The same objective up to the factor n: C = 1 weighs the summed loss against 0.5 |w|^2.
        m = LogisticRegression(solver="lbfgs", C=1.0, max_iter=iters, tol=0.0)
        t0 = time.perf_counter()
        m.fit(X, y)
        return time.perf_counter() - t0, max(int(m.n_iter_[0]), 1), m

    _, k_sk, m = fit_peer()
    t_ours, t_sk, t_one, t_four = [], [], [], []
    for _ in range(runs):
        t, k, info = fit_ours(X, y, 2, k_sk)
        # Stopped by the iteration limit, the fit reports max_iter + 1 after max_iter steps.
        assert k == k_sk + 1, (k, k_sk)
        t_ours.append(t)
        t, k_again, _ = fit_peer()
        assert k_again == k_sk, (k_again, k_sk)
        t_sk.append(t)
        t_one.append(fit_ours(X, y, 2, k_sk, "1")[0])
        t_four.append(fit_ours(X, y, 2, k_sk, "4")[0])
    med = statistics.median
    obj_sk = np.logaddexp(0, -(2 * y - 1) * (X @ m.coef_[0] + m.intercept_[0])).mean() + \
        0.5 * float(m.coef_[0] @ m.coef_[0]) / X.shape[0]
    print(f"  both {k_sk} iterations (scikit-learn's own stop at max_iter {iters}), medians of {runs} "
          f"(load {os.getloadavg()[0]:.1f}): deruzo {med(t_ours):.3f} s (runs {', '.join(f'{t:.3f}' for t in t_ours)}), "
          f"one worker {med(t_one):.3f} s, four workers {med(t_four):.3f} s; objective {info[0]:.6f}")
    print(f"  scikit-learn LogisticRegression(lbfgs) {med(t_sk):.3f} s (runs {', '.join(f'{t:.3f}' for t in t_sk)}), "
          f"objective {obj_sk:.6f}   ratio at equal iterations {med(t_ours) / med(t_sk):5.3f}")


def main():
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")), "?")
    print(f"{cpu}; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', 'unset')}")
    print(peer_report())
    args = [int(a) for a in sys.argv[1:]]
    nb, ns, d, iters, runs = (args + [1_500_000, 200_000, 100, 50, 3][len(args):])
    rng = np.random.default_rng(2)
    X = rng.standard_normal((nb, d), dtype=np.float32)
    w = rng.standard_normal(d).astype(np.float32) / np.sqrt(d)
    y = (X @ w + 0.5 * rng.standard_normal(nb) > 0).astype(np.float32)
    run(f"logistic {nb} x {d}", X, y, 2, iters)
    sklearn_peer(X, y, iters, runs)
    del X, y
    if ns <= 0:
        return
    X = rng.standard_normal((ns, d), dtype=np.float32)
    W = rng.standard_normal((d, 10)).astype(np.float32) / np.sqrt(d)
    y = np.argmax(X @ W + rng.gumbel(size=(ns, 10)), axis=1).astype(np.float32)
    run(f"softmax 10 classes {ns} x {d}", X, y, 10, iters)


if __name__ == "__main__":
    main()
