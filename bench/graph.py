"""Graph entries of deruzo_proximity beside numpy versions of the same work.

- PageRank on a CSR graph of 1,000,000 vertices and 10,000,000 edges, 100 updates, beside
  a numpy power iteration (np.bincount over the destinations);
- connected components on the same CSR graph of 1,000,000 vertices and 10,000,000 edges, beside
  numpy label-minimisation rounds (np.minimum.at over both edge directions);
- label spreading on a 200,000 x 10 k-NN graph, 3 classes, 100 passes, beside numpy
  gathered products (F[idx] weighted and summed over the slots) for the same pass count.
--scale shrinks every vertex and edge count.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/graph.py [--scale S]
"""
import argparse
import os
import platform
import struct
import time

import numpy as np

import deruzo_proximity as xp


def addr(a):
    return a.ctypes.data


def best(fn, reps=3):
    t = []
    for _ in range(reps):
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def cpu_model():
    try:
        for line in open("/proc/cpuinfo"):
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return platform.processor()


def csr_graph(n, e, rng):
    """Random edges, rows sorted, duplicates dropped (PageRank wants ascending columns)."""
    key = np.unique(rng.integers(0, n, e) * n + rng.integers(0, n, e))
    src, dst = key // n, key % n
    rp = np.concatenate([[0], np.cumsum(np.bincount(src, minlength=n))]).astype(np.int32)
    return src, dst, rp, dst.astype(np.int32)


def pagerank(n, src, dst, rp, cols, updates):
    e = len(cols)
    w = np.ones(e, np.float32)
    u = np.full(n, 1 / n, np.float32)
    r, info = np.zeros(n, np.float32), np.zeros(2, np.int32)

    def ours():
        xp.xn_pr_csr([addr(rp), addr(cols), addr(w), addr(r), addr(u), addr(u), addr(info)],
                     [n, e, 0, updates, 0, 0, 1, 1, 1, 1], [0.85])

    def numpy_updates():
        deg = np.bincount(src, minlength=n).astype(np.float32)
        dangling = deg == 0
        inv = np.where(dangling, 0, 1 / np.maximum(deg, 1)).astype(np.float32)
        x = np.full(n, 1 / n, np.float32)
        for _ in range(updates):
            y = np.bincount(dst, weights=(x * inv)[src], minlength=n).astype(np.float32)
            x = np.float32(0.85) * (y + x[dangling].sum() / n) + np.float32(0.15 / n)
        return x

    t_ours = best(ours, reps=1)
    t0 = time.perf_counter()
    want = numpy_updates()
    t_np = time.perf_counter() - t0
    assert info[0] == updates and np.allclose(r, want, rtol=1e-3)
    print(f"pagerank    n={n:,} edges={e:,} updates={updates}: deruzo {t_ours:.3f} s, numpy {t_np:.3f} s, "
          f"ratio {t_np / t_ours:.2f}x")


def components(n, src, dst, rp, cols):
    e = len(cols)
    labels, rounds = np.zeros(n, np.int32), np.zeros(1, np.uint32)

    def ours():
        labels[:] = np.arange(n, dtype=np.int32)
        xp.xn_cc_iterate_csr([addr(rp), addr(cols), addr(labels), addr(rounds)], [n, e], None)

    def numpy_rounds():
        cur = np.arange(n, dtype=np.int32)
        r = 0
        while True:
            nxt = cur.copy()
            np.minimum.at(nxt, src, cur[dst])
            np.minimum.at(nxt, dst, cur[src])
            r += 1
            if (nxt == cur).all():
                return cur, r
            cur = nxt

    t_ours = best(ours)
    t0 = time.perf_counter()
    want, r = numpy_rounds()
    t_np = time.perf_counter() - t0
    assert (want == labels).all() and r == rounds[0]
    print(f"components  n={n:,} edges={e:,} rounds={r}: deruzo {t_ours:.3f} s, numpy {t_np:.3f} s, "
          f"ratio {t_np / t_ours:.2f}x")


def spreading(n, k, C, passes, rng):
    idx = rng.integers(0, n, (n, k)).astype(np.int32)
    idx.sort(axis=1)
    w = (rng.random((n, k)) / k).astype(np.float32)
    Y = np.zeros((n, C), np.float32)
    known = rng.random(n) < 0.05
    Y[known, rng.integers(0, C, known.sum())] = 0.1
    F, mask, stats = Y.copy(), np.ones(n, np.int32), np.zeros(2, np.int32)
    b = struct.unpack("<Q", struct.pack("<d", 0.0))[0]

    def ours():
        F[:] = Y
        xp.xn_lp_iterate_knn([addr(idx), addr(w), addr(F), addr(Y), addr(mask), addr(stats)],
                             [n, k, C, passes, 1, b >> 32, b & 0xFFFFFFFF], [0.9])

    def numpy_passes():
        cur = Y.copy()
        for _ in range(passes):
            cur = Y + np.float32(0.9) * np.einsum("nk,nkc->nc", w, cur[idx])
        return cur

    t_ours = best(ours)
    t0 = time.perf_counter()
    want = numpy_passes()
    t_np = time.perf_counter() - t0
    assert stats[0] == passes and np.allclose(F, want, rtol=1e-4, atol=1e-6)
    print(f"spreading   n={n:,} k={k} C={C} passes={passes}: deruzo {t_ours:.3f} s, numpy {t_np:.3f} s, "
          f"ratio {t_np / t_ours:.2f}x")


def louvain(n, e, rng):
    """Timed alone (no numpy peer runs the same greedy levels); Q checked by numpy."""
    blocks = 100
    b = rng.integers(0, blocks, n)
    src = rng.integers(0, n, e)
    # Nine edges in ten inside a block: a planted partition with a clear optimum.
    inside = rng.random(e) < 0.9
    members = np.argsort(b, kind="stable")
    starts = np.searchsorted(b[members], np.arange(blocks + 1))
    bb = b[src]
    pick = starts[bb] + (rng.random(e) * (starts[bb + 1] - starts[bb])).astype(np.int64)
    dst = np.where(inside, members[np.minimum(pick, n - 1)], rng.integers(0, n, e))
    keep = src != dst
    u, v = np.minimum(src, dst)[keep], np.maximum(src, dst)[keep]
    key = np.unique(u.astype(np.int64) * n + v)
    u, v = key // n, key % n
    rows, cols = np.concatenate([u, v]), np.concatenate([v, u])
    order = np.lexsort((cols, rows))
    rows, cols = rows[order], cols[order]
    rp = np.zeros(n + 1, np.int32)
    np.cumsum(np.bincount(rows, minlength=n), out=rp[1:])
    cols = cols.astype(np.int32)
    w = np.ones(len(cols), np.float32)
    labels, stats = np.zeros(n, np.int32), np.zeros(2, np.float32)

    def ours():
        xp.xn_louvain_csr([addr(rp), addr(cols), addr(w), addr(labels), addr(stats)], [n, len(cols), 0, 0],
                          [1.0, 1e-7])

    t_ours = best(ours, 1)
    m = len(cols) / 2
    deg = np.bincount(rows, minlength=n).astype(np.float64)
    intra = np.sum(labels[rows] == labels[cols]) / 2
    tot = np.bincount(labels, deg)
    q = intra / m - np.sum((tot / (2 * m)) ** 2)
    print(f"louvain     n={n:,} edges={len(cols) // 2:,}: deruzo {t_ours:.3f} s, levels {int(stats[1])}, "
          f"communities {len(np.unique(labels))}, Q {stats[0]:.5f} (numpy {q:.5f})")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--scale", type=float, default=1.0)
    s = ap.parse_args().scale
    rng = np.random.default_rng(0)
    print(f"CPU: {cpu_model()}; load {os.getloadavg()}; DERUZO_CPU_THREADS={os.environ.get('DERUZO_CPU_THREADS')}")
    n = int(1_000_000 * s)
    graph = csr_graph(n, int(10_000_000 * s), rng)
    pagerank(n, *graph, 100)
    components(n, *graph)
    spreading(int(200_000 * s), 10, 3, 100, rng)
    louvain(int(100_000 * s), int(2_000_000 * s), rng)


if __name__ == "__main__":
    main()
