"""Graph layers and batch normalisation of deruzo_convnet beside numpy in the same run.

- One GCN layer: self loops, CSR build, GCN normalisation, SpMM mode 0; numpy: the same
  normalised weights, then np.add.reduceat over the CSR rows of w[:, None] * x[col].
- SAGE max forward and backward (x_cnn_graph_op kinds 0, 1); numpy: np.maximum.reduceat over
  the CSR rows of x[col] (forward only; its backward is charged as one more forward).
- Batch normalisation forward and backward in training mode; numpy: two-pass mean and
  variance, the normalised output, and the three-term input gradient.

numpy runs on --np-frac of the nodes and its time is scaled up. The full shapes of the
target (4,000,000 nodes × 32 edges, F = 64; batch norm 128 × 64 × 112 × 112) need some
20 GB; the defaults are a tenth of the nodes and a quarter of the batch.

    /usr/bin/python3 bench/convnet_graph.py [--nodes 400000] [--deg 32] [--F 64] [--bn-n 32]
"""
import argparse
import subprocess
import time

import numpy as np

import deruzo_convnet as cn


def addr(a):
    return a.ctypes.data


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def gcn_ours(src, dst, n, x):
    nnz = src.size
    w = np.ones(nnz, np.float32)
    so, do, wo = np.empty(nnz + n, np.int32), np.empty(nnz + n, np.int32), np.empty(nnz + n, np.float32)
    kept = cn.x_cnn_gcn_loops([addr(src), addr(dst), addr(w), addr(so), addr(do), addr(wo)], [n, nnz, 0])
    e = kept + n
    csr = np.empty(n + 1 + 2 * e, np.int32)
    perm = np.empty(e, np.int32)
    cn.x_cnn_csr_build(addr(so), addr(do), addr(csr), addr(perm), [n, e])
    wc = wo[perm]
    wn = np.empty(e, np.float32)
    cn.x_cnn_gcn_norm(addr(wc), addr(wn), addr(csr), [n, 1, e, 0])
    out = np.empty_like(x)
    cn.x_cnn_spmm(addr(wn), addr(x), addr(out), addr(csr), [n, x.shape[1], e, 0])
    return out, csr, e


def gcn_numpy(src, dst, n, x):
    keep = src != dst
    s = np.concatenate([src[keep], np.arange(n, dtype=np.int32)])
    d = np.concatenate([dst[keep], np.arange(n, dtype=np.int32)])
    order = np.lexsort((d, s))
    s, d = s[order], d[order]
    deg = np.bincount(s, minlength=n).astype(np.float32)
    dinv = deg ** np.float32(-0.5)
    w = dinv[d] * dinv[s]
    starts = np.concatenate([[0], np.cumsum(np.bincount(s, minlength=n))[:-1]])
    return np.add.reduceat(w[:, None] * x[d], starts, axis=0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--nodes", type=int, default=400_000)
    ap.add_argument("--deg", type=int, default=32)
    ap.add_argument("--F", type=int, default=64)
    ap.add_argument("--np-frac", type=float, default=0.1)
    ap.add_argument("--bn-n", type=int, default=32)
    a = ap.parse_args()
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())
    rng = np.random.default_rng(0)
    n, F = a.nodes, a.F
    src = np.repeat(np.arange(n, dtype=np.int32), a.deg)
    dst = rng.integers(0, n, src.size).astype(np.int32)
    x = rng.standard_normal((n, F)).astype(np.float32)
    t_gcn, (y, csr, e) = timed(lambda: gcn_ours(src, dst, n, x))
    m = max(1, int(n * a.np_frac))
    xs = x[:m]
    ss = np.repeat(np.arange(m, dtype=np.int32), a.deg)
    ds = rng.integers(0, m, ss.size).astype(np.int32)
    t_np, _ = timed(lambda: gcn_numpy(ss, ds, m, xs))
    t_np /= a.np_frac
    print(f"GCN layer, {n} nodes x {a.deg} edges, F={F}: deruzo {t_gcn:.2f} s, numpy {t_np:.2f} s "
          f"(scaled from {m} nodes); numpy/deruzo {t_np / t_gcn:.2f}x")

    c = np.empty(2 * n * F, np.float32)
    out = np.empty(n * F, np.float32)
    t_f, _ = timed(lambda: cn.x_cnn_graph_op(addr(x), addr(x), addr(c), addr(out), addr(csr), [n, F, e, 0]))
    t_b, _ = timed(lambda: cn.x_cnn_graph_op(addr(x), addr(x), addr(c), addr(out), addr(csr), [n, F, e, 1]))
    cs = np.concatenate([[0], np.cumsum(np.full(m, a.deg))[:-1]])
    t_nf, _ = timed(lambda: np.maximum.reduceat(xs[ds], cs, axis=0))
    t_nf /= a.np_frac
    print(f"SAGE max forward {t_f:.2f} s, backward {t_b:.2f} s; numpy forward {t_nf:.2f} s (scaled); "
          f"numpy/deruzo forward {t_nf / t_f:.2f}x, forward+backward {2 * t_nf / (t_f + t_b):.2f}x")

    N, C, HW = a.bn_n, 64, 112 * 112
    xb = rng.standard_normal((N, C, HW)).astype(np.float32)
    dy = rng.standard_normal(xb.shape).astype(np.float32)
    ws = np.zeros(2 + 7 * C, np.float32)
    ws[0], ws[1] = 1e-5, 0.1
    ws[2 + 5 * C:2 + 6 * C] = 1
    run = np.concatenate([np.zeros(C), np.ones(C)]).astype(np.float32)
    yb, dx = np.empty_like(xb), np.empty_like(xb)
    t_bf, _ = timed(lambda: cn.x_cnn_batchnorm_forward(addr(xb), addr(yb), addr(run), addr(ws), [N, C, HW, 1]))
    t_bb, _ = timed(lambda: cn.x_cnn_batchnorm_backward(addr(xb), addr(dy), addr(dx), addr(ws), [N, C, HW, 1]))

    def np_bn():
        mean = xb.mean(axis=(0, 2), keepdims=True)
        d = xb - mean
        var = (d * d).mean(axis=(0, 2), keepdims=True)
        inv = 1 / np.sqrt(var + np.float32(1e-5))
        xh = d * inv
        y = xh
        db = dy.sum(axis=(0, 2), keepdims=True)
        dg = (dy * xh).sum(axis=(0, 2), keepdims=True)
        return y, inv * (dy - db / (N * HW) - xh * dg / (N * HW))

    t_nb, _ = timed(np_bn)
    print(f"batch norm {N}x{C}x112x112 training forward {t_bf:.2f} s + backward {t_bb:.2f} s; numpy {t_nb:.2f} s; "
          f"numpy/deruzo {t_nb / (t_bf + t_bb):.2f}x")
    print("load:", subprocess.run(["uptime"], capture_output=True, text=True).stdout.strip())


if __name__ == "__main__":
    main()
