"""Extra trees: deruzo_randtrees fit and et_predict beside scikit-learn's extra trees.

Rows x 32 float32, fully grown trees without bootstrap, all cores on both sides, same run:
- classifier fit: 2 classes, Gini, sqrt(32) = 5 features per node, against
  sklearn.ensemble.ExtraTreesClassifier(max_features="sqrt");
- regressor fit: squared error, all 32 features per node, against ExtraTreesRegressor(max_features=1.0);
- class probabilities of the two classifier forests on fresh rows: et_predict on the exported flat
  forest against predict_proba.
Each row prints ours, the peer's and the ratio (ours / peer), with the load. Every time is the
median of --repeat runs (default 1), ours and the peer's alternating.
  quick (default): 50,000 rows, 25 + 12 trees, 250,000 rows predicted
  --full (the issue's shapes): 200,000 rows, 100 classifier and 50 regressor trees, 1,000,000 rows
  predicted through 100 trees
  --numpy: also the level-wise numpy grower of the same trees on two trees (time per tree)
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/et_fit.py [--full] [--repeat N] [--numpy]
"""
import argparse
import os
import statistics
import sys
import time

import numpy as np

import deruzo_randtrees as et

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from peer_report import peer_report, settle  # noqa: E402

D = 32


def params(n, n_classes, trees, k_rule, criterion):
    # max_depth 1000: grown until pure, as scikit-learn's max_depth=None does (the default cap
    # from the row count would stop some branches early).
    return [n, D, n_classes, trees, 1000, 2, 1, 0.0, k_rule, 0.0, 0.0, 0, 0, 5, 0, 0.0, 0, 0, 0, -1, 1.0, criterion]


def numpy_tree(rng, x, y, k, classes):
    """One fully grown extra tree, level by level; returns its node count. classes = 0: regression."""
    rows = np.arange(x.shape[1])
    node = np.zeros(len(rows), np.int64)
    n_nodes, open_nodes = 1, 1
    while open_nodes and len(rows):
        order = np.argsort(node, kind="stable")
        rows, node = rows[order], node[order]
        starts = np.searchsorted(node, np.arange(open_nodes))
        count = np.bincount(node, minlength=open_nodes).astype(np.float64)
        yr = y[rows]
        best = np.zeros(open_nodes)
        best_f = np.full(open_nodes, -1)
        best_t = np.zeros(open_nodes, np.float32)
        feats = np.argsort(rng.random((open_nodes, D)), axis=1)[:, :k]
        for j in range(k):
            f = feats[:, j]
            v = x[f[node], rows]
            lo, hi = np.minimum.reduceat(v, starts), np.maximum.reduceat(v, starts)
            thr = (lo + rng.random(open_nodes, dtype=np.float32) * (hi - lo)).astype(np.float32)
            left = v <= thr[node]
            nl = np.bincount(node, weights=left, minlength=open_nodes)
            nr = count - nl
            with np.errstate(divide="ignore", invalid="ignore"):
                if classes:
                    idx = node * classes + yr
                    lc = np.bincount(idx, weights=left, minlength=open_nodes * classes).reshape(-1, classes)
                    tc = np.bincount(idx, minlength=open_nodes * classes).reshape(-1, classes)
                    score = (lc ** 2).sum(1) / nl + ((tc - lc) ** 2).sum(1) / nr
                else:
                    sl = np.bincount(node, weights=yr * left, minlength=open_nodes)
                    st = np.bincount(node, weights=yr, minlength=open_nodes)
                    score = sl ** 2 / nl + (st - sl) ** 2 / nr
            score = np.where((nl > 0) & (nr > 0) & (hi > lo), score, -np.inf)
            better = score > best
            best[better], best_f[better], best_t[better] = score[better], f[better], thr[better]
        split = best_f >= 0
        if classes:
            pure = np.bincount(node * classes + yr, minlength=open_nodes * classes).reshape(-1, classes).max(1) == count
            split &= ~pure
        if not split.any():
            break
        child = np.full(open_nodes, -1)
        child[split] = 2 * np.arange(split.sum())
        keep = split[node]
        go_right = x[np.maximum(best_f[node], 0), rows] > best_t[node]
        node = child[node[keep]] + go_right[keep]
        rows = rows[keep]
        open_nodes = 2 * int(split.sum())
        n_nodes += open_nodes
    return n_nodes


def timed(fn):
    settle()
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def alternate(repeat, ours, peer, release=None):
    """Medians of `repeat` runs of ours and of the peer, taken in turn; the last outputs. Every
    output of ours but the last goes to release."""
    t_ours, t_peer, out_ours, out_peer = [], [], None, None
    for _ in range(repeat):
        if out_ours is not None and release is not None:
            release(out_ours)
        t, out_ours = timed(ours)
        t_ours.append(t)
        t, out_peer = timed(peer)
        t_peer.append(t)
    return statistics.median(t_ours), statistics.median(t_peer), out_ours, out_peer


def cpu_model():
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                return line.split(":", 1)[1].strip()
    return "unknown CPU"


def load():
    return "load %.2f %.2f %.2f" % os.getloadavg()


def row(name, shape, ours, peer, peer_name):
    print(f"{name:<24} {shape:<28} ours {ours:7.3f} s  {peer_name} {peer:7.3f} s  ratio {ours / peer:5.2f}  ({load()})",
          flush=True)


def flat_forest(handle, n_trees, n_nodes, outputs):
    off = np.zeros(n_trees + 1, np.int32)
    feat = np.zeros(n_nodes, np.int32)
    thr = np.zeros(n_nodes, np.float32)
    left = np.zeros(n_nodes, np.int32)
    leaves = np.zeros(n_nodes * outputs, np.float32)
    et.forest_export(handle, off.ctypes.data, feat.ctypes.data, thr.ctypes.data, left.ctypes.data, leaves.ctypes.data,
                     [n_trees, n_nodes, outputs])
    return off, feat, thr, left, leaves


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--repeat", type=int, default=1)
    ap.add_argument("--numpy", action="store_true")
    ap.add_argument("--only", default="cls,reg,predict")
    a = ap.parse_args()
    n, cls_trees, reg_trees, n_pred = (200_000, 100, 50, 1_000_000) if a.full else (50_000, 25, 12, 250_000)
    only = a.only.split(",")
    from sklearn.ensemble import ExtraTreesClassifier, ExtraTreesRegressor

    rng = np.random.default_rng(11)
    x = rng.standard_normal((D, n), dtype=np.float32)  # column-major: one row per feature
    xr = np.ascontiguousarray(x.T)                   # the same rows, row-major, for scikit-learn
    s = x[0] + 0.5 * x[1] * x[2] - 0.3 * x[3] + 0.2 * rng.standard_normal(n).astype(np.float32)
    yc = (s > 0).astype(np.float32)
    yr = (np.sin(2 * x[0]) + 0.5 * x[1] ** 2 + 0.1 * x[4]).astype(np.float32)
    print(f"{cpu_model()}, {os.cpu_count()} logical CPUs; {load()}; rows {n} x {D}, fully grown, no bootstrap, "
          f"all cores")
    print(peer_report())

    def ours_fit(fn, y, p):
        rec = fn(x.ctypes.data, y.ctypes.data, p)
        return rec

    handle = None
    if "cls" in only or "predict" in only:
        sk = ExtraTreesClassifier(n_estimators=cls_trees, max_features="sqrt", n_jobs=-1, random_state=0)
        t_et, t_sk, rec, _ = alternate(a.repeat, lambda: ours_fit(et.et_classifier_fit_export, yc, params(n, 2, cls_trees, -1, 0)),
                                       lambda: sk.fit(xr, yc.astype(np.int64)), lambda r: et.forest_export_release(r[0]))
        handle, trees, nodes = rec[0], rec[1], rec[2]
        sk_nodes = sum(e.tree_.node_count for e in sk.estimators_)
        if "cls" in only:
            row("classifier fit", f"{n}x{D}, {cls_trees} trees", t_et, t_sk, "ExtraTreesClassifier")
            print(f"    nodes per tree: ours {nodes / trees:.0f}, scikit-learn {sk_nodes / cls_trees:.0f}")
    if "reg" in only:
        skr = ExtraTreesRegressor(n_estimators=reg_trees, max_features=1.0, n_jobs=-1, random_state=0)
        t_et, t_sk, rec, _ = alternate(a.repeat, lambda: ours_fit(et.et_regressor_fit_export, yr, params(n, 0, reg_trees, -3, 2)),
                                       lambda: skr.fit(xr, yr), lambda r: et.forest_export_release(r[0]))
        et.forest_export_release(rec[0])
        row("regressor fit", f"{n}x{D}, {reg_trees} trees", t_et, t_sk, "ExtraTreesRegressor")
        print(f"    nodes per tree: ours {rec[2] / rec[1]:.0f}, scikit-learn "
              f"{sum(e.tree_.node_count for e in skr.estimators_) / reg_trees:.0f}")
        del skr
    if "predict" in only:
        arrays = flat_forest(handle, trees, nodes, 2)
        q = np.random.default_rng(12).standard_normal((n_pred, D), dtype=np.float32)
        out = np.zeros((n_pred, 2), np.float32)
        addrs = [v.ctypes.data for v in arrays]
        t_et, t_sk, _, proba = alternate(a.repeat, lambda: et.et_predict(*addrs, q.ctypes.data, out.ctypes.data,
                                                                         [n_pred, D, trees, 2]),
                                         lambda: sk.predict_proba(q))
        row("et_predict probabilities", f"{n_pred}x{D}, {trees} trees", t_et, t_sk, "predict_proba")
        print(f"    nodes per tree: ours {nodes / trees:.0f}, scikit-learn {sk_nodes / cls_trees:.0f}; "
              f"mean |ours - sklearn| probability {np.abs(out - proba).mean():.4f}")
        # Every call checks and lays out the forest before it walks a row: a 64-row call is
        # almost only that, so the rest of the row's time is the walk.
        few = 64
        t_few = statistics.median(timed(lambda: et.et_predict(*addrs, q.ctypes.data, out.ctypes.data,
                                                              [few, D, trees, 2]))[0] for _ in range(max(a.repeat, 3)))
        print(f"    of which the forest's checks and layout (a {few}-row call): {t_few:.3f} s, the walk "
              f"{t_et - t_few:.3f} s")
    if handle is not None:
        et.forest_export_release(handle)
    if a.numpy:
        for name, y, k, classes in (("classifier", yc.astype(np.int64), 5, 2), ("regressor", yr.astype(np.float64), D, 0)):
            t0 = time.perf_counter()
            for _ in range(2):
                numpy_tree(rng, x, y, k, classes)
            print(f"numpy level-wise grower, {name}: {(time.perf_counter() - t0) / 2 * 1e3:.1f} ms per tree (one core)")
    print(load())


if __name__ == "__main__":
    main()
