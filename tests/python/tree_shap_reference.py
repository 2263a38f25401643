"""Plain numpy forms of path-dependent Tree SHAP on flat forests, for the tests and the bench.

prepare() and values() follow the float32 operation order of the native code, every result
flushed, vectorised over rows (one array step per path element), so their bits can be
compared exactly. brute_shapley() is an independent float64 check: Shapley values of the
cover-weighted conditional expectation, by enumerating every subset of features.
"""
import itertools
import math

import numpy as np

F32 = np.float32


def flush(a):
    """Subnormal float32 values become zeros of their sign."""
    shape = np.shape(a)
    a = np.array(a, F32, ndmin=1)
    bits = a.view(np.uint32)
    sign = (bits & np.uint32(0x80000000)).view(F32)
    return np.where((bits & np.uint32(0x7F800000)) == 0, sign, a).astype(F32).reshape(shape)


def _mul(a, b):
    return flush(F32(a) * F32(b)) if np.isscalar(a) and np.isscalar(b) else flush(np.multiply(a, b, dtype=F32))


def _div(a, b):
    with np.errstate(divide="ignore", invalid="ignore"):
        return flush(np.divide(a, b, dtype=F32))


def _add(a, b):
    return flush(np.add(a, b, dtype=F32))


def _sub(a, b):
    return flush(np.subtract(a, b, dtype=F32))


class Forest:
    """A flat forest: offsets, colid, quesval, left, leaves (n_nodes x n_outputs)."""

    def __init__(self, offsets, colid, quesval, left, leaves, n_outputs):
        self.offsets = np.ascontiguousarray(offsets, np.int32)
        self.colid = np.ascontiguousarray(colid, np.int32)
        self.quesval = np.ascontiguousarray(quesval, F32)
        self.left = np.ascontiguousarray(left, np.int32)
        self.leaves = np.ascontiguousarray(np.asarray(leaves, F32).reshape(-1))
        self.n_outputs = n_outputs

    @property
    def n_trees(self):
        return len(self.offsets) - 1

    @property
    def n_nodes(self):
        return len(self.colid)

    def addrs(self):
        return [a.ctypes.data for a in (self.offsets, self.colid, self.quesval, self.left, self.leaves)]

    def tree(self, t):
        s, e = int(self.offsets[t]), int(self.offsets[t + 1])
        return s, e


def random_forest(rng, n_trees, n_features, n_outputs, max_depth, split_p=0.85, features=None):
    """Random trees, children after their parent (right = left + 1); features may repeat."""
    features = list(range(n_features)) if features is None else features
    offsets, colid, quesval, left, leaves = [0], [], [], [], []
    for _ in range(n_trees):
        nodes = [(0, None)]  # (depth, slot filled later)
        tc, tq, tl = [], [], []
        i = 0
        depths = [0]
        while i < len(depths):
            d = depths[i]
            if d < max_depth and (i == 0 or rng.random() < split_p):
                tc.append(int(rng.choice(features)))
                tq.append(F32(rng.normal()))
                tl.append(len(depths))
                depths += [d + 1, d + 1]
            else:
                tc.append(0)
                tq.append(F32(0))
                tl.append(-1)
            i += 1
        colid += tc
        quesval += tq
        left += tl
        leaves.append(rng.normal(size=(len(tc), n_outputs)).astype(F32))
        offsets.append(offsets[-1] + len(tc))
    return Forest(offsets, colid, quesval, left, np.concatenate(leaves), n_outputs)


def _parents(forest):
    parent = np.full(max(forest.n_nodes, 1), -1, np.int64)
    for t in range(forest.n_trees):
        s, e = forest.tree(t)
        for g in range(s, e):
            L = forest.left[g]
            if L != -1:
                parent[s + L] = g - s
                parent[s + L + 1] = g - s
    return parent


def _route(forest, t, X):
    """Node lists (global) each row visits in tree t."""
    s, e = forest.tree(t)
    node = np.zeros(len(X), np.int64)
    visits = [node.copy()]
    active = forest.left[s + node] != -1
    while active.any():
        g = s + node
        c = forest.colid[g]
        x = flush(X[np.arange(len(X)), c])
        th = flush(forest.quesval[g])
        go_left = th >= x
        nxt = np.where(go_left, forest.left[g], forest.left[g] + 1)
        node = np.where(active, nxt, node)
        visits.append(np.where(active, node, -1))
        active = active & (forest.left[s + node] != -1)
    return s, visits


def prepare(forest, ts, background, expected=None):
    """(cover int32[n_nodes], expected float32[O] with the per-tree terms added)."""
    O = forest.n_outputs
    cover = np.zeros(forest.n_nodes, np.int64)
    for t in range(forest.n_trees):
        s, visits = _route(forest, t, background)
        for v in visits:
            np.add.at(cover, s + v[v >= 0], 1)
    cover = cover.astype(np.int32)
    out = flush(np.zeros(O, F32) if expected is None else expected)
    E = np.zeros((forest.n_trees, O), F32)
    for t in range(forest.n_trees):
        s, e = forest.tree(t)
        root = cover[s]
        acc = np.zeros(O, F32)
        if root != 0:
            w = flush(ts[t])
            for i in range(s, e):
                if forest.left[i] != -1:
                    continue
                frac = _div(F32(cover[i]), F32(root))
                acc = _add(acc, _mul(w, _mul(flush(forest.leaves[i * O:(i + 1) * O]), frac)))
        E[t] = acc
    for t in range(forest.n_trees):
        out = _add(out, E[t])
    return cover, out


def _slots(forest, n_features):
    slot = np.full((forest.n_trees, n_features), -1, np.int64)
    for t in range(forest.n_trees):
        s, e = forest.tree(t)
        used = sorted({int(forest.colid[g]) for g in range(s, e) if forest.left[g] != -1})
        slot[t, used] = np.arange(len(used))
    return slot


def values(forest, ts, cover, X, sl=None, width=256, trees=None):
    """phi (rows x F x O) and the malformed-tree reason (0, 5 or 6), in the native order."""
    X = np.asarray(X, F32)
    n, F = X.shape
    O = forest.n_outputs
    parent = _parents(forest)
    slot = _slots(forest, F)
    sl = max(1, int((slot >= 0).sum(1).max())) if sl is None else min(max(sl, 1), F)
    reason = 0
    phi = np.zeros((n, F, O), F32)
    for t in (range(forest.n_trees) if trees is None else trees):
        s, e = forest.tree(t)
        w = flush(ts[t])
        bp = np.zeros((F, O, n), F32)
        alive = np.ones(n, bool)  # rows whose (row, tree) item has not ended on a reason
        for g in range(s, e):
            if not alive.any():
                break
            if forest.left[g] != -1 or parent[g] == -1:
                continue
            feats, zs, ones = [], [], []
            c, ccov, p = g - s, cover[g], parent[g]
            full = False
            while True:
                q = s + p
                z = _div(F32(ccov), F32(cover[q])) if cover[q] != 0 else F32(0)
                f = int(forest.colid[q])
                x = flush(X[:, f])
                taken = np.where(flush(forest.quesval[q]) >= x, forest.left[q], forest.left[q] + 1)
                one = (taken == c).astype(F32)
                if f in feats:
                    j = feats.index(f)
                    zs[j] = _mul(z, zs[j])
                    ones[j] = np.where(one == 0, F32(0), ones[j]).astype(F32)
                else:
                    if full:
                        reason = 5
                        alive[:] = False
                        break
                    feats.append(f)
                    zs.append(F32(z))
                    ones.append(one)
                full = len(feats) >= width - 1
                c, ccov, p = p, cover[q], parent[q]
                if p == -1:
                    break
            if not alive.any():
                break
            skip = np.zeros(n, bool)
            for z, o in zip(zs, ones):
                skip |= (z == 0) & (o == 0)
            ef = [-1] + feats[::-1]
            ez = [F32(1)] + zs[::-1]
            eo = [np.ones(n, F32)] + ones[::-1]
            m = len(ef)
            pw = [np.zeros(n, F32) for _ in range(m)]
            for d in range(m):
                z, o = ez[d], eo[d]
                dn = F32(d + 1)
                pw[d] = np.full(n, F32(1) if d == 0 else F32(0))
                for k in range(d - 1, -1, -1):
                    a = _div(_mul(_mul(pw[k], o), F32(k + 1)), dn)
                    b = _div(_mul(_mul(pw[k], z), F32(d - k)), dn)
                    pw[k + 1] = _add(pw[k + 1], a)
                    pw[k] = b
            D = m - 1
            nf = F32(m)
            for el in range(1, m):
                z, o = ez[el], eo[el]
                nxt = pw[D]
                total = np.zeros(n, F32)
                for k in range(D - 1, -1, -1):
                    tmp = _div(_mul(nxt, nf), _mul(o, F32(k + 1)))
                    on = o != 0
                    alt = _div(_div(pw[k], z), _div(F32(D - k), nf)) if z != 0 else None
                    total_on = _add(total, tmp)
                    nxt_on = _sub(pw[k], _mul(_mul(tmp, z), _div(F32(D - k), nf)))
                    total_off = _add(total, alt) if alt is not None else total
                    total = np.where(on, total_on, total_off).astype(F32)
                    nxt = np.where(on, nxt_on, nxt).astype(F32)
                share = _mul(_mul(total, _sub(o, z)), w)
                sidx = slot[t, ef[el]]
                live = alive & ~skip
                if sidx < 0 or sidx >= sl:
                    if live.any():
                        reason = 6
                    alive &= ~live
                    break
                for oo in range(O):
                    add = _add(bp[ef[el], oo], _mul(share, flush(forest.leaves[g * O + oo])))
                    bp[ef[el], oo] = np.where(live, add, bp[ef[el], oo])
        for f in np.nonzero(slot[t] >= 0)[0]:
            if slot[t, f] < sl:
                phi[:, f, :] = _add(phi[:, f, :], bp[f].T)
    return phi, reason


def predict(forest, ts, X):
    """Sum over trees of ts x the reached leaf value, in float64."""
    X = np.asarray(X, F32)
    O = forest.n_outputs
    out = np.zeros((len(X), O))
    for t in range(forest.n_trees):
        s, visits = _route(forest, t, X)
        last = visits[0].copy()
        for v in visits[1:]:
            last = np.where(v >= 0, v, last)
        g = s + last
        out += float(ts[t]) * forest.leaves.reshape(-1, O)[g].astype(np.float64)
    return out


def _cond_expectation(forest, ts, cover, x, S, o):
    """E[f(x) | x_S] under the covers, float64, summed over trees."""
    total = 0.0
    O = forest.n_outputs
    for t in range(forest.n_trees):
        s, e = forest.tree(t)

        def walk(node):
            g = s + node
            L = forest.left[g]
            if L == -1:
                return float(forest.leaves[g * O + o])
            f = int(forest.colid[g])
            if f in S:
                xv = float(flush(F32(x[f])))
                th = float(flush(forest.quesval[g]))
                return walk(L if th >= xv else L + 1)
            cl, cr, cg = cover[s + L], cover[s + L + 1], cover[g]
            if cg == 0:
                return 0.0
            return (cl * walk(L) + cr * walk(L + 1)) / cg

        total += float(ts[t]) * walk(0)
    return total


def brute_shapley(forest, ts, cover, x):
    """phi (F x O) in float64 over all subsets of the features."""
    F = len(x)
    O = forest.n_outputs
    phi = np.zeros((F, O))
    for o in range(O):
        v = {}
        for k in range(F + 1):
            for S in itertools.combinations(range(F), k):
                v[S] = _cond_expectation(forest, ts, cover, x, set(S), o)
        for i in range(F):
            rest = [j for j in range(F) if j != i]
            for k in range(F):
                wgt = math.factorial(k) * math.factorial(F - k - 1) / math.factorial(F)
                for S in itertools.combinations(rest, k):
                    phi[i, o] += wgt * (v[tuple(sorted(S + (i,)))] - v[S])
    return phi
