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
    factorisations(rng)


def factorisations(rng):
    """NMF, dictionary learning and implicit ALS on generated data."""
    A = lambda x: x.ctypes.data  # noqa: E731
    x = (rng.uniform(0, 1, (400, 8)) @ rng.uniform(0, 1, (8, 300))).astype(np.float32)
    w = rng.uniform(0.1, 1, (400, 8)).astype(np.float32)
    h = rng.uniform(0.1, 1, (8, 300)).astype(np.float32)
    t = time.perf_counter()
    it = fz.x_decomp_nmf_solve(A(x), A(w), A(h), [400, 300, 8, 1, 1, 300, 0, 0], [2.0, 1e-5, 0, 0, 0, 0])
    err = np.linalg.norm(x - w @ h) / np.linalg.norm(x)
    print(f"NMF 400x300 rank 8 (multiplicative, beta 2): {it} iterations in {time.perf_counter() - t:.2f} s, "
          f"relative error {err:.3f}")
    atoms = rng.standard_normal((6, 20)).astype(np.float32)
    atoms /= np.linalg.norm(atoms, axis=1, keepdims=True)
    codes = rng.standard_normal((200, 6)) * (rng.uniform(size=(200, 6)) < 0.3)
    data = (codes @ atoms).astype(np.float32)
    d = rng.standard_normal((6, 20)).astype(np.float32)
    c, cost = np.zeros((200, 6), np.float32), np.zeros(30)
    it, _ = fz.x_decomp_dict_learning(A(data), A(c), A(d), A(cost), [200, 20, 6, 0, 30, 1000, 0, 0, 1, -1, 10],
                                      [0.05, 1e-6])
    print(f"dictionary learning 200x20, 6 atoms: cost {cost[0]:.2f} -> {cost[it - 1]:.2f} in {it} iterations, "
          f"{(c != 0).mean():.0%} of the code non-zero")
    r = np.zeros((300, 200), np.float32)
    seen = rng.uniform(size=r.shape) < 0.05
    r[seen] = rng.integers(1, 5, seen.sum())
    u = (rng.standard_normal((300, 10)) / 10).astype(np.float32)
    v = (rng.standard_normal((200, 10)) / 10).astype(np.float32)
    loss = np.zeros(8)
    fz.x_decomp_als_fit(A(r), A(u), A(v), A(loss), [300, 200, 10, 8, 0, 3, 1], [0.1])
    print(f"implicit ALS 300x200 (5% observed), rank 10: loss {loss[0]:.4f} -> {loss[-1]:.4f} over 8 alternations")


if __name__ == "__main__":
    main()
