"""The dense rows on a busy host: each row's time with N other processes spinning on N of the
cores (one each, pinned), over its best quiet time, for ours and for the peer, in one run.

A user's machine is rarely idle. A call that splits a round into one equal task per worker
waits for the task whose core is shared; one that splits into many fixed pieces lets the
pool's stealing move them. The spinners are stopped between busy runs (not restarted), and
the quiet and busy runs of both sides alternate, so slow drift of the host's load falls on
both columns alike. Each timed call starts --settle seconds after the call before it: OpenBLAS's
threads keep spinning for about 0.1-0.2 s after a call returns, so a call timed at once after
the peer's would share every core with them as well as with the spinners.

    env -u OPENBLAS_CORETYPE -u OPENBLAS_L2_SIZE PYTHONPATH=build/python \
        /usr/bin/python3 bench/busy_host.py [--busy 3] [--reps 2] [--settle 0.5] [--scale S] [row ...]

rows (default: all): eigh (2000²), svd_square (1000²), qr_square (2000²), qr_tall and
svd_tall (100,000 × 256), kernel_pca (2000 rows -> 32), nystroem (100,000 × 64 -> 1000),
nmf (10,000 × 2,000, k 32, 100 iterations), mlp_fit (100,000 × 64, 256-128-10, 5 epochs),
moe (T 4096, D 1024, F 2048, top 2 of 8), conv2d (N 32, 128 -> 128, 56², forward and
backward), cnn_epoch (one training epoch of 20,000 rows, bench/convnet_epoch.py's network),
chi2 (chi-squared scores of 2,000,000 × 64, 8 classes: the class sums and the statistic).
--scale multiplies the row counts. The peers of moe, conv2d, cnn_epoch and mlp_fit run on the
split of their own and OpenBLAS's threads that is fastest on the quiet host (printed). Prints,
per row, the best quiet and busy time of each side (best of --reps), busy / quiet for each, and
ours / peer when quiet.
"""
import argparse
import os
import platform
import time

from peer_report import (BusyCores, blas_threads, fastest_split, peer_report, pick_blas_kernels, split_text,
                         steady_heap)
if __name__ == "__main__":
    pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load
    steady_heap()  # the peer's heap at its best: see peer_report

import numpy as np

from xd_factor import A

F = np.float32


def eigh(s, rng):
    import scipy.linalg
    import deruzo_factorize as fz
    n = int(2000 * s)
    m = rng.standard_normal((n, n), dtype=F)
    a = (m + m.T).astype(F)
    w, v = np.empty(n, F), np.empty((n, n), F)
    return (lambda: fz.x_decomp_eigh(A(a), A(w), A(v), [n]),
            lambda: scipy.linalg.eigh(a, driver="evr", check_finite=False), f"eigh {n}²", "SciPy syevr")


def _svd(m, n, rng):
    import scipy.linalg
    import deruzo_factorize as fz
    a = rng.standard_normal((m, n), dtype=F)
    s, v = np.empty(n, F), np.empty((n, n), F)
    return (lambda: fz.x_decomp_svd(A(a), A(s), A(v), [m, n]),
            lambda: scipy.linalg.svd(a, full_matrices=False, lapack_driver="gesdd", check_finite=False),
            f"SVD {m} x {n}", "SciPy gesdd")


def svd_square(s, rng):
    n = int(1000 * s)
    return _svd(n, n, rng)


def svd_tall(s, rng):
    return _svd(int(100_000 * s), 256, rng)


def _qr(m, n, rng):
    import scipy.linalg
    import deruzo_factorize as fz
    a = rng.standard_normal((m, n), dtype=F)
    work, tau = np.empty_like(a), np.empty(min(m, n), F)

    def ours():
        work[:] = a  # geqrf factors in place; the peer copies too (no overwrite_a)
        fz.x_decomp_geqrf(A(work), A(tau), [m, n])
    return ours, lambda: scipy.linalg.qr(a, mode="raw", check_finite=False), f"QR {m} x {n}", "SciPy geqrf"


def qr_square(s, rng):
    n = int(2000 * s)
    return _qr(n, n, rng)


def qr_tall(s, rng):
    return _qr(int(100_000 * s), 256, rng)


def kernel_pca(s, rng):
    from sklearn.decomposition import KernelPCA
    from kernel_pca import K_COMPONENTS, kpca_fit
    n, d = int(2000 * s), 16
    x = rng.standard_normal((n, d)).astype(F)
    peer = KernelPCA(n_components=K_COMPONENTS, kernel="rbf", gamma=1.0 / d, eigen_solver="dense")
    return lambda: kpca_fit(x, 1.0 / d), lambda: peer.fit(x), f"kernel PCA {n} -> 32", "scikit-learn"


def nystroem(s, rng):
    from sklearn.kernel_approximation import Nystroem
    import deruzo_kernels as dk
    rows, d, q, gamma, seed, rbf = int(100_000 * s), 64, 1000, 1.0 / 64, 7, 2
    x = rng.standard_normal((rows, d)).astype(F)
    comp, idx = np.zeros((q, d), F), np.zeros(q, np.int32)
    norm, vals, vecs, sc = np.zeros((q, q), F), np.zeros(q, F), np.zeros((q, q), F), np.zeros(1)
    z = np.zeros((rows, q), F)

    def ours():
        dk.nystroem_fit([A(v) for v in (x, comp, idx, norm, vals, vecs, sc)], [rows, d, rbf, 3, gamma, 0, q, seed])
        dk.nystroem_transform([A(comp), A(idx), A(norm), A(vals), A(vecs), A(x), A(z)],
                              [q, d, rbf, 3, gamma, 0, seed, int(sc[0]), rows])
    model = Nystroem(kernel="rbf", gamma=gamma, n_components=q, random_state=0)
    return ours, lambda: model.fit(x).transform(x), f"Nystroem {rows} x {d} -> {q}", "scikit-learn"


def nmf(s, rng):
    import warnings
    from sklearn.decomposition import NMF
    from sklearn.exceptions import ConvergenceWarning
    import deruzo_factorize as fz
    n, m, k, iters = int(10_000 * s), 2000, 32, 100
    x = rng.uniform(0, 1, (n, m)).astype(F)
    w0 = rng.uniform(0.1, 1, (n, k)).astype(F)
    h0 = rng.uniform(0.1, 1, (k, m)).astype(F)

    def ours():
        w, h = w0.copy(), h0.copy()
        fz.x_decomp_nmf_solve(A(x), A(w), A(h), [n, m, k, 1, 1, iters, 0, 0], [2.0, 0.0, 0, 0, 0, 0])

    def peer():
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ConvergenceWarning)
            NMF(n_components=k, init="custom", solver="mu", beta_loss=2.0, max_iter=iters, tol=0.0).fit(
                x, W=w0.copy(), H=h0.copy())
    return ours, peer, f"NMF {n} x {m}, k {k}, {iters} iterations", "scikit-learn mu"


def mlp_fit(s, rng):
    from seq_mlp import deruzo_mlp_fit, fit_data, sklearn_mlp_fit
    n, epochs, b = int(100_000 * s), 5, 256
    x, labels, p0 = fit_data(n, [64, 256, 128, 10])
    curve = np.zeros(epochs, F)
    return (lambda: deruzo_mlp_fit(x, labels, p0, curve, b, epochs), lambda: sklearn_mlp_fit(x, labels, b, epochs),
            f"MLP fit {n} x 64, {epochs} epochs", "scikit-learn")


def moe(s, rng):
    import deruzo_seqmodel as sm
    from seq_mlp import moe_torch
    t, d, f, e, k = int(4096 * s), 1024, 2048, 8, 2
    x = rng.normal(size=(t, d)).astype(F)
    router = (rng.normal(size=(e, d)) * 0.05).astype(F)
    gu = (rng.normal(size=(e, 2 * f, d)) * 0.03).astype(F)
    down = (rng.normal(size=(e, d, f)) * 0.03).astype(F)
    y, logits = np.zeros((t, d), F), np.zeros((t, e), F)
    sel, w = np.zeros((t, k), F), np.zeros((t, k), F)
    arrays = (x, router, gu, down, y, logits, sel, w)  # the closure holds them: the call writes y .. w

    def ours():
        sm.moe_forward([A(v) for v in arrays], [t, d, f, e, k, 1])
    return (ours, moe_torch(x, router, gu, down, k),
            f"MoE forward T {t}, D {d}, F {f}", "PyTorch")


def conv2d(s, rng):
    import torch
    import deruzo_convnet as cn
    n, c, hw = max(1, int(32 * s)), 128, 56
    x = rng.standard_normal((n, c, hw, hw)).astype(F)
    w = (rng.standard_normal((c, c, 3, 3)) * 0.05).astype(F)
    b = rng.standard_normal(c).astype(F)
    g = rng.standard_normal((n, c, hw, hw)).astype(F)
    p = [n, c, hw, hw, c, 3, 3, 1, 1, 1, 1, 1, 1, 0, 0, 1]
    y, dx, dw, db = np.empty_like(g), np.empty_like(x), np.empty_like(w), np.empty_like(b)

    def ours():
        cn.x_cnn_conv2d_forward(A(x), A(w), A(b), A(y), p)
        cn.x_cnn_conv2d_backward(A(x), A(w), A(g), A(dx), A(dw), A(db), p)
    xt, wt, bt = (torch.from_numpy(v).requires_grad_() for v in (x, w, b))
    gt = torch.from_numpy(g)

    def peer():
        xt.grad = wt.grad = bt.grad = None
        torch.nn.functional.conv2d(xt, wt, bt, padding=1).backward(gt)
    return ours, peer, f"conv2d N {n}, {c} -> {c}, {hw}², forward + backward", "PyTorch"


def cnn_epoch(s, rng):
    import torch
    from convnet_epoch import TorchEpoch, epoch_setup
    rows, batch = max(128, int(20_000 * s)), 128
    x, y, order, init, epoch = epoch_setup(rows, batch)
    peer = TorchEpoch(torch, x, y, order, batch, init)
    epoch(4 * batch), peer(4 * batch)  # neither pays its start-up inside a timed epoch
    return (lambda: epoch(rows), lambda: peer(rows),
            f"CNN training epoch, {rows} rows 1x28x28, batch {batch}", "PyTorch")


def chi2(s, rng):
    from sklearn.feature_selection import chi2 as sklearn_chi2
    from featurize_program import program, run
    n, d, k = int(2_000_000 * s), 64, 8
    lab = n * d
    cnt = lab + n
    sums = cnt + k + k * d
    out = sums + k * d
    arena = np.zeros(out + 8 * d, F)
    x = arena[:n * d].reshape(n, d)
    x[:] = np.abs(rng.standard_normal((n, d), dtype=F))
    g = rng.integers(0, k, n)
    arena[lab:lab + n] = g
    # The class sums, then the statistic: what the chi-squared scores of a feature selection run.
    stats = program((16, k * d, 0, n, d, lab, k, cnt, cnt + k, -1, sums))
    chi = program((65, d, sums, k, d, cnt, n, out + 5 * d, out + 6 * d))

    def ours():
        run(arena, stats)
        run(arena, chi)
    return ours, lambda: sklearn_chi2(x, g), f"chi-squared scores {n} x {d}, {k} classes", "scikit-learn"


ROWS = {f.__name__: f for f in (eigh, svd_square, qr_square, qr_tall, svd_tall, kernel_pca, nystroem, nmf,
                                 mlp_fit, moe, conv2d, cnn_epoch, chi2)}


def timed(fn):
    t = time.perf_counter()
    fn()
    return time.perf_counter() - t


def peer_splits(name):
    """The splits of (own threads, BLAS threads) to try for a row's peer, and the setter of its own
    threads: PyTorch runs OpenMP over OpenBLAS, and scikit-learn's MLP makes small products that run
    fastest on few BLAS threads. The LAPACK peers run on all of OpenBLAS's threads."""
    cpus = os.cpu_count()
    half = max(cpus // 2, 1)
    if name in ("moe", "conv2d", "cnn_epoch"):
        import torch
        owns = (cpus, half, 4, 1) if name == "moe" else (cpus, half)
        blas = (0, half, 1) if name == "moe" else (0, 1)
        return [(o, b) for o in owns for b in blas], torch.set_num_threads
    if name == "mlp_fit":
        return [(0, 0), (0, 8), (0, 1)], None
    return None, None


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--busy", type=int, default=3, help="cores kept busy, one spinning process each")
    ap.add_argument("--reps", type=int, default=2, help="runs of each side, quiet and busy (best taken)")
    ap.add_argument("--settle", type=float, default=0.5,
                    help="seconds between the end of one call and the start of the next timed one")
    ap.add_argument("--scale", type=float, default=1.0)
    ap.add_argument("rows", nargs="*", help=f"any of {', '.join(ROWS)} (default: all)")
    args = ap.parse_args()
    unknown = [r for r in args.rows if r not in ROWS]
    if unknown:
        ap.error(f"unknown rows {unknown}: the rows are {', '.join(ROWS)}")
    cpu = next((l.split(":", 1)[1].strip() for l in open("/proc/cpuinfo") if l.startswith("model name")),
               platform.processor())
    print(f"CPU: {cpu}, {len(os.sched_getaffinity(0))} cores; DERUZO_CPU_THREADS="
          f"{os.environ.get('DERUZO_CPU_THREADS', '')!r}; {args.settle} s between calls")
    with BusyCores(args.busy) as spin:
        print(f"busy runs: {args.busy} spinning processes on cores {spin.cores}", flush=True)
        rng = np.random.default_rng(0)
        header = False
        for name in args.rows or ROWS:
            ours, peer, label, peer_name = ROWS[name](args.scale, rng)
            if not header:  # after the first row's imports, so every library it loads is listed
                print(peer_report(), flush=True)
                header = True
            ours(), peer()  # untimed: first-touch of pages and lazy set-up stay out
            # The peer at its best: its fastest split of threads on the quiet host, kept for both runs.
            splits, own = peer_splits(name)
            split = fastest_split(peer, splits, own=own, reps=1)[0] if splits else (0, 0)
            best = {k: float("inf") for k in ("oq", "pq", "ob", "pb")}
            for _ in range(args.reps):
                for busy in (False, True):
                    spin.busy() if busy else spin.quiet()
                    for side, fn in (("o", ours), ("p", peer)):
                        key = side + ("b" if busy else "q")
                        time.sleep(args.settle)
                        with blas_threads(split[1] if side == "p" else 0):
                            best[key] = min(best[key], timed(fn))
                spin.quiet()
            on = f" ({split_text(split)})" if splits else ""
            print(f"{label:44s} ours {best['oq']:7.3f} s quiet, {best['ob']:7.3f} s busy: {best['ob'] / best['oq']:5.2f} | "
                  f"{peer_name}{on} {best['pq']:7.3f} / {best['pb']:7.3f} s: {best['pb'] / best['pq']:5.2f} | "
                  f"ours/peer quiet {best['oq'] / best['pq']:5.2f}   (load {os.getloadavg()[0]:.1f})", flush=True)


if __name__ == "__main__":
    main()
