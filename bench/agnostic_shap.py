"""Kernel SHAP and Permutation SHAP of deruzo_treetools beside numpy float64.

1,000 rows of 16 features, 50 background rows. Kernel SHAP with 2,048 coalitions per row:
schedule, synthetic rows, a numpy linear model scores them (untimed), solve. Permutation
SHAP with 10 permutations per row: synthetic rows, scoring (untimed), values. The rows go
in batches (any batching gives the same bits) so the synthetic rows fit in memory. numpy
does the same work in float64 on the same coalitions and permutations: synthetic rows by
np.where, means over the background with `mean`, the Kernel SHAP normal equations by
einsum and batched `linalg.solve`, the Permutation SHAP differences vectorised.
Printed: seconds of each phase and the ratio deruzo / numpy, with the machine's load.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/agnostic_shap.py [rows samples batch]
"""
import os
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_treetools as tt

M, B, P = 16, 50, 10


def addr(a):
    return a.ctypes.data


class Clock:
    def __init__(self):
        self.t = {}

    def run(self, key, fn, *args):
        t0 = time.perf_counter()
        out = fn(*args)
        self.t[key] = self.t.get(key, 0.0) + time.perf_counter() - t0
        return out


def kernel_shap(x, bg, w, samples, batch, ck, cn):
    rows = len(x)
    offsets, weights, dist, summary = np.zeros(M // 2 + 1, np.int64), np.zeros(M // 2), np.zeros(M // 2), np.zeros(6, np.int64)
    sched = [addr(offsets), addr(weights), addr(dist)]
    ck.run("schedule", tt.x_trees_kshap_schedule, sched, addr(summary), [M, samples])
    samples, fixed, n_full, U, sizes, wbits = (int(v) for v in summary[[0, 1, 2, 3, 4, 5]])
    model = lambda z: (z.astype(np.float64) @ w + 0.5).astype(np.float32)
    base = np.array([float(model(bg).astype(np.float64).mean())])
    fx = model(x)[:, None]
    phi = np.zeros((rows, M, 1))
    phi_np = np.zeros((rows, M))
    # One synthetic-row buffer per side, reused by every batch as a front end would.
    out_all, out_np = np.ones((batch * samples * B, M), np.float32), np.ones((batch, samples, B, M), np.float32)
    for a in range(0, rows, batch):
        n = min(batch, rows - a)
        settings = [n, B, M, fixed, samples, n_full, sizes, U, a, 3, wbits]
        out = out_all[:n * samples * B]
        ck.run("synth", tt.x_trees_kshap_synth, addr(x[a:]), addr(bg), sched, addr(out), settings)
        y = model(out)
        ck.run("solve", tt.x_trees_kshap_solve, addr(y), addr(fx[a:]), addr(base), sched, addr(phi[a:]),
               settings + [1, 0])
        # The masks and weights of the batch, read back untimed for numpy.
        z = out.reshape(n, samples, B, M)[:, :, 0, :] == x[a:a + n, None, :]
        cw = np.array([weights[np.searchsorted(offsets[1:n_full + 1], j, side="right")] if j < fixed else
                       np.array([wbits]).view(np.float64)[0] for j in range(samples)])
        synth_np = out_np[:n]
        cn.run("synth", where_into, synth_np, z[:, :, None, :], x[a:a + n, None, None, :], bg[None, None, :, :])
        y_np = (synth_np.astype(np.float64) @ w + 0.5).astype(np.float32)
        phi_np[a:a + n] = cn.run("solve", numpy_kernel_solve, y_np, z, cw, fx[a:a + n, 0], base[0])
    return phi[:, :, 0], phi_np


def where_into(out, cond, a, b):
    np.copyto(out, b)
    np.copyto(out, a, where=cond)


def numpy_kernel_solve(y, z, cw, fx, base):
    ey = y.astype(np.float64).mean(axis=2)                       # rows x samples
    zf = z.astype(np.float64)
    d = (zf[:, :, :-1] - zf[:, :, -1:])                           # rows x samples x (M - 1)
    dw = d * cw[None, :, None]
    A = np.einsum("rsi,rsj->rij", dw, d)
    rhs = np.einsum("rsi,rs->ri", dw, (ey - base) - zf[:, :, -1] * (fx - base)[:, None])
    sol = np.linalg.solve(A, rhs[:, :, None])[:, :, 0]
    return np.concatenate([sol, (fx - base - sol.sum(axis=1))[:, None]], axis=1)


def permutation_shap(x, bg, w, batch, ck, cn):
    rows, S = len(x), 2 * M + 1
    phi = np.zeros((rows, M, 1))
    phi_np = np.zeros((rows, M))
    model = lambda z: (z.astype(np.float64) @ w + 0.5).astype(np.float32)
    out_all, out_np = np.ones((batch * P * S * B, M), np.float32), np.ones((batch, P, S, B, M), np.float32)
    for a in range(0, rows, batch):
        n = min(batch, rows - a)
        params = [n, B, M, P, a, 3]
        out = out_all[:n * P * S * B]
        ck.run("synth", tt.x_trees_pshap_synth, addr(x[a:]), addr(bg), addr(out), params)
        y = model(out)
        ck.run("values", tt.x_trees_pshap_values, addr(y), addr(phi[a:]), params + [1])
        on = (out.reshape(n, P, S, B, M)[:, :, :, 0, :] == x[a:a + n, None, None, :])
        pos = M - on[:, :, :M + 1, :].sum(axis=2)                 # f is on in M - pos(f) forward steps
        synth_np = out_np[:n]
        cn.run("synth", where_into, synth_np, on[:, :, :, None, :], x[a:a + n, None, None, None, :],
               bg[None, None, None, :, :])
        y_np = (synth_np.astype(np.float64) @ w + 0.5).astype(np.float32)
        phi_np[a:a + n] = cn.run("values", numpy_perm_values, y_np.reshape(n, P, S, B), pos)
    return phi[:, :, 0], phi_np


def numpy_perm_values(y, pos):
    mean = y.astype(np.float64).mean(axis=3)                      # n x P x S
    take = lambda s: np.take_along_axis(mean, s, axis=2)
    fwd = take(pos + 1) - take(pos)
    bwd = take(M + pos) - take(M + pos + 1)
    return (fwd + bwd).sum(axis=1) / (2 * P)


def main():
    args = [int(a) for a in sys.argv[1:]]
    rows, samples, batch = (args + [1000, 2048, 25][len(args):])
    rng = np.random.default_rng(5)
    x = rng.standard_normal((rows, M)).astype(np.float32)
    bg = rng.standard_normal((B, M)).astype(np.float32)
    w = rng.uniform(-2, 2, M)
    want = w * (x.astype(np.float64) - bg.astype(np.float64).mean(axis=0))
    print(f"{rows} rows, M = {M}, {B} background rows; Kernel SHAP {samples} coalitions per row, "
          f"Permutation SHAP {P} permutations; batches of {batch} rows; DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', '(unset)')}; load {os.getloadavg()[0]:.1f}")
    for label, run in (("Kernel SHAP", lambda ck, cn: kernel_shap(x, bg, w, samples, batch, ck, cn)),
                       ("Permutation SHAP", lambda ck, cn: permutation_shap(x, bg, w, batch, ck, cn))):
        ck, cn = Clock(), Clock()
        phi, phi_np = run(ck, cn)
        err = np.abs(phi - want).max() / np.abs(want).max()
        agree = np.abs(phi - phi_np).max() / np.abs(want).max()
        print(f"{label}: max error against w * (x - mean) {err:.1e}, against numpy {agree:.1e}")
        for key in ck.t:
            num = cn.t.get(key)
            ratio = f"  ratio {ck.t[key] / num:.2f}" if num else ""
            print(f"  {key:8s} deruzo {ck.t[key]:8.3f} s" + (f"  numpy {num:8.3f} s" if num else "") + ratio)
        tn = sum(cn.t.values())
        print(f"  total    deruzo {sum(ck.t.values()):8.3f} s  numpy {tn:8.3f} s  ratio {sum(ck.t.values()) / tn:.2f}")


if __name__ == "__main__":
    main()
