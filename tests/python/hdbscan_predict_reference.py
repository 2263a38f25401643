"""Float64 re-implementations of HDBSCAN prediction for the tests: prediction data from a
condensed tree, approximate prediction, and membership vectors of new points (mode 0) and
of training rows (mode 1)."""
import numpy as np

FMAX = float(np.finfo(np.float32).max)
TINY = float(np.float32(1e-8))


def prediction_data(parents, children, lambdas, sizes, labels, ilm, n_leaves, n_clusters, n_selected):
    deaths = np.full(n_clusters, -FMAX)
    for p, lam in zip(parents, lambdas):
        deaths[p - n_leaves] = max(deaths[p - n_leaves], lam)
    leaf = np.ones(n_clusters, bool)
    for p, s in zip(parents, sizes):
        if s >= 2:
            leaf[p - n_leaves] = False
    flag = np.zeros(n_leaves, bool)
    for p, c, lam in zip(parents, children, lambdas):
        if c < n_leaves:
            flag[c] = labels[c] != -1 and leaf[p - n_leaves] and lam == deaths[p - n_leaves]
    rows = [int(r) for r in np.flatnonzero(flag)]
    mapped = {r: ilm[labels[r]] for r in rows}
    ex = sorted(rows, key=lambda r: (mapped[r], r))
    offsets = [sum(1 for r in ex if labels[r] < k) for k in range(n_selected + 1)]
    selected = [mapped[ex[offsets[k]]] + n_leaves for k in range(n_selected)] if ex else [0] * n_selected
    iic = np.full(len(parents) + 1, -1)
    for i, c in enumerate(children):
        iic[c] = i
    return dict(deaths=deaths, exemplars=np.array(ex, int), offsets=np.array(offsets), selected=np.array(selected),
                iic=iic)


def approximate_predict(X, core, labels, lambdas, deaths, selected, iic, pts, min_samples):
    X, pts = X.astype(np.float64), pts.astype(np.float64)
    m = len(X)
    k = (min_samples - 1) * 2
    out = []
    for q in pts:
        dist = np.sqrt(np.maximum(((X - q) ** 2).sum(1), 0))
        order = np.lexsort((np.arange(m), dist))[:k]
        cq = dist[order[min_samples - 1]]
        best, row = FMAX, -1
        for r in order:
            mr = max(dist[r], core[r], cq)
            if mr < best:
                best, row = mr, int(r)
        lam = 1.0 / best if best > 0 else FMAX
        label, prob = -1, 0.0
        if row >= 0 and labels[row] >= 0:
            s = selected[labels[row]]
            keep = s == m or (s > m and lam > lambdas[iic[s]])
            if keep:
                label = int(labels[row])
                death = deaths[s - m]
                prob = 1.0 if not death > 0 else min(death, lam) / death
        out.append((label, prob, row, lam))
    return out


def _normalize(v):
    s = min(v.sum(), FMAX)
    return v if s == 0 else v / s


def membership(mode, points, X, parents, lambdas, pd, n_leaves, nearest=None, plam=None, row0=0):
    X, points = X.astype(np.float64), points.astype(np.float64)
    sel, off, ex, iic, deaths = pd["selected"], pd["offsets"], pd["exemplars"], pd["iic"], pd["deaths"]
    S, L = len(sel), n_leaves
    R = np.zeros((len(points), S))
    for r, pt in enumerate(points):
        D = np.zeros(S)
        for c in range(S):
            dists = [np.sqrt(((pt - X[e]) ** 2).sum()) for e in ex[off[c]:off[c + 1]]]
            best = min(dists)
            D[c] = 1.0 / best if best > 0 else FMAX / S
        D = _normalize(D)
        p = row0 + r if mode == 1 else nearest[r]
        if p < 0:
            continue
        edge = iic[p]
        lam = lambdas[edge]
        if mode == 0 and lam > plam[r]:
            lam = plam[r]
        pc = parents[edge]
        dmax = deaths[pc - L]
        H = np.zeros(S)
        for c in range(S):
            a, b = pc, sel[c]
            if a == b:
                H[c] = lam
                continue
            fa = fb = False
            while a != b:
                if a > b:
                    last, a, fa = a, parents[iic[a]], True
                else:
                    last, b, fb = b, parents[iic[b]], True
            H[c] = lambdas[iic[last]] if fa and fb else lam
        if mode == 1:
            O = np.exp(-np.minimum((dmax + TINY) / H, FMAX))
        else:
            g = dmax - H
            g[g <= 0] = TINY
            O = np.minimum(dmax / g, FMAX)
        O = _normalize(np.exp(O - O.max()))
        arg = int(np.argmax(H))
        dm = deaths[sel[arg] - L]
        den = max(dm, lam) + (TINY if mode == 0 else 0.0)
        P = H[arg] / den if den > 0 else 0.0
        comb = O * D if mode == 1 else O * O * np.sqrt(D)
        R[r] = P * _normalize(comb)
    return R
