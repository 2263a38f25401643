"""Perceptron training and prediction and the mixture-of-experts forward of deruzo_seqmodel beside their
peers: mlp_fit beside scikit-learn `MLPClassifier` (Adam, the same layers, batch, learning rate, L2
strength and epoch count, shuffled, no early stop) and beside numpy float32 running the same Adam loop
with matmul; prediction beside matmul per layer; the mixture of experts beside per-expert gathers and
matmul, in numpy and in torch (float32, each on its fastest split of its own and OpenBLAS's
threads). Every timed call starts after peer_report.settle(), once the other library's threads have
stopped polling; the mixture of experts, whose calls take milliseconds, times each side's second of
two calls in a row, its own threads awake (peer_report.warm). Prints the BLAS and OpenMP kernels
threadpoolctl reports, times, the ratio ours / peer and the load. All cores unless
DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/seq_mlp.py [--full] [--rows 50000] [--fit-rows 20000] [--epochs 2] [--batch 200]
                                      [--tokens 2048] [--dim 512] [--ffn 1024] [--reps 2] [--moe-only]

--full is the issue's fit shape: 100,000 × 64 rows, hidden 256-128, 10 classes, 5 epochs
(and 200,000 rows to predict, 4096 tokens of width 1024 through the experts).
"""
import argparse
import os
import statistics
import subprocess
import time

from peer_report import (best_time, blas_threads, fastest_split, peer_report, pick_blas_kernels, split_text,
                         steady_heap, warm_time)
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load
steady_heap()  # the peer's heap at its best: see peer_report

import numpy as np

import deruzo_seqmodel as sm

F32 = np.float32


def bench_mlp(N, reps):
    rng = np.random.default_rng(0)
    sizes = [64, 256, 128, 10]
    Ws = [rng.normal(size=(sizes[i], sizes[i + 1])).astype(F32) * F32(0.1) for i in range(3)]
    bs = [rng.normal(size=sizes[i + 1]).astype(F32) for i in range(3)]
    p = np.concatenate([np.concatenate([W.ravel(), b]) for W, b in zip(Ws, bs)])
    X = rng.normal(size=(N, 64)).astype(F32)
    out = np.zeros((N, 10), F32)

    def ours():
        sm.mlp_predict([X.ctypes.data, p.ctypes.data, out.ctypes.data], [N, 64, 10, 3, 4, 4096, 2, 256, 128])

    def theirs():
        a = np.maximum(X @ Ws[0] + bs[0], 0)
        a = np.maximum(a @ Ws[1] + bs[1], 0)
        z = a @ Ws[2] + bs[2]
        e = np.exp(z - z.max(axis=1, keepdims=True))
        return e / e.sum(axis=1, keepdims=True)

    o, t = best_time(ours, reps), best_time(theirs, reps)
    print(f"mlp_predict {N} x 64 -> (256, 128) -> 10: ours {o:.3f} s, numpy {t:.3f} s, ratio {o / t:.2f}")


def fit_data(N, sizes):
    """Rows, class labels and a start parameter vector (weights N(0, 0.1²), zero biases)."""
    rng = np.random.default_rng(2)
    X = rng.normal(size=(N, 64)).astype(F32)
    labels = rng.integers(0, 10, N).astype(np.int32)
    p0 = np.concatenate([np.concatenate([(rng.normal(size=(sizes[i], sizes[i + 1])) * 0.1).ravel(),
                                         np.zeros(sizes[i + 1])]) for i in range(3)]).astype(F32)
    return X, labels, p0


def deruzo_mlp_fit(X, labels, p0, curve, B, epochs):
    """mlp_fit with the scikit-learn peer's settings (Adam, L2 1e-4, shuffled, no early stop)."""
    p = p0.copy()
    sm.mlp_fit([X.ctypes.data, labels.ctypes.data, p.ctypes.data, curve.ctypes.data],
               [len(X), 64, 10, 3, 4, 2, 0, 0, 0, B, epochs, 1, 7, epochs + 1, 2, 256, 128, 1],
               [1e-3, 0.9, 0.999, 1e-8, 0.9, 0.5, 1e-4, 0.0])


def sklearn_mlp_fit(X, labels, B, epochs):
    """The peer: MLPClassifier with the same layers, batch, learning rate, L2 and epochs."""
    import warnings
    from sklearn.exceptions import ConvergenceWarning
    from sklearn.neural_network import MLPClassifier
    clf = MLPClassifier(hidden_layer_sizes=(256, 128), activation="relu", solver="adam", alpha=1e-4,
                        batch_size=B, learning_rate_init=1e-3, max_iter=epochs, shuffle=True, tol=0.0,
                        n_iter_no_change=epochs + 1, random_state=0)
    with warnings.catch_warnings():
        warnings.simplefilter("ignore", ConvergenceWarning)
        clf.fit(X, labels)
    return clf


def bench_fit_sklearn(N, epochs, B):
    X, labels, p0 = fit_data(N, [64, 256, 128, 10])
    curve = np.zeros(epochs, F32)

    def ours():
        deruzo_mlp_fit(X, labels, p0, curve, B, epochs)

    def theirs():
        return sklearn_mlp_fit(X, labels, B, epochs)

    # The peer's small batch products run fastest on a few BLAS threads here, not on all of
    # them: one probe fit per count picks its best, then three alternating runs each.
    from threadpoolctl import threadpool_limits
    counts = sorted({1, 4, 8, 16, os.cpu_count() or 1})
    theirs()  # warm: the first fit pays the imports and page faults
    probes = {}
    for c in counts:
        with threadpool_limits(limits=c):
            probes[c] = best_time(theirs, 1)
    threads = min(probes, key=probes.get)
    os_, ts = [], []
    for _ in range(3):
        os_.append(best_time(ours, 1))
        with threadpool_limits(limits=threads):
            ts.append(best_time(theirs, 1))
    with threadpool_limits(limits=threads):
        clf = theirs()
    o, t = statistics.median(os_), statistics.median(ts)
    print(f"mlp_fit {N} x 64 -> (256, 128) -> 10, batch {B}, Adam, {epochs} epochs: ours {o:.3f} s "
          f"(runs {', '.join(f'{v:.3f}' for v in os_)}; loss {curve[-1]:.4f}), scikit-learn MLPClassifier "
          f"{t:.3f} s at {threads} BLAS threads (runs {', '.join(f'{v:.3f}' for v in ts)}; probes "
          f"{', '.join(f'{c}: {v:.2f}' for c, v in probes.items())}; loss {clf.loss_:.4f}), "
          f"medians, ratio {o / t:.2f}")


def bench_fit(N, epochs):
    rng = np.random.default_rng(2)
    sizes, B = [64, 256, 128, 10], 256
    X, labels, p0 = fit_data(N, sizes)
    curve = np.zeros(epochs, F32)

    def ours():
        p = p0.copy()
        sm.mlp_fit([X.ctypes.data, labels.ctypes.data, p.ctypes.data, curve.ctypes.data],
                   [N, 64, 10, 3, 4, 2, 0, 0, 0, B, epochs, 1, 7, 100, 2, 256, 128, 1],
                   [1e-3, 0.9, 0.999, 1e-8, 0.9, 0.5, 1e-4, 1e-4])

    def theirs():
        Ws = [p0[o:o + a * b].reshape(a, b).copy() for o, a, b in _layout(sizes)]
        bs = [p0[o + a * b:o + a * b + b].copy() for o, a, b in _layout(sizes)]
        ms = [np.zeros_like(v) for v in Ws + bs]
        vs = [np.zeros_like(v) for v in Ws + bs]
        T = np.eye(10, dtype=F32)[labels]
        k = 0
        for e in range(epochs):
            order = rng.permutation(N)
            for j in range(0, N, B):
                rows = order[j:j + B]
                a0 = X[rows]
                a1 = np.maximum(a0 @ Ws[0] + bs[0], 0)
                a2 = np.maximum(a1 @ Ws[1] + bs[1], 0)
                z = a2 @ Ws[2] + bs[2]
                ez = np.exp(z - z.max(axis=1, keepdims=True))
                y = ez / ez.sum(axis=1, keepdims=True)
                n = F32(len(rows))
                d3 = y - T[rows]
                d2 = (d3 @ Ws[2].T) * (a2 > 0)
                d1 = (d2 @ Ws[1].T) * (a1 > 0)
                grads = [(a0.T @ d1 + F32(1e-4) * Ws[0]) / n, (a1.T @ d2 + F32(1e-4) * Ws[1]) / n,
                         (a2.T @ d3 + F32(1e-4) * Ws[2]) / n, d1.sum(0) / n, d2.sum(0) / n, d3.sum(0) / n]
                k += 1
                step = F32(1e-3 * np.sqrt(1 - 0.999 ** k) / (1 - 0.9 ** k))
                for i, (v, g) in enumerate(zip(Ws + bs, grads)):
                    ms[i] = F32(0.9) * ms[i] + F32(0.1) * g
                    vs[i] = F32(0.999) * vs[i] + F32(0.001) * g * g
                    v -= step * ms[i] / (np.sqrt(vs[i]) + F32(1e-8))

    o, t = best_time(ours, 1), best_time(theirs, 1)
    print(f"mlp_fit {N} x 64 -> (256, 128) -> 10, batch 256, Adam, {epochs} epochs: ours {o:.3f} s, "
          f"numpy {t:.3f} s, ratio {o / t:.2f}")


def _layout(sizes):
    off = 0
    for i in range(len(sizes) - 1):
        yield off, sizes[i], sizes[i + 1]
        off += (sizes[i] + 1) * sizes[i + 1]


def moe_torch(x, router, gu, down, k):
    """The numpy peer's layer in torch float32 (the threads as set): per expert a gather, matmuls, the same
    SiLU gate and a scatter-add of the weighted down projection."""
    import torch
    T, D = x.shape
    E, F = gu.shape[0], gu.shape[1] // 2
    xt, rt, gt, dt = (torch.from_numpy(a) for a in (x, router, gu, down))

    def run():
        with torch.no_grad():
            p = torch.softmax(xt @ rt.T, dim=1)
            ww, s = torch.topk(p, k, dim=1)
            ww = ww / ww.sum(dim=1, keepdim=True)
            out = torch.zeros((T, D), dtype=torch.float32)
            for e in range(E):
                rows, slots = torch.nonzero(s == e, as_tuple=True)
                if rows.numel() == 0:
                    continue
                xe = xt[rows]
                g = xe @ gt[e, :F].T
                u = xe @ gt[e, F:].T
                h = g / (1 + torch.exp(-g)) * u
                out.index_add_(0, rows, (h @ dt[e].T) * ww[rows, slots][:, None])
            return out

    return run


def bench_moe(T, D, F, E, k, reps):
    rng = np.random.default_rng(1)
    x = rng.normal(size=(T, D)).astype(F32)
    router = (rng.normal(size=(E, D)) * 0.05).astype(F32)
    gu = (rng.normal(size=(E, 2 * F, D)) * 0.03).astype(F32)
    down = (rng.normal(size=(E, D, F)) * 0.03).astype(F32)
    y, logits = np.zeros((T, D), F32), np.zeros((T, E), F32)
    sel, w = np.zeros((T, k), F32), np.zeros((T, k), F32)

    def ours():
        sm.moe_forward([x.ctypes.data, router.ctypes.data, gu.ctypes.data, down.ctypes.data, y.ctypes.data,
                        logits.ctypes.data, sel.ctypes.data, w.ctypes.data], [T, D, F, E, k, 1])

    def theirs():
        lg = x @ router.T
        p = np.exp(lg - lg.max(axis=1, keepdims=True))
        p /= p.sum(axis=1, keepdims=True)
        s = np.argsort(-p, axis=1, kind="stable")[:, :k]
        ww = np.take_along_axis(p, s, axis=1)
        ww /= ww.sum(axis=1, keepdims=True)
        out = np.zeros((T, D), F32)
        for e in range(E):
            rows, slots = np.nonzero(s == e)
            if rows.size == 0:
                continue
            xe = x[rows]
            g = xe @ gu[e, :F].T
            u = xe @ gu[e, F:].T
            h = g / (1 + np.exp(-g)) * u
            out[rows] += (h @ down[e].T) * ww[rows, slots][:, None]
        return out

    torch_run = moe_torch(x, router, gu, down, k)
    import torch
    # Each peer at its best: numpy on all, half or eight BLAS threads; torch on all, half, four or
    # one of its own threads, each with OpenBLAS on all, half or one (here four of its own over
    # sixteen of OpenBLAS's ran 0.066 s, the defaults 0.65 s).
    cpus = os.cpu_count()
    half = max(cpus // 2, 1)
    np_split, _ = fastest_split(theirs, [(0, 0), (0, half), (0, 8)])
    torch_split, _ = fastest_split(torch_run, [(o, b) for o in (cpus, half, 4, 1) for b in (0, half, 1)],
                                   own=torch.set_num_threads, reps=1)
    # Interleaved, so the three see the same load.
    o = t = q = float("inf")
    for _ in range(reps):
        o = min(o, warm_time(ours, 1))
        with blas_threads(np_split[1]):
            t = min(t, warm_time(theirs, 1))
        with blas_threads(torch_split[1]):
            q = min(q, warm_time(torch_run, 1))
    print(f"moe_forward T={T} D={D} F={F} E={E} k={k}: ours {o:.3f} s, numpy {t:.3f} s ({split_text(np_split)}), "
          f"torch {q:.3f} s ({split_text(torch_split)}); ratio to numpy {o / t:.2f}, to torch {o / q:.2f}, "
          f"to the faster {o / min(t, q):.2f}")


def print_kernels():
    import torch  # noqa: F401  (loaded so its libraries are listed too)
    print(peer_report())


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--full", action="store_true", help="the issue's shapes")
    ap.add_argument("--rows", type=int, default=50000)
    ap.add_argument("--tokens", type=int, default=2048)
    ap.add_argument("--dim", type=int, default=512)
    ap.add_argument("--ffn", type=int, default=1024)
    ap.add_argument("--reps", type=int, default=2)
    ap.add_argument("--moe-only", action="store_true", help="only the mixture-of-experts row")
    ap.add_argument("--fit-rows", type=int, default=20000)
    ap.add_argument("--epochs", type=int, default=2)
    ap.add_argument("--batch", type=int, default=200)
    args = ap.parse_args()
    if args.full:
        args.rows, args.tokens, args.dim, args.ffn, args.fit_rows, args.epochs = 200000, 4096, 1024, 2048, 100000, 5
    print(f"DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', '')!r}; load average {os.getloadavg()}")
    print_kernels()
    if not args.moe_only:
        bench_fit_sklearn(args.fit_rows, args.epochs, args.batch)
        bench_fit(args.fit_rows, args.epochs)
        bench_mlp(args.rows, args.reps)
    bench_moe(args.tokens, args.dim, args.ffn, 8, 2, args.reps)
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
