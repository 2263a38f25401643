"""deruzo_invlists: build an IVF-Flat index on clustered rows, search it at several probe
counts, and compare recall and time with an exact numpy brute force; then grow it by new
rows without refitting and search it by handle."""
import time

import numpy as np

import deruzo_invlists as ivf


def main():
    rng = np.random.default_rng(3)
    n, dim, n_lists, m, k = 40_000, 32, 128, 500, 10
    means = rng.standard_normal((200, dim)).astype(np.float32) * 4
    x = (means[rng.integers(0, 200, n)] + rng.standard_normal((n, dim))).astype(np.float32)
    q = (means[rng.integers(0, 200, m)] + rng.standard_normal((m, dim))).astype(np.float32)
    out = [np.zeros((n_lists, dim), np.float32), np.zeros(n_lists, np.float32), np.zeros(n_lists + 1, np.int32),
           np.zeros(n, np.uint32), np.zeros((n, dim), np.float32)]
    t0 = time.perf_counter()
    ivf.ivf_flat_build([x.ctypes.data] + [a.ctypes.data for a in out], [n, dim, n_lists, 10, 0, 0])
    print(f"build: {n} x {dim} rows into {n_lists} lists in {time.perf_counter() - t0:.2f} s")

    t0 = time.perf_counter()
    d64 = ((q.astype(np.float64) ** 2).sum(1)[:, None] - 2 * q.astype(np.float64) @ x.T.astype(np.float64)
           + (x.astype(np.float64) ** 2).sum(1)[None])
    truth = np.argpartition(d64, k, axis=1)[:, :k]
    t_np = time.perf_counter() - t0
    print(f"numpy brute force: {m / t_np:,.0f} queries/s")
    for n_probes in (4, 16, 64):
        dist = np.zeros((m, k), np.float32)
        idx = np.zeros((m, k), np.uint32)
        cnt = np.zeros(m, np.int32)
        t0 = time.perf_counter()
        ivf.ivf_flat_search([a.ctypes.data for a in out] + [q.ctypes.data, dist.ctypes.data, idx.ctypes.data,
                                                            cnt.ctypes.data], [n, dim, n_lists, 0, m, k, n_probes])
        t = time.perf_counter() - t0
        recall = np.mean([len(set(idx[i]) & set(truth[i])) / k for i in range(m)])
        print(f"n_probes {n_probes:3d}: recall@{k} {recall:.3f}, {m / t:,.0f} queries/s "
              f"({t_np / t:.1f}x numpy), {cnt.mean():.0f} candidates per query")

    serve(out, rng, means, n, dim, n_lists, k)


def serve(index, rng, means, n, dim, n_lists, k):
    """Extend by new rows, keep the grown index resident, and find each new row again."""
    n_new = 2_000
    new = (means[rng.integers(0, 200, n_new)] + rng.standard_normal((n_new, dim))).astype(np.float32)
    grown = [np.zeros(n_lists + 1, np.int32), np.zeros(n + n_new, np.uint32), np.zeros((n + n_new, dim), np.float32),
             np.zeros(n_new, np.uint32)]
    t0 = time.perf_counter()
    ivf.ivf_flat_extend([a.ctypes.data for a in index] + [new.ctypes.data] + [a.ctypes.data for a in grown],
                        [n, dim, n_lists, 0, n_new])
    print(f"extend: {n_new} rows joined their nearest lists in {time.perf_counter() - t0:.3f} s")
    total = n + n_new
    h = ivf.ivf_flat_index_prepare([a.ctypes.data for a in index[:2] + grown[:3]], [total, dim, n_lists, 0, 0])
    dist = np.zeros((n_new, k), np.float32)
    idx = np.zeros((n_new, k), np.uint32)
    cnt = np.zeros(n_new, np.int32)
    t0 = time.perf_counter()
    ivf.ivf_flat_index_search(h, [new.ctypes.data, dist.ctypes.data, idx.ctypes.data, cnt.ctypes.data],
                              [total, dim, n_lists, 0, n_new, k, 1, 0])
    t = time.perf_counter() - t0
    ivf.ivf_flat_index_release(h)
    found = np.mean(idx[:, 0] == n + np.arange(n_new))
    print(f"resident search of the new rows (n_probes 1): {found:.3f} find themselves first, "
          f"{n_new / t:,.0f} queries/s")


if __name__ == "__main__":
    main()
