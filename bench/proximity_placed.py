"""deruzo_proximity calls with an output laid over an input against the same call with its
buffers apart, in the same process.

- xn_knn_sq and xn_knn_sq_tiled: the distances over the queries (at their start), n queries
  x m references x d features, k = 10 (default 10,000 x 10,000 x 64).
- xn_sqdist, xn_kernel (RBF) and xn_matmul: the output (rows longer than the operand's) over
  the first operand's start, so that each row is stored over rows of the operand read later.
- xn_kernel_matmul, xn_kpca_transform, xn_nc_decision, xn_pcs_conv, xn_svgp_predict and
  xn_svgp_var: the output over the first input (for xn_pcs_conv each output row is then its
  own input row, which the plain form's order reads entry by entry as it is stored);
  xn_pcs_conv/sketches: the output over the sketches.
Every placed call runs as one worker (its buffers meet); the apart call runs on every worker
DERUZO_CPU_THREADS allows. Each line gives the best of `repeat` runs, and whether the placed
call's output bytes equal those of the same placement run at DERUZO_CPU_THREADS=1 in a child
(they must).

Run: PYTHONPATH=<build>/python DERUZO_CPU_THREADS=8 /usr/bin/python3 bench/proximity_placed.py
     [scale] [repeat] [entry ...]
where scale (default 1) divides the row counts, for a loaded machine.
"""
import hashlib
import os
import subprocess
import sys
import time

import numpy as np

import deruzo_proximity as xp

F = np.float32


def a(v):
    return v.ctypes.data


def best(fn, repeat, setup=lambda: None):
    t = []
    for _ in range(repeat):
        setup()
        t0 = time.perf_counter()
        fn()
        t.append(time.perf_counter() - t0)
    return min(t)


def cases(scale):
    """name -> (build(rng) -> (arena arrays, placed call, apart call, output views))."""
    def knn(entry):
        n, m, d, k = 10000 // scale, 10000 // scale, 64, 10

        def build(rng):
            q = rng.standard_normal((n, d)).astype(F)
            r = rng.standard_normal((m, d)).astype(F)
            qp = q.copy()  # the placed call's queries, the distances over their start
            dist = np.zeros((n, k), F)
            idx, idx2 = np.zeros((n, k), np.int32), np.zeros((n, k), np.int32)
            sizes = [n, m, d, k, 0]
            placed = lambda: getattr(xp, entry)([a(qp), a(r), a(qp), a(idx2)], sizes, None)
            apart = lambda: getattr(xp, entry)([a(q), a(r), a(dist), a(idx)], sizes, None)
            return (q, r, qp, dist, idx, idx2), placed, apart, (qp, idx2), lambda: qp.__setitem__(Ellipsis, q)
        return build

    def grid(entry, extra_sizes=(), floats=None):
        n, m, d = 3000 // scale, 1000, 64

        def build(rng):
            # X is n x d (A of the product, n x k with k = d), Y is m x d (B, k x m); the
            # output (n x m) over X's start: row i is stored over the rows of X after it.
            x = rng.standard_normal((n, d)).astype(F)
            y = rng.standard_normal((d, m) if entry == "xn_matmul" else (m, d)).astype(F)
            arena = np.zeros(n * m, F)
            out = np.zeros((n, m), F)
            sizes = ([n, d, m] if entry == "xn_matmul" else [n, m, d]) + list(extra_sizes)
            placed = lambda: getattr(xp, entry)([a(arena), a(y), a(arena)], sizes, floats)
            apart = lambda: getattr(xp, entry)([a(x), a(y), a(out)], sizes, floats)

            def reset():
                arena[:] = 0
                arena[:x.size] = x.ravel()
            return (x, y, arena, out), placed, apart, (arena,), reset
        return build

    def km(rng):
        n, m, d, c = 20000 // scale, 2000, 32, 8
        x = rng.standard_normal((n, d)).astype(F)
        y = rng.standard_normal((m, d)).astype(F)
        v = rng.standard_normal((m, c)).astype(F)
        xp_, out = x.copy(), np.zeros((n, c), F)
        s, f = [n, m, d, c, 2, 0], [1.0 / d, 0.0]
        placed = lambda: xp.xn_kernel_matmul([a(xp_), a(y), a(v), a(xp_)], s, f)
        apart = lambda: xp.xn_kernel_matmul([a(x), a(y), a(v), a(out)], s, f)
        return (x, y, v, xp_, out), placed, apart, (xp_,), lambda: xp_.__setitem__(Ellipsis, x)

    def kpca(rng):
        nq, nf, d, k = 20000 // scale, 2000, 32, 8
        q = rng.standard_normal((nq, d)).astype(F)
        x = rng.standard_normal((nf, d)).astype(F)
        cm = rng.standard_normal(nf).astype(F)
        g = np.array([0.5], F)
        p = rng.standard_normal((nf, k)).astype(F)
        qp, out = q.copy(), np.zeros((nq, k), F)
        s, f = [nq, nf, d, k, 2, 0], [1.0 / d, 0.0, float(nf)]
        placed = lambda: xp.xn_kpca_transform([a(qp), a(x), a(cm), a(g), a(p), a(qp)], s, f)
        apart = lambda: xp.xn_kpca_transform([a(q), a(x), a(cm), a(g), a(p), a(out)], s, f)
        return (q, x, cm, g, p, qp, out), placed, apart, (qp,), lambda: qp.__setitem__(Ellipsis, q)

    def nc(rng):
        m, d, k = 200000 // scale, 32, 16
        q = rng.standard_normal((m, d)).astype(F)
        c = rng.standard_normal((k, d)).astype(F)
        sd = np.abs(rng.standard_normal(d)).astype(F) + F(0.5)
        prior = np.full(k, 1.0 / k, F)
        qp, out = q.copy(), np.zeros((m, k), F)
        placed = lambda: xp.xn_nc_decision([a(qp), a(c), a(sd), a(prior), a(qp)], [m, d, k], None)
        apart = lambda: xp.xn_nc_decision([a(q), a(c), a(sd), a(prior), a(out)], [m, d, k], None)
        return (q, c, sd, prior, qp, out), placed, apart, (qp,), lambda: qp.__setitem__(Ellipsis, q)

    def conv(over_p):
        def build(rng):
            n, D, K = 20000 // scale, 256, 3
            p = rng.standard_normal((n, D)).astype(F)
            sk = rng.standard_normal((n, K, D)).astype(F)
            under = p if over_p else sk
            placed_under, out = under.copy(), np.zeros((n, D), F)
            ins = [placed_under, sk] if over_p else [p, placed_under]
            placed = lambda: xp.xn_pcs_conv([a(ins[0]), a(ins[1]), a(placed_under)], [n, D, K, 1], None)
            apart = lambda: xp.xn_pcs_conv([a(p), a(sk), a(out)], [n, D, K, 1], None)
            return ((p, sk, placed_under, out), placed, apart, (placed_under,),
                    lambda: placed_under.__setitem__(Ellipsis, under))
        return build

    def gp(rng):
        nt, m, d = 200000 // scale, 64, 8
        xs = rng.standard_normal((nt, d)).astype(F)
        z = rng.standard_normal((m, d)).astype(F)
        al = rng.standard_normal(m).astype(F)
        c = (np.eye(m) * 0.1).astype(F)
        xsp, mean, var = xs.copy(), np.zeros(nt, F), np.zeros(nt, F)
        var2 = np.zeros(nt, F)
        f = [0.5, 1.0, 1.0]
        placed = lambda: xp.xn_svgp_predict([a(xsp), a(z), a(al), a(c), a(xsp), a(var2)], [nt, m, d], f)
        apart = lambda: xp.xn_svgp_predict([a(xs), a(z), a(al), a(c), a(mean), a(var)], [nt, m, d], f)
        return (xs, z, al, c, xsp, mean, var, var2), placed, apart, (xsp, var2), lambda: xsp.__setitem__(Ellipsis, xs)

    def gpvar(rng):
        n, m = 200000 // scale, 64
        ks = rng.standard_normal((n, m)).astype(F)
        c = (np.eye(m) * 0.1).astype(F)
        ksp, res = ks.copy(), np.zeros(n, F)
        placed = lambda: xp.xn_svgp_var([a(ksp), a(c), a(ksp)], [n, m], [1.0])
        apart = lambda: xp.xn_svgp_var([a(ks), a(c), a(res)], [n, m], [1.0])
        return (ks, c, ksp, res), placed, apart, (ksp,), lambda: ksp.__setitem__(Ellipsis, ks)

    return {
        "xn_knn_sq": knn("xn_knn_sq"),
        "xn_knn_sq_tiled": knn("xn_knn_sq_tiled"),
        "xn_sqdist": grid("xn_sqdist"),
        "xn_kernel": grid("xn_kernel", (2, 0), [1.0 / 64, 0.0]),
        "xn_matmul": grid("xn_matmul"),
        "xn_kernel_matmul": km,
        "xn_kpca_transform": kpca,
        "xn_nc_decision": nc,
        "xn_pcs_conv": conv(True),
        "xn_pcs_conv/sketches": conv(False),
        "xn_svgp_predict": gp,
        "xn_svgp_var": gpvar,
    }


def digest(views):
    h = hashlib.sha256()
    for v in views:
        h.update(v.tobytes())
    return h.hexdigest()[:16]


def placed_digest(name, scale):
    """The placed call's output digest in this process (run once from fresh inputs)."""
    _, placed, _, views, reset = cases(scale)[name](np.random.default_rng(0))
    reset()
    placed()
    return digest(views)


def main():
    if sys.argv[1:2] == ["--child"]:
        print(placed_digest(sys.argv[2], int(sys.argv[3])))
        return
    scale = int(sys.argv[1]) if len(sys.argv) > 1 else 1
    repeat = int(sys.argv[2]) if len(sys.argv) > 2 else 3
    names = sys.argv[3:] or list(cases(scale))
    print("load:", os.popen("uptime").read().strip(), "| DERUZO_CPU_THREADS =", os.environ.get("DERUZO_CPU_THREADS"))
    for name in names:
        arrays, placed, apart, views, reset = cases(scale)[name](np.random.default_rng(0))
        t_apart = best(apart, repeat)
        t_placed = best(placed, repeat, reset)
        here = digest(views)
        env = dict(os.environ, DERUZO_CPU_THREADS="1")
        one = subprocess.run([sys.executable, __file__, "--child", name, str(scale)], env=env, capture_output=True,
                             text=True).stdout.strip()
        print(f"{name:18s} apart {t_apart * 1e3:9.1f} ms   placed {t_placed * 1e3:9.1f} ms   "
              f"placed/apart {t_placed / t_apart:6.2f}   placed bits {'=' if here == one else '!='} one worker's")
        del arrays


if __name__ == "__main__":
    main()
