"""deruzo_dask on 1, 2 and 4 Dask worker processes of 8 cores each (a LocalCluster on this host).

Forest: rf_classifier_fit of 2 classes, bootstrap, depth 12, 128 bins, max_features 6/32, as
one tree range per worker process (fit_forest), beside scikit-learn's RandomForestClassifier
(the same tree count, depth and features per split) on the same cluster through joblib's
Dask backend. IVF: an IVF-Flat index cut into one resident shard per worker process, k 10 at
nprobe 16 (ivf_search on a prepared IvfShards; the prepare is timed apart). Every result is
checked against the one call (the forest whole, the IVF search on its first 1,000 queries).
Prints the CPU, the load, each time, the speed-up over one worker process and ours/peer, and
writes the table and a picture (time against worker processes) beside it.

--full: the forest 2,000,000 x 32 with 256 trees, the IVF 5,000,000 x 96 rows, 4096 lists,
100,000 queries. The default is a tenth of the rows (and 64 trees, 1024 lists, 20,000
queries); --peer-trees N fits the peer with N trees only (a multiple of the 32 cores keeps
every thread busy, so its time is then scaled by the tree ratio, and marked so).
Run: PYTHONPATH=<build>/python /usr/bin/python3 bench/dask_scale.py [--full] [--out DIR]
"""
import argparse
import logging
import os
import pathlib
import subprocess
import sys
import time

import numpy as np

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parent))
from peer_report import peer_report  # noqa: E402

import deruzo_dask as dd  # noqa: E402
import deruzo_invlists as L  # noqa: E402
import deruzo_randforest as rf  # noqa: E402

CORES_PER_WORKER = 8
WORKER_COUNTS = (1, 2, 4)
FIELDS = ["n_rows", "n_cols", "n_classes", "n_trees", "max_depth", "max_leaves", "max_features", "n_bins",
          "min_samples_leaf", "min_samples_split", "min_split_gain", "bootstrap", "max_samples", "seed",
          "n_streams", "max_batch_size"]


def cpu_model():
    with open("/proc/cpuinfo") as f:
        return next((l.split(":", 1)[1].strip() for l in f if l.startswith("model name")), "unknown")


def forest_data(n, d, seed=0):
    rng = np.random.default_rng(seed)
    x = rng.standard_normal((d, n), dtype=np.float32)  # column-major n x d
    s = x[0] + 0.5 * x[1] - 0.25 * x[2] * x[3]
    y = (s > np.median(s)).astype(np.int32)
    return x, y


def forest_params(n, d, trees):
    p = dict(n_rows=n, n_cols=d, n_classes=2, n_trees=trees, max_depth=12, max_leaves=-1,
             max_features=6 / 32, n_bins=128, min_samples_leaf=1, min_samples_split=2, min_split_gain=0.0,
             bootstrap=1, max_samples=1.0, seed=7, n_streams=4, max_batch_size=8)
    return [p[f] for f in FIELDS]


def ivf_data(n, d, n_q, seed=1):
    rng = np.random.default_rng(seed)
    centres = rng.standard_normal((1000, d), dtype=np.float32) * 4
    x = centres[rng.integers(0, 1000, n)] + rng.standard_normal((n, d), dtype=np.float32)
    q = centres[rng.integers(0, 1000, n_q)] + rng.standard_normal((n_q, d), dtype=np.float32)
    return x, q


def ivf_build(x, n_lists):
    n, dim = x.shape
    ix = dict(centers=np.empty((n_lists, dim), np.float32), norms=np.empty(n_lists, np.float32),
              offsets=np.empty(n_lists + 1, np.int32), ids=np.empty(n, np.uint32), data=np.empty((n, dim), np.float32))
    addrs = [x.ctypes.data] + [ix[k].ctypes.data for k in ("centers", "norms", "offsets", "ids", "data")]
    assert L.ivf_flat_build(addrs, [n, dim, n_lists, 10, 0, 0]) == 0
    return dict(ix, metric=0)


def cluster(n_workers):
    from distributed import Client, LocalCluster
    env = {"DERUZO_CPU_THREADS": str(CORES_PER_WORKER)}
    c = LocalCluster(n_workers=n_workers, threads_per_worker=CORES_PER_WORKER, processes=True, host="127.0.0.1",
                     dashboard_address=":0", silence_logs=logging.ERROR, env=env, memory_limit=0)
    client = Client(c)
    client.run(os.environ.__setitem__, "DERUZO_CPU_THREADS", str(CORES_PER_WORKER))
    return c, client


def timed(fn):
    t0 = time.perf_counter()
    out = fn()
    return time.perf_counter() - t0, out


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--full", action="store_true")
    ap.add_argument("--out", default=".")
    ap.add_argument("--peer-trees", type=int, default=0)
    ap.add_argument("--skip", default="", help="comma list of forest, peer, ivf to leave out")
    a = ap.parse_args()
    skip = set(filter(None, a.skip.split(",")))
    if a.full:
        fn, fd, trees, vn, vd, lists, nq = 2_000_000, 32, 256, 5_000_000, 96, 4096, 100_000
    else:
        fn, fd, trees, vn, vd, lists, nq = 200_000, 32, 64, 500_000, 96, 1024, 20_000
    nprobe, k = 16, 10
    out = pathlib.Path(a.out)
    out.mkdir(parents=True, exist_ok=True)
    lines = [f"CPU: {cpu_model()}, {os.cpu_count()} logical cores", peer_report(),
             f"forest {fn} x {fd}, {trees} trees; IVF {vn} x {vd}, {lists} lists, {nq} queries, nprobe {nprobe}, k {k}; "
             f"{CORES_PER_WORKER} cores per worker process"]
    print("\n".join(lines), flush=True)
    rows = {}

    if "forest" not in skip:
        x, y = forest_data(fn, fd)
        p = forest_params(fn, fd, trees)
        t_one, one = timed(lambda: rf.rf_classifier_fit(x.ctypes.data, y.ctypes.data, p, 0))
        print(f"one call in this process ({os.cpu_count()} threads): {t_one:.2f} s", flush=True)
        xr = np.ascontiguousarray(x.T) if "peer" not in skip else None
        peer_trees = a.peer_trees or trees
    if "ivf" not in skip:
        xv, qv = ivf_data(vn, vd, nq)
        t_build, ix = timed(lambda: ivf_build(xv, lists))
        del xv
        print(f"IVF build in this process: {t_build:.1f} s", flush=True)
        m_ref = min(1000, nq)
        ref = dd.ivf.full_search(dd.ivf._index_arrays(ix)[0], 0, np.ascontiguousarray(qv[:m_ref]), k, nprobe)

    for w in WORKER_COUNTS:
        c, client = cluster(w)
        try:
            print(f"-- {w} worker process(es): {subprocess.run(['uptime'], capture_output=True, text=True).stdout.strip()}",
                  flush=True)
            r = rows.setdefault(w, {})
            if "forest" not in skip:
                r["forest"], got = timed(lambda: dd.fit_forest(client, "rf_classifier_fit", x, y, p, 0, n_shards=w))
                assert got == one, "the joined forest differs from the one call"
                print(f"   forest: ours {r['forest']:.2f} s (the one call's lists)", flush=True)
                del got
                if "peer" not in skip:
                    import joblib
                    from sklearn.ensemble import RandomForestClassifier
                    clf = RandomForestClassifier(n_estimators=peer_trees, max_depth=12, max_features=6, bootstrap=True,
                                                 n_jobs=-1, random_state=0)
                    with joblib.parallel_backend("dask"):
                        t, _ = timed(lambda: clf.fit(xr, y))
                    r["peer"] = t * trees / peer_trees
                    scaled = f" ({peer_trees} trees fitted in {t:.2f} s, scaled by {trees / peer_trees:.0f})" \
                        if peer_trees != trees else ""
                    print(f"   forest: scikit-learn {r['peer']:.2f} s{scaled}", flush=True)
                    del clf
            if "ivf" not in skip:
                r["ivf_prepare"], shards = timed(lambda: dd.ivf_prepare(client, ix, w))
                r["ivf"], got = timed(lambda: dd.ivf_search(client, shards, qv, k, nprobe, w))
                assert all(g[:m_ref].tobytes() == e.tobytes() for g, e in zip(got, ref)), "IVF differs"
                print(f"   IVF: prepare {r['ivf_prepare']:.2f} s, search {r['ivf']:.2f} s "
                      f"({nq / r['ivf']:.0f} queries/s; first {m_ref} the unsharded search's bits)", flush=True)
                shards.close()
        finally:
            client.close()
            c.close()

    table = ["| worker processes | forest ours s | speed-up | scikit-learn s | speed-up | ours/peer "
             "| IVF search s | speed-up | IVF prepare s |", "|---|---|---|---|---|---|---|---|---|"]
    one = rows[WORKER_COUNTS[0]]

    def cell(r, key, fmt="{:.2f}"):
        return fmt.format(r[key]) if key in r else "-"

    def up(r, key):
        return f"{one[key] / r[key]:.2f}" if key in r else "-"
    for w in WORKER_COUNTS:
        r = rows[w]
        ratio = f"{r['forest'] / r['peer']:.3f}" if "forest" in r and "peer" in r else "-"
        table.append(f"| {w} | {cell(r, 'forest')} | {up(r, 'forest')} | {cell(r, 'peer')} | {up(r, 'peer')} | {ratio} "
                     f"| {cell(r, 'ivf')} | {up(r, 'ivf')} | {cell(r, 'ivf_prepare')} |")
    print("\n".join(table))
    (out / "dask_scale.txt").write_text("\n".join(lines + table) + "\n")
    draw(rows, out / "dask_scale.png", lines[-1])
    print(f"wrote {out / 'dask_scale.txt'} and {out / 'dask_scale.png'}")


def draw(rows, path, title):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    fig, ax = plt.subplots(figsize=(7, 4.5))
    for key, label, style in (("forest", "forest fit, deruzo_dask", "o-"), ("peer", "forest fit, scikit-learn", "s--"),
                              ("ivf", "IVF search, deruzo_dask", "^-")):
        ws = [w for w in WORKER_COUNTS if key in rows[w]]
        if ws:
            ax.plot(ws, [rows[w][key] for w in ws], style, label=label)
    ax.set_xlabel(f"worker processes ({CORES_PER_WORKER} cores each)")
    ax.set_ylabel("seconds")
    ax.set_xticks(WORKER_COUNTS)
    ax.set_yscale("log")
    ax.set_title(title.replace("; ", "\n"), fontsize=8)
    ax.grid(True, which="both", alpha=0.3)
    ax.legend(loc="upper center", bbox_to_anchor=(0.5, -0.14), ncol=3, fontsize=8)
    fig.tight_layout()
    fig.savefig(path, dpi=110)


if __name__ == "__main__":
    main()
