"""deruzo_featurize power transform (Yeo-Johnson) beside numpy.

Fit of n x 32 float32 columns three ways: op 44 (one host item per column), the blocked
single-point chain (op 104, then per evaluation 105, 172, 173, 174, 176) and multi-point
batches of 63 points (ops 104, 109, then 110 - 113 per batch, run per column group to bound
the mapped-value table), then op 45 to apply; numpy: the same 50-evaluation golden-section
search in float64, vectorised over columns, then the map.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/featurize_power.py [n]
(the full shape is n = 2,000,000; the default is a quarter of it).
"""
import os
import sys
import time

import numpy as np

from featurize_program import best_of, cpu_model, program, run

D = 32
YJ = 2


def yj64(x, lam):
    pos = x >= 0
    out = np.empty_like(x)
    lp = lam[None, :] * np.ones_like(x)
    with np.errstate(all="ignore"):
        a = np.where(lp == 0, np.log1p(np.abs(x)), (np.power(1 + np.abs(x), lp) - 1) / np.where(lp == 0, 1, lp))
        w = 2 - lp
        b = np.where(w == 0, -np.log1p(np.abs(x)), -(np.power(1 + np.abs(x), w) - 1) / np.where(w == 0, 1, w))
    out[pos] = a[pos]
    out[~pos] = b[~pos]
    return out


def numpy_fit(X):
    A = (np.sign(X) * np.log1p(np.abs(X))).sum(0)
    n = X.shape[0]

    def nll(lam):
        y = yj64(X, lam)
        return 0.5 * n * np.log(y.var(0)) - (lam - 1) * A

    k = 0.381966
    lo, hi = np.full(D, -8.0), np.full(D, 8.0)
    c, d = lo + k * (hi - lo), hi - k * (hi - lo)
    fc, fd = nll(c), nll(d)
    for _ in range(48):
        left = fc <= fd
        G, C = lo + k * (d - lo), hi - k * (hi - c)
        hi, d, lo, c = np.where(left, d, hi), np.where(left, c, C), np.where(left, lo, c), np.where(left, G, d)
        new = nll(np.where(left, c, d))
        fd, fc = np.where(left, fc, new), np.where(left, new, fd)
    return 0.5 * (lo + hi)


def main():
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 500_000
    nb = -(-n // 2048)
    rng = np.random.default_rng(0)
    X = np.concatenate([rng.lognormal(0, 0.7, (n, D // 2)), rng.standard_normal((n, D // 2)) * 2], axis=1) \
        .astype(np.float32)
    print(f"uptime: {os.popen('uptime').read().strip()}")
    print(f"CPU: {cpu_model()}; {os.cpu_count()} logical CPUs; {n:,} x {D} float32, Yeo-Johnson")
    o = {}
    off = 0
    for name, size in [("x", n * D), ("st", 5 * D), ("f", D), ("t", D), ("s", 10 * D), ("y", n * D), ("sp", nb * D),
                       ("cp", nb * D), ("lp", nb * D), ("mo", D), ("co", D), ("qp", nb * D), ("out", n * D)]:
        o[name] = off
        off += size
    arena = np.zeros(off, np.float32)
    arena[:n * D] = X.ravel()
    arena[o["st"] + 2 * D:o["st"] + 3 * D] = 1.0  # no constant column

    host = program((44, D, 0, n, D, YJ, o["st"], o["f"]))
    t_host = best_of(lambda: run(arena, host), 2)
    lam_host = arena[o["f"]:o["f"] + D].copy()

    recs = [(104, D, 1, o["st"], D, o["f"], o["s"], o["t"])]
    for e in range(50):
        first = int(e == 0)
        recs += [(105, n * D, 0, n, D, YJ, o["t"], o["y"], 0),
                 (172, nb * D, 0, n, D, YJ, o["y"], 1, o["s"], o["sp"], o["cp"], o["lp"], 0, first, 0),
                 (173, D, o["sp"], o["cp"], o["lp"], nb, D, 1, o["s"], o["mo"], o["co"], first),
                 (174, nb * D, o["y"], n, D, 1, o["s"], o["mo"], o["co"], o["qp"], 0, 0),
                 (176, D, 0, 0, D, 0, 0, e, o["s"], o["t"], o["f"], o["qp"], nb, o["co"])]
    chain = program(*recs)
    t_chain = best_of(lambda: run(arena, chain), 2)
    lam_chain = arena[o["f"]:o["f"] + D].copy()

    # Batches of 63 points, two columns at a time (the mapped table holds n·63·g values):
    # each group's columns are copied into a small arena of their own.
    g = 2
    bo = {}
    boff = 0
    for name, size in [("x", n * g), ("st", 5 * g), ("f", g), ("t", g), ("s", 10 * g), ("lg", n * g),
                       ("pt", 63 * g), ("nl", 63 * g), ("y", n * 63 * g)]:
        bo[name] = boff
        boff += size
    barena = np.zeros(boff, np.float32)
    recs = [(104, g, 1, bo["st"], g, bo["f"], bo["s"], bo["t"]), (109, n * g, 0, n, g, YJ, bo["lg"])]

    def batch(K, e0, L, first):
        recs.extend([(110, g, bo["s"], bo["t"], bo["pt"], K, e0),
                     (111, n * K * g, 0, n, g, YJ, bo["pt"], K, bo["y"], bo["lg"], 0),
                     (112, g * K, 0, n, g, YJ, bo["y"], K, bo["s"], bo["pt"], bo["nl"], int(first), 0),
                     (113, g, bo["s"], bo["t"], K, bo["nl"], e0, L, bo["f"])])

    batch(2, 0, 2, True)
    for e0 in range(2, 49, 6):
        batch(63, e0, 6, False)
    batch_prog = program(*recs)
    lam_batch = np.zeros(D, np.float32)

    def batches():
        for c0 in range(0, D, g):
            barena[:n * g] = X[:, c0:c0 + g].ravel()
            run(barena, batch_prog)
            lam_batch[c0:c0 + g] = barena[bo["f"]:bo["f"] + g]

    t_batch = best_of(batches, 1)

    apply = program((45, n * D, 0, 0, D, o["f"], YJ, -1, 0, o["out"]))
    arena[o["f"]:o["f"] + D] = lam_host
    t_apply = best_of(lambda: run(arena, apply), 3)

    lam_np = None

    def np_fit():
        nonlocal lam_np
        lam_np = numpy_fit(X.astype(np.float64))

    t_np = best_of(np_fit, 1)
    t0 = time.perf_counter()
    Y64 = yj64(X.astype(np.float64), lam_np)
    t_np_apply = time.perf_counter() - t0
    same = np.array_equal(lam_host.view(np.uint32), lam_batch.view(np.uint32))
    print(f"fit, numpy float64 golden section: {t_np:.3f} s; op 44 {t_host:.3f} s ({t_np / t_host:.1f}x numpy); "
          f"blocked chain {t_chain:.3f} s ({t_chain / t_host:.2f}x op 44); batches of 63 {t_batch:.3f} s "
          f"({t_batch / t_host:.2f}x op 44)")
    print(f"  lambdas: op 44 = batches bit for bit: {same}; largest |op 44 - blocked| "
          f"{float(np.max(np.abs(lam_host - lam_chain))):.1e}; largest |op 44 - numpy| "
          f"{float(np.max(np.abs(lam_host - lam_np))):.1e}")
    err = float(np.max(np.abs(arena[o["out"]:o["out"] + n * D].reshape(n, D) - yj64(X.astype(np.float64),
                                                                                  lam_host.astype(np.float64)))))
    print(f"apply: numpy {t_np_apply:.3f} s, op 45 {t_apply:.3f} s ({t_np_apply / t_apply:.1f}x numpy); "
          f"largest |difference| {err:.1e}")
    del Y64


if __name__ == "__main__":
    main()
