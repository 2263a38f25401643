"""Tree SHAP: deruzo_treetools preparation and values beside xgboost's pred_contribs and the
same algorithm in numpy.

A regression forest of 200 trees of depth 8 is fitted by deruzo_randforest on fit_rows x 32
float32 rows and exported; x_trees_tree_shap_prepare counts its covers on 10,000 background
rows, then x_trees_tree_shap explains 20,000 rows on all cores. numpy: the same path
algorithm vectorised over rows (one array step per path element, float32, no flushing), run
on numpy_trees of the trees and scaled to the whole forest, timed in the same run and checked
against deruzo on those trees. xgboost: a regressor of as many trees of the same depth fitted
on the same rows, its path-dependent contributions (predict with pred_contribs) of the same
20,000 rows at its best thread count (all or half the logical CPUs, one probe call each),
then three runs alternating ours (all workers) and xgboost's, each side's median with its
range. Ours is also timed at 1 and 4 workers. Prints the times, the ratio, the CPU, the
load and the peer's kernels.
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/tree_shap.py [rows background numpy_trees fit_rows]
"""
import os
import sys
import time

import numpy as np

import deruzo_randforest as rf
import deruzo_treetools as tt
from peer_report import peer_report

D = 32
F32 = np.float32


def training_rows(rng, fit_rows):
    x = rng.standard_normal((D, fit_rows), dtype=F32)
    y = (x[0] + 0.5 * x[1] * x[2] - 0.3 * x[3] + np.abs(x[4]) + 0.3 * rng.standard_normal(fit_rows)).astype(F32)
    return x, y


def fit_forest(rng, fit_rows, n_trees, depth, data=None):
    x, y = training_rows(rng, fit_rows) if data is None else data
    p = [fit_rows, D, 0, n_trees, depth, -1, 1.0, 64, 1, 2, 0.0, 1, 1.0, 5, 8, 128]
    h, trees, nodes, k, _ = rf.rf_regressor_fit_export(x.ctypes.data, y.ctypes.data, p, 2)
    arrays = [np.zeros(trees + 1, np.int32), np.zeros(nodes, np.int32), np.zeros(nodes, F32),
              np.zeros(nodes, np.int32), np.zeros(nodes * k, F32)]
    rf.forest_export(h, *[a.ctypes.data for a in arrays], [trees, nodes, k])
    rf.forest_export_release(h)
    return arrays, k


def numpy_tree_shap(arrays, k, cover, ts, x, trees):
    """phi (rows x D x k) of the given trees: per leaf, its path rebuilt from parent links,
    EXTEND and UNWOUND-SUM as float32 array steps over all rows."""
    offsets, colid, quesval, left, leaves = arrays
    n = len(x)
    phi = np.zeros((n, D, k), F32)
    for t in trees:
        s, e = int(offsets[t]), int(offsets[t + 1])
        parent = np.full(e - s, -1)
        for g in range(s, e):
            if left[g] != -1:
                parent[left[g]] = parent[left[g] + 1] = g - s
        goes_left = {}
        for g in range(s, e):
            if left[g] != -1:
                goes_left[g] = quesval[g] >= x[:, colid[g]]
        w = F32(ts[t])
        for g in range(s, e):
            if left[g] != -1 or parent[g - s] == -1:
                continue
            feats, zs, ones = [], [], []
            c, p = g - s, parent[g - s]
            while p != -1:
                q = s + p
                z = F32(cover[s + c]) / F32(cover[q]) if cover[q] else F32(0)
                one = goes_left[q] if left[q] == c else ~goes_left[q]
                f = colid[q]
                if f in feats:
                    j = feats.index(f)
                    zs[j] = z * zs[j]
                    ones[j] = ones[j] & one
                else:
                    feats.append(f)
                    zs.append(z)
                    ones.append(one)
                c, p = p, parent[p]
            ef, ez = feats[::-1], zs[::-1]
            eo = [o.astype(F32) for o in ones[::-1]]
            m = len(ef) + 1
            pw = [np.ones(n, F32)] + [np.zeros(n, F32) for _ in range(m - 1)]
            for d in range(1, m):
                z, o = ez[d - 1], eo[d - 1]
                for i in range(d - 1, -1, -1):
                    pw[i + 1] += pw[i] * o * F32((i + 1) / (d + 1))
                    pw[i] = pw[i] * z * F32((d - i) / (d + 1))
            leaf = leaves[g * k:(g + 1) * k]
            for el in range(m - 1):
                z, o = ez[el], eo[el]
                on = o != 0
                nxt = pw[m - 1].copy()
                total = np.zeros(n, F32)
                for i in range(m - 2, -1, -1):
                    frac = F32((m - 1 - i) / m)
                    tmp = np.where(on, nxt * F32(m) / np.where(on, o, F32(1)) / F32(i + 1), F32(0))
                    total += tmp if z == 0 else np.where(on, tmp, pw[i] / z / frac)
                    nxt = np.where(on, pw[i] - tmp * z * frac, nxt)
                share = total * (o - z) * w
                phi[:, ef[el], :] += share[:, None] * leaf[None, :]
    return phi


def xgboost_peer(data, x, n_trees, depth):
    """A call of pred_contribs of an xgboost regressor of n_trees trees of the given depth at
    its best thread count (all or half the logical CPUs, one probe each after a warm call),
    and its description; (None, why) where xgboost is missing."""
    try:
        import xgboost as xgb
    except ImportError:
        return None, "xgboost missing"
    cpus = os.cpu_count()
    fx, fy = data
    booster = xgb.train({"max_depth": depth, "eta": 0.1, "nthread": cpus, "tree_method": "hist"},
                        xgb.DMatrix(np.ascontiguousarray(fx.T), label=fy), num_boost_round=n_trees)
    dm = xgb.DMatrix(x, nthread=cpus)
    booster.predict(dm, pred_contribs=True)
    probes = {}
    for threads in (cpus, max(1, cpus // 2)):
        booster.set_param({"nthread": threads})
        t0 = time.perf_counter()
        booster.predict(dm, pred_contribs=True)
        probes[threads] = time.perf_counter() - t0
    best = min(probes, key=probes.get)
    booster.set_param({"nthread": best})
    tried = ", ".join(f"{n} threads {t:.2f} s" for n, t in probes.items())
    return (lambda: booster.predict(dm, pred_contribs=True)), \
        f"xgboost {xgb.__version__}, {best} threads (probes: {tried}), {n_trees} trees of depth {depth}"


def timed(fn):
    t0 = time.perf_counter()
    fn()
    return time.perf_counter() - t0


def median_range(ts):
    ts = sorted(ts)
    return ts[len(ts) // 2], ts[0], ts[-1]


def main():
    args = [int(a) for a in sys.argv[1:]]
    n_rows, n_bg, numpy_trees, fit_rows = (args + [20_000, 10_000, 4, 200_000][len(args):])
    rng = np.random.default_rng(11)
    data = training_rows(rng, fit_rows)
    t0 = time.perf_counter()
    arrays, k = fit_forest(rng, fit_rows, 200, 8, data)
    T, N = len(arrays[0]) - 1, len(arrays[1])
    print(f"forest: {T} trees, {N} nodes, depth 8, fitted on {fit_rows} x {D} in {time.perf_counter() - t0:.1f} s")
    addrs = [a.ctypes.data for a in arrays]
    ts = np.full(T, 1.0 / T, F32)
    bg = rng.standard_normal((n_bg, D), dtype=F32)
    x = rng.standard_normal((n_rows, D), dtype=F32)
    cover = np.zeros(N, np.int32)
    expected = np.zeros(k, F32)
    meta = np.zeros(3, np.int32)

    t0 = time.perf_counter()
    tt.x_trees_tree_shap_prepare(addrs, ts.ctypes.data, bg.ctypes.data, cover.ctypes.data, expected.ctypes.data,
                                 meta.ctypes.data, [n_bg, D, T, k, N])
    t_prep = time.perf_counter() - t0
    width = 8
    while width < meta[1] + 1:
        width *= 2
    out = np.empty((n_rows, D, k), F32)

    def ours():
        tt.x_trees_tree_shap(addrs, ts.ctypes.data, cover.ctypes.data, x.ctypes.data, out.ctypes.data,
                             [n_rows, D, T, k, N, int(meta[0]), width])

    ours()
    peer, xgb_info = xgboost_peer(data, x, T, 8)
    ours_t, peer_t = [], []
    for _ in range(3):
        ours_t.append(timed(ours))
        if peer is not None:
            peer_t.append(timed(peer))
    t_values, lo, hi = median_range(ours_t)
    few = {}
    saved = os.environ.get("DERUZO_CPU_THREADS")
    for w in (1, 4):
        os.environ["DERUZO_CPU_THREADS"] = str(w)
        few[w] = timed(ours)
    if saved is None:
        os.environ.pop("DERUZO_CPU_THREADS")
    else:
        os.environ["DERUZO_CPU_THREADS"] = saved

    # numpy on a slice of the trees; deruzo on the same slice for the check.
    sl = slice(0, numpy_trees)
    s_end = int(arrays[0][numpy_trees])
    part = [arrays[0][:numpy_trees + 1].copy(), arrays[1][:s_end], arrays[2][:s_end], arrays[3][:s_end],
            arrays[4][:s_end * k]]
    t0 = time.perf_counter()
    phi_np = numpy_tree_shap(arrays, k, cover, ts, x, range(numpy_trees))
    t_np = (time.perf_counter() - t0) * T / numpy_trees
    out_part = np.empty_like(out)
    tt.x_trees_tree_shap([a.ctypes.data for a in part], ts[sl].ctypes.data, cover[:s_end].ctypes.data, x.ctypes.data,
                         out_part.ctypes.data, [n_rows, D, numpy_trees, k, s_end, D, width])
    err = np.abs(out_part - phi_np).max() / max(1e-30, np.abs(phi_np).max())
    assert err < 1e-4, err

    cpu = next((ln.split(":", 1)[1].strip() for ln in open("/proc/cpuinfo") if ln.startswith("model name")), "?")
    print(f"cpu: {cpu}, {os.cpu_count()} logical CPUs; load average {os.getloadavg()[0]:.1f}")
    print(f"prepare ({n_bg} background rows): {t_prep:7.3f} s; slot count {meta[0]}, depth {meta[1]}, width {width}")
    print(f"tree_shap ({n_rows} rows x {D} features, all workers): {t_values:7.3f} s ({lo:.3f}-{hi:.3f})  "
          f"{n_rows / t_values:9.0f} rows/s  {t_np / t_values:6.1f}x numpy; 1 worker {few[1]:.3f} s, "
          f"4 workers {few[4]:.3f} s")
    if peer is not None:
        t_xgb, xlo, xhi = median_range(peer_t)
        print(f"xgboost pred_contribs ({xgb_info}): {t_xgb:7.3f} s ({xlo:.3f}-{xhi:.3f})   "
              f"ours/xgboost {t_values / t_xgb:6.3f}")
    else:
        print(xgb_info)
    print(f"numpy ({numpy_trees} of {T} trees, scaled): {t_np:7.3f} s  {n_rows / t_np:9.0f} rows/s; "
          f"max relative difference on those trees {err:.1e}")
    print(peer_report())


if __name__ == "__main__":
    main()
