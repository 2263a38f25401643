"""deruzo_factorize: the reproducible GEMM, sums, distances and draws beside numpy."""
import time

import numpy as np

import deruzo_factorize as fz


def main():
    rng = np.random.default_rng(0)
    m, k, n = 512, 1024, 384
    a = rng.standard_normal((m, k)).astype(np.float32)
    b = rng.standard_normal((n, k)).astype(np.float32)      # used transposed
    c = np.empty((m, n), np.float32)
    t = time.perf_counter()
    fz.x_decomp_gemm(a.ctypes.data, b.ctypes.data, c.ctypes.data, [m, k, n, 0, 1])
    ours = time.perf_counter() - t
    ref = a.astype(np.float64) @ b.T.astype(np.float64)
    err = np.abs(c - ref).max() / np.abs(ref).max()
    print(f"gemm {m}x{k}x{n} (B transposed): {ours * 1e3:.1f} ms, max relative error vs float64 {err:.1e}")
    cs = np.empty(n, np.float32)
    fz.x_decomp_colsum(c.ctypes.data, cs.ctypes.data, (m, n))
    print(f"column sums: max error vs float64 {np.abs(cs - ref.sum(0)).max():.1e}")
    pts = rng.standard_normal((300, 16)).astype(np.float32)
    d = np.empty((300, 300), np.float32)
    fz.x_decomp_sqdist(pts.ctypes.data, pts.ctypes.data, d.ctypes.data, [300, 300, 16, 0])
    ref_d = ((pts[:, None, :].astype(np.float64) - pts[None, :, :]) ** 2).sum(-1)
    print(f"squared distances 300x300x16: max error vs float64 {np.abs(d - ref_d).max():.1e}")
    g = np.empty(100000, np.float32)
    fz.x_decomp_rand_gamma(g.ctypes.data, [g.size, 7, 0], 2.5)
    print(f"gamma(2.5) draws: mean {g.mean():.4f}, variance {g.var():.4f} (both 2.5 expected)")


if __name__ == "__main__":
    main()
