"""HDBSCAN prediction: approximate_predict, membership_vector and
all_points_membership_vectors of deruzo_densitypred beside numpy versions of the same
algorithms, in the same run. m = 100,000 training rows of 16 features in 20 blobs; the
condensed tree (root, one cluster per blob, a few noise rows under the root) is built here;
nq = 20,000 queries, min_samples 10.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/hdbscan_predict.py [m nq]
"""
import sys
import time

from peer_report import pick_blas_kernels
pick_blas_kernels()  # before numpy loads: OpenBLAS takes its kernels once, at load

import numpy as np

import deruzo_density as dd
import deruzo_densitypred as dp

FMAX = np.finfo(np.float32).max


def model(m, d, k, rng):
    centres = rng.uniform(-40, 40, (k, d))
    blob = np.arange(m) % k
    x = (centres[blob] + rng.standard_normal((m, d))).astype(np.float32)
    dist = np.linalg.norm(x - centres[blob], axis=1)
    noise = dist > np.quantile(dist, 0.99)
    core = (0.5 + 0.2 * dist).astype(np.float32)
    lam = np.round(1.0 / (0.3 + dist), 1).astype(np.float32)  # ties at the top give many exemplars
    parents = np.where(noise, m, m + 1 + blob)
    edges = [(m, m + 1 + c, 0.02, int(np.sum((blob == c) & ~noise))) for c in range(k)]
    edges += [(int(parents[i]), i, float(lam[i] if not noise[i] else 0.01), 1) for i in range(m)]
    edges.sort()
    par = np.array([e[0] for e in edges], np.int32)
    chi = np.array([e[1] for e in edges], np.int32)
    lams = np.array([e[2] for e in edges], np.float32)
    siz = np.array([e[3] for e in edges], np.int32)
    labels = np.where(noise, -1, blob).astype(np.int32)
    inv = np.arange(1, k + 1, dtype=np.int32)
    ne, nc = len(edges), k + 1
    deaths, sel, ex = np.empty(nc, np.float32), np.empty(k, np.int32), np.empty(m, np.int32)
    off, iic = np.empty(k + 1, np.int32), np.empty(ne + 1, np.int32)
    nx = dd.hdbscan_generate_prediction_data([a.ctypes.data for a in (labels, par, chi, lams, siz, inv, deaths, sel, ex,
                                                                       off, iic)], [m, ne, nc, k])
    return dict(x=x, core=core, labels=labels, par=par, lam=lams, deaths=deaths, sel=sel, ex=ex[:nx].copy(),
                off=off, iic=iic, m=m, d=d, ne=ne, nc=nc, S=k, nx=nx)


def np_knn(x, q, k, chunk=2000):
    sq = np.einsum("ij,ij->i", x, x)
    dist, idx = np.empty((len(q), k), np.float32), np.empty((len(q), k), np.int64)
    for s in range(0, len(q), chunk):
        qq = q[s:s + chunk]
        d2 = np.maximum(sq[None, :] + np.einsum("ij,ij->i", qq, qq)[:, None] - 2 * (qq @ x.T), 0)
        part = np.argpartition(d2, k - 1, axis=1)[:, :k]
        dd2 = np.take_along_axis(d2, part, 1)
        order = np.argsort(dd2, axis=1, kind="stable")
        idx[s:s + chunk] = np.take_along_axis(part, order, 1)
        dist[s:s + chunk] = np.sqrt(np.take_along_axis(dd2, order, 1))
    return dist, idx


def np_approx(M, q, ms):
    k = (ms - 1) * 2
    dist, idx = np_knn(M["x"], q, k)
    cq = dist[:, ms - 1:ms]
    mr = np.maximum(dist, np.maximum(M["core"][idx], cq))
    j = np.argmin(mr, 1)
    row = idx[np.arange(len(q)), j]
    best = mr[np.arange(len(q)), j]
    lam = np.where(best > 0, 1 / np.maximum(best, 1e-38), FMAX)
    l = M["labels"][row]
    s = M["sel"][np.maximum(l, 0)]
    birth = M["lam"][M["iic"][s]]
    keep = (l >= 0) & (lam > birth)
    death = M["deaths"][s - M["m"]]
    prob = np.where(keep, np.minimum(death, lam) / death, 0)
    return np.where(keep, l, -1), prob, row, lam


def np_soft(M, pts, mode, nearest=None, plam=None, row0=0, chunk=2000):
    x, S, m = M["x"], M["S"], M["m"]
    E = x[M["ex"]]
    esq = np.einsum("ij,ij->i", E, E)
    lab_of_ex = np.repeat(np.arange(S), np.diff(M["off"]))
    out = np.empty((len(pts), S), np.float32)
    for s in range(0, len(pts), chunk):
        p = pts[s:s + chunk]
        d = np.sqrt(np.maximum(np.einsum("ij,ij->i", p, p)[:, None] + esq[None, :] - 2 * (p @ E.T), 0))
        best = np.full((len(p), S), FMAX, np.float32)
        for c in range(S):
            best[:, c] = d[:, lab_of_ex == c].min(1)
        D = np.where(best > 0, 1 / np.maximum(best, 1e-38), FMAX / S)
        D /= D.sum(1, keepdims=True)
        rows = np.arange(s, s + len(p)) + row0 if mode == 1 else nearest[s:s + chunk]
        edge = M["iic"][rows]
        lam = M["lam"][edge]
        if mode == 0:
            lam = np.minimum(lam, plam[s:s + chunk])
        pc = M["par"][edge]
        dmax = M["deaths"][pc - m]
        # every point's cluster is a child of the root: merge height is lam for its own
        # cluster, the child's birth otherwise (root-level leaves: lam)
        own = pc[:, None] == M["sel"][None, :]
        other = np.where(pc[:, None] == m, lam[:, None], M["lam"][M["iic"][pc]][:, None])
        H = np.where(own, lam[:, None], other)
        if mode == 1:
            O = np.exp(-np.minimum((dmax[:, None] + 1e-8) / H, FMAX))
        else:
            g = dmax[:, None] - H
            O = np.minimum(dmax[:, None] / np.where(g <= 0, 1e-8, g), FMAX)
        O = np.exp(O - O.max(1, keepdims=True))
        O /= O.sum(1, keepdims=True)
        hmax = H.max(1)
        dm = M["deaths"][M["sel"][H.argmax(1)] - m]
        den = np.maximum(dm, lam) + (1e-8 if mode == 0 else 0)
        P = np.where(den > 0, hmax / den, 0)
        R = O * D if mode == 1 else O * O * np.sqrt(D)
        out[s:s + chunk] = P[:, None] * R / R.sum(1, keepdims=True)
    return out


def main():
    m = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    nq = int(sys.argv[2]) if len(sys.argv) > 2 else 20_000
    d, k, ms = 16, 20, 10
    rng = np.random.default_rng(0)
    M = model(m, d, k, rng)
    q = (M["x"][rng.integers(0, m, nq)] + rng.standard_normal((nq, d))).astype(np.float32)
    a = lambda *xs: [v.ctypes.data for v in xs]
    lab, prob = np.empty(nq, np.int32), np.empty(nq, np.float32)
    t0 = time.perf_counter()
    dp.hdbscan_approximate_predict(a(M["x"], M["core"], M["labels"], M["lam"], M["deaths"], M["sel"], M["iic"], q,
                                     lab, prob), [m, d, M["ne"], M["nc"], k, nq, ms])
    t_ap = time.perf_counter() - t0
    t0 = time.perf_counter()
    nl, npb, row, plam = np_approx(M, q, ms)
    n_ap = time.perf_counter() - t0
    print(f"approximate_predict m={m} nq={nq}: deruzo {t_ap:.3f} s, numpy {n_ap:.3f} s, ratio numpy/deruzo "
          f"{n_ap / t_ap:.2f}; labels equal {np.mean(lab == nl):.4f}, max |prob diff| {np.abs(prob - npb).max():.1e}")
    mv = np.empty((nq, k), np.float32)
    t0 = time.perf_counter()
    dp.hdbscan_membership_vector(a(M["x"], M["core"], M["labels"], M["par"], M["lam"], M["deaths"], M["sel"], M["iic"],
                                   M["ex"], M["off"], q, mv), [m, d, M["ne"], M["nc"], k, M["nx"], nq, ms])
    t_mv = time.perf_counter() - t0
    t0 = time.perf_counter()
    nl, npb, row, plam = np_approx(M, q, ms)
    nmv = np_soft(M, q, 0, nearest=row, plam=plam)
    n_mv = time.perf_counter() - t0
    print(f"membership_vector nq={nq} ({M['nx']} exemplars): deruzo {t_mv:.3f} s, numpy {n_mv:.3f} s, ratio "
          f"{n_mv / t_mv:.2f}; max |diff| {np.abs(mv - nmv).max():.1e}")
    count = nq
    ap = np.empty((count, k), np.float32)
    t0 = time.perf_counter()
    dp.hdbscan_all_points_membership_vectors(a(M["x"], M["par"], M["lam"], M["deaths"], M["sel"], M["iic"], M["ex"],
                                               M["off"], ap), [m, d, M["ne"], M["nc"], k, M["nx"], 0, count])
    t_al = time.perf_counter() - t0
    t0 = time.perf_counter()
    nap = np_soft(M, M["x"][:count], 1)
    n_al = time.perf_counter() - t0
    print(f"all_points_membership_vectors {count} rows: deruzo {t_al:.3f} s, numpy {n_al:.3f} s, ratio "
          f"{n_al / t_al:.2f}; max |diff| {np.abs(ap - nap).max():.1e}")


if __name__ == "__main__":
    main()
