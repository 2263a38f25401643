"""deruzo_densitypred: HDBSCAN prediction for new points from a model fitted by
deruzo_density. The figures to check: the share of new blob points given their blob's
cluster, the share of far-away points called noise, and how the membership vectors pick
the right cluster."""
import time

import numpy as np

import deruzo_density as dd
import deruzo_densitypred as dp


def addr(a):
    return a.ctypes.data


def main():
    rng = np.random.default_rng(5)
    k, per, d = 4, 500, 3
    centres = rng.uniform(-12, 12, (k, d))
    truth = np.repeat(np.arange(k), per)
    x = (centres[truth] + rng.standard_normal((k * per, d))).astype(np.float32)
    n = len(x)
    labels, core, info = np.empty(n, np.int32), np.empty(n, np.float32), np.zeros(5, np.int32)
    par, chi, siz, inv = (np.empty(2 * n, np.int32) for _ in range(4))
    lam = np.empty(2 * n, np.float32)
    ms = 8
    S = dd.hdbscan_fit([addr(x), addr(labels), addr(core), addr(info), addr(par), addr(chi), addr(lam), addr(siz),
                        addr(inv)], [n, d, ms, 40, 0, 1.0, 0, 0, 0.0, 1])
    ne, nc = int(info[4]), int(info[3])
    deaths, sel, ex = np.empty(nc, np.float32), np.empty(S, np.int32), np.empty(n, np.int32)
    off, iic = np.empty(S + 1, np.int32), np.empty(ne + 1, np.int32)
    nx = dd.hdbscan_generate_prediction_data(
        [addr(labels), addr(par), addr(chi), addr(lam), addr(siz), addr(inv), addr(deaths), addr(sel), addr(ex),
         addr(off), addr(iic)], [n, ne, nc, S])
    qt = np.repeat(np.arange(k), 100)
    q = np.concatenate([centres[qt] + rng.standard_normal((len(qt), d)), rng.uniform(60, 80, (50, d))])
    q = q.astype(np.float32)
    nq = len(q)
    ql, qp = np.empty(nq, np.int32), np.empty(nq, np.float32)
    t0 = time.perf_counter()
    dp.hdbscan_approximate_predict([addr(x), addr(core), addr(labels), addr(lam), addr(deaths), addr(sel), addr(iic),
                                    addr(q), addr(ql), addr(qp)], [n, d, ne, nc, S, nq, ms])
    took = time.perf_counter() - t0
    blob_label = [np.bincount(labels[truth == t][labels[truth == t] >= 0]).argmax() for t in range(k)]
    hit = np.mean(ql[:len(qt)] == np.array(blob_label)[qt])
    print(f"HDBSCAN model: {S} clusters, {nx} exemplars. approximate_predict of {nq} points in {took * 1000:.1f} ms: "
          f"blob points in their blob's cluster {hit:.3f}, far points called noise {np.mean(ql[len(qt):] == -1):.3f}, "
          f"mean probability of clustered points {qp[ql >= 0].mean():.3f}")
    mv = np.empty((nq, S), np.float32)
    dp.hdbscan_membership_vector([addr(x), addr(core), addr(labels), addr(par), addr(lam), addr(deaths), addr(sel),
                                  addr(iic), addr(ex), addr(off), addr(q), addr(mv)],
                                 [n, d, ne, nc, S, nx, nq, ms])
    top = mv[:len(qt)].argmax(1)
    print(f"  membership vectors: largest entry on the blob's cluster for {np.mean(top == np.array(blob_label)[qt]):.3f}"
          f" of blob points; mean row sum {mv[:len(qt)].sum(1).mean():.3f} (blob), {mv[len(qt):].sum(1).mean():.3f} (far)")


if __name__ == "__main__":
    main()
