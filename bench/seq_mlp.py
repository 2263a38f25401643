"""Perceptron prediction and the mixture-of-experts forward of deruzo_seqmodel beside numpy
float32 doing the same work (matmul per layer; per-expert gathers and matmul). Prints times,
the ratio to numpy and the load average. All cores unless DERUZO_CPU_THREADS says otherwise.

    /usr/bin/python3 bench/seq_mlp.py [--rows 200000] [--tokens 4096] [--dim 1024] [--ffn 2048]
"""
import argparse
import os
import time

import numpy as np

import deruzo_seqmodel as sm

F32 = np.float32


def best(fn, reps):
    t = float("inf")
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t = min(t, time.perf_counter() - t0)
    return t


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

    o, t = best(ours, reps), best(theirs, reps)
    print(f"mlp_predict {N} x 64 -> (256, 128) -> 10: ours {o:.3f} s, numpy {t:.3f} s, ratio {t / o:.2f}x")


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

    o, t = best(ours, reps), best(theirs, reps)
    print(f"moe_forward T={T} D={D} F={F} E={E} k={k}: ours {o:.3f} s, numpy {t:.3f} s, ratio {t / o:.2f}x")


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--rows", type=int, default=200000)
    ap.add_argument("--tokens", type=int, default=4096)
    ap.add_argument("--dim", type=int, default=1024)
    ap.add_argument("--ffn", type=int, default=2048)
    ap.add_argument("--reps", type=int, default=2)
    args = ap.parse_args()
    print(f"DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS', '')!r}; load average {os.getloadavg()}")
    bench_mlp(args.rows, args.reps)
    bench_moe(args.tokens, args.dim, args.ffn, 8, 2, args.reps)
    print(f"load average after: {os.getloadavg()}")


if __name__ == "__main__":
    main()
